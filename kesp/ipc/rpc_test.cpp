#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_server.h"

#include "kesp/core/message_loop.h"
#include "kesp/ipc/testing/test_api.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace kesp::IPC
{
namespace
{

using namespace std::chrono_literals;
using kesp::Testing::ChildProcess;
using kesp::Testing::pumpUntil;
using Quor::Json::Value;
using Clock = std::chrono::steady_clock;

Value json(std::string_view text)
{
    return Quor::Json::parse(text);
}

// The test API bound to a bridge, as a served process would have it.
struct ServedApi
{
    Testing::TestApi api;
    Quor::Bridge bridge;
    ServedApi() { bridge.bind(api); }
};

// Outcome of one call, read after pumping.
struct Outcome
{
    bool settled = false;
    Value result;
    std::string error;
};

std::shared_ptr<Outcome> watch(const kesp::Threads::Async<Value>& async)
{
    auto outcome = std::make_shared<Outcome>();
    async.then(
        [outcome](Value value)
        {
            outcome->settled = true;
            outcome->result = std::move(value);
        },
        [outcome](const std::string& error)
        {
            outcome->settled = true;
            outcome->error = error;
        });
    return outcome;
}

ChildProcess rawPeer(const char* mode, const std::string& channel)
{
    return ChildProcess({"python3", KESP_IPC_RAW_PEER, mode, channelSocketPath(fileSafeName(channel), true)});
}

TEST(RpcServer, AnswersWithTheExactCompactTexts)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("wire");
    RpcServer server(name, served.bridge);
    int connected = 0;
    server.onClientConnected = [&] { ++connected; };
    ChildProcess peer = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");

    struct Case
    {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"command":"surface","id":1,"payload":null})", R"({"reply":1,"result":{"surfaced":true}})"},
        {R"({"command":"nope","id":2})", R"({"error":"unknown command: nope","reply":2})"},
        {R"({"command":"echo","id":"7","payload":{"text":"seven"}})",
         R"({"reply":0,"result":{"text":"seven"}})"},
        {R"({"command":"fail","id":3,"payload":{"text":"boom"}})", R"({"error":"failed: boom","reply":3})"},
        {R"({"command":"echo","id":4.5})", R"({"reply":4.5,"result":{"text":""}})"},
    };
    for (const Case& c : cases)
    {
        peer.writeLine(std::string("send ") + c.request);
        peer.writeLine("recv");
        EXPECT_EQ(kesp::Testing::pumpLine(peer), std::string("frame ") + c.reply) << c.request;
    }
    EXPECT_EQ(connected, 1);
}

TEST(RpcServer, DropsMalformedRequestsWithoutAnswering)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("malformed");
    RpcServer server(name, served.bridge);
    ChildProcess peer = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");
    for (const char* request :
         {"not json", "[1,2]", R"({"command":"surface"})", R"({"id":1})", R"({"command":5,"id":1})"})
        peer.writeLine(std::string("send ") + request);
    peer.writeLine(R"(send {"command":"surface","id":9})");
    peer.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"reply":9,"result":{"surfaced":true}})")
        << "the first answer is the last request's";
}

TEST(RpcServer, EventsReachEveryClientAsTheSameText)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("events");
    RpcServer server(name, served.bridge);
    int clients = 0;
    server.onClientConnected = [&] { ++clients; };
    ChildProcess first = rawPeer("connect", name);
    ChildProcess second = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(first), "connected");
    ASSERT_EQ(kesp::Testing::pumpLine(second), "connected");
    ASSERT_TRUE(pumpUntil([&] { return clients == 2; }));
    served.api.announced.raise({"to all"});
    for (ChildProcess* peer : {&first, &second})
    {
        peer->writeLine("recv");
        EXPECT_EQ(kesp::Testing::pumpLine(*peer),
                  R"(frame {"event":"announced","payload":{"text":"to all"}})");
    }
    // An event raised by a command goes out before that command's reply.
    first.writeLine(R"(send {"command":"announce","id":1,"payload":{"text":"mine"}})");
    first.writeLine("recv");
    first.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(first), R"(frame {"event":"announced","payload":{"text":"mine"}})");
    EXPECT_EQ(kesp::Testing::pumpLine(first), R"(frame {"reply":1,"result":null})");
}

TEST(RpcServer, HandlersSeeWhoIsAsking)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("peer");
    RpcServer server(name, served.bridge);
    RpcClient client(name, kesp::Time::MS(2000));
    auto outcome = watch(client.call("whoAsks", Value()));
    ASSERT_TRUE(pumpUntil([&] { return outcome->settled; }));
    EXPECT_EQ(outcome->result, json(R"({"pid":)" + std::to_string(::getpid()) + R"(,"uid":)" +
                                    std::to_string(::getuid()) + "}"));
    EXPECT_EQ(RpcServer::currentPeer(), nullptr);
}

