// The hub's control channel as the maker's applications meet it: a sign-in token asked by a signed program
// whose verdict the gate already holds, against the same request answered by a server that checks no one
// on the same kind of channel (same frames, same records), the two taken in turns so that a loaded machine
// weighs on both alike; and the first verdict on a signed program of 50 MB, freshly started, against
// sha256sum reading the same bytes.
#include "hub/gate_api.h"
#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/channel.h"
#include "kesp/ipc/rpc_server.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/signature.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::gate_ipc
{

// The anchor: the token command's records read and written as the gate does, without any check.
struct BareGate
{
    AccessReply requestAuthToken(const AccessRequest&) { return {"SECRET-USER-TOKEN", 2000000000, {}}; }
};

void reflectApi(Quor::ApiReflector& r, BareGate&)
{
    r.command<&BareGate::requestAuthToken>();
}

} // namespace ostrel::gate_ipc

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kesp::Testing::ChildProcess;

constexpr std::uint64_t bigProgramBytes = 50'000'000;

struct Setup
{
    kesp::Testing::TemporaryFolder folder;
    ostrel::install::SigningKey team = ostrel::install::generateSigningKey();
    fs::path hub;
    // The client signed as a program of its own, and inside a bundle with a data file that makes it 50 MB.
    fs::path signedClient;
    fs::path bundle;
    fs::path bundledClient;
    std::string gateSocket;
    std::string bareSocket;
};

Setup* gSetup = nullptr;

std::string socketOf(const std::string& channel)
{
    return kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(channel), true);
}

void prepare(Setup& s)
{
    s.hub = s.folder.path() / "ostrel";
    kesp::Files::writeFile(s.hub.string(), "the hub's executable");
    ostrel::install::signFile(s.hub, s.team, "hub");

    s.signedClient = s.folder.path() / "gate_client";
    fs::copy_file(GATE_CLIENT_PATH, s.signedClient);
    ostrel::install::signFile(s.signedClient, s.team, "gate_client");

    s.bundle = s.folder.path() / "Big.app";
    s.bundledClient = s.bundle / "Contents/Linux/Big";
    fs::create_directories(s.bundledClient.parent_path());
    fs::create_directories(s.bundle / "Contents/Resources");
    fs::copy_file(GATE_CLIENT_PATH, s.bundledClient);
    {
        // Random bytes, so that nothing on the way can take a short cut through them.
        std::ofstream data(s.bundle / "Contents/Resources/samples.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::uint64_t written = 0; written < bigProgramBytes;)
        {
            for (auto& word : block)
                word = random();
            const auto size = std::min<std::uint64_t>(block.size() * 8, bigProgramBytes - written);
            data.write(reinterpret_cast<const char*>(block.data()), std::streamsize(size));
            written += size;
        }
    }
    ostrel::install::signBundle(s.bundle, s.team);
}

// Nanoseconds of each round trip, as the client measured them; empty (and the benchmark failed) when the
// client was refused or ended.
std::vector<double> rounds(benchmark::State& state, ChildProcess& client, int count)
{
    client.writeLine("rounds " + std::to_string(count));
    std::istringstream line(client.readLine());
    std::string word;
    line >> word;
    if (word != "ok")
    {
        state.SkipWithError(("the client was not answered: " + line.str()).c_str());
        return {};
    }
    std::vector<double> values;
    for (double value; line >> value;)
        values.push_back(value);
    return values;
}

double percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * size_t(percent) / 100];
}

std::unique_ptr<ChildProcess> startClient(const fs::path& program, const std::string& socket)
{
    auto client = std::make_unique<ChildProcess>(std::vector<std::string>{program.string(), socket});
    if (client->readLine() != "connected")
        return nullptr;
    return client;
}

