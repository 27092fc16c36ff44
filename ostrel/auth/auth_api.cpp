/*
 * Answers the page's account commands by joining two owned parts: a browser sign-in flow, made
 * anew by `start`, and a controller that holds the session. `start` vets the page's origin, opens
 * a local callback and sends the browser to a private page; the outcome returns through
 * `onAuthResult`, which hands it to the controller and then to the page as the `result` event. The
 * other commands go through the controller, and backend replies come back through completers.
 * Until `createController` has run, they report a signed-out state, resolve with an error or an
 * empty token, or leave the session alone.
 */
#include "ostrel/auth/auth_api.h"

#include "kesp/core/apps.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/request.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/auth/machine_id.h"
#include "ostrel/auth/reply_text.h"
#include "ostrel/core/api_string.h"
#include "ostrel/core/developer_mode.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <algorithm>
#include <cassert>
#include <cctype>

namespace ostrel
{

namespace
{

// The page supplies only the handle; the machine part is added natively when the request is built.
struct RegisterAccountBody
{
    std::string handle;
    MachineIdResponse machine;
};
QUOR_RECORD(RegisterAccountBody, handle, machine)

const std::string notSignedIn = "Not signed in.";

// Both ends are included: 299 passes, while a redirect such as 302 counts as a failure.
bool succeeded(const AuthController::BackendResult& reply)
{
    return reply.status >= 200 && reply.status <= 299;
}

// The sign-in address as it may be logged: the nonce's value left out.
std::string withoutNonce(std::string address)
{
    const auto at = address.find("nonce=");
    if (at == std::string::npos)
        return address;
    // 6 is the length of "nonce=". With "?nonce=abc&x=1" only "abc" goes, leaving "?nonce=&x=1";
    // without a following '&' everything to the end is erased.
    const auto valueStart = at + 6;
    const auto valueEnd = address.find('&', valueStart);
    address.erase(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart);
    return address;
}

// Holds the parts as `parseHttpUrl` normalises them: scheme and host in lower case, port without
// leading zeros or empty when none was given, path with its leading slash. `origin` relies on this
// to compare plain text.
struct ParsedOrigin
{
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;

    // Scheme, host and port, with the scheme's own port left out, so equal origins compare equal.
    std::string origin() const
    {
        const bool defaultPort = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
        return scheme + "://" + host + (port.empty() || defaultPort ? "" : ":" + port);
    }
};

// The lambda takes an unsigned char because `std::tolower` is undefined for negative values, which
// a plain char may hold.
std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Leaving out '@' and '%' refuses addresses with user information or escaped hosts.
bool isHostCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Printable ASCII without space, backslash or the characters that end a path.
bool isPathCharacter(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    return c > 0x20 && c < 0x7F && c != '\\' && c != '?' && c != '#';
}

// Splits the text by hand into scheme, authority and path, and gives nothing as soon as one part
// breaks the rules. There is no place for a query or fragment: after a path they fail the path
// check, and directly after the host they stay in the authority and fail there.
std::optional<ParsedOrigin> parseHttpUrl(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    ParsedOrigin parsed;
    parsed.scheme = lowered(url.substr(0, schemeEnd));
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return std::nullopt;
    auto rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find('/');
    auto authority = rest.substr(0, authorityEnd);
    const auto path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (!std::all_of(path.begin(), path.end(), isPathCharacter))
        return std::nullopt;
    parsed.path = std::string(path);
    std::string_view port;
    // An IPv6 address has colons of its own, so its end must be found by the bracket before a port
    // is looked for. The brackets stay part of `host`, which is why loopback is compared as
    // "[::1]".
    if (authority.starts_with('['))
    {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto inside = authority.substr(1, close - 1);
        if (inside.empty() ||
            !std::all_of(inside.begin(), inside.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; }))
            return std::nullopt;
        parsed.host = "[" + lowered(inside) + "]";
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return std::nullopt;
        port = after.empty() ? after : after.substr(1);
    }
    else
    {
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter))
            return std::nullopt;
        parsed.host = lowered(host);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
        // "localhost:" is refused, so a colon here must bring a port.
        if (colon != std::string_view::npos && port.empty())
            return std::nullopt;
    }
    if (!port.empty())
    {
        // At most five digits also keeps `std::stoi` from throwing, since 99999 fits in an int;
        // the range check then refuses 0 and anything above 65535.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535)
            return std::nullopt;
        // Writing the number back drops leading zeros: "0443" becomes "443", which `origin` then
        // recognises as the https default.
        parsed.port = std::to_string(number);
    }
    return parsed;
}

bool isLoopbackHost(const std::string& host)
{
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Answers an account action, then has the session fetched again: the page hears the reply first.
std::function<void(const AuthController::BackendResult&)> answerAction(AuthController& controller,
                                                                       Quor::Completer<ActionResponse> done,
                                                                       std::string failure)
{
    // The callback keeps a reference to the controller, so it must not run after that controller
    // is destroyed.
    return [&controller, done, failure = std::move(failure)](const AuthController::BackendResult& reply)
    {
        if (!succeeded(reply))
            return done.resolve({false, detail::backendErrorText(reply, failure)});
        done.resolve({true, ""});
        controller.refreshSession();
    };
}

} // namespace

