/*
 * Drives planStage and runStage end to end against archives that a local HTTP server hands out,
 * then exercises checkBuild and downloadTo by themselves. A StageTest case builds a manifest with
 * info() or catalogue(), plans it for the current target and runs it. What it then compares are
 * the outcomes, the reported statuses, the captured log and the files on disk. The fixture's home,
 * server and paths are shared by the runs within one test, so a second run meets what the first
 * one installed.
 */
#include "ostrel/core/developer_mode.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/packager_lock.h"
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/stage.h"

#include "kesp/http/download.h"
#include "kesp/http/request.h"
#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// A catalogue of real archives made by `zip`, served over loopback: an application bundle, a VST3
// plug-in and a companion component.
class StageTest : public ::testing::Test
{
protected:
    // The archives have to exist before info() is called, since info() hashes the file on disk and
    // leaves the checksum empty when there is none.
    StageTest()
    {
        const auto tree = home.dir.path() / "tree";
        writeFile(tree / "app/Tool.app/Contents/Linux/Tool", "#!/bin/sh\n");
        // The mode and the link below are here because an extraction can lose both while the file
        // contents still look right; the first test checks them after the install.
        fs::permissions(tree / "app/Tool.app/Contents/Linux/Tool", fs::perms(0755));
        // The link is relative to Contents, so it still resolves once the bundle has been moved
        // from staging to its final folder.
        fs::create_symlink("Linux/Tool", tree / "app/Tool.app/Contents/current");
        writeFile(tree / "plugin/Synth.vst3/Contents/x86_64-linux/Synth.so", "plugin");
        writeFile(tree / "companion/lib/libkit.so", "kit");
        // Used for a component of kind "app": the archive extracts without trouble, yet holds no
        // .app that could be installed.
        writeFile(tree / "nobundle/readme.txt", "nothing to install");
        for (const char* name : {"app", "plugin", "companion", "nobundle"})
            zipFolder(tree / name, served() / (std::string(name) + ".zip"));
        // info() hashes these very bytes, so the checksum matches and the failure comes only when
        // the file is opened as an archive.
        writeFile(served() / "html.zip", "<html>not an archive</html>");
        // Its single entry climbs out of the destination folder, so refusing that entry leaves
        // nothing extracted and the whole archive counts as failed.
        makeZip(served() / "refused.zip", R"([{"name": "../escape.txt", "data": "x"}])");
    }

    fs::path served() const { return home.dir.path() / "served"; }

    // Describes a component with one variant, version 1.0 for linux x64, whose URL points into
    // served(). A checksum is set only when it is asked for and the archive exists, so naming a
    // missing file gives an entry without checksum instead of an error here.
    ComponentInfo info(const std::string& name, const std::string& kind, const std::string& executable,
                       const std::string& archive, bool withChecksum = true)
    {
        ComponentInfo c;
        c.name = name;
        c.kind = kind;
        c.executableName = executable;
        ComponentVariant v;
        v.platform = "linux";
        v.arch = "x64";
        v.version = "1.0";
        v.archiveUrl = server.url(archive);
        if (withChecksum && fs::exists(served() / archive))
            v.sha256 = kesp::Testing::sha256sum(served() / archive);
        c.variants = {v};
        return c;
    }

    // Covers three shapes of install: a bundle that goes to the apps folder, a plug-in inside a
    // folder of its own, and a plain folder whose contents are the payload. Tests index outcomes
    // and moves by this order, so moving an entry changes what outcomes[1] means to them.
    Manifest catalogue()
    {
        Manifest m;
        m.components = {info("Tool", "app", "", "app.zip"),
                        info("Synth", "plugin", "Synth.vst3", "plugin.zip"),
                        info("Kit", "", "", "companion.zip")};
        m.components[2].installsWith = "Tool";
        return m;
    }

    // Plans afresh on each call, so a later call takes into account what an earlier one installed.
    // The statuses are appended as "name:status" and pile up across calls. A failed entry does not
    // stop the run, because `afterFailure` keeps its default.
    Zu::Vector<StageOutcome> run(const Manifest& manifest, const Mover& mover = {},
                                 kesp::HTTP::DownloadProgress* progress = nullptr)
    {
        return runStage(
            planStage(manifest, paths, currentTarget()), paths,
            [&](const std::string& name, const std::string& status)
            { statuses.push_back(name + ":" + status); },
            mover, progress);
    }

