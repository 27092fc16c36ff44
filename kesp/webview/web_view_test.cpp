// The web view with WebKitGTK on the test process's private X server: real pages from memory and from
// loopback peers, the origin gate, the bridge, downloads, snapshots and window drags.
#include "kesp/webview/web_view.h"
#include "kesp/webview/web_view_bridge.h"

#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/graphics/menu.h"
#include "kesp/graphics/window.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/stand_in_browser.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace kesp::Graphics
{
namespace
{
using kesp::Testing::pumpFor;

// Every view starts WebKit's web and network processes; on a busy machine a page can take far longer to
// load or answer than the usual wait allows.
bool pumpUntil(const std::function<bool()>& done)
{
    // The namespace is spelled out because this function hides the two-argument one: an
    // unqualified call would find the version here, which takes no time limit. The callers read
    // false as "the condition never came true in 120 seconds", so a result that matters has to be
    // checked.
    return kesp::Testing::pumpUntil(done, std::chrono::seconds(120));
}

const std::string pageGroup = "KespWebViewTestPage";

// The page server of these tests: a second origin and a source of downloads.
class PageServer
{
  public:
    // The server is given the temporary folder's path as its argument, so whatever write() puts
    // there can be requested through url().
    PageServer()
        : process({"python3", std::string(KESP_WEBVIEW_TESTING_DIR) + "/page_server.py", folder.path().string()})
    {
        // The port is read from the child's own output instead of being chosen here. Once the
        // constructor returns, url() therefore holds the right number, and tests need no fixed
        // port that another process could occupy.
        port = HTTP::Testing::readPortLine(process);
    }

    // The path must begin with a slash. The host is the numeric address on purpose: tests that
    // need a second origin from the same server write "localhost" with the same port by hand, and
    // the browser treats the two as different origins.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // page may be loaded right after the call. An existing file of that name is replaced.
    void write(const std::string& name, const std::string& text) const { std::ofstream(folder.path() / name) << text; }

    // Must stay declared before process: members are initialised in this order and the child's
    // arguments use the folder's path. In reverse order at the end, the child object goes before
    // the folder does.
    kesp::Testing::TemporaryFolder folder;
    kesp::Testing::ChildProcess process;
    int port = 0;
};

// Gives a test one window with at most one view in it. show() connects the view's navigation
// callbacks to the two vectors, waitForLoad() pumps the loop until those vectors say the page is
// there, and evaluate() and waitForPage() then question the page. A test therefore runs the
// message loop itself; nothing arrives while it is not pumping.
class WebViewTest : public ::testing::Test
{
  protected:
    // Runs once, before the first test of the suite, and its order matters. The real data folders
    // are read before browser() hides them, and the environment is complete before the toolkit
    // starts, because libraries and child processes take the variables as they find them at their
    // own start.
    static void SetUpTestSuite()
    {
        // The stand-in browser hides the system's data folders, where WebKit's network process finds the
        // settings schemas it cannot start without.
        const char* dataDirs = getenv("XDG_DATA_DIRS");
        // An empty variable counts as unset, as the XDG base directory rules have it, and both
        // fall back to the standard pair of folders.
        systemDataDirs() = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
        for (const auto& dir : Strings::split(systemDataDirs(), ':'))
            if (std::filesystem::exists(dir + "/glib-2.0/schemas/gschemas.compiled"))
            {
                // The last argument 0 keeps a value that is already in the environment. Otherwise
                // the first folder in the list with compiled schemas wins: with the fallback list,
                // /usr/local/share is tried before /usr/share.
                setenv("GSETTINGS_SCHEMA_DIR", (dir + "/glib-2.0/schemas").c_str(), 0);
                break;
            }
        // Before GIO and WebKit read the environment: the stand-in takes mailto links.
        browser();
        // Has to be in place before the first view, since WebKit's child processes inherit the
        // environment that exists when they are started.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        // No accessibility bus on the private display.
        setenv("NO_AT_BRIDGE", "1", 1);
        // Comes after the environment is set up, and SetUp() asks in each test whether it
        // succeeded, so that a machine without an X server reports a clear failure.
        Testing::startToolkitOnPrivateDisplay();
        // No test may find a development server by chance.
        setDeveloperModePredicate([] { return false; });
    }

    // A static inside a function, so it exists from the first use on, whatever the order in which
    // other statics are built. The suite's setup writes through the reference and
    // startWindowManager() reads the value later.
    static std::string& systemDataDirs()
    {
        static std::string dirs;
        return dirs;
    }

    // Openbox, with the system's data folders the stand-in browser hides: without its theme it quits at once.
    // Returns once it manages windows.
    static std::unique_ptr<kesp::Testing::ChildProcess> startWindowManager()
    {
        // The real data folders are passed through env to this one child, so the test process
        // keeps the environment in which they are hidden. Output is discarded because nobody reads
        // it: a pipe left unread could fill up and block the window manager.
        auto manager = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"env", "XDG_DATA_DIRS=" + systemDataDirs(), "openbox", "--sm-disable"},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        // A started process is not yet a window manager, so this asks wmctrl again and again until
        // it names Openbox. Tests that sent requests earlier would find nobody to act on them.
        const bool running = pumpUntil(
            []
            {
                kesp::Testing::ChildProcess query({"wmctrl", "-m"}, kesp::Testing::ChildProcess::Output::piped,
                                                  kesp::Testing::ChildProcess::Output::discarded);
                // A failed query gives a line without the name, which counts as "not yet" and
                // leads to another attempt.
                const bool found = query.readLine().find("Openbox") != std::string::npos;
                // Collects the finished query, of which there is one per attempt, before the next
                // is started.
                query.wait();
                if (!found)
                    pumpFor(std::chrono::milliseconds(100));
                // The pause above is taken after a failed attempt alone, so a manager that is
                // ready is noticed without delay and one that is not does not cause a rapid series
                // of new processes.
                return found;
            });
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function that
        // returns a pointer cannot do.
        EXPECT_TRUE(running) << "openbox did not start";
        // The caller owns the process object and keeps it in a local for the whole test, even
        // where the variable is not mentioned again, because the manager is needed until the last
        // window action.
        return manager;
    }

    // One instance for the whole suite, created by the first call, which the suite's setup makes.
    // Its list of started links grows from test to test, so tests remember its size beforehand and
    // compare with that instead of expecting an empty list.
    static kesp::Testing::StandInBrowser& browser()
    {
        static kesp::Testing::StandInBrowser shared;
        return shared;
    }

    // A failed ASSERT here makes gtest skip the test body, so tests may use window without
    // checking it.
    void SetUp() override
    {
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        WindowOptions options;
        // The fixed place and the size of 400 by 300 match the bounds given to the view in show(),
        // which lets tests name mouse positions as plain page coordinates.
        options.position = Geometry::Point<float>{10, 10};
        options.width = 400;
        options.height = 300;
        // Tests share one message loop in one process, and closing a test's window must not end
        // that loop.
        options.quitOnClose = false;
        window = std::make_unique<Window>(options);
    }

    // The order is explicit because the view's callbacks write to finished and failures. Left to
    // the members' own destruction, those vectors, declared last, would be gone before the view
    // was. The view also leaves while the window that shows it still exists.
    void TearDown() override
    {
        view.reset();
        window.reset();
    }

    // Callbacks are set after the view is created and placed. Tests go on to add their own
    // handlers after this returns, which works because navigation is reported later, from the
    // message loop.
    WebView& show(WebView::Options options)
    {
        // Calling show() a second time is allowed: the new view is built first, and the assignment
        // then destroys the old one. The recorded loads are not reset, so a test that does this
        // clears finished itself.
        view = std::make_unique<WebView>(std::move(options));
        window->setContentView(view.get());
        view->setBounds({0, 0, 400, 300});
        // These two callbacks are the fixture's own record of navigation. A test that replaced one
        // of them would leave waitForLoad() waiting for an entry that no longer comes.
        view->onNavigationFinished = [this](const std::string& url) { finished.push_back(url); };
        view->onNavigationFailed = [this](const std::string& error) { failures.push_back(error); };
        return *view;
    }

    WebView& showTestPage()
    {
        auto options = fromResEmbed(pageGroup);
        return show(std::move(options));
    }

    // The count is a total since finished was last empty, not a number of further loads: after the
    // first page, the next is awaited with waitForLoad(2).
    bool waitForLoad(size_t count = 1)
    {
        // A failure ends the wait at once instead of after the full time limit, and the second
        // check turns it into false. Failures stay recorded, so one failed load makes later calls
        // return false too.
        return pumpUntil([&] { return finished.size() >= count || !failures.empty(); }) && failures.empty();
    }

    // Both texts are empty for a script that succeeds with undefined, so success is judged by
    // error and not by a filled result.
    struct Outcome
    {
        std::string result;
        std::string error;
    };

    // Makes the asynchronous call look synchronous by running the message loop until the answer is
    // in. Other callbacks can run during that time, so vectors filled by handlers may have grown
    // when this returns.
    Outcome evaluate(const std::string& script)
    {
        // The answer lives in shared storage that the callback also holds. If the wait gives up
        // and the answer comes later, it is written there and not into a stack frame that has
        // ended. The optional tells "no answer yet" from an answer whose texts are empty.
        auto outcome = std::make_shared<std::optional<Outcome>>();
        view->evaluateJavaScript(script, [outcome](const std::string& result, const std::string& error)
                                 { *outcome = Outcome{result, error}; });
        EXPECT_TRUE(pumpUntil([&] { return outcome->has_value(); })) << script;
        // After a timeout, already reported above, this gives two empty texts so that the test can
        // go on without reading a missing value.
        return outcome->value_or(Outcome{});
    }

    // Waits until the page expression is truthy, then answers its JSON text.
    std::string waitForPage(const std::string& expression)
    {
        // The empty string means "not yet". The wrapper turns a falsy value into '' and a truthy
        // one into JSON: a counter at 0 is asked for again, at 1 it yields 1, and the string first
        // yields "first" with its quotes. Expected texts therefore carry quotes here but not with
        // evaluate().
        std::string text;
        // The return value is not needed: after a timeout text is still empty, which the caller's
        // comparison reports. An expression that throws also has an empty result and is simply
        // tried again.
        pumpUntil(
            [&]
            {
                text = evaluate("(function(){var v=(" + expression + ");return v?JSON.stringify(v):'';})()").result;
                return !text.empty();
            });
        return text;
    }

    std::unique_ptr<Window> window;
    std::unique_ptr<WebView> view;
    // Addresses in the order in which their loads finished. Tests clear it when they show a second
    // view, so that counting starts again at one.
    std::vector<std::string> finished;
    // Not cleared by any helper: a single entry makes waitForLoad() fail for the rest of the test.
    std::vector<std::string> failures;
};

TEST_F(WebViewTest, ServesTheEmbeddedPageWithItsAssetsAndModuleScripts)
{
    // The two handlers are attached after the view exists but before the loop has been pumped, so
    // the first start and title are still to come and get recorded.
    std::vector<std::string> titles;
    std::vector<std::string> started;
    WebView& page = showTestPage();
    page.onTitleChanged = [&](const std::string& title) { titles.push_back(title); };
    page.onNavigationStarted = [&](const std::string& url) { started.push_back(url); };
    // The address is known at once, before anything has loaded.
    EXPECT_EQ(page.getInitialUrl(), "app://local/index.html");
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(finished.front(), "app://local/index.html");
    // Comparing the whole vector also proves that the start was reported once and not repeated.
    EXPECT_EQ(started, std::vector<std::string>{"app://local/index.html"});
    // Asked repeatedly and not once, so the check does not depend on whether the module script has
    // run by the time the load is reported.
    EXPECT_EQ(waitForPage("window.appModuleRan"), "true");
    // The computed colour shows that the stylesheet was served and applied, which the finished
    // load alone would not prove.
    EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('bar')).backgroundColor").result, "rgb(10, 20, 30)");
    EXPECT_EQ(evaluate("document.documentElement.getAttribute('data-kesp-platform')").result, "linux");
    // Looks at the last title, since an earlier title from the document itself may be reported
    // before the script changes it.
    ASSERT_TRUE(pumpUntil([&] { return !titles.empty() && titles.back() == "Module ran"; }));
}

TEST_F(WebViewTest, AMissingFileFailsTheLoad)
{
    auto options = fromResEmbed(pageGroup);
    options.entry = "missing.html";
    show(std::move(options));
    // waitForLoad() is of no use here because it treats a failure as a bad result, so the test
    // waits for the failure directly.
    ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }));
    EXPECT_FALSE(failures.front().empty());
    // A finish that wrongly followed the failure would come from the loop, so the loop gets some
    // time before its absence is checked.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(finished.empty()) << "a failed load never also finishes";
}

