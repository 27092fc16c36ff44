// Local channels against the bare socket: RPC round trips (median and p99, also as multiples of the C
// echo's, and the server's share through a bare client) and messages per second with 1,000 in flight
// through our server process beside a minimal C echo over a Unix-domain stream socket and socat, 100 MB
// frames beside raw bytes through the same C echo, and the server's peak memory while one client floods it
// with 1,000,000 requests.
#include "kesp/core/message_loop.h"
#include "kesp/ipc/channel.h"
#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_server.h"
#include "round_trips.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Bench::connectPath;
using Bench::reportLatencies;
using Clock = std::chrono::steady_clock;
using Quor::Json::Value;

std::string gRpcChannel;
std::string gEchoPath;
std::string gSocatPath;
std::vector<pid_t> gChildren;
// The C echo's round trip of this run, the anchor of the RPC round trips.
double gEchoMedian = 0;
double gEchoP99 = 0;

void reportAgainstEcho(benchmark::State& state)
{
    if (gEchoMedian > 0 && gEchoP99 > 0)
    {
        state.counters["median_x_echo"] = state.counters["median_us"] / gEchoMedian;
        state.counters["p99_x_echo"] = state.counters["p99_us"] / gEchoP99;
    }
}

// The bare reference: read whatever arrives and write it straight back, one client at a time.
[[noreturn]] void runCEcho(const std::string& path)
{
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0)
        ::_exit(1);
    static char buffer[1 << 18];
    for (;;)
    {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        for (;;)
        {
            ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t sent = 0; sent < got;)
            {
                ssize_t n = ::write(client, buffer + sent, size_t(got - sent));
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        ::close(client);
    }
}

int serveRpc(const std::string& channel)
{
    Quor::Bridge bridge;
    bridge.commands.addCommand("echo", [](const Value& payload) { return payload; });
    Zu::OwningPointer<kesp::IPC::RpcServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            server.create(channel, bridge, kesp::IPC::kMaxMessageLength);
            std::printf("serving\n");
            std::fflush(stdout);
        });
    return 0;
}

pid_t spawn(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    gChildren.push_back(pid);
    return pid;
}

// One small message out and back: a 4-byte length and a 44-byte body, as a small RPC request would be.
void BM_BareRoundTrip(benchmark::State& state, const std::string* path)
{
    auto channel = connectPath(*path);
    if (!channel)
        return state.SkipWithError("no echo peer");
    std::string message = R"({"command":"echo","id":1,"payload":"ping"})";
    std::vector<double> latencies;
    for (auto _ : state)
    {
        auto started = Clock::now();
        channel->sendFrame(message, kesp::Time::MS(0));
        std::string back;
        kesp::IPC::readFrame(*channel, back);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    reportLatencies(state, latencies);
    if (path == &gEchoPath)
    {
        gEchoMedian = state.counters["median_us"];
        gEchoP99 = state.counters["p99_us"];
    }
}
BENCHMARK_CAPTURE(BM_BareRoundTrip, c_echo, &gEchoPath)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareRoundTrip, socat, &gSocatPath)->UseRealTime();

