/*
 * Drives the analytics facade through its public calls and checks what comes out: HTTP requests
 * recorded by a local collector process, log lines and the consent file. The dispatcher and the
 * consent store are process-wide, so the fixture points consent at a scratch file and resets the
 * state around each test. Most waits pump the message loop while they poll, and the grace period
 * runs on a clock the test can replace. The quitting tests start a separate program instead and
 * judge its exit status and timing.
 */
#include "ostrel/analytics/analytics.h"

#include "ostrel/analytics/collector_testing.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/context.h"
#include "ostrel/analytics/dispatcher.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "kesp/core/singleton.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::analytics
{
namespace
{

using namespace std::chrono_literals;
using kesp::Testing::pumpFor;
using kesp::Testing::pumpUntil;
using Quor::Json::Object;
using Quor::Json::Value;
using Testing::Collector;
using Testing::LogFile;
using Testing::RecordedRequest;

// An empty id yields the signed-in-without-user combination that the facade logs as incoherent.
// Consent keeps its default, which does not switch analytics back on in the consent-off test.
Identity signedIn(std::string userId)
{
    Identity identity;
    identity.auth = AuthState::signedIn;
    identity.tier = UserTier::member;
    identity.billing = BillingMode::paddle;
    identity.userId = std::move(userId);
    identity.email = "a@example.com";
    return identity;
}

struct Facade : ::testing::Test
{
    // Members are built before this body runs, so consentPath already lies in the fresh folder.
    // The redirection comes before the reset, so a consent read from here on does not reach the
    // user's own file.
    Facade()
    {
        detail::useConsentFileForTesting(consentPath);
        detail::resetForTesting();
    }
    ~Facade() override
    {
        // Batches still on their way finish before the next test starts afresh.
        pumpUntil([] { return !kesp::Singleton::get<Dispatcher>().isDraining(); });
        // The members are still alive here, so the scratch folder and the log outlast the reset.
        detail::resetForTesting();
    }

    void configureWith(Collector& server)
    {
        // The backend moves into the facade, while the collector stays with the test that declared
        // it.
        Zu::OwnedVector<Backend> backends;
        backends.emplace<RudderStackBackend>("key", server.url());
        configure(std::move(backends));
    }

    std::vector<RecordedRequest> waitForRequests(Collector& server, std::size_t count)
    {
        // The count is a lower bound. A time-out only records a failure and still returns what
        // arrived, which may be fewer requests than asked for.
        EXPECT_TRUE(pumpUntil([&] { return server.requests().size() >= count; }, 20s));
        return server.requests();
    }

    // Works for track requests only, since an identify envelope has no event key.
    static std::string event(const RecordedRequest& request) { return request.body.asObject().at("event").asString(); }
    static bool hasUserId(const RecordedRequest& request) { return request.body.asObject().contains("userId"); }

    kesp::Testing::TemporaryFolder folder;
    // Must stay below folder: members are initialised in declaration order and this one uses it.
    std::string consentPath = folder / "analytics-consent.json";
    LogFile log;
};

TEST_F(Facade, TheFirstEventsWaitForTheIdentityAndCarryItsUser)
{
    Collector server;
    configureWith(server);
    sendEvent("app_opened", Object{{"launch", "cold"}});
    // Taken after the event and before the identify, so it is an upper bound for the event's own
    // stamp. The pause that follows makes a stamp taken at the identify come out later, even at
    // millisecond resolution.
    const std::string sentBefore = nowTimestamp();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.requests().empty());

    identify(signedIn("u-1"));
    const auto requests = waitForRequests(server, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/identify");
    EXPECT_EQ(requests[0].body.asObject().at("userId"), Value("u-1"));
    EXPECT_EQ(requests[0].body.asObject().at("traits").asObject().at("tier"), Value("member"));
    EXPECT_EQ(requests[1].path, "/v1/track");
    const auto& track = requests[1].body.asObject();
    EXPECT_EQ(track.at("event"), Value("app_opened"));
    EXPECT_EQ(track.at("userId"), Value("u-1"));
    EXPECT_EQ(track.at("properties"), Value(Object{{"launch", "cold"}}));
    EXPECT_EQ(track.at("context").asObject().at("auth"), Value("signedIn"));
    EXPECT_EQ(track.at("anonymousId"), Value(anonymousId()));
    // Its own time of sending, not the time of the identify.
    EXPECT_LE(track.at("originalTimestamp").asString(), sentBefore);

    sendEvent("later", Object{});
    // The identity has opened the gate, so this event needs no second identify and arrives as the
    // third request.
    EXPECT_EQ(event(waitForRequests(server, 3)[2]), "later");
    EXPECT_FALSE(log.contains("[analytics] no identity"));
}

TEST_F(Facade, WithoutAnIdentityTheGraceLineReleasesTheParkedEventsUnattributed)
{
    auto now = std::chrono::steady_clock::now();
    // The clock returns the test's own variable, so ten seconds pass by adding to it rather than
    // by waiting.
    detail::setSteadyClockForTesting([&] { return now; });
    Collector server;
    configureWith(server);
    // A payload that is no object is sent as empty properties, not dropped.
    sendEvent("first", Value("not an object"));
    sendEvent("second", Object{{"n", 2}});
    // Real time passes here while the replaced clock stands still, which shows that the hold
    // follows the replaced clock.
    pumpFor(1300ms);
    EXPECT_TRUE(server.requests().empty());

    now += 10s;
    const auto requests = waitForRequests(server, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(event(requests[0]), "first");
    EXPECT_EQ(requests[0].body.asObject().at("properties"), Value(Object{}));
    EXPECT_EQ(event(requests[1]), "second");
    EXPECT_FALSE(hasUserId(requests[0]));
    EXPECT_FALSE(hasUserId(requests[1]));
    EXPECT_EQ(requests[1].body.asObject().at("context").asObject().at("auth"), Value("unknown"));
    // Gives a repeating check the chance to log the line again; the count must stay at one.
    pumpFor(1200ms);
    EXPECT_EQ(log.count("[analytics] no identity after 10s — releasing held events unattributed"), 1);

    // A second configure neither re-arms nor moves the deadline.
    configureWith(server);
    sendEvent("direct", Object{});
    EXPECT_EQ(event(waitForRequests(server, 3)[2]), "direct");
}

TEST_F(Facade, The64thParkedEventOpensTheGate)
{
    Collector server;
    configureWith(server);
    // Events e0 to e62 stay one below the limit. The next, e63, is the 64th and releases the whole
    // hold at once, with no identity and no change of the clock.
    for (int i = 0; i < 63; ++i)
        sendEvent("e" + std::to_string(i), Object{});
    EXPECT_FALSE(log.contains("identity hold full"));
    sendEvent("e63", Object{});
    EXPECT_EQ(log.count("[analytics] identity hold full at 64 — releasing unattributed"), 1);
    // Sent after the release, yet it must not overtake the 64 parked events: 65 requests arrive in
    // the order e0 to e64.
    sendEvent("e64", Object{});
    const auto requests = waitForRequests(server, 65);
    ASSERT_EQ(requests.size(), 65u);
    for (int i = 0; i < 65; ++i)
    {
        EXPECT_EQ(event(requests[std::size_t(i)]), "e" + std::to_string(i));
        EXPECT_FALSE(hasUserId(requests[std::size_t(i)]));
    }
    EXPECT_EQ(log.count("identity hold full"), 1);
}

// The stand-in appends each request as one line, and a long line reaches the file in several writes: a
// reader that looks while one is under way must leave the unfinished line for its next look.
TEST(Collector, ALineStillBeingWrittenIsLeftForTheNextLook)
{
    Collector server;
    const std::string whole = R"({"path": "/v1/track", "authorization": "", "contentType": "", "raw": "{}", "body": {}})";
    // One finished line, then the first 40 characters of a second without a newline, as a reader
    // would find them in the middle of an append.
    kesp::HTTP::Testing::writeFile(server.recordPath(), whole + "\n" + whole.substr(0, 40));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/track");
}

TEST_F(Facade, ConsentOffSendsNothingAndStillLogsTheGraceLine)
{
    // The opt-out has to be in the file before anything in this test reads consent.
    kesp::HTTP::Testing::writeFile(consentPath, "{\n  \"enabled\": false\n}\n");
    auto now = std::chrono::steady_clock::now();
    detail::setSteadyClockForTesting([&] { return now; });
    // The recorder notes events even with consent off, so it can prove that the call was made
    // although nothing was posted.
    Testing::EventRecorder recorder;
    Collector server;
    configureWith(server);
    EXPECT_FALSE(isEnabled());
    sendEvent("app_opened", Object{});
    // One second past the grace period. The line is due although there is nothing to release to
    // the server.
    now += 11s;
    ASSERT_TRUE(pumpUntil([&] { return log.contains("[analytics] no identity after 10s"); }, 5s));
    identify(signedIn("u-1"));
    flush(2000ms);
    int called = 0;
    // With nothing to send, the callback has run by the time the call returns, so the count is
    // checked without pumping.
    flushThenCall([&] { ++called; }, 2000ms);
    EXPECT_EQ(called, 1);
    // Leaves time for a stray request to arrive before the check that none did.
    pumpFor(300ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"app_opened"}));
}

TEST_F(Facade, TheSameIdentityTwicePostsOneIdentify)
{
    Collector server;
    configureWith(server);
    identify(signedIn("u-1"));
    identify(signedIn("u-1"));
    // A second identify would be posted ahead of the marker and show up as the second request, so
    // the marker proves its absence without a fixed wait.
    sendEvent("marker", Object{});
    const auto requests = waitForRequests(server, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/identify");
    EXPECT_EQ(event(requests[1]), "marker");
    EXPECT_EQ(currentIdentity(), signedIn("u-1"));
}

TEST_F(Facade, AnIdentityThatDeniesConsentDropsQueueAndGateAndTellsListenersOnce)
{
    // Before configure the dispatcher keeps what it gets.
    sendEvent("parked", Object{});
    auto& dispatcher = kesp::Singleton::get<Dispatcher>();
    int changes = 0;
    auto listener = consentChanged().subscribe([&] { ++changes; });

    Identity denied = signedIn("u-1");
    denied.consent = ConsentState::denied;
    // The denial takes full effect inside this call: the queue, the consent file and the listener
    // count are checked right after it, with no pumping.
    identify(denied);
    EXPECT_FALSE(isEnabled());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(dispatcher.queuedCount(), 0u);
    EXPECT_EQ(kesp::HTTP::Testing::readFile(consentPath), "{\n  \"enabled\": false\n}\n");
    EXPECT_EQ(currentIdentity(), denied);

    // The parked event is gone for good, even once consent comes back.
    Identity granted = denied;
    granted.consent = ConsentState::granted;
    identify(granted);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(isEnabled());
    Collector server;
    configureWith(server);
    const auto requests = waitForRequests(server, 1);
    pumpFor(200ms);
    // Reads the requests again after the pump, so a parked event that arrived late would be
    // counted too.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/identify");
    // Only analytics appears, because a marketing consent that is neither granted nor denied is
    // left out of the object.
    EXPECT_EQ(requests[0].body.asObject().at("context").asObject().at("consent"),
              Value(Object{{"analytics", true}}));
}

TEST_F(Facade, QueuedMessagesAreDroppedWhenConsentGoesOff)
{
    // No backend is configured, so nothing leaves the queue: this identify and the two events make
    // three.
    identify(anonymousIdentity());
    sendEvent("a", Object{});
    sendEvent("b", Object{});
    auto& dispatcher = kesp::Singleton::get<Dispatcher>();
    EXPECT_EQ(dispatcher.queuedCount(), 3u);
    disable();
    EXPECT_EQ(dispatcher.queuedCount(), 0u);
}

TEST_F(Facade, IncoherentIdentitiesAreLoggedAndAccepted)
{
    struct Case
    {
        const char* name;
        Identity identity;
        const char* line;
    };
    Identity noUser = signedIn("");
    Identity signedOutWithUser = anonymousIdentity();
    signedOutWithUser.userId = "u-9";
    Identity unnamed;
    // Values without an enumerator have an empty name, which is why the expected line reads "auth=
    // tier=".
    unnamed.auth = AuthState(7);
    unnamed.tier = UserTier(9);
    const Case cases[] = {
        {"signed in without a user id", noUser, "[analytics] incoherent identity: auth=signedIn tier=member with no user id\n"},
        {"signed out with a user id", signedOutWithUser,
         "[analytics] incoherent identity: auth=signedOut tier=anonymous with a user id\n"},
        {"unnamed values", unnamed, "[analytics] incoherent identity: auth= tier= with no user id\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without a fresh start the previous case's identify would still be queued and the count
        // of one below would fail.
        detail::resetForTesting();
        // A log for each case keeps the lines of earlier cases out of the count.
        LogFile ownLog;
        identify(c.identity);
        EXPECT_EQ(ownLog.count(c.line), 1) << ownLog.text();
        EXPECT_EQ(currentIdentity(), c.identity);
        EXPECT_EQ(kesp::Singleton::get<Dispatcher>().queuedCount(), 1u);
    }
    LogFile quiet;
    identify(anonymousIdentity());
    EXPECT_FALSE(quiet.contains("incoherent"));
}

TEST_F(Facade, SettingTheCurrentConsentAgainDoesNothing)
{
    int changes = 0;
    auto listener = consentChanged().subscribe([&] { ++changes; });
    // With no file, consent is already on, so this is no change: listeners stay quiet and no file
    // is created.
    enable();
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(std::filesystem::exists(consentPath));
    disable();
    disable();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(kesp::HTTP::Testing::readFile(consentPath), "{\n  \"enabled\": false\n}\n");
    enable();
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(isEnabled());
}

TEST_F(Facade, FlushReleasesTheParkedEventsAndSendsThem)
{
    Collector server;
    configureWith(server);
    sendEvent("a", Object{});
    sendEvent("b", Object{});
    // The flush opens the gate without an identity and has both events sent before it returns, so
    // the requests are read without pumping and carry no user id.
    flush(10s);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(event(requests[0]), "a");
    EXPECT_FALSE(hasUserId(requests[0]));

    int called = 0;
    sendEvent("c", Object{});
    flushThenCall([&] { ++called; }, 10s);
    // With an event still to send, the callback may come later than the call, so the test pumps
    // for it.
    ASSERT_TRUE(pumpUntil([&] { return called == 1; }));
    EXPECT_EQ(server.requests().size(), 3u);
}

// A typed event: eventName supplies the name, and the reflected fields become the properties, with
// the enum written by its name, as in "signedIn".
struct AppOpened
{
    static constexpr const char* eventName = "app_opened";
    std::string launch_kind;
    AuthState auth_state = AuthState::signedIn;
};
QUOR_RECORD(AppOpened, launch_kind, auth_state)

TEST_F(Facade, RecordsFromAnyThreadAreSentOnTheMessageThread)
{
    Testing::EventRecorder recorder;
    std::thread worker([] { sendEventAsync(AppOpened{"cold"}); });
    // The worker has ended before the loop is pumped, so delivery cannot depend on the sending
    // thread still running.
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return !recorder.events().empty(); }));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app_opened");
    EXPECT_EQ(events[0].properties, Value(Object{{"auth_state", "signedIn"}, {"launch_kind", "cold"}}));
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

} // namespace
} // namespace ostrel::analytics

