/*
 * Checks the context table, the templates, the planner, the fetch triggers and the expiry reader,
 * mostly through tables of cases run in a loop with a trace naming the failing one. Content for
 * the template and planner cases is built by toastWith or written as raw JSON, then goes through
 * the real registry. The expiry reader is compared with Python's datetime in one test and with
 * fixed epoch seconds in another. The tests share no changing state, so their order does not
 * matter.
 */
#include "ostrel/marketing/vocabulary.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <climits>

namespace ostrel::marketing
{
namespace
{

using Quor::Json::Object;
using Quor::Json::Value;

// Builds content through the JSON library, so labels and urls need no escaping by hand. An absent
// url leaves the member out, while an empty one writes an empty string; the planner and the check
// have to deal with both.
std::string toastWith(const std::string& label, const std::string& action, const std::optional<std::string>& url)
{
    Object cta;
    cta.emplace("label", label);
    cta.emplace("action", action);
    if (url)
        cta.emplace("url", *url);
    Object content;
    content.emplace("message", "hello");
    content.emplace("cta", std::move(cta));
    return Quor::Json::stringify(Value(std::move(content)));
}

// The result of find is dereferenced at once, so the name must be one the registry knows. Text
// that is no JSON reaches the check as null.
bool passes(const std::string& templateName, const std::string& content)
{
    static const TemplateRegistry registry;
    return registry.find(templateName)->validate(Quor::Json::parseOrNull(content));
}

TEST(MarketingContexts, CoversBreadthAndNamesFollowTheTable)
{
    const ContextTable contexts;
    // The pairs probe the edges of the lookup: the wildcard accepts even an empty id, and names
    // and ids are compared with case, so "Any-app" and "local.ostrel.Hub" find nothing.
    struct Case
    {
        const char* context;
        const char* appId;
        bool covers;
    } cases[] = {
        {"any-app", "local.ostrel.harnet", true},
        {"any-app", "", true},
        {"hub", "local.ostrel.hub", true},
        {"hub", "local.ostrel.Hub", false},
        {"all-pro-apps", "local.ostrel.jorvi", true},
        {"all-pro-apps", "local.ostrel.harnet", false},
        {"all-pro-apps", "local.ostrel.hub", false},
        {"velnik", "local.ostrel.velnik", true},
        {"no-such-context", "local.ostrel.velnik", false},
        {"Any-app", "local.ostrel.velnik", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.context) + " / " + c.appId);
        EXPECT_EQ(contexts.covers(c.context, c.appId), c.covers);
    }

    EXPECT_EQ(contexts.breadthOf("any-app"), INT_MAX);
    // Counts the ids listed under "all-pro-apps"; adding an application to that entry changes this
    // number.
    EXPECT_EQ(contexts.breadthOf("all-pro-apps"), 4);
    EXPECT_EQ(contexts.breadthOf("hub"), 1);
    EXPECT_EQ(contexts.breadthOf("nowhere"), 0);