    // Must be declared before `server`: members are initialised in order of declaration, and
    // served() reads `home` while `server` is being built.
    IsolatedHome home;
    HttpServer server{served()};
    Paths paths{home.dir.path() / "root", home.dir.path() / "apps", "", "", ""};
    std::vector<std::string> statuses;
};

TEST_F(StageTest, TheWholeRoadThenEverythingIsUpToDate)
{
    const auto outcomes = run(catalogue());
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& o : outcomes)
        EXPECT_EQ(o.status, "installed") << o.name << ": " << o.error;
    // The list fixes the order as well as the words: one component goes through all its steps
    // before the next one starts. "waiting" has to be absent, as no other install holds the lock
    // here.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Tool:downloading", "Tool:verifying", "Tool:extracting",
                                                  "Tool:installed", "Synth:downloading", "Synth:verifying",
                                                  "Synth:extracting", "Synth:installed", "Kit:downloading",
                                                  "Kit:verifying", "Kit:extracting", "Kit:installed"}));

    const auto bundle = home.dir.path() / "apps/Tool.app";
    EXPECT_EQ(fs::status(bundle / "Contents/Linux/Tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // An extraction that followed the link would leave a second copy of the tool here, which would
    // still run but would not be a link.
    EXPECT_TRUE(fs::is_symlink(bundle / "Contents/current"));
    EXPECT_FALSE(fs::exists(bundle / ".ostrel-installed.json")); // the bundle's marker lives outside it
    // A plug-in bundle lands inside a folder named after the component, Synth/Synth.vst3, while
    // Kit's files lie directly in Kit.
    EXPECT_EQ(readFile(paths.componentsDir() / "Synth/Synth.vst3/Contents/x86_64-linux/Synth.so"), "plugin");
    EXPECT_EQ(readFile(paths.componentsDir() / "Kit/lib/libkit.so"), "kit");
    // The archive is cached as name-version.zip and must be gone once its component is installed.
    EXPECT_FALSE(fs::exists(paths.cacheDir() / "Tool-1.0.zip"));

    const auto installed = loadInstalled(paths);
    ASSERT_EQ(installed.components.size(), 3u);
    // Compares the whole record, so a wrong archive URL or checksum shows up here as well as a
    // wrong version.
    EXPECT_EQ(*installed.get("Tool"),
              (ResolvedComponent{"Tool", "1.0", server.url("app.zip"), kesp::Testing::sha256sum(served() / "app.zip")}));

    // run() appends, so without this the twelve statuses of the first run, four for each of three
    // components, would fail the check for emptiness below.
    statuses.clear();
    const auto again = run(catalogue());
    for (const auto& o : again)
        EXPECT_EQ(o.status, "up-to-date") << o.name;
    EXPECT_TRUE(statuses.empty()); // nothing downloaded
}

// Puts five entries that fail for different reasons and one that must succeed into a single run,
// which also shows that a failure does not hold up the entries behind it.
TEST_F(StageTest, FailuresBecomeOutcomesAUserCanRead)
{
    // The companion is installed first so that a failed update can be seen to leave it alone.
    Manifest first;
    first.components = {info("Kit", "", "", "companion.zip")};
    ASSERT_EQ(run(first).at(0).status, "installed");

    struct Case
    {
        ComponentInfo component;
        // Empty when the entry is expected to install.
        std::string error;
        DownloadFailureKind kind;
        std::string hint;
        bool retryable;
    };
    // Version 2.0 makes this an update of the installed 1.0. It points to another archive so that
    // a mistaken install would be visible in Kit's folder. The 64 letters have the length of a
    // SHA-256 in hex, so the entry fails on the comparison and not on its form.
    auto corrupted = info("Kit", "", "", "plugin.zip");
    corrupted.variants[0].version = "2.0";
    corrupted.variants[0].sha256 = std::string(64, 'a');
    // The same digest in capitals has to be accepted, so the comparison must ignore case. This
    // entry stands last, behind all the failures, and must still be installed.
    auto upperCase = info("Up", "", "", "companion.zip");
    for (auto& c : upperCase.variants[0].sha256)
        c = char(std::toupper(c));
    // Html, NoBundle and Refused pass their checksums and fail in a later step. They share one
    // general headline and hint, so only the log lines further down tell them apart.
    const std::vector<Case> cases = {
        {corrupted, "The download was corrupted", DownloadFailureKind::networkTransient,
         "Retry to download a fresh copy.", true},
        {info("Gone", "", "", "missing.zip", false), "This build is no longer available",
         DownloadFailureKind::notFound, "Check for updates to get the current build.", false},
        {info("Html", "", "", "html.zip"), "Install failed", DownloadFailureKind::unknown,
         "Retry, or check for updates if it keeps failing.", true},
        {info("NoBundle", "app", "", "nobundle.zip"), "Install failed", DownloadFailureKind::unknown,
         "Retry, or check for updates if it keeps failing.", true},
        {info("Refused", "", "", "refused.zip"), "Install failed", DownloadFailureKind::unknown,
         "Retry, or check for updates if it keeps failing.", true},
        {upperCase, "", DownloadFailureKind::unknown, "", false},
    };
    Manifest manifest;
    for (const auto& c : cases)
        manifest.components.push_back(c.component);
    // The causes are written to standard output and are not part of the outcomes, so the run is
    // captured in order to read them.
    testing::internal::CaptureStdout();
    const auto outcomes = run(manifest);
    const auto log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcomes.size(), cases.size());
    // Outcomes keep the manifest's order, which is what lets outcomes[i] be held against cases[i];
    // the size is asserted first so that no index runs past the end.
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(outcomes[i].status, cases[i].error.empty() ? "installed" : "failed") << outcomes[i].name;
        EXPECT_EQ(outcomes[i].error, cases[i].error) << outcomes[i].name;
        EXPECT_EQ(outcomes[i].errorKind, cases[i].kind) << outcomes[i].name;
        EXPECT_EQ(outcomes[i].errorHint, cases[i].hint) << outcomes[i].name;
        EXPECT_EQ(outcomes[i].retryable, cases[i].retryable) << outcomes[i].name;
    }
    // The update to 2.0 stopped at its checksum, so neither the files nor the record of 1.0 may
    // have been touched.
    EXPECT_EQ(readFile(paths.componentsDir() / "Kit/lib/libkit.so"), "kit");
    EXPECT_EQ(loadInstalled(paths).get("Kit")->version, "1.0");

    // The outcome's texts are few and fixed; the log says what actually went wrong, and for which.
    for (const std::string& line :
         {"Component 'Kit' failed to install: Checksum mismatch: expected " + std::string(64, 'a') + ", got ",
          std::string("Component 'Gone' failed to install: notFound (This build is no longer available)"),
          "Component 'Html' failed to install: Archive extraction failed for " +
              paths.downloadCachePath({"Html", "1.0", "", ""}).string() + ": ",
          std::string("Component 'NoBundle' failed to install: Archive for NoBundle contains no installable "
                      "payload"),
          "Component 'Refused' failed to install: Archive extraction failed for " +
              paths.downloadCachePath({"Refused", "1.0", "", ""}).string() +
              ": every entry was refused or left out (1 with a name leading outside the destination folder)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
    EXPECT_EQ(log.find("Component 'Up' failed"), std::string::npos) << log;
}

// A manifest that names one component twice must not start two installs into one cache file, staging
// folder and component folder; the first entry is the one installed and recorded.
TEST_F(StageTest, DuplicateNamesInstallTheFirstEntryOnce)
{
    // The later entries differ from the first in archive, version or kind, so using one of them
    // would leave a trace: plugin.zip brings Synth.vst3 and version 2.0, and app.zip has no
    // lib/libkit.so.
    auto second = info("Kit", "", "", "plugin.zip");
    second.variants[0].version = "2.0";
    Manifest manifest;
    manifest.components = {info("Kit", "", "", "companion.zip"), second, info("Kit", "app", "", "app.zip")};
    testing::internal::CaptureStdout();
    const auto outcomes = run(manifest);
    const auto log = testing::internal::GetCapturedStdout();
    // Three manifest entries give one outcome: the duplicates are not reported as failed or
    // skipped, and only the log mentions them.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, "installed");
    EXPECT_EQ(readFile(paths.componentsDir() / "Kit/lib/libkit.so"), "kit");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Kit/Synth.vst3"));
    EXPECT_EQ(loadInstalled(paths).get("Kit")->version, "1.0");
    EXPECT_NE(log.find("Component 'Kit' is listed 3 times; only its first entry is used"), std::string::npos)
        << log;
}

// What sits at an application's older locations goes only when it is ours, judged before the install
// writes its own marker, and a container of ours goes only when nothing of the user's is left in it.
TEST_F(StageTest, OlderLocationsGoOnlyWhenOursAndNothingOfTheUsersIsLost)
{
    const auto legacy = home.dir.path() / "home/Applications/Ostrel";
    writeFile(legacy / "Tool.app/Contents/notes.txt", "the user's"); // unmarked bundle
    writeFile(legacy / "Tool/notes.txt", "the user's");              // unmarked container
    writeFile(paths.componentsDir() / "Tool/Tool.app/Contents/Linux/Tool", "old");
    writeFile(paths.componentsDir() / "Tool/notes.txt", "the user's"); // marked container, user's file
    // The marker lies in the container beside the bundle, and it is what makes the container count
    // as ours. The two places in the legacy folder have none.
    saveComponentMarker({"Tool", "0.9", "", ""}, paths.componentsDir() / "Tool/.ostrel-installed.json");
    writeFile(home.dir.path() / "apps/Tool/Tool.app/Contents/Linux/Tool", "old"); // marked container, ours only
    saveComponentMarker({"Tool", "0.9", "", ""}, home.dir.path() / "apps/Tool/.ostrel-installed.json");

    Manifest manifest;
    manifest.components = {info("Tool", "app", "", "app.zip")};
    ASSERT_EQ(run(manifest).at(0).status, "installed");

    // The new bundle sits directly in apps, which is why the folder apps/Tool counts as an older
    // location.
    EXPECT_EQ(readFile(home.dir.path() / "apps/Tool.app/Contents/Linux/Tool"), "#!/bin/sh\n");
    EXPECT_EQ(readFile(legacy / "Tool.app/Contents/notes.txt"), "the user's");
    EXPECT_EQ(readFile(legacy / "Tool/notes.txt"), "the user's");
    // In this container only the old bundle and the marker are removed, and the user's file keeps
    // the folder itself in place. In apps/Tool nothing else is left, so there the folder goes too.
    EXPECT_EQ(readFile(paths.componentsDir() / "Tool/notes.txt"), "the user's");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Tool/Tool.app"));
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Tool/.ostrel-installed.json"));
    EXPECT_FALSE(fs::exists(home.dir.path() / "apps/Tool"));
}

// An unmarked bundle at an older location is judged the same way on every install: after the first install
// has written the component's marker, an update must not take it for ours and delete the user's file in it.
TEST_F(StageTest, UnmarkedLegacyBundleSurvivesTheInstallAndTheUpdate)
{
    const auto legacy = home.dir.path() / "home/Applications/Ostrel";
    writeFile(legacy / "Tool.app/Contents/notes.txt", "the user's");

    Manifest manifest;
    manifest.components = {info("Tool", "app", "", "app.zip")};
    ASSERT_EQ(run(manifest).at(0).status, "installed");
    EXPECT_EQ(readFile(legacy / "Tool.app/Contents/notes.txt"), "the user's") << "left alone";

    // A higher version is enough to have the component planned for install again; the archive and
    // its checksum stay the same.
    manifest.components[0].variants[0].version = "2.0";
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(manifest).at(0).status, "installed");
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loadInstalled(paths).get("Tool")->version, "2.0");
    // Looks for the file instead of naming its path, because the update may leave the bundle where
    // it is or set it aside under another name. Either is accepted as long as there is exactly one
    // copy and the log names its place.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(legacy))
        if (fs::exists(entry.path() / "Contents/notes.txt"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << "the user's file is kept, in one place";
    EXPECT_EQ(readFile(kept[0] / "Contents/notes.txt"), "the user's");
    EXPECT_NE(log.find(kept[0].string()), std::string::npos) << log;
}

// The installed folder's marker outlives a removed bundle; the user's own bundle at the older place is not
// taken for the one it described, neither by the migration at start nor by the update after it.
TEST_F(StageTest, UsersBundleAtTheOlderPlaceSurvivesMigrationAndUpdate)
{
    Manifest manifest;
    manifest.components = {info("Tool", "app", "", "app.zip")};
    ASSERT_EQ(run(manifest).at(0).status, "installed");
    // Only the bundle is deleted. Its marker is kept elsewhere and stays, so the component still
    // has a marker while the bundle at the older place is the user's.
    fs::remove_all(home.dir.path() / "apps/Tool.app");
    const auto legacy = home.dir.path() / "home/Applications/Ostrel";
    writeFile(legacy / "Tool.app/Contents/notes.txt", "the user's");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(migrateInstalledApps(paths, manifest.components, {}).empty());
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(legacy / "Tool.app/Contents/notes.txt"), "the user's");
    // The place for the application is free and the user's bundle has the right name, yet the
    // migration must not move it in.
    EXPECT_FALSE(fs::exists(home.dir.path() / "apps/Tool.app"));
    EXPECT_NE(log.find("[migrate] leaving " + (legacy / "Tool.app").string()), std::string::npos) << log;

    manifest.components[0].variants[0].version = "2.0";
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(manifest).at(0).status, "installed");
    // The text is not needed, but the capture has to be ended: GoogleTest allows one capture of
    // standard output at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(home.dir.path() / "apps/Tool.app/Contents/Linux/Tool"), "#!/bin/sh\n");
    // Searches the whole temporary home, since the update may have moved the bundle. Comparing the
    // full list shows at once that a single copy exists and that its content is unchanged.
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(home.dir.path()))
        if (entry.path().filename() == "notes.txt")
            kept.push_back(readFile(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{"the user's"});
}

