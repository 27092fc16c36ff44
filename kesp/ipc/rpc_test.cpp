/*
 * Drives the RPC server and client over real local channels: against each other in this process,
 * against a scripted Python peer that exchanges raw frames, and against peers in processes of
 * their own. Servers and clients living here work on the message thread, which is the test's own,
 * so a test has to run the loop while it waits for them. Outcomes are collected by continuations
 * that watch() attaches and are read after pumping. The later tests bring a peer or a socket to a
 * system limit and check that the channel recovers or fails in time.
 */
#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_server.h"

#include "kesp/core/message_loop.h"
#include "kesp/ipc/testing/test_api.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// Malformed text throws from parse, so a slip in an expected text fails the test instead of
// comparing as null.
Value json(std::string_view text)
{
    return Quor::Json::parse(text);
}

// The test API bound to a bridge, as a served process would have it.
struct ServedApi
{
    // Declared before the bridge that is bound to it, so the bridge is destroyed first.
    Testing::TestApi api;
    Quor::Bridge bridge;
    ServedApi() { bridge.bind(api); }
};

// Outcome of one call, read after pumping.
struct Outcome
{
    // Tells a null result apart from no answer yet.
    bool settled = false;
    // Stays null when the call failed.
    Value result;
    // Empty both before the outcome and after a success, so it means success only together with
    // settled.
    std::string error;
};

// The continuations share ownership of the outcome, so one that runs after the test let go of its
// pointer still has somewhere to write. For an Async that has already settled the outcome is
// filled in before this returns; CallsFailWhenNoServerComes reads a late call's error without
// pumping.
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

// The peer is steered by lines on its input, "send <text>" and "recv", and reports "connected",
// "listening" or "frame <text>". It uses none of the client or server code under test, so the
// texts it shows are the ones on the wire.
ChildProcess rawPeer(const char* mode, const std::string& channel)
{
    return ChildProcess({"python3", KESP_IPC_RAW_PEER, mode, channelSocketPath(fileSafeName(channel), true)});
}

// The first line of a peer's output that is not a log line ("HH:MM:SS.mmm | text").
std::string outcomeLine(ChildProcess& peer)
{
    for (;;)
    {
        // Reads without pumpLine, so this suits peers that need nothing from this process's
        // message loop to produce their line.
        std::string line = peer.readLine();
        // An empty line ends the search too; the caller's comparison then fails against an empty
        // text.
        if (line.empty() || line.find(" | ") == std::string::npos)
            return line;
    }
}

