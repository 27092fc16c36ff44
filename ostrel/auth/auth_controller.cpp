/*
 * Keeps one sign-in session current by running sign-in, restore, renewal and sign-out as tasks on
 * a single worker thread, so those tasks never overlap. Public entry points mostly just queue a
 * task, while the blocking freshIdToken() and call() do their network work on the calling thread.
 * The state shared across threads (current, currentUid, heldRefreshToken) is guarded by
 * stateMutex, which is released before a request or callback starts. A task usually trades a
 * refresh token for new tokens, saves them, fetches the backend session and publishes a snapshot.
 * The delivered snapshot has no lock because just the worker's tasks touch it.
 */
#include "ostrel/auth/auth_controller.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/core/reachability.h"

#include <cassert>
#include <exception>

namespace ostrel
{

namespace
{

constexpr std::int64_t renewalMarginSeconds = 300;
constexpr std::int64_t periodicWorkSeconds = 60;
constexpr int reachabilityLimitMs = 1500;
// Far beyond what a page or the timer ever queues; a flood past it is dropped rather than held.
constexpr std::size_t maxQueuedTasks = 1024;

const std::string storedSessionRejected = "the stored session was rejected — sign in again";
const std::string backendRejected = "the backend rejected the session token";

// Any failure other than an explicit rejection is reported as a network error.
AuthErrorCode errorCodeFor(FirebaseFailure failure)
{
    return failure == FirebaseFailure::rejected ? AuthErrorCode::rejected : AuthErrorCode::network;
}

} // namespace

// An empty clock falls back to nowUnixSeconds. Both clients receive the address of stopRequests,
// which is how the destructor can interrupt a request in progress.
AuthController::AuthController(AuthControllerConfig configIn, SnapshotCallback onSnapshotIn, Clock clockIn)
    : config(std::move(configIn)), onSnapshot(std::move(onSnapshotIn)),
      clock(clockIn ? std::move(clockIn) : Clock(nowUnixSeconds)), tokenClient(config.firebaseApiKey, &stopRequests),
      sessionClient(config.apiBaseUrl, &stopRequests), tokenStore(config.stateFilePath), worker([this] { workerLoop(); }),
      tickTimer([this] { tick(); }, 1)
{
}

AuthController::~AuthController()
{
    {
        // The flag is set under queueMutex so the worker can't miss it between testing its wait
        // condition and going to sleep. Tasks still queued at this point are discarded, and their
        // done callbacks never run.
        std::lock_guard lock(queueMutex);
        stopping = true;
    }
    // The request under way ends at once instead of at its budget, so quitting never waits on the network.
    stopRequests.cancel = true;
    tasksReady.notify_all();
    if (worker.joinable())
        worker.join();
}

void AuthController::bootstrap()
{
    enqueue([this] { restoreFromStore(); });
}

void AuthController::refreshSession()
{
    enqueue([this] { restoreFromStore(); });
}

void AuthController::signOut()
{
    enqueue(
        [this]
        {
            tokenStore.clear();
            publishSignedOut("");
        });
}

void AuthController::handleAuthResult(const AuthResult& result)
{
    // Other result types are ignored without a snapshot or an error. The result is captured by
    // value because the caller's reference may be gone when the worker gets to it.
    if (result.type != "google" && result.type != "email-link")
        return;
    enqueue([this, result] { signIn(result); });
}

void AuthController::adoptRefreshToken(const std::string& refreshToken)
{
    if (refreshToken.empty())
        return;
    enqueue([this, refreshToken] { adopt(refreshToken); });
}

std::optional<AuthToken> AuthController::heldIdToken() const
{
    std::lock_guard lock(stateMutex);
    // A token counts as expired 300 seconds early, so a caller has time to use it. With an expiry
    // of 10000, it is returned at 9699 but not at 9700.
    if (current.idToken.token.empty() || clock() + renewalMarginSeconds >= current.idToken.expiresAtUnixSeconds)
        return std::nullopt;
    return current.idToken;
}

// Returns the held token if it has enough life left, otherwise blocks on a renewal. An empty token
// means there is no session or the renewal failed. It can run on any thread, so the refresh token
// is copied under the lock and compared again after the request.
AuthToken AuthController::freshIdToken()
{
    if (auto held = heldIdToken())
        return *held;
    std::string renewing;
    {
        std::lock_guard lock(stateMutex);
        renewing = heldRefreshToken;
    }
    if (renewing.empty())
        return {};
    const auto renewed = tokenClient.refresh(renewing);
    if (!renewed.tokens)
        return {};
    const auto& tokens = *renewed.tokens;
    AuthToken token;
    {
        std::lock_guard lock(stateMutex);
        // A sign-out or a new session while the request was out wins: the renewal is dropped.
        if (heldRefreshToken != renewing)
            return heldRefreshToken.empty() ? AuthToken{} : current.idToken;
        current.idToken = {tokens.idToken, tokens.expiresAt};
        heldRefreshToken = tokens.refreshToken;
        token = current.idToken;
    }
    // Saving and notifying are left to the worker, since this may be another thread and delivered
    // belongs to the worker. The caller can therefore have the new token before onSnapshot reports
    // it.
    enqueue([this, tokens] { publishRenewal(tokens); });
    return token;
}

void AuthController::freshIdToken(std::function<void(AuthToken)> done)
{
    assert(done);
    // The callback runs on the worker thread, so a slow one holds up the tasks behind it. It
    // receives an empty token on failure.
    enqueue([this, done = std::move(done)] { done(freshIdToken()); });
}

// Status 0 means no HTTP reply was obtained, and the error text says why. Any other status,
// including 401 or 500, is returned with its body and an empty error, leaving its meaning to the
// caller.
AuthController::BackendResult AuthController::call(const BackendCall& request)
{
    const auto token = freshIdToken();
    if (token.token.empty())
        return {0, "", "Not signed in."};
    kesp::HTTP::Request http(config.apiBaseUrl + request.path);
    http.method = request.method;
    http.body = request.body;
    http.headers["Authorization"] = "Bearer " + token.token;
    if (!request.body.empty())
        http.headers["Content-Type"] = "application/json";
    boundSignInRequest(http, &stopRequests);
    const auto reply = kesp::HTTP::performRequest(http);
    if (reply.status != 0)
        return {reply.status, reply.body, ""};
    return {0, "", reply.error.empty() ? "The request did not complete." : reply.error};
}

void AuthController::call(BackendCall request, std::function<void(BackendResult)> done)
{
    assert(done);
    enqueue([this, request = std::move(request), done = std::move(done)] { done(call(request)); });
}

AuthSnapshot AuthController::snapshot() const
{
    std::lock_guard lock(stateMutex);
    return current;
}

// A task refused because the queue is full is only logged, so a done callback inside it is not
// called.
void AuthController::enqueue(std::function<void()> task)
{
    {
        std::lock_guard lock(queueMutex);
        if (tasks.size() >= maxQueuedTasks)
        {
            kesp::log("[auth] too much sign-in work queued — a request was dropped");
            return;
        }
        tasks.push_back(std::move(task));
    }
    tasksReady.notify_one();
}

void AuthController::workerLoop()
{
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock lock(queueMutex);
            tasksReady.wait(lock, [this] { return stopping || !tasks.empty(); });
            // Stopping is tested before the queue, so shutdown doesn't work through the remaining
            // tasks.
            if (stopping)
                return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // An exception leaving a thread's function would terminate the process, so a failing task
        // is logged and the loop moves on to the next.
        try
        {
            task();
        }
        catch (const std::exception& error)
        {
            kesp::log("[auth] a sign-in task failed: ", kesp::textForLog(error.what()));
        }
        catch (...)
        {
            kesp::log("[auth] a sign-in task failed");
        }
    }
}