namespace detail
{

std::optional<std::string> signInOrigin(std::string_view appOrigin, std::string_view apiBase,
                                        bool developerMode)
{
    auto parsed = parseHttpUrl(appOrigin);
    if (!parsed)
        return std::nullopt;
    // Plain http is accepted only for a loopback host; https passes this step with any host.
    if (parsed->scheme == "http" && !isLoopbackHost(parsed->host))
        return std::nullopt;
    if (!developerMode)
    {
        const auto api = parseHttpUrl(apiBase);
        // Only scheme, host and port must match the API's, with default ports ignored; the paths
        // may differ. An API address that does not parse refuses every origin.
        if (!api || api->origin() != parsed->origin())
            return std::nullopt;
    }
    while (parsed->path.ends_with('/'))
        parsed->path.pop_back();
    return parsed->scheme + "://" + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port) +
           parsed->path;
}

// Picks the first text available: the reply's own `error`, then the "error" member of a JSON body,
// then the fallback. The fallback serves for a body that is not an object and for a missing or
// null member; a member of another kind, such as a number, gives an empty text.
std::string backendErrorText(const AuthController::BackendResult& reply, const std::string& fallback)
{
    if (!reply.error.empty())
        return reply.error;
    const auto body = Quor::Json::parseOrNull(reply.body);
    if (body.isObject())
    {
        const auto* error = Quor::Json::find(body.asObject(), "error");
        if (error && !error->isNull())
            return error->isString() ? cleanReplyText(error->asString()) : std::string();
    }
    return fallback;
}

} // namespace detail

AuthStateResponse toAuthStateResponse(const AuthSnapshot& snapshot)
{
    AuthStateResponse response;
    response.status = describe(snapshot.status);
    response.userId = snapshot.user.id;
    // The handle in the user record wins; the snapshot's own fills in while the record has none.
    response.handle = snapshot.user.handle.empty() ? snapshot.handle : snapshot.user.handle;
    response.email = snapshot.user.email.value_or("");
    // `user` is set only with a real id, so the page never receives a blank record as if it were a
    // user.
    if (!snapshot.user.id.empty())
        response.user = snapshot.user;
    response.availableChannels = snapshot.availableChannels;
    response.error = snapshot.error;
    return response;
}

// The condition is evaluated before the move, so an empty opener is replaced by the platform's and
// a given one is passed on.
AuthApi::AuthApi(UrlOpener openUrlIn)
    : openUrl(openUrlIn ? std::move(openUrlIn) : UrlOpener(kesp::Apps::openURL))
{
}

// The sign-in flow goes before the controller because its callback, `onAuthResult`, uses the
// controller.
AuthApi::~AuthApi()
{
    bouncePage.reset();
    browser.reset();
    controller.reset();
}

StartAuthResponse AuthApi::start(const StartAuthRequest& request)
{
    // The flow's members are replaced below without a lock, so calls must stay on the message
    // thread.
    assert(kesp::Threads::isMessageThread());
    const bool developerMode = developerModeEnabled();
    // Developer mode skips the comparison with the API, so no API address is needed then. A
    // refused origin returns before anything is reset, leaving a flow in progress as it was.
    const auto webBase = detail::signInOrigin(request.appOrigin,
                                              developerMode ? std::string() : getApiString(), developerMode);
    if (!webBase)
        return {false, "Invalid sign-in origin"};
    if (browser)
        kesp::log("[native-browser-auth] restarting — abandoning the flow in flight; its callback port is "
                  "now closed");
    auto next = std::make_unique<NativeBrowserAuth>(*webBase, [this](AuthResult authResult)
                                                    { onAuthResult(std::move(authResult)); });
    // The old port closes before the new flow binds one.
    bouncePage.reset();
    browser.reset();
    browser = std::move(next);
    const auto address = browser->start();
    if (address.empty())
        return {false, "Failed to bind callback server"};
    // Every user may read a process's command line: the browser is given the private page, which holds
    // the nonce, instead of the address.
    bouncePage = BouncePage::create(address);
    if (!bouncePage)
    {
        kesp::log("[native-browser-auth] could not write the private sign-in page — sign-in not started");
        // Without the page the browser cannot be sent on, so the callback just opened is closed
        // again.
        browser.reset();
        return {false, "Could not prepare the sign-in page"};
    }
    kesp::log("[native-browser-auth] listening for the browser: ", withoutNonce(address));
    (void)openUrl(bouncePage->url());
    // Success means only that the callback is listening and the browser was asked to open; the
    // sign-in's outcome arrives later through `result`.
    return {true, ""};
}

// Raises no `result` itself, and does nothing when no flow exists.
void AuthApi::cancel()
{
    if (!browser)
        return;
    kesp::log("[native-browser-auth] cancelled — callback port closed");
    bouncePage.reset();
    browser.reset();
}

void AuthApi::flushSessionCookies() {}

