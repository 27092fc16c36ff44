/*
 * Checks the start-up shell at two levels: tables of inputs for the status text and the component
 * selection, and real passes that install small archives from a local server into a temporary
 * home. The fixtures replace the loader window with one that records what was done to it, and the
 * shell's callbacks fill counters and lists in the fixture. Each test pumps the message loop until
 * such a record changes, because the shell reports on the message thread. The last group adds a
 * child process posing as a running hub, to exercise the hook that runs before a component is
 * replaced.
 */
#include "ostrel/shell/startup_shell.h"

#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/channel.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/core/strings.h"

#include "ostrel/shell/shell_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Ostrel
{
namespace
{

namespace fs = std::filesystem;
using Packager::ComponentProgress;
using Packager::UpdateProgress;

// Each case gives a snapshot and the exact line expected, so a change of wording or punctuation
// fails here.
TEST(ShellStatusText, OneLinePerSnapshot)
{
    struct Case
    {
        const char* what;
        UpdateProgress progress;
        std::string line;
    };
    // Every component is called Kit, so a position such as (2/2) is what shows that the right
    // entry was picked.
    auto component = [](std::string status, int64_t bytes = 0, std::string message = {})
    {
        ComponentProgress c;
        c.name = "Kit";
        c.status = std::move(status);
        c.bytesDone = bytes;
        c.message = std::move(message);
        return c;
    };
    // An index of -1 stands for no active component, the state of snapshots outside an install.
    auto snapshot = [](std::string phase, std::vector<ComponentProgress> components, int32_t index = -1,
                       std::string message = {})
    {
        UpdateProgress p;
        p.phase = std::move(phase);
        for (auto& c : components)
            p.components.push_back(std::move(c));
        p.activeIndex = index;
        p.message = std::move(message);
        return p;
    };
    // The cases sit on the edges. Index 1 with a single component is the first value out of range,
    // 3 * 1048576 + 7 bytes must still read 3 MB, and "extracting" shows no size even with 9 MB
    // done because only downloads do. In the failed pair, the snapshot's "no catalogue" must win
    // over the component's "404".
    const Case cases[] = {
        {"idle", snapshot("idle", {}), "checking components…"},
        {"fetching", snapshot("fetching-manifest", {}), "checking components…"},
        {"no index", snapshot("installing", {component("downloading", 5)}, -1), "installing components…"},
        {"past the end", snapshot("installing", {component("downloading", 5)}, 1), "installing components…"},
        {"no bytes yet", snapshot("installing", {component("up-to-date"), component("downloading", 0)}, 1),
         "downloading Kit (2/2)…"},
        {"one byte", snapshot("installing", {component("downloading", 1)}, 0), "downloading Kit (1/1) — 0 MB…"},
        {"just under a MB", snapshot("installing", {component("downloading", 1048575)}, 0),
         "downloading Kit (1/1) — 0 MB…"},
        {"three MB", snapshot("installing", {component("downloading", 3 * 1048576 + 7)}, 0),
         "downloading Kit (1/1) — 3 MB…"},
        {"extracting", snapshot("installing", {component("extracting", 9 * 1048576)}, 0), "extracting Kit (1/1)…"},
        {"ready", snapshot("done", {component("up-to-date")}), "components ready"},
        {"missing", snapshot("done", {component("pending")}), "components missing"},
        {"failed with message", snapshot("failed", {component("failed", 0, "404")}, -1, "no catalogue"),
         "failed: no catalogue"},
        {"failed component", snapshot("failed", {component("installed"), component("failed", 0, "HTTP 404")}),
         "failed: Kit: HTTP 404"},
        {"failed without text", snapshot("failed", {component("failed")}), "failed: the component pass failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shellStatusText(c.progress), c.line);
    }
}

TEST(ShellComponents, RequiredAndBootedByKindBootstrapAndScope)
{
    // Holds each kind the filter tells apart, plus an empty and an unlisted one that must be
    // treated as ordinary components. The second hub comes last, to show that several are accepted
    // and that manifest order is kept.
    const std::string manifest = R"({"components": [
        {"name": "Hub", "kind": "hub"}, {"name": "Synth", "kind": "app"}, {"name": "Reverb", "kind": "plugin"},
        {"name": "Kit", "kind": ""}, {"name": "Fonts", "kind": "support"}, {"name": "Hub2", "kind": "hub"}]})";
    struct Case
    {
        std::optional<std::string> variable;
        HubBootstrap bootstrap;
        ShellScope scope;
        std::vector<std::string> required;
        std::vector<std::string> booted;
    };
    // The variable matters only with installHub: "true" together with none still requires and
    // boots no hub. The no-words are written in mixed case on purpose, so matching must ignore
    // case.
    const Case cases[] = {
        {std::nullopt, HubBootstrap::installHub, ShellScope::all, {"Hub", "Hub2"}, {"Hub", "Kit", "Fonts", "Hub2"}},
        {"", HubBootstrap::installHub, ShellScope::all, {"Hub", "Hub2"}, {"Hub", "Kit", "Fonts", "Hub2"}},
        {"yes", HubBootstrap::installHub, ShellScope::hubOnly, {"Hub", "Hub2"}, {"Hub", "Hub2"}},
        {"OFF", HubBootstrap::installHub, ShellScope::all, {}, {"Kit", "Fonts"}},
        {"No", HubBootstrap::installHub, ShellScope::all, {}, {"Kit", "Fonts"}},
        {"0", HubBootstrap::installHub, ShellScope::hubOnly, {}, {}},
        {"False", HubBootstrap::installHub, ShellScope::all, {}, {"Kit", "Fonts"}},
        {"true", HubBootstrap::none, ShellScope::all, {}, {"Kit", "Fonts"}},
        {std::nullopt, HubBootstrap::none, ShellScope::hubOnly, {}, {}},
    };
    for (const auto& c : cases)
    {
        // Names the failing row by its three inputs, as the rows have no label of their own.
        SCOPED_TRACE(c.variable.value_or("unset") + (c.bootstrap == HubBootstrap::none ? " none" : " installHub") +
                     (c.scope == ShellScope::all ? " all" : " hubOnly"));
        // Made inside the loop so that each row gets its own value; nullopt stands for an unset
        // variable, which is a different row from the empty string.
        Testing::ScopedVariable variable("OSTREL_HUB_BOOTSTRAP", c.variable);
        std::vector<std::string> required;
        for (const auto& component : requiredComponents(manifest, c.bootstrap))
            required.push_back(component.name);
        EXPECT_EQ(required, c.required);
        std::vector<std::string> booted;
        // Empty paths and an empty fetcher are enough because no component here names a channel,
        // so nothing is resolved.
        for (const auto& component : bootComponents(manifest, c.bootstrap, {}, {}, c.scope).components)
            booted.push_back(component.name);
        EXPECT_EQ(booted, c.booted);
    }
}