TEST(RpcServer, SecondServerOnAChannelIsRefusedAndCreateReturnsEmpty)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("twice");
    auto first = RpcServer::create(name, served.bridge);
    ASSERT_TRUE(first);
    try
    {
        RpcServer second(name, served.bridge);
        FAIL() << "two servers on one channel";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()), "channel '" + name + "' already has a live server");
    }
    EXPECT_FALSE(RpcServer::create(name, served.bridge));
    EXPECT_EQ(served.bridge.listenerCount(), 1u) << "the refused servers left no event listener behind";
    first.reset();
    EXPECT_TRUE(RpcServer::create(name, served.bridge));
}

TEST(RpcClient, CallsMadeBeforeTheServerAreSentFirstWithTheExactText)
{
    std::string name = kesp::Testing::uniqueName("outbox");
    RpcClient client(name, kesp::Time::MS(30000));
    auto first = watch(client.call("surface", Value()));
    auto second = watch(client.call("echo", json(R"({"text":"x"})")));
    bool sentBeforeConnected = false;
    ChildProcess peer = rawPeer("listen", name);
    client.onConnected = [&] { sentBeforeConnected = true; };
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "listening");
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");
    peer.writeLine("recv");
    peer.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"command":"surface","id":1,"payload":null})");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"command":"echo","id":2,"payload":{"text":"x"}})");
    EXPECT_TRUE(pumpUntil([&] { return sentBeforeConnected; }));

    Value event;
    client.setEventHandler("announced", [&](Value payload) { event = std::move(payload); });
    // Replies in any order; one for an unknown id and an error that is not text are handled leniently.
    peer.writeLine(R"(send {"reply":99,"result":"stray"})");
    peer.writeLine(R"(send {"error":5,"reply":2,"result":"second"})");
    peer.writeLine(R"(send {"event":"announced","payload":{"text":"e"}})");
    peer.writeLine(R"(send {"reply":1,"result":{"surfaced":true}})");
    ASSERT_TRUE(pumpUntil([&] { return first->settled && second->settled && !event.isNull(); }));
    EXPECT_EQ(first->result, json(R"({"surfaced":true})"));
    EXPECT_EQ(second->result, Value("second"));
    EXPECT_EQ(event, json(R"({"text":"e"})"));
}

TEST(RpcClient, CallsFailWhenNoServerComes)
{
    std::string name = kesp::Testing::uniqueName("absent");
    auto started = Clock::now();
    RpcClient client(name, kesp::Time::MS(200));
    int disconnected = 0;
    client.onDisconnected = [&] { ++disconnected; };
    auto call = watch(client.call("surface", Value()));
    ASSERT_TRUE(pumpUntil([&] { return call->settled; }));
    EXPECT_EQ(call->error, "the RPC channel disconnected");
    EXPECT_GE(Clock::now() - started, 199ms);
    EXPECT_EQ(disconnected, 1);
    auto late = watch(client.call("surface", Value()));
    EXPECT_EQ(late->error, "the RPC channel disconnected") << "a client that is gone fails calls at once";
}

TEST(RpcClient, DestroyedClientLeavesItsCallsPending)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("destroyed");
    RpcServer server(name, served.bridge);
    auto client = std::make_unique<RpcClient>(name, kesp::Time::MS(2000));
    ASSERT_TRUE(pumpUntil([&] { return client->isConnected(); }));
    auto call = client->call("later", json(R"({"text":"t","delayMs":100})"));
    client.reset();
    try
    {
        call.pumpUntilSettled(kesp::Time::MS(300));
        FAIL() << "the call settled after its client was gone";
    }
    catch (const kesp::Threads::AsyncError& error)
    {
        EXPECT_STREQ(error.what(), "Async::waitFor timed out");
    }
}

TEST(RpcTwoProcesses, RequestsRepliesAndEventsCrossProcesses)
{
    std::string name = kesp::Testing::uniqueName("processes");
    ChildProcess served({KESP_IPC_RPC_PEER_PATH, "serve", name});
    ASSERT_EQ(served.readLine(), "serving");
    RpcClient client(name, kesp::Time::MS(2000));
    std::vector<Value> events;
    client.setEventHandler("announced", [&](Value payload) { events.push_back(std::move(payload)); });
    ASSERT_TRUE(pumpUntil([&] { return client.isConnected(); }));

    std::vector<std::string> order;
    auto slow = client.call("later", json(R"({"text":"slow","delayMs":300})"));
    auto fast = client.call("later", json(R"({"text":"fast","delayMs":0})"));
    slow.then([&](Value v) { order.push_back(v.asObject().at("text").asString()); }, {});
    fast.then([&](Value v) { order.push_back(v.asObject().at("text").asString()); }, {});
    auto peer = watch(client.call("whoAsks", Value()));
    auto failed = watch(client.call("fail", json(R"({"text":"there"})")));
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2 && peer->settled && failed->settled; }))
        << order.size() << peer->settled << failed->settled;
    // Only now has the server surely taken the connection: an event raised before reaches no one.
    served.writeLine("from the server");
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"})) << "replies come in completion order";
    EXPECT_EQ(peer->result.asObject().at("pid").asInt64(), ::getpid());
    EXPECT_EQ(failed->error, "failed: there");
    EXPECT_EQ(events[0], json(R"({"text":"from the server"})"));

    // A C++ client in a third process reaches the same server.
    ChildProcess caller({KESP_IPC_RPC_PEER_PATH, "call", name, "2000", "echo", R"({"text":"third"})"});
    EXPECT_EQ(kesp::Testing::pumpLine(caller), R"(result {"text":"third"})");
}

