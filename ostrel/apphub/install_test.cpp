/*
 * Runs install passes of the hub against archives served over local HTTP and compares the
 * resulting operation, the files on disk, the log and the analytics events. A test first gives the
 * hub a catalogue with configureQuietly(), then starts a pass with installProduct() and takes its
 * outcome from finishPass(). The fixture's hub, paths and home are shared by the steps of a test,
 * so a test that loops over rows either rebuilds them or counts log lines against an earlier
 * count. Where a test expects no events, drainPosted() comes before the look at the recorder.
 */
#include "ostrel/apphub/app_hub_testing.h"

#include "kesp/http/testing/peers.h"
#include "kesp/ipc/named_lock.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel::Testing
{
namespace
{

using Ostrel::Packager::DownloadFailureKind;
using analytics::Testing::EventRecorder;

// A first install of an app with two companions, then a second pass over the same catalogue that
// must find all three up to date.
TEST_F(HubTest, TheWholeRoadInstallsTheAppAndItsCompanionsThenChangesNothing)
{
    configureQuietly(synthWithCompanions());

    // A reader polling as the page does; the steps are short, so it sees some of them, in order.
    std::atomic<bool> polling = true;
    // Guards seen while the poller fills it. The checks below read it without the lock because the
    // poller has been joined by then.
    std::mutex seenMutex;
    std::vector<std::string> seen;
    // Started before the poller. An ":idle" read ahead of the pass would move the match below to
    // the end of road, and each later step would then count as out of order.
    hub->installProduct({"Synth"});
    std::thread poller(
        [&]
        {
            // One read after the pass has finished, so a poller starved by a busy machine still sees the end.
            for (bool last = false; !last;)
            {
                // The flag is read before the state, so the round that finds it false still reads
                // a state from after the pass.
                last = !polling;
                const auto operation = hub->getState().operation;
                const std::string step = operation.productId + ":" + operation.phase;
                const std::lock_guard lock(seenMutex);
                // Repeated reads of one step are folded, so seen holds only the changes.
                if (seen.empty() || seen.back() != step)
                    seen.push_back(step);
            }
        });
    const auto operation = finishPass();
    polling = false;
    poller.join();

    EXPECT_EQ(Quor::toJsonText(operation), Quor::toJsonText(HubOperation{}));
    // Three archives in turn, the app's and then its companions', all reported under the app's id.
    // The third goes from downloading to extracting with no verifying step between.
    const std::vector<std::string> road = {"Synth:downloading", "Synth:verifying",  "Synth:extracting",
                                           "Synth:downloading", "Synth:verifying",  "Synth:extracting",
                                           "Synth:downloading", "Synth:extracting", ":idle"};
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), ":idle");
    // The poller may miss steps but must not see them out of order, so next only moves forward and
    // stays on a match. Seeing downloading, extracting and idle moves it 0, 2, 8; a "Synth" step
    // after idle would run it to 9, the end, and fail.
    size_t next = 0;
    for (const auto& step : seen)
    {
        while (next < road.size() && road[next] != step)
            ++next;
        EXPECT_LT(next, road.size()) << "out of order: " << step;
    }

    const auto state = hub->getState();
    // The catalogue lists three components, but the companions are not products of their own.
    ASSERT_EQ(state.products.size(), 1u);
    EXPECT_EQ(state.products[0].state, "installed");
    EXPECT_EQ(state.products[0].version, "1.0");
    EXPECT_TRUE(state.products[0].missingPlugins.empty());
    EXPECT_EQ(Ostrel::Packager::Testing::readFile(paths.appsDir / "Synth.app/Contents/version"), "1.0");
    EXPECT_EQ(Ostrel::Packager::Testing::readFile(paths.pluginDir / "SynthFX.vst3/Contents/x86_64-linux/SynthFX.so"),
              "fx");
    EXPECT_EQ(Ostrel::Packager::Testing::readFile(paths.clapDir / "SynthClap.clap"), "clap");
    EXPECT_FALSE(fs::exists(paths.cacheDir() / "Synth-1.0.zip"));
    // fs::is_empty throws for a missing path, so these checks also need both scratch folders to
    // exist after the pass.
    EXPECT_TRUE(fs::is_empty(paths.cacheDir()));
    EXPECT_TRUE(fs::is_empty(paths.stagingDir()));
    EXPECT_EQ(countInLog("[app-hub] installed 'Synth'"), 1u);
    EXPECT_TRUE(fs::exists(install::detail::shortcutPath("Synth")));

    hub->installProduct({"Synth"});
    EXPECT_EQ(Quor::toJsonText(finishPass()), Quor::toJsonText(HubOperation{}));
    // A count of exactly one shows that the first pass, which did install things, did not log this
    // line too.
    EXPECT_EQ(countInLog("[app-hub] pass for 'Synth' changed nothing (Synth: up-to-date, SynthFX: up-to-date, "
                         "SynthClap: up-to-date)"),
              1u)
        << log();
}

