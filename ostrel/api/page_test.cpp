// The page's side of the catalogue: a real page in WebKitGTK on the test process's private X server calls
// window.kesp.invoke and window.kesp.on through the real bridge into a real HubApi.
#include "ostrel/api/hub_api.h"
#include "ostrel/api/hub_api_testing.h"

#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/graphics/window.h"
#include "kesp/testing/pump.h"
#include "kesp/webview/web_view.h"
#include "kesp/webview/web_view_bridge.h"
#include "quor/json_reflector.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace ostrel
{
namespace
{

using namespace kesp::Graphics;

// Every page starts WebKit's web and network processes; on a busy machine that can take long.
bool pumpUntil(const std::function<bool()>& done)
{
    return kesp::Testing::pumpUntil(done, std::chrono::seconds(120));
}

// Warnings and criticals logged anywhere in the process through GLib, WebKit's and GTK's included.
std::atomic<int> glibWarnings{0};

// May run on whichever thread is logging, hence the atomic counter. The level is a set of bits, so
// it is tested with a mask, and the message is still passed on to GLib's default writer.
GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
        ++glibWarnings;
    return g_log_writer_default(level, fields, count, data);
}

// The web view as the bridge's script host, noting every call that does not come from the message thread:
// WebKitGTK must only be driven from there.
class ThreadCheckingHost : public ScriptHost
{
public:
    explicit ThreadCheckingHost(WebView& view) : view(view) {}

    void addUserScript(const std::string& source, bool atDocumentStart) override
    {
        check();
        view.addUserScript(source, atDocumentStart);
    }
    void addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback,
                                 OversizedScriptMessage tooLong = {}) override
    {
        check();
        view.addScriptMessageHandler(name, std::move(callback), std::move(tooLong));
    }
    void removeScriptMessageHandler(const std::string& name) override
    {
        check();
        view.removeScriptMessageHandler(name);
    }
    void evaluateJavaScript(const std::string& script) override
    {
        check();
        view.evaluateJavaScript(script);
    }
    void evaluateInTrustedPage(const std::string& script) override
    {
        check();
        view.evaluateInTrustedPage(script);
    }
    void setDraggableFiles(std::vector<std::string> paths) override
    {
        check();
        view.setDraggableFiles(std::move(paths));
    }

    std::atomic<int> offThread{0};

private:
    // Counts instead of failing, so the call still goes through and a test can read the total
    // afterwards. The counter is atomic because the calls it looks for come from other threads.
    void check()
    {
        if (!kesp::Threads::isMessageThread())
            ++offThread;
    }

    WebView& view;
};