// Reads a peer's output until a line holds the text; false at the end of its output.
bool outputShows(ChildProcess& peer, std::string_view text)
{
    // Lines up to and including the match are consumed, so a later read goes on after it.
    for (std::string line = peer.readLine(); !line.empty(); line = peer.readLine())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Ends a serving peer the way it ends by itself, so it removes its socket file.
void endPeer(ChildProcess& peer)
{
    // The end of its input is what tells a serving peer to stop; the wait below relies on it.
    peer.closeInput();
    // A peer that printed "failed: ..." must exit with 0 as well, since the endpoint folder test
    // ends its refused servers here too.
    EXPECT_EQ(peer.wait(), 0);
}

// Runs the test peer as a user id of its own, with its own data folder: limits that count per user and
// the per-user endpoint folder then concern this test alone. Needs root.
class OtherUser
{
public:
    // The user id follows the process id, which keeps test processes running side by side apart:
    // pid 4321 gives uid 204321, pid 1234567 gives 234567.
    OtherUser()
        : uid_(200000 + static_cast<uid_t>(::getpid() % 100000)),
          endpoints_("/tmp/kesp.channels-" + std::to_string(uid_))
    {
        // The folder belongs to the user running the test until it is handed over; the peer gets
        // it as its XDG_DATA_HOME.
        EXPECT_EQ(::chown(data_.path().c_str(), uid_, uid_), 0);
        // A folder left by an earlier run with the same uid would change what the peer finds.
        std::filesystem::remove_all(endpoints_);
    }
    // Tests declare their OtherUser before the peers they start, so the ChildProcess objects are
    // destroyed before the folder is removed.
    ~OtherUser()
    {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(endpoints_, ignored);
    }

    // Only builds the command line; the caller starts it. setpriv and env each replace themselves
    // with the program that follows, so the started process ends up being the command itself, and
    // its pid can be handed to setProcessLimit.
    std::vector<std::string> run(std::vector<std::string> command) const
    {
        std::string id = std::to_string(uid_);
        // Without a runtime folder: its endpoints are then the ones under /tmp that the tests look at.
        std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env",
                                         "-u",      "XDG_RUNTIME_DIR", "XDG_DATA_HOME=" + data_.path().string()};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    uid_t uid() const { return uid_; }
    const std::string& endpoints() const { return endpoints_; }
    // The test peer, where this user can run it.
    std::string peer() const { return peer_.path(); }

private:
    // Declared before endpoints_, whose path the constructor builds from it.
    uid_t uid_;
    kesp::Testing::TemporaryFolder data_;
    kesp::Testing::CopyForAnyUser peer_{KESP_IPC_RPC_PEER_PATH};
    std::string endpoints_;
};

// Changes a limit of a running process as that process's own user, which needs no privilege.
bool setProcessLimit(const OtherUser& user, pid_t pid, const std::string& limit)
{
    ChildProcess prlimit(user.run({"prlimit", "--pid", std::to_string(pid), limit}));
    prlimit.closeInput();
    // Waiting for prlimit to exit means the new limit is in force when this returns.
    return prlimit.wait() == 0;
}

// Connects without blocking; -1 when the server's backlog is full.
int connectRaw(const std::string& path)
{
    // Without SOCK_CLOEXEC, peers started later would inherit the socket and keep the connection
    // open after the test closed it. SOCK_NONBLOCK makes connect fail at once on a full backlog
    // instead of waiting for room.
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves the last byte of the zeroed array alone, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A Unix stream connection is made as soon as it is queued, so success here does not mean that
    // the server has accepted it.
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket;
    ::close(socket);
    // Other connect failures, such as a missing socket file, give -1 as well, so the server must
    // be listening before this is called.
    return -1;
}

// Whole reply texts are compared, so spacing and key order count: "error" comes before "reply",
// and "reply" before "result".
TEST(RpcServer, AnswersWithTheExactCompactTexts)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("wire");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    int connected = 0;
    server.onClientConnected = [&] { ++connected; };
    ChildProcess peer = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");

    // The ids show what a reply carries back: 4.5 returns as 4.5, while "7" is text and not a
    // number, so its reply has id 0. A request without a payload is handled as if it had sent
    // null, which echo answers with an empty text.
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
        // One request at a time: pumpLine runs the loop on which the server handles it, and the
        // reply is read before the next request is sent.
        peer.writeLine(std::string("send ") + c.request);
        peer.writeLine("recv");
        EXPECT_EQ(kesp::Testing::pumpLine(peer), std::string("frame ") + c.reply) << c.request;
    }
    // All the requests travelled over one connection, which is accepted once.
    EXPECT_EQ(connected, 1);
}

// Silence cannot be seen directly, so a good request with id 9 follows the bad ones on the same
// connection. Had one of those been answered, that answer would be the first frame received.
TEST(RpcServer, DropsMalformedRequestsWithoutAnswering)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("malformed");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    ChildProcess peer = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");
    // Together these reach each early return of RpcServer::handle: text that does not parse, a
    // value that is not an object, then a missing id, a missing command and a command that is not
    // text.
    for (const char* request :
         {"not json", "[1,2]", R"({"command":"surface"})", R"({"id":1})", R"({"command":5,"id":1})"})
        peer.writeLine(std::string("send ") + request);
    peer.writeLine(R"(send {"command":"surface","id":9})");
    peer.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"reply":9,"result":{"surfaced":true}})")
        << "the first answer is the last request's";
}