    // Order counts in this comparison. "any-app" is missing because it holds the wildcard,
    // "all-pro-apps" because it holds four ids.
    EXPECT_EQ(contexts.appContexts(),
              (Zu::Vector<std::string>{"hub", "velnik", "harnet", "fendra", "quell-farrow", "jorvi", "zeltra"}));
    // "local.ostrel.quell-farrow" stands in two entries, but only the one with a single id may
    // answer. "*" must give "" although "any-app" lists it.
    struct Lookup
    {
        const char* appId;
        const char* context;
    } lookups[] = {
        {"local.ostrel.velnik", "velnik"},
        {"local.ostrel.hub", "hub"},
        {"local.ostrel.quell-farrow", "quell-farrow"},
        {"", ""},
        {"*", ""},
        {"local.ostrel.unknown", ""},
    };
    for (const Lookup& l : lookups)
    {
        SCOPED_TRACE(l.appId);
        EXPECT_EQ(contexts.contextForAppId(l.appId), l.context);
    }
}

TEST(MarketingTemplates, CallToActionUrlsNeedAnHttpsOrOstrelSchemeFollowedByMore)
{
    // 8 bytes of scheme and 504 of filler make exactly 512, the longest text the check accepts;
    // one more "a" has to fail.
    const std::string long512 = "https://" + std::string(504, 'a');
    // Each case departs from a passing toast in one respect, so a failure points at one rule. The
    // "unknown action" differs from the known one only in its capital O, and the last three cover
    // content that does not parse and members of the wrong type.
    struct Case
    {
        const char* name;
        std::string content;
        bool passes;
    } cases[] = {
        {"https alone", toastWith("Go", "openUrl", "https://"), false},
        {"https and one more", toastWith("Go", "openUrl", "https://x"), true},
        {"ostrel alone", toastWith("Go", "openUrl", "ostrel://"), false},
        {"ostrel and one more", toastWith("Go", "openUrl", "ostrel://x"), true},
        {"plain http", toastWith("Go", "openUrl", "http://example.com"), false},
        {"upper-case https", toastWith("Go", "openUrl", "HTTPS://example.com"), false},
        {"512-byte url", toastWith("Go", "openUrl", long512), true},
        {"513-byte url", toastWith("Go", "openUrl", long512 + "a"), false},
        {"513-byte label", toastWith(std::string(513, 'l'), "dismiss", std::nullopt), false},
        {"empty label", toastWith("", "dismiss", std::nullopt), true},
        {"dismiss needs no url", toastWith("Go", "dismiss", std::nullopt), true},
        {"openUrl without url", toastWith("Go", "openUrl", std::nullopt), false},
        {"unknown action", toastWith("Go", "OpenUrl", "https://x"), false},
        {"no json", "{\"message\":", false},
        {"cta a string", R"({"message":"m","cta":"https://x"})", false},
        {"message a number", R"({"message":5,"cta":{"label":"a","action":"dismiss"}})", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passes("test-toast-banner", c.content), c.passes);
    }
}

// The same check must not serve two surfaces: an overlay needs title, copy and cta, a banner only
// its message and may carry unknown members, a toast both message and cta. The array case shows
// that content other than an object is refused before its members are sought.
TEST(MarketingTemplates, EachTemplateChecksItsOwnMembers)
{
    struct Case
    {
        const char* templateName;
        const char* content;
        bool passes;
    } cases[] = {
        {"test-overlay", R"({"title":"t","copy":"c","cta":{"label":"ok","action":"dismiss"}})", true},
        {"test-overlay", R"({"title":"t","copy":"c"})", false},
        {"test-overlay", R"({"title":"t","copy":"c","cta":"dismiss"})", false},
        {"test-overlay", R"({"copy":"c","cta":{"label":"ok","action":"dismiss"}})", false},
        {"test-banner", R"({"message":"m","tone":"mint","icon":"pass","anything":[1,2]})", true},
        {"test-banner", R"({"emphasis":"m"})", false},
        {"test-banner", R"(["message"])", false},
        {"test-toast-banner", R"({"message":"m"})", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.templateName) + " " + c.content);
        EXPECT_EQ(passes(c.templateName, c.content), c.passes);
    }
    EXPECT_EQ(TemplateRegistry().find("test-modal"), nullptr);
    // The temporary registry lives until the comparison is done, so the pointer into it is still
    // good here; it must not be kept for a later statement.
    EXPECT_EQ(TemplateRegistry().find("test-banner")->surface, MessageType::PermaBanner);
}

TEST(MarketingPlanner, PlansOnlyTheCtaButtonOfAKnownTemplate)
{
    // Sets only the two fields the planner reads, the template name and the content.
    auto message = [](const char* templateName, std::string content)
    {
        MarketingMessage m;
        m.meta.templateName = templateName;
        m.content = std::move(content);
        return m;
    };
    // Toast content serves under other template names too, because planning looks at the cta and
    // does not run the template's check: the overlay case has neither title nor copy and still
    // gets its plan. The near misses "CTA", "cta2" and "ct" show that the button id is matched
    // whole and with case.
    struct Case
    {
        const char* name;
        MarketingMessage message;
        const char* button;
        std::optional<CtaPlan> plan;
    } cases[] = {
        {"open", message("test-toast-banner", toastWith("Go", "openUrl", "https://x")), "cta",
         CtaPlan{CtaAction::openUrl, "https://x"}},
        {"upper-case button", message("test-toast-banner", toastWith("Go", "openUrl", "https://x")), "CTA",
         std::nullopt},
        {"longer button", message("test-toast-banner", toastWith("Go", "openUrl", "https://x")), "cta2",
         std::nullopt},
        {"shorter button", message("test-toast-banner", toastWith("Go", "openUrl", "https://x")), "ct", std::nullopt},
        {"dismiss drops the url", message("test-overlay", toastWith("Go", "dismiss", "https://x")), "cta",
         CtaPlan{CtaAction::dismiss, ""}},
        {"banner without cta", message("test-banner", R"({"message":"m"})"), "cta", std::nullopt},
        {"banner with cta", message("test-banner", toastWith("Go", "dismiss", std::nullopt)), "cta",
         CtaPlan{CtaAction::dismiss, ""}},
        {"empty url", message("test-toast-banner", toastWith("Go", "openUrl", "")), "cta", std::nullopt},
        {"unknown template", message("promo", toastWith("Go", "dismiss", std::nullopt)), "cta", std::nullopt},
        {"content no json", message("test-toast-banner", "{"), "cta", std::nullopt},
    };
    const CtaPlanner planner = defaultCtaPlanner();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Compares action and url together, so a dismissing plan that kept its url would fail.
        EXPECT_EQ(planner(c.message, c.button), c.plan);
    }
}

