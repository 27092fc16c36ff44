/*
 * Checks the hub's self-update from the bare decision up to a whole command-line pass. The first
 * tests run tables through decideSelfUpdate, releaseOf and sameRelease without a server. The
 * SelfUpdateTest fixture then zips real bundles, serves them on loopback and publishes them in a
 * channel manifest; two tests call stageSelf in this process, and the others start a separate
 * driver program whose environment points into the fixture's folder. Those compare the exit code
 * and the printed lines, and the version read from the bundle on disk shows what was really
 * replaced.
 */
#include "ostrel/apphub/self_update.h"

#include "kesp/core/files.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/packager_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::Testing
{
namespace
{

namespace fs = std::filesystem;
using hub::SelfUpdateVerdict;
using Ostrel::Packager::ComponentInfo;
using Ostrel::Packager::ComponentVariant;
using Ostrel::Packager::ResolvedComponent;

// The URL is built from the version, so the test can rebuild the expected component from a version
// alone. Nothing is fetched from it.
ComponentVariant variant(const std::string& platform, const std::string& version)
{
    return {platform, "x64", version, "http://127.0.0.1:9/hub-" + version + ".zip", std::string(64, 'd'),
            1,        ""};
}

// Each row sets up one running copy and one list of published variants, and expects a verdict
// together with the component to install.
TEST(DecideSelfUpdate, OnlyTheInstalledHubWithAVersionMovesToWhatIsPublished)
{
    const kesp::Testing::TemporaryFolder folder;
    const auto installed = folder.path() / "Applications/Ostrel.app";
    // Has no Contents/Info.json, so rows that run this bundle fall back to the version given as
    // running.
    fs::create_directories(installed);
    fs::create_directories(folder.path() / "build/Ostrel.app");
    // A second path to the same bundle: the paths differ as text, so the row using it passes by
    // file identity alone.
    fs::create_symlink(installed, folder.path() / "Ostrel.app");
    const auto replaced = folder.path() / "Replaced/Ostrel.app";
    // Names its own version, which must win over the running one in the two rows that use it.
    Ostrel::Packager::Testing::writeFile(replaced / "Contents/Info.json", R"({"version": "2.1"})");

    struct Case
    {
        const char* name;
        fs::path running;
        std::optional<fs::path> installedHub;
        std::string version;
        std::vector<ComponentVariant> published;
        SelfUpdateVerdict verdict;
        // Empty when no component is expected, as with the verdicts other than updateAvailable.
        std::string toVersion;
    };
    // The mac build has the higher version, so choosing by version instead of platform would give
    // "9.0" and fail the rows that expect "2.1".
    const std::vector<ComponentVariant> newer{variant("mac", "9.0"), variant("linux", "2.1")};
    // The rows run from who may update, through missing versions and builds, to how versions
    // compare. In the last two the bundle names 2.1: with 2.0-9d41a7c running and 2.1 published it
    // is up to date, and with 2.1 running and 2.0 published it moves back to 2.0.
    const Case cases[] = {
        {"OstrelHub anywhere", "/somewhere/OstrelHub.app", std::nullopt, "2.0", newer,
         SelfUpdateVerdict::updateAvailable, "2.1"},
        {"OstrelHub without a bundle", "/somewhere/OstrelHub", installed, "2.0", newer,
         SelfUpdateVerdict::updateAvailable, "2.1"},
        {"the installed path", installed, installed, "2.0", newer, SelfUpdateVerdict::updateAvailable, "2.1"},
        {"a link to it", folder.path() / "Ostrel.app", installed, "2.0", newer,
         SelfUpdateVerdict::updateAvailable, "2.1"},
        {"another copy", folder.path() / "build/Ostrel.app", installed, "2.0", newer,
         SelfUpdateVerdict::notInstalledHub, ""},
        {"nothing installed", folder.path() / "build/Ostrel.app", std::nullopt, "2.0", newer,
         SelfUpdateVerdict::notInstalledHub, ""},
        {"no bundle", "", installed, "2.0", newer, SelfUpdateVerdict::notInstalledHub, ""},
        {"case matters", "/somewhere/ostrelhub.app", std::nullopt, "2.0", newer,
         SelfUpdateVerdict::notInstalledHub, ""},
        {"no version", installed, installed, "", newer, SelfUpdateVerdict::noBakedVersion, ""},
        {"no build for this platform",
         installed,
         installed,
         "2.0",
         {variant("mac", "2.1")},
         SelfUpdateVerdict::noVariant,
         ""},
        {"a build without a version",
         installed,
         installed,
         "2.0",
         {variant("linux", "")},
         SelfUpdateVerdict::noVariant,
         ""},
        {"the same version",
         installed,
         installed,
         "2.0",
         {variant("linux", "2.0")},
         SelfUpdateVerdict::upToDate,
         ""},
        {"an older one",
         installed,
         installed,
         "2.0",
         {variant("linux", "1.9")},
         SelfUpdateVerdict::updateAvailable,
         "1.9"},
        {"the same release, built", installed, installed, "2.0-9d41a7c", {variant("linux", "2.0")},
         SelfUpdateVerdict::upToDate, ""},
        {"the same release, another build", installed, installed, "2.0-9d41a7c", {variant("linux", "2.0-1c2e3f4")},
         SelfUpdateVerdict::upToDate, ""},
        {"a pre-release is another release", installed, installed, "2.0-9d41a7c", {variant("linux", "2.0-1")},
         SelfUpdateVerdict::updateAvailable, "2.0-1"},
        {"the next date-stamped pre-release", installed, installed, "2.0-20261217",
         {variant("linux", "2.0-20261218")}, SelfUpdateVerdict::updateAvailable, "2.0-20261218"},
        {"the same date-stamped pre-release", installed, installed, "2.0-20261217",
         {variant("linux", "2.0-20261217")}, SelfUpdateVerdict::upToDate, ""},
        // The bundle was replaced under the running hub: the next start runs what is published.
        {"a bundle already naming it", replaced, replaced, "2.0-9d41a7c", newer, SelfUpdateVerdict::upToDate, ""},
        {"a bundle naming another", replaced, replaced, "2.1", {variant("linux", "2.0")},
         SelfUpdateVerdict::updateAvailable, "2.0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        hub::SelfUpdateContext context;
        context.runningVersion = c.version;
        context.runningApp = c.running;
        context.installedHub = c.installedHub;
        ComponentInfo pin;
        pin.name = "Ostrel";
        pin.kind = "hub";
        // Puts the published variants straight into the pin, as the worker does after it has
        // fetched the manifest.
        pin.variants = c.published;
        const auto decision = hub::decideSelfUpdate(pin, context);
        EXPECT_EQ(decision.verdict, c.verdict);
        // Compared in the other verdicts too, so a decision that offers nothing must also leave
        // its component empty.
        const ResolvedComponent expected =
            c.toVersion.empty()
                ? ResolvedComponent{}
                : ResolvedComponent{"Ostrel", c.toVersion, "http://127.0.0.1:9/hub-" + c.toVersion + ".zip",
                                    std::string(64, 'd')};
        EXPECT_EQ(decision.component, expected);
    }
}

// Pairs of a version and the release expected from it. The rows with "a" repeated sit on the upper
// limit: forty letters are still a commit and are cut, one more is not and stays.
TEST(ReleaseOf, LeavesOutOnlyABuildSuffix)
{
    // "1.0-deadbeefz" is long enough but ends in a letter that is not hexadecimal, and "beta.1"
    // fails for the same reason, so both suffixes stay part of the release.
    const std::pair<const char*, const char*> cases[] = {
        {"2.2.0-9d41a7c", "2.2.0"},
        {"2.2.0-9D41A7C", "2.2.0"},
        {"2.2.0", "2.2.0"},
        {"2.3.0-1", "2.3.0-1"},
        {"2.3.0-beta.1", "2.3.0-beta.1"},
        {"1.0+build.5", "1.0"},
        {"1.0-rc.1+9d41a7c", "1.0-rc.1"},
        {"1.0-deadbeefz", "1.0-deadbeefz"},
        // Digits alone are a number or a date, whatever their length: pre-releases.
        {"2.3.0-20261217", "2.3.0-20261217"},
        {"2.3.0-1234567", "2.3.0-1234567"},
        {"2.3.0-1234567890123456789012345678901234567890", "2.3.0-1234567890123456789012345678901234567890"},
        // Too short or too long for a commit.
        {"1.0-abc123", "1.0-abc123"},
        {"1.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"1.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1.0"},
        {"", ""},
    };
    for (const auto& [version, release] : cases)
        EXPECT_EQ(hub::releaseOf(version), release) << version;
}

// Covers builds of one release against releases that merely look alike, such as two date stamps
// one day apart.
TEST(ReleaseOf, VersionsNameTheSameReleaseOnlyWhenTheyDifferByTheirBuildsAlone)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool same;
    };
    // "2.2.0+5" and "2.2.0-9d41a7c" carry different kinds of build suffix and still meet at
    // "2.2.0", while "2.3.0-1" keeps its suffix and so differs from "2.3.0".
    const Case cases[] = {
        {"2.2.0", "2.2.0-9d41a7c", true},
        {"2.2.0-9d41a7c", "2.2.0-1c2e3f4", true},
        {"2.2.0+5", "2.2.0-9d41a7c", true},
        {"2.3.0-20261217", "2.3.0-20261218", false},
        {"2.3.0-20261217", "2.3.0", false},
        {"2.3.0-1", "2.3.0-2", false},
        {"2.3.0-1", "2.3.0", false},
        {"2.3.0-rc.1+9d41a7c", "2.3.0-rc.1", true},
        {"2.3.0-rc.1", "2.3.0-rc.2", false},
        {"1.0", "1.0.0", false},
        {"2.2.0", "2.2.1-9d41a7c", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(hub::sameRelease(c.a, c.b), c.same);
        // The answer must not depend on which version is the installed one.
        EXPECT_EQ(hub::sameRelease(c.b, c.a), c.same);
    }
}

// Archives of an "OstrelHub.app" bundle on a loopback server, the hub's install layout in a home of its own
// and the bundle that is running: version 2.0, in the folder that stands for the applications folder.
class SelfUpdateTest : public ::testing::Test
{
protected:
    // Builds one archive for each version and leaves a 2.0 bundle in place as the running one. No
    // channel manifest is written here: each test that runs the driver publishes its own.
    SelfUpdateTest()
    {
        for (const char* version : {"2.0", "2.1"})
        {
            const auto bundle = folder.path() / "tree" / version / "OstrelHub.app";
            writeInfo(bundle, version);
            // Zips the parent folder, so that "OstrelHub.app" itself is the entry at the top of
            // the archive.
            Ostrel::Packager::Testing::zipFolder(bundle.parent_path(),
                                                 served() / ("hub-" + std::string(version) + ".zip"));
        }
        writeInfo(running(), "2.0");
        // The entry has no variants, so a build can be found only through the channel's manifest.
        Ostrel::Packager::Testing::writeFile(
            embeddedManifest(),
            R"({"components": [{"name": "Ostrel", "kind": "hub", "channel": "stable"}]})");
    }

    fs::path served() const { return folder.path() / "served"; }
    // Its parent serves as the applications folder of the layout in the tests that call stageSelf,
    // which needs the target to lie directly in such a folder.
    fs::path running() const { return folder.path() / "apps/OstrelHub.app"; }
    fs::path embeddedManifest() const { return folder.path() / "embedded.json"; }
    // Lies under the XDG_DATA_HOME that run() hands to the driver, so this is where the driver's
    // marker is looked for.
    fs::path installRoot() const { return folder.path() / "data/Ostrel"; }
    // Read from the bundle on disk each time, so it tells whether a staging replaced it, whatever
    // the driver printed.
    std::string runningVersion() const { return hub::bundleVersionOf(running()); }
    // A bundle's description, naming its version as the maker's bundles do.
    static void writeInfo(const fs::path& bundle, const std::string& version)
    {
        Ostrel::Packager::Testing::writeFile(bundle / "Contents/Info.json",
                                             R"({"name": "Ostrel", "version": ")" + version + R"("})");
    }
    // Taken from the served file itself, so an archive published with it passes the digest check.
    std::string digest(const std::string& archive) const
    {
        return kesp::Testing::sha256sum(served() / archive);
    }

    // The channel's manifest publishing `archive` as `version` with that digest.
    void publish(const std::string& version, const std::string& url, const std::string& sha256) const
    {
        // Version, URL and digest are independent here, which lets a test publish an archive under
        // a wrong version or with a wrong digest.
        Ostrel::Packager::Testing::writeFile(
            served() / "hub.json", R"({"components": [{"name": "Ostrel", "kind": "hub", "variants": [)"
                                   R"({"platform": "linux", "arch": "x64", "version": ")" +
                                       version + R"(", "archiveUrl": ")" + url + R"(", "sha256": ")" +
                                       sha256 + R"("}]}]})");
    }
    void publish(const std::string& version) const
    {
        // The matching case: the archive of that version with its true digest.
        publish(version, server.url("hub-" + version + ".zip"), digest("hub-" + version + ".zip"));
    }

    // The driver as a terminal runs it, in this test's home and without a display.
    kesp::Testing::ProgramRun run(const std::string& pass, const std::string& timeoutMs,
                                  const std::string& version = "2.0", const std::string& manifestUrl = "",
                                  const fs::path& bundle = {})
    {
        // Sends home, data, cache and configuration into the temporary folder, so the driver works
        // on this test's files and not on the user's.
        std::vector<std::string> environment = {
            "HOME=" + (folder.path() / "home").string(),
            "XDG_DATA_HOME=" + (folder.path() / "data").string(),
            "XDG_CACHE_HOME=" + (folder.path() / "cache").string(),
            "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
            "KESP_HEADLESS=1",
            "PATH=" + std::string(std::getenv("PATH")),
            "OSTREL_HUB_MANIFEST_URL=" + (manifestUrl.empty() ? server.url("hub.json") : manifestUrl),
            "SELF_UPDATE_DRIVER_MANIFEST=" + embeddedManifest().string(),
        };
        // Left out altogether when empty, which is how the row without a baked version is made.
        if (!version.empty())
            environment.push_back("SELF_UPDATE_DRIVER_VERSION=" + version);
        // The sanitizers' settings reach the driver as they reach this test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        // An empty `bundle` stands for the fixture's running one.
        return kesp::Testing::runToEnd(
            {SELF_UPDATE_DRIVER_PATH, pass, timeoutMs, (bundle.empty() ? running() : bundle).string()},
            environment);
    }

    // The line the channel resolution writes before the pass.
    std::string channelLine(const std::string& url = "") const
    {
        // Must be given the same URL argument as run(), since both replace an empty one by the
        // served "hub.json".
        return "[channel] " + (url.empty() ? server.url("hub.json") : url) + " (OSTREL_HUB_MANIFEST_URL)\n";
    }

    // These three depend on their order: members are initialised as declared, so the temporary
    // folder exists before "served" is made in it, and that exists before the server is given it.
    // The constructor's body, which fills the folder, runs after them.
    kesp::Testing::TemporaryFolder folder;
    bool made = fs::create_directories(served());
    Ostrel::Packager::Testing::HttpServer server{served()};
};

