/*
 * Drives routeOfLink with a table of texts and openLink with a real DeepLinkApi, then looks at the
 * traces a link leaves: lines in a log file, names in calls, routes in received, and the pending
 * route. The fixture's actions and listener only record, so the rows can compare what happened
 * with what should have. Tests that loop over links clear calls and received before each one.
 */
#include "hub/link_router.h"

#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::hub
{
namespace
{

class LinkRouter : public ::testing::Test
{
protected:
    LinkRouter()
    {
        // A text other tests logged many times is summed up in a line of its own once its minute is over,
        // before whatever line comes next: let every such summary go out before this test's log starts.
        const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // The clock stands two minutes ahead while the next line is logged, past the minute after
        // which a summary is due. The override ends before the file is set, so the summaries and
        // the starting line stay out of hub.log.
        kesp::detail::setRepeatClockForTesting([later] { return later; });
        kesp::log("[link router test] starting");
        kesp::detail::setRepeatClockForTesting(nullptr);
        kesp::setLogFile((folder.path() / "hub.log").string());
        subscription = deepLink.received.broadcaster().subscribe(
            [this] { received.push_back(deepLink.received.current().route); });
        actions.surfaceWindow = [this] { calls.push_back("surface"); };
        actions.refreshSession = [this] { calls.push_back("refresh"); };
    }
    // Runs before the members go, so the log's file setting is changed while folder still exists.
    ~LinkRouter() override { kesp::setLogFile(""); }

    // The log's lines without their time stamps.
    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        const auto text = kesp::Files::readFile((folder.path() / "hub.log").string());
        // A closing newline puts start at text.size() and ends the loop, so two lines that each
        // end in a newline give two entries and no empty third; an empty file gives none.
        for (size_t start = 0; start < text.size();)
        {
            const auto end = text.find('\n', start);
            // With no newline left, end is npos and the oversized count makes substr take the
            // rest.
            const auto line = text.substr(start, end - start);
            // Cuts at the first bar alone, so a " | " inside a logged link stays in the line and
            // can be compared.
            const auto bar = line.find(" | ");
            lines.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    kesp::Testing::TemporaryFolder folder;
    DeepLinkApi deepLink;
    LinkActions actions;
    std::vector<std::string> calls;
    std::vector<DeepLinkRoute> received;
    // Declared last and so destroyed first, before the received and deepLink its callback uses.
    Zu::OwningPointer<Zu::Listener> subscription;
};

TEST_F(LinkRouter, RecognisesItsTwoPathsAndNothingElse)
{
    constexpr auto authDone = DeepLinkRoute::authDone;
    constexpr auto refresh = DeepLinkRoute::sessionRefresh;
    constexpr auto none = DeepLinkRoute::none;
    struct Case
    {
        const char* url;
        DeepLinkRoute route;
    };
    const Case cases[] = {
        {"ostrel://auth/done", authDone},
        {"ostrel://auth/done/", authDone},
        {"ostrel://auth/done///", authDone},
        {"ostrel://auth/done?state=1&x=%2F#top", authDone},
        {"ostrel://auth/done/?state=1", authDone},
        {"ostrel://auth/done#frag?not=query", authDone},
        {"ostrel://session/refresh", refresh},
        {"ostrel://session/refresh//#", refresh},
        {"ostrel://AUTH/done", none},
        {"Ostrel://auth/done", none},
        {"ostrel:///auth/done", none},
        {"ostrel://auth//done", none},
        {"ostrel://auth/done%2F", none},
        {"ostrel://auth", none},
        {"ostrel://auth/done/extra", none},
        {"ostrel://", none},
        {"ostrel:///", none},
        {"ostrel:////", none},
        {"ostrel://?auth/done", none},
        {"ostrel://#auth/done", none},
        {"ostrel:auth/done", none},
        {"https://ostrel.example/auth/done", none},
        {"", none},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(routeOfLink(c.url), c.route);
    }
}

TEST_F(LinkRouter, EachLinkLogsActsAndTellsThePage)
{
    struct Case
    {
        std::string url;
        std::string line;
        std::vector<std::string> calls;
        DeepLinkRoute posted;
    };
    const Case cases[] = {
        {"ostrel://auth/done?state=abc#f",
         "[hub] opening a link: ostrel://auth/done?state=abc#f",
         {"surface"},
         DeepLinkRoute::authDone},
        // The session is fetched again, and a hidden window stays hidden.
        {"ostrel://session/refresh/",
         "[hub] opening a link: ostrel://session/refresh/",
         {"refresh"},
         DeepLinkRoute::sessionRefresh},
        {"ostrel:///auth/done",
         "[hub] ignoring an unrecognised link: ostrel:///auth/done",
         {},
         DeepLinkRoute::none},
        {"ostrel://", "[hub] ignoring an unrecognised link: ostrel://", {}, DeepLinkRoute::none},
        // An empty openUrl from the control channel ends here too.
        {"", "[hub] ignoring an unrecognised link: ", {}, DeepLinkRoute::none},
        // Outside text cannot forge a line of its own nor reach the terminal's escapes.
        {"x://a\n2026-01-01 | [hub] opening a link: ostrel://auth/done\r\x1b[31m",
         "[hub] ignoring an unrecognised link: x://a\\n2026-01-01 | [hub] opening a link: ostrel://auth/done\\r\\x1b[31m",
         {},
         DeepLinkRoute::none},
        {"ostrel://auth/done?next=\n", "[hub] opening a link: ostrel://auth/done?next=\\n", {"surface"},
         DeepLinkRoute::authDone},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        calls.clear();
        received.clear();
        // openLink leaves the slot alone for an unrecognised link, so without this the third row
        // would still find sessionRefresh from the second.
        deepLink.pendingRoute = DeepLinkRoute::none;
        const auto before = logLines().size();
        openLink(c.url, deepLink, actions);
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(deepLink.pendingRoute, c.posted);
        if (c.posted == DeepLinkRoute::none)
            EXPECT_TRUE(received.empty());
        else
            EXPECT_EQ(received, std::vector<DeepLinkRoute>{c.posted});
    }
}

// A link longer than any of ours is refused whatever it names, in one line that shows its start escaped.
TEST_F(LinkRouter, LinksOverFourKilobytesAreRefusedInOneShortLine)
{
    const std::string start = "ostrel://auth/done?state=";
    struct Case
    {
        std::string url;
        std::string lineStart;
        std::vector<std::string> calls;
    };
    // start is 25 bytes, so the first row adds 4071 to reach the limit of 4096, which is still
    // routed, and the second is one byte over. The third has 64 bytes before its 104857600 'b's,
    // hence the 104857664 in its line.
    const Case cases[] = {
        {start + std::string(4096 - start.size(), 'a'),
         "[hub] opening a link: " + start + "aaa",
         {"surface"}},
        {start + std::string(4097 - start.size(), 'a'),
         "[hub] refusing a link of 4097 bytes: " + start + "aaa",
         {}},
        {start + "\n00:00:00.000 | [hub] opening a link: \xff" + std::string(100 * 1024 * 1024, 'b'),
         "[hub] refusing a link of 104857664 bytes: " + start +
             "\\n00:00:00.000 | [hub] opening a link: \\xffbbb",
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url.size());
        calls.clear();
        received.clear();
        const auto before = logLines().size();
        openLink(c.url, deepLink, actions);
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_TRUE(lines.back().starts_with(c.lineStart)) << lines.back();
        EXPECT_LT(lines.back().size(), 512u);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(received.size(), c.calls.size());
    }
}

TEST_F(LinkRouter, TheActionRunsBeforeThePageHearsTheRoute)
{
    // Replaces the fixture's recorder with one that looks at received while the action runs: it is
    // empty only if the route has not been raised yet.
    actions.surfaceWindow = [this] { calls.push_back(received.empty() ? "surface first" : "surface late"); };
    openLink("ostrel://auth/done", deepLink, actions);
    EXPECT_EQ(calls, std::vector<std::string>{"surface first"});
}

TEST_F(LinkRouter, ThePageKeepsOnlyTheLatestRouteUntilItTakesIt)
{
    openLink("ostrel://auth/done", deepLink, actions);
    openLink("ostrel://session/refresh", deepLink, actions);
    // Unrecognised, so it does not displace the route of the link before it. The first takePending
    // then gives sessionRefresh and empties the slot, and the second finds none.
    openLink("ostrel://elsewhere", deepLink, actions);
    EXPECT_EQ(deepLink.takePending().route, DeepLinkRoute::sessionRefresh);
    EXPECT_EQ(deepLink.takePending().route, DeepLinkRoute::none);
}

} // namespace
} // namespace ostrel::hub
