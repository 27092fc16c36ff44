/*
 * Checks the scenario functions on their own with tables of cases, then the provider together with
 * a real store. The tables cover parsing, descriptions, exact message contents and which app names
 * are accepted. The store tests push through the provider and read back from three places: the
 * provider's current set, the store's lookup and the slice of an app. They also cover repeated
 * pushes, openings, deletions and pushes made while the provider has no consent to deliver.
 */
#include "ostrel/marketing/manual_provider.h"

#include "ostrel/marketing/store_testing.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

using namespace Testing;

TEST(ManualPushScenarios, OnlyTheFiveExactTextsAreScenarios)
{
    // The refused texts differ from real ones by a capital letter, a trailing space or a missing
    // part, since parsing neither trims nor folds case.
    struct Case
    {
        const char* text;
        std::optional<PushScenario> scenario;
    } cases[] = {
        {"test-modal-all-apps", PushScenario::testModalAllApps},
        {"test-modal-one-app", PushScenario::testModalOneApp},
        {"test-permabanner-one-app", PushScenario::testPermabannerOneApp},
        {"test-toast-banner-one-app", PushScenario::testToastBannerOneApp},
        {"clear", PushScenario::clear},
        {"Test-modal-one-app", std::nullopt},
        {"test-modal-one-app ", std::nullopt},
        {"test-banner-one-app", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pushScenarioFrom(c.text), c.scenario);
    }
}

TEST(ManualPushScenarios, DescriptionsNameTheApplicationOfOneAppScenarios)
{
    // The first two give an app that must be ignored. The last gives a one-app scenario without an
    // app, where no trailing space may remain after the scenario's text.
    struct Case
    {
        PushScenario scenario;
        const char* app;
        const char* description;
    } cases[] = {
        {PushScenario::testModalAllApps, "hub", "test-modal-all-apps"},
        {PushScenario::clear, "hub", "clear"},
        {PushScenario::testModalOneApp, "hub", "test-modal-one-app hub"},
        {PushScenario::testPermabannerOneApp, "velnik", "test-permabanner-one-app velnik"},
        {PushScenario::testToastBannerOneApp, "", "test-toast-banner-one-app"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(describePushedMessages(c.scenario, c.app), c.description);
    }
}

TEST(ManualPushScenarios, EachScenarioBuildsItsTestMessageByteForByte)
{
    // The banners embed this address in their content, so the expected texts below are put
    // together from it and do not repeat it.
    ASSERT_TRUE(productWebAddress().starts_with("https://"));
    const std::string url = productWebAddress();
    // The expected contents have their JSON keys in sorted order, and the dash is spelled as its
    // three UTF-8 bytes, E2 80 94. The first case passes an app that the all-apps scenario
    // ignores: neither id nor context mentions it.
    struct Case
    {
        PushScenario scenario;
        const char* app;
        const char* id;
        const char* context;
        MessageType type;
        const char* templateName;
        std::string content;
    } cases[] = {
        {PushScenario::testModalAllApps, "zeltra", "test-modal-all-apps", "any-app", MessageType::Overlay, "test-overlay",
         "{\"copy\":\"Test content, pushed by `manually-push test-modal-all-apps`. It went to the any-app context, so "
         "every running app should be showing it. One that is not has no live feed.\",\"cta\":{\"action\":\"dismiss\","
         "\"label\":\"Got it\"},\"title\":\"Test modal \xE2\x80\x94 every app\"}"},
        {PushScenario::testModalOneApp, "hub", "test-modal-one-app-hub", "hub", MessageType::Overlay, "test-overlay",
         "{\"copy\":\"Test content, pushed by `manually-push test-modal-one-app hub`. It targets the hub context "
         "alone. Seeing it in any other app means context routing is broken.\",\"cta\":{\"action\":\"dismiss\","
         "\"label\":\"Got it\"},\"title\":\"Test modal \xE2\x80\x94 hub\"}"},
        {PushScenario::testPermabannerOneApp, "velnik", "test-permabanner-one-app-velnik", "velnik",
         MessageType::PermaBanner, "test-banner",
         "{\"cta\":{\"action\":\"openUrl\",\"label\":\"Take a look\",\"url\":\"" + url +
             "\"},\"emphasis\":\"Test permabanner\",\"icon\":\"pass\",\"message\":\"Test permabanner, pushed to velnik "
             "by `manually-push test-permabanner-one-app velnik`.\",\"tone\":\"mint\"}"},
        {PushScenario::testToastBannerOneApp, "hub", "test-toast-banner-one-app-hub", "hub", MessageType::ToastBanner,
         "test-toast-banner",
         "{\"cta\":{\"action\":\"openUrl\",\"label\":\"Take a look\",\"url\":\"" + url +
             "\"},\"emphasis\":\"Test toast\",\"icon\":\"pass\",\"message\":\"Test toast, pushed to hub by "
             "`manually-push test-toast-banner-one-app hub`.\",\"tone\":\"mint\"}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        const auto messages = pushedMessagesFor(c.scenario, c.app);
        // Stops the test here on a wrong count, because the lines below read the first element.
        ASSERT_EQ(messages.size(), 1u);
        const MessageMeta& meta = messages[0].meta;
        EXPECT_EQ(meta.id, c.id);
        EXPECT_EQ(meta.context, c.context);
        EXPECT_EQ(meta.type, c.type);
        EXPECT_EQ(meta.templateName, c.templateName);
        EXPECT_EQ(meta.priority, 100);
        // Provider and raw are still empty at this point. They are filled when the message is
        // added to the provider, which the store test below checks.
        EXPECT_EQ(meta.provider, "");
        EXPECT_EQ(meta.expiry, std::nullopt);
        EXPECT_EQ(meta.raw, "");
        EXPECT_EQ(messages[0].content, c.content);
    }
}

TEST(ManualPushScenarios, OneAppScenariosNeedTheNameOfAnApplicationContext)
{
    // A count of 0 means the app was refused. Bundle ids, the group contexts "any-app" and
    // "all-pro-apps", an empty name and a wrong capital are all refused for one-app scenarios,
    // while the all-apps scenario gives its message even for a bundle id. "clear" has no messages
    // of its own, whatever the app.
    struct Case
    {
        PushScenario scenario;
        const char* app;
        std::size_t count;
    } cases[] = {
        {PushScenario::testModalOneApp, "local.ostrel.hub", 0},
        {PushScenario::testModalOneApp, "any-app", 0},
        {PushScenario::testToastBannerOneApp, "all-pro-apps", 0},
        {PushScenario::testPermabannerOneApp, "", 0},
        {PushScenario::testPermabannerOneApp, "Hub", 0},
        {PushScenario::testPermabannerOneApp, "quell-farrow", 1},
        {PushScenario::testModalAllApps, "local.ostrel.hub", 1},
        {PushScenario::clear, "hub", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.scenario)) + " " + c.app);
        EXPECT_EQ(pushedMessagesFor(c.scenario, c.app).size(), c.count);
    }
}

