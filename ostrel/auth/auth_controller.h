// The hub's sign-in state machine: it restores the stored session, turns browser sign-in results and adopted
// refresh tokens into sessions with the maker's API, keeps the ID token fresh, signs out, and publishes every
// changed `AuthSnapshot` to one callback. The page API owns the one controller of the process.
//
//     AuthController controller(config, [](const AuthSnapshot& s) { post(copy(s)); });
//     controller.bootstrap();                       // later: SignedOut, Authenticated or Offline
//     controller.freshIdToken([](AuthToken t) { reply(t); });   // on the worker
//
// All slow work (identity provider, maker's API, the session file) runs on one worker thread, in the order
// it was asked for. The snapshot callback is called on that worker only, one call at a time, in order; it
// must copy what it keeps. A token renewal never undoes a sign-out: it writes back only while the refresh
// token it renewed is still the one held.
#pragma once

#include "kesp/core/threads.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/auth/records.h"
#include "ostrel/auth/session_client.h"
#include "ostrel/auth/token_store.h"
#include "quor/reflector.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel
{

// Analytics events of the controller; the snake_case members are the event's properties.
enum class AuthErrorCode : std::int32_t
{
    network,
    rejected,
    unauthorized,
    backend_error,
};

enum class AuthErrorContext : std::int32_t
{
    google_signin,
    email_link_complete,
    session_fetch,
    session_restore,
};

struct AuthError
{
    static constexpr const char* eventName = "auth_error";
    AuthErrorCode error_code = AuthErrorCode::network;
    AuthErrorContext context = AuthErrorContext::google_signin;
    std::string user_message;
    std::string raw_message;
};
QUOR_RECORD(AuthError, error_code, context, user_message, raw_message)

enum class EmailLinkCallbackResult : std::int32_t
{
    success,
    redirect_to_signup,
    error,
};

struct EmailLinkCallbackCompleted
{
    static constexpr const char* eventName = "email_link_callback_completed";
    EmailLinkCallbackResult result = EmailLinkCallbackResult::success;
    std::optional<std::string> error_message;
};
QUOR_RECORD(EmailLinkCallbackCompleted, result, error_message)

class AuthController
{
public:
    using SnapshotCallback = std::function<void(const AuthSnapshot&)>;
    // Unix seconds; the one clock of token expiry and of the periodic work.
    using Clock = std::function<std::int64_t()>;

    // An authenticated request to the maker's API; `path` (with its query) is appended to the API base.
    struct BackendCall
    {
        std::string method;
        std::string path;
        // JSON text; empty sends no body and no Content-Type.
        std::string body;
    };

    struct BackendResult
    {
        // 0 when no reply arrived; then `error` says why.
        std::int32_t status = 0;
        std::string body;
        std::string error;
    };

    // Message thread. Starts the worker and the one-second timer; touches no file and no network. Throws
    // std::system_error when the worker thread cannot be made.
    AuthController(AuthControllerConfig config, SnapshotCallback onSnapshot, Clock clock = nowUnixSeconds);
    // Message thread. Waits for the task in progress; queued tasks never run, and no callback comes after.
    ~AuthController();
    AuthController(const AuthController&) = delete;
    AuthController& operator=(const AuthController&) = delete;

    // Each only queues work for the worker. bootstrap and refreshSession restore the stored session.
    void bootstrap();
    void refreshSession();
    // Clears the stored session (file and keyring), then publishes SignedOut.
    void signOut();
    // Acts on "google" and "email-link" results only; others are ignored.
    void handleAuthResult(const AuthResult& result);
    // An empty token is ignored.
    void adoptRefreshToken(const std::string& refreshToken);

    // Any thread but the worker's callers may block here on the identity provider: the held ID token while
    // more than 300 s of it are left, else a renewed one; an empty token when none can be had.
    AuthToken freshIdToken();
    // Queues the same on the worker and calls `done` (not empty) there with the token.
    void freshIdToken(std::function<void(AuthToken)> done);
    // Any thread, never blocking: the held ID token while more than 300 s of it are left, else nothing.
    std::optional<AuthToken> heldIdToken() const;

    // Caller's thread, blocking: the request with "Authorization: Bearer <ID token>". Without a token, status
    // 0 and "Not signed in." without any request.
    BackendResult call(const BackendCall& request);
    // Queues the same on the worker and calls `done` (not empty) there with the result.
    void call(BackendCall request, std::function<void(BackendResult)> done);

    // Any thread: a copy of the last published snapshot.
    AuthSnapshot snapshot() const;

private:
    struct LastKnown
    {
        SessionUser user;
        std::optional<std::vector<std::string>> availableChannels;
        analytics::Identity identity;
    };

    void enqueue(std::function<void()> task);
    void workerLoop();
    void tick();
    void runTick();
    void restoreFromStore();
    void establishSession(const FirebaseTokens& tokens);
    void signIn(const AuthResult& result);
    void adopt(const std::string& refreshToken);
    void persistCredentials(const FirebaseTokens& tokens, const std::string& fallbackEmail);
    void publishRenewal(const FirebaseTokens& tokens);
    // `owner`, when given, is the provider uid whose session data the snapshot holds from now on.
    void publish(const AuthSnapshot& snapshot, const std::optional<std::string>& owner = std::nullopt);
    void publishStatus(AuthStatus status);
    void publishSignedOut(const std::string& error);
    // Offline for the account `uid`: what the snapshot holds of another account is dropped.
    void publishOffline(const std::string& error, const std::string& uid);
    void assumeLastKnownSession(AuthSnapshot& snapshot, const std::string& uid);
    // The last known session data of the account `uid` alone: data of another account never joins its
    // tokens, in the published state or in the file.
    std::optional<LastKnown> lastKnownSession(const std::string& uid);
    bool networkReachable() const;

    AuthControllerConfig config;
    SnapshotCallback onSnapshot;
    Clock clock;
    // Set when the controller goes: every request of its clients ends then.
    kesp::HTTP::DownloadProgress stopRequests;
    FirebaseTokenClient tokenClient;
    OstrelSessionClient sessionClient;
    TokenStore tokenStore;

    mutable std::mutex stateMutex;
    AuthSnapshot current;
    // The provider uid the session data of `current` belongs to; the maker's account id in `current.user`
    // is another name and never stands for it.
    std::string currentUid;
    std::string heldRefreshToken;

    // Worker only: what the callback was last given.
    AuthSnapshot delivered;

    std::mutex queueMutex;
    std::condition_variable tasksReady;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread worker;

    // Message thread only: before this time the timer queues no periodic work.
    std::atomic<std::int64_t> nextTickAt{0};
    // Declared last, so it stops before anything it reaches goes.
    kesp::Threads::Timer tickTimer;
};

} // namespace ostrel