// A command completed on a worker replies from there: its client is answered while the server's message
// thread is busy with something else.
TEST(RpcServer, ReplyFromAWorkerGoesOutWhileTheMessageThreadIsBusy)
{
    // A bare bridge instead of ServedApi, because this command has to complete from a thread whose
    // timing the test controls.
    Quor::Bridge bridge;
    std::atomic<bool> started{false};
    std::promise<void> go;
    // A shared future can be copied into the worker, which a plain one cannot.
    std::shared_future<void> released = go.get_future().share();
    // Kept outside the handler so that the test can join it at the end.
    std::thread worker;
    bridge.commands.addAsyncCommand("slow",
                                    [&](const Value& payload, Quor::Detail::DoneCallback done)
                                    {
                                        started = true;
                                        // The handler returns without completing; from here on
                                        // done belongs to the worker.
                                        worker = std::thread(
                                            [released, payload, done]
                                            {
                                                // Holds the reply back until the test has stopped
                                                // running the loop.
                                                released.wait();
                                                done(payload, nullptr);
                                            });
                                    });
    std::string name = kesp::Testing::uniqueName("busy");
    RpcServer server(name, bridge, kMaxMessageLength);
    // A plain channel, because an RpcClient takes its replies on the message thread and could not
    // see one while that thread is blocked.
    auto client = Channel::connect(name, kesp::Time::MS(2000));
    std::promise<std::string> reply;
    std::future<std::string> replied = reply.get_future();
    std::thread reader(
        [&]
        {
            std::string text;
            try
            {
                // A closed connection and a channel error set the promise too, so the wait below
                // ends early instead of running its full ten seconds.
                reply.set_value(readFrame(*client, text) ? text : "closed");
            }
            catch (const Error& error)
            {
                reply.set_value(error.what());
            }
        });
    client->sendFrame(R"({"command":"slow","id":1,"payload":"late"})", kesp::Time::MS(0));
    // The request is delivered and its command started while the loop runs here; afterwards only
    // the worker has anything left to do.
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));

    // From here the message thread takes nothing until the reply has come, or a generous wait has passed.
    go.set_value();
    const bool arrived = replied.wait_for(10s) == std::future_status::ready;
    // Ends a reader that still waits for a frame, so the join cannot hang when no reply came. Both
    // joins come before the assertion, since ASSERT_TRUE returns from the test and destroying a
    // joinable std::thread terminates the process.
    client->shutdown();
    reader.join();
    worker.join();
    ASSERT_TRUE(arrived) << "the reply waited for the message thread";
    EXPECT_EQ(replied.get(), R"({"reply":1,"result":"late"})");
}

TEST(RpcServer, EventsReachEveryClientAsTheSameText)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("events");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    int clients = 0;
    server.onClientConnected = [&] { ++clients; };
    ChildProcess first = rawPeer("connect", name);
    ChildProcess second = rawPeer("connect", name);
    ASSERT_EQ(kesp::Testing::pumpLine(first), "connected");
    ASSERT_EQ(kesp::Testing::pumpLine(second), "connected");
    // "connected" is the peer's own view and may come before the server has accepted it; an event
    // goes only to clients already in the server's list.
    ASSERT_TRUE(pumpUntil([&] { return clients == 2; }));
    // The bridge's listener runs forwardEvent, which builds the text once and sends that same
    // string to each client.
    served.api.announced.raise({"to all"});
    for (ChildProcess* peer : {&first, &second})
    {
        peer->writeLine("recv");
        EXPECT_EQ(kesp::Testing::pumpLine(*peer),
                  R"(frame {"event":"announced","payload":{"text":"to all"}})");
    }
    // An event raised by a command goes out before that command's reply.
    first.writeLine(R"(send {"command":"announce","id":1,"payload":{"text":"mine"}})");
    // Two receives, as the client whose command raised the event gets the event as well as the
    // reply.
    first.writeLine("recv");
    first.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(first), R"(frame {"event":"announced","payload":{"text":"mine"}})");
    EXPECT_EQ(kesp::Testing::pumpLine(first), R"(frame {"reply":1,"result":null})");
}

TEST(RpcServer, HandlersSeeWhoIsAsking)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("peer");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    RpcClient client(name, kesp::Time::MS(2000));
    // The connection need not be up yet: the request is then queued and leaves when it is.
    auto outcome = watch(client.call("whoAsks", Value()));
    ASSERT_TRUE(pumpUntil([&] { return outcome->settled; }));
    // Client and server share this process, so the sender stamped on the request is the test
    // itself.
    EXPECT_EQ(outcome->result, json(R"({"pid":)" + std::to_string(::getpid()) + R"(,"uid":)" +
                                    std::to_string(::getuid()) + "}"));
    // The peer is set only while dispatchAsync runs and is put back right after, so nothing is
    // left once the command has started.
    EXPECT_EQ(RpcServer::currentPeer(), nullptr);
}