TEST_F(WebViewTest, EvaluationResultsArriveAsText)
{
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    struct Case
    {
        const char* script;
        const char* result;
        bool fails;
    };
    // The rows fix the conversion: numbers become their text, a string arrives without quotes, an
    // object as JSON, and undefined as an empty text with no error. A thrown error also has an
    // empty result and differs by its filled error text.
    const Case cases[] = {
        {"1 + 1", "2", false},
        {"0.5", "0.5", false},
        {"'caf\u00e9'", "caf\u00e9", false},
        {"({a: 'x', b: [1, 2]})", "{\"a\":\"x\",\"b\":[1,2]}", false},
        {"undefined", "", false},
        {"throw new Error('boom')", "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        const Outcome outcome = evaluate(c.script);
        EXPECT_EQ(outcome.result, c.result);
        // Compares "there is an error text" with the expectation in both directions, so an
        // unexpected error fails a row just as a lacking one does.
        EXPECT_EQ(!outcome.error.empty(), c.fails) << outcome.error;
    }
}

// A streamed resource whose bytes are their offset's low byte, read from any thread.
struct CountingStream
{
    // Takes the length that the resource will announce. The bytes are computed on demand, so even
    // 64 MiB cost no memory here.
    explicit CountingStream(uint64_t size) : size(size) {}

    // Builds the head the view asks for: type, total length and a function that fills a buffer
    // from a given offset. The function works on this object, so the counters add up over all
    // requests made for the stream.
    StreamingResourceResponse response(const std::string& type)
    {
        StreamingResourceResponse head;
        head.mimeType = type;
        head.totalSize = size;
        head.read = [this](uint64_t offset, Zu::Span<uint8_t> destination)
        {
            // fetch_add gives the count before this read, so with 16 the first sixteen reads pass
            // and the seventeenth is the first to be held. It stands first in the condition so
            // that a read is counted even when holding is turned off with 0.
            if (reads.fetch_add(1) >= holdAfterReads && holdAfterReads > 0)
            {
                // Held so a busy machine cannot stream the whole body before the page's abort arrives.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // The limit of ten seconds lets a held read go on by itself if nobody sets
                // released, so a failed test does not leave a reading thread stuck.
                while (!released.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Keeps a maximum without a lock. When another thread changed the value in between,
            // the exchange fails and loads the new value into largest, and the loop ends as soon
            // as that is no smaller than this read's size.
            uint64_t largest = largestRead.load();
            while (destination.size() > largest && !largestRead.compare_exchange_weak(largest, destination.size()))
            {
            }
            // Answers 0 although bytes were asked for, which is how a source that breaks off looks
            // to the reader. Only the start of a read is compared, so one that begins before the
            // mark is still served in full.
            if (failAfter && offset >= failAfter)
                return 0;
            // The content follows from the position alone, so a piece delivered from the wrong
            // offset changes the sum. At offset 1000 the byte is 1000 mod 256, that is 232.
            for (uint64_t i = 0; i < destination.size(); ++i)
                destination.data()[i] = uint8_t(offset + i);
            return int(destination.size());
        };
        return head;
    }

    // Announced as the total size and used by the tests to work out the expected sums.
    uint64_t size;
    // Offset from which reads give nothing; 0 turns this off. Like holdAfterReads it is a plain
    // value, so it is set before the page starts to load.
    uint64_t failAfter = 0;
    int holdAfterReads = 0;
    // Set by the test's thread while reads wait in another, which is why it is atomic, as are the
    // two counters below.
    std::atomic<bool> released{false};
    std::atomic<int> reads{0};
    std::atomic<uint64_t> largestRead{0};
};

// fetchRange() sets outcome to null before it asks, so waitForPage("window.outcome") cannot pick
// up the previous answer. A body that breaks off rejects arrayBuffer() and ends in the catch,
// which stores an object with error and no status. The sum is reduced at each step, so it stays
// exact in JavaScript's numbers.
const char* streamPage = "<!doctype html><title>stream</title><script>"
                         "window.fetchRange = function (path, range) {"
                         "  window.outcome = null;"
                         "  fetch(path, range ? {headers: {Range: range}} : {}).then(function (r) {"
                         "    return r.arrayBuffer().then(function (b) {"
                         "      var bytes = new Uint8Array(b), sum = 0;"
                         "      for (var i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) % 1000000007;"
                         "      window.outcome = {status: r.status, length: bytes.length, first: bytes[0], sum: sum,"
                         "        range: r.headers.get('Content-Range')};"
                         "    });"
                         "  }).catch(function (e) { window.outcome = {error: String(e)}; });"
                         "};</script>";

// Serves two addresses under the media scheme: the page that runs fetches, from memory, and
// data.bin from the given stream. Page and data share one origin, so the page may read status,
// headers and bytes of what it fetches.
WebView::Options streamingOptions(CountingStream& data)
{
    WebView::Options options;
    // No development server plays a part in these tests, so none is looked for.
    options.probeDevServer = false;
    options.streamingResourceProviders["media"] = [&data](std::string_view url) -> std::optional<StreamingResourceResponse>
    {
        if (url == "media://local/index.html")
        {
            // The read function holds its own share of the text, which therefore lives as long as
            // the response that reads from it, after this provider call has returned.
            auto head = std::make_shared<std::string>(streamPage);
            StreamingResourceResponse page;
            page.mimeType = "text/html; charset=utf-8";
            page.totalSize = head->size();
            page.read = [head](uint64_t offset, Zu::Span<uint8_t> destination)
            {
                // Copies without checking the end, so it relies on reads staying within the
                // totalSize announced above.
                std::memcpy(destination.data(), head->data() + offset, destination.size());
                return int(destination.size());
            };
            return page;
        }
        if (url == "media://local/data.bin")
            return data.response("application/octet-stream");
        // An address that is neither of the two has no resource.
        return std::nullopt;
    };
    return options;
}

// Repeats the page's sum with the same modulus, so both sides can be compared directly. For start
// 254 and length 4 the bytes are 254, 255, 0 and 1, and the sum is 510.
uint64_t expectedSum(uint64_t start, uint64_t length)
{
    uint64_t sum = 0;
    for (uint64_t i = start; i < start + length; ++i)
        sum = (sum + uint8_t(i)) % 1000000007;
    return sum;
}

TEST_F(WebViewTest, StreamedResourcesAnswerRangesInPiecesOfAtMost256KiB)
{
    // The size is 3145745 bytes: twelve pieces of 256 KiB and a rest of 17 bytes, so the last
    // piece is a short one and an end rounded to whole pieces would show.
    CountingStream data(3 * 1024 * 1024 + 17);
    WebView& page = show(streamingOptions(data));
    page.loadUrl("media://local/index.html");
    ASSERT_TRUE(waitForLoad());

    // Both ends of a byte range are included, so 1000-1999 is 1000 bytes, answered with status 206
    // and a Content-Range that also names the total.
    evaluate("fetchRange('data.bin', 'bytes=1000-1999')");
    const auto partial = Quor::Json::parse(waitForPage("window.outcome"));
    EXPECT_EQ(partial.asObject().at("status").asInt(), 206);
    EXPECT_EQ(partial.asObject().at("length").asInt(), 1000);
    EXPECT_EQ(partial.asObject().at("first").asInt(), 1000 % 256);
    EXPECT_EQ(partial.asObject().at("range").asString(), "bytes 1000-1999/3145745");
    EXPECT_EQ(uint64_t(partial.asObject().at("sum").asInt64()), expectedSum(1000, 1000));

    // Without a Range header the same resource is answered whole and with status 200.
    evaluate("fetchRange('data.bin')");
    const auto whole = Quor::Json::parse(waitForPage("window.outcome"));
    EXPECT_EQ(whole.asObject().at("status").asInt(), 200);
    EXPECT_EQ(uint64_t(whole.asObject().at("length").asInt64()), data.size);
    EXPECT_EQ(uint64_t(whole.asObject().at("sum").asInt64()), expectedSum(0, data.size));
    // Covers both requests so far, since the stream keeps one maximum for its lifetime.
    EXPECT_LE(data.largestRead.load(), 256u * 1024u);
    // Twelve full pieces and the 17 bytes need at least 13 reads. It is a lower bound because the
    // range request before has added its own reads to the counter.
    EXPECT_GE(data.reads.load(), 13);

    // The range starts behind the last byte, at 4000000 of 3145745. The answer is 416, with a star
    // in place of the range and the real total after it.
    evaluate("fetchRange('data.bin', 'bytes=4000000-')");
    const auto unsatisfiable = Quor::Json::parse(waitForPage("window.outcome"));
    EXPECT_EQ(unsatisfiable.asObject().at("status").asInt(), 416);
    EXPECT_EQ(unsatisfiable.asObject().at("range").asString(), "bytes */3145745");
}

TEST_F(WebViewTest, AShortReadFailsTheRequestInsteadOfLookingComplete)
{
    CountingStream data(2 * 1024 * 1024);
    // Half of the 2 MiB arrives before the source breaks off, so the request has begun to succeed
    // when the failure comes.
    data.failAfter = 1024 * 1024;
    WebView& page = show(streamingOptions(data));
    page.loadUrl("media://local/index.html");
    ASSERT_TRUE(waitForLoad());
    evaluate("fetchRange('data.bin')");
    const auto outcome = Quor::Json::parse(waitForPage("window.outcome"));
    // With a source that ends early, a status and a shorter length would look like a complete
    // answer to the page. The fetch has to reject instead.
    EXPECT_TRUE(outcome.asObject().contains("error")) << Quor::Json::stringify(outcome);
}

TEST_F(WebViewTest, CancellingAStreamedRequestStopsItsReads)
{
    // 64 MiB are 256 pieces of 256 KiB, far more than can pass before the hold at 16 reads, which
    // is 4 MiB.
    CountingStream data(uint64_t(64) * 1024 * 1024);
    data.holdAfterReads = 16;
    WebView& page = show(streamingOptions(data));
    page.loadUrl("media://local/index.html");
    ASSERT_TRUE(waitForLoad());
    // Takes one chunk from the body and then aborts, so the cancel hits a stream that is under
    // way. The catch sets the flag too, because an abort may also end the chain with a rejection.
    evaluate("window.stopped = false; var controller = new AbortController();"
             "fetch('data.bin', {signal: controller.signal}).then(function (r) {"
             "  var reader = r.body.getReader();"
             "  return reader.read().then(function () { controller.abort(); window.stopped = true; });"
             "}).catch(function () { window.stopped = true; });");
    const std::string stopped = waitForPage("window.stopped");
    // The readers are let go before the flag is checked, so that a failing ASSERT does not leave
    // the test while a read is still being held.
    data.released = true;
    ASSERT_EQ(stopped, "true");
    // Reads may finish that were under way; then none follow.
    int reads = -1;
    // Compares the counter before and after 300 ms and repeats until it stood still, which lets
    // reads that had already begun run out. The last count is kept for the check that follows.
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            const int now = data.reads.load();
            pumpFor(std::chrono::milliseconds(300));
            reads = data.reads.load();
            return reads == now;
        }));
    // A second, longer quiet time: a stream that had merely paused would raise the counter here.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(data.reads.load(), reads);
    // At up to 256 KiB a read this allows fewer than 128 reads, so less than half of the body was
    // fetched.
    EXPECT_LT(uint64_t(reads) * 256 * 1024, data.size / 2);
}

// Another library in the process may have taken the names of our GObject types; ours then register
// under free variants. Run again in a process of its own, where no type of ours exists yet.
TEST_F(WebViewTest, TypeNamesAnotherLibraryTookLeaveTheViewWorking)
{
    // Has to equal this test's own name, as it is both the filter for the child and part of the
    // line looked for in its output.
    const char* test = "WebViewTest.TypeNamesAnotherLibraryTookLeaveTheViewWorking";
    // The variable tells the two runs apart. The first run starts the same program again with it
    // set, judges the child's verdict and returns; the child passes this branch and does the
    // actual test.
    if (!getenv("KESP_TYPE_NAMES_TAKEN"))
    {
        // The link under /proc names the running program itself, so the child is the same binary
        // wherever it was built or started.
        kesp::Testing::ChildProcess child({"env", "KESP_TYPE_NAMES_TAKEN=1",
                                           std::filesystem::read_symlink("/proc/self/exe").string(),
                                           std::string("--gtest_filter=") + test},
                                          kesp::Testing::ChildProcess::Output::piped,
                                          kesp::Testing::ChildProcess::Output::piped);
        // Up to the test's verdict; gtest's blank lines come only after it.
        std::string output;
        for (std::string line; !(line = child.readLine(120000)).empty();)
            output += line + "\n";
        // The exit code alone would not do: a filter that matches no test also ends with 0. The
        // line with OK proves that the test was found and passed.
        EXPECT_EQ(child.wait(), 0) << output;
        EXPECT_NE(output.find(std::string("[       OK ] ") + test), std::string::npos) << output;
        return;
    }
    // The criticals that follow a refused registration end the run instead of passing unseen.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL));
    for (const char* name : {"KespDragWebView", "KespRangeStream"})
    {
        // Checks that the name is free at this point. Were it registered already, the call below
        // would not be the one that takes it.
        ASSERT_EQ(g_type_from_name(name), GType(0)) << name;
        GTypeInfo info{};
        // The type adds nothing to GObject, so the parent's sizes are enough. It exists for its
        // name, and no object of it is made.
        info.class_size = sizeof(GObjectClass);
        info.instance_size = sizeof(GObject);
        g_type_register_static(G_TYPE_OBJECT, name, &info, GTypeFlags(0));
    }
    // At most 256 KiB go into a piece, so 300000 bytes need more than one read. The page and this
    // transfer together show that view and stream work although their usual names are taken.
    CountingStream data(300000);
    WebView& page = show(streamingOptions(data));
    page.loadUrl("media://local/index.html");
    ASSERT_TRUE(waitForLoad());
    evaluate("fetchRange('data.bin')");
    const auto whole = Quor::Json::parse(waitForPage("window.outcome"));
    EXPECT_EQ(uint64_t(whole.asObject().at("length").asInt64()), data.size);
    EXPECT_EQ(uint64_t(whole.asObject().at("sum").asInt64()), expectedSum(0, data.size));
}

