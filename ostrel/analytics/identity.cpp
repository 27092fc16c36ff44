/*
 * Compares identities, checks that their parts agree, derives tiers and names enumerators. For a
 * signed-in account deriveTier yields only tiers that isCoherent accepts, so such an identity can
 * then fail the check only for want of a user id.
 */
#include "ostrel/analytics/identity.h"

namespace ostrel::analytics
{

namespace
{

// The table is indexed by value plus 128: -128 is entry 0 and 2 is entry 130. The range check must
// come first, or other values would index outside it.
template <class E> std::string_view enumeratorName(E value)
{
    const auto number = std::int64_t(value);
    if (number < -128 || number > 127)
        return {};
    const auto& entry = Quor::Detail::enumTable<E>[std::size_t(number + 128)];
    return entry.length != 0 ? entry.name : std::string_view{};
}

} // namespace

bool operator==(const Identity& a, const Identity& b)
{
    // A field added to Identity must be added here by hand; Attribution's defaulted comparison
    // follows its own fields.
    return a.auth == b.auth && a.tier == b.tier && a.billing == b.billing && a.userId == b.userId &&
           a.email == b.email && a.consent == b.consent && a.marketing == b.marketing &&
           a.termsVersion == b.termsVersion && a.attribution == b.attribution;
}

Identity anonymousIdentity()
{
    Identity identity;
    identity.auth = AuthState::signedOut;
    identity.tier = UserTier::anonymous;
    return identity;
}

bool isCoherent(const Identity& identity)
{
    switch (identity.auth)
    {
    case AuthState::signedIn:
        return !identity.userId.empty() && identity.tier != UserTier::unknown &&
               identity.tier != UserTier::anonymous;
    case AuthState::signedOut:
        return identity.tier == UserTier::anonymous && identity.userId.empty();
    // Covers values without an enumerator too, such as AuthState(9).
    default:
        return false;
    }
}

UserTier deriveTier(AuthState auth, BillingMode billing, std::string_view status)
{
    if (auth != AuthState::signedIn)
        return UserTier::anonymous;
    // Tested before the status, so a perpetual account reported as "trialing" stays perpetual.
    if (billing == BillingMode::perpetual)
        return UserTier::perpetual;
    if (status == "active" || status == "past_due")
        return UserTier::member;
    if (status == "trialing")
        return UserTier::trial;
    return UserTier::nonMember;
}

std::string_view nameOf(AuthState value)
{
    return enumeratorName(value);
}

std::string_view nameOf(UserTier value)
{
    return enumeratorName(value);
}

std::string_view nameOf(BillingMode value)
{
    return enumeratorName(value);
}

std::string_view nameOf(ConsentState value)
{
    return enumeratorName(value);
}

} // namespace ostrel::analytics