// While another install holds the packager lock the entry says it waits, then goes on by itself.
TEST_F(StageTest, WaitingForAnotherInstallIsReported)
{
    // Guards `seen`, which the installer thread appends to while this thread polls it.
    std::mutex mutex;
    std::vector<std::string> seen;
    // Plays the part of the other process: an install cannot go on while the lock is held for this
    // use. It is kept in a pointer so that the test can release it at a chosen moment.
    auto clean = std::make_unique<PackagerLock>(PackagerLock::Use::clean, kesp::Time::MS(-1));
    ASSERT_TRUE(clean->isHeld());
    Manifest manifest;
    manifest.components = {info("Kit", "", "", "companion.zip")};
    // Planning goes through although the lock is held; the wait that is tested belongs to
    // runStage.
    const auto entries = planStage(manifest, paths, currentTarget());
    // Written by the installer thread and read only after join(), so it needs no mutex.
    Zu::Vector<StageOutcome> outcomes;
    std::thread installer(
        [&]
        {
            outcomes = runStage(
                entries, paths,
                [&](const std::string& name, const std::string& status)
                {
                    const std::lock_guard lock(mutex);
                    seen.push_back(name + ":" + status);
                },
                {}, nullptr);
        });
    // Bounds the polling, so a run that reports nothing fails the comparison below instead of
    // looping here for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto snapshot = [&]
    {
        const std::lock_guard lock(mutex);
        return seen;
    };
    while (snapshot().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exactly one status: the wait is announced once, and no download starts while the lock is
    // held.
    EXPECT_EQ(snapshot(), std::vector<std::string>{"Kit:waiting"});
    // The lock must go before the join, otherwise this thread would wait for an installer that is
    // itself waiting for the lock.
    clean.reset();
    installer.join();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, "installed");
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"Kit:waiting", "Kit:downloading", "Kit:verifying",
                                                    "Kit:extracting", "Kit:installed"}));
}