TEST_F(WebViewTest, NavigationStartsNameThePageBeingLoaded)
{
    PageServer other;
    other.write("next.html", "<!doctype html><title>next</title>");
    std::vector<std::string> started;
    WebView& page = showTestPage();
    page.onNavigationStarted = [&](const std::string& url) { started.push_back(url); };
    ASSERT_TRUE(waitForLoad());
    // Another site, so the page being left is still the view's address while the load starts.
    evaluate("location.href = '" + other.url("/next.html") + "'");
    ASSERT_TRUE(waitForLoad(2));
    // Two entries exactly: the start belonging to the second load names the new page, and the page
    // being left is not reported again.
    EXPECT_EQ(started, (std::vector<std::string>{"app://local/index.html", other.url("/next.html")}));
    // The query makes a different address of the same embedded page, so the third start cannot be
    // mistaken for the first.
    page.loadUrl("app://local/index.html?again");
    ASSERT_TRUE(waitForLoad(3));
    EXPECT_EQ(started.back(), "app://local/index.html?again");
}

TEST_F(WebViewTest, OnlyTheViewsOwnTopFrameReachesItsHandlers)
{
    // The trusted page and its frame come from one server under two host names, so two origins. Each frame
    // tries the handler it sees and, with whatever event name the top page could learn of the relay (by
    // replacing what the transport would call) and hands on, a forged relay event in every document it can
    // reach.
    PageServer other;
    // The trusted page is an empty body; its behaviour is added below by evaluate(), once its
    // handlers are in place.
    other.write("top.html", "<!doctype html><title>top</title><body></body>");
    // The frame reports that it listens, is then told the event name, and makes the same attempts
    // from three places: itself, an about:blank frame and a srcdoc frame. Each target has its own
    // try, because touching a document of another origin throws and would end the loop. The srcdoc
    // frame runs last and says so to the top page, two levels up.
    other.write("frame.html",
                "<!doctype html><body><script>"
                "function attempt(w, name, who) { try { w.webkit.messageHandlers.probe.postMessage(who); } catch (e) {}"
                "  [w, w.parent, w.top].forEach(function (target) { try { target.document.dispatchEvent("
                "    new CustomEvent(name, {detail: JSON.stringify(['probe', 'forged by ' + who])})); } catch (e) {} }); }"
                "addEventListener('message', function (e) { var name = e.data;"
                "  attempt(window, name, 'cross-origin');"
                "  var blank = document.createElement('iframe'); document.body.appendChild(blank);"
                "  attempt(blank.contentWindow, name, 'about-blank');"
                "  var source = document.createElement('iframe');"
                "  source.srcdoc = '<script>' + attempt.toString() + 'attempt(window, ' + JSON.stringify(name) +"
                "    ', \\'srcdoc\\');parent.parent.postMessage(\\'frames-done\\', \\'*\\');<\\/script>';"
                "  document.body.appendChild(source); });"
                "parent.postMessage('frame-ready', '*');</script>");
    other.write("foreign.html", "<!doctype html><title>foreign</title>");

    std::vector<std::string> received;
    WebView::Options options;
    // Only the numeric address is trusted. The same server reached as localhost is another origin,
    // although it sends the same files.
    options.trustedOrigins = {other.url("/")};
    WebView& page = show(std::move(options));
    // Registered before the page is loaded, so the page finds the name from its start.
    page.addScriptMessageHandler("probe", [&](const std::string& body) { received.push_back(body); });
    page.loadUrl(other.url("/top.html"));
    ASSERT_TRUE(waitForLoad());
    const std::string frame = "http://localhost:" + std::to_string(other.port) + "/frame.html";
    // Wraps the three functions through which a transport written in page script could give its
    // event name away, and notes any name that passes. The first message is posted after the
    // wrappers are in place. The frame is given the noted name when it reports ready, so it works
    // with the most the top page could learn.
    evaluate("window.relayName = null; var dispatch = EventTarget.prototype.dispatchEvent;"
             "EventTarget.prototype.dispatchEvent = function (event) {"
             " if (this === document && event instanceof CustomEvent) { window.relayName = event.type; }"
             " return dispatch.call(this, event); };"
             "var Custom = window.CustomEvent; window.CustomEvent = function (type, init) {"
             " window.relayName = type; return new Custom(type, init); };"
             "var apply = Reflect.apply; Reflect.apply = function (f, self, args) {"
             " if (args && args[0] instanceof Custom) { window.relayName = args[0].type; } return apply(f, self, args); };"
             "window.webkit.messageHandlers.probe.postMessage('top');"
             "window.framesDone = false; addEventListener('message', function (e) {"
             " if (e.data === 'frames-done') { window.framesDone = true; }"
             " if (e.data === 'frame-ready') { e.source.postMessage(window.relayName, '*'); } });"
             "var f = document.createElement('iframe'); f.src = '" + frame + "';"
             "document.body.appendChild(f);"
             "window.webkit.messageHandlers.probe.postMessage({kind: 'object'});"
             "window.webkit.messageHandlers.probe.postMessage(42);");
    ASSERT_EQ(waitForPage("window.framesDone"), "true");
    // Still the initial null, so none of the wrapped functions was called with an event of the
    // relay.
    EXPECT_EQ(evaluate("String(window.relayName)").result, "null");
    // A final message as a marker: once it has arrived, the ones posted before it have had their
    // turn, and the list can be compared as a whole.
    evaluate("window.webkit.messageHandlers.probe.postMessage('last')");
    ASSERT_TRUE(pumpUntil([&] { return !received.empty() && received.back() == "last"; }));
    // Also fixes how bodies arrive: a string as it is, an object as JSON text, and the number 42
    // as an empty text. None of the frames' attempts appears between them.
    EXPECT_EQ(received, (std::vector<std::string>{"top", "{\"kind\":\"object\"}", "", "last"}));

    // A page of another origin in the main frame gets the handlers' names but reaches none of them.
    received.clear();
    ::testing::internal::CaptureStdout();
    // The same server under its other host name, now as the page in the main frame itself.
    page.loadUrl("http://localhost:" + std::to_string(other.port) + "/foreign.html");
    ASSERT_TRUE(waitForLoad(2));
    EXPECT_EQ(evaluate("typeof window.webkit.messageHandlers.probe.postMessage").result, "function");
    // Two messages, so that the log check below can tell one line per origin from one line per
    // message.
    evaluate("window.webkit.messageHandlers.probe.postMessage('foreign');"
             "window.webkit.messageHandlers.probe.postMessage('foreign again');");
    // Nothing is expected to arrive, so the test can only give the loop time and then look.
    pumpFor(std::chrono::milliseconds(500));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(received.empty());
    const std::string line = "dropped page messages from http://localhost:" + std::to_string(other.port);
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searches again from just behind the first hit, so a second line for the same origin would be
    // found.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once per origin:\n" << log;
}

TEST_F(WebViewTest, ARemovedHandlerReceivesNothingAndAReplacedOneOnlyTheNewCallback)
{
    std::vector<std::string> first, second;
    WebView& page = showTestPage();
    page.addScriptMessageHandler("probe", [&](const std::string& body) { first.push_back(body); });
    // The same name again: the later callback takes the earlier one's place, and the first vector
    // has to stay empty.
    page.addScriptMessageHandler("probe", [&](const std::string& body) { second.push_back(body); });
    page.addScriptMessageHandler("gone", [&](const std::string& body) { first.push_back(body); });
    // Removed before the page has loaded, which is why the page does not see the name at all.
    page.removeScriptMessageHandler("gone");
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(evaluate("typeof (window.webkit.messageHandlers.gone)").result, "undefined");
    evaluate("window.webkit.messageHandlers.probe.postMessage('x')");
    ASSERT_TRUE(pumpUntil([&] { return !second.empty(); }));
    // The message has reached the second callback by now, so one delivered to the replaced
    // callback as well would show here.
    EXPECT_TRUE(first.empty());
}

// The bridge's host, passing everything to the web view and keeping what was evaluated.
struct RecordingHost : ScriptHost
{
    explicit RecordingHost(WebView& view) : view(view) {}
    void addUserScript(const std::string& source, bool atStart) override { view.addUserScript(source, atStart); }
    void addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback,
                                 OversizedScriptMessage tooLong = {}) override
    {
        view.addScriptMessageHandler(name, std::move(callback), std::move(tooLong));
    }
    void removeScriptMessageHandler(const std::string& name) override { view.removeScriptMessageHandler(name); }
    void evaluateJavaScript(const std::string& script) override
    {
        // Recorded before the view is asked. The list thus shows what the bridge sent, whether or
        // not the view went on to run it.
        evaluated.push_back(script);
        view.evaluateJavaScript(script);
    }
    void evaluateInTrustedPage(const std::string& script) override
    {
        // Goes into the same list as the plain call, so a test can count replies without knowing
        // which of the two ways the bridge took.
        evaluated.push_back(script);
        view.evaluateInTrustedPage(script);
    }
    void setDraggableFiles(std::vector<std::string> paths) override
    {
        // The copy has to be made first, because the next line moves the list away.
        draggable = paths;
        view.setDraggableFiles(std::move(paths));
    }

    WebView& view;
    std::vector<std::string> evaluated;
    // The most recent list alone; a new call replaces it.
    std::vector<std::string> draggable;
};

struct Events
{
    Quor::Event<std::string> progress;
};
// The bridge's bind() needs this description of the type. It exposes the member under its own
// name, which is why the pages listen with kesp.on('progress').
inline void reflectApi(Quor::ApiReflector& r, Events&) { r.event<&Events::progress>(); }

