/*
 * Runs the marketing server on a real channel, with clients as child processes and the store and
 * provider in the test itself. The Served fixture gives each test a channel of its own. Some tests
 * use the client program, which prints events and slices, others a raw peer that shows the exact
 * frames. Because the server lives in the test's process, the tests wait through pumpLine and
 * pumpUntil. The usual order is to fill the store, serve, connect, and then exchange frames.
 */
#include "ostrel/marketing/server.h"

#include "ostrel/core/environment_testing.h"
#include "ostrel/marketing/store_testing.h"
#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

using kesp::Testing::ChildProcess;
using kesp::Testing::pumpLine;
using kesp::Testing::pumpUntil;
using namespace Testing;

// Skips the log lines a client program writes ("HH:MM:SS.mmm | text").
std::string nextLine(ChildProcess& peer)
{
    for (;;)
    {
        std::string line = pumpLine(peer);
        // The separator marks a log line wherever it stands, so output that a test wants to read
        // must not contain it.
        if (line.find(" | ") == std::string::npos)
            return line;
    }
}

TEST(MarketingChannel, TheVariableNamesTheChannelUnlessEmpty)
{
    // An absent value and an empty one must both lead to the default name; only the last row
    // overrides it.
    struct Case
    {
        std::optional<std::string> value;
        const char* channel;
    } cases[] = {
        {std::nullopt, "local.ostrel.hub.marketing"},
        {"", "local.ostrel.hub.marketing"},
        {"local.ostrel.hub.marketing.test", "local.ostrel.hub.marketing.test"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channel);
        Ostrel::Testing::ScopedVariable variable("OSTREL_HUB_MARKETING_CHANNEL", c.value);
        EXPECT_EQ(channelName(), c.channel);
    }
}

// A served marketing channel of the test's own, with a store whose provider the test fills.
struct Served : MarketingTest
{
    // Without a granted identity the store drops each delivery and hands out empty slices, so the
    // tests would see no messages.
    Served()
    {
        store.registerProvider(provider);
        store.setIdentity(granted());
    }

    // Kept apart from the constructor so that a test can fill the store first, while no client can
    // hear the change, and can choose developer mode. Links are recorded in opened instead of
    // being opened on the machine.
    void serve(SimulationApi* simulation = nullptr)
    {
        server = std::make_unique<MarketingServer>(store, simulation);
        ASSERT_TRUE(server->isServing());
        server->clientConnected = [this] { ++connections; };
        server->api.openUrl = [this](const std::string& url) { opened.push_back(url); };
    }

    // A raw peer that sees the exact frames; returns once the server has taken it on.
    std::unique_ptr<ChildProcess> rawPeer()
    {
        // Taken before the peer starts. The peer can report "connected" before the server has run
        // its hook, so the wait for a higher count makes sure that later events reach this peer.
        const int before = connections;
        auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{
            "python3", KESP_IPC_RAW_PEER, "connect",
            kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(channel), true)});
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(pumpLine(*peer), "connected");
        EXPECT_TRUE(pumpUntil([&] { return connections > before; }));
        return peer;
    }

    // Sends one request frame and returns the next frame that comes back.
    std::string exchange(ChildProcess& peer, const std::string& request)
    {
        // Fits only requests that cause no event: a revisionChanged sent before the reply would be
        // returned in its place.
        peer.writeLine("send " + request);
        peer.writeLine("recv");
        return pumpLine(peer);
    }

    // The order of these members matters. The variable takes its value from channel; the store
    // stops its provider when it is destroyed, so the provider is declared before it; and the
    // server refers to the store, so it is declared after it and destroyed first.
    std::string channel = kesp::Testing::uniqueName("marketing");
    Ostrel::Testing::ScopedVariable variable{"OSTREL_HUB_MARKETING_CHANNEL", channel};
    ListProvider provider;
    MarketingStore store;
    std::unique_ptr<MarketingServer> server;
    int connections = 0;
    std::vector<std::string> opened;
};