// An absent checksum is accepted only in developer mode, while a name with a slash or a version
// that leads upwards is refused even there.
TEST(InstallChecks, UnverifiedArchivesOnlyInDeveloperMode)
{
    struct Case
    {
        // The rows give name, version, archive URL and checksum, in that order.
        ResolvedComponent build;
        bool developerMode;
        bool refused;
    };
    // The length limit is tried from both sides: a name and a version of 100 characters pass
    // together, and 101 in either one is refused. The short "ab12" passes, so this check asks
    // whether a checksum is present and not whether it is well formed.
    const Case cases[] = {
        {{"Kit", "1.0", "http://x/kit.zip", "ab12"}, false, false},
        {{"Kit", "1.0", "http://x/kit.zip", ""}, false, true},
        {{"Kit", "1.0", "http://x/kit.zip", ""}, true, false},
        {{"Kit", "../1.0", "http://x/kit.zip", "ab12"}, true, true},
        {{"a/b", "1.0", "http://x/kit.zip", ""}, true, true},
        {{std::string(100, 'n'), std::string(100, 'v'), "http://x/kit.zip", "ab12"}, false, false},
        {{std::string(101, 'n'), "1.0", "http://x/kit.zip", "ab12"}, false, true},
        {{"Kit", std::string(101, 'v'), "http://x/kit.zip", "ab12"}, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.build.name + " " + c.build.version + " sha '" + c.build.sha256 + "' developer mode " +
                     (c.developerMode ? "on" : "off"));
        if (c.refused)
            EXPECT_THROW(detail::checkBuild(c.build, c.developerMode), std::runtime_error);
        else
            EXPECT_NO_THROW(detail::checkBuild(c.build, c.developerMode));
    }
}