// A server that expects many clients at once raises its limit; each of them is then served.
TEST(RpcServer, SessionLimitCanBeRaised)
{
    // With the default of 64 this makes 100 clients, 36 more than would be kept without the raised
    // limit.
    constexpr size_t clientCount = kDefaultSessionLimit + 36;
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("many");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    // Set before the first client exists, so none is judged by the default limit.
    server.setSessionLimit(clientCount);
    size_t connected = 0;
    server.onClientConnected = [&] { ++connected; };
    std::vector<std::unique_ptr<RpcClient>> clients;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (size_t i = 0; i < clientCount; ++i)
    {
        clients.push_back(std::make_unique<RpcClient>(name, kesp::Time::MS(5000)));
        outcomes.push_back(watch(clients.back()->call("surface", Value())));
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->settled; }); },
        kesp::Time::MS(20000)));
    // A client turned away for the limit would settle its call too, with the disconnect error, so
    // settled alone does not show that it was served.
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome->error, "");
    EXPECT_EQ(connected, clientCount) << "every client is served at once";
}

TEST(RpcServer, SecondServerOnAChannelIsRefusedAndCreateReturnsEmpty)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("twice");
    auto first = RpcServer::create(name, served.bridge, kMaxMessageLength);
    ASSERT_TRUE(first);
    try
    {
        // The constructor lets the error out, while create catches the same one and returns an
        // empty pointer; both ways are tried against the live first server.
        RpcServer second(name, served.bridge, kMaxMessageLength);
        FAIL() << "two servers on one channel";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()), "channel '" + name + "' already has a live server");
    }
    EXPECT_FALSE(RpcServer::create(name, served.bridge, kMaxMessageLength));
    // RpcServer subscribes to the bridge before its MessageServer member claims the channel. A
    // refused construction therefore already holds a listener, which has to be released as the
    // exception unwinds; the one counted here is the first server's.
    EXPECT_EQ(served.bridge.listenerCount(), 1u) << "the refused servers left no event listener behind";
    // Destroying the holder frees the name at once, with no turn of the loop in between.
    first.reset();
    EXPECT_TRUE(RpcServer::create(name, served.bridge, kMaxMessageLength));
}

TEST(RpcClient, CallsMadeBeforeTheServerAreSentFirstWithTheExactText)
{
    std::string name = kesp::Testing::uniqueName("outbox");
    // The client keeps retrying for up to 30 seconds, which leaves the peer started further down
    // time to begin listening.
    RpcClient client(name, kesp::Time::MS(30000));
    auto first = watch(client.call("surface", Value()));
    auto second = watch(client.call("echo", json(R"({"text":"x"})")));
    bool sentBeforeConnected = false;
    ChildProcess peer = rawPeer("listen", name);
    // Setting this after construction misses nothing: notifications run on the message thread, and
    // the loop has not run since the client was made.
    client.onConnected = [&] { sentBeforeConnected = true; };
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "listening");
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "connected");
    peer.writeLine("recv");
    peer.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"command":"surface","id":1,"payload":null})");
    EXPECT_EQ(kesp::Testing::pumpLine(peer), R"(frame {"command":"echo","id":2,"payload":{"text":"x"}})");
    EXPECT_TRUE(pumpUntil([&] { return sentBeforeConnected; }));

    Value event;
    // Events are matched by name when they arrive, so a handler set after connecting is in time as
    // long as the event has not been delivered.
    client.setEventHandler("announced", [&](Value payload) { event = std::move(payload); });
    // Replies in any order; one for an unknown id and an error that is not text are handled leniently.
    peer.writeLine(R"(send {"reply":99,"result":"stray"})");
    // The error is a number, so received() passes over it and settles call 2 with the result. The
    // reply to 99 matches no pending call and is dropped.
    peer.writeLine(R"(send {"error":5,"reply":2,"result":"second"})");
    peer.writeLine(R"(send {"event":"announced","payload":{"text":"e"}})");
    peer.writeLine(R"(send {"reply":1,"result":{"surfaced":true}})");
    // The event starts out null, so a value that is not null shows that the handler ran.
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
    // The call must not fail before the client's 200 ms of trying are over, less one millisecond
    // of tolerance.
    EXPECT_GE(Clock::now() - started, 199ms);
    // disconnected() fails the calls and then runs onDisconnected in the same turn, so the count
    // is already up when the pump ends.
    EXPECT_EQ(disconnected, 1);
    // No pumping follows, because call() sees that the connection is gone and settles the Async
    // before returning it.
    auto late = watch(client.call("surface", Value()));
    EXPECT_EQ(late->error, "the RPC channel disconnected") << "a client that is gone fails calls at once";
}

