// The values sign-in passes around: the account as the maker's API describes it, an identity-provider ID
// token, a browser sign-in outcome, and the published sign-in state. Each record's JSON form comes from its
// field declaration alone, so the session file, the page and the control channel all agree on it.
//
//     Quor::toJsonText(ostrel::AuthToken{});          // {"expiresAtUnixSeconds":0,"token":""}
//     ostrel::describe(ostrel::AuthStatus::Offline);  // "Offline"
//
// Optional members are written as null when unset; reading a missing key leaves them as they were.
#pragma once

#include "kesp/core/file_path.h"
#include "ostrel/analytics/identity.h"
#include "quor/reflector.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel
{

struct SessionImage
{
    std::string src;
    std::string alt;
    double width = 0;
    double height = 0;
    std::optional<std::string> blurredPlaceholder;
};
QUOR_RECORD(SessionImage, src, alt, width, height, blurredPlaceholder)

struct SessionUser
{
    std::string id;
    std::string handle;
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::optional<std::string> phoneNumber;
    std::optional<std::string> createdAt;
    std::optional<std::string> billingMode;
    std::optional<std::string> acceptedPoliciesVersion;
    std::optional<bool> marketingEmailsOptIn;
    std::optional<bool> doNotCollectAnalytics;
    std::optional<SessionImage> imageData;
};
QUOR_RECORD(SessionUser, id, handle, email, displayName, phoneNumber, createdAt, billingMode,
            acceptedPoliciesVersion, marketingEmailsOptIn, doNotCollectAnalytics, imageData)

// Sizes compare as doubles, so an image with a NaN size never equals anything, itself included.
bool operator==(const SessionImage& a, const SessionImage& b);
bool operator==(const SessionUser& a, const SessionUser& b);

// The default record (empty token, 0) is the answer when no token can be had.
struct AuthToken
{
    std::string token;
    std::int64_t expiresAtUnixSeconds = 0;

    friend bool operator==(const AuthToken&, const AuthToken&) = default;
};
QUOR_RECORD(AuthToken, token, expiresAtUnixSeconds)

// One browser sign-in outcome; `type` is "google", "email-link", "timeout" or "error".
struct AuthResult
{
    std::string type;
    std::string credential;
    std::string email;
    std::string linkHref;
    std::string error;

    friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
QUOR_RECORD(AuthResult, type, credential, email, linkHref, error)

// The numbers are fixed; the page only ever sees the names.
enum class AuthStatus : std::int32_t
{
    Booting = 0,
    Authenticating = 1,
    SignedOut = 2,
    Authenticated = 3,
    RegistrationRequired = 4,
    Offline = 6,
};

// The status's name ("SignedOut"), or "" for a value without one.
std::string describe(AuthStatus status);

// The whole sign-in state, published as one value; a default snapshot is Booting with everything empty.
struct AuthSnapshot
{
    AuthStatus status = AuthStatus::Booting;
    SessionUser user;
    analytics::Identity identity;
    // Absent means not known, which differs from an empty list.
    std::optional<std::vector<std::string>> availableChannels;
    std::string handle;
    AuthToken idToken;
    std::string error;
};

// Member by member in declaration order; the controller publishes only snapshots that differ.
bool operator==(const AuthSnapshot& a, const AuthSnapshot& b);

struct AuthControllerConfig
{
    std::string apiBaseUrl;
    std::string firebaseApiKey;
    kesp::FilePath stateFilePath;
    // Whether the network is reachable; empty asks the platform.
    std::function<bool()> networkProbe;
};

} // namespace ostrel