TEST_F(StageTest, UnverifiedArchivesFollowDeveloperModeAndAudioUnitsAreRefused)
{
    Manifest manifest;
    // Kit's archive exists and would install; leaving out its checksum is the only thing that can
    // make it fail.
    manifest.components = {info("Kit", "", "", "companion.zip", false),
                           info("AU", "plugin", "AU.component", "plugin.zip")};
    testing::internal::CaptureStdout();
    const auto outcomes = run(manifest);
    const auto log = testing::internal::GetCapturedStdout();
    // Developer mode is read from the running environment, so the expected result is worked out
    // from it and the test holds in either setting.
    EXPECT_EQ(outcomes.at(0).status, ostrel::developerModeEnabled() ? "installed" : "failed");
    EXPECT_EQ(fs::exists(paths.componentsDir() / "Kit"), ostrel::developerModeEnabled());
    // The plug-in counts as unavailable and not as failed, and the reason is found only in the
    // log.
    EXPECT_EQ(outcomes.at(1).status, "unavailable");
    EXPECT_NE(log.find("Audio Unit"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "AU"));
}

TEST_F(StageTest, MoverPublishesAndItsRefusalIsReported)
{
    std::vector<std::pair<fs::path, fs::path>> moves;
    const auto outcomes = run(catalogue(),
                              [&](const fs::path& from, const fs::path& to)
                              {
                                  // Recorded before the refusal below, so the refused move is
                                  // counted too: three moves, two installs.
                                  moves.emplace_back(from, to);
                                  // For a plug-in the target is the component's folder, Synth, and
                                  // not the Synth.vst3 inside it; for an application the target is
                                  // the bundle itself.
                                  if (to.filename() == "Synth")
                                      throw PublishRefused("You closed the password prompt",
                                                           "Retry and enter your password.", true);
                                  return swapStagedIntoPlace(from, to, {});
                              });
    ASSERT_EQ(moves.size(), 3u);
    // For a bundle target the mover is handed the bundle inside the staging folder, not the folder
    // as a whole.
    EXPECT_EQ(moves[0].first, paths.componentStagingDir({"Tool", "1.0", "", ""}) / "Tool.app");
    EXPECT_EQ(moves[0].second, home.dir.path() / "apps/Tool.app");
    EXPECT_EQ(outcomes[0].status, "installed");
    EXPECT_EQ(outcomes[1].status, "failed");
    EXPECT_EQ(outcomes[1].error, "You closed the password prompt");
    // PublishRefused is built from a headline, a hint and a retry flag. Those reach the outcome
    // unchanged, and the kind is added on the way.
    EXPECT_EQ(outcomes[1].errorKind, DownloadFailureKind::filesystem);
    EXPECT_EQ(outcomes[1].errorHint, "Retry and enter your password.");
    EXPECT_TRUE(outcomes[1].retryable);
    // Kit comes after the refused entry and is still installed, because run() leaves
    // `afterFailure` at goOn.
    EXPECT_EQ(outcomes[2].status, "installed");
}

