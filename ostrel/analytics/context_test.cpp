/*
 * Checks the JSON and texts that the analytics context produces, mostly by comparing whole compact
 * strings, so an added, missing or renamed key fails a test. The formatting tests feed a fixed
 * context or literal values into the detail functions and do not depend on the machine. Two tests
 * near the end use the real process context and machine id instead, and therefore check shape,
 * stability and fixed names rather than exact ids. The last one covers the application names and
 * JSON file paths.
 */
#include "ostrel/analytics/context.h"

#include "ostrel/analytics/app_names.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel::analytics
{
namespace
{

using Quor::Json::Object;
using Quor::Json::Value;

// Leaves startedAt and isProduction at their defaults, which is why the expected JSON says
// "is_production":true.
Context fixedContext()
{
    Context context;
    context.appName = "Ostrel";
    context.appId = "local.ostrel.hub";
    context.bundleName = "Ostrel";
    context.version = "2.2.0";
    context.build = "9d41a7c20e58";
    context.os = "Linux";
    context.osVersion = "12.0";
    context.anonymousId = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    context.machineModel = "Box";
    context.sessionId = "0123456789abcdef0123456789abcdef";
    context.locale = "de-CH";
    return context;
}

// Pins the complete text for a signed-out user. The keys come out in alphabetical order, the
// anonymous id appears both as device.id and as machine_id, and the application version is
// repeated under library. Traits, consent and attribution are absent because the anonymous
// identity has nothing to put in them.
TEST(Context, FixedKeysOfEveryMessageContext)
{
    const auto json = detail::messageContextFor(fixedContext(), anonymousIdentity());
    EXPECT_EQ(Quor::Json::stringify(json),
              R"({"app":{"build":"9d41a7c20e58","name":"Ostrel","namespace":"local.ostrel.hub","version":"2.2.0"},)"
              R"("app_bundle_name":"Ostrel","auth":"signedOut","billing_mode":"unknown",)"
              R"("device":{"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","model":"Box"},"is_production":true,)"
              R"("library":{"name":"ostrel_analytics","version":"2.2.0"},"locale":"de-CH",)"
              R"("machine_id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","os":{"name":"Linux","version":"12.0"},)"
              R"("session_id":"0123456789abcdef0123456789abcdef","tier":"anonymous"})");
}

// Each row starts from a fresh anonymous identity and fixed context, changes a few fields through
// `shape`, and states all four optional keys, so a change that leaks into a neighbouring key shows
// up too. An object with no filled member must vanish as a whole: with only gclid set, attribution
// is {"gclid":"G1"} and traits stays absent.
TEST(Context, OptionalKeysFollowTheIdentity)
{
    struct Case
    {
        const char* name;
        void (*shape)(Identity&, Context&);
        // The optional keys' values as compact JSON, "" for an absent key.
        const char* traits;
        const char* consent;
        const char* attribution;
        const char* locale;
    };
    const Case cases[] = {
        {"signed out", [](Identity&, Context&) {}, "", "", "", R"("de-CH")"},
        {"granted analytics, denied marketing, no terms",
         [](Identity& i, Context&) {
             i.consent = ConsentState::granted;
             i.marketing = ConsentState::denied;
         },
         "", R"({"analytics":true,"marketing":false})", "", R"("de-CH")"},
        {"terms only", [](Identity& i, Context&) { i.termsVersion = "7"; }, "", R"({"terms_version":"7"})", "",
         R"("de-CH")"},
        {"only gclid", [](Identity& i, Context&) { i.attribution.gclid = "G1"; }, "", "", R"({"gclid":"G1"})",
         R"("de-CH")"},
        {"snake case attribution keys",
         [](Identity& i, Context&) {
             i.attribution.referringUri = "r";
             i.attribution.lastSeenAt = "t";
             i.attribution.utmId = "u";
         },
         "", "", R"({"last_seen_at":"t","referring_uri":"r","utm_id":"u"})", R"("de-CH")"},
        {"e-mail", [](Identity& i, Context&) { i.email = "a@b.c"; }, R"({"email":"a@b.c"})", "", "", R"("de-CH")"},
        {"no locale", [](Identity&, Context& c) { c.locale.clear(); }, "", "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Identity identity = anonymousIdentity();
        Context context = fixedContext();
        c.shape(identity, context);
        const auto json = detail::messageContextFor(context, identity).asObject();
        // An absent key gives "", whereas a key present with an empty text would give two quote
        // characters, so the two cases cannot be confused.
        auto text = [&](const char* key) -> std::string
        {
            const auto* value = Quor::Json::find(json, key);
            return value ? Quor::Json::stringify(*value) : "";
        };
        EXPECT_EQ(text("traits"), c.traits);
        EXPECT_EQ(text("consent"), c.consent);
        EXPECT_EQ(text("attribution"), c.attribution);
        EXPECT_EQ(text("locale"), c.locale);
    }
}

// Casts numbers without a named enumerator into the enums. Tier and billing mode must then keep
// their keys with an empty text, unlike an unset e-mail, whose key disappears. The default
// Identity also shows that auth starts as "unknown", not "signedOut".
TEST(Context, UnnamedEnumValuesAreEmptyTexts)
{
    Identity identity;
    identity.tier = UserTier(7);
    identity.billing = BillingMode(9);
    const auto json = detail::messageContextFor(fixedContext(), identity).asObject();
    EXPECT_EQ(json.at("tier"), Value(""));
    EXPECT_EQ(json.at("billing_mode"), Value(""));
    EXPECT_EQ(json.at("auth"), Value("unknown"));
    EXPECT_EQ(identityTraits(identity), Value(Object{{"billing_mode", ""}, {"tier", ""}}));
}

// Sign-in state is set here but must not appear among the traits. The anonymous identity shows the
// minimum: tier and billing mode stay, while e-mail and attribution are left out when empty.
TEST(Context, TraitsCarryTierBillingEmailAndAttribution)
{
    Identity identity;
    identity.auth = AuthState::signedIn;
    identity.tier = UserTier::trial;
    identity.billing = BillingMode::paddle;
    identity.email = "e@x";
    identity.attribution.fbp = "p";
    EXPECT_EQ(Quor::Json::stringify(identityTraits(identity)),
              R"({"attribution":{"fbp":"p"},"billing_mode":"paddle","email":"e@x","tier":"trial"})");
    EXPECT_EQ(Quor::Json::stringify(identityTraits(anonymousIdentity())),
              R"({"billing_mode":"unknown","tier":"anonymous"})");
}

// Null, text, array, number and boolean must each turn into {}, so callers can treat the result as
// an object without checking its kind.
TEST(Context, HydrateKeepsObjectsOnly)
{
    const Value object = Object{{"a", 1}};
    EXPECT_EQ(hydrate(object), object);
    for (const Value& other : {Value(), Value("text"), Value(Quor::Json::Array{Value(1)}), Value(3), Value(true)})
    {
        SCOPED_TRACE(Quor::Json::stringify(other));
        EXPECT_EQ(hydrate(other), Value(Object{}));
    }
}

// An empty id drops its key: the track message has only an anonymous id and so no userId, and the
// identify message is the reverse. Empty objects are kept, as "context":{} shows.
TEST(Context, EnvelopesOfBothKinds)
{
    TrackMessage track{"app_opened", Object{{"k", "v"}}, Object{{"c", 1}}, "", "ANON", "2025-03-01T08:05:09.042Z"};
    EXPECT_EQ(Quor::Json::stringify(toEnvelope(track)),
              R"({"anonymousId":"ANON","context":{"c":1},"event":"app_opened","originalTimestamp":)"
              R"("2025-03-01T08:05:09.042Z","properties":{"k":"v"},"type":"track"})");

    IdentifyMessage identify{Object{{"tier", "member"}}, Object{}, "u-1", "", "T"};
    EXPECT_EQ(Quor::Json::stringify(toEnvelope(identify)),
              R"({"context":{},"originalTimestamp":"T","traits":{"tier":"member"},"type":"identify","userId":"u-1"})");
}

TEST(Context, TimestampsHaveThreeDigitMilliseconds)
{
    using namespace std::chrono;
    struct Case
    {
        std::int64_t millisecondsSinceEpoch;
        const char* text;
    };
    const Case cases[] = {
        {1740816309007, "2025-03-01T08:05:09.007Z"},
        {1740816309042, "2025-03-01T08:05:09.042Z"},
        {1740816309999, "2025-03-01T08:05:09.999Z"},
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    // The extra 700 microseconds prove that the time is rounded down, not to the nearest
    // millisecond or towards zero. For 999 ms, rounding to nearest would spill into the next
    // second. For -1 ms the sum is -300 microseconds, which must floor to -1 ms and print
    // 23:59:59.999 of the day before the epoch; cutting towards zero would print 1970.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const system_clock::time_point when{milliseconds(c.millisecondsSinceEpoch)};
        EXPECT_EQ(detail::formatTimestamp(when + microseconds(700)), c.text);
    }
    EXPECT_TRUE(std::regex_match(nowTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

// Each word must fill eight digits, so 1 becomes 00000001 and 0xabcdef becomes 00abcdef. Without
// the padding the id would be shorter than 32 digits and different words could give the same text.
TEST(Context, SessionIdKeepsLeadingZeros)
{
    EXPECT_EQ(detail::formatSessionId({0, 1, 0xabcdef, 0xffffffff}), "000000000000000100abcdefffffffff");
}

// Encoding and modifier are cut off and the underscore becomes a hyphen. "C.UTF-8" must give ""
// like plain "C", so an encoding may not hide the C locale.
TEST(Context, LanguageNamesBecomeTags)
{
    struct Case
    {
        const char* name;
        const char* tag;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "en-US"}, {"de_CH", "de-CH"},  {"sr_RS@latin", "sr-RS"},
        {"fr", "fr"},             {"C", ""},           {"POSIX", ""},
        {"C.UTF-8", ""},          {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::languageTag(c.name), c.tag);
    }
}

// Equal addresses show that both calls return the same object, not merely equal ones. Version,
// locale and machine model vary with the build and machine, so they are not checked.
TEST(Context, ProcessContextIsBuiltOnceFromThisMachine)
{
    const Context& first = currentContext();
    EXPECT_EQ(&first, &currentContext());
    EXPECT_EQ(first.appId, "local.ostrel.hub");
    EXPECT_EQ(first.bundleName, "Ostrel");
    EXPECT_EQ(first.os, "Linux");
    EXPECT_TRUE(first.isProduction);
    EXPECT_TRUE(std::regex_match(first.sessionId, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(anonymousId(), first.anonymousId);
    EXPECT_GE(sessionDuration(), 0);
}

// Calling the function twice checks that the id is stable, since a changing one would count the
// same machine as several.
TEST(Context, AnonymousIdIsDerivedNotTheRawMachineId)
{
    const std::string id = detail::appSpecificMachineId();
    if (id.empty())
        GTEST_SKIP() << "this machine has no machine id";
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(id, detail::appSpecificMachineId());
    std::string raw;
    if (FILE* file = std::fopen("/etc/machine-id", "r"))
    {
        char line[64] = {};
        if (std::fgets(line, sizeof line, file))
            raw = line;
        std::fclose(file);
    }
    // The machine-id file holds lower-case digits without hyphens, so the derived id is brought
    // into that form first; otherwise the search could never match and the check would prove
    // nothing.
    std::string compact;
    for (char c : id)
        if (c != '-')
            compact += char(std::tolower(c));
    EXPECT_EQ(raw.find(compact), std::string::npos);
}

TEST(AppNames, HubNamesAndJsonFiles)
{
    EXPECT_EQ(appId(), "local.ostrel.hub");
    EXPECT_EQ(bundleName(), "Ostrel");
    EXPECT_EQ(jsonFileIn("/data/Ostrel", "analytics-consent").toString(), "/data/Ostrel/analytics-consent.json");
    // A trailing slash on the folder must not be doubled in the path.
    EXPECT_EQ(jsonFileIn("/data/Ostrel/", "a").toString(), "/data/Ostrel/a.json");
}

} // namespace
} // namespace ostrel::analytics
