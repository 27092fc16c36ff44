/*
 * Pins the rules of Identity with tables of cases: coherence, tier derivation, equality, the JSON
 * form and the enumerator names. Most tests loop over rows and trace the row's name or input, so a
 * failure tells which row broke. The equality and JSON tests start from signedInMember, a
 * filled-in identity, and change or convert it.
 */
#include "ostrel/analytics/identity.h"

#include "quor/json_reflector.h"

#include <gtest/gtest.h>

namespace ostrel::analytics
{
namespace
{

// Every field but the attribution gets a value other than its default, so a field lost in a
// comparison or a JSON round trip shows up.
Identity signedInMember()
{
    Identity identity;
    identity.auth = AuthState::signedIn;
    identity.tier = UserTier::member;
    identity.billing = BillingMode::paddle;
    identity.userId = "u-1";
    identity.email = "a@example.com";
    identity.consent = ConsentState::granted;
    identity.marketing = ConsentState::granted;
    identity.termsVersion = "2024-01";
    return identity;
}

TEST(Identity, CoherenceFollowsAuthTierAndUserId)
{
    struct Case
    {
        const char* name;
        AuthState auth;
        UserTier tier;
        const char* userId;
        bool coherent;
    };
    // Each incoherent row breaks one condition. The two odd auth rows carry a tier and user id
    // that would pass for signed out and signed in respectively, so only auth can make them fail.
    const Case cases[] = {
        {"signed out anonymous", AuthState::signedOut, UserTier::anonymous, "", true},
        {"signed out with a user id", AuthState::signedOut, UserTier::anonymous, "u", false},
        {"signed out member", AuthState::signedOut, UserTier::member, "", false},
        {"signed in member", AuthState::signedIn, UserTier::member, "u", true},
        {"signed in perpetual", AuthState::signedIn, UserTier::perpetual, "u", true},
        {"signed in tier unknown", AuthState::signedIn, UserTier::unknown, "u", false},
        {"signed in anonymous", AuthState::signedIn, UserTier::anonymous, "u", false},
        {"signed in without user id", AuthState::signedIn, UserTier::member, "", false},
        {"auth unknown", AuthState::unknown, UserTier::anonymous, "", false},
        {"auth without a name", AuthState(9), UserTier::member, "u", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Identity identity;
        identity.auth = c.auth;
        identity.tier = c.tier;
        identity.userId = c.userId;
        EXPECT_EQ(isCoherent(identity), c.coherent);
    }
    EXPECT_TRUE(isCoherent(anonymousIdentity()));
    // A default-constructed Identity has auth unknown, so it cannot stand in for
    // anonymousIdentity.
    EXPECT_FALSE(isCoherent(Identity{}));
}

TEST(Identity, TierIsDerivedFromAuthBillingAndStatus)
{
    struct Case
    {
        AuthState auth;
        BillingMode billing;
        const char* status;
        UserTier tier;
    };
    // The rows also pin the order of the tests: signed out wins over perpetual billing, and
    // perpetual billing wins over any status. "Active" and "trialing " differ from known statuses
    // by case or a trailing blank and so give nonMember.
    const Case cases[] = {
        {AuthState::signedOut, BillingMode::perpetual, "active", UserTier::anonymous},
        {AuthState::unknown, BillingMode::paddle, "active", UserTier::anonymous},
        {AuthState::signedIn, BillingMode::perpetual, "", UserTier::perpetual},
        {AuthState::signedIn, BillingMode::perpetual, "trialing", UserTier::perpetual},
        {AuthState::signedIn, BillingMode::paddle, "active", UserTier::member},
        {AuthState::signedIn, BillingMode::paddle, "past_due", UserTier::member},
        {AuthState::signedIn, BillingMode::unknown, "trialing", UserTier::trial},
        {AuthState::signedIn, BillingMode::paddle, "Active", UserTier::nonMember},
        {AuthState::signedIn, BillingMode::paddle, "trialing ", UserTier::nonMember},
        {AuthState::signedIn, BillingMode::paddle, "canceled", UserTier::nonMember},
        {AuthState::signedIn, BillingMode::paddle, "", UserTier::nonMember},
    };
    for (const auto& c : cases)
    {
        // The quotes around the status make a trailing blank or an empty status visible in the
        // failure text.
        SCOPED_TRACE(std::string(nameOf(c.auth)) + "/" + std::string(nameOf(c.billing)) + "/'" + c.status + "'");
        EXPECT_EQ(deriveTier(c.auth, c.billing, c.status), c.tier);
    }
}

TEST(Identity, EqualityCoversEveryFieldAndAttributionString)
{
    const Identity base = signedInMember();
    EXPECT_TRUE(base == signedInMember());

    struct Case
    {
        const char* name;
        void (*change)(Identity&);
    };
    // The last row builds a four-character string whose final character is a zero; a comparison
    // that stopped at the zero would take it for "u-1".
    const Case cases[] = {
        {"auth", [](Identity& i) { i.auth = AuthState::signedOut; }},
        {"tier", [](Identity& i) { i.tier = UserTier::trial; }},
        {"billing", [](Identity& i) { i.billing = BillingMode::perpetual; }},
        {"userId", [](Identity& i) { i.userId = "u-2"; }},
        {"email", [](Identity& i) { i.email += " "; }},
        {"consent", [](Identity& i) { i.consent = ConsentState::denied; }},
        {"marketing", [](Identity& i) { i.marketing = ConsentState::unspecified; }},
        {"termsVersion", [](Identity& i) { i.termsVersion.clear(); }},
        {"attribution.utmSource", [](Identity& i) { i.attribution.utmSource = "x"; }},
        {"attribution.lastSeenAt", [](Identity& i) { i.attribution.lastSeenAt = "2025"; }},
        {"user id with an embedded zero", [](Identity& i) { i.userId = std::string("u-1\0", 4); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new copy for each row, so that it differs from base in exactly one field.
        Identity other = base;
        c.change(other);
        EXPECT_FALSE(base == other);
        // Checked both ways round, since equality has to be symmetric.
        EXPECT_FALSE(other == base);
    }
}

TEST(Identity, JsonWritesEnumNamesAndNumbersForUnnamedValues)
{
    Identity identity = signedInMember();
    identity.attribution.gclid = "g";
    const auto json = Quor::toJson(identity);
    // The keys come out in alphabetical order at both levels, not in the order of declaration:
    // "attribution" precedes "auth", although it is declared last.
    EXPECT_EQ(Quor::Json::stringify(json),
              R"({"attribution":{"fbc":"","fbp":"","gclid":"g","landingUri":"","lastEvent":"","lastSeenAt":"",)"
              R"("referringUri":"","ttclid":"","ttp":"","utmCampaign":"","utmContent":"","utmId":"",)"
              R"("utmMedium":"","utmSource":"","utmTerm":""},"auth":"signedIn","billing":"paddle",)"
              R"("consent":"granted","email":"a@example.com","marketing":"granted","termsVersion":"2024-01",)"
              R"("tier":"member","userId":"u-1"})");

    identity.tier = UserTier(7);
    // The value has to be the number 7, not the text "7".
    EXPECT_EQ(Quor::toJson(identity).asObject().at("tier"), Quor::Json::Value(7));
}

TEST(Identity, ReadingTakesNamesExactlyAndNumbersAsRawValues)
{
    struct Case
    {
        const char* json;
        UserTier tier;
    };
    // An unknown name, or a known one in other case, ends as unknown, while a number is kept even
    // without an enumerator: 42 gives UserTier(42).
    const Case cases[] = {
        {R"({"tier":"nonMember"})", UserTier::nonMember},
        {R"({"tier":"NonMember"})", UserTier::unknown},
        {R"({"tier":"gold"})", UserTier::unknown},
        {R"({"tier":3})", UserTier::member},
        {R"({"tier":42})", UserTier(42)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        // Made anew for each row, so a tier read in one row cannot carry over to the next. The
        // JSON holds only the tier, so the other keys may be missing.
        Identity identity;
        Quor::fromJson(Quor::Json::parse(c.json), identity);
        EXPECT_EQ(identity.tier, c.tier);
    }

    Identity roundTrip;
    // The enumerations travel as names here, so this checks that the written names are read back
    // to the same values.
    Quor::fromJson(Quor::toJson(signedInMember()), roundTrip);
    EXPECT_TRUE(roundTrip == signedInMember());
}

TEST(Identity, EnumNamesAreTheWireNames)
{
    EXPECT_EQ(nameOf(AuthState::signedIn), "signedIn");
    EXPECT_EQ(nameOf(UserTier::nonMember), "nonMember");
    EXPECT_EQ(nameOf(BillingMode::paddle), "paddle");
    EXPECT_EQ(nameOf(ConsentState::unspecified), "unspecified");
    // Two ways to an empty name: 7 lies within the table's range but has no entry, while -1000 is
    // turned away by the range check.
    EXPECT_EQ(nameOf(UserTier(7)), "");
    EXPECT_EQ(nameOf(AuthState(-1000)), "");
}

} // namespace
} // namespace ostrel::analytics