TEST(RpcClient, ContinuationOfAFailedCallMayDestroyTheClient)
{
    auto client = std::make_unique<RpcClient>(kesp::Testing::uniqueName("dropped"), kesp::Time::MS(50));
    int disconnected = 0;
    client->onDisconnected = [&] { ++disconnected; };
    int failed = 0;
    // It takes two calls: the first continuation destroys the client while the second call is
    // still waiting to be failed.
    for (int i = 0; i < 2; ++i)
        client->call("surface", Value())
            .then({},
                  [&](const std::string&)
                  {
                      ++failed;
                      // disconnected() has moved the pending calls into a local variable, so its
                      // loop goes on after this destroys the client. The second time round the
                      // pointer is already null and reset does nothing.
                      client.reset();
                  });
    ASSERT_TRUE(pumpUntil([&] { return !client; }));
    // Gives a notification that must not come the time to show up.
    kesp::Testing::pumpFor(50ms);
    EXPECT_EQ(failed, 2) << "the other call still failed";
    // After failing the calls, disconnected() finds its weak pointer expired and returns without
    // touching the members.
    EXPECT_EQ(disconnected, 0) << "a destroyed client reports nothing";
}

TEST(RpcClient, DestroyedClientLeavesItsCallsPending)
{
    ServedApi served;
    std::string name = kesp::Testing::uniqueName("destroyed");
    RpcServer server(name, served.bridge, kMaxMessageLength);
    auto client = std::make_unique<RpcClient>(name, kesp::Time::MS(2000));
    // Connected first, so the request is sent at once instead of going down with the client's
    // outbox.
    ASSERT_TRUE(pumpUntil([&] { return client->isConnected(); }));
    // The answer is due after 100 ms, well within the 300 ms waited below, so a time-out there
    // means that it was not delivered.
    auto call = client->call("later", json(R"({"text":"t","delayMs":100})"));
    client.reset();
    try
    {
        call.pumpUntilSettled(kesp::Time::MS(300));
        FAIL() << "the call settled after its client was gone";
    }
    catch (const kesp::Threads::AsyncError& error)
    {
        // The text sets the time-out apart from the disconnect error, which would mean that the
        // destructor had settled the call.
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
    // Replies are matched by id, so this call, id 1, can settle after the next one, id 2, although
    // its request left first.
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
    // The peer raises "announced" with the line it was given as the text.
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"})) << "replies come in completion order";
    // The server runs elsewhere, so this pid came across with the request and is not the server's
    // own.
    EXPECT_EQ(peer->result.asObject().at("pid").asInt64(), ::getpid());
    EXPECT_EQ(failed->error, "failed: there");
    EXPECT_EQ(events[0], json(R"({"text":"from the server"})"));

    // A C++ client in a third process reaches the same server.
    ChildProcess caller({KESP_IPC_RPC_PEER_PATH, "call", name, "2000", "echo", R"({"text":"third"})"});
    EXPECT_EQ(kesp::Testing::pumpLine(caller), R"(result {"text":"third"})");
    endPeer(served);
    EXPECT_NE(::access(channelSocketPath(fileSafeName(name), false).c_str(), F_OK), 0) << "socket file left";
}

// A caller waiting for its reply takes it as soon as the client's reader has it, still after whatever
// the server sent before it; the call's continuation may destroy the client while the reply is delivered.
TEST(RpcTwoProcesses, WaitingCallerGetsItsReplyAfterWhatCameBeforeIt)
{
    std::string name = kesp::Testing::uniqueName("waiting");
    ChildProcess served({KESP_IPC_RPC_PEER_PATH, "serve", name});
    ASSERT_EQ(served.readLine(), "serving");
    auto client = std::make_unique<RpcClient>(name, kesp::Time::MS(2000));
    std::vector<std::string> order;
    client->setEventHandler("announced", [&](Value payload)
                            { order.push_back("event " + payload.asObject().at("text").asString()); });
    ASSERT_TRUE(pumpUntil([&] { return client->isConnected(); }));
    // Repeated because timing decides whether a reply is taken straight from the reader or through
    // the loop; the order has to hold either way.
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE(i);
        const std::string text = std::to_string(i);
        auto call = client->call("announce", json(R"({"text":")" + text + R"("})"));
        call.then([&order, text](Value) { order.push_back("reply " + text); }, {});
        call.pumpUntilSettled(kesp::Time::MS(10000));
        // Guards the index below, as size() - 2 would wrap round with fewer than two entries.
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[order.size() - 2], "event " + text);
        EXPECT_EQ(order.back(), "reply " + text);
    }

    auto last = client->call("echo", json(R"({"text":"bye"})"));
    // Attached before mapJson adds its own continuation to the same Async, which must still get
    // the value although the client is gone.
    last.then([&](Value) { client.reset(); }, {});
    // mapJson copies the beforeWait hook, so waiting on the mapped Async watches the client's
    // connection too. The hook holds the client through a weak pointer and does nothing once that
    // has expired.
    EXPECT_EQ(kesp::Rpc::mapJson<Testing::EchoReply>(last).waitFor(kesp::Time::MS(10000)).text, "bye");
    EXPECT_FALSE(client);
    endPeer(served);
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
    // A delay of 60 seconds keeps this call unanswered until the server is killed.
    auto pending = watch(client.call("later", json(R"({"text":"never","delayMs":60000})")));
    ASSERT_TRUE(pumpUntil([&] { return client.isConnected(); }));
    // SIGKILL cannot be caught, so the server gets no chance to clean up after itself.
    first.kill(SIGKILL);
    first.wait();
    ASSERT_TRUE(pumpUntil([&] { return pending->settled; }));
    EXPECT_EQ(pending->error, "the RPC channel disconnected");
    EXPECT_EQ(disconnected, 1);

    // The dead server's socket file and lock are both left behind; neither stops a new server.
    ServedApi served;
    RpcServer replacement(name, served.bridge, kMaxMessageLength);
    // A client never reconnects, so the new server needs a new one.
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
        // Atomic because the newThread case writes it from the command's own thread.
        std::atomic<bool> startedElsewhere{false};
        // The captured locals outlive the command, since the pump below lasts until it has
        // completed. The flag is written before done is called, so it is final once the Async has
        // settled.
        auto async = Rpc::runCommand(c.execution,
                                     [&](const Rpc::Completion& done)
                                     {
                                         startedElsewhere = !kesp::Threads::isMessageThread();
                                         done(Value(42), nullptr);
                                     });
        // This holds even when the new thread has already called done: the settlement is only
        // posted, and this thread has not run the loop since.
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
                                       // Gone when start returns, which is before the posted
                                       // settlement runs, so the text can only arrive if
                                       // runCommand copied it.
                                       std::string text = "nope";
                                       done(Value(), &text);
                                   });
    std::string seen;
    // resolveWith hands on a null error for a value and a pointer to the text for a failure, which
    // is how the lambda tells them apart.
    Rpc::resolveWith(failing, [&](const Value& value, const std::string* error)
                     { seen = error ? "error " + *error : "value " + Quor::Json::stringify(value); });
    failing.pumpUntilSettled(kesp::Time::MS(2000));
    EXPECT_EQ(seen, "error nope");
}