// The process-wide setup runs once for the suite, and each test gets its own window and hub. A
// test opens the page itself, so it can install hooks first or open the page a second time over
// the same hub.
class HubPageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // GLib accepts a writer function once per process, so this belongs in the suite's setup
        // and not in each test's.
        g_log_set_writer_func(countingWriter, nullptr, nullptr);
        // The stand-in handlers hide the system's data folders, where WebKit's network process finds the
        // settings schemas it cannot start without.
        for (const char* dir : {"/usr/local/share", "/usr/share"})
            if (std::filesystem::exists(std::string(dir) + "/glib-2.0/schemas/gschemas.compiled"))
            {
                // The final 0 keeps a value that is already set; otherwise the first folder with
                // compiled schemas wins.
                setenv("GSETTINGS_SCHEMA_DIR", (std::string(dir) + "/glib-2.0/schemas").c_str(), 0);
                break;
            }
        // The handlers and the variables below go in before the toolkit starts, because libraries
        // read such settings as they start up and child processes inherit the environment as it is
        // then.
        Testing::DesktopHandlers::shared();
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        kesp::Testing::startToolkitOnPrivateDisplay();
        setDeveloperModePredicate([] { return false; });
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes the test framework skip the test body, which would
        // otherwise use a window that was never made.
        ASSERT_TRUE(kesp::Apps::native::isToolkitReady()) << "no X server for the toolkit";
        WindowOptions options;
        options.position = kesp::Geometry::Point<float>{10, 10};
        options.width = 400;
        options.height = 300;
        // TearDown destroys the window after each test, and that must not quit the message loop
        // the next test pumps.
        options.quitOnClose = false;
        window = std::make_unique<Window>(options);
    }

    void TearDown() override
    {
        closePage();
        window.reset();
    }

    // What the main window does: a new web view and bridge, and the whole aggregate bound into it.
    void openPage()
    {
        // An earlier page goes first, so two bridges are not bound to the hub at the same time.
        closePage();
        bool loaded = false;
        std::string failure;
        view = std::make_unique<WebView>(fromResEmbed("OstrelApiTestPage"));
        view->onNavigationFinished = [&](const std::string&) { loaded = true; };
        view->onNavigationFailed = [&](const std::string& error) { failure = error; };
        window->setContentView(view.get());
        view->setBounds({0, 0, 400, 300});
        // Host, bridge and binding are all in place before the first pump, so the test does not
        // see the page as loaded while its bridge is still missing.
        host = std::make_unique<ThreadCheckingHost>(*view);
        bridge = std::make_unique<WebViewBridge>(*host);
        bridge->getBridge().bind(bound.hub);
        ASSERT_TRUE(pumpUntil([&] { return loaded || !failure.empty(); }));
        ASSERT_EQ(failure, "");
        // The callbacks set above write to local variables of this function, so they are replaced
        // before it returns; a later navigation would otherwise write to variables that no longer
        // exist.
        view->onNavigationFinished = [](const std::string&) {};
        view->onNavigationFailed = [](const std::string&) {};
    }

    void closePage()
    {
        // Users go before what they use: the bridge holds the host, the host holds a reference to
        // the view, and the window shows the view.
        bridge.reset();
        host.reset();
        // TearDown also runs after a failed SetUp, when there is no window.
        if (window)
            window->setContentView(nullptr);
        view.reset();
    }

    std::string evaluate(const std::string& script)
    {
        // Shared with the callback, because after a timeout this function returns while the answer
        // may still come; the callback then writes to storage it still owns.
        auto outcome = std::make_shared<std::optional<std::string>>();
        view->evaluateJavaScript(script, [outcome](const std::string& result, const std::string& error)
                                 { *outcome = error.empty() ? result : "error: " + error; });
        EXPECT_TRUE(pumpUntil([&] { return outcome->has_value(); })) << script;
        return outcome->value_or("");
    }

    // Waits until the page expression is truthy, then answers its JSON text.
    std::string waitForPage(const std::string& expression)
    {
        std::string text;
        pumpUntil(
            [&]
            {
                // A falsy value becomes empty text, which means try again, so a slot that is still
                // null keeps the wait going. A script error comes back as non-empty text, which
                // ends the wait and shows up in the caller's comparison. After a timeout the
                // answer is empty.
                text = evaluate("(function(){var v=(" + expression + ");return v?JSON.stringify(v):'';})()");
                return !text.empty();
            });
        return text;
    }

    // The page's answer to one command, settled: {"result": ...} or {"error": "..."}, keys sorted.
    std::string invoke(const std::string& command, const std::string& payload = "{}")
    {
        // A slot of its own for each call, so a late answer to one command cannot be taken for the
        // answer to the next.
        const auto slot = "window.answer" + std::to_string(++answers);
        // The payload is pasted in as script source, not as a JSON string, which is why callers
        // can pass {x: 0.25} or undefined. The closing 0 makes the script's own value a plain
        // number instead of a promise; the settled answer is fetched from the slot.
        evaluate(slot + " = null; kesp.invoke(" + Quor::Json::stringify(Quor::Json::Value(command)) + ", " + payload +
                 ").then(function (r) { " + slot + " = {result: r}; }, function (e) { " + slot +
                 " = {error: e.message}; }); 0");
        return Quor::Json::stringify(Quor::Json::parse(waitForPage(slot)));
    }

    static std::string result(const std::string& json) { return "{\"result\":" + json + "}"; }

    // Declared first and so destroyed last: the hub has to outlive the bridge bound to it.
    Testing::BoundHub bound;
    std::unique_ptr<Window> window;
    std::unique_ptr<WebView> view;
    std::unique_ptr<ThreadCheckingHost> host;
    std::unique_ptr<WebViewBridge> bridge;
    int answers = 0;
};

