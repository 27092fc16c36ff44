/*
 * Drives the marketing store through fake list providers and checks what comes out: slices,
 * revision and notification counts, log lines and analytics events. The common path is to grant
 * consent, which hands the provider its delivery callable, push batches through that callable,
 * then dispatch actions or fire triggers and compare the results. The fixture shares one store, a
 * clock the test can move and a listener counting notifications. Two tests stand apart: one builds
 * its own store to watch its destruction, and one sends an opening through the real analytics
 * facade to a recording backend. Providers have to outlive the store, so declaration order matters
 * throughout.
 */
#include "ostrel/marketing/store.h"

#include "ostrel/marketing/store_testing.h"
#include "ostrel/analytics/messages.h"
#include "quor/json_reflector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace ostrel::marketing
{
namespace
{

using analytics::AuthState;
using analytics::ConsentState;
using Quor::Json::Value;
using namespace Testing;
using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration: the listener goes first, then the store,
// whose destructor stops its started providers, and only then the providers. Moving a provider
// below the store would leave that destructor calling a dead object.
struct Store : MarketingTest
{
    Store()
    {
        // Registered before there is an identity, so the provider stays idle until a test grants
        // consent; the first test relies on seeing zero starts.
        store.registerProvider(provider);
        counter.callback = [this] { ++notifications; };
        store.revisionBroadcaster().addListener(counter);
    }

    // Starts the provider and checks that it received its callable, without which a batch could
    // not reach the store. A failed ASSERT_TRUE returns from this helper only, so the calling test
    // still runs on.
    void grant()
    {
        store.setIdentity(granted());
        ASSERT_TRUE(provider.deliver);
    }

    // The store's clock reads this member each time it is asked, so a test moves time forward by
    // changing it.
    ExpiryInstant now = ExpiryInstant(std::chrono::seconds(1714557600)); // 2024-05-01T10:00:00Z
    ListProvider provider;
    // Registered by the tests that need a second source; like every provider it outlives the store.
    ListProvider other{"other"};
    MarketingStore store{[this] { return now; }};
    int notifications = 0;
    Zu::Listener counter;
};

// Walking the rows in order gives start, stop, start, stop, and then nothing, because the last row
// finds the provider already stopped. That is why both counts end at 2: an identity change acts
// only when the permission flips.
TEST_F(Store, RunsOnlyWhileMarketingIsGrantedAndTheSignInStateIsKnown)
{
    EXPECT_EQ(provider.starts, 0) << "no identity yet";
    EXPECT_TRUE(store.sliceFor("local.ostrel.hub").messages.empty());

    struct Case
    {
        ConsentState marketing;
        AuthState auth;
        bool runs;
    } cases[] = {
        {ConsentState::granted, AuthState::signedOut, true},  {ConsentState::denied, AuthState::signedOut, false},
        {ConsentState::granted, AuthState::signedIn, true},   {ConsentState::granted, AuthState::unknown, false},
        {ConsentState::unspecified, AuthState::signedIn, false},
    };
    for (const Case& c : cases)
    {
        // Puts the consent value in the tens and the sign-in value in the units, so a failure
        // shows which row it came from.
        SCOPED_TRACE(static_cast<int>(c.marketing) * 10 + static_cast<int>(c.auth));
        store.setIdentity(identityWith(c.marketing, c.auth));
        EXPECT_EQ(static_cast<bool>(provider.deliver), c.runs);
    }
    EXPECT_EQ(provider.starts, 2);
    EXPECT_EQ(provider.stops, 2);
}

// Slices are emptied by the consent check, not by removing messages, so find still returns "t1"
// and a later grant shows it again with no new delivery. The simulation status does not depend on
// consent and stays in the hidden slice.
TEST_F(Store, DenyingHidesEveryMessageButKeepsThem)
{
    grant();
    provider.push({toast("t1")});
    store.setSimulation({true, "test-modal-all-apps"});
    const auto revision = store.revision();

    store.setIdentity(identityWith(ConsentState::denied));
    EXPECT_FALSE(provider.deliver);
    const MessageSlice hidden = store.sliceFor("local.ostrel.hub");
    EXPECT_TRUE(hidden.messages.empty());
    EXPECT_EQ(hidden.simulation, (SimulationStatus{true, "test-modal-all-apps"}));
    EXPECT_EQ(store.revision(), revision) << "consent alone changes no revision";
    EXPECT_TRUE(store.find("t1").has_value());

    store.setIdentity(granted());
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"t1"});
}