void AuthController::tick()
{
    const auto now = clock();
    if (now < nextTickAt.load())
        return;
    // Queued checks are spaced by at least 60 seconds: after one at 1000, calls up to 1059 return
    // early. The deadline moves before the task runs, so a slow task doesn't cause a check on each
    // timer call.
    nextTickAt.exchange(now + periodicWorkSeconds);
    enqueue([this] { runTick(); });
}

void AuthController::runTick()
{
    AuthStatus status;
    std::int64_t expiry;
    {
        std::lock_guard lock(stateMutex);
        status = current.status;
        expiry = current.idToken.expiresAtUnixSeconds;
    }
    // Offline retries the whole restore, which can bring the session back without user action. An
    // authenticated session is renewed once inside the 300-second margin, which leaves room for
    // further attempts if one fails. Other statuses need no periodic work.
    if (status == AuthStatus::Offline)
        restoreFromStore();
    else if (status == AuthStatus::Authenticated && clock() + renewalMarginSeconds >= expiry)
        (void)freshIdToken();
}

// Turns the saved refresh token into a live session. A rejected token ends the session and clears
// the store, while any other failure keeps the file and publishes Offline, so runTick() can try
// again.
void AuthController::restoreFromStore()
{
    const auto stored = tokenStore.load();
    if (!stored)
    {
        publishSignedOut("");
        return;
    }
    const auto renewed = tokenClient.refresh(stored->refreshToken);
    if (renewed.tokens)
    {
        auto tokens = *renewed.tokens;
        if (tokens.email.empty())
            tokens.email = stored->email;
        // Saved before the session fetch, so the newest refresh token is kept even if the backend
        // can't be reached.
        persistCredentials(tokens, "");
        establishSession(tokens);
        return;
    }
    if (renewed.failure == FirebaseFailure::rejected)
    {
        analytics::sendEventAsync(AuthError{AuthErrorCode::rejected, AuthErrorContext::session_restore,
                                            storedSessionRejected, renewed.message});
        tokenStore.clear();
        publishSignedOut(storedSessionRejected);
        return;
    }
    // Without a network the error is left empty, and the Offline status alone describes the
    // situation.
    publishOffline(networkReachable() ? renewed.message : "", stored->uid);
}