// What the shell did to its loader window, as the window saw it.
struct WindowLog
{
    // Counts windows ever made, while open counts those alive now. Together they tell a window
    // that was reused from one that was closed and made again.
    int opened = 0;
    int open = 0;
    int toFront = 0;
    std::vector<std::string> phases;
    // Acts on the live window and is empty when there is none, so a test should check it before
    // calling.
    std::function<void()> retry;
    std::function<void()> cancel;
    std::string title;
};

// Writes to a log owned by the fixture, so what happened can still be read after the shell has
// destroyed the window.
class RecordingWindow : public LoaderWindow
{
public:
    RecordingWindow(WindowLog& log, LoaderWindowOptions options) : log(log)
    {
        ++log.opened;
        ++log.open;
        log.title = options.title + " " + options.branding.name;
        log.cancel = options.onCancel;
        // Looks up onRetry when called, not now: the shell assigns that handler only after the
        // window has been constructed.
        log.retry = [this] { onRetry(); };
    }
    ~RecordingWindow() override
    {
        --log.open;
        // The stored function points at this window, so it must not stay callable after the window
        // is gone.
        log.retry = nullptr;
    }
    void setProgress(const UpdateProgress& progress) override { log.phases.push_back(progress.phase); }
    void toFront() override { ++log.toFront; }

private:
    WindowLog& log;
};

