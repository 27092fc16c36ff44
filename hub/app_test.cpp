// The hub application in the test process: a real App over the demo server on a free port, with its window
// on the test's private X server, its control channel and its sign-in pointed at the stage.
#include "hub/app.h"
#include "hub/deep_link.h"
#include "hub/hub_testing.h"
#include "demo/stage_testing.h"
#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/apphub/scripted_peer_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/core/files.h"
#include "ostrel/shell/hub_link.h"
#include "quor/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// The hub's own update events so far, as "name from -> to".
std::vector<std::string> updateEventsOf(const EventRecorder& recorder)
{
    std::vector<std::string> found;
    for (const auto& event : recorder.events())
        if (event.name.rfind("hub_update_", 0) == 0)
            found.push_back(event.name + " " + event.properties.asObject().at("from_version").asString() + " -> " +
                            event.properties.asObject().at("to_version").asString());
    return found;
}

class HubApp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!ostrel::hub::Testing::startDesktop())
            GTEST_SKIP() << "no X server";
        useStage({});
    }

    void useStage(const ostrel::Demo::Testing::StageOptions& options)
    {
        variables.clear();
        stage = std::make_unique<ostrel::Demo::Testing::Stage>(options);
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

    void start(std::vector<const char*> arguments, ostrel::hub::SelfUpdateSteps steps = {})
    {
        arguments.insert(arguments.begin(), "ostrel");
        Ostrel::Apps::setCommandLine(int(arguments.size()), arguments.data());
        app = std::make_unique<App>(std::move(steps));
    }

    // Once the first channel manifest has been taken: the catalogue and the update decision are made in
    // the same pass.
    bool catalogueArrived()
    {
        return kesp::Testing::pumpUntil([&] { return !app->pageApi().appHub.getState().products.empty(); },
                                        generous);
    }

    ostrel::HubUpdatePhase updatePhase() { return app->pageApi().appHub.getState().hubUpdate; }

    std::vector<std::string> updateEvents() const { return updateEventsOf(events); }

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

// Launches of one user meet at one claim whatever their environment says of the channel folder: a second
// launch that cannot reach the serving hub does not serve beside it, and a launch that cannot serve its
// channel does not serve without it. Either says why and fails.
TEST_F(HubApp, ALaunchThatCannotServeOrReachTheServingHubSaysWhyAndFails)
{
    kesp::Testing::TemporaryFolder folders;
    const auto privateFolder = [&](const std::string& name, uid_t owner)
    {
        const auto path = folders.path() / name;
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        return path.string();
    };
    const auto firstRuntime = privateFolder("first", ::getuid());
    const auto ownRuntime = privateFolder("own", ::getuid());
    const auto foreignRuntime = privateFolder("foreign", 4321);
    // A runtime folder of the user's own in which another user made the channel folder first.
    const auto plantedRuntime = privateFolder("planted", ::getuid());
    privateFolder("planted/kesp", 4321);
    struct Case
    {
        const char* what;
        // Whether a hub serves already (with a runtime folder of its own) when this launch starts in its own.
        bool firstServing;
        std::optional<std::string> runtime;
        std::optional<std::string> channel;
        std::string why;
    };
    const std::string claimed = "another launch of the hub holds its claim";
    const std::string unserved = "its control channel cannot be served";
    const Case cases[] = {
        {"a second launch with a runtime folder of its own", true, ownRuntime, {}, claimed},
        {"a second launch without XDG_RUNTIME_DIR", true, std::nullopt, {}, claimed},
        {"a second launch whose XDG_RUNTIME_DIR is missing", true, ownRuntime + "/missing", {}, claimed},
        {"a second launch with another user's XDG_RUNTIME_DIR", true, foreignRuntime, {}, claimed},
        {"a channel folder another user made first", false, plantedRuntime, {}, unserved},
        {"a channel name too long for a socket path", false, {}, std::string(120, 'g'), unserved},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.firstServing)
        {
            Ostrel::Testing::ScopedVariable runtime("XDG_RUNTIME_DIR", firstRuntime);
            start({"--headless"});
            ASSERT_TRUE(app->isServing());
        }
        const int before = log.count("[hub] cannot serve: " + c.why);
        {
            Ostrel::Testing::ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
            std::optional<Ostrel::Testing::ScopedVariable> channel;
            if (c.channel)
                channel.emplace("OSTREL_HUB_GATE_CHANNEL", c.channel);
            try
            {
                App second;
                ADD_FAILURE() << "a second hub serves: " << second.isServing();
            }
            catch (const std::exception& error)
            {
                EXPECT_EQ(std::string(error.what()), "the hub cannot serve: " + c.why);
            }
        }
        EXPECT_EQ(log.count("[hub] cannot serve: " + c.why), before + 1) << log.text();
        if (c.firstServing)
        {
            EXPECT_TRUE(app->isServing());
        }
        app.reset();
    }
    EXPECT_EQ(log.count("serving without it"), 0);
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

TEST_F(HubApp, TheStartUpStepsThatShowComeInTheirOrder)
{
    // A link that arrived before the hub was built: it waits for the link handler, which is installed
    // after the window was surfaced and the scheme's registration started, and before the hub calls itself
    // started.
    struct Case
    {
        std::vector<const char*> arguments;
        std::vector<std::string> windowEvents;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {{},
         {"startup/opened", "deepLink/foregrounded"},
         {"[hub] building the window", "[hub] opening a link: ostrel://auth/done", "[hub] started\n"}},
        {{"--headless"},
         {"deepLink/opened"},
         {"[hub] opening a link: ostrel://auth/done", "[hub] building the window", "[hub] started (headless)"}},
    };
    const auto entry = stage->path() / "home/.local/share/applications/local.ostrel.hub.desktop";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.empty() ? "with a window" : "headless");
        std::filesystem::remove(entry);
        LogFile caseLog;
        EventRecorder caseEvents;
        ostrel::deeplink::detail::deliverUrl("ostrel://auth/done");
        start(c.arguments);
        EXPECT_EQ(windowEventsOf(caseEvents), c.windowEvents);
        const auto text = caseLog.text();
        std::size_t last = 0;
        for (const char* line : c.lines)
        {
            const auto at = text.find(line);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
            EXPECT_GE(at, last) << line << "\n" << text;
            last = at;
        }
        // Registered beside the start, so it may land a moment after it.
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return std::filesystem::exists(entry); }));
        EXPECT_NE(kesp::Files::readFile(entry).find("MimeType=x-scheme-handler/ostrel;"), std::string::npos);
        EXPECT_EQ(app->pageApi().deepLink.takePending().route, ostrel::DeepLinkRoute::authDone);
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
}