TEST_F(Store, BatchesFromStoppedOrUnknownProvidersAreDropped)
{
    grant();
    // Copies the callable, because stopping makes the provider drop its own. The copy plays a
    // source that delivers late, so the store has to check at delivery time whether the provider
    // is running.
    Deliver kept = provider.deliver;
    store.setIdentity(identityWith(ConsentState::denied));
    kept({toast("late")}, DeliverMode::replace);
    store.setIdentity(granted());
    EXPECT_FALSE(store.find("late").has_value());
    // Still zero after a grant, a denial, a dropped batch and another grant: neither identity
    // changes nor refused deliveries count as changes.
    EXPECT_EQ(store.revision(), 0u);
}

TEST_F(Store, RegisteringTheSameProviderIdTwiceKeepsTheFirst)
{
    // Shares the id "list" with the fixture's provider. As a local it is destroyed before the
    // fixture's store, which is tolerable only because the store ignores the registration and
    // keeps no pointer to use at its end.
    ListProvider twin("list");
    store.registerProvider(twin);
    grant();
    EXPECT_EQ(provider.starts, 1);
    EXPECT_EQ(twin.starts, 0);
}

// The id of the delivering provider replaces whatever the message claims, so a source cannot pass
// its messages off as another's and later events name the one that delivered them.
TEST_F(Store, TheStoreOverwritesTheProviderNameItWasGiven)
{
    grant();
    MarketingMessage message = toast("t1");
    message.meta.provider = "someone-else";
    provider.push({message});
    EXPECT_EQ(store.find("t1")->meta.provider, "list");
}

// Order is part of the stored state because it breaks ties in a slice. Swapping "a" and "b"
// therefore raises the revision from 1 to 2, but sends no deletion event, as both ids are still
// there.
TEST_F(Store, AnEqualBatchChangesNothingAndAReorderedOneOnlyRaisesTheRevision)
{
    grant();
    provider.push({toast("a"), toast("b")});
    EXPECT_EQ(store.revision(), 1u);
    EXPECT_EQ(notifications, 1);

    provider.push({toast("a"), toast("b")});
    EXPECT_EQ(store.revision(), 1u);
    EXPECT_EQ(notifications, 1);

    provider.push({toast("b"), toast("a")});
    EXPECT_EQ(store.revision(), 2u);
    EXPECT_EQ(notifications, 2);
    EXPECT_TRUE(eventsNamed("marketing_message_deleted").empty());
    // On equal priority and breadth the one stored first wins: now "b".
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"b"});

    // The first empty set removes both messages and raises the revision from 2 to 3; the second
    // finds nothing left to remove.
    provider.push({});
    provider.push({});
    EXPECT_EQ(store.revision(), 3u) << "two empty sets are no change";
}

// Under replace, messages are matched by id: "drop" is missing from the second batch and gets the
// event, while "keep" only changes priority from 3 to 4. The event is built from the stored
// message, hence its context and priority 5. Comparing the whole text also proves that no further
// property is sent.
TEST_F(Store, ADroppedMessageSendsOneProviderReplacedEvent)
{
    grant();
    provider.push({toast("keep", "hub", 3), toast("drop", "any-app", 5)});
    provider.push({toast("keep", "hub", 4)});

    const auto events = eventsNamed("marketing_message_deleted");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Quor::Json::stringify(events[0]),
              R"({"context":"any-app","message_id":"drop","message_type":"ToastBanner","priority":5,)"
              R"("provider":"list","reason":"providerReplaced","template_name":"test-toast-banner"})");
    EXPECT_EQ(store.find("keep")->meta.priority, 4) << "a message still present is replaced silently";
}