// The provider with a store that has granted consent, so a push is delivered at once. The provider
// is declared first and so outlives the store it is registered with.
struct ManualProviderInStore : MarketingTest
{
    ManualProviderInStore()
    {
        store.registerProvider(provider);
        store.setIdentity(granted());
    }

    // Goes straight to the provider, without the refusal of unknown apps that a push over the
    // channel has.
    void push(PushScenario scenario, const std::string& app)
    {
        provider.addPushedMessages(describePushedMessages(scenario, app), pushedMessagesFor(scenario, app));
    }

    // Ids that both sides hold, in the order of the provider's set. An id missing here was either
    // dropped by the provider or not taken by the store.
    std::vector<std::string> storedIds()
    {
        std::vector<std::string> ids;
        for (const auto& message : provider.getMessages())
            if (store.find(message.meta.id))
                ids.push_back(message.meta.id);
        return ids;
    }

    ManualProvider provider;
    MarketingStore store;
};

TEST_F(ManualProviderInStore, APushReachesTheStoreAsTheProvidersWholeSet)
{
    push(PushScenario::testModalOneApp, "hub");

    const auto slice = store.sliceFor("local.ostrel.hub");
    ASSERT_EQ(slice.messages.size(), 1u);
    const MarketingMessage& shown = slice.messages[0];
    EXPECT_EQ(shown.meta.id, "test-modal-one-app-hub");
    // Both were empty when the message was built, so these values show that it passed through
    // addPushedMessages.
    EXPECT_EQ(shown.meta.provider, "manual");
    EXPECT_EQ(shown.meta.raw, shown.content);
    EXPECT_EQ(provider.pushedMessagesScenario(), "test-modal-one-app hub");
    // The push targets the hub's context, so another app's slice must stay empty.
    EXPECT_TRUE(store.sliceFor("local.ostrel.velnik").messages.empty());
    EXPECT_FALSE(log.contains("rejected")) << log.text();
}

