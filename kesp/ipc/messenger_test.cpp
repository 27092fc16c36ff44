#include "kesp/ipc/messenger.h"

#include "kesp/core/log.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kesp::IPC
{
namespace
{

using namespace std::chrono_literals;
using kesp::Testing::pumpFor;
using kesp::Testing::pumpUntil;
using Clock = std::chrono::steady_clock;

// Counts what a messenger reports.
struct Observed
{
    int connected = 0;
    int disconnected = 0;
    std::vector<std::string> messages;

    void watch(Messenger& messenger)
    {
        messenger.onConnected = [this] { ++connected; };
        messenger.onDisconnected = [this] { ++disconnected; };
        messenger.onMessage = [this](std::string text) { messages.push_back(std::move(text)); };
    }
};

// A client messenger connected to a bare channel server, and the server's end of that connection (null
// when the client did not connect).
struct RawPeer
{
    explicit RawPeer(const std::string& name)
        : server(ChannelServer::listen(name)), client(name, kesp::Time::MS(2000))
    {
        seen.watch(client);
        if (pumpUntil([&] { return seen.connected == 1; }))
            session = server->accept(kesp::Time::MS(2000));
    }

    std::unique_ptr<ChannelServer> server;
    Messenger client;
    Observed seen;
    std::unique_ptr<Channel> session;
};

// The bytes of frames back to back, for a peer that writes them all in one go.
std::string framed(const std::vector<std::string>& texts)
{
    std::string bytes;
    for (const std::string& text : texts)
    {
        auto length = static_cast<uint32_t>(text.size());
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes += text;
    }
    return bytes;
}

// A message server that echoes every message back and keeps the sessions it was given.
struct EchoServer
{
    MessageServer server;
    std::vector<Messenger*> sessions;
    int echoed = 0;
    int ended = 0;

    explicit EchoServer(const std::string& name, uint32_t messageLimit = kMaxMessageLength)
        : server(name, messageLimit)
    {
        server.onClient = [this](Messenger& session)
        {
            sessions.push_back(&session);
            session.onMessage = [this, &session](std::string text)
            {
                session.send(text);
                ++echoed;
            };
            session.onDisconnected = [this] { ++ended; };
        };
    }
};

TEST(Messenger, ClientConnectsOnceToAServerThatStartsLater)
{
    std::string name = kesp::Testing::uniqueName("later");
    Messenger client(name, kesp::Time::MS(1000));
    Observed seen;
    seen.watch(client);
    pumpFor(300ms);
    EXPECT_EQ(seen.connected + seen.disconnected, 0);
    EchoServer server(name);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1 && server.sessions.size() == 1; }));
    client.send("hello");
    ASSERT_TRUE(pumpUntil([&] { return seen.messages.size() == 1; }));
    EXPECT_EQ(seen.messages[0], "hello");
    EXPECT_EQ(seen.connected, 1);
    EXPECT_EQ(seen.disconnected, 0);
}

TEST(Messenger, ClientWithoutServerGivesUpOnceAtItsDeadline)
{
    auto started = Clock::now();
    Messenger client(kesp::Testing::uniqueName("nobody"), kesp::Time::MS(500));
    Observed seen;
    seen.watch(client);
    ASSERT_TRUE(pumpUntil([&] { return seen.disconnected == 1; }));
    auto took = Clock::now() - started;
    EXPECT_GE(took, 499ms);
    EXPECT_LT(took, 2000ms);
    pumpFor(100ms);
    EXPECT_EQ(seen.disconnected, 1);
    EXPECT_EQ(seen.connected, 0);
    EXPECT_FALSE(client.isConnected());
}

TEST(Messenger, DestroyingAClientStillConnectingIsQuickAndSilent)
{
    Observed seen;
    auto client = std::make_unique<Messenger>(kesp::Testing::uniqueName("waiting"), kesp::Time::MS(10000));
    seen.watch(*client);
    pumpFor(60ms);
    auto started = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - started, 2000ms) << "not held for the ten-second connect";
    pumpFor(60ms);
    EXPECT_EQ(seen.connected + seen.disconnected, 0);
}