void AuthController::establishSession(const FirebaseTokens& tokens)
{
    auto working = tokens;
    // Handed to the session client to obtain another ID token during the fetch. It captures locals
    // by reference, so it must not be used after fetch() returns. Success replaces working and
    // saves it at once; failure leaves working untouched.
    const auto reMint = [&]() -> std::optional<std::string>
    {
        const auto renewed = tokenClient.refresh(working.refreshToken);
        if (!renewed.tokens)
            return std::nullopt;
        working = *renewed.tokens;
        if (working.email.empty())
            working.email = tokens.email;
        persistCredentials(working, tokens.email);
        return working.idToken;
    };
    const auto fetched = sessionClient.fetch(working.idToken, reMint);

    AuthSnapshot next;
    // Built after the fetch because reMint may have replaced the tokens in working.
    next.idToken = {working.idToken, working.expiresAt};
    switch (fetched.kind)
    {
    case SessionFetchKind::authenticated:
        next.status = AuthStatus::Authenticated;
        next.user = fetched.user;
        next.handle = fetched.handle;
        next.availableChannels = fetched.availableChannels;
        next.identity = fetched.identity;
        break;
    case SessionFetchKind::registrationRequired:
        next.status = AuthStatus::RegistrationRequired;
        next.user.email = working.email;
        next.identity = analytics::anonymousIdentity();
        break;
    case SessionFetchKind::rejected:
        analytics::sendEventAsync(AuthError{AuthErrorCode::unauthorized, AuthErrorContext::session_fetch,
                                            backendRejected, fetched.error});
        // Clearing the store keeps the next restore from retrying a session the backend refused.
        tokenStore.clear();
        publishSignedOut(backendRejected);
        return;
    case SessionFetchKind::failed:
        analytics::sendEventAsync(AuthError{AuthErrorCode::backend_error, AuthErrorContext::session_fetch,
                                            fetched.error, fetched.error});
        next.status = AuthStatus::Offline;
        next.error = networkReachable() ? fetched.error : "";
        // A failed fetch says nothing about the user, so details last known for this uid fill the
        // snapshot.
        assumeLastKnownSession(next, working.uid);
        break;
    }
    {
        std::lock_guard lock(stateMutex);
        // Reached for registration-required and offline outcomes too, so freshIdToken() can renew
        // in those states as well.
        heldRefreshToken = working.refreshToken;
    }
    publish(next, working.uid);
    // Saved again after publishing because persistCredentials() takes user details from the
    // current snapshot. The earlier save could only carry over what was known before this fetch.
    if (next.status == AuthStatus::Authenticated)
        persistCredentials(working, tokens.email);
}