// The deletion sends its own event, tells the provider, then refetches. The new set lacks "t1",
// which would normally count as a drop by the provider; the id remembered during the refetch
// suppresses that second event. The revision rises once, for the refetched set, and "o1" survives
// because the provider still lists it.
TEST_F(Store, AUserDeletionSendsOneUserEventAndNoneWhenTheRefetchDropsIt)
{
    grant();
    provider.push({toast("t1"), messageOf("o1", MessageType::Overlay, "hub")});
    const auto revision = store.revision();

    store.dispatch({MarketingActionType::Deleted, "t1", "local.ostrel.velnik"});

    EXPECT_EQ(provider.deleted, std::vector<std::string>{"t1"});
    EXPECT_EQ(provider.fetches, 1);
    const auto events = eventsNamed("marketing_message_deleted");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Quor::Json::stringify(events[0]),
              R"({"context":"hub","message_id":"t1","message_type":"ToastBanner","priority":0,)"
              R"("provider":"list","reason":"user","template_name":"test-toast-banner"})");
    EXPECT_FALSE(store.find("t1").has_value());
    EXPECT_EQ(store.revision(), revision + 1);
}

TEST_F(Store, ADeletionWithoutItsTriggerTellsTheProviderButKeepsTheMessageUntilTheNextFetch)
{
    FetchTriggerSet triggers;
    // With this flag off, dispatch skips the refetch that would otherwise remove the message at
    // once.
    triggers.flags[static_cast<int>(FetchTrigger::messageDeleted)] = false;
    store.setFetchTriggers(triggers);
    grant();
    provider.push({toast("t1")});
    // Makes the provider report failure. The store only logs it: the user event is still sent and
    // nothing is rolled back.
    provider.answer = false;

    store.dispatch({MarketingActionType::Deleted, "t1", ""});

    EXPECT_EQ(eventsNamed("marketing_message_deleted").size(), 1u);
    EXPECT_EQ(provider.deleted, std::vector<std::string>{"t1"});
    EXPECT_EQ(log.count("[marketing] markDeleted failed for 't1' on provider 'list'"), 1);
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"t1"});

    // This refetch brings a set without "t1", so the message goes now. The remembered id applies
    // only inside a deletion's own refetch, so this drop sends a second event.
    store.fire(FetchTrigger::windowActivated);
    EXPECT_TRUE(store.sliceFor("local.ostrel.hub").messages.empty());
    EXPECT_EQ(eventsNamed("marketing_message_deleted").size(), 2u)
        << "outside the deletion's own refetch the drop is the provider's";
}

// The refusal comes before the event, the provider call and the refetch, so a deletion leaves only
// a log line. An opening takes the normal path and reports dismissible as false.
TEST_F(Store, APermanentBannerCannotBeDeletedButItsOpeningIsReported)
{
    grant();
    provider.push({messageOf("p1", MessageType::PermaBanner, "velnik", 2)});

    store.dispatch({MarketingActionType::Deleted, "p1", "local.ostrel.velnik"});
    EXPECT_EQ(log.count("[marketing] refusing to delete a permabanner: list/p1"), 1);
    EXPECT_TRUE(provider.deleted.empty());
    EXPECT_EQ(provider.fetches, 0);
    EXPECT_TRUE(recorder.events().empty());

    store.dispatch({MarketingActionType::Opened, "p1", "local.ostrel.velnik"});
    const auto events = eventsNamed("marketing_message_opened");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Quor::Json::stringify(events[0]),
              R"({"context":"velnik","dismissible":false,"message_id":"p1","message_type":"PermaBanner",)"
              R"("priority":2,"provider":"list","shown_in":"local.ostrel.velnik","template_name":"test-banner"})");
    EXPECT_EQ(provider.opened, std::vector<std::string>{"p1"});
}

