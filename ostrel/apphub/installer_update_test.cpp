/*
 * Drives the hub's installer update from the announcement through download and digest check to the
 * opened file, and also its failures, its wait behind another operation and its end with the hub.
 * Tests announce a release with setManualUpdate, start it with runInstallerUpdate, and read the
 * outcome from the hub's state, the log and the recorded events. Opening goes through xdg-open to
 * a shell script the fixture registers; the script leaves behind the path it was given, so a test
 * can wait for that file or check that it is absent.
 */
#include "ostrel/apphub/app_hub_testing.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/apphub/installer_index.h"
#include "kesp/http/testing/peers.h"
#include "quor/json.h"

namespace ostrel::Testing
{
namespace
{

using analytics::Testing::EventRecorder;

// The desktop's default handler for the installer's type, found by xdg-open through a mimeapps.list as on a
// user's machine; its program writes the path it was given. The data home stays the hub tests' own.
class InstallerHandler
{
public:
    InstallerHandler()
    {
        const auto& root = folder.path();
        fs::create_directories(root / "config");
        fs::create_directories(root / "system/applications");
        const auto script = root / "open-installer";
        // The script writes to "part" and then renames it, so a test that polls for "opened" never
        // reads a half-written path.
        Ostrel::Packager::Testing::writeFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (root / "part").string() +
                                                         "'\nmv '" + (root / "part").string() + "' '" +
                                                         opened().string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        // The desktop file offers the script for application/octet-stream and mimeapps.list names
        // it the default, so the two must agree on the file name and the type.
        Ostrel::Packager::Testing::writeFile(root / "system/applications/ostrel-installer-test.desktop",
                                             "[Desktop Entry]\nType=Application\nName=Installer\nExec=" +
                                                 script.string() +
                                                 " %f\nMimeType=application/octet-stream;\n");
        Ostrel::Packager::Testing::writeFile(
            root / "config/mimeapps.list", "[Default Applications]\napplication/octet-stream=ostrel-installer-test.desktop\n");
        kesp::setEnvironmentVariable("XDG_CONFIG_HOME", (root / "config").string());
        kesp::setEnvironmentVariable("XDG_DATA_DIRS", (root / "system").string());
        // xdg-open asks the desktop's handler only when a display is named; nothing connects to it.
        if (kesp::getEnvironmentVariableOrEmpty("DISPLAY").empty())
            kesp::setEnvironmentVariable("DISPLAY", ":99");
    }
    // Holds the path of the installer that was opened. It exists only once the script has run, so
    // its absence shows that nothing was opened.
    fs::path opened() const { return folder.path() / "opened"; }

private:
    kesp::Testing::TemporaryFolder folder;
};

class InstallerUpdateTest : public HubTest
{
protected:
    InstallerUpdateTest()
    {
        Ostrel::Packager::Testing::writeFile(served() / "Ostrel-Setup-7.run",
                                             kesp::HTTP::Testing::makeContent(300 * 1024, 7));
        // What the server answers for "dir/": an installer without a name of its own.
        Ostrel::Packager::Testing::writeFile(served() / "dir/index.html",
                                             kesp::HTTP::Testing::makeContent(64 * 1024, 9));
    }

    // Without a digest the release carries the right one for the served file. An empty string is
    // passed on as it is and would mean an unverified download, so a test that wants a failure
    // gives 64 hex digits that don't match.
    InstallerRelease release(const std::string& file, std::optional<std::string> sha256 = std::nullopt,
                             int32_t generation = 7) const
    {
        return {"Faster everything", url(file), sha256 ? *sha256 : digest(file), generation};
    }

    HubManualUpdate manual() { return hub->getState().manualUpdate; }
    // True at either end of an attempt, so a wait doesn't hang when the update takes the wrong
    // turn; the caller still checks which end it was.
    bool finished()
    {
        const auto phase = manual().phase;
        return phase == "failed" || phase == "launching";
    }