void AuthController::signIn(const AuthResult& result)
{
    // Kept so a failed attempt can put back the earlier state: someone already signed in stays
    // signed in, with the failure message added.
    AuthSnapshot previous;
    {
        std::lock_guard lock(stateMutex);
        previous = current;
    }
    publishStatus(AuthStatus::Authenticating);
    const bool emailLink = result.type == "email-link";
    const auto signedIn = emailLink ? tokenClient.signInWithEmailLink(result.email, result.linkHref)
                                    : tokenClient.signInWithGoogleCredential(result.credential);
    if (signedIn.tokens)
    {
        persistCredentials(*signedIn.tokens, "");
        establishSession(*signedIn.tokens);
        if (!emailLink)
            return;
        // establishSession() returns nothing, so its outcome is read from the snapshot it
        // published.
        const auto outcome = snapshot();
        EmailLinkCallbackCompleted completed;
        if (outcome.status == AuthStatus::Authenticated)
            completed.result = EmailLinkCallbackResult::success;
        else if (outcome.status == AuthStatus::RegistrationRequired)
            completed.result = EmailLinkCallbackResult::redirect_to_signup;
        else
        {
            completed.result = EmailLinkCallbackResult::error;
            if (!outcome.error.empty())
                completed.error_message = outcome.error;
        }
        analytics::sendEventAsync(std::move(completed));
        return;
    }
    analytics::sendEventAsync(
        AuthError{errorCodeFor(signedIn.failure),
                  emailLink ? AuthErrorContext::email_link_complete : AuthErrorContext::google_signin,
                  signedIn.message, signedIn.message});
    if (emailLink)
        analytics::sendEventAsync(
            EmailLinkCallbackCompleted{EmailLinkCallbackResult::error, signedIn.message});
    previous.error = signedIn.message;
    publish(previous);
}

void AuthController::adopt(const std::string& refreshToken)
{
    {
        std::lock_guard lock(stateMutex);
        // Adopting the token already in use would only repeat the renewal and session fetch.
        if (refreshToken == heldRefreshToken)
            return;
    }
    const auto renewed = tokenClient.refresh(refreshToken);
    // Failure leaves the current session and the stored one as they were.
    if (!renewed.tokens)
    {
        kesp::log("[auth] adoptSession failed: ", kesp::textForLog(renewed.message));
        return;
    }
    persistCredentials(*renewed.tokens, "");
    establishSession(*renewed.tokens);
}

void AuthController::persistCredentials(const FirebaseTokens& tokens, const std::string& fallbackEmail)
{
    StoredSession session;
    session.refreshToken = tokens.refreshToken;
    session.uid = tokens.uid;
    session.email = tokens.email.empty() ? fallbackEmail : tokens.email;
    // The saved record is built from scratch, so known user details are copied in. Otherwise a
    // plain token renewal would save a session without them.
    if (const auto known = lastKnownSession(tokens.uid))
    {
        session.user = known->user;
        session.availableChannels = known->availableChannels;
        session.identity = known->identity;
    }
    tokenStore.save(session);
}

// Finishes a renewal that freshIdToken() has already written into current. publish() can't do
// this, since it would find the snapshot equal to current and return without notifying; the
// comparison here is with delivered instead.
void AuthController::publishRenewal(const FirebaseTokens& tokens)
{
    AuthSnapshot renewed;
    {
        std::lock_guard lock(stateMutex);
        // Signed out, or renewed again, since this renewal was taken: its credentials are not the session's.
        if (heldRefreshToken != tokens.refreshToken)
            return;
        renewed = current;
    }
    // Done before the delivered check, because the new refresh token must reach the store even
    // when no notification is needed.
    persistCredentials(tokens, renewed.user.email.value_or(""));
    // A publication queued in between may already have carried the new token.
    if (renewed == delivered)
        return;
    delivered = renewed;
    if (onSnapshot)
        onSnapshot(renewed);
}