TEST(Messenger, SendNeverWaitsForThePeerAndTheDestructorNeverWaitsForASend)
{
    std::string name = kesp::Testing::uniqueName("unread");
    auto raw = ChannelServer::listen(name);
    auto client = std::make_unique<Messenger>(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(*client);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1; }));
    auto session = raw->accept(kesp::Time::MS(2000));
    ASSERT_TRUE(session);
    // Far more than the socket buffers hold, and the peer reads only once send has returned: a sender
    // that waited would have given up on the peer by then and cut the frame short.
    const std::string big(8 * 1048576, 's');
    client->send(big);
    client->send("and more");
    std::string message;
    ASSERT_TRUE(readFrame(*session, message));
    EXPECT_TRUE(message == big);
    ASSERT_TRUE(readFrame(*session, message));
    EXPECT_EQ(message, "and more");

    client->send(big);
    pumpFor(100ms);
    auto started = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - started, 1000ms) << "destroyed while its writer waits on the peer";
}

TEST(Messenger, MessagesSentFromManyThreadsArriveAsWholeFrames)
{
    RawPeer peer(kesp::Testing::uniqueName("threads"));
    ASSERT_TRUE(peer.session);
    Messenger& client = peer.client;
    Channel& session = *peer.session;

    constexpr int kThreads = 4, kEach = 150;
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            expected.insert("t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                            std::string(size_t(i * 997 % 70000), char('a' + t)));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kEach; ++i)
                    client.send("t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                                std::string(size_t(i * 997 % 70000), char('a' + t)));
            });
    std::set<std::string> received;
    std::string message;
    for (int n = 0; n < kThreads * kEach && readFrame(session, message); ++n)
        received.insert(message);
    for (auto& sender : senders)
        sender.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " arrived whole";
}

// Frames written in one go reach the reader together and go over in batches; each arrives once, whole
// and in order, and the end of the connection comes after the last of them.
TEST(Messenger, ManyFramesWrittenAtOnceArriveInOrderThenTheEnd)
{
    RawPeer peer(kesp::Testing::uniqueName("burst"));
    ASSERT_TRUE(peer.session);
    constexpr int kFrames = 5000;
    std::vector<std::string> texts;
    for (int i = 0; i < kFrames; ++i)
        texts.push_back("frame " + std::to_string(i) + std::string(size_t(i % 97), '.'));
    const std::string burst = framed(texts);
    std::thread writer(
        [&]
        {
            peer.session->send(burst.data(), int32_t(burst.size()));
            peer.session->shutdown();
        });
    bool endCameLast = false;
    peer.client.onDisconnected = [&]
    {
        ++peer.seen.disconnected;
        endCameLast = peer.seen.messages.size() == size_t(kFrames);
    };
    ASSERT_TRUE(pumpUntil([&] { return peer.seen.disconnected == 1; }));
    writer.join();
    ASSERT_EQ(peer.seen.messages.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        if (peer.seen.messages[i] != texts[i])
            FAIL() << "message " << i << " arrived as " << peer.seen.messages[i];
    EXPECT_TRUE(endCameLast);
}

// A callback that waits in a nested loop for a later frame of the same burst gets it there, and the frames
// after it still come in order.
TEST(Messenger, CallbackWaitingInANestedLoopGetsTheRestOfItsBatch)
{
    RawPeer peer(kesp::Testing::uniqueName("nested"));
    ASSERT_TRUE(peer.session);
    std::vector<std::string> order;
    bool sawSecondInside = false;
    peer.client.onMessage = [&](std::string text)
    {
        order.push_back(text);
        if (text == "first")
            sawSecondInside = pumpUntil([&] { return order.size() >= 2; }, std::chrono::seconds(10));
    };
    const std::string burst = framed({"first", "second", "third"});
    peer.session->send(burst.data(), int32_t(burst.size()));
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_TRUE(sawSecondInside);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// The owner may destroy the messenger from a callback in the middle of a batch: nothing more is delivered,
// neither the rest of the batch nor the end.
TEST(Messenger, DestroyedInsideABatchDeliversNothingMore)
{
    std::string name = kesp::Testing::uniqueName("cut");
    auto server = ChannelServer::listen(name);
    auto client = std::make_unique<Messenger>(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(*client);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1; }));
    auto session = server->accept(kesp::Time::MS(2000));
    ASSERT_TRUE(session);
    client->onMessage = [&](std::string text)
    {
        seen.messages.push_back(std::move(text));
        client.reset();
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i)
        texts.push_back(std::to_string(i));
    const std::string burst = framed(texts);
    session->send(burst.data(), int32_t(burst.size()));
    session->shutdown();
    ASSERT_TRUE(pumpUntil([&] { return !client; }));
    pumpFor(100ms);
    EXPECT_EQ(seen.messages, std::vector<std::string>{"0"});
    EXPECT_EQ(seen.disconnected, 0);
}