// A bundle that stands for the running hub, in an install layout of the test's own.
class RunningBundle
{
  public:
    explicit RunningBundle(const std::string& version = "2.1.0") { write(version); }

    std::filesystem::path bundle() const { return folder.path() / "apps/Ostrel.app"; }

    // The bundle as a staging, or the user putting an older one back, leaves it.
    void replace(const std::string& version) { write(version); }

    // The version its Info.json names.
    std::string version() const
    {
        const auto info = Quor::Json::parseOrNull(kesp::Files::readFile(bundle() / "Contents/Info.json"));
        return info.isObject() ? info.asObject().at("version").asString() : "";
    }

    // The facts the hub decides on when it runs from this bundle as `runningVersion`.
    ostrel::hub::SelfUpdateContext context(bool installed, const std::string& runningVersion) const
    {
        ostrel::hub::SelfUpdateContext context;
        context.runningVersion = runningVersion;
        context.runningApp = bundle();
        if (installed)
            context.installedHub = bundle();
        context.paths.root = folder.path() / "root";
        context.paths.appsDir = bundle().parent_path();
        return context;
    }

  private:
    void write(const std::string& version)
    {
        kesp::Files::writeFile(bundle() / "Contents/Info.json", R"({"name": "Ostrel", "version": ")" + version + R"("})");
    }

    kesp::Testing::TemporaryFolder folder;
};

// A staging that holds its worker until released or cancelled, then fails: the first call by throwing,
// later ones by answering false.
class HeldStaging
{
  public:
    bool operator()(kesp::HTTP::DownloadProgress* progress)
    {
        std::unique_lock lock(mutex);
        const int call = ++calls;
        while (!released && !progress->cancel.load())
            changed.wait_for(lock, std::chrono::milliseconds(20));
        if (call == 1)
            throw std::runtime_error("no space left on the device");
        return false;
    }

    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    int count()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;
};

