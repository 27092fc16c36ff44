/*
 * Checks which links leave the hub and what address the page is told, by calling the commands on a
 * bound hub with JSON text. Test handlers stand in for the desktop's own and write down the link
 * they are given, so a file on disk shows what was opened. Refused links are judged by their log
 * line and, at the end, by the absence of a record. The scheme rules are also tested directly, as
 * plain functions.
 */
#include "ostrel/api/browser_api.h"
#include "ostrel/api/hub_api_testing.h"

#include "kesp/core/files.h"
#include "kesp/testing/pump.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/core/api_string.h"
#include "ostrel/core/environment_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;

const std::string placeholder =
    "[FAKE NATIVE RPC] openExternalUrl is stubbed in ostrel_app_shell and is returning temporary placeholder data.";

TEST(BrowserApi, OnlyWebAndMailLinksReachTheDesktop)
{
    auto& handlers = Testing::DesktopHandlers::shared();
    Testing::BoundHub bound;
    analytics::Testing::LogFile log;
    // The file link points to a file that exists, so a refusal cannot be put down to a missing
    // target.
    const auto note = bound.folder.path() / "note.txt";
    std::ofstream(note) << "a note\n";
    struct Case
    {
        std::string url;
        // The scheme of the refusal line; none when the link opens.
        std::optional<std::string> refused;
        // What the desktop is handed, when not the link itself.
        std::string handed = {};
    };
    // The first five links are refused and the other four open. The link with a leading space is
    // refused without a scheme, because a scheme has to start at the first character. The last one
    // opens, but its attach field must be gone by the time the desktop gets it.
    const Case cases[] = {
        {"file://" + note.string(), "file"},
        {"javascript:alert(1)", "javascript"},
        {"ostrel-test://open?item=1", "ostrel-test"},
        {"", ""},
        {" https://ostrel.example/spaced", ""},
        {"https://ostrel.example/help?topic=a%20b", {}},
        {"HTTP://ostrel.example/Shouted", {}},
        {"mailto:support@ostrel.example?subject=Hello", {}},
        {"mailto:support@ostrel.example?attach=/etc/passwd&subject=Hello", {},
         "mailto:support@ostrel.example?subject=Hello"},
    };
    int placeholders = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        // The record of the previous case is removed first, so a file found later can only come
        // from this link.
        fs::remove(handlers.opened());
        const auto reply = bound.call("browser.openExternalUrl", Quor::Json::stringify(Quor::Json::Object{{"url", c.url}}));
        // The page gets the same answer for a refused link as for an opened one; the log is the
        // only place where they differ.
        EXPECT_EQ(reply.result, "null");
        EXPECT_EQ(reply.error, std::nullopt);
        // The placeholder line is written before the link is checked, so the count grows by one in
        // every case, refused or not.
        EXPECT_EQ(log.count(placeholder), ++placeholders);
        if (c.refused)
        {
            // The line break after the scheme makes this an exact match: "file" would not be
            // satisfied by a longer scheme that begins the same way.
            EXPECT_TRUE(log.contains("[hub] refused to open a link of scheme " + *c.refused + "\n")) << log.text();
            continue;
        }
        // The handler runs apart from the call, so its file appears some time after the reply.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(handlers.opened()); }));
        EXPECT_EQ(kesp::Files::readFile(kesp::FilePath(handlers.opened().string())),
                  c.handed.empty() ? c.url : c.handed);
    }
    // One line for each of the five refused cases. The count is taken before the long scheme below
    // adds a sixth.
    EXPECT_EQ(log.count("[hub] refused to open"), 5);
    // A scheme of 4 MB takes no 4 MB line.
    bound.call("browser.openExternalUrl",
               Quor::Json::stringify(Quor::Json::Object{{"url", std::string(4 * 1024 * 1024, 'a') + ":x"}}));
    const std::string text = log.text();
    // The run of letters is a valid scheme but not an allowed one, so it is logged as refused. Its
    // line is cut out up to the line break and must be under 1000 bytes, with a note of how many
    // were left out.
    const auto at = text.find("[hub] refused to open a link of scheme aaaa");
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_LT(line.size(), 1000u);
    EXPECT_NE(line.find("more bytes)"), std::string::npos) << line.substr(0, 200);
    // The refused links were never handed on: their handler would have written them down by now.
    kesp::Testing::pumpFor(std::chrono::milliseconds(300));
    // That nothing happened can only be seen after giving a handler time to act, hence the wait
    // before this check.
    EXPECT_FALSE(fs::exists(handlers.recorded())) << kesp::Files::readFile(kesp::FilePath(handlers.recorded().string()));
}

TEST(BrowserApi, LinkSchemesAreReadAsTheyAreWritten)
{
    struct Case
    {
        const char* url;
        const char* scheme;
        bool openable;
    };
    // The table covers the edges of the rule: a scheme may hold "+", "." and "-" but not start
    // with a digit or contain a space, its letter case is returned as written, and "http:" is
    // openable with nothing after the colon.
    const Case cases[] = {
        {"https://a", "https", true},        {"Mailto:x@y", "Mailto", true},   {"http:", "http", true},
        {"https", "", false},                {"https//a", "", false},          {"1http://a", "", false},
        {"web+app:x", "web+app", false},     {"a.b-c:", "a.b-c", false},       {"ht tp://a", "", false},
        {"httpss://a", "httpss", false},     {":x", "", false},                {"data:text/html,hi", "data", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(detail::urlScheme(c.url), c.scheme);
        EXPECT_EQ(detail::isOpenableLink(c.url), c.openable);
    }
}

TEST(ConfigurationApi, ServerConfigAnswersTheApiBase)
{
    Testing::BoundHub bound;
    struct Case
    {
        std::optional<std::string> variable;
        const char* payload;
    };
    // Both "{}" and "null" are tried as payloads because the command takes no argument and has to
    // accept either.
    const Case cases[] = {
        {"https://api.ostrel.example//", "{}"},
        {"https://api.ostrel.example", "null"},
        {"", "{}"},
        {std::nullopt, "null"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("unset") + " " + c.payload);
        // The variable is set for one case only, and the hub bound above stays the same, so a
        // changed address must show without a new hub.
        Ostrel::Testing::ScopedVariable variable("OSTREL_API", c.variable);
        const auto reply = bound.call("configuration.getServerConfig", c.payload);
        // This ties the answer to getApiString under the same variable. The fixed text below then
        // pins the value itself, with the two trailing slashes of the first case removed.
        EXPECT_EQ(reply.result, Quor::Json::stringify(Quor::Json::Object{{"serverBaseUrl", getApiString()}}));
        if (c.variable && !c.variable->empty())
            EXPECT_EQ(reply.result, R"({"serverBaseUrl":"https://api.ostrel.example"})");
        else
            EXPECT_NE(reply.result.find("https://"), std::string::npos) << reply.result;
    }
}

} // namespace
} // namespace ostrel