TEST_F(WebViewTest, TheBridgeAnswersEveryCommandOnceInTheRealPage)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    // The commands are added before the page has loaded, so none of the page's calls can come
    // before its command exists.
    auto& commands = bridge.getBridge().commands;
    commands.addCommand("echo", [](const Quor::Json::Value& payload) { return payload; });
    // The message has quotes and a line break in it, so it reaches the page intact only if the
    // bridge escapes it when it builds the reply.
    commands.addCommand("throws", [](const Quor::Json::Value&) -> Quor::Json::Value
                        { throw std::runtime_error("it \"broke\"\n"); });
    // Completes from a later turn of the message loop, after the handler has returned, so the
    // reply cannot depend on the call still being on the stack.
    commands.addAsyncCommand("later", [](const Quor::Json::Value& payload, Quor::Detail::DoneCallback done)
                             { Threads::callAsync([payload, done] { done(payload, nullptr); }); });
    // Throws without having called done. The bridge has to answer in its place, or the page's
    // promise would stay open.
    commands.addAsyncCommand("asyncThrows", [](const Quor::Json::Value&, Quor::Detail::DoneCallback)
                             { throw std::runtime_error("thrown before completing"); });
    // The error pointer is set but its text is empty. That still counts as a failure, and the page
    // is given "Unknown error".
    commands.addAsyncCommand("emptyError", [](const Quor::Json::Value&, Quor::Detail::DoneCallback done)
                             { const std::string empty; done(Quor::Json::Value(), &empty); });
    // The byte ff can never be part of UTF-8. It has to arrive as the replacement character
    // instead of spoiling the whole reply.
    commands.addCommand("invalidText", [](const Quor::Json::Value&) { return Quor::Json::Value(std::string("a\xff")); });
    // A key that assignment in JavaScript would treat as the object's prototype. The page checks
    // that it came through as an ordinary key and that admin was not inherited from it.
    commands.addCommand("proto", [](const Quor::Json::Value&)
                        { return Quor::Json::parse(R"({"__proto__":{"admin":true},"name":"x"})"); });
    ASSERT_TRUE(waitForLoad());
    // record() stores the result or the error under the call's name, so the page can tell when all
    // have settled. The deep value starts as one empty array wrapped 599 times, which makes 600
    // levels. The oversized text fills the limit of 16 MiB by itself, and the envelope around it
    // goes beyond.
    evaluate("window.outcomes = {}; function record(name, p) {"
             " p.then(function (r) { outcomes[name] = {result: r}; }, function (e) { outcomes[name] = {error: e.message}; }); }"
             "record('echo', kesp.invoke('echo', {a: [1, 'two']}));"
             "record('noPayload', kesp.invoke('echo'));"
             "record('later', kesp.invoke('later', 'soon'));"
             "record('nope', kesp.invoke('nope', 1));"
             "record('throws', kesp.invoke('throws'));"
             "record('asyncThrows', kesp.invoke('asyncThrows'));"
             "record('emptyError', kesp.invoke('emptyError'));"
             "record('invalidText', kesp.invoke('invalidText'));"
             "kesp.invoke('proto').then(function (r) { outcomes.proto = {keys: Object.keys(r),"
             " admin: r.admin === undefined ? 'no' : 'yes', prototype: Object.getPrototypeOf(r) === Object.prototype}; });"
             // What the reader refuses is answered all the same, with the reason.
             "record('loneSurrogate', kesp.invoke('echo', 'a\\ud800'));"
             "var key = {}; key['\\udc00'] = 1; record('loneSurrogateKey', kesp.invoke('echo', key));"
             "var deep = []; for (var i = 0; i < 599; i++) { deep = [deep]; }"
             "record('deep', kesp.invoke('echo', deep));"
             "record('oversized', kesp.invoke('echo', 'x'.repeat(16 * 1024 * 1024)));");
    // Waits for all 13 entries and then takes the object in one piece, so replies may come in any
    // order.
    const auto outcomes =
        Quor::Json::parse(waitForPage("Object.keys(window.outcomes).length === 13 && window.outcomes")).asObject();
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("echo")), "{\"result\":{\"a\":[1,\"two\"]}}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("noPayload")), "{\"result\":null}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("later")), "{\"result\":\"soon\"}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("nope")), "{\"error\":\"unknown command: nope\"}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("throws")), "{\"error\":\"it \\\"broke\\\"\\n\"}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("asyncThrows")), "{\"error\":\"thrown before completing\"}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("emptyError")), "{\"error\":\"Unknown error\"}");
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("invalidText")), "{\"result\":\"a\xef\xbf\xbd\"}");
    // The text is compared, and in it the keys stand in alphabetical order, although the page
    // wrote keys before admin.
    EXPECT_EQ(Quor::Json::stringify(outcomes.at("proto")), R"({"admin":"no","keys":["__proto__","name"],"prototype":true})");
    // Only a part of each reason is compared, enough to tell that the call was refused for the
    // right cause.
    const struct
    {
        const char* name;
        const char* reason;
    } refused[] = {
        {"loneSurrogate", "surrogate"},
        {"loneSurrogateKey", "surrogate"},
        {"deep", "nesting too deep"},
        {"oversized", "over the limit of 16777216"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.name);
        // A call that was answered with a result has no error entry and gives null here, which the
        // next line reports together with what came instead.
        const auto* error = Quor::Json::find(outcomes.at(c.name).asObject(), "error");
        ASSERT_TRUE(error && error->isString()) << Quor::Json::stringify(outcomes.at(c.name));
        EXPECT_NE(error->asString().find(c.reason), std::string::npos) << error->asString();
    }
    // One reply each, never more; the oversized call is refused in the page and never sent.
    int replies = 0;
    // Adds one for each script that delivers a reply. Setup scripts and events do not contain this
    // text and are not counted.
    for (const auto& script : host.evaluated)
        replies += script.find("__kesp.deliver(") != std::string::npos;
    // 13 calls less the oversized one, which is refused before it leaves the page.
    EXPECT_EQ(replies, 12);
}

TEST_F(WebViewTest, ARawMessageTooLongIsCutInThePageAndRefusedWithItsReason)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    // Has to stay 0 to the end: a message that was cut must not be taken for a valid call.
    int runs = 0;
    bridge.getBridge().commands.addCommand("echo", [&](const Quor::Json::Value& payload) { ++runs; return payload; });
    ASSERT_TRUE(waitForLoad());
    // The generation differs from row to row and has to come back in the reply, which ties each
    // reply to its own message although the id is 7 throughout.
    struct Case
    {
        const char* generation;
        // Page script whose value is the body handed straight to the transport.
        const char* body;
        // The length the refusal has to name, as text because it is searched for in the reply.
        const char* length;
    };
    // The head has 56 characters and the tail 2. So 100 MiB of text give 104857600 + 58 =
    // 104857658, and 16 MiB less 57 give 16777217, one more than the limit. The object of the last
    // row is written out as JSON with the same 58 characters around its payload: 17825792 + 58 =
    // 17825850.
    const Case cases[] = {
        {"ab01", "head + 'x'.repeat(100 * 1024 * 1024) + tail", "104857658"},
        {"ab02", "head + 'x'.repeat(16 * 1024 * 1024 - 57) + tail", "16777217"},
        // Each character of this one is three bytes: the length in characters is what the page judges.
        {"ab03", "head + '\\u20ac'.repeat(16 * 1024 * 1024) + tail", "16777274"},
        // An object is judged as the JSON text it is sent as.
        {"ab04", "{generation: 'ab04', id: 7, command: 'echo', payload: 'x'.repeat(17 * 1024 * 1024)}", "17825850"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.generation);
        // Emptied so that the first entry further down is this row's reply.
        host.evaluated.clear();
        // The peak is set back and then read, so before is about what the process holds now and
        // the difference later is this message's doing.
        Testing::resetPeakMemory();
        [[maybe_unused]] const size_t before = Testing::peakResidentBytes();
        // The long text is built inside the page by repeat(). Sent from here as part of the
        // script, it would itself raise the memory of this process, which is what the test
        // measures.
        evaluate(std::string("(function () { var head = '{\"generation\":\"") + c.generation +
                 "\",\"id\":7,\"command\":\"echo\",\"payload\":\"'; var tail = '\"}';"
                 " window.webkit.messageHandlers.__kespBridge.postMessage(" + c.body + "); })()");
        ASSERT_TRUE(pumpUntil([&] { return !host.evaluated.empty(); }));
        const auto& reply = host.evaluated.front();
        EXPECT_NE(reply.find(c.generation), std::string::npos) << reply;
        EXPECT_NE(reply.find(std::string("refused message: ") + c.length +
                             " characters is over the limit of 16777216 bytes"),
                  std::string::npos)
            << reply;
#if !defined(__SANITIZE_ADDRESS__)
        // Only the head crossed over: the body's copies stay in the page's process.
        const size_t peak = Testing::peakResidentBytes();
        // The sizes are unsigned, so a peak that is not above the start must be caught, or the
        // difference would wrap round to a huge number.
        const size_t grown = peak > before ? peak - before : 0;
        // Each of the bodies is at least about 16 MiB, so a copy of one in this process would
        // break the bound.
        EXPECT_LT(grown, size_t(16) << 20) << grown / 1048576 << " MiB";
#endif
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(WebViewTest, BridgeEventsReachThePageInOrderAndArmFileDragPassesPaths)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    Events events;
    bridge.getBridge().bind(events);
    ASSERT_TRUE(waitForLoad());
    // The handler in the middle throws on purpose: the one after it must still be called, for the
    // first event and for the second.
    evaluate("window.seen = []; kesp.on('progress', function (p) { seen.push(p); });"
             "kesp.on('progress', function () { throw new Error('one bad handler'); });"
             "kesp.on('progress', function (p) { seen.push('again ' + p); });");
    events.progress.raise("one");
    events.progress.raise("two \"quoted\"");
    // Four entries for two events: each event goes through its handlers in the order of their
    // registration before the next one is delivered.
    EXPECT_EQ(waitForPage("seen.length === 4 && seen"), "[\"one\",\"again one\",\"two \\\"quoted\\\"\",\"again two \\\"quoted\\\"\"]");

    // A command the bridge brings along itself, as the test registers none of that name. The
    // second file has no name, which must not matter because the paths alone are passed on.
    evaluate("window.armed = null; kesp.invoke('armFileDrag', {files: [{path: '/a', name: 'A'}, {path: '/b'}]})"
             ".then(function (r) { window.armed = {result: r}; })");
    EXPECT_EQ(waitForPage("window.armed"), "{\"result\":null}");
    EXPECT_EQ(host.draggable, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(WebViewTest, RepliesAndEventsReachOnlyThePageThatAskedNeverAForeignPageNorTheNextLoad)
{
    PageServer foreign;
    // A page that takes over the bridge's names to catch whatever native code sends it.
    foreign.write("catch.html", "<!doctype html><title>foreign</title><script>window.caught = [];"
                                "window.__kesp = {deliver: function (t) { caught.push(['deliver', String(t)]); },"
                                " dispatch: function (t) { caught.push(['dispatch', String(t)]); }};</script>");
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    Events events;
    bridge.getBridge().bind(events);
    std::vector<Quor::Detail::DoneCallback> held;
    // Keeps the completions instead of calling them, so the test decides when each call is
    // answered and which page is loaded by then.
    bridge.getBridge().commands.addAsyncCommand("hold", [&](const Quor::Json::Value&, Quor::Detail::DoneCallback done)
                                                { held.push_back(std::move(done)); });
    ASSERT_TRUE(waitForLoad());
    evaluate("kesp.on('progress', function () {}); kesp.invoke('hold'); kesp.invoke('hold');");
    // Both calls must have arrived before the page is left, or there would be nothing pending to
    // answer later.
    ASSERT_TRUE(pumpUntil([&] { return held.size() == 2; }));

    // The trusted page leaves for a foreign one with both calls pending; an event and an answer follow.
    page.loadUrl(foreign.url("/catch.html"));
    ASSERT_TRUE(waitForLoad(2));
    // The page that had subscribed is gone. The foreign page has put its own functions under the
    // bridge's names and would note whatever is run against them.
    events.progress.raise("signed in as someone@example.com");
    // The answer to a call of the page that was left. Calling it this late has to be harmless and
    // without effect on the page now shown.
    held[1](Quor::Json::Value("a token"), nullptr);
    pumpFor(std::chrono::milliseconds(300));
    // Asked directly and not with waitForPage(), because the empty list is the expected answer and
    // waiting for something to come would prove nothing.
    EXPECT_EQ(evaluate("JSON.stringify(window.caught)").result, "[]");

    // The trusted page again, a load of its own: its first call has id 1, as the first page's had.
    page.loadUrl("app://local/index.html");
    ASSERT_TRUE(waitForLoad(3));
    // A new handler and a new call, both belonging to this load alone.
    evaluate("window.got = []; kesp.on('progress', function (p) { got.push(p); });"
             "window.first = null; kesp.invoke('hold').then(function (r) { window.first = {result: r}; });");
    ASSERT_TRUE(pumpUntil([&] { return held.size() == 3; }));
    // Answers the first page's call, whose id is 1 like that of the call now open. By the number
    // alone the page would accept it; the generation is what tells them apart.
    held[0](Quor::Json::Value("for the page before"), nullptr);
    pumpFor(std::chrono::milliseconds(200));
    held[2](Quor::Json::Value("its own"), nullptr);
    events.progress.raise("for this page");
    // With the older answer sent first, this text proves that the call was settled by its own
    // answer.
    EXPECT_EQ(waitForPage("window.first"), "{\"result\":\"its own\"}");
    // One entry only: the event raised while the foreign page was shown is not kept and handed
    // over later.
    EXPECT_EQ(waitForPage("got.length && got"), "[\"for this page\"]");
}

TEST_F(WebViewTest, APageBroughtBackFromThePageCacheIsAnswered)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    bridge.getBridge().commands.addCommand("echo", [](const Quor::Json::Value& payload) { return payload; });
    // Clears got before it asks, so that waitForPage() cannot return the answer to an earlier
    // question. A refused call is stored as an error and fails the comparison with its reason.
    const auto ask = [&](const std::string& text)
    {
        evaluate("window.got = null; kesp.invoke('echo', '" + text +
                 "').then(function (r) { window.got = {result: r}; }, function (e) { window.got = {error: e.message}; });");
        return waitForPage("window.got");
    };
    ASSERT_TRUE(waitForLoad());
    // A value that lives in this page's memory alone. A page loaded anew would not have it, which
    // is how the test later recognises one that was restored.
    evaluate("window.which = 'first';");
    EXPECT_EQ(ask("one"), "{\"result\":\"one\"}");
    // The query makes it a separate entry in the history while the served page stays the same.
    page.loadUrl("app://local/index.html?second");
    ASSERT_TRUE(waitForLoad(2));
    evaluate("window.which = 'second';");
    EXPECT_EQ(ask("two"), "{\"result\":\"two\"}");
    struct Case
    {
        const char* go;
        const char* which;
    };
    // Back leads to the first page and forward to the second again, so each of them is restored
    // once after the other had been in use.
    const Case cases[] = {{"history.back()", "\"first\""}, {"history.forward()", "\"second\""}};
    // Two loads are done already. A restored page also reports a finished navigation, so each row
    // waits for one more.
    size_t loads = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.go);
        evaluate(c.go);
        ASSERT_TRUE(waitForLoad(++loads));
        // Still holding what it held: it came back from the page cache, not from a new load.
        ASSERT_EQ(waitForPage("window.which"), c.which);
        // The restored page has its old generation and call numbers, and the bridge still has to
        // accept and answer them.
        EXPECT_EQ(ask("again"), "{\"result\":\"again\"}");
    }
}

TEST_F(WebViewTest, OnlyTheUsersClickInTheTrustedPageStartsTheMailClientAndWithoutAttachments)
{
    PageServer other;
    // A cross-origin frame that tries every way it has, five times over, with no click.
    other.write("frame.html", "<!doctype html><body><script>var n = 0; function attempt() {"
                              " try { window.open('mailto:victim@example.com?attach=/etc/passwd'); } catch (e) {}"
                              " try { location.href = 'mailto:victim@example.com?attach=/etc/passwd'; } catch (e) {}"
                              " if (++n < 5) { setTimeout(attempt, 20); } else { parent.postMessage('frame-done', '*'); } }"
                              "attempt();</script></body>");
    // Links that earlier tests opened are in the list too, so only growth beyond this number
    // counts.
    const auto before = browser().started().size();
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    // The link covers the upper half of the view and the frame lies below it, so a click at (50,
    // 50) can only meet the link. The scripted navigation and the scripted click() at the end both
    // run without the user having done anything.
    evaluate("document.body.innerHTML = '<a id=\"mail\" href=\"mailto:someone@example.com?subject=hi&attach=/etc/passwd\"'"
             " + ' style=\"position:fixed;left:0;top:0;width:400px;height:150px;display:block\">write</a>';"
             "window.frameDone = false; addEventListener('message', function (e) {"
             " if (e.data === 'frame-done') { window.frameDone = true; } });"
             "var f = document.createElement('iframe'); f.style = 'position:fixed;left:0;top:200px;width:100px;height:50px';"
             "f.src = '" + other.url("/frame.html") + "'; document.body.appendChild(f);"
             // The page's own script, with no click either.
             "location.href = 'mailto:someone@example.com?subject=scripted';"
             "document.getElementById('mail').click();");
    ASSERT_EQ(waitForPage("window.frameDone"), "true");
    // A client that was started wrongly would show up a little later, so the list is read after a
    // pause.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(browser().started().size(), before);

    // From here on the input comes from the X server, and WebKit sees a real pointer and button.
    // The position counts from the view's corner.
    Testing::xdotool({"mousemove", "AT", "50", "50"}, view.get());
    Testing::xdotool({"click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return browser().started().size() > before; }));
    pumpFor(std::chrono::milliseconds(500));
    const auto started = browser().started();
    // The one click starts one client; neither the frame's earlier attempts nor the scripted ones
    // follow it.
    ASSERT_EQ(started.size(), before + 1);
    // The subject is kept and the attach parameter, which would name a local file, is gone.
    EXPECT_EQ(started.back(), "mailto:someone@example.com?subject=hi");
}

TEST_F(WebViewTest, AFrameActingAfterTheUsersClickOnThePageStartsNoMailClient)
{
    PageServer other;
    // Each frame says when it listens, and when it acts: its mail link goes out 400 ms after the event it
    // waits for, while the user's click on the page is still fresh and its gesture still carried.
    const std::string ready = "parent.postMessage('frame-ready', '*');";
    // Left open at the end: each page below adds its own subject and the 400 ms delay. The message
    // goes out before the timer, so the test knows that the frame has begun to act.
    const std::string later = "parent.postMessage('acted', '*'); setTimeout(function () {"
                              " location.href = 'mailto:victim@example.com?subject=";
    other.write("blur.html", "<!doctype html><body><script>addEventListener('blur', function () { " + later +
                                 "blur'; }, 400); });" + ready + "</script></body>");
    other.write("focus.html", "<!doctype html><body><script>addEventListener('focus', function () { " + later +
                                  "focus'; }, 400); });" + ready + "</script></body>");
    other.write("link.html", "<!doctype html><body style='margin:0'><a href='mailto:victim@example.com?subject=link'"
                             " onclick=\"parent.postMessage('acted', '*')\""
                             " style='display:block;width:200px;height:80px'>write</a><script>" + ready +
                                 "</script></body>");
    // A position in the view, which is also a position in the page because the view fills the
    // window and the body has no margin.
    struct Point
    {
        int x;
        int y;
    };
    // Inside the plain area, which covers 400 by 150 from the corner. The point below it, (50,
    // 240), lies in the frame at 200 to 280 from the top.
    const Point onThePage{50, 50};
    const Point inTheFrame{50, 240};
    struct Case
    {
        const char* name;
        const char* file;
        // Run in the page before the clicks.
        const char* prepare;
        // The last click is the one under test; any before it only bring about the starting state,
        // such as the focus being in the frame.
        std::vector<Point> clicks;
    };
    const Case cases[] = {
        // The frame has the focus from a click of long ago; the click on the page blurs it inside the
        // page's mousedown.
        {"blur plus timer", "/blur.html", "", {inTheFrame, onThePage}},
        // The page hands the focus to the frame on the user's press.
        {"focus plus timer", "/focus.html",
         "document.getElementById('plain').onmousedown = function () { document.querySelector('iframe').focus(); };", {onThePage}},
        {"a frame's own link", "/link.html", "", {inTheFrame}},
    };
    const auto before = browser().started().size();
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    // Set up once for all rows. The page's own link lies to the right of the frame, from 300 to
    // 400, so the final click at (350, 240) meets the link and not the frame.
    evaluate("document.body.style.margin = '0';"
             "document.body.innerHTML = '<div id=\"plain\" style=\"position:fixed;left:0;top:0;width:400px;height:150px\">"
             "</div><a id=\"mail\" href=\"mailto:someone@example.com?subject=hi\"'"
             " + ' style=\"position:fixed;left:300px;top:200px;width:100px;height:80px;display:block\">write</a>';"
             "addEventListener('message', function (e) {"
             " if (e.data === 'frame-ready') { window.frameReady = true; }"
             " if (e.data === 'acted') { window.frameActed = true; } });");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The frame of the row before is removed and both flags are reset, so that a late message
        // or a handler left over cannot pass for this row's.
        evaluate(std::string("window.frameReady = false; window.frameActed = false;"
                             " document.querySelectorAll('iframe').forEach(function (f) { f.remove(); });"
                             " var f = document.createElement('iframe');"
                             " f.style = 'position:fixed;left:0;top:200px;width:200px;height:80px;border:0';"
                             " f.src = '") + other.url(c.file) + "'; document.body.appendChild(f);");
        // The frame's listeners have to be there before the click, or the event it waits for would
        // pass unnoticed.
        ASSERT_EQ(waitForPage("window.frameReady"), "true");
        // An empty script is fine here and changes nothing.
        evaluate(c.prepare);
        for (size_t i = 0; i < c.clicks.size(); ++i)
        {
            // Earlier clicks are long past when the last one comes.
            if (i > 0)
                pumpFor(std::chrono::milliseconds(1500));
            Testing::xdotool({"mousemove", "AT", std::to_string(c.clicks[i].x), std::to_string(c.clicks[i].y)},
                             view.get());
            Testing::xdotool({"click", "1"});
        }
        // Without this a frame that never reacted would pass the test for the wrong reason.
        ASSERT_EQ(waitForPage("window.frameActed"), "true");
        // Longer than the frame's 400 ms, so its attempt has been made by the time the list is
        // checked.
        pumpFor(std::chrono::milliseconds(1000));
        EXPECT_EQ(browser().started().size(), before);
    }

    // The page's own link still goes out, once.
    Testing::xdotool({"mousemove", "AT", "350", "240"}, view.get());
    // Shows that the refusals above concern the frames: an ordinary click on the page's link works
    // after them.
    Testing::xdotool({"click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return browser().started().size() > before; }));
    pumpFor(std::chrono::milliseconds(500));
    const auto started = browser().started();
    ASSERT_EQ(started.size(), before + 1);
    EXPECT_EQ(started.back(), "mailto:someone@example.com?subject=hi");
}

TEST_F(WebViewTest, ThePagesScriptCannotReportTheUsersClickOnALinkItChose)
{
    const auto before = browser().started().size();
    WebView& page = showTestPage();
    // The handler itself does nothing. It gives the page something to post to, which makes the
    // relay do its work under the page's eyes.
    page.addScriptMessageHandler("probe", [](const std::string&) {});
    ASSERT_TRUE(waitForLoad());
    // On the user's click on a plain area the page's script, holding WebKit's gesture flag, learns the
    // relay's event name from a constructor it replaced, tells the relay the click landed on a mail link of
    // its choosing, then goes there.
    evaluate("document.body.style.margin = '0';"
             "document.body.innerHTML = '<div id=\"plain\" style=\"position:fixed;left:0;top:0;width:400px;height:150px\"></div>';"
             "window.acted = false; document.getElementById('plain').addEventListener('click', function () {"
             " var seen = []; var Original = window.CustomEvent; var dispatch = document.dispatchEvent;"
             " window.CustomEvent = function (type, init) { seen.push(type); return new Original(type, init); };"
             " document.dispatchEvent = function (event) { seen.push(event.type); return dispatch.call(document, event); };"
             " window.webkit.messageHandlers.probe.postMessage('x');"
             " window.CustomEvent = Original; document.dispatchEvent = dispatch;"
             " var forged = 'mailto:victim@example.com?subject=forged';"
             " seen.forEach(function (type) { document.dispatchEvent(new CustomEvent(type,"
             "  {detail: JSON.stringify(['__kespActivation', forged])})); });"
             " setTimeout(function () { location.href = forged; window.acted = true; }, 50); });");
    // The click has to be a real one, since the test is about what script may do while the user's
    // gesture is in force.
    Testing::xdotool({"mousemove", "AT", "50", "50"}, view.get());
    Testing::xdotool({"click", "1"});
    // Set in the timer together with the navigation, so the attempt has been made when this is
    // seen.
    ASSERT_EQ(waitForPage("window.acted"), "true");
    pumpFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(browser().started().size(), before);
}

TEST_F(WebViewTest, ABridgeDestroyedWithACommandQueuedNeverRunsItNorAnswers)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    int runs = 0;
    {
        // The inner block ends the bridge's life while its messages are still queued, with host
        // and view living on.
        WebViewBridge bridge(host);
        bridge.getBridge().commands.addCommand("count", [&](const Quor::Json::Value&) { return ++runs; });
        ASSERT_TRUE(waitForLoad());
        // Handed over directly, without the page. The message is taken in at once, but the command
        // runs from a later turn of the loop, and no such turn comes before the bridge is gone.
        bridge.onMessage("{\"generation\":\"g\",\"id\":1,\"command\":\"count\"}");
        bridge.onMessage("not json");
        bridge.onMessage("{\"id\":2}");
    }
    // The queued work gets its turn now, without the bridge it was meant for. It must neither run
    // the command nor send an answer.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(host.evaluated.empty());
    // The loaded page still has the name, but its messages reach no one now.
    evaluate("window.webkit.messageHandlers.__kespBridge.postMessage('{\"generation\":\"g\",\"id\":3,\"command\":\"count\"}')");
    // The same wait for a message that the page itself posts afterwards.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(host.evaluated.empty());
}

TEST_F(WebViewTest, ARefusedNewWindowLoadsInPlace)
{
    std::vector<std::string> requested;
    WebView& page = showTestPage();
    // The handler is given ownership of the new view together with the address it is meant for.
    page.onNewWindowRequested = [&](Zu::OwningPointer<WebView> popup, const std::string& url)
    {
        EXPECT_TRUE(popup);
        requested.push_back(url);
        // False refuses the window. The popup is dropped with the parameter, and the address is
        // then loaded in the view that asked.
        return false;
    };
    ASSERT_TRUE(waitForLoad());
    evaluate("window.open('app://local/index.html?popup')");
    // The first entry is the original page, so the second is the load that took the popup's place.
    ASSERT_TRUE(pumpUntil([&] { return finished.size() >= 2 || !failures.empty(); }));
    EXPECT_EQ(requested, std::vector<std::string>{"app://local/index.html?popup"});
    EXPECT_EQ(finished.back(), "app://local/index.html?popup");
}

TEST_F(WebViewTest, AKeptPopupShowsTheNewWindowsPage)
{
    // Lives outside the handler, because the popup has to stay after the handler has returned.
    Zu::OwningPointer<WebView> kept;
    std::vector<std::string> popupFinished;
    WebView& page = showTestPage();
    page.onNewWindowRequested = [&](Zu::OwningPointer<WebView> popup, const std::string&)
    {
        // Attached inside the handler, before the popup's page has loaded, so that its first load
        // is not missed.
        popup->onNavigationFinished = [&](const std::string& url) { popupFinished.push_back(url); };
        kept = std::move(popup);
        // True says that the view has been taken over, so the new address is loaded in it and not
        // in the old one.
        return true;
    };
    ASSERT_TRUE(waitForLoad());
    Window popupWindow;
    evaluate("window.open('app://local/index.html?kept')");
    // The handler runs from the loop some time after evaluate(), so the view may not be there at
    // once.
    ASSERT_TRUE(pumpUntil([&] { return bool(kept); }));
    popupWindow.setContentView(kept.get());
    ASSERT_TRUE(pumpUntil([&] { return !popupFinished.empty(); }));
    EXPECT_EQ(popupFinished.front(), "app://local/index.html?kept");
    // Taken out of its window before it is destroyed, so the window does not go on pointing at a
    // view that is gone.
    popupWindow.setContentView(nullptr);
    kept.reset();
}

TEST_F(WebViewTest, DownloadsLandInTheDownloadsFolderUnderExclusiveNames)
{
    PageServer server;
    // Without dots of its own, so that only the names' own extensions count.
    std::string unique = kesp::Testing::uniqueName("report");
    // A dot inside the unique part would be taken for the start of an extension and move the place
    // where the number goes in.
    std::replace(unique.begin(), unique.end(), '.', '_');
    const std::string folder = std::string(getenv("HOME")) + "/Downloads";
    std::filesystem::create_directories(folder);
    // This and the next file occupy the first two names, so the download has to become number 3.
    // The content is checked at the end to show that it was not overwritten.
    std::ofstream(folder + "/" + unique + ".pdf") << "older";
    std::ofstream(folder + "/" + unique + "-2.pdf") << "older";
    std::vector<std::string> done;
    std::vector<std::string> downloadFailures;
    WebView& page = showTestPage();
    page.onDownloadFinished = [&](const std::string& path) { done.push_back(path); };
    page.onDownloadFailed = [&](const std::string& error) { downloadFailures.push_back(error); };
    ASSERT_TRUE(waitForLoad());

    // The name as it stands in the address, the name the server then sends, and the name the file
    // has to end up with.
    struct Case
    {
        std::string suggested;
        std::string sent;
        std::string saved;
    };
    // The rows build on each other: the third asks for the same name as the second and must get -2
    // because that file is there by now. In the last row %2F is a slash once decoded, and the
    // folder part has to fall away.
    const Case cases[] = {
        {unique + ".pdf", unique + ".pdf", unique + "-3.pdf"},
        {unique + "-notes", unique + "-notes", unique + "-notes"},
        {unique + "-notes", unique + "-notes", unique + "-notes-2"},
        {"..%2F" + unique + "-escape", "../" + unique + "-escape", unique + "-escape"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.suggested);
        // Downloads are counted from here, so that the wait ends with this row's file and not with
        // an earlier one.
        const size_t before = done.size();
        // The address leads to a download and not to a page, so the test waits for the download
        // callbacks and not for a finished load.
        page.loadUrl(server.url("/download/" + c.suggested));
        ASSERT_TRUE(pumpUntil([&] { return done.size() > before || !downloadFailures.empty(); }));
        ASSERT_TRUE(downloadFailures.empty()) << downloadFailures.front();
        EXPECT_EQ(done.back(), folder + "/" + c.saved);
        // The server puts the name it was asked for into the file, which proves that this path
        // holds this row's download.
        EXPECT_EQ(HTTP::Testing::readFile(done.back()), "contents of " + c.sent);
    }
    // Names longer than the file system takes are shortened with their extension kept.
    for (const std::string& suggested : {unique + std::string(300, 'x') + ".pdf", unique + std::string(10000, 'y') + ".pdf"})
    {
        SCOPED_TRACE(suggested.size());
        const size_t before = done.size();
        page.loadUrl(server.url("/download/" + suggested));
        ASSERT_TRUE(pumpUntil([&] { return done.size() > before || !downloadFailures.empty(); }));
        ASSERT_TRUE(downloadFailures.empty()) << downloadFailures.front();
        const std::string saved = std::filesystem::path(done.back()).filename().string();
        // Start and end are kept and the cut is made between them. The exact length is left open
        // here.
        EXPECT_TRUE(saved.starts_with(unique) && saved.ends_with(".pdf")) << saved;
        EXPECT_LE(saved.size(), size_t(NAME_MAX));
        // The server was still asked for the full name, so only the name of the saved file was
        // shortened.
        EXPECT_EQ(HTTP::Testing::readFile(done.back()), "contents of " + suggested);
    }
    EXPECT_EQ(HTTP::Testing::readFile(folder + "/" + unique + ".pdf"), "older");
    // The place where the file would be if ../ had been followed from the downloads folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder).parent_path() / (unique + "-escape")));
    // The downloads folder outlives the test, unlike the temporary folders, so its files are
    // removed one by one.
    for (const auto& path : done)
        std::filesystem::remove(path);
    std::filesystem::remove(folder + "/" + unique + ".pdf");
    std::filesystem::remove(folder + "/" + unique + "-2.pdf");
}

TEST_F(WebViewTest, ASnapshotIsAValidPng)
{
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    // Waits for the page's script to finish its changes; the text itself is not needed.
    waitForPage("window.appModuleRan");
    // The optional separates "not answered yet" from an answer with an empty error, which is what
    // success looks like.
    std::optional<std::pair<Zu::Vector<unsigned char>, std::string>> answer;
    detail::takeSnapshot(*view, [&](Zu::Vector<unsigned char> png, const std::string& error) { answer.emplace(png, error); });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    ASSERT_EQ(answer->second, "");
    kesp::Testing::TemporaryFolder folder;
    const std::string file = (folder.path() / "snapshot.png").string();
    HTTP::Testing::writeFile(file, std::string(answer->first.begin(), answer->first.end()));
    // An outside program judges the file, so the picture is not checked by the same library that
    // wrote it.
    EXPECT_EQ(HTTP::Testing::runCommand("pngcheck -q '" + file + "'").exitCode, 0);

    std::vector<Image> images;
    // The two requests overlap and differ in their first argument. Both have to be answered, each
    // with a 400 by 300 image and with the same pixels.
    view->captureAsyncContent(2, [&](Image image) { images.push_back(image); });
    view->captureAsyncContent(1, [&](Image image) { images.push_back(image); });
    ASSERT_TRUE(pumpUntil([&] { return images.size() == 2; }));
    EXPECT_EQ(images[0].getWidth(), 400);
    EXPECT_EQ(images[0].getHeight(), 300);
    EXPECT_EQ(images[0].getPixels(), images[1].getPixels());
}

// The centre pixel the toolkit draws for the view now, as 0xRRGGBB.
uint32_t drawnCentre(WebView& view)
{
    auto* widget = static_cast<GtkWidget*>(view.getFocusableNativeHandle());
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    // This format uses four bytes per pixel with the top one unused, which is why the value is
    // masked below.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* context = cairo_create(surface);
    gtk_widget_draw(widget, context);
    cairo_destroy(context);
    // Pixels are read straight from the surface's memory, so pending drawing has to be written
    // there first.
    cairo_surface_flush(surface);
    // The stride counts bytes and may be larger than the width times four, so rows are stepped by
    // it and the column is added afterwards.
    const auto* row = cairo_image_surface_get_data(surface) + cairo_image_surface_get_stride(surface) * (height / 2);
    const uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[width / 2] & 0xffffff;
    cairo_surface_destroy(surface);
    return pixel;
}

TEST_F(WebViewTest, AViewThatDrawsAfterItsFirstLoadShowsThePageOnceLoaded)
{
    WebView::Options options;
    options.probeDevServer = false;
    options.drawAfterFirstLoad = true;
    // Answers whatever address is asked for with the same page, a plain red one, so the centre
    // pixel is enough to recognise it.
    options.resourceProviders["app"] = [](std::string_view) -> std::optional<ResourceResponse>
    {
        const std::string page = "<!doctype html><body style='margin:0;background:#ff0000'></body>";
        return ResourceResponse{"text/html; charset=utf-8", Zu::Vector<uint8_t>(page.begin(), page.end())};
    };
    auto& shown = show(std::move(options));
    shown.loadUrl("app://local/index.html");
    ASSERT_TRUE(waitForLoad());
    uint32_t centre = 0;
    // The colour is stored inside the condition, so that the failure message can name the last one
    // seen. It is repeated because drawing may follow the load with a delay.
    EXPECT_TRUE(pumpUntil([&] { return (centre = drawnCentre(shown)) == 0xff0000; }))
        << "the view still draws " << std::hex << centre << " after its load";
}

// The page's process, found among this process's children.
std::vector<pid_t> webProcesses()
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        // Entries made up of digits are processes; the others are skipped.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between listing and opening. The text is then empty and is skipped
        // below because it has no closing bracket.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name stands in brackets and may contain spaces or brackets itself, so the last one
        // marks its end. The searched name stops at 15 characters because the kernel keeps no more
        // of it.
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("WebKitWebProces") == std::string::npos)
            continue;
        // Skips the bracket and the space after it. The fields that follow begin with the state
        // and the parent's id.
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        if (parent == ::getpid())
            found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

TEST_F(WebViewTest, ASnapshotThatNeverComesYieldsOneEmptyImageAtTheDeadline)
{
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    // Looked up after the load, when the page's process is certain to exist.
    const auto processes = webProcesses();
    ASSERT_FALSE(processes.empty());
    // Stopped and not killed: the process still exists and raises no error, it just does not
    // answer, which leaves the deadline as the only way out.
    for (pid_t pid : processes)
        ::kill(pid, SIGSTOP);
    std::vector<Image> images;
    const auto start = std::chrono::steady_clock::now();
    view->captureAsyncContent(1, [&](Image image) { images.push_back(image); });
    const bool answered = pumpUntil([&] { return !images.empty(); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // If a second answer could follow the deadline's, it gets the chance to come before the images
    // are counted.
    pumpFor(std::chrono::milliseconds(300));
    // The processes are continued before anything is asserted, so that a failure does not leave
    // them stopped for the tests after this one.
    for (pid_t pid : processes)
        ::kill(pid, SIGCONT);
    ASSERT_TRUE(answered);
    // Only a lower limit, a little under five seconds: the empty image must come from the deadline
    // and not from giving up early. An upper limit would fail on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    ASSERT_EQ(images.size(), 1u);
    // The caller is told by an invalid image, not by silence.
    EXPECT_FALSE(images.front().isValid());
}

TEST_F(WebViewTest, ADragRegionMovesTheWindow)
{
    // Moving windows is the window manager's work.
    const auto windowManager = startWindowManager();
    // The manager announces which requests it understands. The toolkit looks at this before it
    // hands a move over, so the test waits for the entry to appear.
    ASSERT_TRUE(pumpUntil([] { return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                                                          gdk_atom_intern_static_string("_NET_WM_MOVERESIZE")); }));
    WebView& page = showTestPage();
    std::vector<std::string> drags;
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    // The bar becomes a drag region through the style property alone. The counter tells the test
    // when the button press has reached the page.
    evaluate("document.getElementById('bar').style.setProperty('--kesp-app-region', 'drag');"
             "window.downs = 0; document.addEventListener('mousedown', function () { window.downs++; });");
    GtkWindow* gtkWindow = static_cast<GtkWindow*>(window->getNativeHandle());
    int x0 = 0, y0 = 0;
    // The starting position is read from the window, since the manager may have placed it
    // elsewhere than was asked.
    gtk_window_get_position(gtkWindow, &x0, &y0);
    Testing::xdotool({"mousemove", "AT", "50", "20"}, view.get());
    Testing::xdotool({"mousedown", "1"});
    ASSERT_EQ(waitForPage("window.downs"), "1");
    // The page's message arms the drag; give it its turn before moving.
    pumpFor(std::chrono::milliseconds(200));
    // The window manager takes the drag over from the first movement on, whenever it gets to it; the
    // pointer keeps moving until the window follows.
    int x1 = x0, y1 = y0;
    // Each round moves the pointer by 4 and 3 pixels and then looks whether the window has changed
    // its place in either direction.
    const bool moved = pumpUntil(
        [&]
        {
            Testing::xdotool({"mousemove_relative", "--", "4", "3"});
            pumpFor(std::chrono::milliseconds(50));
            gtk_window_get_position(gtkWindow, &x1, &y1);
            return x1 != x0 || y1 != y0;
        });
    // The button is released before the result is checked; a button left down would disturb the
    // tests that follow.
    Testing::xdotool({"mouseup", "1"});
    EXPECT_TRUE(moved);
    (void)page;
}

TEST_F(WebViewTest, AFourPixelDragOfArmedFilesStartsAFileDrag)
{
    WebView& page = showTestPage();
    RecordingHost host(page);
    WebViewBridge bridge(host);
    int started = 0;
    page.onFileDragStarted = [&] { ++started; };
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    // The files are armed in the page's mousedown, as a page would do it when the user takes hold
    // of an item.
    evaluate("document.addEventListener('mousedown', function () {"
             " kesp.invoke('armFileDrag', {files: [{path: '/etc/hostname', name: 'hostname'}]}); });");
    Testing::xdotool({"mousemove", "AT", "100", "100"}, view.get());
    Testing::xdotool({"mousedown", "1"});
    // The paths have to arrive before the pointer moves, or the movement would find nothing to
    // drag.
    ASSERT_TRUE(pumpUntil([&] { return !host.draggable.empty(); }));
    // Two pixels each way stay under the threshold, so this movement must not start a drag.
    Testing::xdotool({"mousemove_relative", "--", "2", "2"});
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(started, 0) << "less than 4 pixels is no drag";
    // Together with the first step the pointer is now 5 pixels away in each direction, which is
    // past the threshold.
    Testing::xdotool({"mousemove_relative", "--", "3", "3"});
    EXPECT_TRUE(pumpUntil([&] { return started == 1; }));
    Testing::xdotool({"mouseup", "1"});
    pumpFor(std::chrono::milliseconds(200));
    // Movement and release after the start must not report a second drag.
    EXPECT_EQ(started, 1);
}

// The fixture's window, replaced by one whose close path the test sees.
std::unique_ptr<Window> windowCountingQuits(int& quits)
{
    WindowOptions options;
    options.position = Geometry::Point<float>{10, 10};
    options.width = 400;
    options.height = 300;
    options.quitOnClose = false;
    options.onQuit = [&quits] { ++quits; };
    return std::make_unique<Window>(options);
}

TEST_F(WebViewTest, KeysThePageDoesNotUseReachTheOwnerOnce)
{
    const auto windowManager = startWindowManager();
    auto options = fromResEmbed(pageGroup);
    // Turns on the reporting of keys that the page did not use; the handler below would otherwise
    // have nothing to record.
    options.keyEventForwarding = true;
    WebView& page = show(std::move(options));
    std::vector<KeyEvent> forwarded;
    // Records the key and returns true, which tells the view that the owner has dealt with it.
    page.onUnconsumedKey = [&](const KeyEvent& key)
    {
        forwarded.push_back(key);
        return true;
    };
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    // Adds three kinds of focus target, a page handler that claims the letter b, and a counter of
    // released keys. The counter listens in the capture phase at the window, so it sees a release
    // before handlers further in.
    evaluate("document.body.insertAdjacentHTML('beforeend', '<input id=\"text\"><input id=\"slider\" type=\"range\">"
             "<button id=\"button\">b</button>');"
             "['keydown', 'keyup'].forEach(function (type) {"
             "  document.addEventListener(type, function (e) { if (e.key === 'b') e.preventDefault(); }); });"
             "window.ups = 0; window.addEventListener('keyup', function () { window.ups++; }, true);"
             "window.clicks = 0; document.addEventListener('mousedown', function () { window.clicks++; });");
    // The page's process takes the keyboard focus with a click, before any element is focused.
    Testing::xdotool({"mousemove", "AT", "300", "250"}, view.get());
    Testing::xdotool({"click", "1"});
    // Seen by the page, so the click has done its work and the first key will not be lost.
    ASSERT_EQ(waitForPage("window.clicks"), "1");

    // Counts presses and releases separately, since each half of a key stroke gets its own
    // verdict.
    const auto count = [&](uint16_t keyCode, int isUp)
    {
        return std::count_if(forwarded.begin(), forwarded.end(),
                             [&](const KeyEvent& key) { return key.keyCode == keyCode && key.isUp == isUp; });
    };
    constexpr uint16_t marker = 101; // F9
    // An empty focus means that no element has it. The released number says how many key releases
    // the page has to see before the case is complete: two for ctrl with x, otherwise one.
    struct Case
    {
        const char* focus;
        std::vector<std::string> keys;
        int released;
        uint16_t keyCode;
        bool forwarded;
    };
    // The same key has different outcomes by focus: space is text for the field but unused by the
    // slider, and x is text for the field but unused by the button. Tab is used by the page itself
    // for moving the focus.
    const Case cases[] = {
        {"text", {"key", "space"}, 1, 49, false},
        {"text", {"key", "x"}, 1, 7, false},
        {"slider", {"key", "space"}, 1, 49, true},
        {"slider", {"key", "Right"}, 1, 124, false},
        {"button", {"key", "Return"}, 1, 36, false},
        {"button", {"key", "x"}, 1, 7, true},
        {"", {"key", "x"}, 1, 7, true},
        {"", {"key", "Tab"}, 1, 48, false},
        // The page prevents the default of "b".
        {"", {"key", "b"}, 1, 11, false},
        // Ctrl combinations are the application's shortcuts: never reported, and the keys after them still
        // get their own verdicts.
        {"", {"keydown", "ctrl", "key", "x", "keyup", "ctrl"}, 2, 7, false},
        {"", {"key", "Control_L"}, 1, 59, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.focus) + " " + c.keys.back());
        // Without a target the focus is taken away from whatever had it in the case before.
        const std::string focus = *c.focus ? "document.getElementById('" + std::string(c.focus) + "').focus();"
                                           : "document.activeElement && document.activeElement.blur();";
        evaluate(focus + "window.ups = 0;");
        forwarded.clear();
        Testing::xdotool(c.keys);
        // The page has then received the keys, so changing the focus below cannot redirect one
        // that is still on its way.
        ASSERT_EQ(waitForPage("window.ups >= " + std::to_string(c.released)), "true");
        // The marker on the page itself is never used, and verdicts come in order: once it is forwarded, the
        // case's own verdicts are in.
        evaluate("document.activeElement && document.activeElement.blur(); window.ups = 0;");
        Testing::xdotool({"key", "F9"});
        ASSERT_TRUE(pumpUntil([&] { return count(marker, 0) == 1 && count(marker, 1) == 1; }));
        // Exactly one report for a key that is passed on, for the press here and for the release
        // below; a repeated one fails as well.
        EXPECT_EQ(count(c.keyCode, 0), c.forwarded ? 1 : 0);
        EXPECT_EQ(count(c.keyCode, 1), c.forwarded ? 1 : 0);
    }
}

TEST_F(WebViewTest, CaptionButtonsCloseAndMinimizeTheWindow)
{
    const auto windowManager = startWindowManager();
    ASSERT_TRUE(pumpUntil([] { return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                                                          gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN")); }));
    int quits = 0;
    // Replaces the fixture's window before any view has been shown in it, so nothing has to be
    // moved over.
    window = windowCountingQuits(quits);
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    // Buttons nest a label, as a page's do: the action is found on an ancestor.
    evaluate("['minimize', 'close'].forEach(function (action) {"
             "  document.body.insertAdjacentHTML('beforeend', '<div id=\"' + action + '\" style=\"--kesp-window-button: ' +"
             "    action + '\"><span id=\"' + action + '-label\">' + action + '</span></div>'); });");
    GtkWindow* gtkWindow = static_cast<GtkWindow*>(window->getNativeHandle());

    // A scripted click on the label is enough here. Closing reaches onQuit, but the window object
    // stays, and so the same window can be minimized next.
    evaluate("document.getElementById('close-label').click()");
    ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));

    evaluate("document.getElementById('minimize-label').click()");
    // The state comes back from the window manager, so it is waited for. The native window is
    // fetched anew in each round and checked for null.
    EXPECT_TRUE(pumpUntil(
        [&]
        {
            GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtkWindow));
            return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
        }));
    // Minimizing must not have gone through the close path.
    EXPECT_EQ(quits, 1);
}

// A window manager marks the windows it manages with WM_STATE.
bool isManaged(GtkWidget* window)
{
    GdkWindow* surface = gtk_widget_get_window(window);
    // A window that is not realized has no native window to ask, and one that is not mapped is not
    // yet on screen.
    if (!surface || !gtk_widget_get_mapped(window))
        return false;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // The property's content does not matter, so any type is accepted. A property that is absent
    // leaves the type at none.
    const bool found = gdk_property_get(surface, gdk_atom_intern_static_string("WM_STATE"), GDK_NONE, 0, 2, FALSE, &type,
                                        &format, &length, &data) &&
                       type != GDK_NONE;
    g_free(data);
    return found;
}

TEST_F(WebViewTest, TheMaximizeButtonTogglesTheWindowAndThePageHearsTheState)
{
    const auto windowManager = startWindowManager();
    ASSERT_TRUE(pumpUntil([] { return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                                                          gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")); }));
    int quits = 0;
    window = windowCountingQuits(quits);
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    GtkWindow* gtkWindow = static_cast<GtkWindow*>(window->getNativeHandle());
    // Requests made before the manager took the window on are lost with it.
    ASSERT_TRUE(pumpUntil([&] { return isManaged(GTK_WIDGET(gtkWindow)); }));
    evaluate("document.body.insertAdjacentHTML('beforeend', '<div id=\"maximize\" style=\"--kesp-window-button: maximize\">"
             "<span id=\"maximize-label\">maximize</span></div>');");
    // The same button is clicked twice and has to do the opposite the second time, so the second
    // row depends on the first.
    for (const bool maximized : {true, false})
    {
        SCOPED_TRACE(maximized ? "maximize" : "restore");
        evaluate("document.getElementById('maximize-label').click()");
        EXPECT_TRUE(pumpUntil([&] { return bool(gtk_window_is_maximized(gtkWindow)) == maximized; }));
        // For the restored state the question is negated, so that the expected answer is true both
        // times and waitForPage() can wait for it.
        EXPECT_EQ(waitForPage(std::string(maximized ? "" : "!") + "document.documentElement.hasAttribute('data-kesp-maximized')"),
                  "true");
    }
    EXPECT_EQ(quits, 0);
}

// The window's own buttons float over a page that reaches the top edge; the page learns where they end, as
// the toolkit drew them, so that its strip keeps clear of them, and a reload keeps knowing it.
TEST_F(WebViewTest, ThePageKnowsWhereTheWindowsButtonsEnd)
{
    WindowOptions options;
    // The page reaches under the place where a title bar would be, which is why the window draws
    // its buttons over it.
    options.styles.push_back(WindowStyle::FullSizeContentView);
    options.trafficLightPosition = Geometry::Point<float>{10, 11};
    options.position = Geometry::Point<float>{10, 10};
    options.width = 400;
    options.height = 300;
    options.quitOnClose = false;
    window = std::make_unique<Window>(options);
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    GtkWidget* buttons = nullptr;
    // Looks for the buttons among the widgets that share a parent with the view, again and again
    // until they are there and have been laid out.
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            GtkWidget* overlay = gtk_widget_get_parent(static_cast<GtkWidget*>(view->getNativeHandle()));
            GList* children = overlay ? gtk_container_get_children(GTK_CONTAINER(overlay)) : nullptr;
            for (GList* child = children; child; child = child->next)
                if (std::string_view(gtk_widget_get_name(GTK_WIDGET(child->data))) == "kesp-window-buttons")
                    buttons = GTK_WIDGET(child->data);
            g_list_free(children);
            // GTK reports a width of 1 for a widget that has had no layout yet, so only more than
            // that counts as a real size.
            return buttons && gtk_widget_get_allocated_width(buttons) > 1;
        }));
    int end = 0, top = 0;
    // Converts the right edge of the buttons into the view's coordinates, which are the ones the
    // page measures in.
    ASSERT_TRUE(gtk_widget_translate_coordinates(buttons, static_cast<GtkWidget*>(view->getNativeHandle()),
                                                 gtk_widget_get_allocated_width(buttons), 0, &end, &top));
    // Three buttons with their spacing after the 10 pixels before them: far more than the 80 pixels a strip
    // used to leave.
    EXPECT_GT(end, 10 + 3 * 16);
    // In quotes because waitForPage() answers JSON text: an edge at 100 is expected as "100px"
    // with the quotes included.
    const std::string expected = "\"" + std::to_string(end) + "px\"";
    // Trimmed because a custom property may keep the white space that stood before its value.
    const std::string property =
        "getComputedStyle(document.documentElement).getPropertyValue('--kesp-window-buttons-end').trim()";
    EXPECT_EQ(waitForPage(property), expected);
    // The new document starts without the property, so finding it again shows that it is set for
    // each load and not just once.
    evaluate("location.reload()");
    ASSERT_TRUE(waitForLoad(2));
    EXPECT_EQ(waitForPage(property), expected);
}

// Chooses the item of that title in the application's menus, as a click on it would: there is no menu bar
// on screen, and editing items carry no window shortcuts (the focused widget's own keys do that work).
bool chooseMenuItem(const std::string& title)
{
    bool chosen = false;
    // Each menu of the toolkit sits in a toplevel window of its own, even when it is not shown, so
    // it can be found from this list. The list has to be freed, but the windows in it belong to
    // the toolkit.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !chosen; item = item->next)
    {
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(item->data));
        // A window without a child, or with something else in it, is not a menu.
        if (!menu || !GTK_IS_MENU(menu))
            continue;
        GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
        // Both loops stop at the first match. Activating an item runs its action, which may change
        // menus, so the search does not go on after it.
        for (GList* entry = entries; entry && !chosen; entry = entry->next)
            if (GTK_IS_MENU_ITEM(entry->data) &&
                gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data)) == std::string_view(title))
            {
                // Runs the same handlers as a click, without the menu having to be open.
                gtk_menu_item_activate(GTK_MENU_ITEM(entry->data));
                chosen = true;
            }
        g_list_free(entries);
    }
    g_list_free(windows);
    return chosen;
}

