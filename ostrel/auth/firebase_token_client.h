// The identity provider's token exchanges: a Google credential or an e-mail sign-in link for tokens, and a
// refresh of the ID token. The auth controller calls them on its worker; each blocks for one request and
// returns a result, never throwing for a failed or refused exchange.
//
//     FirebaseTokenClient client(defaultFirebaseApiKey());
//     auto result = client.refresh(stored.refreshToken);
//     if (result.failure == FirebaseFailure::rejected) { /* the stored session is over */ }
//
// Replies 408 and 429 count as transient, so a rate limit never ends a session. Reply text in messages is
// cut short and cleaned (reply_text.h). The key is never logged.
#pragma once

#include "kesp/http/request.h"

#include "quor/reflector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel
{

struct FirebaseTokens
{
    std::string idToken;
    std::string refreshToken;
    std::string uid;
    // Empty after a refresh.
    std::string email;
    // Unix seconds.
    std::int64_t expiresAt = 0;

    friend bool operator==(const FirebaseTokens&, const FirebaseTokens&) = default;
};

// `rejected`: repeating the same exchange cannot succeed. `transient`: anything else that failed.
enum class FirebaseFailure : std::int32_t
{
    none = 0,
    transient = 1,
    rejected = 2,
};

struct FirebaseTokenResult
{
    // Present exactly when the exchange succeeded, and then with both tokens.
    std::optional<FirebaseTokens> tokens;
    FirebaseFailure failure = FirebaseFailure::none;
    // "<operation> failed (<status>): <detail>", or the text of a refusal made without a request.
    std::string message;
};

std::int64_t nowUnixSeconds();

// The ID token in a credential as the browser hands it over: the text itself, or the "idToken" of a JSON
// object; empty when a JSON text cannot be read.
std::string googleIdTokenFrom(std::string_view credential);

// The "oobCode" of a sign-in link's query, unwrapping links nested in a "link" parameter; empty when none.
std::string extractOobCode(std::string_view link);

// OSTREL_FIREBASE_API_KEY when set and not empty, else the key built into the product.
std::string defaultFirebaseApiKey();

// Every request of sign-in ends within this time, however its server drips the answer: past the minute
// a silent server is given, so only a drip meets it.
inline constexpr std::int64_t signInRequestBudgetMs = 90000;
// A server silent this long ends the request sooner.
inline constexpr std::int64_t signInSilenceMs = 60000;

// Gives a request of sign-in its total budget and the owner's cancel (may be null): a set cancel ends
// the request within about 25 ms.
void boundSignInRequest(kesp::HTTP::Request& request, kesp::HTTP::DownloadProgress* cancel);

class FirebaseTokenClient
{
public:
    // `cancel` (may be null) outlives the client; setting its flag ends the request under way.
    explicit FirebaseTokenClient(std::string key, kesp::HTTP::DownloadProgress* cancel = nullptr);

    // Each blocks the calling thread for one request; never call them on the message thread.
    FirebaseTokenResult signInWithGoogleCredential(const std::string& credential) const;
    FirebaseTokenResult signInWithEmailLink(const std::string& email, const std::string& link) const;
    FirebaseTokenResult refresh(const std::string& refreshToken) const;

private:
    std::string key;
    kesp::HTTP::DownloadProgress* cancel;
};

inline constexpr std::string_view identityToolkitHost = "identitytoolkit.googleapis.com";
inline constexpr std::string_view secureTokenHost = "securetoken.googleapis.com";

namespace detail
{
// "https://<host><path>", or through FIREBASE_AUTH_EMULATOR_HOST "http://<emulator>/<host><path>". The
// emulator counts only in developer mode and only as a loopback host:port; otherwise it is ignored with a
// log line.
std::string endpointUrl(std::string_view host, std::string_view path, bool developerMode);
// Unix seconds `expiresIn` from now, or an hour when the text holds no number.
std::int64_t expiryFrom(std::string_view expiresIn);
} // namespace detail

} // namespace ostrel
