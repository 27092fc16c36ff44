// The hub application in the test process: a real App over the demo server on a free port, with its window
// on the test's private X server, its control channel and its sign-in pointed at the stage.
#include "hub/app.h"
#include "hub/hub_testing.h"
#include "demo/stage_testing.h"
#include "kesp/core/apps.h"
#include "kesp/testing/pump.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/shell/hub_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using ostrel::analytics::MainWindowSource;
using ostrel::analytics::Testing::EventRecorder;
using ostrel::analytics::Testing::LogFile;
using ostrel::hub::App;

constexpr auto generous = std::chrono::seconds(60);

// The "main_window_opened" events so far, as "source/transition".
std::vector<std::string> windowEventsOf(const EventRecorder& recorder)
{
    std::vector<std::string> found;
    for (const auto& event : recorder.events())
        if (event.name == "main_window_opened")
            found.push_back(event.properties.asObject().at("source").asString() + "/" +
                            event.properties.asObject().at("transition").asString());
    return found;
}

class HubApp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!ostrel::hub::Testing::startDesktop())
            GTEST_SKIP() << "no X server";
        stage = std::make_unique<ostrel::Demo::Testing::Stage>();
        // Everything but HOME: the stand-in browser and the toolkit were set up under the test's own.
        for (const auto& [name, value] : stage->environment())
            if (name != "HOME" && name != "XDG_CACHE_HOME")
                variables.push_back(std::make_unique<Ostrel::Testing::ScopedVariable>(name, value));
    }

    void TearDown() override
    {
        app.reset();
        // Tasks the App posted find it gone.
        kesp::Testing::pumpFor(std::chrono::milliseconds(50));
        Ostrel::Apps::setCommandLine(0, nullptr);
    }

    void start(std::vector<const char*> arguments)
    {
        arguments.insert(arguments.begin(), "ostrel");
        Ostrel::Apps::setCommandLine(int(arguments.size()), arguments.data());
        app = std::make_unique<App>();
    }

    std::vector<std::string> windowEvents() const { return windowEventsOf(events); }

    void openFromTray()
    {
        auto menu = app->makeTrayMenu();
        ASSERT_EQ(menu.items.size(), 3u);
        menu.items[0].action();
    }

    LogFile log;
    EventRecorder events;
    std::unique_ptr<ostrel::Demo::Testing::Stage> stage;
    std::vector<std::unique_ptr<Ostrel::Testing::ScopedVariable>> variables;
    std::unique_ptr<App> app;
};

TEST_F(HubApp, OnlyTheBareHeadlessFlagStartsWithoutAWindow)
{
    struct Case
    {
        std::vector<const char*> arguments;
        bool window;
        const char* startedLine;
    };
    const Case cases[] = {
        {{}, true, "[hub] started\n"},
        {{"--headless"}, false, "[hub] started (headless)\n"},
        {{"--headless", "true"}, true, "[hub] started\n"},
        {{"--headless=true"}, true, "[hub] started\n"},
        {{"--HEADLESS"}, false, "[hub] started (headless)\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.empty() ? "no arguments" : std::string(c.arguments[0]));
        LogFile caseLog;
        EventRecorder caseEvents;
        start(c.arguments);
        EXPECT_TRUE(app->isServing());
        EXPECT_EQ(app->window() != nullptr, c.window);
        EXPECT_EQ(kesp::Apps::isDockIconVisible(), c.window);
        EXPECT_EQ(caseLog.count(c.startedLine), 1);
        std::vector<std::string> expected;
        if (c.window)
            expected.push_back("startup/opened");
        EXPECT_EQ(windowEventsOf(caseEvents), expected);
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
}

TEST_F(HubApp, TheTrayBuildsTheWindowOnceAndAPutAwayDropsIt)
{
    start({"--headless"});
    ASSERT_EQ(app->window(), nullptr);

    openFromTray();
    ASSERT_NE(app->window(), nullptr);
    openFromTray();
    EXPECT_EQ(log.count("[hub] building the window"), 1);
    EXPECT_EQ(windowEvents(), (std::vector<std::string>{"tray/opened", "tray/foregrounded"}));

    // Closing puts the window away; the drop comes in a later turn, never inside the callback.
    app->window()->residency.putAway();
    EXPECT_NE(app->window(), nullptr);
    EXPECT_EQ(log.count("[hub] put away — back to the tray"), 1);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return app->window() == nullptr; }, generous));

    openFromTray();
    ASSERT_NE(app->window(), nullptr);
    EXPECT_EQ(log.count("[hub] building the window"), 2);
    EXPECT_EQ(windowEvents(), (std::vector<std::string>{"tray/opened", "tray/foregrounded", "tray/opened"}));
}