TEST(Messenger, PeerClosingInsideAFrameGivesOnlyTheDisconnection)
{
    std::string name = kesp::Testing::uniqueName("midframe");
    auto raw = ChannelServer::listen(name);
    Messenger client(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(client);
    auto session = raw->accept(kesp::Time::MS(2000));
    ASSERT_TRUE(session);
    uint32_t length = 10;
    session->send(&length, 4);
    session->send("abc", 3);
    session.reset();
    ASSERT_TRUE(pumpUntil([&] { return seen.disconnected == 1; }));
    EXPECT_EQ(seen.connected, 1);
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_FALSE(client.isConnected());
}

TEST(MessageServer, SessionsArriveInOrderAndEndWithTheServer)
{
    std::string name = kesp::Testing::uniqueName("sessions");
    auto server = std::make_unique<EchoServer>(name);
    Messenger first(name, kesp::Time::MS(2000));
    Observed firstSeen;
    firstSeen.watch(first);
    ASSERT_TRUE(pumpUntil([&] { return server->sessions.size() == 1; }));
    Messenger second(name, kesp::Time::MS(2000));
    Observed secondSeen;
    secondSeen.watch(second);
    // The server may accept before the client has taken its channel, and a client drops what it sends
    // until then.
    ASSERT_TRUE(pumpUntil(
        [&]
        { return server->sessions.size() == 2 && firstSeen.connected == 1 && secondSeen.connected == 1; }));
    EXPECT_EQ(server->sessions[0]->peer().pid, ::getpid());

    first.send("one");
    second.send("two");
    ASSERT_TRUE(pumpUntil([&] { return firstSeen.messages.size() == 1 && secondSeen.messages.size() == 1; }));
    EXPECT_EQ(firstSeen.messages[0], "one");
    EXPECT_EQ(secondSeen.messages[0], "two");

    auto started = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - started, 1000ms) << "the acceptor stops within one wake-up";
    ASSERT_TRUE(pumpUntil([&] { return firstSeen.disconnected == 1 && secondSeen.disconnected == 1; }));
    EXPECT_NO_THROW(MessageServer again(name)) << "the name is free as soon as the server is gone";
}

TEST(MessageServer, ClientSendingAboveTheServersLimitIsDisconnected)
{
    std::string name = kesp::Testing::uniqueName("limit");
    EchoServer server(name, 4096);
    Messenger client(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(client);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1; }));
    client.send(std::string(4096, 'a'));
    ASSERT_TRUE(pumpUntil([&] { return seen.messages.size() == 1; }));
    client.send(std::string(4097, 'b'));
    ASSERT_TRUE(pumpUntil([&] { return seen.disconnected == 1; }));
    EXPECT_EQ(seen.messages.size(), 1u);
}

