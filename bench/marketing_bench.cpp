// The marketing channel against the bare socket, with 100 stored messages in a hub of its own process:
// one "getMessages" round trip from another process, and the time from a change of the store until 10
// connected applications have each heard "revisionChanged" and fetched their new slice. socat echoing
// frames of the same sizes over a Unix-domain socket, in the same run, is the reference.
//
// A provider replacing its set with as many messages as the store holds, 1,000 (goal: at most twice the
// time), against the same messages indexed by id in a std::unordered_map, the container a hand-written store
// would take.
#include "ostrel/marketing/server.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"
#include "round_trips.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{

using namespace ostrel::marketing;
using Clock = std::chrono::steady_clock;

constexpr int storedMessages = 100;
constexpr int applications = 10;
const kesp::Time::MS connectTimeout = std::chrono::seconds(10);

std::string gChannel;
std::string gSocatPath;
std::unique_ptr<kesp::Testing::ChildProcess> gHub;
// What the hub answers, measured once, so that socat echoes frames of the same sizes.
std::size_t gSliceSize = 0;
std::size_t gEventSize = 0;

const char* const contexts[] = {"any-app", "hub", "velnik", "all-pro-apps", "jorvi"};

// Signed out with marketing granted: enough for the store to start its providers.
ostrel::analytics::Identity marketingGranted()
{
    ostrel::analytics::Identity identity;
    identity.auth = ostrel::analytics::AuthState::signedOut;
    identity.marketing = ostrel::analytics::ConsentState::granted;
    return identity;
}

const std::string sliceRequest = R"({"command":"getMessages","id":1,"payload":{"appId":"local.ostrel.velnik"}})";

// A provider holding 100 toasts, one per context in turn; each change rewrites the first one's text.
class BenchProvider : public MarketingProvider
{
public:
    BenchProvider()
    {
        for (int i = 0; i < storedMessages; ++i)
        {
            MarketingMessage message;
            message.meta.id = "message-" + std::to_string(i);
            message.meta.context = contexts[i % 5];
            message.meta.type = MessageType::ToastBanner;
            message.meta.templateName = "test-toast-banner";
            message.meta.priority = i;
            message.meta.expiry = "2999-01-01T00:00:00Z";
            message.content = R"({"cta":{"action":"openUrl","label":"Take a look","url":"https://ostrel.example/)" +
                              std::to_string(i) + R"("},"emphasis":"New","message":"A message of a typical length, )"
                                                  R"(about as long as a sentence or two in a toast banner."})";
            set.push_back(std::move(message));
        }
    }

    std::string provider() const override { return "bench"; }
    Zu::Vector<MarketingMessage> getMessages() override { return set; }
    bool markOpened(const MarketingMessage&) override { return true; }
    bool markDeleted(const MarketingMessage&) override { return true; }
    void start(Deliver callable) override
    {
        deliver = std::move(callable);
        deliver(set, DeliverMode::replace);
    }
    void stop() override { deliver = nullptr; }

    void change()
    {
        set[0].meta.raw = std::to_string(++changes);
        if (deliver)
            deliver(set, DeliverMode::replace);
    }

private:
    Zu::Vector<MarketingMessage> set;
    Deliver deliver;
    int changes = 0;
};

// The hub's side: a store of 100 messages served on the channel; each input line "change" changes it.
int serveHub()
{
    BenchProvider provider;
    MarketingStore store;
    std::unique_ptr<MarketingServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            store.registerProvider(provider);
            store.setIdentity(marketingGranted());
            server = std::make_unique<MarketingServer>(store, nullptr);
            std::printf("%s\n", server->isServing() ? "serving" : "not serving");
            std::fflush(stdout);
            // Nobody reads on: the log must not fill the pipe and stall the hub.
            const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(nowhere, 1);
            ::close(nowhere);
            std::thread(
                [&provider]
                {
                    std::string line;
                    while (std::getline(std::cin, line))
                        kesp::Threads::callAsync([&provider] { provider.change(); });
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                })
                .detach();
        });
    server.reset();
    return 0;
}

std::string roundTrip(kesp::IPC::Channel& channel, const std::string& frame)
{
    channel.sendFrame(frame, kesp::Time::MS(0));
    std::string back;
    kesp::IPC::readFrame(channel, back);
    return back;
}