// Calls stageSelf directly, first for an update that works and then for two that must change
// nothing.
TEST_F(SelfUpdateTest, StagingReplacesTheBundleWritesTheMarkerAndEmptiesTheScratch)
{
    const Ostrel::Packager::Testing::IsolatedHome home;
    // The second field is the folder that holds the running bundle, so the target lies directly in
    // a folder of this layout.
    const Ostrel::Packager::Paths paths{home.installRoot(), running().parent_path(), "", "", ""};
    std::vector<std::string> statuses;
    const auto onStatus = [&](const std::string& name, const std::string& status)
    { statuses.push_back(name + " " + status); };
    const ResolvedComponent update{"Ostrel", "2.1", server.url("hub-2.1.zip"), digest("hub-2.1.zip")};

    EXPECT_TRUE(hub::stageSelf(update, running(), paths, onStatus, nullptr));
    EXPECT_EQ(runningVersion(), "2.1");
    // All four statuses arrive here; the command-line pass prints three of them and drops
    // "installed".
    EXPECT_EQ(statuses, (std::vector<std::string>{"Ostrel downloading", "Ostrel verifying",
                                                  "Ostrel extracting", "Ostrel installed"}));
    const auto marker = Ostrel::Packager::loadComponentMarker(home.installRoot() / "installed/Ostrel.json");
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, update);
    // The folders themselves stay, and only their contents are gone.
    for (const char* scratch : {"self-update/cache", "self-update/staging"})
    {
        SCOPED_TRACE(scratch);
        EXPECT_TRUE(fs::is_empty(home.installRoot() / scratch));
    }
    // The marker belongs under the real root. One below the scratch root would mean that the
    // changed root had been used for it too.
    EXPECT_FALSE(fs::exists(home.installRoot() / "self-update/installed/Ostrel.json"));

    // A wrong digest, and a bundle outside the layout, leave what is there.
    auto corrupt = update;
    corrupt.version = "2.2";
    // Well formed but not the archive's digest, so the download succeeds and the verification
    // fails.
    corrupt.sha256 = std::string(64, 'a');
    EXPECT_FALSE(hub::stageSelf(corrupt, running(), paths, {}, nullptr));
    auto elsewhere = update;
    elsewhere.version = "2.3";
    // The target's parent is the temporary folder itself, not its "apps" folder, so it lies
    // outside the layout although the archive is good.
    EXPECT_FALSE(hub::stageSelf(elsewhere, folder.path() / "OstrelHub.app", paths, {}, nullptr));
    EXPECT_EQ(runningVersion(), "2.1");
    EXPECT_FALSE(fs::exists(folder.path() / "OstrelHub.app"));
    // Neither failure may touch the marker, which goes on describing the bundle that is really
    // installed.
    EXPECT_EQ(Ostrel::Packager::loadComponentMarker(home.installRoot() / "installed/Ostrel.json"), update);
    EXPECT_TRUE(fs::is_empty(home.installRoot() / "self-update/cache"));
}