// One iteration: 50 requests to the bare server, then 50 to the gate, each from its own client of the same
// signed program; the time is the gate's mean round trip.
void BM_CachedTokenAgainstBare(benchmark::State& state)
{
    auto bare = startClient(gSetup->signedClient, gSetup->bareSocket);
    auto gate = startClient(gSetup->signedClient, gSetup->gateSocket);
    if (!bare || !gate)
        return state.SkipWithError("a client could not connect");
    // The first request earns the verdict; the timed ones reuse it.
    if (rounds(state, *gate, 1).empty() || rounds(state, *bare, 1).empty())
        return;
    std::vector<double> bareTimes;
    std::vector<double> gateTimes;
    for (auto _ : state)
    {
        const auto b = rounds(state, *bare, 50);
        const auto g = rounds(state, *gate, 50);
        if (b.empty() || g.empty())
            return;
        bareTimes.insert(bareTimes.end(), b.begin(), b.end());
        gateTimes.insert(gateTimes.end(), g.begin(), g.end());
        double total = 0;
        for (const auto value : g)
            total += value;
        state.SetIterationTime(total / double(g.size()) / 1e9);
    }
    const auto bareMedian = percentile(bareTimes, 50) / 1000;
    const auto gateMedian = percentile(gateTimes, 50) / 1000;
    const auto bareP99 = percentile(bareTimes, 99) / 1000;
    const auto gateP99 = percentile(gateTimes, 99) / 1000;
    state.counters["bare_median_us"] = bareMedian;
    state.counters["token_median_us"] = gateMedian;
    state.counters["bare_p99_us"] = bareP99;
    state.counters["token_p99_us"] = gateP99;
    state.counters["median_x_bare"] = bareMedian > 0 ? gateMedian / bareMedian : 0;
    state.counters["p99_x_bare"] = bareP99 > 0 ? gateP99 / bareP99 : 0;
}
BENCHMARK(BM_CachedTokenAgainstBare)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// One iteration: a fresh process of the 50 MB bundle asks for a token, its first request to its reply being
// the time; then sha256sum reads the bundle's files, started and waited for as a user would run it.
void BM_FirstVerdictOf50MBAgainstSha256sum(benchmark::State& state)
{
    std::vector<double> verdicts;
    std::vector<double> digests;
    for (auto _ : state)
    {
        auto client = startClient(gSetup->bundledClient, gSetup->gateSocket);
        if (!client)
            return state.SkipWithError("the bundled client could not connect");
        const auto first = rounds(state, *client, 1);
        if (first.empty())
            return;
        verdicts.push_back(first.front() / 1e6);
        state.SetIterationTime(first.front() / 1e9);
        client.reset();

        const auto started = Clock::now();
        ChildProcess sha({"sha256sum", gSetup->bundledClient.string(),
                          (gSetup->bundle / "Contents/Resources/samples.bin").string()},
                         ChildProcess::Output::discarded);
        if (sha.wait() != 0)
            return state.SkipWithError("sha256sum failed");
        digests.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    state.counters["verdict_median_ms"] = percentile(verdicts, 50);
    state.counters["verdict_max_ms"] = *std::max_element(verdicts.begin(), verdicts.end());
    state.counters["sha256sum_median_ms"] = percentile(digests, 50);
    state.counters["median_x_sha256sum"] = percentile(verdicts, 50) / percentile(digests, 50);
}
BENCHMARK(BM_FirstVerdictOf50MBAgainstSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

// The gate serves on the message thread, as in the hub; the benchmarks run on a thread of their own and
// end the loop when they are done.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Setup setup;
    prepare(setup);
    gSetup = &setup;
    const auto tag = kesp::Testing::uniqueName("gate-bench");
    const std::string gateChannel = tag + ".gate";
    const std::string bareChannel = tag + ".bare";
    setup.gateSocket = socketOf(gateChannel);
    setup.bareSocket = socketOf(bareChannel);

    ostrel::gate_ipc::GateApi gate({{ostrel::install::publicKeyOf(setup.team)}, setup.hub});
    gate.cachedToken = {"SECRET-USER-TOKEN", 2000000000};
    ostrel::gate_ipc::BareGate bare;
    Quor::Bridge gateBridge;
    Quor::Bridge bareBridge;
    Zu::OwningPointer<kesp::IPC::RpcServer> gateServer;
    Zu::OwningPointer<kesp::IPC::RpcServer> bareServer;
    std::thread runner;
    int status = 0;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            gateServer = ostrel::gate_ipc::serve(gate, gateBridge, gateChannel);
            bareBridge.bind(bare);
            bareServer = kesp::IPC::RpcServer::create(bareChannel, bareBridge, ostrel::gate_ipc::controlMessageLimit);
            if (!gateServer || !bareServer)
            {
                status = 1;
                kesp::Threads::MessageLoop::stop();
                return;
            }
            runner = std::thread(
                []
                {
                    benchmark::RunSpecifiedBenchmarks();
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                });
        });
    if (runner.joinable())
        runner.join();
    gateServer.reset();
    bareServer.reset();
    benchmark::Shutdown();
    return status;
}