TEST(MarketingTriggers, SevenTriggersAreAllowedAndNothingBeyond)
{
    const FetchTriggerSet triggers = fetchTriggersFor("local.ostrel.anything");
    // Goes by number rather than by name, so the unnamed-in-tests triggers are covered too; 6 is
    // the last one.
    for (int value = 0; value <= 6; ++value)
        EXPECT_TRUE(triggers.allows(static_cast<FetchTrigger>(value))) << value;
    // 7 is the first index past the flags, and -1 tries the lower bound.
    EXPECT_FALSE(triggers.allows(static_cast<FetchTrigger>(7)));
    EXPECT_FALSE(triggers.allows(static_cast<FetchTrigger>(1000)));
    EXPECT_FALSE(triggers.allows(static_cast<FetchTrigger>(-1)));

    // Works on a copy. Index 4 is messageDeleted, and its neighbour systemWake at 5 must stay
    // allowed, which shows that flags are looked up by the trigger's value.
    FetchTriggerSet none = triggers;
    none.flags[4] = false;
    EXPECT_FALSE(none.allows(FetchTrigger::messageDeleted));
    EXPECT_TRUE(none.allows(FetchTrigger::systemWake));
}

// Dereferences without a test, so callers first assert that the parse succeeded. Nothing is lost
// in the cast, as the reader yields whole seconds.
long long secondsOf(const std::optional<ExpiryInstant>& instant)
{
    return std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count();
}

// Takes its expected values from a python3 child process, so an interpreter of that name must be
// available where the test runs.
TEST(MarketingExpiry, PlainIso8601AgreesWithPython)
{
    // The samples mix fractions, missing zones and offsets of both signs and forms.
    // 2038-01-19T03:14:08 is 2147483648, one more than a signed 32-bit count of seconds can hold.
    const std::vector<std::string> texts = {
        "2024-05-01T10:00:00Z",          "2024-05-01T10:00:00.123+02:00", "2024-05-01T10:00:00",
        "2024-05-01T10:00:00+0530",      "2024-05-01T10:00:00-07:00",     "1999-12-31T23:59:59.999999Z",
        "2038-01-19T03:14:08+00:00",     "2024-02-29T12:00:00-0930",
    };
    // Naive times are UTC here; the fraction is dropped, as the scan does.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, datetime\n"
        "for t in sys.argv[1:]:\n"
        "    d = datetime.datetime.fromisoformat(t.replace('Z', '+00:00'))\n"
        "    if d.tzinfo is None: d = d.replace(tzinfo=datetime.timezone.utc)\n"
        "    print(int(d.replace(microsecond=0).timestamp()))\n"};
    // Arguments after the script arrive as sys.argv[1:], and the script prints one line for each
    // in the same order.
    argv.insert(argv.end(), texts.begin(), texts.end());
    kesp::Testing::ChildProcess python(argv);
    for (const auto& text : texts)
    {
        SCOPED_TRACE(text);
        // One line is read per text, before anything can leave the loop body, so answers and texts
        // stay paired.
        const std::string expected = python.readLine();
        const auto parsed = parseIso8601(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(std::to_string(secondsOf(parsed)), expected);
    }
    // A script that raised an exception exits with a nonzero status and is caught here.
    EXPECT_EQ(python.wait(), 0);
}

TEST(MarketingExpiry, ScanEdgesAndRejections)
{
    // 1714537800 is 04:30 UTC on 1 May 2024. "+05" alone moves the instant to 05:00, 1800 seconds
    // later. The rejected texts each break one step of the reader: the separator, a field's range,
    // a dot without digits, an unknown tail, an offset out of range or without digits, or too few
    // fields.
    struct Case
    {
        const char* text;
        std::optional<long long> seconds;
    } cases[] = {
        // An offset of four digits is hours and minutes: 04:30 UTC.
        {"2024-05-01T10:00:00+0530", 1714537800},
        {"2024-05-01T10:00:00+05", 1714537800 + 1800},
        {"2024-05-01T10:00:00+05:30trailing", 1714537800},
        {"2023-02-30T00:00:00Z", 1677715200}, // rolls into 2 March
        {"2016-12-31T23:59:60Z", 1483228800}, // a leap second
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-13-01T10:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:60:00Z", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-05-01T10:00:00.", std::nullopt},
        {"2024-05-01T10:00:00 Z", std::nullopt},
        {"2024-05-01T10:00:00z", std::nullopt},
        {"2024-05-01T10:00:00Zmore", std::nullopt},
        {"2024-05-01T10:00:00+24:00", std::nullopt},
        {"2024-05-01T10:00:00+05:60", std::nullopt},
        {"2024-05-01T10:00:00+", std::nullopt},
        {"2024-05-01T10:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIso8601(c.text);
        // Has to be an ASSERT: it ends the test on a mismatch, so c.seconds is known to hold a
        // value wherever it is dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed)
        {
            EXPECT_EQ(secondsOf(parsed), *c.seconds);
        }
    }
}

} // namespace
} // namespace ostrel::marketing