// Sets marker and bundle at odds, then archive and published version, and expects the bundle's own
// version to decide both times.
TEST_F(SelfUpdateTest, TheBundleNotTheMarkerSaysWhatStagingDid)
{
    const Ostrel::Packager::Testing::IsolatedHome home;
    const Ostrel::Packager::Paths paths{home.installRoot(), running().parent_path(), "", "", ""};
    const ResolvedComponent update{"Ostrel", "2.1", server.url("hub-2.1.zip"), digest("hub-2.1.zip")};

    // The marker in the user's folder claims the update while the bundle is still the old one.
    Ostrel::Packager::saveComponentMarker(update, home.installRoot() / "installed/Ostrel.json");
    // The return value alone would not show it: the version checked next proves that the bundle
    // was replaced and the marker not believed.
    EXPECT_TRUE(hub::stageSelf(update, running(), paths, {}, nullptr));
    EXPECT_EQ(runningVersion(), "2.1");

    // An archive whose bundle is not the release it was published as: refused before it replaces anything.
    const ResolvedComponent mislabelled{"Ostrel", "2.2", server.url("hub-2.0.zip"), digest("hub-2.0.zip")};
    // The digest is that of the archive, so the version inside is the one thing wrong: published
    // as 2.2, the bundle names 2.0.
    EXPECT_FALSE(hub::wasRefused(paths, mislabelled));
    EXPECT_FALSE(hub::stageSelf(mislabelled, running(), paths, {}, nullptr));
    EXPECT_EQ(runningVersion(), "2.1");
    // The old marker names 2.1 and not the refused 2.2, so staging had no reason to remove it.
    EXPECT_EQ(Ostrel::Packager::loadComponentMarker(home.installRoot() / "installed/Ostrel.json"), update);
    EXPECT_TRUE(hub::wasRefused(paths, mislabelled));
    // The same release published anew, or another one, is not the refused build.
    auto republished = mislabelled;
    // The version stays and the digest alone changes, which is enough for a new build.
    republished.sha256 = digest("hub-2.1.zip");
    auto next = mislabelled;
    next.version = "2.3";
    EXPECT_FALSE(hub::wasRefused(paths, republished));
    EXPECT_FALSE(hub::wasRefused(paths, next));
}

