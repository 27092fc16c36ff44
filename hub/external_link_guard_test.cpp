// The link guard on a real web view, with two loopback origins served by python3's http.server and the
// stand-in browser recording what the desktop was asked to open.
#include "hub/external_link_guard.h"

#include "hub/hub_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace ostrel
{
namespace
{
using namespace std::chrono_literals;

TEST(LinkOrigin, SchemeAndHostAreCaseFreeAndThePathIsNotPartOfIt)
{
    struct Case
    {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?c#d", "https://example.com"},
        {"https://example.com", "https://example.com"},
        {"https://example.com?query", "https://example.com"},
        {"https://example.com#fragment", "https://example.com"},
        {"HTTP://example.com:8080/x", "http://example.com:8080"},
        {"app://local/index.html", "app://local"},
        {"mailto:someone@example.com", ""},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(detail::originOf(c.url), c.origin);
    }
    // The port belongs to the origin. The fixture relies on this, as its two servers differ in
    // nothing else.
    EXPECT_NE(detail::originOf("http://127.0.0.1:8000/"), detail::originOf("http://127.0.0.1:8001/"));
    EXPECT_TRUE(detail::isWebLink("https://example.com"));
    EXPECT_TRUE(detail::isWebLink("http://example.com"));
    EXPECT_FALSE(detail::isWebLink("HTTPS://example.com"));
    EXPECT_FALSE(detail::isWebLink("mailto:a@example.com"));
    EXPECT_FALSE(detail::isWebLink("app://local/index.html"));
}

// python3's own file server on a loopback port of its own.
class Origin
{
  public:
    // Port 0 lets the system pick a free port, which is then read from the server's first line of
    // output; -u keeps Python from holding that line back in its buffer.
    Origin()
        : server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                  folder.path().string()},
                 kesp::Testing::ChildProcess::Output::piped, kesp::Testing::ChildProcess::Output::discarded)
    {
        for (const char* name : {"index.html", "other.html"})
            std::ofstream(folder.path() / name) << "<!doctype html><title>" << name << "</title><p>" << name;
        // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
        std::istringstream line(server.readLine(60000));
        std::string word;
        // Skips the words up to and including "port", so the next extraction reads the number,
        // 41234 in the example.
        while (line >> word && word != "port")
            ;
        line >> port;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Declared before `server`, whose arguments name this folder: members are initialised in this
    // order and destroyed in reverse, so the folder also outlasts the server.
    kesp::Testing::TemporaryFolder folder;
    kesp::Testing::ChildProcess server;
    // Stays 0 when the server printed no usable line, which SetUp takes as a failed start.
    int port = 0;
};

// Hides the library's function of the same name, so each wait for a page in this file gets the
// longer limit.
bool pumpUntil(const std::function<bool()>& done)
{
    // Every view starts WebKit's processes; a loaded machine can take long to load a page.
    return kesp::Testing::pumpUntil(done, 120s);
}

std::string readWhole(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class ExternalLinkGuard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { hub::Testing::startDesktop(); }

    void SetUp() override
    {
        // Both ports are checked before a view is made, since with a port of 0 a test would only
        // fail after a long wait for a page.
        ASSERT_TRUE(home.port > 0 && away.port > 0) << "the loopback origins did not start";
        // Each test starts with nothing opened.
        std::filesystem::remove(browser.opened());
        kesp::Graphics::WindowOptions options;
        options.width = 320;
        options.height = 240;
        options.quitOnClose = false;
        window = std::make_unique<kesp::Graphics::Window>(options);
        kesp::Graphics::WebView::Options viewOptions;
        // The view must not navigate before the guard is installed, or the guard could miss the
        // address that becomes home.
        viewOptions.navigateOnCreate = false;
        view = std::make_unique<kesp::Graphics::WebView>(std::move(viewOptions));
        window->setContentView(view.get());
        installExternalLinkGuard(*view);
        // The guard leaves this callback alone, so the tests can follow finished loads without
        // replacing one of its handlers.
        view->onNavigationFinished = [this](const std::string& url) { finished.push_back(url); };
    }

    void TearDown() override
    {
        // The view goes before the window that shows it. One test has already dropped it, and then
        // this does nothing.
        view.reset();
        window.reset();
    }

    // Waits for the end of the load, so the guard has fixed its home and the page can run scripts
    // before a test goes on.
    void loadHome()
    {
        view->loadUrl(home.url("/index.html"));
        ASSERT_TRUE(pumpUntil([&] { return !finished.empty() && finished.back() == home.url("/index.html"); }));
    }

    // Evaluation answers through a callback, so the loop is pumped until it has run. The result
    // comes back as text, and the callback's second argument is ignored.
    std::string script(const std::string& source)
    {
        std::string answer;
        bool done = false;
        view->evaluateJavaScript(source, [&](const std::string& result, const std::string&) {
            answer = result;
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        return answer;
    }

    // Gives an empty string while the browser has not been asked for anything, so "nothing opened"
    // and "this link opened" are both plain comparisons.
    std::string opened() const
    {
        return std::filesystem::exists(browser.opened()) ? readWhole(browser.opened()) : std::string();
    }

    // Two servers on one address with different ports: the same host, yet two origins to the
    // guard.
    Origin home, away;
    kesp::Testing::StandInBrowser& browser = hub::Testing::browser();
    std::unique_ptr<kesp::Graphics::Window> window;
    std::unique_ptr<kesp::Graphics::WebView> view;
    std::vector<std::string> finished;
};

TEST_F(ExternalLinkGuard, NewWindowOfAnotherOriginOpensTheBrowserAndNoView)
{
    loadHome();
    const std::string target = away.url("/other.html");
    // String() turns the null of a refused window into text that can be compared.
    EXPECT_EQ(script("String(window.open('" + target + "'))"), "null");
    ASSERT_TRUE(pumpUntil([&] { return opened() == target; })) << opened();
    EXPECT_EQ(script("location.href"), home.url("/index.html"));
}

TEST_F(ExternalLinkGuard, LeavingForAnotherOriginOpensTheBrowserAndComesBack)
{
    loadHome();
    const std::string target = away.url("/other.html");
    // Forgets the first load of home; otherwise the wait for the return below would be met at once
    // by that old entry.
    finished.clear();
    // The trailing 1 makes the script's value a plain number instead of the assigned address.
    script("location.href = '" + target + "'; 1");
    ASSERT_TRUE(pumpUntil([&] { return opened() == target; })) << opened();
    ASSERT_TRUE(pumpUntil([&] { return !finished.empty() && finished.back() == home.url("/index.html"); }));
    EXPECT_EQ(script("location.href"), home.url("/index.html"));
}

TEST_F(ExternalLinkGuard, SameOriginNavigationStaysInPlace)
{
    loadHome();
    finished.clear();
    // Path, query and fragment all differ from home here, and none of them counts towards the
    // origin.
    script("location.href = '" + home.url("/other.html?x#y") + "'; 1");
    ASSERT_TRUE(pumpUntil([&] { return !finished.empty(); }));
    // Leaves time for a wrongly posted task to open the browser or send the view back before the
    // checks.
    kesp::Testing::pumpFor(500ms);
    EXPECT_EQ(script("location.pathname"), "/other.html");
    EXPECT_EQ(opened(), "");
}

TEST_F(ExternalLinkGuard, OnlyLowerCaseWebLinksAreTakenAndMailWindowsOpenNothing)
{
    loadHome();
    const std::string upper = "HTTP://127.0.0.1:" + std::to_string(away.port) + "/other.html";
    // The handlers are called directly, so the upper-case scheme reaches the guard unchanged.
    EXPECT_FALSE(view->onNewWindowRequested({}, upper));
    EXPECT_FALSE(view->onNewWindowRequested({}, "mailto:someone@example.com"));
    // This address is of another origin than home, so the lower-case test in isWebLink is all that
    // keeps it from being opened.
    view->onNavigationStarted(upper);
    kesp::Testing::pumpFor(1s);
    EXPECT_EQ(opened(), "");
    EXPECT_EQ(script("location.href"), home.url("/index.html"));
}

TEST_F(ExternalLinkGuard, BlankPagesBeforeTheFirstLoadNeverBecomeHome)
{
    // Both calls come before a real load and have to leave the guard's home empty.
    view->onNavigationStarted("");
    view->onNavigationStarted("about:blank");
    loadHome();
    // Were "about:blank" home, this page of another origin than it would be sent away.
    finished.clear();
    script("location.href = '" + home.url("/other.html") + "'; 1");
    ASSERT_TRUE(pumpUntil([&] { return !finished.empty(); }));
    kesp::Testing::pumpFor(500ms);
    EXPECT_EQ(script("location.pathname"), "/other.html");
    EXPECT_EQ(opened(), "");
}

TEST_F(ExternalLinkGuard, ALeaveHandledAfterTheViewIsGoneOnlyOpensTheBrowser)
{
    loadHome();
    const std::string target = away.url("/other.html");
    // Called directly so that the leave is posted without a real navigation; the view is then
    // destroyed before the loop has run the task.
    view->onNavigationStarted(target);
    view.reset();
    // The task opens the browser first and then finds its weak pointer empty, so the reload is
    // skipped.
    ASSERT_TRUE(pumpUntil([&] { return opened() == target; })) << opened();
}

} // namespace
} // namespace ostrel