TEST(MessageServer, ClientsThatReadSlowlyOrNotAtAllNeverHoldUpAnotherClient)
{
    std::string name = kesp::Testing::uniqueName("stalled");
    EchoServer server(name);
    // Far more than the socket buffers hold, so each echo can only finish if its client reads.
    const std::string big(6 * 1048576, 'x');
    std::vector<std::unique_ptr<Channel>> slow;
    for (int i = 0; i < 11; ++i)
    {
        slow.push_back(Channel::connect(name, kesp::Time::MS(2000)));
        slow.back()->sendFrame(big, kesp::Time::MS(0));
    }
    // The last one trickles: 64 KiB every 150 ms, so its echo takes about fifteen seconds, longer than a
    // peer may take nothing at all.
    size_t trickled = 0;
    std::thread trickle(
        [&]
        {
            std::vector<char> buffer(65536);
            try
            {
                while (trickled < big.size() + 4)
                {
                    const int32_t got = slow.back()->receive(buffer.data(), int32_t(buffer.size()));
                    if (got <= 0)
                        break;
                    trickled += size_t(got);
                    std::this_thread::sleep_for(150ms);
                }
            }
            catch (const Error&)
            {
            }
        });
    ASSERT_TRUE(pumpUntil([&] { return server.echoed == 11; }));

    Messenger client(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(client);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1; }));
    client.send("ping");
    ASSERT_TRUE(pumpUntil([&] { return seen.messages.size() == 1; }));
    EXPECT_EQ(seen.messages[0], "ping");
    // A message thread that waited on the slow clients would see the stalled ones cut off first. (Each
    // one is cut off ten seconds after it stopped taking bytes, so on a loaded machine some may be gone.)
    EXPECT_LT(server.ended, 10) << "answered while the slow clients' echoes were still going out";

    ASSERT_TRUE(pumpUntil([&] { return server.ended == 10; }, 60s))
        << "each client that takes nothing is cut off at the time-out";
    trickle.join();
    EXPECT_EQ(trickled, big.size() + 4) << "the client that kept reading got its whole echo";
    pumpFor(100ms);
    EXPECT_EQ(server.ended, 10);
    client.send("still there");
    ASSERT_TRUE(pumpUntil([&] { return seen.messages.size() == 2; }));
}

// A message of `size` bytes marked as number i at both ends, and whether a received one is it.
std::string marked(size_t size, size_t i)
{
    std::string text(size, '.');
    text.front() = text.back() = char('a' + i);
    return text;
}

bool isMarked(const std::string& text, size_t size, size_t i)
{
    return text.size() == size && text.front() == char('a' + i) && text.back() == char('a' + i);
}

// Counts what one end received of the other's numbered messages, in order.
struct Arrivals
{
    size_t intact = 0;
    size_t broken = 0;

    void take(const std::string& text, size_t size)
    {
        isMarked(text, size, intact + broken) && broken == 0 ? ++intact : ++broken;
    }
};

constexpr size_t kMutualCount = 6;
constexpr size_t kMutualSize = 40 << 20;

// Both ends send big messages at once from the message thread: neither waits on the other, so each
// reader keeps reading and everything arrives.
TEST(Messenger, BigMessagesSentBothWaysAtOnceAllArriveAcrossProcesses)
{
    std::string name = kesp::Testing::uniqueName("mutualp");
    MessageServer server(name);
    Arrivals atServer;
    int serverEnded = 0;
    std::vector<std::string> toClient;
    for (size_t i = 0; i < kMutualCount; ++i)
        toClient.push_back(marked(kMutualSize, i));
    server.onClient = [&](Messenger& session)
    {
        session.onMessage = [&](std::string text) { atServer.take(text, kMutualSize); };
        session.onDisconnected = [&] { ++serverEnded; };
        for (std::string& message : toClient)
            session.send(std::move(message));
    };
    kesp::Testing::ChildProcess flood({KESP_IPC_RPC_PEER_PATH, "flood", name, std::to_string(kMutualCount),
                                       std::to_string(kMutualSize >> 20)});
    EXPECT_EQ(kesp::Testing::pumpLine(flood, 120s), "received 6 intact");
    ASSERT_TRUE(pumpUntil([&] { return atServer.intact == kMutualCount; }, 120s)) << atServer.intact;
    EXPECT_EQ(atServer.broken, 0u);
    EXPECT_EQ(serverEnded, 0);
    flood.closeInput();
    EXPECT_EQ(flood.wait(), 0);
}