// The event does not depend on the provider's answer, so "t1" yields one event despite the
// failure. The unknown id yields none, since there is no stored message to describe.
TEST_F(Store, AFailedOpeningIsLoggedAndChangesNothing)
{
    grant();
    provider.push({toast("t1")});
    provider.answer = false;
    const auto revision = store.revision();

    store.dispatch({MarketingActionType::Opened, "t1", "local.ostrel.hub"});
    store.dispatch({MarketingActionType::Opened, "unknown", "local.ostrel.hub"});

    EXPECT_EQ(eventsNamed("marketing_message_opened").size(), 1u);
    EXPECT_EQ(log.count("[marketing] markOpened failed for 't1' on provider 'list'"), 1);
    EXPECT_EQ(store.revision(), revision);
}

// The message is still stored after the denial, so finding it is not enough: dispatch also has to
// check that its provider is running before sending an event or calling it.
TEST_F(Store, ActionsForAStoppedProviderAreIgnored)
{
    grant();
    provider.push({toast("t1")});
    store.setIdentity(identityWith(ConsentState::denied));
    store.dispatch({MarketingActionType::Opened, "t1", ""});
    store.dispatch({MarketingActionType::Deleted, "t1", ""});
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(provider.opened.empty());
    EXPECT_TRUE(provider.deleted.empty());
}

// Each push replaces the previous row's batch, so the rows do not affect one another. Context
// filters first: "pro" has priority 9 but does not cover the harnet app, so "harnet" with priority
// 1 is shown. Only then do priority, breadth and arrival order decide, separately for each
// surface. The last row delivers toast, banner, overlay and gets back overlay, banner, toast.
TEST_F(Store, EachSurfacePicksByPriorityThenBreadthThenStoreOrder)
{
    grant();
    struct Case
    {
        const char* name;
        Zu::Vector<MarketingMessage> batch;
        const char* appId;
        std::vector<std::string> shown;
    } cases[] = {
        {"priority wins",
         {messageOf("o5", MessageType::Overlay, "hub", 5), messageOf("o7", MessageType::Overlay, "hub", 7)},
         "local.ostrel.hub",
         {"o7"}},
        {"broader context wins a tie",
         {messageOf("narrow", MessageType::Overlay, "hub", 1), messageOf("wide", MessageType::Overlay, "any-app", 1)},
         "local.ostrel.hub",
         {"wide"}},
        {"four apps beat one",
         {toast("one", "fendra", 1), toast("four", "all-pro-apps", 1)},
         "local.ostrel.fendra",
         {"four"}},
        {"the earlier one stays on a full tie",
         {toast("first", "velnik"), toast("second", "velnik")},
         "local.ostrel.velnik",
         {"first"}},
        {"context decides who sees it",
         {toast("pro", "all-pro-apps", 9), toast("harnet", "harnet", 1)},
         "local.ostrel.harnet",
         {"harnet"}},
        {"one per surface in surface order",
         {toast("t", "any-app"), messageOf("p", MessageType::PermaBanner, "any-app"),
          messageOf("o", MessageType::Overlay, "any-app")},
         "local.ostrel.jorvi",
         {"o", "p", "t"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        provider.push(c.batch);
        EXPECT_EQ(idsOf(store.sliceFor(c.appId)), c.shown);
    }
}

// The clock stands at 10:00:00Z. "at-now" expires at that very instant and is already hidden, and
// 12:00:01+02:00 is 10:00:01Z, one second ahead. Hidden messages must leave the contest before
// priorities are compared: otherwise "at-now" and "unreadable", both with priority 9, would win
// their surfaces and leave them blank.
TEST_F(Store, AMessageIsShownOnlyStrictlyBeforeItsExpiry)
{
    grant();
    provider.push({
        messageOf("at-now", MessageType::Overlay, "hub", 9, "2024-05-01T10:00:00Z"),
        messageOf("unreadable", MessageType::PermaBanner, "hub", 9, "tomorrow"),
        messageOf("a-second-later", MessageType::Overlay, "hub", 1, "2024-05-01T12:00:01+02:00"),
        messageOf("never", MessageType::PermaBanner, "hub", 1),
    });
    const auto revision = store.revision();
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), (std::vector<std::string>{"a-second-later", "never"}));

    // The clock now equals the expiry of "a-second-later", so it disappears too. Expiry is judged
    // when a slice is asked for, which is why no revision or notification marks the moment.
    now += 1s;
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"never"});
    EXPECT_EQ(store.revision(), revision) << "time passing is no change";
    EXPECT_TRUE(store.find("at-now").has_value()) << "expired messages stay stored";
}