void AuthController::publish(const AuthSnapshot& snapshot, const std::optional<std::string>& owner)
{
    {
        std::lock_guard lock(stateMutex);
        // No owner leaves currentUid alone, while an empty string clears it. This comes before the
        // equality test so the uid is updated even if the snapshot is unchanged.
        if (owner)
            currentUid = *owner;
        if (snapshot == current)
            return;
        current = snapshot;
    }
    kesp::log("[auth] ", describe(snapshot.status));
    delivered = snapshot;
    // Called with stateMutex released, so the callback can use snapshot() or other methods that
    // take it.
    if (onSnapshot)
        onSnapshot(snapshot);
}

void AuthController::publishStatus(AuthStatus status)
{
    auto next = snapshot();
    // The user, token and other fields carry over; only the status and error change.
    next.status = status;
    next.error.clear();
    publish(next);
}

void AuthController::publishSignedOut(const std::string& error)
{
    {
        std::lock_guard lock(stateMutex);
        // Cleared before the snapshot is replaced. In the other order, a renewal finishing in
        // between would still match and write its ID token into the signed-out state.
        heldRefreshToken.clear();
    }
    AuthSnapshot signedOut;
    signedOut.status = AuthStatus::SignedOut;
    signedOut.identity = analytics::anonymousIdentity();
    signedOut.error = error;
    publish(signedOut, std::string());
}

void AuthController::publishOffline(const std::string& error, const std::string& uid)
{
    AuthSnapshot next;
    std::string owner;
    {
        std::lock_guard lock(stateMutex);
        next = current;
        owner = currentUid;
    }
    next.status = AuthStatus::Offline;
    next.error = error;
    // The current snapshot describes a different user, so those details are dropped before looking
    // up what is known about this uid. For the same uid they stay visible while offline.
    if (owner != uid)
    {
        next.user = {};
        next.handle.clear();
        next.availableChannels.reset();
        next.identity = {};
    }
    assumeLastKnownSession(next, uid);
    publish(next, uid);
}

void AuthController::assumeLastKnownSession(AuthSnapshot& snapshot, const std::string& uid)
{
    // A snapshot that already has a signed-in identity keeps its own details. If nothing is known
    // for the uid, the snapshot is left unchanged.
    if (snapshot.identity.auth == analytics::AuthState::signedIn)
        return;
    if (const auto known = lastKnownSession(uid))
    {
        snapshot.user = known->user;
        snapshot.availableChannels = known->availableChannels;
        snapshot.identity = known->identity;
        snapshot.handle = known->user.handle;
    }
}

// Looks in memory first, then in the store, and accepts details only if they belong to the given
// uid. If "b" is current and "a" is asked for, memory is skipped and the file is used only if it
// was saved for "a".
std::optional<AuthController::LastKnown> AuthController::lastKnownSession(const std::string& uid)
{
    // An empty uid would otherwise match the empty currentUid left by a sign-out.
    if (uid.empty())
        return std::nullopt;
    AuthSnapshot copy;
    std::string owner;
    {
        std::lock_guard lock(stateMutex);
        copy = current;
        owner = currentUid;
    }
    if (copy.identity.auth == analytics::AuthState::signedIn && analytics::isCoherent(copy.identity) &&
        owner == uid)
        return LastKnown{copy.user, copy.availableChannels, copy.identity};
    // The file's data was written with the tokens of its own uid only.
    const auto stored = tokenStore.load();
    if (stored && stored->user && stored->identity && stored->uid == uid)
        return LastKnown{*stored->user, stored->availableChannels, *stored->identity};
    return std::nullopt;
}

bool AuthController::networkReachable() const
{
    // A configured probe replaces the built-in check entirely, including its time limit.
    return config.networkProbe ? config.networkProbe() : isNetworkReachable(reachabilityLimitMs);
}

} // namespace ostrel