TEST_F(HubApp, EachChannelManifestDecidesOnTheHubsOwnUpdate)
{
    struct Case
    {
        const char* name;
        bool installed;
        const char* runningVersion;
        const char* line;
    };
    const Case cases[] = {
        {"a copy other than the installed one", false, "2.1.0", "[hub] not the installed hub — skipping self-update"},
        {"a build without a version", true, "", "[hub] this build bakes no version — refusing to self-update"},
        // The stage publishes 2.2.0 on the stable channel.
        {"the published version", true, "2.2.0", nullptr},
        {"the published release, built", true, "2.2.0-9d41a7c", nullptr},
    };
    const char* verdictLines[] = {"[hub] not the installed hub", "[hub] this build bakes no version",
                                  "[hub] updating self to "};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogFile caseLog;
        EventRecorder caseEvents;
        // The bundle names the version its build runs.
        const std::string bundleVersion = *c.runningVersion ? c.runningVersion : "2.1.0";
        RunningBundle running(bundleVersion);
        int stagings = 0;
        ostrel::hub::SelfUpdateSteps steps;
        steps.context = [&] { return running.context(c.installed, c.runningVersion); };
        steps.stage = [&](auto&&...) { return ++stagings, false; };
        start({"--headless"}, steps);
        ASSERT_TRUE(catalogueArrived());
        for (const char* line : verdictLines)
            EXPECT_EQ(caseLog.count(line), c.line && std::string(c.line).rfind(line, 0) == 0 ? 1 : 0) << line;
        EXPECT_EQ(updatePhase(), ostrel::HubUpdatePhase::idle);
        EXPECT_EQ(stagings, 0);
        for (const auto& event : caseEvents.events())
            EXPECT_NE(event.name.rfind("hub_update_", 0), 0u) << event.name;
        EXPECT_EQ(running.version(), bundleVersion);
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
}

TEST_F(HubApp, AStagingThatFailsOrThrowsKeepsTheHubAndNoSecondOneStartsMeanwhile)
{
    RunningBundle running;
    HeldStaging held;
    ostrel::hub::SelfUpdateSteps steps;
    steps.context = [&] { return running.context(true, "2.1.0"); };
    steps.stage = [&](auto&&, auto&&, auto&&, kesp::HTTP::DownloadProgress* progress) { return held(progress); };
    start({"--headless"}, steps);
    const std::string from = Ostrel::Apps::getVersion();

    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return held.count() == 1; }, generous));
    EXPECT_EQ(log.count("[hub] updating self to 2.2.0"), 1);
    EXPECT_EQ(updatePhase(), ostrel::HubUpdatePhase::downloading);
    EXPECT_EQ(updateEvents(), std::vector<std::string>{"hub_update_started " + from + " -> 2.2.0"});

    // The next manifest finds the staging still running and decides nothing.
    app->pageApi().appHub.onCheckForUpdates();
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&] { return log.count("[hub] the last update is still being staged — no new decision") == 1; }, generous));
    EXPECT_EQ(held.count(), 1);
    EXPECT_EQ(log.count("[hub] updating self to "), 1);

    // A throwing staging is a failed one: the old hub keeps running.
    held.release();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return updatePhase() == ostrel::HubUpdatePhase::failed; }, generous));
    EXPECT_EQ(log.count("[hub] self-update failed: no space left on the device"), 1);
    EXPECT_EQ(updateEvents(), (std::vector<std::string>{"hub_update_started " + from + " -> 2.2.0",
                                                        "hub_update_failed " + from + " -> 2.2.0"}));

    // Once it has ended, the next manifest decides again; this staging answers false.
    app->pageApi().appHub.onCheckForUpdates();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return updateEvents().size() == 4; }, generous));
    EXPECT_EQ(held.count(), 2);
    EXPECT_EQ(updateEvents()[3], "hub_update_failed " + from + " -> 2.2.0");
    EXPECT_EQ(updatePhase(), ostrel::HubUpdatePhase::failed);
    EXPECT_EQ(running.version(), "2.1.0");
}

// A staging that reports success but leaves the bundle as it was: each restart comes back to the same
// decision. Only the first start stages and restarts.
TEST_F(HubApp, TheSameUpdateOfferedOnThreeStartsIsStagedAndRestartedIntoOnce)
{
    RunningBundle running;
    int stagings = 0;
    std::vector<Zu::Vector<std::string>> relaunches;
    ostrel::hub::SelfUpdateSteps steps;
    steps.context = [&] { return running.context(true, "2.1.0"); };
    steps.stage = [&](auto&&...) { return ++stagings, true; };
    steps.relaunchAfterExit = [&](const std::filesystem::path&, const Zu::Vector<std::string>& arguments) {
        relaunches.push_back(arguments);
    };
    const std::string refusal = "[hub] already restarted once to update 2.1.0 -> 2.2.0 — not again";
    for (int launch = 1; launch <= 3; ++launch)
    {
        SCOPED_TRACE(launch);
        start({"--headless"}, steps);
        ASSERT_TRUE(catalogueArrived());
        if (launch == 1)
            ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !relaunches.empty(); }, generous));
        else
        {
            ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return log.count(refusal) == launch - 1; }, generous));
            EXPECT_EQ(updatePhase(), ostrel::HubUpdatePhase::failed);
        }
        kesp::Testing::pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(stagings, 1);
        EXPECT_EQ(relaunches.size(), 1u);
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(log.count("[hub] updating self to 2.2.0"), 1);
}