// Each row builds its own machine state, runs one pass and compares the whole event list in order,
// so an extra event fails the row as much as a missing one.
TEST_F(HubTest, EventsTellUpdatesInstallsRepairsAndFailuresApart)
{
    const auto synthOne = synth("1.0");
    auto corrupted = synth("2.0");
    // Well formed but not the digest of the archive, so the download itself completes and the pass
    // fails on the comparison.
    corrupted.variants[0].sha256 = std::string(64, 'a');
    auto vanished = synth("2.0");
    // No archive of this name is to be had, so the pass fails while downloading and no
    // "installer_downloaded" is expected.
    vanished.variants[0].archiveUrl = url("gone.zip");
    vanished.variants[0].sha256.clear();
    auto vanishedFirst = vanished;
    vanishedFirst.variants[0].version = "1.0";

    struct Case
    {
        std::string name;
        // Installed before the hub is created; empty for a machine without the app.
        std::vector<ComponentInfo> installedBefore;
        std::vector<ComponentInfo> catalogue;
        std::string removeBeforePass; // a companion's folder, relative to the test folder
        std::string phase;
        // Name and JSON properties as describe() prints them, in the order they were recorded.
        std::vector<std::string> events;
    };
    // What was there before decides the event names. An older app gives the update events, no app
    // gives "application_installed", and the same version with a companion missing gives a repair
    // event. A first install that fails reports nothing. Of the two failing updates, only the one
    // whose archive arrived has "installer_downloaded" before the failure.
    const std::vector<Case> cases = {
        {"update", {synthOne}, {synth("2.0")}, "", "idle",
         {R"(application_update_available {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(application_update_started {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(installer_downloaded {"app_id":"Synth","app_version":"2.0"})",
          R"(application_update_completed {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})"}},
        {"first install", {}, synthWithCompanions(), "", "idle",
         {R"(installer_downloaded {"app_id":"Synth","app_version":"1.0"})",
          R"(application_installed {"app_id":"Synth","app_version":"1.0"})"}},
        {"repair", synthWithCompanions(), synthWithCompanions(), "vst3/SynthFX.vst3", "idle",
         {R"(plugin_repair_completed {"app_id":"Synth","plugins":["SynthFX"]})"}},
        {"repair, no catalogue digest", synthWithCompanions(), {synth("1.0", false), fx(), clap()}, "clap/SynthClap.clap",
         "idle", {R"(plugin_repair_completed {"app_id":"Synth","plugins":["SynthClap"]})"}},
        {"repair that fails", synthWithCompanions(), {synth(), fx("gone.zip", "1.0", false), clap()},
         "vst3/SynthFX.vst3", "failed",
         {R"(plugin_repair_failed {"app_id":"Synth","error_kind":"notFound","retryable":false})"}},
        {"failed update", {synthOne}, {corrupted, fx()}, "", "failed",
         {R"(application_update_available {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(application_update_started {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(installer_downloaded {"app_id":"Synth","app_version":"2.0"})",
          R"(application_update_failed {"app_id":"Synth","error_kind":"networkTransient","from_version":"1.0",)"
          R"("retryable":true,"to_version":"2.0"})"}},
        {"failed first install", {}, {vanishedFirst, fx(), clap()}, "", "failed", {}},
        {"update failing before verifying", {synthOne}, {vanished}, "", "failed",
         {R"(application_update_available {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(application_update_started {"app_id":"Synth","from_version":"1.0","to_version":"2.0"})",
          R"(application_update_failed {"app_id":"Synth","error_kind":"notFound","from_version":"1.0",)"
          R"("retryable":false,"to_version":"2.0"})"}},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A folder for each row, so what one row installs is not found by the next.
        const auto folder = home.dir.path() / ("case" + std::to_string(i));
        paths = {folder / "root", folder / "apps", folder / "vst3", "", folder / "clap"};
        preinstall(c.installedBefore);
        if (!c.removeBeforePass.empty())
        {
            // remove_all returns how many entries it removed. Zero fails here, since a mistyped
            // folder would leave nothing to repair.
            ASSERT_TRUE(fs::remove_all(folder / c.removeBeforePass));
        }
        // Created only once the row's paths are set and its files are laid out or removed, so the
        // hub meets the machine as the row describes it.
        hub = std::make_unique<AppHubApi>(paths);
        configureQuietly(c.catalogue);

        // Held in an optional so that it can be ended before the hub at the bottom of the loop.
        std::optional<EventRecorder> recorder(std::in_place);
        hub->installProduct({"Synth"});
        EXPECT_EQ(finishPass().phase, c.phase);
        EXPECT_EQ(describe(recorder->events()), c.events);
        // Events have to be recorded on the test's own thread, not on a worker of the pass.
        for (const auto& event : recorder->events())
            EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.name;
        EXPECT_TRUE(fs::is_empty(paths.cacheDir()));
        EXPECT_TRUE(fs::is_empty(paths.stagingDir()));
        // Only "failed first install" gets here. Its catalogue lists both companions, so their
        // absence shows that the pass stopped at the app.
        if (c.phase == "failed" && c.installedBefore.empty())
        {
            // The app failed first, so its companions were never run.
            EXPECT_FALSE(fs::exists(paths.pluginDir / "SynthFX.vst3"));
            EXPECT_FALSE(fs::exists(paths.clapDir / "SynthClap.clap"));
        }
        recorder.reset();
        // Ended before the next row replaces paths and lays out another folder.
        hub.reset();
    }
}