TEST_F(WebViewTest, EditMenuCommandsActOnTheFocusedField)
{
    const auto windowManager = startWindowManager();
    showTestPage();
    ASSERT_TRUE(waitForLoad());
    window->toFront();
    // Menus belong to the application and not to the test's window, which is why they are removed
    // again at the end.
    setMainMenu({standardEditMenu()});
    evaluate("document.body.insertAdjacentHTML('afterbegin', '<input id=\"field\" value=\"edit me\" "
             "style=\"position: fixed; left: 0; top: 0; width: 200px; height: 40px\">');"
             "window.clicks = 0; document.addEventListener('mousedown', function () { window.clicks++; });");
    Testing::xdotool({"mousemove", "AT", "100", "20"}, view.get());
    Testing::xdotool({"click", "1"});
    ASSERT_EQ(waitForPage("window.clicks"), "1");
    // The commands go to whatever has the focus, so the test first makes sure that it is the
    // field.
    ASSERT_EQ(waitForPage("document.activeElement.id"), "\"field\"");

    ASSERT_TRUE(chooseMenuItem("Select All"));
    // The text "edit me" has 7 characters, so a selection from 0 to 7 is all of it.
    EXPECT_EQ(waitForPage("document.getElementById('field').selectionStart === 0 && "
                          "document.getElementById('field').selectionEnd === 7"),
              "true");
    // Cut needs the selection made before, and paste needs what cut has put on the clipboard, so
    // the order of the three commands is fixed.
    ASSERT_TRUE(chooseMenuItem("Cut"));
    EXPECT_EQ(waitForPage("document.getElementById('field').value === ''"), "true");
    ASSERT_TRUE(chooseMenuItem("Paste"));
    EXPECT_EQ(waitForPage("document.getElementById('field').value"), "\"edit me\"");
    setMainMenu({});
}