// The same in one process, where one message thread serves both ends and delivers to each while it
// sends to the other.
TEST(Messenger, BigMessagesSentBothWaysAtOnceAllArriveInOneProcess)
{
    std::string name = kesp::Testing::uniqueName("mutual");
    // Made beforehand, so that the sends themselves are all the message thread does.
    std::vector<std::string> toClient;
    std::vector<std::string> toServer;
    for (size_t i = 0; i < kMutualCount; ++i)
    {
        toClient.push_back(marked(kMutualSize, i));
        toServer.push_back(marked(kMutualSize, i));
    }
    MessageServer server(name);
    Arrivals atServer;
    Arrivals atClient;
    int serverEnded = 0;
    server.onClient = [&](Messenger& session)
    {
        session.onMessage = [&](std::string text) { atServer.take(text, kMutualSize); };
        session.onDisconnected = [&] { ++serverEnded; };
        for (std::string& message : toClient)
            session.send(std::move(message));
    };
    Messenger client(name, kesp::Time::MS(5000));
    int clientEnded = 0;
    client.onMessage = [&](std::string text) { atClient.take(text, kMutualSize); };
    client.onDisconnected = [&] { ++clientEnded; };
    client.onConnected = [&]
    {
        for (std::string& message : toServer)
            client.send(std::move(message));
    };
    const auto bothDone = [&]
    {
        const bool allCame = atServer.intact + atServer.broken == kMutualCount &&
                             atClient.intact + atClient.broken == kMutualCount;
        return allCame || serverEnded > 0 || clientEnded > 0;
    };
    // Slow on a loaded machine, where moving 480 MiB between threads took over a minute.
    ASSERT_TRUE(pumpUntil(bothDone, 300s));
    EXPECT_EQ(atServer.intact, kMutualCount);
    EXPECT_EQ(atClient.intact, kMutualCount);
    EXPECT_EQ(atServer.broken + atClient.broken, 0u);
    EXPECT_EQ(serverEnded, 0);
    EXPECT_EQ(clientEnded, 0);
}

// A server answering on the message thread with big replies, against clients that ask for far more than
// they read: the message thread never waits on them (its longest stall stays short), and each is cut off
// with one log line once its replies pile up.
TEST(MessageServer, ClientsThatLetRepliesPileUpNeverHoldTheMessageThread)
{
    struct Case
    {
        const char* what;
        size_t readSize;
        std::chrono::milliseconds pause;
    } cases[] = {
        {"reads nothing", 0, 0ms},
        {"drips a byte every 100 ms", 1, 100ms},
        {"takes 1 MiB every 1.5 s", 1 << 20, 1500ms},
    };
    const std::string reply(1 << 20, 'r');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kesp::Testing::TemporaryFolder logs;
        std::string previousLog = kesp::getLogFile();
        kesp::setLogFile(logs / "log.txt");
        std::string name = kesp::Testing::uniqueName("piling");
        MessageServer server(name);
        int ended = 0;
        server.onClient = [&](Messenger& session)
        {
            session.onMessage = [&](std::string) { session.send(reply); };
            session.onDisconnected = [&] { ++ended; };
        };
        auto raw = Channel::connect(name, kesp::Time::MS(2000));
        std::thread asker(
            [&]
            {
                try
                {
                    // 300 MiB of replies asked for, more than may wait for one peer.
                    for (int i = 0; i < 300; ++i)
                        raw->sendFrame("?", kesp::Time::MS(0));
                }
                catch (const Error&)
                {
                }
            });
        std::atomic<bool> stop{false};
        std::thread slowReader(
            [&]
            {
                std::vector<char> buffer(std::max<size_t>(c.readSize, 1));
                try
                {
                    while (c.readSize > 0 && !stop && raw->receive(buffer.data(), int32_t(c.readSize)) > 0)
                        for (auto rest = c.pause; rest > 0ms && !stop; rest -= 10ms)
                            std::this_thread::sleep_for(10ms);
                }
                catch (const Error&)
                {
                }
            });
        auto last = Clock::now();
        Clock::duration longestStall{};
        const bool cut = pumpUntil(
            [&]
            {
                auto now = Clock::now();
                longestStall = std::max(longestStall, now - last);
                last = now;
                return ended == 1;
            },
            60s);
        stop = true;
        raw->shutdown();
        asker.join();
        slowReader.join();
        kesp::setLogFile(previousLog);
        EXPECT_TRUE(cut) << "the client is cut off";
        // Making 256 MiB of replies takes the message thread a while on a loaded machine, but waiting on the
        // client would take minutes.
        EXPECT_LT(longestStall, 5s) << "the message thread waited on the client";
        std::ifstream log(logs / "log.txt");
        int lines = 0;
        for (std::string line; std::getline(log, line);)
            lines += line.find("Cut off the peer of channel '" + name + "' (pid " + std::to_string(::getpid()) +
                               "): ") != std::string::npos;
        EXPECT_EQ(lines, 1);
    }
}

