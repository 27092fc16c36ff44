/*
 * Publishes snapshots to real targets and reads the effects back: the states the page was sent,
 * the analytics identity, the fetch count, the channel options and the cached token. The first
 * fixture feeds hand-made snapshots, directly or through the posting handler; the second gets them
 * from a controller that signs in against a scripted server. Posted work moves only while a test
 * pumps the loop, so a test pumps before it looks.
 */
#include "hub/sign_in_wiring.h"

#include "kesp/testing/pump.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/auth/keyring_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/marketing/store_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::hub
{
namespace
{

using kesp::Testing::pumpUntil;
using marketing::Testing::ListProvider;

// The real objects a snapshot reaches, as the application holds them, with a second provider beside the
// hub's own that counts the store's fetches.
class SignInWiring : public marketing::Testing::MarketingTest
{
protected:
    SignInWiring()
    {
        store.setFetchTriggers(marketing::fetchTriggersFor("local.ostrel.hub"));
        store.registerProvider(manualProvider);
        store.registerProvider(counting);
        stateListener = auth.stateChanged.broadcaster().subscribe(
            [this] { pageStates.push_back(auth.stateChanged.current()); });
    }

    // Tasks still queued when a test ends run in a later one's loop: they find the flag down.
    ~SignInWiring() override { *alive = false; }

    // The struct holds references to the fixture's members, so a handler given a copy still
    // reaches this test's objects, and may do so only while the fixture lives.
    SnapshotTargets targets() { return {auth, manualProvider, store, appHub, gate}; }
    std::function<bool()> aliveFlag() const
    {
        // Copies the shared pointer and not this: a task left in the queue can still read the flag
        // after the fixture is gone.
        return [alive = alive] { return *alive; };
    }

    // Consent is granted whatever the arguments, so the sign-in state alone decides whether
    // marketing fetches. The handle is filled just for signedIn.
    static AuthSnapshot snapshotOf(AuthStatus status, analytics::AuthState who,
                                   std::optional<std::vector<std::string>> channels = std::nullopt)
    {
        AuthSnapshot snapshot;
        snapshot.status = status;
        snapshot.identity = marketing::Testing::identityWith(analytics::ConsentState::granted, who);
        snapshot.handle = who == analytics::AuthState::signedIn ? "ann" : "";
        snapshot.availableChannels = std::move(channels);
        return snapshot;
    }

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    AuthApi auth;
    marketing::ManualProvider manualProvider;
    ListProvider counting{"counting"};
    marketing::MarketingStore store;
    AppHubApi appHub;
    gate_ipc::GateApi gate{gate_ipc::PeerRule{}};
    std::vector<AuthStateResponse> pageStates;
    Zu::OwningPointer<Zu::Listener> stateListener;
};

TEST_F(SignInWiring, EverySnapshotReachesThePageTheStoreAndTheCatalogue)
{
    using analytics::AuthState;
    struct Case
    {
        AuthStatus status;
        AuthState who;
        std::optional<std::vector<std::string>> channels;
        bool identified;
        bool keepsToken;
        std::vector<std::string> channelOptions;
    };
    // Authenticating and RegistrationRequired carry a signed-in identity and still lose the token,
    // which shows that the status decides and not the identity. Rows without channels expect both
    // options back, even right after a row that narrowed them to "beta".
    const Case cases[] = {
        {AuthStatus::Booting, AuthState::unknown, std::nullopt, false, false, {"stable", "beta"}},
        {AuthStatus::Authenticated,
         AuthState::signedIn,
         std::vector<std::string>{"beta"},
         true,
         true,
         {"beta"}},
        {AuthStatus::Authenticating,
         AuthState::signedIn,
         std::vector<std::string>{"beta"},
         true,
         false,
         {"beta"}},
        {AuthStatus::Offline, AuthState::signedIn, std::nullopt, true, true, {"stable", "beta"}},
        {AuthStatus::SignedOut, AuthState::signedOut, std::nullopt, true, false, {"stable", "beta"}},
        {AuthStatus::RegistrationRequired,
         AuthState::signedIn,
         std::nullopt,
         true,
         false,
         {"stable", "beta"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.status));
        // Forgets the identity of earlier rows and tests, so a row that must not identify reads
        // unknown.
        analytics::detail::resetForTesting();
        pageStates.clear();
        // Filled anew for each row, since an earlier row may have emptied it and a kept token
        // could then not be told from a cleared one.
        gate.cachedToken = {"held", 1800000000};
        const int fetchesBefore = counting.fetches;
        const auto snapshot = snapshotOf(c.status, c.who, c.channels);

        publishSnapshot(snapshot, targets());

        ASSERT_EQ(pageStates.size(), 1u);
        EXPECT_EQ(Quor::toJsonText(pageStates[0]), Quor::toJsonText(toAuthStateResponse(snapshot)));
        EXPECT_EQ(analytics::currentIdentity().auth, c.identified ? c.who : AuthState::unknown);
        // Marketing follows the identity: consent granted and a known sign-in state start the providers,
        // and the sign-in trigger fetches them.
        EXPECT_EQ(counting.fetches > fetchesBefore, c.who != AuthState::unknown);
        EXPECT_EQ(appHub.channelOptions(""), c.channelOptions);
        EXPECT_EQ(gate.cachedToken.token, c.keepsToken ? "held" : "");
    }
}

TEST_F(SignInWiring, PostedSnapshotsArriveInOrderAndNotAfterTheEnd)
{
    auto handler = snapshotHandler(aliveFlag(), targets());
    std::thread worker(
        [&]
        {
            handler(snapshotOf(AuthStatus::Booting, analytics::AuthState::unknown));
            handler(snapshotOf(AuthStatus::SignedOut, analytics::AuthState::signedOut));
        });
    // The worker only posts. pageStates is filled on this thread while it pumps, so it needs no
    // lock, and the order seen is the order of posting.
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return pageStates.size() == 2; }));
    EXPECT_EQ(pageStates[0].status, "Booting");
    EXPECT_EQ(pageStates[1].status, "SignedOut");

    // Posted while the flag is up and run after it is down, so the check at run time is what drops
    // it.
    handler(snapshotOf(AuthStatus::Authenticated, analytics::AuthState::signedIn));
    *alive = false;
    // Nothing signals that a task did nothing, so the loop gets a fixed time to run it.
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(pageStates.size(), 2u);
}

