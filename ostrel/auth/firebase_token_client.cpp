/*
 * Exchanges a Google credential, an e-mail sign-in link or a refresh token for ID and refresh
 * tokens by one blocking POST. The two sign-in methods first refuse input that yields no token or
 * code; then, as the refresh does, they build a URL through endpointUrl and hand it with a body to
 * post, which sets time limits and the cancel hook. Success needs status 200 and both tokens;
 * other replies go through failureFromResponse, which classifies and logs them. The client keeps
 * no tokens between calls, so its caller must store them.
 */
#include "ostrel/auth/firebase_token_client.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "ostrel/auth/reply_text.h"
#include "ostrel/core/developer_mode.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

namespace ostrel
{

namespace
{

struct IdpSignInRequest
{
    std::string postBody;
    std::string requestUri;
    bool returnSecureToken = false;
    bool returnIdpCredential = false;
};
QUOR_RECORD(IdpSignInRequest, postBody, requestUri, returnSecureToken, returnIdpCredential)

struct EmailLinkSignInRequest
{
    std::string oobCode;
    std::string email;
};
QUOR_RECORD(EmailLinkSignInRequest, oobCode, email)

struct SignInResponse
{
    std::string idToken;
    std::string refreshToken;
    std::string localId;
    std::string email;
    std::string expiresIn;
};
QUOR_RECORD(SignInResponse, idToken, refreshToken, localId, email, expiresIn)

struct RefreshResponse
{
    // The refresh replies use snake_case keys, unlike the sign-in replies, which is why they need
    // a record of their own.
    std::string id_token;
    std::string refresh_token;
    std::string user_id;
    std::string expires_in;
};
QUOR_RECORD(RefreshResponse, id_token, refresh_token, user_id, expires_in)

struct SerializedGoogleCredential
{
    std::string idToken;
    std::string accessToken;
};
QUOR_RECORD(SerializedGoogleCredential, idToken, accessToken)

FirebaseTokenResult failureFromResponse(const kesp::HTTP::Response& reply, const std::string& operation)
{
    // A status of 0, as after a refused connection, is below 400 and so transient; so are 5xx
    // replies and a 200 without usable tokens.
    FirebaseTokenResult result;
    // A timed-out request and a rate limit say nothing about the credential.
    const bool rejected =
        reply.status >= 400 && reply.status <= 499 && reply.status != 408 && reply.status != 429;
    result.failure = rejected ? FirebaseFailure::rejected : FirebaseFailure::transient;
    // A transport error takes precedence over the body. For a 2xx reply without one the detail
    // stays empty, which keeps tokens such a body may hold out of the message and the log.
    std::string detail;
    if (!reply.error.empty())
        detail = reply.error;
    else if (reply.status < 200 || reply.status > 299)
        detail = detail::cleanReplyText(reply.body);
    result.message = operation + " failed (" + std::to_string(reply.status) + "): " + detail;
    kesp::log("[auth] ", result.message);
    return result;
}

kesp::HTTP::Response post(const std::string& url, std::string body, const char* contentType,
                          kesp::HTTP::DownloadProgress* cancel)
{
    kesp::HTTP::Request request(url, std::move(body));
    request.method = "POST";
    request.headers["Content-Type"] = contentType;
    boundSignInRequest(request, cancel);
    return kesp::HTTP::request(request);
}

FirebaseTokenResult readSignInResponse(const kesp::HTTP::Response& reply, const std::string& operation)
{
    if (reply.status != 200)
        return failureFromResponse(reply, operation);
    SignInResponse body;
    // Text that is not JSON, or a member of another type, leaves the strings empty, so the check
    // on the tokens also catches an unreadable body.
    Quor::fromJsonText(reply.body, body);
    if (body.idToken.empty() || body.refreshToken.empty())
        return failureFromResponse(reply, operation + " (unexpected response)");
    FirebaseTokenResult result;
    result.tokens = FirebaseTokens{body.idToken, body.refreshToken, body.localId, body.email,
                                   detail::expiryFrom(body.expiresIn)};
    return result;
}

bool isLoopbackHostAndPort(std::string_view text)
{
    // The last colon separates the port, so "[::1]:9099" splits into "[::1]" and "9099".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const auto host = text.substr(0, colon);
    const auto port = text.substr(colon + 1);
    unsigned value = 0;
    // The port must be digits to its end: for "9099/x?" parsing stops at the slash and the text is
    // refused. This keeps a path or query out of the URL built from it.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return false;
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string developerModeUrl(std::string_view host, std::string_view path)
{
    return detail::endpointUrl(host, path, developerModeEnabled());
}

} // namespace

std::int64_t nowUnixSeconds()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1000000;
}

std::string googleIdTokenFrom(std::string_view credential)
{
    // A JWT starts with base64url text and so never with a brace, which makes the first character
    // enough to tell the two forms apart.
    if (credential.empty() || credential.front() != '{')
        return std::string(credential);
    const auto json = Quor::Json::parseOrNull(credential);
    if (!json.isObject())
        return {};
    SerializedGoogleCredential parsed;
    Quor::fromJson(json, parsed);
    return parsed.idToken;
}

std::string extractOobCode(std::string_view link)
{
    // Nested links are unwrapped in a loop; each level is shorter than the last, so it ends.
    std::string current(link);
    for (;;)
    {
        const auto question = current.find('?');
        if (question == std::string::npos)
            return {};
        const auto query = kesp::HTTP::parseQueryString(std::string_view(current).substr(question + 1));
        // A code that is present but empty ends the search here, even beside a "link" parameter.
        if (const auto code = query.find("oobCode"); code != query.end())
            return code->second;
        const auto nested = query.find("link");
        if (nested == query.end())
            return {};
        current = nested->second;
    }
}

std::string defaultFirebaseApiKey()
{
    auto key = kesp::getEnvironmentVariableOrEmpty("OSTREL_FIREBASE_API_KEY");
    return key.empty() ? std::string(OSTREL_FIREBASE_WEB_API_KEY) : key;
}

void boundSignInRequest(kesp::HTTP::Request& request, kesp::HTTP::DownloadProgress* cancel)
{
    // A server sending one byte every 30 seconds never meets the 60 second idle limit; this total
    // ends it after 90 seconds.
    request.totalTimeoutMs = signInRequestBudgetMs;
    // Set apart, the total would also become the idle limit: a silent server still ends at the minute.
    request.idleTimeoutMs = signInSilenceMs;
    request.progress = cancel;
}

FirebaseTokenClient::FirebaseTokenClient(std::string key, kesp::HTTP::DownloadProgress* cancel)
    : key(std::move(key)), cancel(cancel)
{
}

FirebaseTokenResult FirebaseTokenClient::signInWithGoogleCredential(const std::string& credential) const
{
    const auto token = googleIdTokenFrom(credential);
    if (token.empty())
        return {std::nullopt, FirebaseFailure::rejected, "unrecognized google credential"};
    // postBody is a form-encoded string inside the JSON body, so its values need an encoding of
    // their own: the token "tok&a=b" is sent as "id_token=tok%26a%3Db&providerId=google.com".
    IdpSignInRequest body;
    // Encoded so that a token cannot add parameters of its own.
    body.postBody = "id_token=" + kesp::HTTP::percentEncode(token) + "&providerId=google.com";
    body.requestUri = "http://localhost";
    body.returnSecureToken = true;
    body.returnIdpCredential = true;
    // The key is encoded as well: "key&x=1" becomes "key%26x%3D1" and stays one parameter.
    const auto url =
        developerModeUrl(identityToolkitHost, "/v1/accounts:signInWithIdp?key=" + kesp::HTTP::percentEncode(key));
    return readSignInResponse(post(url, Quor::toJsonText(body), "application/json", cancel), "signInWithIdp");
}

FirebaseTokenResult FirebaseTokenClient::signInWithEmailLink(const std::string& email, const std::string& link) const
{
    const auto code = extractOobCode(link);
    if (code.empty())
        return {std::nullopt, FirebaseFailure::rejected, "email link has no oobCode"};
    const EmailLinkSignInRequest body{code, email};
    const auto url = developerModeUrl(identityToolkitHost,
                                      "/v1/accounts:signInWithEmailLink?key=" + kesp::HTTP::percentEncode(key));
    return readSignInResponse(post(url, Quor::toJsonText(body), "application/json", cancel), "signInWithEmailLink");
}

FirebaseTokenResult FirebaseTokenClient::refresh(const std::string& refreshToken) const
{
    const auto url = developerModeUrl(secureTokenHost, "/v1/token?key=" + kesp::HTTP::percentEncode(key));
    const auto reply = post(url, "grant_type=refresh_token&refresh_token=" + kesp::HTTP::percentEncode(refreshToken),
                            "application/x-www-form-urlencoded", cancel);
    if (reply.status != 200)
        return failureFromResponse(reply, "token refresh");
    RefreshResponse body;
    Quor::fromJsonText(reply.body, body);
    if (body.id_token.empty() || body.refresh_token.empty())
        return failureFromResponse(reply, "token refresh (unexpected response)");
    FirebaseTokenResult result;
    // The email stays empty even if the reply carries one, so a caller that needs the address must
    // keep it from the sign-in.
    result.tokens = FirebaseTokens{body.id_token, body.refresh_token, body.user_id, {}, detail::expiryFrom(body.expires_in)};
    return result;
}

namespace detail
{

std::string endpointUrl(std::string_view host, std::string_view path, bool developerMode)
{
    // The variable is read for each request, so a change also takes effect on clients that already
    // exist.
    const auto emulator = kesp::getEnvironmentVariableOrEmpty("FIREBASE_AUTH_EMULATOR_HOST");
    if (!emulator.empty())
    {
        // Outside developer mode, or pointing off the machine, the variable would send credentials elsewhere.
        if (developerMode && isLoopbackHostAndPort(emulator))
            return "http://" + emulator + "/" + std::string(host) + std::string(path);
        kesp::log("[auth] FIREBASE_AUTH_EMULATOR_HOST ignored");
    }
    return "https://" + std::string(host) + std::string(path);
}

std::int64_t expiryFrom(std::string_view expiresIn)
{
    const std::string text(expiresIn);
    char* end = nullptr;
    // strtoll leaves errno alone on success, so a stale ERANGE would turn a valid number into the
    // default hour.
    errno = 0;
    const long long seconds = std::strtoll(text.c_str(), &end, 10);
    const auto now = nowUnixSeconds();
    // "soon" or an empty text consumes nothing, and a number too large for long long sets ERANGE;
    // both give an hour. "120s" counts as 120, and "-5" gives a time already past.
    if (end == text.c_str() || errno == ERANGE)
        return now + 3600;
    return now + seconds;
}

} // namespace detail

} // namespace ostrel