// Each row makes the app's download fail in one way and checks the text, kind, hint and retry flag
// shown to the user along with the log line. One hub serves all rows, so every failure must leave
// it ready for another install.
TEST_F(HubTest, AFailedPassShowsTheFirstFailureAndLogsIt)
{
    // A server that answers with errors, cuts bodies short, goes silent or drips.
    kesp::HTTP::Testing::PythonServer misbehaving(served().string());
    // A stalled download ends after a second instead of a minute. The idle setting counts in developer
    // mode only, which a signed build is in while the Desktop holds the file.
    Ostrel::Packager::Testing::writeFile(home.dir.path() / "home/Desktop/ostrel-dev.txt", "");
    const Ostrel::Testing::ScopedVariable shortIdleTime("OSTREL_DOWNLOAD_IDLE_MS", "1000");
    // Without developer mode the short idle time would be ignored, and the stalled rows would each
    // wait out the long one.
    ASSERT_TRUE(developerModeEnabled());
    struct Case
    {
        std::string name;
        std::string archiveUrl;
        std::string sha256;
        std::string error;
        DownloadFailureKind kind;
        std::string hint;
        bool retryable;
        std::string line;
    };
    // Only the missing build is not retryable. The dripping server keeps sending a little, yet
    // must count as stalled. A cut body and a wrong digest share the kind networkTransient but
    // differ in message and hint, so the kind alone does not decide the text.
    const std::vector<Case> cases = {
        {"not found", misbehaving.url("/status/404"), "", "This build is no longer available",
         DownloadFailureKind::notFound, "Check for updates to get the current build.", false,
         "[app-hub] install of 'Synth' failed: This build is no longer available (notFound)"},
        {"server error", misbehaving.url("/status/500"), "", "The download server had a problem",
         DownloadFailureKind::serverError, "Wait a moment and retry; the server should recover shortly.", true,
         "[app-hub] install of 'Synth' failed: The download server had a problem (serverError)"},
        // A stalled server ends the pass as failed, so the next row's install is taken, not refused as busy.
        {"stalled", misbehaving.url("/stall"), "", "The download stalled", DownloadFailureKind::stalled,
         "The server stopped sending; retry in a moment.", true,
         "[app-hub] install of 'Synth' failed: The download stalled (stalled)"},
        {"dripping", misbehaving.url("/drip?count=100000&interval=200"), "", "The download stalled",
         DownloadFailureKind::stalled, "The server stopped sending; retry in a moment.", true,
         "[app-hub] install of 'Synth' failed: The download stalled (stalled)"},
        {"body cut short", misbehaving.url("/file/synth-1.0.zip?cut=100"), digest("synth-1.0.zip"),
         "The network connection kept dropping", DownloadFailureKind::networkTransient,
         "Check your connection and retry \u2014 this is usually temporary.", true,
         "[app-hub] install of 'Synth' failed: The network connection kept dropping (networkTransient)"},
        {"wrong digest", url("synth-1.0.zip"), std::string(64, 'a'), "The download was corrupted",
         DownloadFailureKind::networkTransient, "Retry to download a fresh copy.", true,
         "[app-hub] install of 'Synth' failed: The download was corrupted (networkTransient)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto app = synth("1.0");
        app.variants[0].archiveUrl = c.archiveUrl;
        app.variants[0].sha256 = c.sha256;
        configureQuietly({app, fx()});
        // The log runs on through all rows, and "stalled" and "dripping" expect the same line, so
        // the count is compared with the one before the pass: the second of them takes it from 1
        // to 2.
        const size_t linesBefore = countInLog(c.line);
        hub->installProduct({"Synth"});
        const auto operation = finishPass();
        EXPECT_EQ(operation.productId, "Synth");
        EXPECT_EQ(operation.phase, "failed");
        EXPECT_EQ(operation.error, c.error);
        EXPECT_EQ(operation.errorKind, c.kind);
        EXPECT_EQ(operation.errorHint, c.hint);
        EXPECT_EQ(operation.retryable, c.retryable);
        EXPECT_EQ(countInLog(c.line), linesBefore + 1) << log();
        // The app must still read as not installed, which also lets the next row start from the
        // same state.
        EXPECT_EQ(hub->getState().products.at(0).state, "notInstalled");
        // The companion's archive is fine and is listed in the catalogue; it stays away because
        // the app before it failed.
        EXPECT_FALSE(fs::exists(paths.pluginDir / "SynthFX.vst3"));
        EXPECT_TRUE(fs::is_empty(paths.cacheDir()));
        EXPECT_TRUE(fs::is_empty(paths.stagingDir()));
    }
}

// Busy states are set directly on the hub, with no real pass behind them, so a refusal can be
// checked at once and without timing.
TEST_F(HubTest, InstallsAreRefusedWhileBusyOrForWhatIsNoApp)
{
    auto plugin = fx();
    configureQuietly({synth(), plugin});

    // Busy: a pass reads as running, or the installer update downloads or launches.
    struct Busy
    {
        std::string operationPhase;
        std::string manualPhase;
    };
    // Either phase alone is enough to refuse. In the last row the operation has already failed, so
    // only the launching installer makes the hub busy.
    for (const Busy& busy : std::vector<Busy>{{"downloading", "idle"},
                                              {"verifying", "idle"},
                                              {"extracting", "idle"},
                                              {"idle", "downloading"},
                                              {"failed", "launching"}})
    {
        SCOPED_TRACE(busy.operationPhase + "/" + busy.manualPhase);
        hub->setOperation("Other", busy.operationPhase, "", DownloadFailureKind::unknown, "", false);
        hub->setManualPhase(busy.manualPhase, "");
        const auto before = countInLog("[app-hub] install of 'Synth' ignored — an install is already running");
        hub->installProduct({"Synth"});
        EXPECT_EQ(countInLog("[app-hub] install of 'Synth' ignored — an install is already running"), before + 1);
        // A refused install must leave the running operation's display alone: still "Other" and
        // still in its phase.
        EXPECT_EQ(hub->getState().operation.productId, "Other");
        EXPECT_EQ(hub->getState().operation.phase, busy.operationPhase);
    }
    // A failed installer update is not busy, so the installs below get as far as the catalogue
    // lookup.
    hub->setManualPhase("failed", "no installer");

    EventRecorder recorder;
    // "Nothing" is not listed at all, while "SynthFX" is listed but is a plugin. Both must give
    // the same answer.
    for (const char* id : {"Nothing", "SynthFX"})
    {
        SCOPED_TRACE(id);
        // Clears the previous result, so the second id cannot pass on the failure left by the
        // first.
        hub->setOperation("", "idle", "", DownloadFailureKind::unknown, "", false);
        hub->installProduct({id});
        EXPECT_EQ(Quor::toJsonText(hub->getState().operation),
                  std::string(R"({"error":"This app isn't in the catalog","errorHint":"Check for updates, then try )"
                              R"(again.","errorKind":"notFound","phase":"failed","productId":")") +
                      id + R"(","retryable":false})");
        EXPECT_EQ(countInLog(std::string("[app-hub] unknown product '") + id + "'"), 1u);
    }
    // Delivers what is still queued; an event waiting there would otherwise escape the check for
    // none.
    drainPosted();
    EXPECT_TRUE(recorder.events().empty());
}