TEST_F(Served, EachConnectedApplicationHearsEachChangeOnce)
{
    serve();
    ChildProcess first({MARKETING_CLIENT_PATH, channel, "local.ostrel.velnik"});
    // Given no application id, this client prints events but no slice, as the lines read from it
    // below show.
    ChildProcess second({MARKETING_CLIENT_PATH, channel});
    ASSERT_EQ(nextLine(first), "connected");
    ASSERT_EQ(nextLine(second), "connected");
    // Both connections must be counted before the push, or a client could miss the first event.
    ASSERT_TRUE(pumpUntil([&] { return connections == 2; }));

    provider.push({toast("velnik-toast", "velnik", 3)});
    EXPECT_EQ(nextLine(first), R"(event revisionChanged {"revision":1})");
    EXPECT_EQ(nextLine(second), R"(event revisionChanged {"revision":1})");
    // The first client answers the event by fetching its slice, so this line follows without a
    // request from the test.
    const std::string slice = nextLine(first);
    EXPECT_TRUE(slice.starts_with(R"(slice 1 {"messages":[{"content":)")) << slice;
    EXPECT_NE(slice.find(R"("id":"velnik-toast")"), std::string::npos) << slice;

    store.setSimulation({true, "test-modal-all-apps"});
    EXPECT_EQ(nextLine(second), R"(event revisionChanged {"revision":2})");
    // Nothing else was sent before the answer to a later call.
    second.writeLine(R"(call simulationStatus null)");
    // The status command answers from its own hook, still at its default here, and not from the
    // store, whose simulation was just set to true.
    EXPECT_EQ(nextLine(second), R"(result {"pushedMessages":"","simulated":false})");
    EXPECT_EQ(connections, 2);

    // Closing the input tells a client to finish; exit code 0 shows that it ended in order.
    for (ChildProcess* client : {&first, &second})
    {
        client->closeInput();
        EXPECT_EQ(client->wait(), 0);
    }
}