// A real pass over archives on a loopback server, in a home of this test's own, with a recording window.
class StartupShellTest : public ::testing::Test
{
protected:
    StartupShellTest()
    {
        kesp::Files::writeFile((folder.path() / "tree/Kit/lib.txt").string(), "kit");
        // Zipped from inside the tree folder, so entries begin with Kit/. That is why the
        // installed file is later found under components/Kit/Kit.
        const auto zipped = kesp::HTTP::Testing::runCommand("cd '" + (folder.path() / "tree").string() +
                                                            "' && zip -q -r '" + (served() / "kit.zip").string() + "' Kit");
        EXPECT_EQ(zipped.exitCode, 0);
        setLoaderWindowMaker([this](LoaderWindowOptions options)
                             { return std::make_unique<RecordingWindow>(window, std::move(options)); });
    }
    // The maker captures this fixture and is held globally, so it has to be removed before the
    // fixture goes away.
    ~StartupShellTest() override { setLoaderWindowMaker(nullptr); }

    fs::path served() const { return folder.path() / "served"; }

    // Builds one manifest entry with a single variant. An archive that does not exist gets an
    // empty checksum, which lets the failure tests name a file the server does not have.
    std::string component(const std::string& name, const std::string& kind, const std::string& archive,
                          const std::string& platform = "any")
    {
        const auto file = served() / archive;
        return R"({"name": ")" + name + R"(", "kind": ")" + kind + R"(", "variants": [{"platform": ")" + platform +
               R"(", "version": "1.0", "archiveUrl": ")" + server.url("/file/" + archive) + R"(", "sha256": ")" +
               (fs::exists(file) ? kesp::Testing::sha256sum(file) : "") + "\"}]}";
    }

    // Hubs are left out by default, so ordinary tests never reach the swap hook. The manifest is
    // passed as text, so no embedded resource is needed.
    std::unique_ptr<OstrelShell> makeShell(const std::vector<std::string>& components, bool headless = false,
                                           ShellPass pass = ShellPass::ensure,
                                           HubBootstrap bootstrap = HubBootstrap::none)
    {
        ShellOptions options;
        options.appName = "Tester";
        options.manifestJson = R"({"components": [)" + Strings::join(components, ", ") + "]}";
        options.pass = pass;
        options.hubBootstrap = bootstrap;
        options.headless = headless;
        options.onReady = [this]
        {
            ++ready;
            // Recorded inside the callback, because looking after the pump could not tell whether
            // the window closed before or after onReady.
            windowOpenAtReady = window.open > 0;
        };
        options.onFailed = [this](const std::string& text) { failures.push_back(text); };
        options.onProgress = [this](const std::string& line) { lines.push_back(line); };
        return std::make_unique<OstrelShell>(std::move(options));
    }

    // Declaration order is construction order here: the folder comes first because the paths below
    // are built from it, and the environment is redirected before a test can create a shell.
    kesp::Testing::TemporaryFolder folder;
    Testing::ScopedVariable data{"XDG_DATA_HOME", (folder.path() / "data").string()};
    Testing::ScopedVariable prefix{"OSTREL_SYSTEM_PREFIX", (folder.path() / "system").string()};
    // Unset for the test, so a value in the developer's own environment cannot change the outcome.
    Testing::ScopedVariable bootstrap{"OSTREL_HUB_BOOTSTRAP", std::nullopt};
    // A member only so that the served folder is created at this point, after the temporary folder
    // and before the server that is given its path.
    bool made = fs::create_directories(served());
    kesp::HTTP::Testing::PythonServer server{served().string()};
    WindowLog window;
    int ready = 0;
    // Starts as true so that expecting false also proves that onReady ran.
    bool windowOpenAtReady = true;
    std::vector<std::string> failures;
    std::vector<std::string> lines;
};