TEST(MapJson, ReadsTheResultIntoARecordOrPassesTheError)
{
    auto [source, state] = kesp::Threads::Async<Value>::makePending();
    auto mapped = Rpc::mapJson<Testing::PeerReply>(source);
    // Settling on the message thread reaches the mapped Async directly, so no pumping is needed
    // before the checks.
    state->settleWithValue(json(R"({"pid":7,"uid":"wrong kind"})"));
    ASSERT_TRUE(mapped.isSettled());
    EXPECT_EQ(mapped.getValue().pid, 7);
    // A member of the wrong kind does not fail the whole read: pid is still taken, and uid comes
    // out as -1.
    EXPECT_EQ(mapped.getValue().uid, -1);

    auto [failing, failState] = kesp::Threads::Async<Value>::makePending();
    auto mappedFailure = Rpc::mapJson<Testing::PeerReply>(failing);
    failState->settleWithError("the RPC channel disconnected");
    EXPECT_EQ(mappedFailure.getError(), "the RPC channel disconnected");
}

} // namespace
} // namespace kesp::IPC

namespace kesp::IPC
{
namespace
{

TEST(RpcTwoProcesses, ServerAtItsThreadLimitRefusesOneClientAndServesTheNext)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the peers as a user whose thread count can be limited";
    // Linux does not enforce RLIMIT_NPROC for root, so the server has to run under another id for
    // the limit to bite.
    OtherUser user;
    std::string name = kesp::Testing::uniqueName("threads");
    ChildProcess server(user.run({user.peer(), "serve", name}));
    ASSERT_EQ(outcomeLine(server), "serving");