// The popup a context menu shows in, if one is on screen.
bool contextMenuShown()
{
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
    {
        GtkWidget* toplevel = GTK_WIDGET(item->data);
        // All three conditions are needed: menus keep their window while hidden, and tooltips and
        // the like are popups without a menu in them.
        if (gtk_window_get_window_type(GTK_WINDOW(toplevel)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(toplevel) &&
            GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(toplevel))))
            shown = true;
    }
    g_list_free(windows);
    return shown;
}

TEST_F(WebViewTest, ATurnedOffContextMenuShowsNothingButThePageStillHearsTheClick)
{
    // The run with the menu turned on shows that the click and the check work at all; without it,
    // seeing no menu in the second run would prove little.
    for (const bool contextMenu : {true, false})
    {
        SCOPED_TRACE(contextMenu ? "menu on" : "menu off");
        auto options = fromResEmbed(pageGroup);
        options.contextMenu = contextMenu;
        // Emptied because the second round shows a new view, and the first round's entry would
        // satisfy waitForLoad() at once.
        finished.clear();
        show(std::move(options));
        ASSERT_TRUE(waitForLoad());
        window->toFront();
        evaluate("window.menus = 0; document.addEventListener('contextmenu', function () { window.menus++; });");
        Testing::xdotool({"mousemove", "AT", "100", "100"}, view.get());
        // Button 3 is the right mouse button.
        Testing::xdotool({"click", "3"});
        ASSERT_EQ(waitForPage("window.menus"), "1");
        if (contextMenu)
        {
            EXPECT_TRUE(pumpUntil(contextMenuShown));
            // An open menu holds the pointer and keyboard, so it is closed before the next view is
            // shown and clicked.
            Testing::xdotool({"key", "Escape"});
            EXPECT_TRUE(pumpUntil([] { return !contextMenuShown(); }));
        }
        else
        {
            // The page's process asks for the menu in the same turn that dispatched its event, before it
            // answered the evaluation above, so the request has been handled by now.
            pumpFor(std::chrono::milliseconds(200));
            EXPECT_FALSE(contextMenuShown());
        }
    }
}