TEST_F(StageTest, StoppingAfterAFailureLeavesTheLaterEntriesUnrun)
{
    kesp::HTTP::DownloadProgress progress;
    // Calls runStage directly, as run() offers no way to pass AfterFailure::stop. The status
    // callback is left empty, which runStage has to allow for.
    const auto outcomes = runStage(
        planStage(catalogue(), paths, currentTarget()), paths, {},
        [&](const fs::path& from, const fs::path& to)
        {
            if (to.filename() == "Synth")
                throw PublishRefused("Couldn't install to a system folder", "Retry.", false);
            return swapStagedIntoPlace(from, to, {});
        },
        &progress, AfterFailure::stop);
    // Two outcomes for three entries: the one behind the failure gets no outcome at all.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, "installed");
    EXPECT_EQ(outcomes[1].status, "failed");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Kit"));
    // Stopping after a failure must not set the caller's cancel flag, or a caller could not tell
    // it from a cancel by the user.
    EXPECT_FALSE(progress.cancel.load());
}

TEST_F(StageTest, CancelledDownloadEndsTheRun)
{
    kesp::HTTP::DownloadProgress progress;
    // Set before the run starts, so the first download already meets it.
    progress.cancel = true;
    const auto outcomes = run(catalogue(), {}, &progress);
    // The interrupted entry reports the cancel and the two behind it get no outcome, although
    // `afterFailure` says to go on.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].errorKind, DownloadFailureKind::cancelled);
    EXPECT_EQ(outcomes[0].error, "Download cancelled");
}