TEST_F(Served, CommandsAnswerWithTheExactFrames)
{
    // Pushed before serving, so no event slips in between the frames below. Both messages are
    // stored, but a request without an application id is covered only by "any-app", so the slice
    // holds one.
    provider.push({toast("everyone", "any-app", 2), messageOf("pro", MessageType::Overlay, "all-pro-apps", 1)});
    serve();
    // Differs from the store's own simulation status, so the replies to getMessages and
    // simulationStatus show which source each one uses.
    server->statusApi.onStatus = [] { return SimulationStatus{true, "clear"}; };
    std::vector<std::string> windows;
    server->api.onWindowOpened = [&](const std::string& appId) { windows.push_back(appId); };
    auto peer = rawPeer();

    // A null payload leaves the request at its defaults. Row 5 reports an opening of "pro", which
    // the slice above didn't contain: dispatch looks among all stored messages.
    struct Case
    {
        const char* request;
        std::string reply;
    } cases[] = {
        {R"({"id":1,"command":"getMessages","payload":null})",
         R"(frame {"reply":1,"result":{"messages":[{"content":"{\"cta\":{\"action\":\"openUrl\",\"label\":\"Go\",)"
         R"(\"url\":\"https://ostrel.example/sale\"},\"message\":\"m\"}","meta":{"context":"any-app","expiry":null,)"
         R"("id":"everyone","priority":2,"provider":"list","raw":"","templateName":"test-toast-banner",)"
         R"("type":"ToastBanner"}}],"simulation":{"pushedMessages":"","simulated":false}}})"},
        {R"({"id":2,"command":"simulationStatus"})",
         R"(frame {"reply":2,"result":{"pushedMessages":"clear","simulated":true}})"},
        {R"({"id":3,"command":"manuallyPush","payload":{"scenario":"clear","app":""}})",
         R"(frame {"error":"unknown command: manuallyPush","reply":3})"},
        {R"({"id":4,"command":"windowOpened","payload":{"appId":"local.ostrel.jorvi"}})",
         R"(frame {"reply":4,"result":null})"},
        {R"({"id":5,"command":"dispatch","payload":{"type":"Opened","id":"pro","appId":"local.ostrel.jorvi"}})",
         R"(frame {"reply":5,"result":null})"},
        {R"({"id":6,"command":"dispatch","payload":{"type":"Opened","id":"everyone"}})",
         R"(frame {"reply":6,"result":null})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(exchange(*peer, c.request), c.reply);
    }
    EXPECT_EQ(windows, std::vector<std::string>{"local.ostrel.jorvi"});
    const auto openings = eventsNamed("marketing_message_opened");
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_EQ(openings[0].asObject().at("shown_in").asString(), "local.ostrel.jorvi");
    EXPECT_EQ(openings[1].asObject().at("shown_in").asString(), "") << "the action's appId is passed on as sent";
}

TEST_F(Served, DeveloperModeAddsTheTestPushCommand)
{
    SimulationApi simulation;
    std::vector<std::string> pushes;
    simulation.onPushModals = [&](const PushMessagesRequest& request)
    {
        pushes.push_back(request.scenario + "/" + request.app);
        // A text that isn't empty is thrown by manuallyPush and comes back as the reply's error;
        // an empty one gives a null result.
        return request.app == "hub" ? std::string() : std::string("no modals for that app");
    };
    serve(&simulation);
    auto peer = rawPeer();

    EXPECT_EQ(exchange(*peer, R"({"id":1,"command":"manuallyPush","payload":{"scenario":"test-modal-one-app","app":"hub"}})"),
              R"(frame {"reply":1,"result":null})");
    EXPECT_EQ(exchange(*peer, R"({"id":2,"command":"simulationStatus","payload":{}})"),
              R"(frame {"reply":2,"result":{"pushedMessages":"","simulated":false}})");
    EXPECT_EQ(exchange(*peer, R"({"id":3,"command":"manuallyPush","payload":{"scenario":"test-modal-one-app","app":"x"}})"),
              R"(frame {"error":"no modals for that app","reply":3})");
    // The refused push is listed too: the refusal comes from the hook, so the hook has run both
    // times.
    EXPECT_EQ(pushes, (std::vector<std::string>{"test-modal-one-app/hub", "test-modal-one-app/x"}));
}

TEST_F(Served, ButtonClicksOpenLinksOrDeleteAnyStoredMessage)
{
    provider.push({toast("sale", "zeltra"), messageOf("modal", MessageType::Overlay, "harnet")});
    serve();
    auto peer = rawPeer();

    struct Case
    {
        const char* request;
        // The whole list so far, not what the row adds. The wrongly cased button and the unknown
        // id must add nothing, so it stays at the one link from the first row.
        std::vector<std::string> opened;
    } cases[] = {
        {R"({"id":1,"command":"ctaClicked","payload":{"id":"sale","buttonId":"cta"}})",
         {"https://ostrel.example/sale"}},
        {R"({"id":2,"command":"ctaClicked","payload":{"id":"sale","buttonId":"Cta"}})",
         {"https://ostrel.example/sale"}},
        {R"({"id":3,"command":"ctaClicked","payload":{"id":"missing","buttonId":"cta"}})",
         {"https://ostrel.example/sale"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        const std::string reply = exchange(*peer, c.request);
        // Only the end is compared, as the reply's number changes with each row. A click that
        // leads nowhere is still answered as a success.
        EXPECT_TRUE(reply.ends_with(R"("result":null})")) << reply;
        EXPECT_EQ(opened, c.opened);
        EXPECT_TRUE(provider.deleted.empty());
    }

    // Any stored message can be dismissed, whatever its context; the change goes out before the reply.
    peer->writeLine(R"(send {"id":4,"command":"ctaClicked","payload":{"id":"modal","buttonId":"cta"}})");
    // Two reads for one request, since the event and the reply are separate frames; exchange()
    // would stop at the event. The push before serving made revision 1, so the removal makes 2.
    peer->writeLine("recv");
    peer->writeLine("recv");
    EXPECT_EQ(pumpLine(*peer), R"(frame {"event":"revisionChanged","payload":{"revision":2}})");
    EXPECT_EQ(pumpLine(*peer), R"(frame {"reply":4,"result":null})");
    EXPECT_EQ(provider.deleted, std::vector<std::string>{"modal"});
    const auto deletions = eventsNamed("marketing_message_deleted");
    // Exactly one: the store reports the user's deletion and must not report the same message
    // again as replaced when the provider's set shrinks.
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].asObject().at("message_id").asString(), "modal");
}

// A client announcing a frame past the channel's limit is cut off from the header alone: the hub holds
// none of it, and the next client is served.
TEST_F(Served, OversizedRequestsAreRefusedBeforeTheyAreRead)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator and shadow memory change what the process holds";
#endif
    serve();
    const std::string piece(1024, 'a');
    struct Case
    {
        const char* what;
        uint64_t announced;
        // 1 KiB pieces the peer goes on sending after the header, and the line it ends with.
        size_t pieces;
        const char* peerSays;
    };
    // The first peer sends 292968 pieces of 1024 bytes, 768 bytes short of what it announced, and
    // finds the connection broken while writing. The second announces 65537 bytes, sends nothing
    // more and reads the end of the stream.
    const Case cases[] = {
        {"a 300 MB frame", 300'000'000, 300'000'000 / 1024, "broken"},
        {"one byte past the limit", requestLimit + 1, 0, "eof"},
    };
    const std::string refusal = "Refused a message over 65536 bytes from a client on channel '" +
                                kesp::IPC::fileSafeName(channel) + "'";
    int refusals = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto peer = rawPeer();
        // Reset once the peer is connected, so that the peak covers the oversized frame and not
        // the setup.
        kesp::Testing::resetPeakMemory();
        const size_t before = kesp::Testing::residentBytes();
        peer->writeLine("header " + std::to_string(c.announced));
        peer->writeLine(c.pieces > 0 ? "repeat " + std::to_string(c.pieces) + " " + piece : "recv");
        EXPECT_EQ(pumpLine(*peer), c.peerSays);
        // Waits for the log line, as the peer may notice the closed connection before it is
        // written. The count must rise by exactly one per client.
        ASSERT_TRUE(pumpUntil([&] { return log.count(refusal) == refusals + 1; })) << log.text();
        refusals += 1;
        const size_t peak = kesp::Testing::peakResidentBytes() - before;
        // 16 MiB leaves room for ordinary allocations but not for a 300 MB frame. In the second
        // row the frame is too small to show up here, so the closed connection and the log line
        // are the real check.
        EXPECT_LT(peak, size_t(16) << 20) << peak / 1048576 << " MiB at the peak";
    }
    auto next = rawPeer();
    EXPECT_EQ(exchange(*next, R"({"id":1,"command":"simulationStatus"})"),
              R"(frame {"reply":1,"result":{"pushedMessages":"","simulated":false}})");
}

TEST_F(Served, ASecondHubLogsOnceAndStaysSilent)
{
    ChildProcess firstHub({MARKETING_HUB_PATH});
    // Waiting for this line settles which hub holds the channel before the second one tries. The
    // name reaches the first hub through the environment, as no argument carries it.
    ASSERT_EQ(nextLine(firstHub), "serving");

    {
        // Built directly, because serve() asserts that the channel is served.
        MarketingServer second(store, nullptr);
        EXPECT_FALSE(second.isServing());
        // Raises a revision while nothing is served, which must neither fail nor log a second
        // line.
        provider.push({toast("t1")});
    }
    EXPECT_EQ(log.count("Can't create server "), 1) << log.text();

    firstHub.closeInput();
    EXPECT_EQ(firstHub.wait(), 0);
}

} // namespace
} // namespace ostrel::marketing