// Published as 3.0, the archive holds a bundle naming 2.1: the first start refuses it with one line, later
// starts neither download nor replace it, and a build published after it is staged.
TEST_F(SelfUpdateTest, AMislabelledBuildIsRefusedOnceUntilAnotherIsPublished)
{
    publish("3.0", server.url("hub-2.1.zip"), digest("hub-2.1.zip"));
    const std::string refusal = "names version 2.1 \u2014 refused until another is published";
    // Three separate processes, so the refusal can reach the second and third only through the
    // record on disk.
    for (int start = 1; start <= 3; ++start)
    {
        SCOPED_TRACE(start);
        const auto outcome = run("ensure", "120000");
        EXPECT_EQ(runningVersion(), "2.0");
        if (start == 1)
        {
            // The first start has to download the archive to find the wrong version, and so ends
            // as a failed staging.
            EXPECT_EQ(outcome.code, 2);
            EXPECT_NE(outcome.out.find(refusal), std::string::npos) << outcome.out;
            // The first and the last place found are the same, so the line occurs exactly once.
            EXPECT_EQ(outcome.out.find(refusal), outcome.out.rfind(refusal));
            const std::string verdict = "self-update failed\n";
            EXPECT_EQ(outcome.out.substr(outcome.out.size() - verdict.size()), verdict);
        }
        else
        {
            EXPECT_EQ(outcome.code, 0);
            // The whole output is compared: an "updating" or "downloading" line would show that
            // the build was fetched again.
            EXPECT_EQ(outcome.out, channelLine() + "Ostrel 3.0 was refused: its bundle names another version "
                                                   "\u2014 keeping 2.0\n");
        }
        EXPECT_EQ(outcome.err, "");
    }
    // The record describes 3.0, so this build does not match it and is staged in the ordinary way.
    publish("2.1");
    const auto outcome = run("ensure", "120000");
    EXPECT_EQ(outcome.code, 0) << outcome.out;
    EXPECT_EQ(runningVersion(), "2.1");
}