void BM_SliceInProcess(benchmark::State& state)
{
    BenchProvider provider;
    MarketingStore store;
    store.registerProvider(provider);
    store.setIdentity(marketingGranted());
    for (auto _ : state)
        benchmark::DoNotOptimize(Quor::toJsonText(store.sliceFor("local.ostrel.velnik")));
}
BENCHMARK(BM_SliceInProcess);

// A larger batch is refused whole, which measures nothing of the replace.
constexpr int replacedMessages = int(MarketingStore::storeCapacity);

// Toasts whose ids start with `prefix`, so that each replace brings a set with no id in common. Each
// replaced message is owed a "marketing_message_deleted" event; `priorityBase` changes the content only, so
// a batch with the same prefix replaces every message and owes no event.
Zu::Vector<MarketingMessage> replacingBatch(const std::string& prefix, int priorityBase = 0)
{
    Zu::Vector<MarketingMessage> batch;
    batch.reserve(replacedMessages);
    for (int i = 0; i < replacedMessages; ++i)
    {
        MarketingMessage message;
        message.meta.id = prefix + std::to_string(i);
        message.meta.context = contexts[i % 5];
        message.meta.type = MessageType::ToastBanner;
        message.meta.templateName = "test-toast-banner";
        message.meta.priority = priorityBase + i;
        message.content = R"({"cta":{"action":"openUrl","label":"Go","url":"https://ostrel.example/sale"},"message":"m"})";
        batch.push_back(std::move(message));
    }
    return batch;
}

// Holds whatever it is given and hands the store batches only when asked.
class ReplacingProvider : public MarketingProvider
{
public:
    std::string provider() const override { return "replacing"; }
    Zu::Vector<MarketingMessage> getMessages() override { return {}; }
    bool markOpened(const MarketingMessage&) override { return true; }
    bool markDeleted(const MarketingMessage&) override { return true; }
    void start(Deliver callable) override { deliver = std::move(callable); }
    void stop() override { deliver = nullptr; }

    Deliver deliver;
};