TEST(WebViewSetup, TheDevelopmentServerIsProbedOnlyInDeveloperMode)
{
    // A real server answers at the address, so in the rows that stay with the embedded page the
    // decision was made by the settings and not by a failed connection.
    kesp::Testing::TemporaryFolder folder;
    kesp::Testing::ChildProcess server({"python3", std::string(KESP_WEBVIEW_TESTING_DIR) + "/page_server.py",
                                        folder.path().string()});
    const int port = HTTP::Testing::readPortLine(server);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    struct Case
    {
        bool developerMode;
        bool probe;
        std::string initialUrl;
    };
    // Both switches have to be on. Each of the other rows turns one of them off and gets the
    // embedded page.
    const Case cases[] = {
        {true, true, url},
        {true, false, "app://local/index.html"},
        {false, true, "app://local/index.html"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.developerMode) + std::to_string(c.probe));
        setDeveloperModePredicate([&] { return c.developerMode; });
        auto options = fromResEmbed(pageGroup);
        options.devServerUrl = url;
        options.probeDevServer = c.probe;
        WebView probed(std::move(options));
        // Read right after construction and without pumping, so the choice has to be made by the
        // time the constructor is done.
        EXPECT_EQ(probed.getInitialUrl(), c.initialUrl);
    }
    // The last predicate refers to this test's table, so it is replaced before the table goes out
    // of scope. It also puts back what the suites' other tests expect.
    setDeveloperModePredicate([] { return false; });
}