TEST_F(ManualProviderInStore, RepeatedPushesReplaceAndDescriptionsJoinInOrder)
{
    push(PushScenario::testModalAllApps, "");
    // A different app gives the same id and the same description, so neither the set nor the list
    // of descriptions may grow.
    push(PushScenario::testModalAllApps, "velnik");
    EXPECT_EQ(storedIds(), std::vector<std::string>{"test-modal-all-apps"});
    EXPECT_EQ(provider.pushedMessagesScenario(), "test-modal-all-apps");

    push(PushScenario::testToastBannerOneApp, "hub");
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"test-modal-all-apps", "test-toast-banner-one-app-hub"}));
    EXPECT_EQ(provider.pushedMessagesScenario(), "test-modal-all-apps, test-toast-banner-one-app hub");
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")),
              (std::vector<std::string>{"test-modal-all-apps", "test-toast-banner-one-app-hub"}));

    // Added without a description: the set grows to three messages while the joined text stays the
    // same.
    provider.addPushedMessages("", pushedMessagesFor(PushScenario::testPermabannerOneApp, "jorvi"));
    EXPECT_EQ(provider.getMessages().size(), 3u);
    EXPECT_EQ(provider.pushedMessagesScenario(), "test-modal-all-apps, test-toast-banner-one-app hub")
        << "an empty description is not recorded";

    provider.clearPushedMessages();
    EXPECT_TRUE(provider.getMessages().empty());
    EXPECT_EQ(provider.pushedMessagesScenario(), "");
    // The store's side is checked too, since clearing has to reach it as a delivery of an empty
    // set.
    EXPECT_TRUE(store.sliceFor("local.ostrel.hub").messages.empty());
}

TEST_F(ManualProviderInStore, OpeningsAreRecordedOnceAndForgottenWithANewHandle)
{
    push(PushScenario::testToastBannerOneApp, "hub");
    const MarketingMessage toastMessage = provider.getMessages().at(0);

    EXPECT_TRUE(provider.markOpened(toastMessage));
    // The second opening is still answered with true but must not add a second id to the record.
    EXPECT_TRUE(provider.markOpened(toastMessage));
    EXPECT_EQ(provider.openedIds(), std::vector<std::string>{"test-toast-banner-one-app-hub"});
    // Differs from the held message in its id alone, which is the field that decides whether a
    // message is known.
    MarketingMessage stranger = toastMessage;
    stranger.meta.id = "not-pushed";
    EXPECT_FALSE(provider.markOpened(stranger));

    // Differs from the initial empty handle, so the record is cleared. The message itself stays
    // held and can be marked as opened again.
    provider.setHandle("ada");
    EXPECT_TRUE(provider.openedIds().empty());
    EXPECT_TRUE(provider.markOpened(toastMessage));
    provider.setHandle("ada");
    EXPECT_EQ(provider.openedIds().size(), 1u) << "the same handle keeps the record";
}

TEST_F(ManualProviderInStore, AUserDeletionRemovesThePushedMessageOnce)
{
    push(PushScenario::testToastBannerOneApp, "hub");
    push(PushScenario::testModalOneApp, "hub");

    // The action takes the full path: the store finds the message for the app and passes the
    // deletion on to the provider, whose set loses it as well.
    store.dispatch({MarketingActionType::Deleted, "test-toast-banner-one-app-hub", "local.ostrel.hub"});
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"test-modal-one-app-hub"});
    EXPECT_EQ(eventsNamed("marketing_message_deleted").size(), 1u);
    EXPECT_EQ(provider.pushedMessagesScenario(), "test-toast-banner-one-app hub, test-modal-one-app hub")
        << "descriptions stay until clear";

    // An id is enough to ask for a deletion. The provider no longer holds this one, so nothing
    // gets shorter and the answer is false.
    MarketingMessage gone;
    gone.meta.id = "test-toast-banner-one-app-hub";
    EXPECT_FALSE(provider.markDeleted(gone));
}

TEST_F(ManualProviderInStore, PushesWhileStoppedArePickedUpByTheNextFetch)
{
    // Denied consent leaves the provider stopped, so the push below changes its own set and
    // delivers nothing to the store.
    store.setIdentity(identityWith(analytics::ConsentState::denied));
    push(PushScenario::testPermabannerOneApp, "fendra");
    EXPECT_EQ(provider.getMessages().size(), 1u);

    store.setIdentity(granted());
    EXPECT_FALSE(store.find("test-permabanner-one-app-fendra")) << "start delivers nothing by itself";
    // A fetch asks the provider for its current set, and this is how the message pushed in the
    // meantime reaches the store and the app's slice.
    store.fire(FetchTrigger::startup);
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.fendra")), std::vector<std::string>{"test-permabanner-one-app-fendra"});
}

} // namespace
} // namespace ostrel::marketing
