/*
 * Exercises the bound page API with no web view, from three sides. A recording reflector compares
 * the declarations with a catalogue file, commands go through BoundHub::call and are judged by
 * their JSON replies and the hooks they run, and an EventLog subscribed to the bridge notes what
 * the events deliver. Each test builds its own BoundHub, so hooks, pending routes and state do not
 * carry over between tests. Events raised on a worker cannot be seen until the message loop is
 * pumped, so those tests join the worker first and pump afterwards.
 */
#include "ostrel/api/hub_api.h"
#include "ostrel/api/hub_api_testing.h"

#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/testing/pump.h"
#include "ostrel/analytics/log_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel
{
namespace
{

using Testing::BoundHub;

// Writes one line per command or event in the order they are declared, with the type names the
// descriptors carry, in the form of the catalogue file the page's tests read too.
struct RecordingReflector : Quor::ApiReflector
{
    using ApiReflector::ApiReflector;

    // A missing type becomes "-" so that the columns of a line stay in place:
    // deepLink.takePending, which takes no argument, has "-" third and its result type fourth.
    static std::string nameOr(const Quor::Detail::TypeInfo& type)
    {
        return type ? std::string(type.name) : "-";
    }
    void commandImpl(const Quor::Detail::CommandDescriptor& d) override
    {
        lines.push_back("command " + d.name + " " + nameOr(d.argumentType) + " " + nameOr(d.resultType));
        // Synchronous, or answering later (those that wait on a server): one way, never both.
        EXPECT_NE(bool(d.syncFactory), bool(d.asyncFactory)) << d.name;
        // Member-function commands need an object to be called on, so the scope in force at the
        // declaration has to supply one.
        EXPECT_NE(currentObject(), nullptr) << d.name;
    }
    void eventImpl(const Quor::Detail::EventDescriptor& d) override
    {
        lines.push_back("event " + d.name + " " + nameOr(d.payloadType));
    }

    std::vector<std::string> lines;
};

TEST(HubApiCatalogue, DeclaresEveryCommandAndEventTheCatalogueFileLists)
{
    // Trimming before the split keeps a final newline in the file from counting as an empty last
    // entry; the vectors are compared whole, so order and length matter too.
    const auto expected =
        kesp::Strings::split(kesp::Strings::trim(kesp::Files::readFile(kesp::FilePath(OSTREL_API_CATALOGUE))), '\n');
    Testing::BoundHub bound;
    // The aggregate is the one object on the reflector's stack, which is the state reflectApi asks
    // for.
    RecordingReflector reflector(&bound.hub, "");
    reflectApi(reflector, bound.hub);
    EXPECT_EQ(reflector.lines, expected);
    EXPECT_EQ(reflector.qualifiedName("x"), "x") << "the scope stack is left as it was";
}

TEST(HubApiDispatch, CommandsAnswerThroughARealBridge)
{
    BoundHub bound;
    auto& hub = bound.hub;
    std::vector<std::pair<float, float>> ripples;
    hub.launcher.onRipple = [&](float x, float y) { ripples.emplace_back(x, y); };
    std::vector<SpotlightHotkeyRequest> chords;
    hub.window.onSpotlightHotkeyRequested = [&](const SpotlightHotkeyRequest& chord)
    {
        chords.push_back(chord);
        return false;
    };
    int updateChecks = 0;
    hub.appHub.onCheckForUpdates = [&] { ++updateChecks; };
    // A hook that throws must not break the dispatch: the exception's text comes back as the
    // reply's error, beside a null result.
    hub.window.onQuitRequested = [] { throw std::runtime_error("the window said \"no\""); };

    // The state is captured first because its content is not fixed here. The first three rows must
    // give it back unchanged, whether the payload is null, an array or an object of unrelated
    // fields.
    const auto state = bound.call("appHub.getState").result;
    ASSERT_NE(state.find("\"operation\""), std::string::npos) << state;

    struct Case
    {
        const char* name;
        const char* payload;
        std::string result;
        std::optional<std::string> error;
    };
    // Command names are matched whole and with their case, so near misses are unknown commands.
    // Payload fields that are missing or of the wrong type keep the record's defaults.
    const Case cases[] = {
        {"appHub.getState", "null", state, {}},
        {"appHub.getState", "[]", state, {}},
        {"appHub.getState", R"({"unrelated": 1, "id": "x"})", state, {}},
        {"launcher.ripple", "{}", "null", {}},
        {"launcher.ripple", R"({"x": 0.2})", "null", {}},
        {"launcher.ripple", R"({"x": "left", "y": 0.75})", "null", {}},
        {"window.setSpotlightHotkey", "{}", R"({"value":false})", {}},
        {"window.setSpotlightHotkey", R"({"shift": true, "key": "K", "command": "yes"})", R"({"value":false})", {}},
        {"window.isVisible", "null", R"({"value":true})", {}},
        {"appHub.checkForUpdates", "{}", "null", {}},
        {"appHub.getstate", "{}", "null", "unknown command: appHub.getstate"},
        {"AppHub.getState", "{}", "null", "unknown command: AppHub.getState"},
        {"appHub.getStat", "{}", "null", "unknown command: appHub.getStat"},
        {"", "{}", "null", "unknown command: "},
        {"window.quit", "{}", "null", "the window said \"no\""},
        {"deepLink.takePending", "{}", R"({"route":"none"})", {}},
        {"os.lowPowerModeIsOn", "{}", R"({"value":false})", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        const auto reply = bound.call(c.name, c.payload);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.error, c.error);
    }
    // The three ripple rows in turn: {} gives both defaults, {"x": 0.2} leaves y at 0.5, and
    // "left" is not a number, so x stays 0.5 while y becomes 0.75.
    EXPECT_EQ(ripples, (std::vector<std::pair<float, float>>{{0.5f, 0.5f}, {0.2f, 0.5f}, {0.5f, 0.75f}}));
    // The empty request gives the default chord, command and control with T. The second row
    // changes shift and key; its "yes" is not a boolean, so command stays true.
    ASSERT_EQ(chords.size(), 2u);
    EXPECT_TRUE(chords[0].command && chords[0].control && !chords[0].alt && !chords[0].shift);
    EXPECT_EQ(chords[0].key, "T");
    EXPECT_TRUE(chords[1].command && chords[1].control && !chords[1].alt && chords[1].shift);
    EXPECT_EQ(chords[1].key, "K");
    EXPECT_EQ(updateChecks, 1);
}

TEST(HubApiDispatch, WindowCommandsOnlyCallTheirHooks)
{
    BoundHub bound;
    // Untouched hooks: every command is accepted and changes nothing.
    for (const char* command : {"window.overlayShow", "window.overlayHide", "window.summon", "window.quickPanelHide",
                                "window.spotlightHide", "window.miniHide", "window.quit"})
        EXPECT_EQ(bound.call(command).result, "null") << command;
    // With no hook installed the hotkey request is answered with false; further down the installed
    // hook returns true, and that becomes the value.
    EXPECT_EQ(bound.call("window.setMiniHotkey", R"({"key": "M"})").result, R"({"value":false})");
    EXPECT_EQ(bound.call("window.isVisible").result, R"({"value":true})");

    auto& window = bound.hub.window;
    std::vector<std::string> calls;
    window.onOverlayVisibilityRequested = [&](bool visible) { calls.push_back(visible ? "overlay shown" : "overlay hidden"); };
    window.onSummonRequested = [&] { calls.push_back("summon"); };
    window.onQuickPanelHideRequested = [&] { calls.push_back("quick panel"); };
    window.onSpotlightHideRequested = [&] { calls.push_back("spotlight"); };
    window.onMiniHideRequested = [&] { calls.push_back("mini"); };
    window.onQuitRequested = [&] { calls.push_back("quit"); };
    window.onMiniHotkeyRequested = [&](const SpotlightHotkeyRequest& chord)
    {
        // Writes out just the key, alt and command, so the expected strings say nothing about
        // control or shift.
        calls.push_back("mini hotkey " + chord.key + (chord.alt ? " alt" : "") + (chord.command ? " command" : ""));
        return true;
    };
    struct Case
    {
        const char* command;
        const char* payload;
        const char* result;
        const char* call;
    };
    // The two hotkey rows differ in their defaults: an explicit false switches command off, while
    // a null payload falls back to T with command and without alt.
    const Case cases[] = {
        {"window.overlayShow", "{}", "null", "overlay shown"},
        {"window.overlayHide", "{}", "null", "overlay hidden"},
        {"window.summon", "{}", "null", "summon"},
        {"window.quickPanelHide", "{}", "null", "quick panel"},
        {"window.spotlightHide", "{}", "null", "spotlight"},
        {"window.miniHide", "{}", "null", "mini"},
        {"window.setMiniHotkey", R"({"key": "M", "alt": true, "command": false})", R"({"value":true})", "mini hotkey M alt"},
        {"window.setMiniHotkey", "null", R"({"value":true})", "mini hotkey T command"},
        {"window.quit", "{}", "null", "quit"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        // Cleared for each row, so the comparison with a one-element list also fails when a
        // command runs a second hook or the same hook twice.
        calls.clear();
        EXPECT_EQ(bound.call(c.command, c.payload).result, c.result);
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
}

TEST(HubApiDispatch, AMalformedRequestRunsTheCommandWithTheRecordsDefaults)
{
    BoundHub bound;
    analytics::Testing::LogFile log;
    // A number where the product id belongs reads as no id at all: the unknown product "".
    EXPECT_EQ(bound.call("appHub.installProduct", R"({"id": 7})").result, "null");
    EXPECT_TRUE(log.contains("[app-hub] unknown product ''")) << log.text();
    // The install command itself answers null without an error; the failure is found in the
    // operation that the state reports.
    const auto state = Quor::Json::parse(bound.call("appHub.getState").result);
    EXPECT_EQ(state.asObject().at("operation").asObject().at("productId").asString(), "");
    EXPECT_EQ(state.asObject().at("operation").asObject().at("phase").asString(), "failed");

    std::vector<std::string> videos;
    bound.hub.launcher.onHeroVideo = [&](const std::string& video) { videos.push_back(video); };
    for (const char* payload : {R"({"video": "intro"})", R"({"video": ""})", R"({"video": 3})", "[\"intro\"]"})
        EXPECT_EQ(bound.call("launcher.setHeroVideo", payload).result, "null") << payload;
    // Just the first payload holds a usable name. The empty string, the number and the bare array
    // all arrive as "", and the hook still runs for them, hence four entries.
    EXPECT_EQ(videos, (std::vector<std::string>{"intro", "", "", ""}));
}

// What a transport sees of the bridge's events: name, payload and whether it came on the message thread.
struct EventLog
{
    // The callback gets no arguments: it reads the event from the bridge's current name and
    // payload, and turns them into text at once because they describe the event being forwarded
    // now.
    explicit EventLog(Quor::Bridge& bridge)
        : listener(bridge.subscribe(
              [this, &bridge]
              {
                  seen.push_back(std::string(bridge.currentEventName) + " " +
                                 Quor::Json::stringify(*bridge.currentEventPayload));
                  // Once false it stays false, so a single delivery on another thread is enough to
                  // fail the check.
                  allOnMessageThread = allOnMessageThread && kesp::Threads::isMessageThread();
              }))
    {
    }

    std::vector<std::string> seen;
    bool allOnMessageThread = true;
    // Declared last, so it is created after the fields its callback writes to and destroyed before
    // them.
    Zu::OwningPointer<Zu::Listener> listener;
};

TEST(HubApiEvents, RaisedOnTheMessageThreadTheyReachTheBridgeInsideTheRaise)
{
    BoundHub bound;
    EventLog log(*bound.bridge);
    bound.hub.deepLink.post(DeepLinkRoute::authDone);
    bound.hub.window.visibilityChanged.raise({"overlay", false, 1500});
    bound.hub.auth.stateChanged.raise(AuthStateResponse{"SignedOut", "", "", "", std::nullopt, std::nullopt, ""});
    // Nothing was pumped, so a full log here proves the delivery took place inside the raises.
    // Keys come out sorted, and empty optionals are written as null.
    EXPECT_EQ(log.seen, (std::vector<std::string>{
                            R"(deepLink.received {"route":"authDone"})",
                            R"(window.visibilityChanged {"foregroundDurationMs":1500,"visible":false,"windowType":"overlay"})",
                            R"(auth.stateChanged {"availableChannels":null,"email":"","error":"","handle":"","status":"SignedOut","user":null,"userId":""})",
                        }));
}

TEST(HubApiEvents, RaisedOnAWorkerTheyReachTheBridgeOnTheMessageThreadAsTheyWereRaised)
{
    BoundHub bound;
    EventLog log(*bound.bridge);
    std::thread worker(
        [&]
        {
            for (const char* status : {"Authenticating", "Authenticated"})
                bound.hub.auth.stateChanged.raise(
                    AuthStateResponse{status, "u1", "", "", std::nullopt, std::nullopt, ""});
            bound.hub.window.visibilityChanged.raise({"main", true, std::nullopt});
        });
    // After the join all three raises are over, yet the message loop has not run, so an entry in
    // the log now could only have been made on the worker.
    worker.join();
    EXPECT_TRUE(log.seen.empty()) << "handed over, not forwarded on the worker";
    // Waiting for at least three ends the wait even if too many arrive; the exact count is checked
    // next.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return log.seen.size() >= 3; }));
    ASSERT_EQ(log.seen.size(), 3u);
    // Each payload as it was when raised, not the event's latest value.
    EXPECT_NE(log.seen[0].find(R"("status":"Authenticating")"), std::string::npos) << log.seen[0];
    EXPECT_NE(log.seen[1].find(R"("status":"Authenticated")"), std::string::npos) << log.seen[1];
    EXPECT_EQ(log.seen[2], R"(window.visibilityChanged {"foregroundDurationMs":null,"visible":true,"windowType":"main"})");
    EXPECT_TRUE(log.allOnMessageThread);
}

TEST(HubApiEvents, AHandOverStillQueuedWhenItsBridgeGoesReachesNoOne)
{
    BoundHub bound;
    // Joining the temporary thread ensures that the raise is over, and its delivery queued, before
    // the bridge is destroyed.
    std::thread([&] { bound.hub.deepLink.received.raise(DeepLink{DeepLinkRoute::sessionRefresh}); }).join();
    bound.bridge.reset();

    // A new bridge bound afterwards hears only what is raised from then on.
    Quor::Bridge next;
    // The new bridge is declared after the bound hub, so it is destroyed first, as the hub has to
    // outlive it.
    next.bind(bound.hub);
    EventLog log(next);
    // The expected outcome is that nothing arrives, so there is no condition to wait for and the
    // loop runs for a fixed time instead.
    kesp::Testing::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.seen.empty());
    // Shows that the new bridge does hear events, so the empty log above was not due to a missing
    // subscription.
    bound.hub.deepLink.post(DeepLinkRoute::authDone);
    EXPECT_EQ(log.seen, std::vector<std::string>{R"(deepLink.received {"route":"authDone"})"});
}

} // namespace
} // namespace ostrel