    // Sets the environment before a test body runs, so the processes the hub starts later inherit
    // it.
    InstallerHandler handler;
    EventRecorder recorder;
};

TEST_F(InstallerUpdateTest, DownloadsVerifiesOpensTheInstallerAndQuitsAfterTheFlush)
{
    const int from = effectiveInstallerGeneration();
    hub->setManualUpdate(release("Ostrel-Setup-7.run"));
    // Another release, a withdrawal and a new announcement: the user was told once in this process.
    hub->setManualUpdate(release("Ostrel-Setup-7.run", std::nullopt, 8));
    hub->setManualUpdate(std::nullopt);
    EXPECT_FALSE(manual().required);
    hub->setManualUpdate(release("Ostrel-Setup-7.run"));
    // Comparing the JSON text checks all the fields at once: the withdrawal has left no trace in
    // the state, and the phase is back at "idle".
    EXPECT_EQ(Quor::toJsonText(manual()),
              Quor::toJsonText(HubManualUpdate{true, "Faster everything", "idle", ""}));
    // Generation 8 would log a different line, which this count can't see; the event list at the
    // end of the test rules it out.
    EXPECT_EQ(countInLog("[app-hub] manual update required — installer generation 7"), 1u);

    // The hub quits once the installer is open, which ends this loop.
    kesp::Apps::run(
        [&]
        {
            // The second call comes while the first update is under way and must do nothing: one
            // "opening installer" line and one started event are expected below.
            hub->runInstallerUpdate();
            hub->runInstallerUpdate();
        });
    // The handler is started detached and may finish after the hub has quit.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(handler.opened()); }, std::chrono::seconds(60)));
    const fs::path opened = Ostrel::Packager::Testing::readFile(handler.opened());
    EXPECT_EQ(opened.filename(), "Ostrel-Setup-7.run");
    // The download lands in installer-updates/<digits>/Ostrel-Setup-7.run: a directory with a
    // numeric name for the download, and the file name taken from the address.
    EXPECT_EQ(opened.parent_path().parent_path(), paths.root / "installer-updates");
    EXPECT_EQ(opened.parent_path().filename().string().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(kesp::Testing::sha256sum(opened), digest("Ostrel-Setup-7.run"));
    EXPECT_EQ(manual().phase, "launching");
    EXPECT_EQ(countInLog("[app-hub] opening installer: " + opened.string()), 1u);
    EXPECT_EQ(countInLog("[app-hub] installer opened — quitting for the update"), 1u);
    const std::string generations =
        "{\"from_generation\":" + std::to_string(from) + ",\"to_generation\":7}";
    EXPECT_EQ(describe(recorder.events()),
              (std::vector<std::string>{"manual_update_required " + generations,
                                        "manual_update_started " + generations}));
}

// With no last segment in the address there is no file name to take, so the fixed name is used.
// The digest is that of dir/index.html, the file the server sends for the directory.
TEST_F(InstallerUpdateTest, AnInstallerAddressEndingInASlashIsSavedAsOstrelSetup)
{
    hub->setManualUpdate(InstallerRelease{"Faster everything", url("dir/"), digest("dir/index.html"), 7});
    kesp::Apps::run([&] { hub->runInstallerUpdate(); });
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(handler.opened()); }, std::chrono::seconds(60)));
    const fs::path opened = Ostrel::Packager::Testing::readFile(handler.opened());
    EXPECT_EQ(opened.filename(), "Ostrel-Setup");
    EXPECT_EQ(kesp::Testing::sha256sum(opened), digest("dir/index.html"));
}

TEST_F(InstallerUpdateTest, FailuresLeaveThePhaseFailedWithTheTextForThePage)
{
    // The same digest in capitals must fail, as the comparison is case-sensitive. The cast is
    // needed because toupper is undefined for negative char values.
    auto upper = digest("Ostrel-Setup-7.run");
    for (auto& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case
    {
        const char* name;
        std::string file;
        std::string sha256;
        std::string error;
    };
    const Case cases[] = {
        {"not found", "Ostrel-Setup-9.run", std::string(64, 'a'),
         "This build is no longer available \u2014 Check for updates to get the current build."},
        {"wrong digest", "Ostrel-Setup-7.run", std::string(64, 'a'), "The downloaded installer failed verification"},
        {"upper-case digest", "Ostrel-Setup-7.run", upper, "The downloaded installer failed verification"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new release while the last attempt failed keeps "failed" until the user tries again.
        hub->setManualUpdate(release(c.file, c.sha256));
        // Log and recorder run on through all the cases, so only differences count: the last two
        // share an error text, and its line count goes from 0 to 1 to 2. The announcement's event
        // comes before the first reading, so each attempt adds exactly two, started and failed: 1
        // to 3, 3 to 5, 5 to 7.
        const size_t eventsBefore = recorder.events().size();
        const size_t failedLines = countInLog("[app-hub] manual update failed: " + c.error);
        hub->runInstallerUpdate();
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return finished(); }, std::chrono::seconds(120)));
        drainPosted();
        EXPECT_EQ(Quor::toJsonText(manual()),
                  Quor::toJsonText(HubManualUpdate{true, "Faster everything", "failed", c.error}));
        EXPECT_EQ(countInLog("[app-hub] manual update failed: " + c.error), failedLines + 1);
        const auto events = describe(recorder.events());
        ASSERT_EQ(events.size(), eventsBefore + 2);
        EXPECT_EQ(events.back(), "manual_update_failed {\"error\":\"" + c.error + "\",\"from_generation\":" +
                                     std::to_string(effectiveInstallerGeneration()) + ",\"to_generation\":7}");
        hub->setManualUpdate(release(c.file, c.sha256));
        EXPECT_EQ(manual().phase, "failed");
        EXPECT_FALSE(fs::exists(handler.opened()));
    }
}