namespace ostrel::analytics
{
namespace
{

TEST(Quitting, AHungServiceCannotHoldTheProcessPastItsFlush)
{
    // A server that never answers keeps the request open, so the flush can end only by its
    // deadline.
    Collector server("stall");
    kesp::Testing::TemporaryFolder folder;
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        kesp::HTTP::Testing::runCommand(std::string(QUIT_WITH_EVENTS_PATH) + " flush " + server.url() + " " +
                                        (folder / "consent.json") + " 500; echo status=$?");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(result.output.find("status=0\n"), std::string::npos) << result.output;
    const auto at = result.output.find("flush-ms ");
    ASSERT_NE(at, std::string::npos) << result.output;
    // Nine is the length of "flush-ms ", so the parse starts at the number and stops at the first
    // character that is no digit.
    const auto flushMs = std::stoi(result.output.substr(at + 9));
    EXPECT_GE(flushMs, 500);
    // The deadline, the 100 ms for cancelled requests, and scheduling slack on a busy machine.
    EXPECT_LT(flushMs, 900);
    // Covers the whole life of the program, start-up and exit included, where the figure above
    // covers the flush alone.
    EXPECT_LT(took, 10s);
    // Shows that a request really reached the server, so the flush had something to wait for.
    EXPECT_GE(server.requests().size(), 1u);
}

TEST(Quitting, ReturningFromMainWhileASendIsInFlightExitsCleanly)
{
    // The exit races the send at a different point each time, so a single clean exit proves little.
    constexpr int runs = 30;
    for (const char* answer : {"stall", "slow"})
    {
        SCOPED_TRACE(answer);
        // With "stall" the request is still open at exit; with "slow" the answer may come just as
        // the program quits.
        Collector server(answer);
        kesp::Testing::TemporaryFolder folder;
        // Far longer than a clean quit takes, far shorter than the transfer's own time-out.
        const auto result = kesp::HTTP::Testing::runCommand(
            "for i in $(seq " + std::to_string(runs) + "); do : > " + server.recordPath() + "; timeout -k 5 30 " + QUIT_WITH_EVENTS_PATH + " return " +
            server.url() + " " + (folder / "consent.json") + " " + server.recordPath() + "; s=$?; echo status=$s; [ $s = 0 ] || break; done 2>&1");
        // The shell loop stops at the first run with a non-zero status, so the count also tells
        // how many runs went well before a failure. A hung run is ended by timeout after 30
        // seconds, killed five seconds later if need be, and counts as failed.
        std::size_t clean = 0;
        for (auto at = result.output.find("status=0\n"); at != std::string::npos;
             at = result.output.find("status=0\n", at + 1))
            ++clean;
        EXPECT_EQ(clean, std::size_t(runs)) << result.output;
        // The record file is emptied before each run, so a request found here belongs to the last
        // one and shows that its send had begun.
        EXPECT_GE(server.requests().size(), 1u);
    }
}

} // namespace
} // namespace ostrel::analytics
