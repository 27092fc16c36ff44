/*
 * Feeds literal session bodies to `analyticsIdentityFromSessionResponse` and checks the identity
 * that comes back. One table covers tier, billing and the two consents, a second test covers
 * copied texts and attribution, and a third covers bodies that cannot be used. The tests share no
 * state.
 */
#include "ostrel/auth/account.h"

#include <gtest/gtest.h>

namespace ostrel
{
namespace
{

using analytics::BillingMode;
using analytics::ConsentState;
using analytics::UserTier;

TEST(AccountIdentity, MapsTheSessionResponse)
{
    struct Case
    {
        // Goes into the trace of each failing check, so a failure names its row.
        const char* name;
        const char* body;
        UserTier tier;
        BillingMode billing;
        ConsentState consent;
        ConsentState marketing;
    };
    // Rows that set both billing mode and status pin down which one decides: "perpetual" beats
    // "active", while the unrecognised "Paddle" leaves the status to decide and gives a trial. A
    // null marketing choice must read as unspecified, not denied.
    const Case cases[] = {
        {"id only", R"({"user":{"id":"u1"}})", UserTier::nonMember, BillingMode::unknown, ConsentState::granted,
         ConsentState::unspecified},
        {"perpetual wins over active",
         R"({"user":{"id":"u1","billingMode":"perpetual","billing":{"subscriptionStatus":"active"}}})",
         UserTier::perpetual, BillingMode::perpetual, ConsentState::granted, ConsentState::unspecified},
        {"billing mode is case-sensitive",
         R"({"user":{"id":"u1","billingMode":"Paddle","billing":{"subscriptionStatus":"trialing"}}})",
         UserTier::trial, BillingMode::unknown, ConsentState::granted, ConsentState::unspecified},
        {"past due is a member",
         R"({"user":{"id":"u1","billingMode":"paddle","billing":{"subscriptionStatus":"past_due"}}})",
         UserTier::member, BillingMode::paddle, ConsentState::granted, ConsentState::unspecified},
        {"other status", R"({"user":{"id":"u1","billing":{"subscriptionStatus":"canceled"}}})", UserTier::nonMember,
         BillingMode::unknown, ConsentState::granted, ConsentState::unspecified},
        {"billing without status", R"({"user":{"id":"u1","billingMode":"paddle","billing":{}}})",
         UserTier::nonMember, BillingMode::paddle, ConsentState::granted, ConsentState::unspecified},
        {"refused analytics, no marketing",
         R"({"user":{"id":"u1","doNotCollectAnalytics":true,"marketingEmailsOptIn":false}})", UserTier::nonMember,
         BillingMode::unknown, ConsentState::denied, ConsentState::denied},
        {"consents given",
         R"({"user":{"id":"u1","doNotCollectAnalytics":false,"marketingEmailsOptIn":true}})", UserTier::nonMember,
         BillingMode::unknown, ConsentState::granted, ConsentState::granted},
        {"marketing null", R"({"user":{"id":"u1","marketingEmailsOptIn":null}})", UserTier::nonMember,
         BillingMode::unknown, ConsentState::granted, ConsentState::unspecified},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto identity = analyticsIdentityFromSessionResponse(c.body);
        // The checks are non-fatal, so one wrong field does not hide the others or stop later
        // rows.
        EXPECT_EQ(identity.auth, analytics::AuthState::signedIn);
        EXPECT_EQ(identity.userId, "u1");
        EXPECT_EQ(identity.tier, c.tier);
        EXPECT_EQ(identity.billing, c.billing);
        EXPECT_EQ(identity.consent, c.consent);
        EXPECT_EQ(identity.marketing, c.marketing);
        // Holds for the whole table because every row carries the id "u1"; a row without an id
        // would fail here.
        EXPECT_TRUE(analytics::isCoherent(identity));
    }
}

TEST(AccountIdentity, CopiesTextsAndAttribution)
{
    // The adjacent literals join into one JSON text. It also holds a null `gclid` and a member the
    // parser does not declare, neither of which may disturb the rest.
    const auto identity = analyticsIdentityFromSessionResponse(
        R"({"user":{"id":"u1","email":"a@b.c","acceptedPoliciesVersion":"2024-05"},)"
        R"("attribution":{"utm_source":"news","last_seen_at":"2025-01-01T00:00:00Z","gclid":null},)"
        R"("availableChannels":["beta"]})");
    EXPECT_EQ(identity.email, "a@b.c");
    EXPECT_EQ(identity.termsVersion, "2024-05");
    // Comparing whole structs also catches a value copied into the wrong field, since the fields
    // not set here must stay empty.
    analytics::Attribution expected;
    expected.utmSource = "news";
    expected.lastSeenAt = "2025-01-01T00:00:00Z";
    EXPECT_EQ(identity.attribution, expected);

    // An explicit null must act like a missing attribution.
    EXPECT_EQ(analyticsIdentityFromSessionResponse(R"({"user":{"id":"u1"},"attribution":null})").attribution,
              analytics::Attribution{});
}

TEST(AccountIdentity, UnusableBodiesGiveAnIncoherentIdentity)
{
    // Covers text that is not JSON, JSON of the wrong shape, and members of the wrong kind, such
    // as a numeric id, which must not be turned into the text "7".
    for (const char* body : {"", "<html>", "[]", R"({"user":"u1"})", R"({"user":{"id":7}})", "null"})
    {
        SCOPED_TRACE(body);
        const auto identity = analyticsIdentityFromSessionResponse(body);
        EXPECT_EQ(identity.auth, analytics::AuthState::signedIn);
        EXPECT_EQ(identity.tier, UserTier::nonMember);
        EXPECT_EQ(identity.userId, "");
        // Consent reads as granted even here, so it means nothing until the identity has passed
        // `isCoherent`.
        EXPECT_EQ(identity.consent, ConsentState::granted);
        EXPECT_FALSE(analytics::isCoherent(identity));
    }
}

} // namespace
} // namespace ostrel