TEST_F(HubPageTest, EveryAreaAnswersThePageThroughTheBridge)
{
    auto& hub = bound.hub;
    std::vector<std::pair<float, float>> ripples;
    hub.launcher.onRipple = [&](float x, float y) { ripples.emplace_back(x, y); };
    openPage();

    struct Case
    {
        const char* command;
        const char* payload;
        std::string answer;
    };
    // Most expected answers come from calling the same method directly, so the table tests the way
    // through the page and needs no values particular to one machine. The order counts for
    // storage: the get row reads what the set row stored. In the last row the wrong case rejects
    // the promise, which invoke turns into an error object.
    const Case cases[] = {
        {"analytics.getEnabled", "{}", result(Quor::toJsonText(analytics::CommonAnalyticsApi::getEnabled()))},
        {"appHub.getState", "{}", result(Quor::toJsonText(hub.appHub.getState()))},
        {"appHub.getChannel", "{}", result(Quor::toJsonText(hub.appHub.getChannel()))},
        {"auth.getState", "{}", result(Quor::toJsonText(hub.auth.getState()))},
        {"browser.openExternalUrl", R"({url: ""})", result("null")},
        {"configuration.getServerConfig", "{}", result(Quor::toJsonText(ConfigurationApi::getServerConfig()))},
        {"deepLink.takePending", "{}", result(R"({"route":"none"})")},
        {"launcher.ripple", "{x: 0.25, y: 0.75}", result("null")},
        {"marketing.getMessages", "{}", result(Quor::toJsonText(hub.marketing.getMessages()))},
        {"os.getMachineId", "{}", result(Quor::toJsonText(hub.os.getMachineId()))},
        {"storage.set", R"({key: "sort", value: "name"})", result("null")},
        {"storage.get", R"({key: "sort"})", result(R"({"hasValue":true,"value":"name"})")},
        {"version.getVersionInfo", "{}", result(Quor::toJsonText(hub.version.getVersionInfo()))},
        {"window.isVisible", "{}", result(R"({"value":true})")},
        {"window.setMiniHotkey", "undefined", result(R"({"value":false})")},
        {"appHub.GetState", "{}", R"({"error":"unknown command: appHub.GetState"})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(invoke(c.command, c.payload), c.answer);
    }
    // Both fractions are exact in binary, so they can be compared for equality after passing
    // through script numbers and JSON.
    EXPECT_EQ(ripples, (std::vector<std::pair<float, float>>{{0.25f, 0.75f}}));
}

TEST_F(HubPageTest, TwoLinksBeforeThePageAsksGiveTwoEventsAndTheLastRoute)
{
    openPage();
    // The listener is in place before the first post, because an event is not repeated for a page
    // that starts listening later.
    evaluate("window.links = []; kesp.on('deepLink.received', function (p) { links.push(p.route); }); 0");
    bound.hub.deepLink.post(DeepLinkRoute::authDone);
    bound.hub.deepLink.post(DeepLinkRoute::sessionRefresh);
    // The expression is false until both links are in, then yields the array. The slot holds a
    // single route, so the first take gives the later link and the second gives none.
    EXPECT_EQ(waitForPage("links.length === 2 && links"), R"(["authDone","sessionRefresh"])");
    EXPECT_EQ(invoke("deepLink.takePending"), result(R"({"route":"sessionRefresh"})"));
    EXPECT_EQ(invoke("deepLink.takePending"), result(R"({"route":"none"})"));
}

TEST_F(HubPageTest, ARebuiltPageHearsEachEventOnce)
{
    openPage();
    evaluate("window.states = []; kesp.on('auth.stateChanged', function (p) { states.push(p.status); }); 0");
    bound.hub.auth.stateChanged.raise(AuthStateResponse{"Authenticating", "", "", "", {}, {}, ""});
    EXPECT_EQ(waitForPage("states.length === 1 && states"), R"(["Authenticating"])");

    // The second page is opened over the same hub. If the first bridge had stayed subscribed, the
    // next event would be forwarded twice.
    openPage();
    // A new page starts with fresh script state, so the list and the listener have to be set up
    // again.
    evaluate("window.states = []; kesp.on('auth.stateChanged', function (p) { states.push(p.status); }); 0");
    bound.hub.auth.stateChanged.raise(AuthStateResponse{"SignedOut", "", "", "", {}, {}, ""});
    // A reply sent after the event arrives after it, so by then every copy of the event has arrived too.
    EXPECT_EQ(invoke("window.isVisible"), result(R"({"value":true})"));
    EXPECT_EQ(waitForPage("states"), R"(["SignedOut"])");
}

TEST_F(HubPageTest, AnEventRaisedOnAWorkerReachesThePageFromTheMessageThread)
{
    openPage();
    evaluate("window.states = []; kesp.on('auth.stateChanged', function (p) { states.push(p.status); }); 0");
    // A full round trip first, so that the page and bridge are working before the warnings are
    // counted.
    EXPECT_EQ(invoke("window.isVisible"), result(R"({"value":true})"));
    // The counter covers the whole process, including earlier tests, so just the difference from
    // here on is judged.
    const int warningsBefore = glibWarnings;
    std::thread worker(
        [&]
        {
            for (const char* status : {"Offline", "Authenticated"})
                bound.hub.auth.stateChanged.raise(AuthStateResponse{status, "", "", "", {}, {}, ""});
        });
    worker.join();
    EXPECT_EQ(waitForPage("states.length === 2 && states"), R"(["Offline","Authenticated"])");
    EXPECT_EQ(glibWarnings - warningsBefore, 0);
    // This host was made in openPage, so its count covers all bridge calls since then, binding
    // included.
    EXPECT_EQ(host->offThread, 0);
}

} // namespace
} // namespace ostrel
