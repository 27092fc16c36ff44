// The page's door to sign-in and the account: starting and cancelling the browser sign-in, the sign-in
// state, ID tokens, handing over a refresh token, signing out, and the handle check, registration and
// consent at the maker's API. The hub's API aggregate holds one as its member `auth`; the application
// creates the controller through it once at start-up.
//
//     struct HubApi { ostrel::AuthApi auth; };
//     void reflectApi(Quor::ApiReflector& r, HubApi& h) { r.api(h.auth, "auth"); }
//     auto* controller = hub.auth.createController(config, [](const AuthSnapshot& s) { post(copy(s)); });
//     bridge.dispatchAsync("auth.getState", {}, done);     // {"status":"SignedOut","user":null,...}
//     hub.auth.stateChanged.raise(toAuthStateResponse(snapshot));   // the page hears auth.stateChanged
//
// Every command starts on the message thread and none waits there on a server: checkHandle, registerAccount,
// postConsent and a getIdToken that must renew the token answer from the controller's worker once the
// maker's API or the identity provider has, so that the thread keeps taking the user's keys meanwhile.
// Failures are reply records, never throws.
#pragma once

#include "ostrel/auth/auth_controller.h"
#include "ostrel/auth/bounce_page.h"
#include "ostrel/auth/native_browser_auth.h"
#include "ostrel/auth/records.h"
#include "quor/bridge.h"
#include "quor/reflector.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel
{

// The page's view of the sign-in state: the reply of auth.getState and the payload of auth.stateChanged.
struct AuthStateResponse
{
    // "Booting", "Authenticating", "SignedOut", "Authenticated", "RegistrationRequired" or "Offline".
    std::string status;
    std::string userId;
    std::string handle;
    // "" when there is none, never null.
    std::string email;
    std::optional<SessionUser> user;
    std::optional<std::vector<std::string>> availableChannels;
    std::string error;
};
QUOR_RECORD(AuthStateResponse, status, userId, handle, email, user, availableChannels, error)

struct StartAuthRequest
{
    // The web front-end whose sign-in pages the browser opens.
    std::string appOrigin;
};
QUOR_RECORD(StartAuthRequest, appOrigin)

struct StartAuthResponse
{
    bool ok = false;
    std::string error;
};
QUOR_RECORD(StartAuthResponse, ok, error)

struct AdoptSessionRequest
{
    std::string refreshToken;
};
QUOR_RECORD(AdoptSessionRequest, refreshToken)

struct CheckHandleRequest
{
    std::string handle;
};
QUOR_RECORD(CheckHandleRequest, handle)

struct CheckHandleResponse
{
    bool available = false;
    std::string error;
};
QUOR_RECORD(CheckHandleResponse, available, error)

struct RegisterAccountRequest
{
    std::string handle;
};
QUOR_RECORD(RegisterAccountRequest, handle)

struct ActionResponse
{
    bool ok = false;
    std::string error;
};
QUOR_RECORD(ActionResponse, ok, error)

// Only the answers given are written: an unset member has no key, so the maker's API sees nothing of it.
struct ConsentUpdates
{
    Quor::OmitWhenEmpty<bool> policies;
    Quor::OmitWhenEmpty<bool> marketing;
    Quor::OmitWhenEmpty<bool> analyticsOptOut;
};
QUOR_RECORD(ConsentUpdates, policies, marketing, analyticsOptOut)

// Also the body posted to the maker's consent endpoint.
struct ConsentRequest
{
    ConsentUpdates updates;
    std::string uiSurface;
    std::string uiElement;
};
QUOR_RECORD(ConsentRequest, updates, uiSurface, uiElement)

struct SignoutInitiated
{
    static constexpr const char* eventName = "signout_initiated";
};
QUOR_RECORD(SignoutInitiated)

struct SigninFormSubmitted
{
    static constexpr const char* eventName = "signin_form_submitted";
    std::string form_id;
    std::string signin_method;
};
QUOR_RECORD(SigninFormSubmitted, form_id, signin_method)

// The page's state record of a snapshot; the application raises `stateChanged` with it.
AuthStateResponse toAuthStateResponse(const AuthSnapshot& snapshot);

class AuthApi
{
public:
    // Opens a page in the user's browser; false when nothing took it. Given the file:// address of a private
    // page that forwards to the sign-in page, never the sign-in address itself, which holds the nonce.
    using UrlOpener = std::function<bool(const std::string& url)>;

    explicit AuthApi(UrlOpener openUrl = {});
    // The browser flow goes first, then the controller (whose task in progress is waited for).
    ~AuthApi();
    AuthApi(const AuthApi&) = delete;
    AuthApi& operator=(const AuthApi&) = delete;

    // Starts, or restarts, the browser sign-in. {ok: false, "Invalid sign-in origin"} for an appOrigin that
    // is not an http(s) URL of the maker's web front-end (any such URL in developer mode; http only on a
    // loopback host); {ok: false, "Failed to bind callback server"} when no loopback port could be bound;
    // {ok: false, "Could not prepare the sign-in page"} when the private forwarding page cannot be written.
    StartAuthResponse start(const StartAuthRequest& request);
    // Ends the browser flow without a result.
    void cancel();
    void flushSessionCookies();
    // An empty token without a controller or a session. The held token at once; a renewed one later.
    void getIdToken(Quor::Completer<AuthToken> done);
    AuthStateResponse getState();
    void adoptSession(const AdoptSessionRequest& request);
    void refreshSession();
    // Sends "signout_initiated", then signs out.
    void signOut();
    void checkHandle(const CheckHandleRequest& request, Quor::Completer<CheckHandleResponse> done);
    // Both reply before the refreshed session is published.
    void registerAccount(const RegisterAccountRequest& request, Quor::Completer<ActionResponse> done);
    void postConsent(const ConsentRequest& request, Quor::Completer<ActionResponse> done);

    // For the application only, once at start-up: the one controller, owned here. `onSnapshot` is called on
    // the controller's worker with every changed snapshot.
    AuthController* createController(AuthControllerConfig config,
                                     AuthController::SnapshotCallback onSnapshot);
    // The browser flow's result.
    void onAuthResult(AuthResult authResult);

    // Raised once per finished browser flow.
    Quor::Event<AuthResult> result;
    // Raised by the application with every published snapshot.
    Quor::Event<AuthStateResponse> stateChanged;

private:
    UrlOpener openUrl;
    std::unique_ptr<AuthController> controller;
    std::unique_ptr<NativeBrowserAuth> browser;
    // The flow's forwarding page; it goes with the flow, or once the flow has its result.
    std::unique_ptr<BouncePage> bouncePage;
};

// The eleven commands auth.start ... auth.postConsent and the events auth.result and auth.stateChanged.
void reflectApi(Quor::ApiReflector& r, AuthApi& api);

namespace detail
{
// The web base a sign-in flow may use for `appOrigin`, re-serialised without a trailing slash, or nothing:
// only an absolute http(s) URL with a host and no user info, query or fragment, http only for a loopback
// host, and outside developer mode only on the origin of `apiBase`.
std::optional<std::string> signInOrigin(std::string_view appOrigin, std::string_view apiBase,
                                        bool developerMode);

// What the page is told of a failed call: the transport error, else the "error" member of the reply's
// JSON body (empty when it is no string), else `fallback`.
std::string backendErrorText(const AuthController::BackendResult& reply, const std::string& fallback);
} // namespace detail

} // namespace ostrel