// A controller signed in at the scripted identity provider and maker's API, its tokens handed out through
// the control service as the family's applications ask for them.
class FreshTokens : public SignInWiring
{
protected:
    void SetUp() override { providerHost.emplace("FIREBASE_AUTH_EMULATOR_HOST", makerApi.hostAndPort()); }

    AuthController* signedInController()
    {
        // Replies are scripted before adoptRefreshToken, which sets off the requests that use
        // them.
        makerApi.script(Testing::tokenPath, "[" + Testing::refreshReply("refresh-1", 1) + "]");
        makerApi.script(Testing::sessionPath,
                        R"([{"fromToken":true,"handle":"ann","availableChannels":["stable"]}])");
        AuthControllerConfig config;
        config.apiBaseUrl = makerApi.url();
        config.firebaseApiKey = "test-key";
        config.stateFilePath = kesp::FilePath((folder.path() / "hub-auth.json").string());
        config.networkProbe = [] { return true; };
        auto* controller = auth.createController(std::move(config), snapshotHandler(aliveFlag(), targets()));
        controller->adoptRefreshToken("first");
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(
            pumpUntil([&] { return !pageStates.empty() && pageStates.back().status == "Authenticated"; }));
        return controller;
    }

    // One request as the control service gets it; the token handed out, once it arrived.
    std::optional<AuthToken> ask()
    {
        // Stays empty until the reply comes, which tells no reply from a reply with an empty
        // token. An error also ends as an empty token.
        std::optional<AuthToken> answer;
        Quor::Bridge bridge;
        bridge.bind(gate);
        bridge.dispatchAsync("requestAuthToken", Quor::Json::Object{},
                             [&](const Quor::Json::Value& result, const std::string* error)
                             {
                                 AuthToken token;
                                 if (!error)
                                     Quor::fromJson(result, token);
                                 answer = token;
                             });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        return answer;
    }

    Testing::MakerApi makerApi;
    Testing::Keyring::Use keyring;
    std::optional<Ostrel::Testing::ScopedVariable> providerHost;
};

TEST_F(FreshTokens, TheFamilyGetsTheControllersTokenAndTheLastOneWhenItHasNone)
{
    auto* controller = signedInController();
    gate.onAuthTokenRequested = freshTokenProvider(*controller, aliveFlag());
    const auto first = ask();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->token.empty());
    EXPECT_EQ(gate.cachedToken, *first);

    // Signed out, the controller has no token: the cache was emptied by the snapshot, so nothing is handed
    // out.
    controller->signOut();
    // Waits for the published snapshot, as that empties the cache; asking sooner could still get
    // the first token.
    ASSERT_TRUE(pumpUntil([&] { return !pageStates.empty() && pageStates.back().status == "SignedOut"; }));
    // An answer must come and be empty: no answer at all would compare unequal.
    EXPECT_EQ(ask(), AuthToken{});
}

} // namespace
} // namespace ostrel::hub
