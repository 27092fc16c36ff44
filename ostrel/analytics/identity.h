// Who analytics events are attributed to and what the user agreed to. Authentication builds it (with
// deriveTier, or anonymousIdentity when nobody is signed in); analytics, marketing and crash reports read it.
//
//     Identity who = anonymousIdentity();
//     isCoherent(who);                                              // true
//     deriveTier(AuthState::signedIn, BillingMode::paddle, "past_due"); // UserTier::member
//
// The JSON form writes enumerations by name, or as their integer when a value has no name.
#pragma once

#include "quor/reflector.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::analytics
{

enum class AuthState : std::int32_t
{
    unknown = 0,
    signedOut = 1,
    signedIn = 2,
};

enum class UserTier : std::int32_t
{
    unknown = 0,
    anonymous = 1,
    trial = 2,
    member = 3,
    nonMember = 4,
    perpetual = 5,
};

enum class BillingMode : std::int32_t
{
    unknown = 0,
    paddle = 1,
    perpetual = 2,
};

enum class ConsentState : std::int32_t
{
    unspecified = 0,
    granted = 1,
    denied = 2,
};

// How the user came to the product; carried as given, never interpreted.
struct Attribution
{
    std::string utmSource;
    std::string utmMedium;
    std::string utmCampaign;
    std::string utmTerm;
    std::string utmContent;
    std::string utmId;
    std::string fbc;
    std::string fbp;
    std::string gclid;
    std::string ttclid;
    std::string ttp;
    std::string referringUri;
    std::string landingUri;
    std::string lastEvent;
    std::string lastSeenAt;

    friend bool operator==(const Attribution&, const Attribution&) = default;
};
QUOR_RECORD(Attribution, utmSource, utmMedium, utmCampaign, utmTerm, utmContent, utmId, fbc, fbp, gclid, ttclid,
            ttp, referringUri, landingUri, lastEvent, lastSeenAt)

struct Identity
{
    AuthState auth = AuthState::unknown;
    UserTier tier = UserTier::unknown;
    BillingMode billing = BillingMode::unknown;
    std::string userId;
    std::string email;
    ConsentState consent = ConsentState::unspecified;
    ConsentState marketing = ConsentState::unspecified;
    std::string termsVersion;
    Attribution attribution;
};
QUOR_RECORD(Identity, auth, tier, billing, userId, email, consent, marketing, termsVersion, attribution)

// All nine fields equal, strings byte for byte.
bool operator==(const Identity& a, const Identity& b);

// Signed out, tier anonymous, billing unknown, both consents unspecified, every string empty.
Identity anonymousIdentity();

// Signed in: a user id and a tier above anonymous. Signed out: tier anonymous and no user id. Auth unknown
// is never coherent.
bool isCoherent(const Identity& identity);

// The tier of an account from its subscription status as the maker's API reports it; exact, case-sensitive
// comparisons ("active" and "past_due" are members, "trialing" is a trial, anything else a non-member).
UserTier deriveTier(AuthState auth, BillingMode billing, std::string_view status);

// The enumerator's name ("signedIn", "nonMember"), or "" for a value without one.
std::string_view nameOf(AuthState value);
std::string_view nameOf(UserTier value);
std::string_view nameOf(BillingMode value);
std::string_view nameOf(ConsentState value);

} // namespace ostrel::analytics