TEST_F(StartupShellTest, InstallingOpensTheWindowOnceAndClosesItBeforeReady)
{
    auto shell = makeShell({component("Kit", "", "kit.zip")});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }));
    EXPECT_EQ(window.opened, 1);
    EXPECT_EQ(window.open, 0);
    EXPECT_FALSE(windowOpenAtReady);
    // The window title and the branding name were both left empty, so each falls back to the
    // application name.
    EXPECT_EQ(window.title, "Tester Tester");
    EXPECT_EQ(lines.back(), "components ready");
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(shell->getMissingComponents().empty());
    EXPECT_TRUE(fs::exists(folder.path() / "data/Ostrel/components/Kit/Kit/lib.txt"));
    // Nothing further happens once ready.
    kesp::Testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(ready, 1);
}

TEST_F(StartupShellTest, UpToDateComponentsNeverOpenTheWindow)
{
    {
        // The first shell is headless and is destroyed at the end of the block, so a window
        // counted afterwards can only come from the second. The ready counter carries on, hence
        // the wait for more than one.
        auto first = makeShell({component("Kit", "", "kit.zip")}, true);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }));
    }
    auto again = makeShell({component("Kit", "", "kit.zip")});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 1; }));
    EXPECT_EQ(window.opened, 0);
}

TEST_F(StartupShellTest, CheckPassReportsMissingNamesAndInstallsNothing)
{
    auto shell = makeShell({component("Kit", "", "kit.zip"), component("Fonts", "", "kit.zip")}, false,
                           ShellPass::check);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }));
    // Both names are expected in manifest order. They share one archive, which does not matter
    // because nothing is unpacked.
    EXPECT_EQ(shell->getMissingComponents(), (std::vector<std::string>{"Kit", "Fonts"}));
    EXPECT_EQ(lines.back(), "components missing");
    EXPECT_EQ(window.opened, 0);
    EXPECT_FALSE(fs::exists(folder.path() / "data/Ostrel/components/Kit"));
}

// The archive is not on the server, so the pass fails and opens the window even though it may have
// been closed or never shown. Retry then fails a second time in the same window, which is why
// opened stays at 1.
TEST_F(StartupShellTest, FailureOpensTheWindowAndRetryActsOnlyWhenFailed)
{
    auto shell = makeShell({component("Kit", "", "gone.zip")});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return failures.size() == 1; }));
    EXPECT_EQ(window.open, 1);
    EXPECT_GE(window.toFront, 1);
    EXPECT_EQ(window.phases.back(), "failed");
    EXPECT_TRUE(failures[0].starts_with("Kit: ")) << failures[0];
    EXPECT_EQ(lines.back(), "failed: " + failures[0]);
    EXPECT_EQ(ready, 0);

    ASSERT_TRUE(window.retry);
    window.retry();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return failures.size() == 2; }));
    EXPECT_EQ(window.opened, 1);
}

TEST_F(StartupShellTest, RetryWhileInstallingDoesNothing)
{
    auto shell = makeShell({component("Kit", "", "kit.zip")}, false, ShellPass::ensure);
    // The window first opens when the phase becomes "installing", so this wait puts the press of
    // Retry inside a running pass.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return window.open == 1; }));
    const auto seen = lines.size();
    window.retry();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }));
    // A rerun would have started over with the checking line.
    for (size_t i = seen; i < lines.size(); ++i)
        EXPECT_NE(lines[i], "checking components…");
}

// Going without a window must not silence the shell: the failure callback and the status line are
// still expected.
TEST_F(StartupShellTest, HeadlessNeverOpensTheWindowEvenOnFailure)
{
    auto shell = makeShell({component("Kit", "", "gone.zip")}, true);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return failures.size() == 1; }));
    EXPECT_EQ(window.opened, 0);
    EXPECT_EQ(lines.back(), "failed: " + failures[0]);
}

TEST_F(StartupShellTest, RequiredComponentWithoutABuildFailsAndIsNeverReady)
{
    // The hub offers only a "win" variant, so it is unavailable where this test runs, while Kit
    // can be installed. The start must fail all the same, because the hub is required.
    auto shell = makeShell({component("Hub", "hub", "kit.zip", "win"), component("Kit", "", "kit.zip")}, true,
                           ShellPass::ensure, HubBootstrap::installHub);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return failures.size() == 1; }));
    EXPECT_EQ(failures[0], "Hub has no build for this platform — cannot start");
    EXPECT_EQ(lines.back(), "failed: Hub has no build for this platform — cannot start");
    // Leaves time for a wrong, late onReady to show up before the count is checked.
    kesp::Testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(ready, 0);
}