// The update took: the start into it ends the record, so the user putting the older version back is updated
// again, once, rather than refused for ever.
TEST_F(HubApp, AStartIntoTheStagedReleaseEndsTheRecordAndAReturnToTheOlderOneUpdatesAgain)
{
    RunningBundle running;
    std::string runningVersion = "2.1.0";
    int stagings = 0;
    std::vector<Zu::Vector<std::string>> relaunches;
    ostrel::hub::SelfUpdateSteps steps;
    steps.context = [&] { return running.context(true, runningVersion); };
    steps.stage = [&](auto&&...) {
        running.replace("2.2.0");
        return ++stagings, true;
    };
    steps.relaunchAfterExit = [&](const std::filesystem::path&, const Zu::Vector<std::string>& arguments) {
        relaunches.push_back(arguments);
    };
    struct Launch
    {
        const char* name;
        const char* installed; // put in place before the start
        std::size_t relaunches;
        int stagings;
    };
    const Launch launches[] = {
        {"2.1.0 finds 2.2.0", "2.1.0", 1, 1},
        {"the restart into 2.2.0", "2.2.0", 1, 1},
        {"2.1.0 put back", "2.1.0", 2, 2},
        {"the restart into 2.2.0 again", "2.2.0", 2, 2},
    };
    for (const auto& launch : launches)
    {
        SCOPED_TRACE(launch.name);
        running.replace(launch.installed);
        runningVersion = launch.installed;
        start({"--headless"}, steps);
        ASSERT_TRUE(catalogueArrived());
        ASSERT_TRUE(
            kesp::Testing::pumpUntil([&] { return relaunches.size() == launch.relaunches; }, generous));
        kesp::Testing::pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(stagings, launch.stagings);
        EXPECT_EQ(relaunches.size(), launch.relaunches);
        EXPECT_EQ(log.count("[hub] already restarted once"), 0);
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
}

// The feed and the installer index watch both wait on a server that drips its answer: quitting does not.
// Quitting ends whatever the hub is waiting for, however its server drips the answer: the feed and the
// installer index, and with a kept session the token's renewal or the session request.
TEST_F(HubApp, QuittingNeverWaitsOnAServerThatDrips)
{
    enum class Drips
    {
        feedAndIndex,
        tokenRenewal,
        sessionRequest,
    };
    struct Case
    {
        const char* what;
        Drips drips;
    } cases[] = {
        {"the feed and the installer index", Drips::feedAndIndex},
        {"the renewal of the kept session's token", Drips::tokenRenewal},
        {"the session request", Drips::sessionRequest},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ostrel::Testing::DrippingPeer peer;
        ostrel::Testing::MakerApi provider;
        kesp::Testing::TemporaryFolder folder;
        std::vector<std::unique_ptr<Ostrel::Testing::ScopedVariable>> set;
        const auto use = [&](const char* name, const std::string& value)
        { set.push_back(std::make_unique<Ostrel::Testing::ScopedVariable>(name, value)); };
        if (c.drips == Drips::feedAndIndex)
        {
            use("OSTREL_HUB_MANIFEST_URL", peer.url());
            use("OSTREL_INSTALLER_INDEX_URL", peer.url());
        }
        else
        {
            const auto stateFile = folder.path() / "hub-auth.json";
            std::ofstream(stateFile) << R"({"refreshToken":"kept","uid":"u1"})";
            use("OSTREL_AUTH_STATE_FILE", stateFile.string());
            if (c.drips == Drips::tokenRenewal)
                use("FIREBASE_AUTH_EMULATOR_HOST", peer.hostAndPort());
            else
            {
                provider.script(ostrel::Testing::tokenPath, "[" + ostrel::Testing::refreshReply("renewed", 1) + "]");
                use("FIREBASE_AUTH_EMULATOR_HOST", provider.hostAndPort());
                use("OSTREL_API", "http://" + peer.hostAndPort());
            }
        }
        start({"--headless"});
        if (c.drips == Drips::feedAndIndex)
        {
            ASSERT_TRUE(peer.waitForRequest());
            ASSERT_TRUE(peer.waitForRequest());
        }
        else
            ASSERT_TRUE(peer.waitForRequest(c.drips == Drips::tokenRenewal ? ostrel::Testing::tokenPath
                                                                            : ostrel::Testing::sessionPath));
        const auto stopping = std::chrono::steady_clock::now();
        app.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
    }
}

TEST_F(HubApp, QuittingWhileTheUpdateDownloadsCancelsItBeforeTheHubGoes)
{
    // Slow enough that the hub's archive is still coming when the hub quits.
    ostrel::Demo::Testing::StageOptions slow;
    slow.throttle = 64 * 1024;
    useStage(slow);
    RunningBundle running;
    std::atomic<kesp::HTTP::DownloadProgress*> download{nullptr};
    std::atomic<bool> returned{false}, staged{false}, cancelledFirst{false}, cutShort{false};
    ostrel::hub::SelfUpdateSteps steps;
    steps.context = [&] { return running.context(true, "2.1.0"); };
    steps.stage = [&](const auto& component, const auto& target, const auto& paths,
                      kesp::HTTP::DownloadProgress* progress) {
        download = progress;
        staged = ostrel::hub::stageSelf(component, target, paths, {}, progress);
        cancelledFirst = progress->cancel.load();
        cutShort = progress->total.load() < 0 || progress->downloaded.load() < progress->total.load();
        returned = true;
        return staged.load();
    };
    start({"--headless"}, steps);
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&] {
            auto* progress = download.load();
            return progress && progress->downloaded.load() > 0;
        },
        generous));

    app.reset();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(staged);
    EXPECT_TRUE(cancelledFirst);
    EXPECT_TRUE(cutShort);
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(updateEvents().size(), 1u);
    EXPECT_EQ(running.version(), "2.1.0");
}