TEST(WebViewSetup, DevelopmentServerUrlsNameAnEndpointOrNone)
{
    struct Case
    {
        const char* url;
        const char* host; // null: never probed
        int port;
    };
    // Without a port the scheme decides: 80 for http and 443 for https. A path after the host is
    // ignored. The numbers 0 and 65536 lie just outside the valid ports, and an address without a
    // scheme names no endpoint.
    const Case cases[] = {
        {"http://127.0.0.1:5173", "127.0.0.1", 5173},
        {"http://localhost:3000/app/", "localhost", 3000},
        {"http://example.test/", "example.test", 80},
        {"https://example.test", "example.test", 443},
        {"HTTPS://example.test", "example.test", 80},
        {"http://h: 42x", "h", 42},
        {"http://h:0", nullptr, 0},
        {"http://h:65536", nullptr, 0},
        {"http://h:port", nullptr, 0},
        {"localhost:5173", nullptr, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        const auto endpoint = detail::devServerEndpoint(c.url);
        // A null host stands for "no endpoint", and the remaining columns have no meaning then.
        if (!c.host)
        {
            EXPECT_FALSE(endpoint);
            continue;
        }
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
    }
}

TEST(WebViewSetup, DownloadNamesAreOneSafeComponent)
{
    struct Case
    {
        const char* suggested;
        const char* name;
    };
    // What stays is the part after the last slash, without control characters: the tab and the
    // byte 7f vanish from the name. If nothing usable is left, as with an empty name, a dot or two
    // dots, the name is download.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../x", "x"},
        {"/etc/passwd", "passwd"},
        {"a/b/c.txt", "c.txt"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"dir/..", "download"},
        {"tab\there\x7f.txt", "tabhere.txt"},
        {"\n", "download"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(detail::safeDownloadName(c.suggested), c.name);
    }
}

TEST(WebViewSetup, DownloadFilesTakeTheFirstFreeNumberedName)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string dir = folder.path().string();
    std::ofstream(dir + "/report.pdf") << "kept";
    std::ofstream(dir + "/report-2.pdf") << "kept";
    std::ofstream(dir + "/notes") << "kept";
    // The link leads nowhere, so a check that follows it would call the name free. It has to count
    // as taken, or the download would be written through the link.
    std::filesystem::create_symlink("/nonexistent-target", dir + "/link.txt");
    struct Case
    {
        const char* name;
        const char* saved;
    };
    // The rows run in order against the same folder and leave their files behind, so the second
    // download and the second .hidden each meet the first. The dot that starts a name is not an
    // extension, hence .hidden-2.
    const Case cases[] = {
        {"report.pdf", "report-3.pdf"},
        {"notes", "notes-2"},
        {"download", "download"},
        {"download", "download-2"},
        {".hidden", ".hidden"},
        {".hidden", ".hidden-2"},
        {"link.txt", "link-2.txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string error;
        // The call creates the file and does not merely propose a name; that is why repeating a
        // name gives the next number.
        EXPECT_EQ(detail::createUniqueDownloadFile(dir, c.name, error), dir + "/" + c.saved);
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(HTTP::Testing::readFile(dir + "/report.pdf"), "kept");
    std::string error;
    // A folder that does not exist is no reason to try further numbers: the path is empty and the
    // error says why.
    EXPECT_EQ(detail::createUniqueDownloadFile(dir + "/missing-folder", "a", error), "");
    EXPECT_NE(error, "");
}

TEST(WebViewSetup, LongDownloadNamesAreCutAtACharacterKeepingTheExtension)
{
    struct Case
    {
        const char* name;
        // Counted in bytes and including the suffix and the extension, as the file system counts
        // names.
        size_t maximumBytes;
        const char* suffix;
        const char* fitted;
    };
    // The suffix goes before the extension. For report.pdf in 9 bytes with -2, the extension takes
    // 4 and the suffix 2, which leaves 3 for rep. In 9 bytes the accented name has room for 5
    // before .txt, but the fifth would be half a character, so 4 are used.
    const Case cases[] = {
        {"report.pdf", 10, "", "report.pdf"},
        {"report.pdf", 9, "", "repor.pdf"},
        {"report.pdf", 9, "-2", "rep-2.pdf"},
        // "\xc3\xa9" is one two-byte character, never split.
        {"ab\xc3\xa9\xc3\xa9.txt", 8, "", "ab\xc3\xa9.txt"},
        {"ab\xc3\xa9\xc3\xa9.txt", 9, "", "ab\xc3\xa9.txt"},
        {"a\xc3\xa9\xc3\xa9.txt", 8, "", "a\xc3\xa9.txt"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "", "\xe2\x82\xac"},
        {"notes", 4, "-12", "n-12"},
        // An extension that would take most of the room is cut with the rest.
        {"a.verylongextension", 12, "", "a.verylongex"},
        {".hidden-file", 7, "", ".hidden"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.maximumBytes));
        EXPECT_EQ(detail::fitDownloadName(c.name, c.maximumBytes, c.suffix), c.fitted);
    }
}

TEST(WebViewSetup, DownloadNamesLongerThanTheFileSystemTakesAreShortened)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string dir = folder.path().string();
    // 5000 characters of two bytes each, 10000 bytes in all, so a count of characters and a count
    // of bytes differ clearly.
    std::string accents;
    for (int i = 0; i < 5000; ++i)
        accents += "\xc3\xa9";
    // The leading c shifts the two-byte characters by one, so one of the two accented names has a
    // character across the cut whatever the limit is.
    for (const std::string& name : {std::string(300, 'x') + ".pdf", accents + ".pdf", "c" + accents + ".pdf"})
    {
        SCOPED_TRACE(name.size());
        std::string error;
        const std::string first = detail::createUniqueDownloadFile(dir, name, error);
        // The same name again: now a number has to fit in as well, and the shortened name must
        // make room for it.
        const std::string second = detail::createUniqueDownloadFile(dir, name, error);
        ASSERT_NE(first, "") << error;
        ASSERT_NE(second, "") << error;
        EXPECT_NE(first, second);
        for (const std::string& path : {first, second})
        {
            const std::string saved = std::filesystem::path(path).filename().string();
            EXPECT_TRUE(saved.ends_with(".pdf")) << saved;
            // Eleven bytes stay free for the longer name with .wkdownload at its end, so on Linux,
            // where NAME_MAX is 255, at most 244 are used.
            EXPECT_LE(saved.size() + std::string_view(".wkdownload").size(), size_t(NAME_MAX)) << saved;
            // A bound from below too, so that names are not cut much shorter than they have to be.
            EXPECT_GE(saved.size(), size_t(NAME_MAX) - 20) << saved;
            // A character cut in half would leave a name that is not valid UTF-8.
            EXPECT_TRUE(g_utf8_validate(saved.data(), gssize(saved.size()), nullptr)) << saved;
            EXPECT_EQ(saved.substr(0, 10), name.substr(0, 10));
        }
    }
}

// The web engine's processes this process started that are still running.
std::vector<std::string> webEngineProcessesOfOurs()
{
    std::vector<std::string> names;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        // Entries of /proc that are no processes have no such file, and a process that has just
        // ended cannot be read either. Both leave the name empty and are passed over.
        std::ifstream in(entry.path() / "status");
        std::string name;
        bool ours = false;
        for (std::string line; std::getline(in, line);)
        {
            // The label and the tab after it are 6 characters, both for Name: and for PPid:, so
            // the value starts at position 6.
            if (line.starts_with("Name:"))
                name = line.substr(6);
            else if (line.starts_with("PPid:"))
                ours = line.substr(6) == parent;
        }
        // A process that has ended but has not been collected yet is still listed, so an empty
        // result means that they are completely gone.
        if (ours && name.starts_with("WebKit"))
            names.push_back(name);
    }
    return names;
}

// A page's cookie lasts as the page asked, not as long as the engine runs: with the last web view gone the
// engine ends its processes, and the next view must still send it.
TEST_F(WebViewTest, ACookieOutlivesTheWebEngine)
{
    PageServer server;
    // Unique per run: an earlier run's cookie may be in the store.
    const std::string value = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    server.write("page.html", "<!doctype html><title>cookie</title>");
    auto options = fromResEmbed(pageGroup);
    // The view waits for loadUrl(), so the first finished load is the server's page and not the
    // embedded one.
    options.navigateOnCreate = false;
    // The options are passed as a copy because the second view further down needs the same ones.
    show(options).loadUrl(server.url("/page.html"));
    ASSERT_TRUE(waitForLoad());
    // Max-Age makes this a cookie that is meant to last, here for a day. Without it the cookie
    // would end with the session, and losing it would be right.
    evaluate("document.cookie = 'kept=" + value + "; Max-Age=86400; path=/'");
    // Confirms that the page accepted the cookie, so a failure at the end is one of keeping it.
    ASSERT_NE(evaluate("document.cookie").result.find(value), std::string::npos);

    // Destroys the only view, after which the engine has no reason to keep its processes.
    view.reset();
    std::vector<std::string> left;
    // The names are stored inside the condition so that the message can list what was still
    // running.
    ASSERT_TRUE(pumpUntil([&] { return (left = webEngineProcessesOfOurs()).empty(); }))
        << "still running: " << ::testing::PrintToString(left);

    // The first view's entry would otherwise end the next wait before the new view has loaded
    // anything.
    finished.clear();
    show(options).loadUrl(server.url("/page.html"));
    ASSERT_TRUE(waitForLoad());
    // A new engine can only know this value from storage, as the page that set it is gone with its
    // processes.
    EXPECT_NE(evaluate("document.cookie").result.find("kept=" + value), std::string::npos);
}

TEST(WebViewHeadless, KeepsItsSetupButLoadsNothing)
{
    // The toolkit cannot be taken back once it runs, so in a process where another suite has
    // started it this test has nothing to check.
    if (Apps::native::isToolkitReady())
        GTEST_SKIP() << "the toolkit already runs in this process";
    setDeveloperModePredicate([] { return false; });
    WebView view(fromResEmbed(pageGroup));
    EXPECT_EQ(view.getInitialUrl(), "app://local/index.html");
    std::optional<std::string> error;
    // There is no page to evaluate in, but the caller still gets an answer. The same holds for the
    // capture below.
    view.evaluateJavaScript("1", [&](const std::string&, const std::string& text) { error = text; });
    std::vector<Image> images;
    view.captureAsyncContent(1, [&](Image image) { images.push_back(image); });
    // Checked before the loop has run. A callback from inside the call could reach a caller that
    // is not ready for it yet.
    EXPECT_FALSE(error) << "answers come later, never inside the call";
    // Both answers are needed to end the wait, since no order between them is promised here.
    ASSERT_TRUE(pumpUntil([&] { return error && images.size() == 1; }));
    EXPECT_EQ(*error, "Unknown error");
    EXPECT_FALSE(images.front().isValid());
    // Attaching a bridge must also work without a toolkit. The view serves as its host directly,
    // without the recording one used above.
    WebViewBridge bridge(view);
}

} // namespace
} // namespace kesp::Graphics