TEST(RpcTwoProcesses, KilledServerFailsPendingCallsAndFreesItsChannel)
{
    std::string name = kesp::Testing::uniqueName("killed");
    ChildProcess first({KESP_IPC_RPC_PEER_PATH, "serve", name});
    ASSERT_EQ(first.readLine(), "serving");
    ChildProcess second({KESP_IPC_RPC_PEER_PATH, "serve", name});
    EXPECT_EQ(second.readLine(), "failed: channel '" + name + "' already has a live server");

    RpcClient client(name, kesp::Time::MS(2000));
    int disconnected = 0;
    client.onDisconnected = [&] { ++disconnected; };
    auto pending = watch(client.call("later", json(R"({"text":"never","delayMs":60000})")));
    ASSERT_TRUE(pumpUntil([&] { return client.isConnected(); }));
    first.kill(SIGKILL);
    first.wait();
    ASSERT_TRUE(pumpUntil([&] { return pending->settled; }));
    EXPECT_EQ(pending->error, "the RPC channel disconnected");
    EXPECT_EQ(disconnected, 1);

    // The dead server's socket file and lock are both left behind; neither stops a new server.
    ServedApi served;
    RpcServer replacement(name, served.bridge);
    RpcClient again(name, kesp::Time::MS(2000));
    auto answer = watch(again.call("surface", Value()));
    ASSERT_TRUE(pumpUntil([&] { return answer->settled; }));
    EXPECT_EQ(answer->result, json(R"({"surfaced":true})"));
}

TEST(RunCommand, SettlesOnTheMessageThreadNeverInsideTheStart)
{
    struct Case
    {
        Rpc::CommandExecution execution;
        bool onOtherThread;
    } cases[] = {{Rpc::CommandExecution::messageThread, false}, {Rpc::CommandExecution::newThread, true}};
    for (const Case& c : cases)
    {
        std::atomic<bool> startedElsewhere{false};
        auto async = Rpc::runCommand(c.execution,
                                     [&](const Rpc::Completion& done)
                                     {
                                         startedElsewhere = !kesp::Threads::isMessageThread();
                                         done(Value(42), nullptr);
                                     });
        EXPECT_FALSE(async.isSettled());
        bool settledOnMessageThread = false;
        async.then([&](Value) { settledOnMessageThread = kesp::Threads::isMessageThread(); }, {});
        async.pumpUntilSettled(kesp::Time::MS(2000));
        EXPECT_EQ(async.getValue(), Value(42));
        EXPECT_EQ(startedElsewhere, c.onOtherThread);
        EXPECT_TRUE(settledOnMessageThread);
    }
    auto failing = Rpc::runCommand(Rpc::CommandExecution::messageThread,
                                   [](const Rpc::Completion& done)
                                   {
                                       std::string text = "nope";
                                       done(Value(), &text);
                                   });
    std::string seen;
    Rpc::resolveWith(failing, [&](const Value& value, const std::string* error)
                     { seen = error ? "error " + *error : "value " + Quor::Json::stringify(value); });
    failing.pumpUntilSettled(kesp::Time::MS(2000));
    EXPECT_EQ(seen, "error nope");
}

TEST(MapJson, ReadsTheResultIntoARecordOrPassesTheError)
{
    auto [source, state] = kesp::Threads::Async<Value>::makePending();
    auto mapped = Rpc::mapJson<Testing::PeerReply>(source);
    state->settleWithValue(json(R"({"pid":7,"uid":"wrong kind"})"));
    ASSERT_TRUE(mapped.isSettled());
    EXPECT_EQ(mapped.getValue().pid, 7);
    EXPECT_EQ(mapped.getValue().uid, -1);

    auto [failing, failState] = kesp::Threads::Async<Value>::makePending();
    auto mappedFailure = Rpc::mapJson<Testing::PeerReply>(failing);
    failState->settleWithError("the RPC channel disconnected");
    EXPECT_EQ(mappedFailure.getError(), "the RPC channel disconnected");
}

} // namespace
} // namespace kesp::IPC