TEST_F(HubApp, ATrayClickRightAfterAPutAwayKeepsTheWindow)
{
    start({"--headless"});
    openFromTray();
    ASSERT_NE(app->window(), nullptr);
    app->window()->residency.putAway();
    // Before the posted drop has run.
    openFromTray();
    kesp::Testing::pumpFor(std::chrono::milliseconds(300));
    ASSERT_NE(app->window(), nullptr);
    EXPECT_TRUE(app->window()->window.isVisible());
}

TEST_F(HubApp, TheAppHubCloseAndTheReopenFollowWhetherAWindowExists)
{
    start({"--headless"});
    // No window: only the taskbar entry goes; nothing is built and nothing reported.
    kesp::Apps::setDockIconVisible(true);
    app->pageApi().appHub.onCloseUI();
    EXPECT_FALSE(kesp::Apps::isDockIconVisible());
    EXPECT_EQ(app->window(), nullptr);
    EXPECT_TRUE(windowEvents().empty());

    ASSERT_TRUE(Ostrel::Apps::requestReopen());
    ASSERT_NE(app->window(), nullptr);
    // With a window the reopen only raises it.
    ASSERT_TRUE(Ostrel::Apps::requestReopen());
    EXPECT_EQ(windowEvents(), (std::vector<std::string>{"dock/opened"}));

    app->pageApi().appHub.onCloseUI();
    EXPECT_FALSE(app->window()->window.isVisible());
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return app->window() == nullptr; }, generous));
}

TEST_F(HubApp, ASecondLaunchAsksTheServingHubToComeForward)
{
    start({"--headless"});
    // The answer comes once the window is built, which may be later than the client waits; the deferring
    // hub does not read it.
    (void)ostrel::gate_ipc::surfaceHub();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return app->window() != nullptr; }, generous));
    EXPECT_EQ(log.count("[hub] surface requested"), 1);
    EXPECT_EQ(windowEvents(), (std::vector<std::string>{"relaunch/opened"}));
}

TEST_F(HubApp, AChannelThatCannotBeServedLeavesTheHubServingWithoutIt)
{
    // Too long for a socket path: no hub can be serving it either.
    Ostrel::Testing::ScopedVariable channel("OSTREL_HUB_GATE_CHANNEL", std::string(120, 'g'));
    start({"--headless"});
    EXPECT_FALSE(app->isServing());
    EXPECT_EQ(log.count("[hub] gate channel unavailable — serving without it"), 1);
    EXPECT_EQ(log.count("[hub] gate channel taken"), 0);
    EXPECT_EQ(log.count("[hub] started (headless)"), 1);
}

TEST_F(HubApp, TheChannelManifestBecomesTheCatalogueOfAppsAndPlugins)
{
    start({"--headless"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !app->pageApi().appHub.getState().products.empty(); },
                                         generous));
    std::vector<std::string> products;
    for (const auto& product : app->pageApi().appHub.getState().products)
        products.push_back(product.id);
    // In the manifest's order; the hub, the support components and the tools are not offered.
    EXPECT_EQ(products, (std::vector<std::string>{"velnik", "harnet", "fendra", "jorvi", "zeltra"}));
    // The test program is no installed hub.
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&] { return log.count("[hub] not the installed hub — skipping self-update") == 1; }, generous));
    EXPECT_EQ(app->pageApi().appHub.getState().hubUpdate, ostrel::HubUpdatePhase::idle);

    // A check for updates takes the manifest again, unchanged, even without an installer index watch.
    app->pageApi().appHub.onCheckForUpdates();
    EXPECT_TRUE(kesp::Testing::pumpUntil(
        [&] { return log.count("[hub] not the installed hub — skipping self-update") == 2; }, generous));
}

TEST(HubAppFunctions, RelaunchArgumentsAndJsonFiles)
{
    EXPECT_EQ(ostrel::relaunchArguments(true), Zu::Vector<std::string>{});
    EXPECT_EQ(ostrel::relaunchArguments(false), Zu::Vector<std::string>{"--headless"});
    EXPECT_EQ(ostrel::jsonFileIn(kesp::FilePath("/a/Ostrel/Ostrel"), "storage").toString(),
              "/a/Ostrel/Ostrel/storage.json");
}

} // namespace
