/*
 * Runs the controller with its real worker, timer and session file against local HTTP peers, and
 * judges it by what it publishes, requests, stores and records as events. A test scripts the
 * peers' answers first, then makes a controller, asks it for something and pumps the message loop
 * until the worker's effect shows. Publications cross from the worker to the test through one
 * locked list, and the test notes the list's length before acting so that an older state cannot
 * pass for the new one. Because credentials are written after the state is published, checks of
 * the file come after a drain of the worker's queue. A derived fixture replaces the scripted
 * identity provider with the provider's emulator.
 */
#include "ostrel/auth/auth_controller.h"

#include "kesp/core/message_loop.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/dripping_peer.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/auth_emulator_testing.h"
#include "ostrel/auth/keyring_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace ostrel
{
namespace
{

using kesp::Testing::pumpUntil;
using Ostrel::Testing::ScopedVariable;
using Testing::AuthEmulator;
using Testing::jsonString;
using Testing::MakerApi;

using Testing::refreshReply;
using Testing::sessionPath;
using Testing::statusReply;
using Testing::tokenPath;

// Everything the controller handed its consumer, from its worker.
class Publications
{
public:
    // Runs on the controller's worker while the test thread reads the list, hence the lock here
    // and in the readers. The snapshot is copied because the reference is good only during the
    // callback.
    void add(const AuthSnapshot& snapshot)
    {
        std::lock_guard lock(mutex);
        list.push_back(snapshot);
    }
    // Returns a copy, so a caller can walk it or compare its size and last entry while the worker
    // goes on adding.
    std::vector<AuthSnapshot> all() const
    {
        std::lock_guard lock(mutex);
        return list;
    }
    std::size_t size() const { return all().size(); }
    // Takes one copy for both the empty check and the read, so the two cannot disagree. Before the
    // first publication it answers a default snapshot, which a test cannot tell from a published
    // one by this call alone.
    AuthSnapshot last() const
    {
        const auto copy = all();
        return copy.empty() ? AuthSnapshot{} : copy.back();
    }
    // The full sequence in order of publication. Comparing it with an expected list catches an
    // extra or repeated publication that a look at the last state would miss.
    std::vector<AuthStatus> statuses() const
    {
        std::vector<AuthStatus> result;
        for (const auto& snapshot : all())
            result.push_back(snapshot.status);
        return result;
    }

private:
    mutable std::mutex mutex;
    std::vector<AuthSnapshot> list;
};

// A script with one answer, as a JSON array. It names no account id, yet the tests expect user id
// "u1", the uid in the scripted tokens. Its two channels differ from the single one in
// `storedAnn`, which tells fetched data from stored data.
const std::string sessionFromToken =
    R"([{"fromToken":true,"handle":"ann","availableChannels":["stable","beta"]}])";

// Counts by prefix: `rfind(path, 0)` can match at index 0 only. A query string therefore does not
// matter, and the path "/" counts every request the peer has recorded.
std::size_t requestsTo(const MakerApi& api, const std::string& path)
{
    std::size_t count = 0;
    for (const auto& request : api.requests())
        if (request.path.rfind(path, 0) == 0)
            ++count;
    return count;
}

// A loopback address nobody listens on.
std::string closedHostAndPort()
{
    return "127.0.0.1:" + std::to_string(kesp::HTTP::Testing::findFreePort());
}

// A stored session with its optional parts filled in, so an offline restore has a user, channels
// and an identity to show. Account id and uid are both "u1" here; the test about differing ids
// builds its sessions another way.
StoredSession storedAnn(const std::string& refreshToken)
{
    StoredSession session;
    session.refreshToken = refreshToken;
    session.uid = "u1";
    session.email = "ann@example.com";
    // The optional has to hold a user before its fields can be set through `->`.
    session.user = SessionUser{};
    session.user->id = "u1";
    session.user->handle = "ann";
    session.user->email = "ann@example.com";
    session.availableChannels = std::vector<std::string>{"stable"};
    analytics::Identity identity;
    identity.auth = analytics::AuthState::signedIn;
    identity.tier = analytics::UserTier::member;
    identity.userId = "u1";
    identity.email = "ann@example.com";
    session.identity = identity;
    return session;
}

// A controller with the scripted peer as the maker's API (and, unless a test says otherwise, as the identity
// provider), a private keyring, a session file of its own and a clock the test can move.
class ControllerTest : public ::testing::Test
{
protected:
    // The provider's address comes from the environment, so it is set before a test makes its
    // controller. `emplace` also lets a test point a later controller elsewhere; it destroys the
    // previous variable before it makes the new one.
    void SetUp() override { provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", api.hostAndPort()); }

    // Makes a controller that has not been asked to restore anything yet. Its callbacks capture
    // the fixture, so the controller must go first; tests keep it in a local, which ends before
    // the fixture does.
    std::unique_ptr<AuthController> make()
    {
        // settleFirstTick waits for this controller's timer, not for one a test made before.
        timerReads = 0;
        AuthControllerConfig config;
        // An empty `apiBase` means the scripted peer. A test that wants another API address must
        // set it before this call, since the controller gets its configuration only here.
        config.apiBaseUrl = apiBase.empty() ? api.url() : apiBase;
        config.firebaseApiKey = "test-key";
        config.stateFilePath = kesp::FilePath(stateFile().string());
        // Read at each probe rather than fixed at construction, and atomic because the test
        // changes the value on its own thread.
        config.networkProbe = [this] { return reachable.load(); };
        return std::make_unique<AuthController>(
            std::move(config), [this](const AuthSnapshot& snapshot) { published.add(snapshot); },
            [this]
            {
                // The worker reads this clock too. Counting only reads on the message thread keeps
                // the worker's reads from passing for a tick of the timer.
                if (kesp::Threads::isMessageThread())
                    ++timerReads;
                return now.load();
            });
    }

    std::filesystem::path stateFile() const { return folder.path() / "Ostrel" / "hub-auth.json"; }
    // Loads through a store of its own, so the answer comes from what was really saved and not
    // from anything the controller holds in memory.
    bool stored() const { return TokenStore(kesp::FilePath(stateFile().string())).load().has_value(); }

    // Waits until more than `after` snapshots have been published and the newest has `status`.
    // With 3 published before the action, at least a fourth is needed, so an equal status from an
    // earlier case does not count. Only the newest is looked at: a state that is quickly replaced
    // can be missed, and tests that care about it compare the whole list.
    bool waitForStatus(AuthStatus status, std::size_t after = 0)
    {
        return pumpUntil(
            [&]
            {
                // The size test comes first and also guards `back()`: even with `after` at 0 the
                // list must hold one entry.
                const auto all = published.all();
                return all.size() > after && all.back().status == status;
            });
    }

    // Signed in through an adopted refresh token; the provider's renewals answer `renewals` in order.
    std::unique_ptr<AuthController> signedIn(const std::string& renewals = "")
    {
        // `renewals` is pasted into the JSON array behind the first reply, so it must be empty or
        // start with a comma, as in `"," + refreshReply("refresh-2", 2)`. The first reply is used
        // up by the adoption itself.
        api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + renewals + "]");
        api.script(sessionPath, sessionFromToken);
        auto controller = make();
        controller->adoptRefreshToken("first");
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(waitForStatus(AuthStatus::Authenticated));
        // The worker stores the credentials after it has published them.
        drain(*controller);
        return controller;
    }

    // Waits until the timer's first periodic work has run; none comes again before the clock moves a minute.
    void settleFirstTick(AuthController& controller)
    {
        // The clock read shows that the timer has fired. The drain then queues behind the work of
        // that tick, and the worker keeps the order. Without this, a scripted reply meant for the
        // test's next step could be taken by the first periodic work.
        ASSERT_TRUE(pumpUntil([&] { return timerReads.load() > 0; }));
        drain(controller);
    }

    // Waits until the worker has run everything queued before this call.
    void drain(AuthController& controller)
    {
        // Uses the queued token request as a marker, since the worker runs tasks in order. It is
        // not free of effects: a held token with 300 s or less left would be renewed and would use
        // up a scripted reply. With a fresh token, or with none, it sends nothing.
        std::atomic<bool> done{false};
        controller.freshIdToken([&](AuthToken) { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    }

    // Events are returned as copies in the order recorded. They can arrive later than the state
    // they belong to, so a test that expects one pumps until the count grows instead of looking
    // once.
    std::vector<analytics::Testing::RecordedEvent> eventsNamed(const std::string& name) const
    {
        std::vector<analytics::Testing::RecordedEvent> found;
        for (const auto& event : recorder.events())
            if (event.name == name)
                found.push_back(event);
        return found;
    }

    static std::string property(const analytics::Testing::RecordedEvent& event, const std::string& name)
    {
        const auto* value = Quor::Json::find(event.properties.asObject(), name);
        return value && value->isString() ? value->asString() : "<none>";
    }

    MakerApi api;
    kesp::Testing::TemporaryFolder folder;
    Testing::Keyring::Use keyring;
    analytics::Testing::EventRecorder recorder;
    analytics::Testing::LogFile log;
    // Optional because the address is known only in SetUp, where the derived fixture chooses a
    // different provider.
    std::optional<ScopedVariable> provider;
    std::atomic<bool> reachable{true};
    // The controller's clock stands still unless a test moves it. The timer reads it on the message thread,
    // and only while the test pumps the loop.
    std::atomic<std::int64_t> now{nowUnixSeconds()};
    std::atomic<int> timerReads{0};
    std::string apiBase;
    Publications published;
};

// Three failures (429, 503, no connection) are each met with the network up and down. The stored
// data is shown and the file stays in all six; only the error text depends on the probe, and it is
// empty when the network is down, since being offline is then no fault to report.
TEST_F(ControllerTest, ATransientRestoreFailureGoesOfflineWithTheStoredDataAndRetriesAMinuteLater)
{
    struct Case
    {
        const char* name;
        int status; // 0: the provider's port is closed
        bool reachable;
        // Empty demands an empty error. Otherwise it is the start of the error, because what
        // follows comes from the provider or the transport.
        std::string errorStart;
    };
    const Case cases[] = {
        {"429, network up", 429, true, "token refresh failed (429): "},
        {"429, network down", 429, false, ""},
        {"503, network up", 503, true, "token refresh failed (503): "},
        {"503, network down", 503, false, ""},
        {"closed port, network up", 0, true, "token refresh failed (0): "},
        {"closed port, network down", 0, false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<ScopedVariable> closedProvider;
        // Declared before the controller, so the closed address stays in force until this case's
        // controller is gone.
        if (c.status == 0)
            closedProvider.emplace("FIREBASE_AUTH_EMULATOR_HOST", closedHostAndPort());
        api.script(tokenPath, "[" + statusReply(c.status, R"({"error":{"message":"busy"}})") + "]");
        const auto session = storedAnn("stored-refresh");
        TokenStore(kesp::FilePath(stateFile().string())).save(session);
        reachable = c.reachable;
        // The case before may have moved the clock on by 61 s; each case starts from the present
        // again.
        now = nowUnixSeconds();
        const auto before = published.size();
        auto controller = make();
        controller->bootstrap();
        ASSERT_TRUE(waitForStatus(AuthStatus::Offline, before));

        const auto offline = published.last();
        if (c.errorStart.empty())
            EXPECT_EQ(offline.error, "");
        else
            EXPECT_EQ(offline.error.rfind(c.errorStart, 0), 0u) << offline.error;
        EXPECT_EQ(offline.user, *session.user);
        EXPECT_EQ(offline.handle, "ann");
        EXPECT_EQ(offline.availableChannels, session.availableChannels);
        EXPECT_EQ(offline.identity, *session.identity);
        EXPECT_TRUE(stored());
        EXPECT_TRUE(eventsNamed("auth_error").empty());

        // With a closed port no request reaches the peer, so there is nothing to count and the
        // retry is checked only for the answered failures.
        if (c.status != 0)
        {
            // The first tick restores at once; the next one only when a minute has passed.
            ASSERT_TRUE(pumpUntil([&] { return requestsTo(api, tokenPath) >= 2; }));
            const auto seen = requestsTo(api, tokenPath);
            // One second more than the minute between two rounds of periodic work, so the next
            // tick is due.
            now += 61;
            EXPECT_TRUE(pumpUntil([&] { return requestsTo(api, tokenPath) > seen; }));
            // The controller ends before the peer is reset. Otherwise a late request from its
            // worker could be counted in the next case, whose wait for two requests starts from
            // none.
            controller.reset();
            api.script("[]");
            kesp::HTTP::request(kesp::HTTP::Request(api.url("/_reset")));
        }
        EXPECT_EQ(published.last().status, AuthStatus::Offline);
        std::filesystem::remove(stateFile());
    }
}

// Two restores that find no session give the same state, and only a changed snapshot is published,
// so the second adds neither a publication nor a log line. Without a refresh token the drain sends
// nothing either, which leaves the request count at zero.
TEST_F(ControllerTest, NoStoredSessionSignsOutOnceWithTheAnonymousIdentity)
{
    auto controller = make();
    controller->bootstrap();
    controller->refreshSession();
    drain(*controller);
    ASSERT_EQ(published.size(), 1u);
    const auto signedOut = published.last();
    EXPECT_EQ(signedOut.status, AuthStatus::SignedOut);
    EXPECT_EQ(signedOut.error, "");
    EXPECT_EQ(signedOut.identity, analytics::anonymousIdentity());
    EXPECT_EQ(log.count("[auth] SignedOut"), 1);
    EXPECT_EQ(requestsTo(api, "/"), 0u);
}

// An adopted token takes two steps: the provider renews it, then the API answers for the session.
// The first step succeeds in each case here, so the second alone decides the state. Only the 401
// clears the file; a server error keeps it, since the credentials may still be good.
TEST_F(ControllerTest, EachSessionAnswerBecomesAState)
{
    struct Case
    {
        const char* name;
        std::string sessionScript;
        bool reachable;
        AuthStatus status;
        std::string error;
        bool keptStored;
        std::string errorCode; // of the auth_error event, "" for none
    };
    const Case cases[] = {
        {"authenticated", sessionFromToken, true, AuthStatus::Authenticated, "", true, ""},
        {"no profile yet", "[" + statusReply(404) + "]", true, AuthStatus::RegistrationRequired, "", true,
         ""},
        {"token refused", "[" + statusReply(401) + "]", true, AuthStatus::SignedOut,
         "the backend rejected the session token", false, "unauthorized"},
        {"server error, network up", "[" + statusReply(500, "down") + "]", true, AuthStatus::Offline,
         "session fetch failed (500): down", true, "backend_error"},
        {"server error, network down", "[" + statusReply(500, "down") + "]", false, AuthStatus::Offline, "",
         true, "backend_error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        api.script(tokenPath, "[" + refreshReply("refresh-2", 1) + "]");
        api.script(sessionPath, c.sessionScript);
        reachable = c.reachable;
        // The recorder and the publication list live through all cases of the test, so each case
        // measures growth from its own start.
        const auto eventsBefore = eventsNamed("auth_error").size();
        const auto before = published.size();
        auto controller = make();
        controller->adoptRefreshToken("adopted-refresh");
        ASSERT_TRUE(waitForStatus(c.status, before));
        // The state is published before the credentials are written; without this wait `stored()`
        // could still see the file as it was.
        drain(*controller);
        const auto state = controller->snapshot();
        EXPECT_EQ(state.error, c.error);
        EXPECT_EQ(stored(), c.keptStored);
        if (c.status == AuthStatus::Authenticated)
        {
            EXPECT_EQ(state.user.id, "u1");
            EXPECT_EQ(state.handle, "ann");
            EXPECT_EQ(state.availableChannels, (std::vector<std::string>{"stable", "beta"}));
            EXPECT_EQ(state.identity.userId, "u1");
            EXPECT_FALSE(state.idToken.token.empty());
        }
        if (c.status == AuthStatus::RegistrationRequired)
        {
            EXPECT_EQ(state.identity, analytics::anonymousIdentity());
        }
        if (c.errorCode.empty())
        {
            EXPECT_EQ(eventsNamed("auth_error").size(), eventsBefore);
        }
        else
        {
            // The timer's first restore of an Offline state may send one more.
            ASSERT_TRUE(pumpUntil([&] { return eventsNamed("auth_error").size() > eventsBefore; }));
            const auto event = eventsNamed("auth_error").back();
            EXPECT_EQ(property(event, "error_code"), c.errorCode);
            EXPECT_EQ(property(event, "context"), "session_fetch");
        }
        controller.reset();
        std::filesystem::remove(stateFile());
    }
}

// The maker's account id and the provider's uid are two names: an account whose id differs from its uid
// keeps its data across an offline restart, and one account's data never joins another account's tokens,
// in the published state or in the file.
TEST_F(ControllerTest, AnAccountsDataFollowsItsProviderUidWhateverItsAccountId)
{
    // u1's account id: its uid, another name, and the uid of the other account.
    const std::string accountIds[] = {"u1", "acct-u1", "u2"};
    // The id "u2" is the sharpest case. When tokens of uid "u2" arrive later, a comparison with
    // the account id would match and hand u1's data to the other account; only a comparison with
    // the kept uid drops it.
    for (const auto& accountId : accountIds)
    {
        SCOPED_TRACE("account id " + accountId);
        // The first piece leaves the object open after `"accountId":`; the quoted id and `}]`
        // complete it.
        const auto session = R"([{"fromToken":true,"handle":"ann","availableChannels":["stable","beta"],)"
                             R"("accountId":)" +
                             jsonString(accountId) + "}]";
        api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + "]");
        api.script(sessionPath, session);
        auto before = published.size();
        auto controller = make();
        controller->adoptRefreshToken("first");
        ASSERT_TRUE(waitForStatus(AuthStatus::Authenticated, before));
        drain(*controller);
        const auto signedIn = published.last();
        ASSERT_EQ(signedIn.user.id, accountId);
        auto file = TokenStore(kesp::FilePath(stateFile().string())).load();
        ASSERT_TRUE(file.has_value());
        // The file keeps the uid next to the account id, because after a restart it is the only
        // record of whose data this is.
        EXPECT_EQ(file->uid, "u1");
        ASSERT_TRUE(file->user.has_value());
        EXPECT_EQ(file->user->id, accountId);
        EXPECT_EQ(file->availableChannels, signedIn.availableChannels);
        EXPECT_EQ(file->identity, signedIn.identity);
        controller.reset();

        // A restart while the provider is busy: the account's own data, from the file.
        api.script(tokenPath, "[" + statusReply(503, R"({"error":{"message":"busy"}})") + "]");
        before = published.size();
        controller = make();
        controller->bootstrap();
        ASSERT_TRUE(waitForStatus(AuthStatus::Offline, before));
        auto offline = published.last();
        EXPECT_EQ(offline.user, signedIn.user);
        EXPECT_EQ(offline.handle, "ann");
        EXPECT_EQ(offline.availableChannels, signedIn.availableChannels);
        EXPECT_EQ(offline.identity, signedIn.identity);
        controller.reset();

        // The same after a restart whose session fetch fails: the token renews, the API is down.
        api.script(tokenPath, "[" + refreshReply("refresh-2", 2) + "]");
        // The renewal succeeds and the session fetch fails, so the offline state must combine new
        // tokens with user data from the file.
        api.script(sessionPath, "[" + statusReply(500, "down") + "]");
        before = published.size();
        controller = make();
        controller->bootstrap();
        ASSERT_TRUE(waitForStatus(AuthStatus::Offline, before));
        offline = published.last();
        EXPECT_EQ(offline.user, signedIn.user);
        EXPECT_EQ(offline.availableChannels, signedIn.availableChannels);
        EXPECT_EQ(offline.identity, signedIn.identity);
        drain(*controller);
        file = TokenStore(kesp::FilePath(stateFile().string())).load();
        ASSERT_TRUE(file.has_value());
        // The renewed refresh token is written although the session could not be fetched, and the
        // user data is written with it instead of being lost.
        EXPECT_EQ(file->refreshToken, "refresh-2");
        EXPECT_EQ(file->user, signedIn.user);

        // Another account's tokens whose session cannot be fetched: no user rather than the last one.
        settleFirstTick(*controller);
        // The first tick is over and the clock stands still, so this reply goes to the adoption
        // below and not to a restore by the timer. The session path still answers 500.
        api.script(tokenPath, "[" + refreshReply("refresh-b", 3, "u2") + "]");
        before = published.size();
        controller->adoptRefreshToken("second");
        ASSERT_TRUE(waitForStatus(AuthStatus::Offline, before));
        offline = published.last();
        // The tokens have moved on to u2 while the user data is empty: the two change together or
        // the data goes.
        EXPECT_EQ(offline.idToken.token, AuthEmulator::idTokenFor("u2", "u2@example.com", 3));
        EXPECT_EQ(offline.user, SessionUser{});
        EXPECT_EQ(offline.handle, "");
        EXPECT_FALSE(offline.availableChannels.has_value());
        EXPECT_NE(offline.identity.auth, analytics::AuthState::signedIn);
        drain(*controller);
        file = TokenStore(kesp::FilePath(stateFile().string())).load();
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->refreshToken, "refresh-b");
        EXPECT_EQ(file->uid, "u2");
        // The file follows the same rule. If u1's user were written beside u2's token, the next
        // offline start would show it as u2's.
        EXPECT_FALSE(file->user.has_value());
        EXPECT_FALSE(file->identity.has_value());
        controller.reset();

        // Signed in as u1, then a restore finds u2's file and a busy provider: u1's data goes.
        api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + "]");
        api.script(sessionPath, session);
        std::filesystem::remove(stateFile());
        before = published.size();
        controller = make();
        controller->adoptRefreshToken("first");
        ASSERT_TRUE(waitForStatus(AuthStatus::Authenticated, before));
        // u1's file is written after its state is published; u2's must come after it.
        drain(*controller);
        // Has no user, channels or identity, so anything of that kind in the state after the
        // restore could only be u1's.
        StoredSession other;
        other.refreshToken = "refresh-b";
        other.uid = "u2";
        // Written past the controller, which still holds u1's data in memory. The restore must
        // compare the uid in the file with the one its snapshot belongs to.
        TokenStore(kesp::FilePath(stateFile().string())).save(other);
        api.script(tokenPath, "[" + statusReply(503, R"({"error":{"message":"busy"}})") + "]");
        before = published.size();
        controller->refreshSession();
        ASSERT_TRUE(waitForStatus(AuthStatus::Offline, before));
        offline = published.last();
        EXPECT_EQ(offline.user, SessionUser{});
        EXPECT_FALSE(offline.availableChannels.has_value());
        EXPECT_NE(offline.identity.auth, analytics::AuthState::signedIn);
        controller.reset();
        std::filesystem::remove(stateFile());
    }
}

TEST_F(ControllerTest, AnAdoptedTokenAlreadyHeldOrEmptyDoesNothing)
{
    auto controller = signedIn();
    // The held token is the one the renewal returned, "refresh-1", and not "first", which was
    // handed in. One request in total shows that neither call reached the provider.
    controller->adoptRefreshToken("refresh-1");
    controller->adoptRefreshToken("");
    drain(*controller);
    EXPECT_EQ(requestsTo(api, tokenPath), 1u);
    EXPECT_EQ(published.statuses(), (std::vector<AuthStatus>{AuthStatus::Authenticated}));
}

TEST_F(ControllerTest, TheTokenIsRenewedWithin300SecondsOfItsExpiryAndNotBefore)
{
    auto controller = signedIn("," + refreshReply("refresh-2", 2));
    settleFirstTick(*controller);
    const auto held = controller->snapshot().idToken;
    const auto requests = requestsTo(api, tokenPath);
    const auto start = now.load();

    // No pumping in between, so the timer cannot renew alongside.
    now = held.expiresAtUnixSeconds - 301;
    EXPECT_EQ(controller->freshIdToken(), held);
    EXPECT_EQ(requestsTo(api, tokenPath), requests);

    // The held token serves while more than 300 s are left: at 301 it was returned without a
    // request, at exactly 300 it is renewed.
    now = held.expiresAtUnixSeconds - 300;
    const auto renewed = controller->freshIdToken();
    // Set back before the loop is pumped again. With the clock left near the old expiry, the timer
    // would find its next round due and add work of its own to the counts.
    now = start;
    EXPECT_EQ(requestsTo(api, tokenPath), requests + 1);
    EXPECT_NE(renewed.token, held.token);
    EXPECT_EQ(renewed.token, AuthEmulator::idTokenFor("u1", "u1@example.com", 2));
    EXPECT_EQ(controller->snapshot().idToken, renewed);
    // The new credentials are stored and reach the consumer from the worker, once, with no status change.
    ASSERT_TRUE(pumpUntil([&] { return published.last().idToken == renewed; }));
    drain(*controller);
    // The second publication differs from the first only in its tokens. The log still has one
    // Authenticated line, since the status did not change.
    EXPECT_EQ(published.statuses(),
              (std::vector<AuthStatus>{AuthStatus::Authenticated, AuthStatus::Authenticated}));
    EXPECT_EQ(TokenStore(kesp::FilePath(stateFile().string())).load()->refreshToken, "refresh-2");
    EXPECT_EQ(log.count("[auth] Authenticated"), 1);
}

TEST_F(ControllerTest, TheTimerRenewsATokenAboutToExpire)
{
    auto controller = signedIn("," + refreshReply("refresh-2", 2));
    settleFirstTick(*controller);
    const auto held = controller->snapshot().idToken;
    // Past the first tick's minute and within the renewal margin.
    now = held.expiresAtUnixSeconds - 100;
    // Nobody asks for a token here. Pumping lets the timer fire, and the renewal has to come from
    // its periodic work on the worker.
    ASSERT_TRUE(pumpUntil([&] { return published.last().idToken.token != held.token; }));
    EXPECT_EQ(published.last().status, AuthStatus::Authenticated);
}

TEST_F(ControllerTest, WithoutASessionCallsSendNothing)
{
    auto controller = make();
    // The controller was never told to restore or adopt, so it holds no refresh token and has
    // nothing to renew.
    EXPECT_EQ(controller->freshIdToken(), AuthToken{});
    const auto result = controller->call({"GET", "/api/anything", ""});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(result.error, "Not signed in.");
    EXPECT_EQ(requestsTo(api, "/"), 0u);
}

TEST_F(ControllerTest, CallsCarryTheBearerTokenAndAContentTypeOnlyWithABody)
{
    api.script("/api/echo", "[" + statusReply(409, R"({"error":"taken"})") + "]");
    auto controller = signedIn();
    const auto token = controller->snapshot().idToken.token;

    const auto empty = controller->call({"GET", "/api/echo?x=1", ""});
    // An HTTP error is still a reply: status and body are passed on as they came, and `error`
    // stays empty because it speaks only of missing replies.
    EXPECT_EQ(empty.status, 409);
    EXPECT_EQ(empty.body, R"({"error":"taken"})");
    EXPECT_EQ(empty.error, "");
    controller->call({"POST", "/api/echo", R"({"a":1})"});
    const auto requests = api.requests();
    ASSERT_GE(requests.size(), 2u);
    // Counted from the end because the peer has also recorded the sign-in. Both calls block this
    // thread without pumping, so the timer cannot put a request between them.
    const auto& sentEmpty = requests[requests.size() - 2];
    const auto& sentBody = requests.back();
    EXPECT_EQ(sentEmpty.method, "GET");
    EXPECT_EQ(sentEmpty.path, "/api/echo?x=1");
    EXPECT_EQ(kesp::HTTP::findHeader(sentEmpty.headers, "Authorization"), "Bearer " + token);
    EXPECT_FALSE(kesp::HTTP::hasHeader(sentEmpty.headers, "Content-Type"));
    EXPECT_EQ(sentBody.body, R"({"a":1})");
    EXPECT_EQ(kesp::HTTP::findHeader(sentBody.headers, "Content-Type"), "application/json");
}

TEST_F(ControllerTest, ACallWithoutAReplyAnswersTheTransportError)
{
    // The maker's API is a closed port: the session cannot be confirmed, but the tokens are held.
    apiBase = "http://" + closedHostAndPort();
    api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + "]");
    auto controller = make();
    controller->adoptRefreshToken("first");
    ASSERT_TRUE(waitForStatus(AuthStatus::Offline));
    const auto result = controller->call({"GET", "/api/anything", ""});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.body, "");
    // The wording comes from the transport, so only two things are checked: there is an error, and
    // it is not the one for a missing token, as a token was held and the request was tried.
    EXPECT_NE(result.error, "");
    EXPECT_NE(result.error, "Not signed in.");
}

TEST_F(ControllerTest, SignOutWinsOverARenewalInFlight)
{
    auto controller = signedIn();
    settleFirstTick(*controller);
    ASSERT_TRUE(stored());
    ASSERT_NE(Testing::Keyring::lookup(std::filesystem::absolute(stateFile()).lexically_normal().string()),
              "");

    // The renewal is held at the provider until the sign-out has been published.
    std::string held = "[" + refreshReply("refresh-late", 9) + "]";
    // The text ends in `}]`, so two characters from its end lies just inside the object: `[{...}]`
    // becomes `[{...,"hold":true}]`.
    held.insert(held.size() - 2, R"(,"hold":true)");
    api.script(tokenPath, held);
    const auto expiry = controller->snapshot().idToken.expiresAtUnixSeconds;
    now = expiry - 200;
    const auto requests = requestsTo(api, tokenPath);
    // Runs on a thread of its own because the call blocks until the provider answers. It does not
    // occupy the controller's worker, which stays free to sign out in the meantime.
    auto renewal = std::async(std::launch::async, [&] { return controller->freshIdToken(); });
    // Waited for without pumping: the timer would renew too, on the worker, ahead of the sign-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requestsTo(api, tokenPath) == requests && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stops here if the deadline passed first; signing out before the renewal is under way would
    // not test the race.
    ASSERT_GT(requestsTo(api, tokenPath), requests);
    controller->signOut();
    ASSERT_TRUE(waitForStatus(AuthStatus::SignedOut));
    api.release();
    // The late reply finds that the refresh token it renewed is no longer held. It is therefore
    // not stored or published, and the caller gets no token either.
    EXPECT_EQ(renewal.get(), AuthToken{});
    drain(*controller);

    EXPECT_EQ(published.last().status, AuthStatus::SignedOut);
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(Testing::Keyring::lookup(std::filesystem::absolute(stateFile()).lexically_normal().string()),
              "");
    EXPECT_EQ(controller->freshIdToken(), AuthToken{});
}

TEST_F(ControllerTest, SignOutAfterASignInEndsSignedOut)
{
    api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + "]");
    api.script(sessionPath, sessionFromToken);
    auto controller = make();
    controller->adoptRefreshToken("first");
    // Queued at once behind the adoption, without waiting for it. The worker finishes the sign-in,
    // including its write of the file, before it signs out, so the file cannot be written again
    // afterwards.
    controller->signOut();
    drain(*controller);
    EXPECT_EQ(published.statuses(),
              (std::vector<AuthStatus>{AuthStatus::Authenticated, AuthStatus::SignedOut}));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

// True once the thread sleeps in the kernel's futex wait, which is where a join blocks.
bool blockedInFutex(pid_t thread)
{
    // On Linux this file names the kernel function in which the thread sleeps. The test below
    // needs it to know that the destructor has begun to wait, which cannot be seen from outside in
    // any other way.
    std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
    std::string text;
    std::getline(wchan, text);
    return text.find("futex") != std::string::npos;
}

// A server that drips its answer never holds the controller's end: quitting cancels the request under way,
// of the identity provider and of the maker's API alike.
TEST_F(ControllerTest, DestructionEndsARequestWhoseServerDrips)
{
    enum class Start
    {
        adopt,
        restore,
        googleSignIn,
    };
    struct Case
    {
        const char* what;
        Start start;
        // Else the maker's API drips, after a renewal the provider answers.
        bool providerDrips;
        std::string path;
    } cases[] = {
        {"the renewal of an adopted token", Start::adopt, true, tokenPath},
        {"the renewal of the stored session", Start::restore, true, tokenPath},
        {"a sign-in with Google", Start::googleSignIn, true,
         "/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp"},
        {"the session request", Start::adopt, false, sessionPath},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Made before the controller in each round and so destroyed after it; the request under
        // way always has its server.
        kesp::Testing::DrippingPeer peer;
        if (c.providerDrips)
            provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", peer.hostAndPort());
        else
        {
            api.script(tokenPath, "[" + refreshReply("refresh-1", 1) + "]");
            apiBase = "http://" + peer.hostAndPort();
        }
        TokenStore store(kesp::FilePath(stateFile().string()));
        // Removes what an earlier case may have stored, so a restore by the timer cannot send a
        // renewal that the case did not ask for.
        store.clear();
        if (c.start == Start::restore)
            store.save({"kept", "u1", "", {}, {}, {}});
        auto controller = make();
        if (c.start == Start::adopt)
            controller->adoptRefreshToken("first");
        else if (c.start == Start::restore)
            controller->bootstrap();
        else
            controller->handleAuthResult({"google", "credential", "", "", ""});
        // The request must be under way before the controller goes. If it were still queued, the
        // destructor would just drop it and nothing would be cancelled.
        ASSERT_TRUE(peer.waitForRequest(c.path));
        const auto started = std::chrono::steady_clock::now();
        // The destructor waits for the worker's task, so the time it takes shows how fast the
        // request was ended.
        controller.reset();
        // The dripping answer would take over five hours; its request's budget alone is a minute and a half.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // Both addresses go back to the scripted peer, because the dripping one ends with this
        // round and the next case may need the provider to answer.
        provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", api.hostAndPort());
        apiBase.clear();
    }
}

TEST_F(ControllerTest, DestructionDropsQueuedTasks)
{
    // The first publication holds the worker until the destructor waits for it.
    std::promise<void> letGo;
    // Shared, so each publication can wait on it: were a dropped task to run after all, its
    // callback would pass straight through and be counted.
    auto released = letGo.get_future().share();
    AuthControllerConfig config;
    config.apiBaseUrl = api.url();
    config.stateFilePath = kesp::FilePath(stateFile().string());
    std::atomic<int> calls{0};
    auto controller = std::make_unique<AuthController>(std::move(config),
                                                       [&](const AuthSnapshot&)
                                                       {
                                                           ++calls;
                                                           released.wait();
                                                       });
    controller->bootstrap();
    ASSERT_TRUE(pumpUntil([&] { return calls.load() == 1; }));
    // Saved while the worker is held in its first callback. It gives both queued tasks something
    // visible to do: the restore would send a request, the sign-out would delete this file.
    TokenStore(kesp::FilePath(stateFile().string())).save(storedAnn("queued"));
    controller->refreshSession();
    controller->signOut();
    const pid_t self = ::gettid();
    // Needs a second thread, as this one is about to block in the destructor. Releasing the worker
    // any earlier would let it take the queued restore before it was told to stop.
    std::thread releaser(
        [&]
        {
            while (!blockedInFutex(self))
                std::this_thread::yield();
            letGo.set_value();
        });
    controller.reset();
    releaser.join();
    EXPECT_EQ(calls.load(), 1);
    // The file is still there, so the sign-out did not run; no request below means the restore did
    // not either.
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(requestsTo(api, "/"), 0u);
}

// The identity provider's own emulator behind the controller.
class ControllerAtTheEmulator : public ControllerTest
{
protected:
    // Does not call the base version, which would point the provider at the scripted peer. The
    // maker's API remains that peer. The skip leaves SetUp at once, so the null pointer is not
    // used.
    void SetUp() override
    {
        std::string why;
        emulator = AuthEmulator::shared(why);
        if (!emulator)
            GTEST_SKIP() << why;
        // The emulator is shared between tests, so accounts left by an earlier one are removed
        // first.
        emulator->reset();
        provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
    }

    AuthEmulator* emulator = nullptr;
};

TEST_F(ControllerAtTheEmulator, ADeletedUsersStoredSessionIsRejectedAndCleared)
{
    // A client of the test's own signs in, which yields a refresh token that the emulator really
    // issued. Only then does the later refusal come from the deleted account and not from a token
    // it never knew.
    const auto signedIn = FirebaseTokenClient("k").signInWithGoogleCredential(
        AuthEmulator::googleIdToken("gone", "gone@example.com"));
    ASSERT_TRUE(signedIn.tokens);
    TokenStore(kesp::FilePath(stateFile().string())).save(storedAnn(signedIn.tokens->refreshToken));
    emulator->deleteAccount(signedIn.tokens->uid);

    auto controller = make();
    controller->bootstrap();
    ASSERT_TRUE(waitForStatus(AuthStatus::SignedOut));
    EXPECT_EQ(published.last().error, "the stored session was rejected — sign in again");
    EXPECT_EQ(published.last().identity, analytics::anonymousIdentity());
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    ASSERT_TRUE(pumpUntil([&] { return eventsNamed("auth_error").size() == 1; }));
    const auto event = eventsNamed("auth_error").front();
    EXPECT_EQ(property(event, "error_code"), "rejected");
    EXPECT_EQ(property(event, "context"), "session_restore");
    EXPECT_EQ(property(event, "user_message"), "the stored session was rejected — sign in again");
    // The user sees a fixed sentence, while the event also carries the provider's status. A 400
    // refuses the session for good and clears it, unlike the 429 and 503 above, which keep it.
    EXPECT_EQ(property(event, "raw_message").rfind("token refresh failed (400): ", 0), 0u);
}

// Both inputs are malformed on purpose, so the provider refuses them. A failed attempt publishes
// exactly two snapshots: Authenticating, then the earlier status again, now with the error.
TEST_F(ControllerTest, AFailedSignInReturnsToTheStateBeforeIt)
{
    struct Case
    {
        const char* name;
        AuthResult result;
        std::string context;
        bool emailLinkEvent;
    };
    const Case cases[] = {
        {"google", {"google", "{not json", "", "", ""}, "google_signin", false},
        {"e-mail link",
         {"email-link", "", "a@example.com", "https://x/?mode=signIn", ""},
         "email_link_complete",
         true},
    };
    auto controller = make();
    controller->bootstrap();
    // Sets the state to return to, and gets the first SignedOut out of the way before publications
    // are counted.
    ASSERT_TRUE(waitForStatus(AuthStatus::SignedOut));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = published.size();
        const auto errorsBefore = eventsNamed("auth_error").size();
        controller->handleAuthResult(c.result);
        drain(*controller);
        const auto all = published.all();
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before].status, AuthStatus::Authenticating);
        EXPECT_EQ(all[before + 1].status, AuthStatus::SignedOut);
        EXPECT_NE(all[before + 1].error, "");
        ASSERT_TRUE(pumpUntil([&] { return eventsNamed("auth_error").size() > errorsBefore; }));
        EXPECT_EQ(property(eventsNamed("auth_error").back(), "context"), c.context);
        EXPECT_EQ(property(eventsNamed("auth_error").back(), "error_code"), "rejected");
        if (c.emailLinkEvent)
        {
            ASSERT_TRUE(pumpUntil([&] { return !eventsNamed("email_link_callback_completed").empty(); }));
            const auto completed = eventsNamed("email_link_callback_completed").back();
            EXPECT_EQ(property(completed, "result"), "error");
            // The event repeats the published error word for word, so the user's message and the
            // recorded one agree.
            EXPECT_EQ(property(completed, "error_message"), all[before + 1].error);
        }
    }
    // Results that are not sign-ins change nothing.
    const auto before = published.size();
    // Both kinds come with an error text, yet neither is "google" or "email-link", so not even an
    // Authenticating state may appear.
    controller->handleAuthResult({"timeout", "", "", "", "Native browser auth timed out"});
    controller->handleAuthResult({"error", "", "", "", "Failed to bind native-browser-auth server"});
    drain(*controller);
    EXPECT_EQ(published.size(), before);
}

} // namespace
} // namespace ostrel
