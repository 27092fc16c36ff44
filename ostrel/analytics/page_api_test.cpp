/*
 * Drives the analytics API the way the page does: commands go through a bridge by name with JSON
 * payloads, and each event that comes back is recorded as text. A command changes the consent or
 * queues a message, the consent is kept in a file, and the singleton dispatcher holds messages
 * until they are sent or dropped. The consent and the dispatcher are shared by the whole process,
 * so the fixture points the file into its own temporary folder and resets the state before and
 * after each test. One test adds a real backend and a local collector to see what is sent.
 */
#include "ostrel/analytics/page_api.h"

#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/collector_testing.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/dispatcher.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "kesp/core/singleton.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace ostrel::analytics
{

namespace
{

// The smallest object the bridge can bind: it puts the API under "analytics", which is where the
// "analytics." prefix of the command and event names comes from.
struct TestHub
{
    CommonAnalyticsApi analytics;
};

void reflectApi(Quor::ApiReflector& r, TestHub& hub)
{
    r.api(hub.analytics, "analytics");
}

using Quor::Json::Object;
using Quor::Json::Value;

struct PageApi : ::testing::Test
{
    PageApi()
    {
        // The consent path is set before the reset and before the first command, so nothing the
        // test does reads or writes another consent file.
        detail::useConsentFileForTesting(consentPath);
        detail::resetForTesting();
        bridge.bind(hub);
        // Each event is stored as its name, a space and its compact JSON, so one string comparison
        // checks the event, its payload and, through the vector, the order.
        events = bridge.subscribe([this] {
            seen.push_back(std::string(bridge.currentEventName) + " " + Quor::Json::stringify(*bridge.currentEventPayload));
        });
    }
    ~PageApi() override
    {
        // Messages may still be draining when a test ends. The reset waits for that, so one test's
        // sends do not run on into the next test's state.
        kesp::Testing::pumpUntil([] { return !kesp::Singleton::get<Dispatcher>().isDraining(); });
        detail::resetForTesting();
    }

    // Sends one command and returns its answer. The answer has to arrive before dispatchAsync
    // returns, because the result is checked at once without pumping; an error answer fails the
    // test.
    Value run(std::string_view name, const Value& payload = Value())
    {
        std::optional<Value> result;
        bridge.dispatchAsync(name, payload, [&](const Value& value, const std::string* error) {
            EXPECT_EQ(error, nullptr) << *error;
            result = value;
        });
        EXPECT_TRUE(result.has_value());
        return result.value_or(Value());
    }

    // The order of the members matters: consentPath is built from folder, and destruction runs
    // backwards, so the listener goes before the bridge and the bridge before the hub it is bound
    // to.
    kesp::Testing::TemporaryFolder folder;
    std::string consentPath = folder / "analytics-consent.json";
    TestHub hub;
    Quor::Bridge bridge;
    Zu::OwningPointer<Zu::Listener> events;
    std::vector<std::string> seen;
};

TEST_F(PageApi, ReadsConsentWithoutAFile)
{
    EXPECT_EQ(run("analytics.getEnabled"), Value(Object{{"enabled", true}}));
    // Reading the default answer must not create the file; only a change of the setting is stored.
    EXPECT_FALSE(std::filesystem::exists(consentPath));
}

TEST_F(PageApi, SwitchingOffStoresDropsQueuedEventsAndTellsThePageOnce)
{
    identify(anonymousIdentity());
    run("analytics.sendEvent", Object{{"id", "page_viewed"}, {"propertiesJson", R"({"page":"home"})"}});
    auto& dispatcher = kesp::Singleton::get<Dispatcher>();
    // One message from identify and one from sendEvent make 2. Both are still queued, so the
    // switch below has something to drop.
    EXPECT_EQ(dispatcher.queuedCount(), 2u);

    run("analytics.setEnabled", Object{{"enabled", false}});
    EXPECT_EQ(kesp::HTTP::Testing::readFile(consentPath), "{\n  \"enabled\": false\n}\n");
    EXPECT_EQ(dispatcher.queuedCount(), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(analytics.enabledChanged {"enabled":false})"}));
    EXPECT_EQ(run("analytics.getEnabled"), Value(Object{{"enabled", false}}));

    // Switching off a second time changes nothing, so it must neither raise another event nor
    // write the file again; the unchanged write time shows the latter.
    const auto stamp = std::filesystem::last_write_time(consentPath);
    run("analytics.setEnabled", Object{{"enabled", false}});
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(consentPath), stamp);

    // A change made elsewhere in the hub reaches the page too.
    enable();
    EXPECT_EQ(seen.back(), R"(analytics.enabledChanged {"enabled":true})");
    EXPECT_EQ(seen.size(), 2u);
}

// The account's analytics answer outranks the switch on this machine: the page shows what is in effect.
TEST_F(PageApi, AnAccountsGrantedConsentUndoesThePagesSwitchAndThePageShowsIt)
{
    run("analytics.setEnabled", Object{{"enabled", false}});
    // The page has switched analytics off, then an identity arrives whose consent is granted. That
    // has to turn the setting on again, raise a second event and overwrite the stored false with
    // true.
    Identity account = anonymousIdentity();
    account.consent = ConsentState::granted;
    identify(account);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(analytics.enabledChanged {"enabled":false})",
                                              R"(analytics.enabledChanged {"enabled":true})"}));
    EXPECT_EQ(run("analytics.getEnabled"), Value(Object{{"enabled", true}}));
    EXPECT_EQ(kesp::HTTP::Testing::readFile(consentPath), "{\n  \"enabled\": true\n}\n");
}

TEST_F(PageApi, PropertiesThatAreNoObjectAreSentEmpty)
{
    Testing::Collector server;
    Zu::OwnedVector<Backend> backends;
    backends.emplace<RudderStackBackend>("key", server.url());
    // The backend is installed before identify, so the identify message is the first request the
    // collector gets.
    configure(std::move(backends));
    identify(anonymousIdentity());
    struct Case
    {
        const char* propertiesJson;
        const char* sent;
    };
    const Case cases[] = {
        {R"({"page":"home"})", R"({"page":"home"})"},
        {"{not json", "{}"},
        {"[1,2]", "{}"},
        {"", "{}"},
    };
    for (const auto& c : cases)
        run("analytics.sendEvent", Object{{"id", "page_viewed"}, {"propertiesJson", c.propertiesJson}});
    // One identify and four events make 5 requests. The wait is needed because the sends do not
    // finish inside the commands.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return server.requests().size() == 5; }));
    const auto requests = server.requests();
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].propertiesJson);
        // Request 0 is the identify message, so case i is found at i + 1: the "[1,2]" case, i = 2,
        // is request 3.
        const auto& body = requests[i + 1].body.asObject();
        EXPECT_EQ(body.at("event"), Value("page_viewed"));
        EXPECT_EQ(Quor::Json::stringify(body.at("properties")), cases[i].sent);
    }
}

// The inner scope ends the second API's life before the setting changes. If its registration
// outlived it, disable() would call into a destroyed object; the hub's own API still has to raise
// exactly one event.
TEST_F(PageApi, ADestroyedApiNoLongerListens)
{
    {
        CommonAnalyticsApi second;
        EXPECT_EQ(second.enabledChanged.current().enabled, true);
    }
    disable();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(hub.analytics.enabledChanged.current().enabled, false);
}

} // namespace
} // namespace ostrel::analytics