class DownloadTo : public ::testing::Test
{
protected:
    DownloadTo() { writeFile(home.dir.path() / "served/a.zip", std::string(300000, 'z')); }

    // Turns the expected exception into a value that a test can inspect. When nothing is thrown,
    // ADD_FAILURE marks the test as failed but does not leave the function, so an error still has
    // to be returned. Exceptions of other types pass through.
    DownloadError failure(const std::string& url, kesp::HTTP::DownloadProgress* progress = nullptr)
    {
        try
        {
            downloadTo(url, home.dir.path() / "out/a.zip", progress);
        }
        catch (const DownloadError& e)
        {
            return e;
        }
        ADD_FAILURE() << "the download succeeded";
        return DownloadError(DownloadFailureKind::unknown, "");
    }

    IsolatedHome home;
    HttpServer server{home.dir.path() / "served"};
};

TEST_F(DownloadTo, DownloadsAndReportsMissingFilesAtOnce)
{
    kesp::HTTP::DownloadProgress progress;
    // Nothing in this test creates out/deep, so downloadTo has to make the missing folders.
    downloadTo(server.url("a.zip"), home.dir.path() / "out/deep/a.zip", &progress);
    EXPECT_EQ(readFile(home.dir.path() / "out/deep/a.zip"), std::string(300000, 'z'));
    // The counter is in bytes and must end at the full size of the file.
    EXPECT_EQ(progress.downloaded.load(), 300000);

    const auto start = std::chrono::steady_clock::now();
    const auto error = failure(server.url("missing.zip"));
    // A retried 404 would go through all five back-offs, seconds in all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(error.kind, DownloadFailureKind::notFound);
    EXPECT_EQ(error.headline, "This build is no longer available");
    // The detail carries the status and the URL, which the user's headline leaves out.
    EXPECT_EQ(error.detail, "HTTP 404 for " + server.url("missing.zip"));
}