TEST_F(StartupShellTest, CancelClosesOnlyTheWindow)
{
    auto shell = makeShell({component("Kit", "", "gone.zip")});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return failures.size() == 1; }));
    // The shell posts the closing instead of doing it inside the handler, so the window is still
    // open when this returns and the loop has to be pumped.
    window.cancel();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return window.open == 0; }));
}

TEST_F(StartupShellTest, ManifestTextComesFirstAndItsAbsenceIsNamed)
{
    ShellOptions options;
    options.manifestName = "nothing.json";
    options.manifestCategory = "NoSuchGroup";
    // Caught by hand because the wording is checked as well as the type: it has to name both the
    // resource and its category.
    try
    {
        OstrelShell shell(std::move(options));
        FAIL() << "built without a manifest";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "no embedded component manifest 'nothing.json' (category 'NoSuchGroup') — "
                                   "res_embed_add it to the app target, or pass ShellOptions::manifestJson");
    }
}

// A required hub component is swapped only after a serving hub was asked to shut down.
class SwapHookTest : public StartupShellTest
{
protected:
    std::unique_ptr<kesp::Testing::ChildProcess> startHub(const std::string& mode)
    {
        return Ostrel::Testing::startGatePeer(channel, mode);
    }

    std::unique_ptr<OstrelShell> makeHubShell()
    {
        // The hub must be required here, since the hook returns at once for a component that is
        // not. Headless keeps the loader window out of these tests.
        return makeShell({component("Hub", "hub", "kit.zip")}, true, ShellPass::ensure, HubBootstrap::installHub);
    }

    // Unique per test so that tests running side by side, or a real hub, are not contacted. It
    // must be declared before the variable that publishes it.
    std::string channel = kesp::Testing::uniqueName("swapgate");
    Testing::ScopedVariable gate{"OSTREL_HUB_GATE_CHANNEL", channel};
};

TEST_F(SwapHookTest, HubThatQuitsIsAskedBeforeTheSwap)
{
    auto hub = startHub("quit");
    auto shell = makeHubShell();
    // The generous limit covers the time spent dealing with the hub on top of the install itself.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }, std::chrono::seconds(120)));
    EXPECT_EQ(hub->readLine(), "got shutdownForUpdate null");
    EXPECT_EQ(hub->readLine(), "quit");
    EXPECT_TRUE(failures.empty());
}

// The peer reads the request and does nothing. Reaching ready shows that the hook gives up on an
// answer and lets the install continue.
TEST_F(SwapHookTest, HubThatNeverAnswersDelaysButDoesNotStopTheSwap)
{
    auto hub = startHub("silent");
    auto shell = makeHubShell();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ready > 0; }, std::chrono::seconds(120)));
    EXPECT_EQ(hub->readLine(), "got shutdownForUpdate null");
    EXPECT_TRUE(failures.empty());
}

TEST_F(SwapHookTest, DestroyingTheShellDuringTheWaitReturns)
{
    auto hub = startHub("silent");
    auto shell = makeHubShell();
    std::atomic<bool> destroyed = false;
    // Runs inside the nested loop of the hook's own task: a worker waiting for that task to end would
    // never be joined, and this test would hang.
    std::thread watcher(
        [&]
        {
            if (hub->readLine() == "got shutdownForUpdate null")
                kesp::Threads::callAsync(
                    [&]
                    {
                        shell.reset();
                        destroyed = true;
                    });
        });
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return destroyed.load(); }, std::chrono::seconds(120)));
    // The watcher uses locals of this test by reference, so it has to end before they do.
    watcher.join();
    // The pass was cut off in the middle of a swap, so onReady must not have been called.
    EXPECT_EQ(ready, 0);
}

} // namespace
} // namespace Ostrel
