/*
 * Drives the feed as a page does, with JSON commands through a bridge, and looks at the answers,
 * the raised events, the opened links and what reaches the provider. The fixture binds the page,
 * records events and links, and gives the store a provider and granted consent. It leaves
 * startLocal to the tests, because one of them checks the feed before it is started.
 */
#include "ostrel/marketing/feed.h"

#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/store_testing.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

using Quor::Json::Value;
using namespace Testing;

// The feed as the page sees it: the member `marketing` of an aggregate bound into a bridge.
struct PageApi
{
    MarketingFeed marketing;
};

void reflectApi(Quor::ApiReflector& r, PageApi& page)
{
    r.api(page.marketing, "marketing");
}

struct Feed : MarketingTest
{
    Feed()
    {
        // Replaces the default, which would hand the link to the system's handler during a test
        // run.
        page.marketing.openUrl = [this](const std::string& url) { opened.push_back(url); };
        bridge.bind(page);
        // Name and payload are copied inside the callback, since the bridge offers them as those
        // of the current event.
        eventListener = bridge.subscribe(
            [this] { events.emplace_back(bridge.currentEventName, Quor::Json::stringify(*bridge.currentEventPayload)); });
        store.registerProvider(provider);
        store.setIdentity(granted());
    }

    Value call(const std::string& command, const std::string& payload = "{}")
    {
        return bridge.commands.dispatch(command, Quor::Json::parse(payload));
    }

    // The store outlives the page's API objects, as in the hub.
    ListProvider provider;
    MarketingStore store;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> opened;
    PageApi page;
    Quor::Bridge bridge;
    // Declared after the bridge, so the subscription goes before the bridge does.
    Zu::OwningPointer<Zu::Listener> eventListener;
};

TEST_F(Feed, BeforeStartingItAnswersAnEmptySliceAndDoesNothing)
{
    // Pushed first, so that the empty answer below comes from the feed not being started and not
    // from a lack of messages.
    provider.push({toast("t1")});
    EXPECT_EQ(Quor::Json::stringify(call("marketing.getMessages")),
              R"({"messages":[],"simulation":{"pushedMessages":"","simulated":false}})");
    call("marketing.dispatch", R"({"type":"Opened","id":"t1","appId":""})");
    call("marketing.ctaClicked", R"({"id":"t1","buttonId":"cta"})");
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(Feed, ServesTheHubsSliceAndOnlyTheFirstStartCounts)
{
    // If the second start counted, the feed would read this empty store for another app, and the
    // slice below would lack the hub's toast.
    MarketingStore other;
    page.marketing.startLocal("local.ostrel.hub", store);
    page.marketing.startLocal("local.ostrel.velnik", other);
    provider.push({toast("hub-toast", "hub"), toast("velnik-toast", "velnik", 9)});

    MessageSlice slice;
    Quor::fromJson(call("marketing.getMessages", "null"), slice);
    EXPECT_EQ(idsOf(slice), std::vector<std::string>{"hub-toast"});
}

TEST_F(Feed, ActionsSpeakForTheHubWhateverThePageSends)
{
    page.marketing.startLocal("local.ostrel.hub", store);
    provider.push({toast("t1")});

    // The payload claims another app. The feed overwrites that id before the store sees the
    // action, so the recorded event says the hub.
    EXPECT_TRUE(call("marketing.dispatch", R"({"type":"Opened","id":"t1","appId":"local.ostrel.velnik"})").isNull());
    const auto events = eventsNamed("marketing_message_opened");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].asObject().at("shown_in").asString(), "local.ostrel.hub");

    // windowOpened has an empty body, so the store's revision must stay where it was.
    const auto revision = store.revision();
    call("marketing.windowOpened");
    EXPECT_EQ(store.revision(), revision);
}

TEST_F(Feed, ButtonsDeleteOrOpenOnlyMessagesOfTheFeedsOwnSlice)
{
    page.marketing.startLocal("local.ostrel.hub", store);
    // The overlay's button dismisses, the toast's button opens a link, and the third message is
    // for another app, so it is in the provider's set but outside the hub's slice.
    provider.push({messageOf("modal", MessageType::Overlay, "hub"), toast("toast", "any-app"),
                   toast("elsewhere", "harnet", 50)});

    call("marketing.ctaClicked", R"({"id":"toast","buttonId":"cta"})");
    EXPECT_EQ(opened, std::vector<std::string>{"https://ostrel.example/sale"});
    EXPECT_TRUE(provider.deleted.empty()) << "opening a link deletes nothing";

    // Three clicks without effect: a message of another app, an unknown id, and a button id that
    // the visible toast does not act on. The count of opened links stays at the one from before.
    call("marketing.ctaClicked", R"({"id":"elsewhere","buttonId":"cta"})");
    call("marketing.ctaClicked", R"({"id":"nothing","buttonId":"cta"})");
    call("marketing.ctaClicked", R"({"id":"toast","buttonId":"close"})");
    EXPECT_EQ(opened.size(), 1u);

    call("marketing.ctaClicked", R"({"id":"modal","buttonId":"cta"})");
    EXPECT_EQ(provider.deleted, std::vector<std::string>{"modal"});
    const auto deletions = eventsNamed("marketing_message_deleted");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].asObject().at("reason").asString(), "user");
    EXPECT_FALSE(page.marketing.findVisible("modal").has_value());
}

TEST_F(Feed, EveryChangeRaisesOneEventWithTheRevisionOfItsTime)
{
    page.marketing.startLocal("local.ostrel.hub", store);
    // Two events are expected from three steps: the first push makes revision 1, the simulation
    // status makes revision 2, and pushing the same set again changes nothing, so it raises
    // nothing.
    provider.push({toast("a")});
    store.setSimulation({true, "clear"});
    provider.push({toast("a")});

    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                          {"marketing.revisionChanged", R"({"revision":1})"},
                          {"marketing.revisionChanged", R"({"revision":2})"},
                      }));
}

TEST(FeedLifetime, AFeedDestroyedFirstLeavesTheStoreUntouched)
{
    MarketingStore store;
    {
        MarketingFeed feed;
        feed.startLocal("local.ostrel.hub", store);
        EXPECT_EQ(store.revisionBroadcaster().listenerCount(), 1u);
    }
    EXPECT_EQ(store.revisionBroadcaster().listenerCount(), 0u);
    // A change after the feed is gone: a listener still registered here would be called on a
    // destroyed object.
    store.setSimulation({true, "x"});
}

} // namespace
} // namespace ostrel::marketing