// An app entry the packager will not install leaves no bundle: the pass fails and says why, with no
// "application_installed" and no launcher entry for an app that is not there.
TEST_F(HubTest, AnAppThePackagerRefusesFailsThePassWithoutAnEventOrALauncherEntry)
{
    // The archive is the one other tests install, so the slash in the name is the only reason to
    // refuse it.
    auto refusedName = entry("Bad/Synth", "app", "1.0", "synth-1.0.zip");
    auto otherPlatform = entry("Drums", "app", "1.0", "drums.zip");
    otherPlatform.variants[0].platform = "mac";
    struct Case
    {
        const char* name;
        ComponentInfo app;
        std::string error;
    };
    // Both rows end with the same kind and hint; only the error text tells the user which of the
    // two it was.
    const Case cases[] = {
        {"a name that is no file name", refusedName, "This app's catalog entry can't be installed"},
        {"no build for this computer", otherPlatform, "This app isn't available for this computer"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EventRecorder recorder;
        configureQuietly({c.app});
        hub->installProduct({c.app.name});
        const auto operation = finishPass();
        EXPECT_EQ(operation.productId, c.app.name);
        EXPECT_EQ(operation.phase, "failed");
        EXPECT_EQ(operation.error, c.error);
        EXPECT_EQ(operation.errorKind, DownloadFailureKind::notFound);
        EXPECT_EQ(operation.errorHint, "Check for updates, then try again.");
        EXPECT_FALSE(operation.retryable);
        drainPosted();
        // The streamed part runs only when the check fails, and then the list has a first element,
        // so front() is not called on an empty one.
        EXPECT_TRUE(recorder.events().empty()) << describe(recorder.events()).front();
        EXPECT_FALSE(fs::exists(install::detail::shortcutPath(c.app.name)));
        EXPECT_EQ(hub->getState().products.at(0).state, "notInstalled");
    }
}

// Two catalogue entries of one name are one product: the first.
TEST_F(HubTest, ADuplicatedCatalogueIdKeepsItsFirstEntryAndSaysSoOnce)
{
    // Three entries named "Synth", with another component among them, so the repeats need not be
    // neighbours to be counted.
    configureQuietly({synth("1.0"), synth("2.0"), fx(), synth("2.0")});
    const auto state = hub->getState();
    ASSERT_EQ(state.products.size(), 1u);
    EXPECT_EQ(state.products[0].availableVersion, "1.0");
    EXPECT_EQ(countInLog("[app-hub] 'Synth' is listed 3 times in the catalog; only its first entry is used"), 1u)
        << log();
    // No second line of this sort: one message covers all the repeats, and "SynthFX", listed once,
    // gets none.
    EXPECT_EQ(countInLog("is listed"), 1u) << log();
}

// The case runs in a helper program of its own, given a folder under the test's home, and is
// judged by its exit code and by what it prints: that the start threw, and the failed operation as
// JSON.
TEST_F(HubTest, AWorkerThatCannotStartLeavesARetryableFailure)
{
    const auto result = Ostrel::Packager::Testing::run({THREAD_REFUSED_PATH, (home.dir.path() / "refused").string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("threw\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(R"({"error":"Install failed","errorHint":"Retry, or check for updates if it keeps )"
                                 R"(failing.","errorKind":"unknown","phase":"failed","productId":"Synth",)"
                                 R"("retryable":true})"),
              std::string::npos)
        << result.output;
}

// Ends the hub in the middle of a download and expects no app, no installed record and empty
// scratch folders.
TEST_F(HubTest, DestroyingTheHubCancelsAThrottledDownloadAndInstallsNothing)
{
    // Stored uncompressed and served at 20 kB/s: far longer than the test's time-out unless it is cancelled.
    const auto big = home.dir.path() / "tree/big/Big.app";
    Ostrel::Packager::Testing::writeFile(big / "Contents/Linux/Big", "#!/bin/sh\n");
    fs::create_directories(big / "Contents/Resources");
    // 8 << 20 is 8,388,608 bytes, which takes about seven minutes at 20 kB/s.
    kesp::HTTP::Testing::writeFile((big / "Contents/Resources/blob").string(),
                                   kesp::HTTP::Testing::makeContent(8 << 20));
    // "-0" stores without compression, so the archive stays as large as the blob. Running in the
    // parent folder puts "Big.app" at the top of the archive.
    ASSERT_EQ(Ostrel::Packager::Testing::run({"zip", "-q", "-0", "-r", (served() / "big.zip").string(), "Big.app"},
                                             big.parent_path())
                  .exitCode,
              0);
    kesp::HTTP::Testing::NginxServer nginx(served().string(), "20k");
    auto app = entry("Big", "app", "1.0", "big.zip");
    app.variants[0].archiveUrl = nginx.url("/limited/big.zip");
    configureQuietly({app});

    hub->installProduct({"Big"});
    // Waits until the download has put something in the cache folder, so there is one to cancel.
    // The folder may not exist yet, and is_empty would throw then, so exists is asked first.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(paths.cacheDir()) && !fs::is_empty(paths.cacheDir()); }));
    // The checks follow with no further waiting, so the download must have ended and its files
    // must be gone by the time the destructor returns.
    hub.reset();
    EXPECT_FALSE(fs::exists(paths.appsDir / "Big.app"));
    EXPECT_FALSE(fs::exists(paths.installedDir() / "Big.json"));
    EXPECT_TRUE(fs::is_empty(paths.cacheDir()));
    EXPECT_TRUE(fs::is_empty(paths.stagingDir()));
    // A cancelled install is still logged as failed, once. The reason after the colon is left
    // open.
    EXPECT_EQ(countInLog("[app-hub] install of 'Big' failed: "), 1u) << log();
}

// While another process holds the packager lock, a pass still finishes but must not clear the
// shared cache folder.
TEST_F(HubTest, ScratchFoldersOfAnotherInstallingProcessStay)
{
    preinstall(synthWithCompanions());
    configureQuietly(synthWithCompanions());
    const auto theirs = paths.cacheDir() / "Other-1.0.zip";
    Ostrel::Packager::Testing::writeFile(theirs, "their download");

    // Only the lock's path is used here. The child process takes the lock with flock and keeps it
    // for as long as its cat waits for input.
    const kesp::IPC::NamedLock lock("ostrel.packager");
    kesp::Testing::ChildProcess holder({"flock", "-x", lock.path(), "-c", "echo held; exec cat >/dev/null"});
    // The child prints this once it has the lock; starting the pass earlier could let the hub take
    // it first.
    ASSERT_EQ(holder.readLine(), "held");
    hub->installProduct({"Synth"});
    EXPECT_EQ(finishPass().phase, "idle");
    // The end of input ends cat and so releases the lock. Waiting for the child without this would
    // not return.
    holder.closeInput();
    holder.wait();

    EXPECT_EQ(countInLog("[packager] another process is installing; scratch folders left as they are"), 1u) << log();
    EXPECT_EQ(Ostrel::Packager::Testing::readFile(theirs), "their download");
}

} // namespace
} // namespace ostrel::Testing