TEST_F(DownloadTo, SimulatedFailuresThenTheRealDownload)
{
    // Two simulated timeouts come first and the third attempt is real. The last argument lets
    // setenv replace an existing value, which the later calls in this test depend on.
    setenv("OSTREL_DOWNLOAD_SIMULATE", "timeout:2", 1);
    const auto start = std::chrono::steady_clock::now();
    downloadTo(server.url("a.zip"), home.dir.path() / "out/a.zip", nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    // The shortest waits are 375 and 750 ms, which add up to 1125. No upper limit is checked, as a
    // busy machine may take longer.
    EXPECT_GE(took, std::chrono::milliseconds(1125)); // 500 and 1000 ms, each less at most a quarter
    EXPECT_EQ(fs::file_size(home.dir.path() / "out/a.zip"), 300000u);

    // Kinds that retrying cannot mend fail at the first attempt, in the user's words.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"notFound", "This build is no longer available \u2014 Check for updates to get the current build."},
        {"accessDenied",
         "The download was refused \u2014 Sign in again or check your subscription, then retry."},
        {"tlsError",
         "Couldn't establish a secure connection \u2014 Check your date/time and any VPN or proxy, "
         "then retry."},
        {"diskFull", "Your disk is full \u2014 Free up disk space, then retry."},
        {"filesystem", "Couldn't save the download \u2014 Close other Ostrel apps and retry."},
        {"cancelled", "Download cancelled \u2014 Retry when you're ready."},
        {"unknown", "The download failed \u2014 Retry, or check for updates if it keeps failing."},
    };
    for (const auto& [kind, text] : failures)
    {
        SCOPED_TRACE(kind);
        setenv("OSTREL_DOWNLOAD_SIMULATE", kind.c_str(), 1);
        const auto error = failure(server.url("a.zip"));
        // The word given to the simulation must come back from toString, so both have to use the
        // same names for the kinds.
        EXPECT_EQ(toString(error.kind), kind);
        EXPECT_EQ(std::string(error.what()), text);
    }
    // A count of zero simulates no failure, so the first attempt is the real download.
    setenv("OSTREL_DOWNLOAD_SIMULATE", "offline:0", 1);
    EXPECT_NO_THROW(downloadTo(server.url("a.zip"), home.dir.path() / "out/b.zip", nullptr));
}

TEST_F(DownloadTo, CancelDuringBackOffEndsWithinFiftyMilliseconds)
{
    // This kind is retried, so the first failure leads into a back-off instead of ending the
    // download.
    setenv("OSTREL_DOWNLOAD_SIMULATE", "serverError", 1);
    kesp::HTTP::DownloadProgress progress;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller(
        [&]
        {
            // With at most a quarter taken off, the first wait lasts 375 ms or more, so 200 ms
            // falls inside it even at its shortest.
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // inside the first 500 ms wait
            cancelledAt = std::chrono::steady_clock::now();
            progress.cancel = true;
        });
    const auto error = failure(server.url("a.zip"), &progress);
    // Taken before the join, so that ending the thread does not count. `cancelledAt` may be read
    // only after the join, because the other thread writes it.
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(error.kind, DownloadFailureKind::cancelled);
    // Waiting out the back-off would take 300 ms more; the rest is slack for a busy machine.
    EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(50 + 150));
}

TEST_F(DownloadTo, RefusedConnectionIsATransientNetworkFailure)
{
    // Nothing listens on the server's port once it is gone.
    const std::string url = [&]
    {
        // Declared before the server so that it is destroyed after it: the server stops first,
        // then its folder is deleted. Only the URL string leaves the lambda.
        kesp::Testing::TemporaryFolder other;
        HttpServer gone(other.path());
        return gone.url("a.zip");
    }();

    // The transport's own words for the refusal classify as a dropped connection, which is retried.
    kesp::HTTP::Request request(url);
    // Goes to the transport directly, without the retries, to obtain its raw error text.
    const auto response = kesp::HTTP::downloadToFile(request, (home.dir.path() / "out/refused.zip").string());
    SCOPED_TRACE("transport said: " + response.error);
    ASSERT_FALSE(response.error.empty());
    EXPECT_EQ(classifyDownloadFailure(response.error, response.status),
              DownloadFailureKind::networkTransient);

    // So the download waits to try again instead of failing at once, and a cancel ends that wait.
    kesp::HTTP::DownloadProgress progress;
    std::thread canceller(
        [&]
        {
            // A local refusal comes back almost at once and the first wait lasts at least 375 ms,
            // so the flag is set during that wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            progress.cancel = true;
        });
    const auto error = failure(url, &progress);
    canceller.join();
    // Had the refusal been final, the kind would be networkTransient; "cancelled" shows that the
    // download was still waiting to try again.
    EXPECT_EQ(error.kind, DownloadFailureKind::cancelled);
}

} // namespace
} // namespace Ostrel::Packager