// Clients that announce the largest frame and send a little of it cost the server what they sent, not
// what they announced, in memory and in address space alike.
TEST(MessageServer, ClientsAnnouncingHugeFramesCostWhatTheySent)
{
    std::string name = kesp::Testing::uniqueName("announce");
    MessageServer server(name);
    int sessions = 0;
    server.onClient = [&](Messenger&) { ++sessions; };
    const size_t before = kesp::Testing::virtualBytes();
    [[maybe_unused]] const size_t residentBefore = kesp::Testing::residentBytes();
    constexpr int kClients = 60;
    const uint32_t announced = kMaxMessageLength;
    std::string start(reinterpret_cast<const char*>(&announced), 4);
    start += std::string(1048576 + 1, 'p');
    std::vector<std::unique_ptr<Channel>> clients;
    for (int i = 0; i < kClients; ++i)
    {
        clients.push_back(Channel::connect(name, kesp::Time::MS(2000)));
        clients.back()->send(start.data(), int32_t(start.size()));
    }
    ASSERT_TRUE(pumpUntil([&] { return sessions == kClients; }));
    // Every byte sent has been read once no client's socket holds any.
    auto allTaken = [&]
    {
        for (const auto& client : clients)
        {
            int unread = 0;
            if (::ioctl(client->socket(), SIOCOUTQ, &unread) != 0 || unread > 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(pumpUntil(allTaken));
    pumpFor(100ms);
    const size_t grown = kesp::Testing::virtualBytes() - before;
    // Each session's two thread stacks and the allocator's arenas take address space besides the frames;
    // frames reserved as announced would take 60 GiB.
    EXPECT_LT(grown, size_t(8) << 30) << grown / 1048576 << " MiB of address space";
#if !defined(__SANITIZE_ADDRESS__)
    const size_t resident = kesp::Testing::residentBytes() - residentBefore;
    // Growing a frame frees its smaller buffer to the allocator, which keeps the pages for the next one.
    EXPECT_LT(resident, kClients * start.size() * 4 + 64 * 1048576) << resident / 1048576 << " MiB held";
#endif
}

TEST(MessageServer, SessionStopsReadingWhileItsMessagesWaitForTheMessageThread)
{
    std::string name = kesp::Testing::uniqueName("pressure");
    MessageServer server(name);
    std::vector<std::string> received;
    int sessions = 0;
    server.onClient = [&](Messenger& session)
    {
        ++sessions;
        session.onMessage = [&](std::string text) { received.push_back(std::move(text)); };
    };
    auto raw = Channel::connect(name, kesp::Time::MS(2000));
    ASSERT_TRUE(pumpUntil([&] { return sessions == 1; }));

    constexpr int kFlood = 100000;
    std::atomic<int> written{0};
    std::thread flood(
        [&]
        {
            for (int i = 0; i < kFlood; ++i)
            {
                raw->sendFrame(std::to_string(i), kesp::Time::MS(0));
                written = i + 1;
            }
        });
    // The message thread takes nothing meanwhile: the flood must come to a stop long before its end.
    int seenBefore = -1;
    for (int still = 0; still < 4 && written < kFlood;)
    {
        std::this_thread::sleep_for(100ms);
        still = written == seenBefore ? still + 1 : 0;
        seenBefore = written;
    }
    EXPECT_LT(written, kFlood / 2) << "the session kept reading with nobody taking its messages";

    ASSERT_TRUE(pumpUntil([&] { return received.size() == size_t(kFlood); }));
    flood.join();
    for (int i = 0; i < kFlood; ++i)
        if (received[size_t(i)] != std::to_string(i))
            FAIL() << "message " << i << " arrived as " << received[size_t(i)];
}

TEST(MessageServer, ClientsBeyondTheSessionLimitAreClosedAtOnceWithOneLogLine)
{
    kesp::Testing::TemporaryFolder logs;
    std::string previousLog = kesp::getLogFile();
    kesp::setLogFile(logs / "log.txt");
    std::string name = kesp::Testing::uniqueName("limit");
    EchoServer server(name);
    server.server.setSessionLimit(2);
    auto first = std::make_unique<Messenger>(name, kesp::Time::MS(2000));
    Messenger second(name, kesp::Time::MS(2000));
    ASSERT_TRUE(pumpUntil([&] { return server.sessions.size() == 2; }));

    Messenger third(name, kesp::Time::MS(2000)), fourth(name, kesp::Time::MS(2000));
    Observed thirdSeen, fourthSeen;
    thirdSeen.watch(third);
    fourthSeen.watch(fourth);
    ASSERT_TRUE(pumpUntil([&] { return thirdSeen.disconnected == 1 && fourthSeen.disconnected == 1; }));
    EXPECT_EQ(server.sessions.size(), 2u);

    first.reset();
    ASSERT_TRUE(pumpUntil([&] { return server.ended == 1; }));
    Messenger fifth(name, kesp::Time::MS(2000));
    Observed fifthSeen;
    fifthSeen.watch(fifth);
    ASSERT_TRUE(pumpUntil([&] { return fifthSeen.connected == 1; }));
    fifth.send("room again");
    ASSERT_TRUE(pumpUntil([&] { return fifthSeen.messages.size() == 1; }))
        << "a place that came free is used";
    EXPECT_EQ(fifthSeen.disconnected, 0);

    kesp::setLogFile(previousLog);
    std::ifstream log(logs / "log.txt");
    int refusals = 0;
    for (std::string line; std::getline(log, line);)
        refusals += line.find("Refused a client on channel '" + name + "'") != std::string::npos;
    EXPECT_EQ(refusals, 1) << "one line for the burst of two";
}

TEST(MessageServer, ClientOfAnotherUserIsRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as another user";
    std::string name = kesp::Testing::uniqueName("stranger");
    EchoServer server(name);
    // The channel folder is private; a hard link in an open folder lets the other user reach the socket,
    // as a folder with wrong permissions would.
    std::string socket = channelSocketPath(fileSafeName(name), false);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    kesp::Testing::TemporaryFolder open;
    std::string link = open / "peer.sock";
    ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
    ASSERT_EQ(::link(socket.c_str(), link.c_str()), 0);

    kesp::Testing::CopyForAnyUser peer(KESP_IPC_RAW_PEER);
    kesp::Testing::ChildProcess stranger({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/usr/bin/python3", peer.path(), "connect", link});
    ASSERT_EQ(kesp::Testing::pumpLine(stranger), "connected");
    stranger.writeLine("recv");
    EXPECT_EQ(kesp::Testing::pumpLine(stranger), "eof");
    EXPECT_TRUE(server.sessions.empty());

    Messenger own(name, kesp::Time::MS(2000));
    Observed seen;
    seen.watch(own);
    ASSERT_TRUE(pumpUntil([&] { return seen.connected == 1; }));
    own.send("mine");
    ASSERT_TRUE(pumpUntil([&] { return seen.messages.size() == 1; }))
        << "the server still serves its own user";
}

} // namespace
} // namespace kesp::IPC