void BM_RpcRoundTrip(benchmark::State& state)
{
    kesp::IPC::RpcClient client(gRpcChannel, kesp::Time::MS(5000));
    Value payload("ping");
    client.call("echo", payload).pumpUntilSettled(kesp::Time::MS(5000));
    std::vector<double> latencies;
    for (auto _ : state)
    {
        auto started = Clock::now();
        client.call("echo", payload).pumpUntilSettled(kesp::Time::MS(5000));
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    reportLatencies(state, latencies);
    reportAgainstEcho(state);
}
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();

// The server's share: the same request and reply through a bare blocking channel instead of an RPC client.
void BM_RpcServerRoundTrip(benchmark::State& state)
{
    auto channel = kesp::IPC::Channel::connect(gRpcChannel, kesp::Time::MS(5000));
    std::string message = R"({"command":"echo","id":1,"payload":"ping"})";
    std::vector<double> latencies;
    kesp::IPC::FrameReader replies(*channel);
    for (auto _ : state)
    {
        auto started = Clock::now();
        channel->sendFrame(message, kesp::Time::MS(0));
        std::string back;
        replies.next(back);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    reportLatencies(state, latencies);
    reportAgainstEcho(state);
}
BENCHMARK(BM_RpcServerRoundTrip)->UseRealTime();

// Many messages in flight at once on one connection.
constexpr int kBurst = 1000;

void BM_BareMessagesPerSecond(benchmark::State& state, const std::string* path)
{
    auto channel = connectPath(*path);
    if (!channel)
        return state.SkipWithError("no echo peer");
    std::string message = R"({"command":"echo","id":1,"payload":"ping"})";
    for (auto _ : state)
    {
        std::thread writer(
            [&]
            {
                for (int i = 0; i < kBurst; ++i)
                    channel->sendFrame(message, kesp::Time::MS(0));
            });
        std::string back;
        for (int i = 0; i < kBurst; ++i)
            kesp::IPC::readFrame(*channel, back);
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK_CAPTURE(BM_BareMessagesPerSecond, c_echo, &gEchoPath)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareMessagesPerSecond, socat, &gSocatPath)->UseRealTime();

void BM_RpcMessagesPerSecond(benchmark::State& state)
{
    kesp::IPC::RpcClient client(gRpcChannel, kesp::Time::MS(5000));
    Value payload("ping");
    client.call("echo", payload).pumpUntilSettled(kesp::Time::MS(5000));
    for (auto _ : state)
    {
        kesp::Threads::Async<Value> last;
        for (int i = 0; i < kBurst; ++i)
            last = client.call("echo", payload);
        last.pumpUntilSettled(kesp::Time::MS(30000));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RpcMessagesPerSecond)->UseRealTime();

// Peak memory of a server process, from the kernel's high-water mark of its resident set.
double peakMegabytes(pid_t pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return -1;
    char line[256];
    double kilobytes = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lf kB", &kilobytes) == 1)
            break;
    std::fclose(status);
    return kilobytes / 1024;
}

pid_t startRpcServer(const std::string& channel);

// One client writes 1,000,000 small requests as fast as the socket takes them while another thread reads
// the replies; the server, a process of its own, must hold its memory while the requests pile up.
void BM_RpcFloodPeakMemory(benchmark::State& state)
{
    constexpr int kFlood = 1000000;
    std::string channel = gRpcChannel + ".flood";
    pid_t server = startRpcServer(channel);
    double before = peakMegabytes(server);
    for (auto _ : state)
    {
        auto connection = kesp::IPC::Channel::connect(channel, kesp::Time::MS(5000));
        std::thread writer(
            [&]
            {
                for (int i = 1; i <= kFlood; ++i)
                    connection->sendFrame(R"({"command":"echo","id":)" + std::to_string(i) +
                                              R"(,"payload":"ping"})",
                                          kesp::Time::MS(0));
            });
        kesp::IPC::FrameReader replies(*connection);
        std::string reply;
        int answered = 0;
        while (answered < kFlood && replies.next(reply))
            ++answered;
        writer.join();
        if (answered != kFlood)
            state.SkipWithError("replies missing");
    }
    state.counters["server_peak_MB"] = peakMegabytes(server);
    state.counters["server_idle_MB"] = before;
    state.SetItemsProcessed(state.iterations() * kFlood);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_RpcFloodPeakMemory)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 MB frames out and back: framing (our send and the growing reader) against raw bytes.
constexpr size_t kLarge = 100 * 1000 * 1000;

void BM_LargeFrames(benchmark::State& state, const std::string* path)
{
    auto channel = connectPath(*path);
    if (!channel)
        return state.SkipWithError("no echo peer");
    std::string frame(kLarge, 'f');
    for (auto _ : state)
    {
        std::thread writer([&] { channel->sendFrame(frame, kesp::Time::MS(0)); });
        std::string back;
        kesp::IPC::readFrame(*channel, back);
        writer.join();
        if (back.size() != kLarge)
            return state.SkipWithError("short frame");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLarge));
}
BENCHMARK_CAPTURE(BM_LargeFrames, framed_c_echo, &gEchoPath)->UseRealTime()->Unit(benchmark::kMillisecond);
// socat is left out here: its PIPE echo stalls on frames of this size.

void BM_LargeRawBytes(benchmark::State& state)
{
    auto channel = connectPath(gEchoPath);
    if (!channel)
        return state.SkipWithError("no echo peer");
    std::string bytes(kLarge, 'r');
    std::string back(kLarge, '\0');
    for (auto _ : state)
    {
        std::thread writer([&] { channel->send(bytes.data(), int32_t(bytes.size())); });
        for (size_t got = 0; got < kLarge;)
            got += size_t(channel->receive(back.data() + got, int32_t(kLarge - got)));
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLarge));
}
BENCHMARK(BM_LargeRawBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Starts this program as an RPC server on the channel and returns once it serves.
pid_t startRpcServer(const std::string& channel)
{
    int fromServer[2];
    if (::pipe(fromServer) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
    std::string self = "/proc/self/exe";
    std::string name = channel;
    std::vector<char*> args{self.data(), const_cast<char*>("--serve"), name.data(), nullptr};
    pid_t server = -1;
    ::posix_spawn(&server, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fromServer[1]);
    char ready[16] = {};
    [[maybe_unused]] ssize_t got = ::read(fromServer[0], ready, sizeof ready - 1);
    // The read end stays open: the server logs to that pipe and must not meet a broken one.
    return server;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return serveRpc(argv[2]);

    std::string tag = std::to_string(::getpid());
    gEchoPath = "/tmp/kesp-bench-echo-" + tag + ".sock";
    gSocatPath = "/tmp/kesp-bench-socat-" + tag + ".sock";
    gRpcChannel = "kesp.bench." + tag;
    pid_t echo = ::fork();
    if (echo == 0)
        runCEcho(gEchoPath);
    gChildren.push_back(echo);
    spawn({"socat", "UNIX-LISTEN:" + gSocatPath + ",fork", "PIPE"});
    gChildren.push_back(startRpcServer(gRpcChannel));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (pid_t child : gChildren)
        ::kill(child, SIGTERM);
    for (pid_t child : gChildren)
        ::waitpid(child, nullptr, 0);
    ::unlink(gEchoPath.c_str());
    ::unlink(gSocatPath.c_str());
    return 0;
}