    rlimit own{};
    // The server inherited its limits from this process, so the test's own soft limit is the one
    // to go back to later.
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &own), 0);
    // The server's existing thread already uses up a limit of 1, so starting another for a client
    // fails. The colon with nothing after it changes the soft limit alone; the hard one stays, and
    // an unprivileged process may raise the soft limit up to it again. The calling peer is a
    // separate process and keeps its own limit.
    ASSERT_TRUE(setProcessLimit(user, server.pid(), "--nproc=1:"));
    ChildProcess refused(user.run({user.peer(), "call", name, "5000", "surface", "null"}));
    EXPECT_EQ(outcomeLine(refused), "error the RPC channel disconnected");
    EXPECT_TRUE(outputShows(server, "Refused a client on channel '" + name + "'"));

    // Puts the earlier soft limit back: 1024 gives "--nproc=1024:", and no limit gives
    // "--nproc=unlimited:".
    ASSERT_TRUE(setProcessLimit(
        user, server.pid(),
        "--nproc=" +
            (own.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(own.rlim_cur)) + ":"));
    ChildProcess served(user.run({user.peer(), "call", name, "5000", "surface", "null"}));
    EXPECT_EQ(outcomeLine(served), R"(result {"surfaced":true})") << "the server lives on";
    endPeer(server);
}

TEST(RpcTwoProcesses, ServerOutOfDescriptorsKeepsItsNameAndServesOnceTheFloodHasGone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors and fail in a process that has none left";
#endif
    std::string name = kesp::Testing::uniqueName("descriptors");
    // prlimit sets the limit and then becomes the peer, so the pid used for /proc below is the
    // server's own.
    ChildProcess server({"prlimit", "--nofile=40", KESP_IPC_RPC_PEER_PATH, "serve", name});
    ASSERT_EQ(outcomeLine(server), "serving");
    std::string path = channelSocketPath(fileSafeName(name), false);
    std::string descriptors = "/proc/" + std::to_string(server.pid()) + "/fd";
    auto openInServer = [&]
    {
        // Each entry is one open descriptor of the server. The listing is read from this process,
        // so it adds none to the count.
        return std::distance(std::filesystem::directory_iterator(descriptors),
                             std::filesystem::directory_iterator());
    };

    std::vector<int> flood;
    // 100 attempts against 40 descriptors: what the server cannot accept stays in its backlog, and
    // connectRaw gives up at once when that is full.
    for (int i = 0; i < 100; ++i)
        if (int socket = connectRaw(path); socket >= 0)
            flood.push_back(socket);
    // At 40 the server is at its limit and has no descriptor left for the next accept.
    ASSERT_TRUE(pumpUntil([&] { return openInServer() >= 40; })) << "the server never ran out";
    // Keeps the server at its limit for a while, with connections still waiting, before the flood
    // goes.
    kesp::Testing::pumpFor(300ms);
    for (int socket : flood)
        ::close(socket);

    RpcClient client(name, kesp::Time::MS(2000));
    auto answer = watch(client.call("surface", Value()));
    ASSERT_TRUE(pumpUntil([&] { return answer->settled; }, 10s)) << "no one accepts any more";
    EXPECT_EQ(answer->result, json(R"({"surfaced":true})"));
    // Had the server given up its name while it was short of descriptors, this one would print
    // "serving".
    ChildProcess thief({KESP_IPC_RPC_PEER_PATH, "serve", name});
    EXPECT_EQ(outcomeLine(thief), "failed: channel '" + name + "' already has a live server");
    endPeer(server);
}