// May resolve before returning: with an empty token when there is no controller, or with the token
// already held. Only otherwise is a fresh one requested, and `done` is copied into the callback to
// outlive this call.
void AuthApi::getIdToken(Quor::Completer<AuthToken> done)
{
    if (!controller)
        return done.resolve({});
    if (auto held = controller->heldIdToken())
        return done.resolve(*held);
    controller->freshIdToken([done](const AuthToken& token) { done.resolve(token); });
}

AuthStateResponse AuthApi::getState()
{
    if (controller)
        return toAuthStateResponse(controller->snapshot());
    AuthSnapshot signedOut;
    signedOut.status = AuthStatus::SignedOut;
    return toAuthStateResponse(signedOut);
}

void AuthApi::adoptSession(const AdoptSessionRequest& request)
{
    if (controller)
        controller->adoptRefreshToken(request.refreshToken);
}

void AuthApi::refreshSession()
{
    if (controller)
        controller->refreshSession();
}

void AuthApi::signOut()
{
    // Sent before the controller acts, and also when there is no controller.
    analytics::sendEvent(SignoutInitiated{});
    if (controller)
        controller->signOut();
}

void AuthApi::checkHandle(const CheckHandleRequest& request, Quor::Completer<CheckHandleResponse> done)
{
    if (!controller)
        return done.resolve({false, notSignedIn});
    // The handle is typed text inside a query, so it is encoded: a raw '&' or '#' would cut it
    // short.
    controller->call({"GET", "/api/auth/check-handle?handle=" + kesp::HTTP::percentEncode(request.handle), ""},
                     [done](const AuthController::BackendResult& reply)
                     {
                         // Status comes first, since a failed reply could also be one byte long.
                         // Among good replies an empty or longer body is an error, not a "taken".
                         if (!succeeded(reply))
                             done.resolve({false, detail::backendErrorText(reply, "Could not check that handle.")});
                         // One byte, not JSON: anything but a zero byte means free.
                         else if (reply.body.size() == 1)
                             done.resolve({reply.body[0] != '\0', ""});
                         else
                             done.resolve({false, "Unexpected handle-check response."});
                     });
}

void AuthApi::registerAccount(const RegisterAccountRequest& request, Quor::Completer<ActionResponse> done)
{
    if (!controller)
        return done.resolve({false, notSignedIn});
    const auto body = Quor::toJsonText(RegisterAccountBody{request.handle, machineIdResponse()});
    controller->call({"POST", "/api/auth/register", body}, answerAction(*controller, done, "Registration failed."));
}

void AuthApi::postConsent(const ConsentRequest& request, Quor::Completer<ActionResponse> done)
{
    if (!controller)
        return done.resolve({false, notSignedIn});
    controller->call({"POST", "/api/user/legal/consent", Quor::toJsonText(request)},
                     answerAction(*controller, done, "Consent update failed."));
}

// The caller gets a pointer it does not own, valid until the next call here or the end of this
// object. The new controller is fully built before the assignment destroys the old one, so a
// throwing constructor leaves the old one in place.
AuthController* AuthApi::createController(AuthControllerConfig config,
                                          AuthController::SnapshotCallback onSnapshot)
{
    auto next = std::make_unique<AuthController>(std::move(config), std::move(onSnapshot));
    controller = std::move(next);
    return controller.get();
}

// The controller sees the result before the page does, and the event must come last because it
// moves the result away. `browser` stays set here; a later `start`, `cancel` or the destructor
// releases it.
void AuthApi::onAuthResult(AuthResult authResult)
{
    // The flow is over and its nonce spent; the browser read the page long before.
    bouncePage.reset();
    // Only these two types count as a submitted sign-in for analytics; anything else is logged
    // with its error, yet still passed on below.
    if (authResult.type == "google" || authResult.type == "email-link")
    {
        kesp::log("[native-browser-auth] result: ", kesp::textForLog(authResult.type));
        analytics::sendEvent(SigninFormSubmitted{"signin", authResult.type});
    }
    else
        kesp::log("[native-browser-auth] ", kesp::textForLog(authResult.type), ": ", kesp::textForLog(authResult.error));
    if (controller)
        controller->handleAuthResult(authResult);
    result.raise(std::move(authResult));
}

// Lists what the page can reach by name. `createController` is not registered, so it remains for
// native callers.
void reflectApi(Quor::ApiReflector& r, AuthApi&)
{
    r.command<&AuthApi::start>(Quor::Doc{});
    r.command<&AuthApi::cancel>(Quor::Doc{});
    r.command<&AuthApi::flushSessionCookies>(Quor::Doc{});
    r.command<&AuthApi::getIdToken>(Quor::Doc{});
    r.command<&AuthApi::getState>(Quor::Doc{});
    r.command<&AuthApi::adoptSession>(Quor::Doc{});
    r.command<&AuthApi::refreshSession>(Quor::Doc{});
    r.command<&AuthApi::signOut>(Quor::Doc{});
    r.command<&AuthApi::checkHandle>(Quor::Doc{});
    r.command<&AuthApi::registerAccount>(Quor::Doc{});
    r.command<&AuthApi::postConsent>(Quor::Doc{});
    r.event<&AuthApi::result>();
    r.event<&AuthApi::stateChanged>();
}

} // namespace ostrel