TEST_F(Store, EachRejectedMessageLogsItsFirstReasonAndTheRestIsAdmitted)
{
    grant();
    // Has two faults, an unknown template and an unknown context. Only the template is logged,
    // which shows that it is checked first and that checking stops there.
    MarketingMessage unknownTemplate = toast("no-template", "nowhere");
    unknownTemplate.meta.templateName = "promo";
    MarketingMessage badContent = toast("bad-content");
    badContent.content = R"({"message":"m"})";
    MarketingMessage wrongSurface = toast("wrong-surface");
    wrongSurface.meta.type = MessageType::Overlay;
    provider.push({unknownTemplate, badContent, toast("good"), wrongSurface, toast("no-context", "nowhere")});

    const struct
    {
        const char* line;
    } expected[] = {
        {"[marketing] rejected message 'no-template': unknown template 'promo'"},
        {"[marketing] rejected message 'bad-content': content failed the 'test-toast-banner' validator"},
        {"[marketing] rejected message 'wrong-surface': meta.type disagrees with the surface of 'test-toast-banner'"},
        {"[marketing] rejected message 'no-context': unknown context 'nowhere'"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(log.count(e.line), 1) << e.line;
    // The total guards against a message logging a second reason, which the separate counts above
    // would not notice.
    EXPECT_EQ(log.count("[marketing] rejected message"), 4);
    EXPECT_EQ(idsOf(store.sliceFor("local.ostrel.hub")), std::vector<std::string>{"good"});
}

// A source gone wrong must not take the message thread or the log with it.
TEST_F(Store, ABatchPastTheCapacityIsCutWithOneLine)
{
    grant();
    Zu::Vector<MarketingMessage> batch;
    for (int i = 0; i < 1500; ++i)
        batch.push_back(toast("t" + std::to_string(i)));
    // Messages are admitted in batch order until the store is full: t0 to t999 fit, and the
    // remaining 500 are refused together.
    provider.push(batch);
    EXPECT_TRUE(store.find("t999").has_value());
    EXPECT_FALSE(store.find("t1000").has_value());
    EXPECT_EQ(log.count("[marketing] store full at 1000 messages — refused 500 from provider 'list'"), 1)
        << log.text();

    // A second source finds no room; the first may still replace its own set within it.
    store.registerProvider(other);
    // The 1000 messages of the first provider take up all the room, so even a single addition is
    // refused.
    other.push({toast("o1")}, DeliverMode::add);
    EXPECT_FALSE(store.find("o1").has_value());
    EXPECT_EQ(log.count("refused 1 from provider 'other'"), 1) << log.text();
    // A replacing batch must not count its own provider's old messages against the capacity, or a
    // full store could never be refreshed. Afterwards one message is held, which leaves room for
    // "o1".
    provider.push({toast("again")});
    other.push({toast("o1")});
    EXPECT_TRUE(store.find("again").has_value());
    EXPECT_TRUE(store.find("o1").has_value());
}

TEST_F(Store, RejectionsPastTenInABatchAreCountedInOneLineAndOutsideNamesAreCut)
{
    grant();
    Zu::Vector<MarketingMessage> batch;
    for (int i = 0; i < 30; ++i)
    {
        MarketingMessage message = toast("bad-" + std::to_string(i));
        // Each name is over a mebibyte long. Ten lines quoting them in full would pass ten million
        // characters, so the bound of 10000 below holds only if names are shortened before
        // logging.
        message.meta.templateName = std::string(1 << 20, 'x') + "\n" + std::to_string(i);
        batch.push_back(std::move(message));
    }
    batch.push_back(toast("good"));
    provider.push(batch);
    EXPECT_EQ(log.count("[marketing] rejected message 'bad-"), 10);
    EXPECT_EQ(log.count("[marketing] … and 20 more messages rejected from provider 'list'"), 1);
    EXPECT_LT(log.text().size(), 10000u);
    EXPECT_TRUE(store.find("good").has_value());
}

// Generous bounds: at 100,000 messages a walk per message (quadratic) takes minutes, a linear one moments.
TEST_F(Store, AHugeBatchAndADeletionAfterItStayFast)
{
    grant();
    Zu::Vector<MarketingMessage> batch;
    for (int i = 0; i < 100000; ++i)
        batch.push_back(toast("t" + std::to_string(i)));
    const auto started = std::chrono::steady_clock::now();
    provider.push(batch);
    provider.push(batch, DeliverMode::add);
    // Reversed, the batch starts at t99999, so the thousand messages held become t99999 down to
    // t99000, with none in common with the earlier ones.
    std::reverse(batch.begin(), batch.end());
    provider.push(batch);
    // Deleting refetches the provider's whole remaining set, not just the part that fitted. The
    // freed place goes to t98999, and t99000 stays within the capacity.
    store.dispatch({MarketingActionType::Deleted, "t99999", "local.ostrel.hub"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(provider.deleted, std::vector<std::string>{"t99999"});
    EXPECT_FALSE(store.find("t99999").has_value());
    EXPECT_TRUE(store.find("t99000").has_value());
}

TEST_F(Store, AddedBatchesMergeInPlaceWithoutEvents)
{
    grant();
    provider.push({toast("a", "hub", 1), toast("b", "hub", 1)});
    provider.push({toast("a", "hub", 1)}, DeliverMode::add);
    EXPECT_EQ(store.revision(), 1u) << "an equal message adds nothing";

    // A mode outside the enum is merged like add. Had it replaced the set, "b" would have been
    // dropped with an event, and the check for no events at the end would fail.
    provider.push({toast("c", "hub", 1), toast("a", "hub", 5)}, static_cast<DeliverMode>(7));
    EXPECT_EQ(store.revision(), 2u) << "one notification for the whole batch";
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(store.find("a")->meta.priority, 5);
    EXPECT_TRUE(store.find("c").has_value());
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(Store, TriggersRefetchOnlyWhenAllowed)
{
    store.fire(FetchTrigger::startup);
    EXPECT_EQ(provider.fetches, 0) << "marketing not allowed yet";
    grant();
    // Fills the provider's set without delivering it, so "fetched" can reach the store only
    // through a refetch.
    provider.set = {toast("fetched")};
    store.fire(FetchTrigger::startup);
    EXPECT_EQ(provider.fetches, 1);
    EXPECT_TRUE(store.find("fetched").has_value());

    FetchTriggerSet triggers;
    triggers.flags[static_cast<int>(FetchTrigger::systemWake)] = false;
    store.setFetchTriggers(triggers);
    store.fire(FetchTrigger::systemWake);
    // The value 9 must be turned away before it serves as an index into the flags; the count
    // staying at 1 shows that it caused no fetch.
    store.fire(static_cast<FetchTrigger>(9));
    EXPECT_EQ(provider.fetches, 1);
}

// Runs without an identity: the status is held and raises the revision whether or not marketing is
// allowed, and a slice for an empty application id carries it too.
TEST_F(Store, AnEqualSimulationStatusRaisesTheRevisionOnce)
{
    store.setSimulation({true, "clear"});
    store.setSimulation({true, "clear"});
    EXPECT_EQ(store.revision(), 1u);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(store.sliceFor("").simulation, (SimulationStatus{true, "clear"}));
}

// Both providers and the listener are declared outside the block, so they are alive when the store
// ends. The denial stops each provider once and the destructor stops each a second time. "idle"
// was registered while marketing was allowed, so it started at once and then again after the
// second grant, which makes 2 starts.
TEST(MarketingStoreLifetime, DestructionStopsStartedProvidersAndDetachesListeners)
{
    ListProvider started("started");
    ListProvider idle("idle");
    Zu::Listener late([] {});
    {
        MarketingStore store;
        store.registerProvider(started);
        store.setIdentity(granted());
        store.registerProvider(idle);
        store.setIdentity(identityWith(ConsentState::denied));
        store.setIdentity(granted());
        store.revisionBroadcaster().addListener(late);
        EXPECT_EQ(idle.starts, 2);
    }
    EXPECT_EQ(started.stops, 2);
    EXPECT_EQ(idle.stops, 2);
    EXPECT_FALSE(started.deliver);
    EXPECT_FALSE(late.isAttached());
}

// The events leave through the real facade: consent on and an identity set, a backend receives them.
class RecordingBackend : public analytics::Backend
{
public:
    // Appends under the mutex that received also takes, so a message may arrive on another thread
    // while the test reads the list.
    void send(const analytics::TrackMessage& message) override
    {
        std::lock_guard lock(mutex);
        tracks.push_back(message);
    }
    // Identify messages are discarded; the test reads the user from the track message instead.
    void send(const analytics::IdentifyMessage&) override {}

    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<analytics::TrackMessage> received()
    {
        std::lock_guard lock(mutex);
        return tracks;
    }

private:
    std::mutex mutex;
    std::vector<analytics::TrackMessage> tracks;
};

TEST_F(Store, OpeningsReachTheAnalyticsServiceWithTheUserAndTheirProperties)
{
    auto backends = Zu::OwnedVector<analytics::Backend>();
    // Ownership moves to the facade with the vector on the next line, so the test keeps this
    // reference to read the messages later and relies on the backend staying alive and in place.
    RecordingBackend& backend = backends.emplace<RecordingBackend>();
    analytics::configure(std::move(backends));
    analytics::enable();
    const analytics::Identity user = identityWith(ConsentState::granted, AuthState::signedIn);
    analytics::identify(user);
    store.setIdentity(user);
    provider.push({toast("t1", "any-app", 3)});

    store.dispatch({MarketingActionType::Opened, "t1", "local.ostrel.zeltra"});
    // Waits up to 30 seconds for queued events to be sent; reading the backend without it could
    // find the opening not yet delivered.
    analytics::flush(30s);

    std::vector<analytics::TrackMessage> opened;
    for (const auto& track : backend.received())
        if (track.event == "marketing_message_opened")
            opened.push_back(track);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].userId, "user-1");
    const auto& properties = opened[0].properties.asObject();
    const Value expected = Quor::Json::parse(
        R"({"context":"any-app","dismissible":true,"message_id":"t1","message_type":"ToastBanner","priority":3,)"
        R"("provider":"list","shown_in":"local.ostrel.zeltra","template_name":"test-toast-banner"})");
    // Checks only that the expected properties are present and equal, so additional ones sent by
    // the facade do not fail the test, unlike the exact text comparisons above.
    for (const auto& [key, value] : expected.asObject())
    {
        SCOPED_TRACE(key);
        const Value* sent = Quor::Json::find(properties, key);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(*sent, value);
    }
}

} // namespace
} // namespace ostrel::marketing