TEST(RpcClient, CallToAServerWithAFullBacklogFailsAtItsTimeOutAndTheClientGoesAtOnce)
{
    std::string name = kesp::Testing::uniqueName("backlog");
    // Nothing in this test accepts from the server, so each connection stays in the backlog.
    auto server = ChannelServer::listen(name);
    std::string path = channelSocketPath(fileSafeName(name), false);
    std::vector<int> queued;
    // The bound of 1000 ends the loop on a system whose backlog does not fill; the assertion below
    // then reports it.
    for (int socket = connectRaw(path); socket >= 0 && queued.size() < 1000; socket = connectRaw(path))
        queued.push_back(socket);
    ASSERT_LT(queued.size(), 1000u) << "the backlog never filled";

    auto started = Clock::now();
    auto client = std::make_unique<RpcClient>(name, kesp::Time::MS(500));
    auto call = watch(client->call("surface", Value()));
    ASSERT_TRUE(pumpUntil([&] { return call->settled; }, 10s));
    auto took = Clock::now() - started;
    EXPECT_EQ(call->error, "the RPC channel disconnected");
    EXPECT_GE(took, 499ms);
    EXPECT_LT(took, 5000ms) << "the time-out holds while the backlog is full";
    started = Clock::now();
    client.reset();
    // The client has already given up connecting here, so its destructor has no attempt left to
    // wait for.
    EXPECT_LT(Clock::now() - started, 2000ms);

    auto waiting = std::make_unique<RpcClient>(name, kesp::Time::MS(10000));
    kesp::Testing::pumpFor(100ms);
    started = Clock::now();
    // About 9.9 of the 10 seconds are still left, so staying under 2 seconds shows that the
    // destructor breaks off the attempt instead of waiting it out.
    waiting.reset();
    EXPECT_LT(Clock::now() - started, 2000ms) << "destroyed while still trying to connect";
    for (int socket : queued)
        ::close(socket);
}

TEST(RpcTwoProcesses, EndpointFolderThatIsNotTheUsersOwnIsRefusedAndAnOpenOneIsMadePrivate)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to plant files for another user";
    OtherUser user;
    const std::string& folder = user.endpoints();
    kesp::Testing::TemporaryFolder elsewhere;
    // The link's target belongs to the user, so that case is refused for being a link and not for
    // who owns the folder behind it.
    ASSERT_EQ(::chown(elsewhere.path().c_str(), user.uid(), user.uid()), 0);
    std::string refused = "failed: '" + folder + "' is not a directory owned by this user";
    struct Case
    {
        const char* what;
        // Puts the entry at the folder's path and returns 0 when that worked, which is asserted
        // before the server starts.
        std::function<int()> plant;
        std::string outcome;
    } cases[] = {
        {"link to a folder of the user", [&] { return ::symlink(elsewhere.path().c_str(), folder.c_str()); },
         refused},
        {"plain file of the user",
         [&]
         {
             int file = ::open(folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             return file < 0 ? -1 : ::fchown(file, user.uid(), user.uid()) + ::close(file);
         },
         refused},
        {"folder of another user",
         [&] { return ::mkdir(folder.c_str(), 0777) + ::chmod(folder.c_str(), 0777); }, refused},
        {"the user's folder open to all",
         [&]
         {
             return ::mkdir(folder.c_str(), 0777) + ::chmod(folder.c_str(), 0777) +
                    ::chown(folder.c_str(), user.uid(), user.uid());
         },
         "serving"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears what the case before left. For a symbolic link this removes the link itself and
        // not the folder it points to.
        std::filesystem::remove_all(folder);
        ASSERT_EQ(c.plant(), 0);
        std::string name = kesp::Testing::uniqueName("planted");
        ChildProcess server(user.run({user.peer(), "serve", name}));
        EXPECT_EQ(outcomeLine(server), c.outcome);
        endPeer(server);
        struct stat status
        {
        };
        if (c.outcome == "serving")
        {
            // lstat does not follow a link, so the mode read is that of the entry at the path
            // itself.
            ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
            // The mask drops the file type and keeps the permission, set-id and sticky bits, so a
            // folder planted as 0777 has to have come down to exactly 0700.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
    }
}

} // namespace
} // namespace kesp::IPC