// Each iteration times one replacing delivery: admission, the replace, the events it owes and dropping the
// batch, all of which run on the message thread. The batch is copied outside the timing. The argument picks
// the batches: 0 replaces every id (1,000 deletion events), 1 keeps the ids and changes the content.
void BM_Replace1000Messages_store(benchmark::State& state)
{
    ReplacingProvider provider;
    MarketingStore store;
    store.registerProvider(provider);
    store.setIdentity(marketingGranted());
    if (!provider.deliver)
        return state.SkipWithError("the provider was not started");
    const bool keepIds = state.range(0) == 1;
    const Zu::Vector<MarketingMessage> batches[] = {replacingBatch("a-"),
                                                    keepIds ? replacingBatch("a-", 1) : replacingBatch("b-")};
    provider.deliver(batches[1], DeliverMode::replace);
    int turn = 0;
    for (auto _ : state)
    {
        Zu::Vector<MarketingMessage> batch = batches[turn++ % 2];
        const auto started = Clock::now();
        provider.deliver(std::move(batch), DeliverMode::replace);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    if (!store.find(std::string(turn % 2 == 1 || keepIds ? "a-" : "b-") + "0"))
        state.SkipWithError("the last batch was not stored");
}
BENCHMARK(BM_Replace1000Messages_store)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Replace1000Messages_unorderedMap(benchmark::State& state)
{
    const Zu::Vector<MarketingMessage> batches[] = {replacingBatch("a-"),
                                                    state.range(0) == 1 ? replacingBatch("a-", 1) : replacingBatch("b-")};
    std::unordered_map<std::string, MarketingMessage> held;
    int turn = 0;
    for (auto _ : state)
    {
        Zu::Vector<MarketingMessage> batch = batches[turn++ % 2];
        const auto started = Clock::now();
        {
            std::unordered_map<std::string, MarketingMessage> fresh;
            fresh.reserve(batch.size());
            for (auto& message : batch)
                fresh.emplace(message.meta.id, std::move(message));
            held = std::move(fresh);
            Zu::Vector<MarketingMessage> dropped = std::move(batch);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        benchmark::DoNotOptimize(held.size());
    }
}
BENCHMARK(BM_Replace1000Messages_unorderedMap)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SliceRoundTrip_marketing(benchmark::State& state)
{
    auto channel = kesp::IPC::Channel::connect(gChannel, connectTimeout);
    if (!channel)
        return state.SkipWithError("no hub");
    std::vector<double> latencies;
    for (auto _ : state)
    {
        const auto started = Clock::now();
        gSliceSize = roundTrip(*channel, sliceRequest).size();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    state.counters["reply_bytes"] = double(gSliceSize);
    Bench::reportLatencies(state, latencies);
}
BENCHMARK(BM_SliceRoundTrip_marketing)->UseRealTime();

void BM_SliceRoundTrip_socat(benchmark::State& state)
{
    auto channel = Bench::connectPath(gSocatPath);
    if (!channel)
        return state.SkipWithError("no socat");
    // The request's size out and the slice's size back, as one echoed frame of the larger size.
    const std::string frame(std::max(gSliceSize, sliceRequest.size()), 'x');
    std::vector<double> latencies;
    for (auto _ : state)
    {
        const auto started = Clock::now();
        benchmark::DoNotOptimize(roundTrip(*channel, frame));
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    Bench::reportLatencies(state, latencies);
}
BENCHMARK(BM_SliceRoundTrip_socat)->UseRealTime();

// From the hub's change until every application has its new slice: each reads the event, asks again and
// reads the answer.
void BM_ChangeReachesTenApplications_marketing(benchmark::State& state)
{
    std::vector<std::unique_ptr<kesp::IPC::Channel>> clients;
    for (int i = 0; i < applications; ++i)
    {
        auto channel = kesp::IPC::Channel::connect(gChannel, connectTimeout);
        if (!channel)
            return state.SkipWithError("no hub");
        // Answered means the hub has taken the client on, so it hears the next change.
        roundTrip(*channel, sliceRequest);
        clients.push_back(std::move(channel));
    }
    for (auto _ : state)
    {
        gHub->writeLine("change");
        for (auto& client : clients)
        {
            std::string event;
            kesp::IPC::readFrame(*client, event);
            gEventSize = event.size();
        }
        for (auto& client : clients)
            client->sendFrame(sliceRequest, kesp::Time::MS(0));
        for (auto& client : clients)
        {
            std::string slice;
            kesp::IPC::readFrame(*client, slice);
        }
    }
}
BENCHMARK(BM_ChangeReachesTenApplications_marketing)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ChangeReachesTenApplications_socat(benchmark::State& state)
{
    std::vector<std::unique_ptr<kesp::IPC::Channel>> clients;
    for (int i = 0; i < applications; ++i)
    {
        auto channel = Bench::connectPath(gSocatPath);
        if (!channel)
            return state.SkipWithError("no socat");
        clients.push_back(std::move(channel));
    }
    const std::string event(std::max<std::size_t>(gEventSize, 1), 'e');
    const std::string slice(std::max(gSliceSize, sliceRequest.size()), 's');
    for (auto _ : state)
    {
        for (auto& client : clients)
            client->sendFrame(event, kesp::Time::MS(0));
        for (auto& client : clients)
        {
            std::string back;
            kesp::IPC::readFrame(*client, back);
        }
        for (auto& client : clients)
            client->sendFrame(slice, kesp::Time::MS(0));
        for (auto& client : clients)
        {
            std::string back;
            kesp::IPC::readFrame(*client, back);
        }
    }
}
BENCHMARK(BM_ChangeReachesTenApplications_socat)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--hub")
        return serveHub();

    const std::string tag = std::to_string(::getpid());
    gChannel = "ostrel.bench.marketing." + tag;
    gSocatPath = "/tmp/ostrel-bench-marketing-socat-" + tag + ".sock";
    ::setenv("OSTREL_HUB_MARKETING_CHANNEL", gChannel.c_str(), 1);
    gHub = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{"/proc/self/exe", "--hub"});
    for (std::string line = gHub->readLine(); line != "serving"; line = gHub->readLine())
        if (line.empty() || line == "not serving")
        {
            std::fprintf(stderr, "the hub did not start\n");
            return 1;
        }
    kesp::Testing::ChildProcess socat({"socat", "UNIX-LISTEN:" + gSocatPath + ",fork", "PIPE"},
                                      kesp::Testing::ChildProcess::Output::discarded);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    gHub->closeInput();
    gHub->wait();
    gHub.reset();
    ::unlink(gSocatPath.c_str());
    return 0;
}