TEST_F(HubApp, TheHubRestartsHeadlessExactlyWhenItHadNoWindow)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> arguments;
        // The restart after a staged update; otherwise the one after a channel change.
        bool update;
        Zu::Vector<std::string> relaunchArguments;
    };
    const Case cases[] = {
        {"staged update, headless", {"--headless"}, true, {"--headless"}},
        {"staged update, with a window", {}, true, {}},
        {"channel change, headless", {"--headless"}, false, {"--headless"}},
        {"channel change, with a window", {}, false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EventRecorder caseEvents;
        RunningBundle running;
        std::vector<std::pair<std::filesystem::path, Zu::Vector<std::string>>> relaunches;
        ostrel::hub::SelfUpdateSteps steps;
        steps.context = [&] { return running.context(c.update, "2.1.0"); };
        steps.relaunchAfterExit = [&](const std::filesystem::path& application,
                                      const Zu::Vector<std::string>& arguments) {
            relaunches.emplace_back(application, arguments);
        };
        start(c.arguments, steps);
        if (!c.update)
        {
            ASSERT_TRUE(catalogueArrived());
            app->pageApi().appHub.onChannelChanged();
        }
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !relaunches.empty(); }, generous));
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
        ASSERT_EQ(relaunches.size(), 1u);
        EXPECT_EQ(relaunches[0].second, c.relaunchArguments);
        if (c.update)
        {
            // The published bundle is in place of the running one, and that is what starts.
            EXPECT_EQ(relaunches[0].first, running.bundle());
            EXPECT_EQ(running.version(), "2.2.0");
            EXPECT_EQ(updatePhase(), ostrel::HubUpdatePhase::restarting);
            const auto updates = updateEventsOf(caseEvents);
            ASSERT_EQ(updates.size(), 2u);
            EXPECT_EQ(updates[1], "hub_update_staged " + Ostrel::Apps::getVersion() + " -> 2.2.0");
        }
        else
        {
            EXPECT_EQ(relaunches[0].first, Ostrel::Files::getCurrentApplicationFile());
            EXPECT_EQ(running.version(), "2.1.0");
        }
        app.reset();
        kesp::Testing::pumpFor(std::chrono::milliseconds(20));
    }
}

TEST(HubAppFunctions, RelaunchArgumentsAndJsonFiles)
{
    EXPECT_EQ(ostrel::relaunchArguments(true), Zu::Vector<std::string>{});
    EXPECT_EQ(ostrel::relaunchArguments(false), Zu::Vector<std::string>{"--headless"});
    EXPECT_EQ(ostrel::jsonFileIn(kesp::FilePath("/a/Ostrel/Ostrel"), "storage").toString(),
              "/a/Ostrel/Ostrel/storage.json");
}

} // namespace