TEST_F(InstallerUpdateTest, WaitsBehindARunningPassAndTheNextSweepRunsOnlyIt)
{
    // Synth is outdated; the queued installer update goes first all the same.
    preinstall({synth("1.0")});
    configureQuietly({synth("2.0")});
    // The wrong digest ends the attempt in "failed", so the test can look at the hub afterwards
    // instead of having it open the installer and quit.
    hub->setManualUpdate(release("Ostrel-Setup-7.run", std::string(64, 'b')));
    // Makes the hub look busy with Synth without a real installation, so the installer update is
    // queued and its phase stays "idle".
    hub->setOperation("Synth", "extracting", "", Ostrel::Packager::DownloadFailureKind::unknown, "", false);
    hub->runInstallerUpdate();
    EXPECT_EQ(countInLog("[app-hub] installer update queued behind 'Synth'"), 1u);
    EXPECT_EQ(manual().phase, "idle");

    // The sweep is what starts the queued update, and the phase is already "downloading" when the
    // call returns.
    hub->setOperation("", "idle", "", Ostrel::Packager::DownloadFailureKind::unknown, "", false);
    hub->updateOutdatedProducts();
    EXPECT_EQ(manual().phase, "downloading");
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return finished(); }, std::chrono::seconds(120)));
    EXPECT_EQ(manual().error, "The downloaded installer failed verification");
    // The sweep gave way to the installer update: no product operation was started and Synth
    // wasn't even reported as outdated.
    EXPECT_EQ(hub->getState().operation.phase, "idle");
    EXPECT_EQ(countInLog("is outdated or missing a plug-in"), 0u);
}

// Covers both ways of having no required update, never announced and withdrawn. The announcement
// still records its own event, but no started event follows and no download directory is made.
TEST_F(InstallerUpdateTest, NothingHappensWithoutARequiredUpdate)
{
    hub->runInstallerUpdate();
    hub->setManualUpdate(release("Ostrel-Setup-7.run"));
    hub->setManualUpdate(std::nullopt);
    hub->runInstallerUpdate();
    drainPosted();
    EXPECT_EQ(manual().phase, "idle");
    EXPECT_FALSE(fs::exists(paths.root / "installer-updates"));
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"manual_update_required"});
}

TEST_F(InstallerUpdateTest, DestroyingTheHubStopsTheDownloadAndOpensNothing)
{
    // A throttled server, so the download is surely under way when the hub goes.
    kesp::HTTP::Testing::NginxServer slow(served().string(), "64k");
    Ostrel::Packager::Testing::writeFile(served() / "big.run", kesp::HTTP::Testing::makeContent(64 << 20, 3));
    hub->setManualUpdate(InstallerRelease{"Big", slow.url("/limited/big.run"), std::string(64, 'c'), 7});
    hub->runInstallerUpdate();
    // The directory appears once the update has begun its work, so the hub is destroyed in the
    // middle of it and not before.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(paths.root / "installer-updates"); }));
    hub.reset();
    // Runs whatever the download had posted before the hub went; none of it may still open the
    // installer.
    drainPosted();
    EXPECT_FALSE(fs::exists(handler.opened()));
    EXPECT_EQ(countInLog("[app-hub] opening installer"), 0u);
}

} // namespace
} // namespace ostrel::Testing