// One row for each way a pass ends without staging anything: refused by the context, checked,
// already current, or stopped by a failed fetch.
TEST_F(SelfUpdateTest, TheCommandLinePassAnswersWithItsCodeAndLines)
{
    publish("2.1");
    // Its stem is "Ostrel" and it is not an installed hub, so the driver takes it for another
    // copy.
    const auto other = folder.path() / "build/Ostrel.app";
    fs::create_directories(other);
    // Already names the published 2.1, which makes the two rows that run it up to date.
    const auto current = folder.path() / "current/OstrelHub.app";
    writeInfo(current, "2.1");
    struct Case
    {
        const char* name;
        std::string pass;
        std::string version;
        std::string manifestUrl;
        fs::path bundle;
        int code;
        std::string out;
        std::string err;
    };
    // In the row with a build suffix the line shows the running version in full, although the
    // comparison left the suffix out.
    const Case cases[] = {
        {"no version",
         "ensure",
         "",
         "",
         {},
         2,
         "",
         "error: this build bakes no version \u2014 refusing to self-update\n"},
        {"another copy", "ensure", "2.0", "", other, 0,
         "not the installed Ostrel \u2014 skipping self-update\n", ""},
        {"check", "check", "2.0", "", {}, 1, "Ostrel 2.0 -> 2.1 available\n", ""},
        {"up to date", "ensure", "2.1", "", current, 0, "Ostrel 2.1 is current\n", ""},
        {"up to date with a build suffix", "ensure", "2.1-9d41a7c", "", current, 0,
         "Ostrel 2.1-9d41a7c is current\n", ""},
        {"not published",
         "ensure",
         "2.0",
         server.url("served-elsewhere.json"),
         {},
         2,
         "",
         "error: Manifest fetch returned HTTP 404\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.pass, "120000", c.version, c.manifestUrl, c.bundle);
        EXPECT_EQ(outcome.code, c.code);
        // The channel line is expected in the rows that never fetch as well, because the
        // manifest's URL is resolved before the decision is taken.
        EXPECT_EQ(outcome.out, channelLine(c.manifestUrl) + c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
    // The check row found 2.1 available and still must not have installed it.
    EXPECT_EQ(runningVersion(), "2.0");
}

// The full successful pass, compared to the last character of its output.
TEST_F(SelfUpdateTest, AnEnsurePassStagesTheUpdateWithThreeStatusLines)
{
    publish("2.1");
    // A time-out of 0 waits however long the update takes.
    const auto outcome = run("ensure", "0");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    // There is no line for "installed": the closing line takes its place after the bundle on disk
    // was checked.
    EXPECT_EQ(outcome.out,
              channelLine() +
                  "updating Ostrel 2.0 -> 2.1\ndownloading\u2026\nverifying\u2026\nextracting\u2026\n"
                  "Ostrel updated to 2.1 \u2014 a running Ostrel picks it up on its next launch\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(runningVersion(), "2.1");
    // Found under the data folder given to the driver, at the real root and not below
    // "self-update".
    EXPECT_TRUE(fs::exists(installRoot() / "installed/Ostrel.json"));
}

TEST_F(SelfUpdateTest, WhatCannotBeStagedFailsThePass)
{
    struct Case
    {
        const char* name;
        std::string published; // the channel manifest's text; empty: one publishing 2.1 with a wrong digest
        std::string out;
    };
    // The first row stops after "verifying" because a wrong digest must keep the archive from
    // being extracted; the second ends before an update begins.
    const Case cases[] = {
        {"a wrong digest", "", "updating Ostrel 2.0 -> 2.1\ndownloading\u2026\nverifying\u2026\n"},
        {"no entry for the hub", R"({"components": [{"name": "Other", "kind": "app"}]})",
         "no published Ostrel build for this platform\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.published.empty())
            publish("2.1", server.url("hub-2.1.zip"), std::string(64, 'a'));
        else
            Ostrel::Packager::Testing::writeFile(served() / "hub.json", c.published);
        const auto outcome = run("ensure", "120000");
        EXPECT_EQ(outcome.code, 2);
        // The packager logs why the entry failed between the status lines and the verdict.
        EXPECT_EQ(outcome.out.rfind(channelLine() + c.out, 0), 0u) << outcome.out;
        // The row without an entry prints a single line after the channel line, so its expected
        // start is also its end.
        const std::string verdict = c.published.empty() ? "self-update failed\n" : c.out;
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - verdict.size()), verdict);
        // A failed staging is reported on standard output; standard error stays empty because
        // nothing was thrown out of the pass.
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_EQ(runningVersion(), "2.0");
}

// Ends a pass in the middle of its download and expects the cancel to leave the running bundle
// alone.
TEST_F(SelfUpdateTest, ATimeOutCancelsTheDownloadAndReportsItself)
{
    // A bundle that takes minutes through the throttled location.
    const auto bundle = folder.path() / "tree/big/OstrelHub.app";
    Ostrel::Packager::Testing::writeFile(bundle / "Contents/payload",
                                         kesp::HTTP::Testing::makeContent(16 << 20, 5));
    Ostrel::Packager::Testing::zipFolder(bundle.parent_path(), served() / "hub-big.zip");
    kesp::HTTP::Testing::NginxServer slow(served().string(), "64k");
    // The digest is right, so nothing but the time-out can end this update.
    publish("2.1", slow.url("/limited/hub-big.zip"), digest("hub-big.zip"));

    // Seconds past what reaching the download takes, and a fraction of what the download would.
    const auto outcome = run("ensure", "5000");
    EXPECT_EQ(outcome.code, 3) << outcome.out;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // allows further lines after it.
    EXPECT_EQ(outcome.out.rfind(channelLine() + "updating Ostrel 2.0 -> 2.1\ndownloading\u2026\n", 0), 0u)
        << outcome.out;
    // 5000 ms divided by 1000 gives the "5s" of the message, printed after the worker was
    // cancelled and joined.
    EXPECT_EQ(outcome.err, "timed out after 5s\n");
    EXPECT_EQ(runningVersion(), "2.0");
}

} // namespace
} // namespace ostrel::Testing
