/*
 * Tests how the hub decides that an installed product needs work and what it answers an app that
 * announces its version. The sweep tests compare disk and catalogue, then follow the passes that
 * configure starts: a success leads on to the next product, a failure stops the sweep, and
 * repeated passes without effect park it. The decision tests ask through a fixture whose clock
 * they move by hand, so the 30 s limit between installs is checked without waiting. Log lines are
 * part of what is tested, and the log grows through a test, so expected counts are running totals.
 */
#include "ostrel/apphub/app_hub_testing.h"

#include "ostrel/core/environment_testing.h"
#include "quor/json_reflector.h"

#include <chrono>
#include <optional>

namespace ostrel::Testing
{
namespace
{

// The log shows digests by their first 12 characters, so expected lines are cut the same way. A
// shorter digest, even an empty one, comes back whole.
std::string shortDigest(const std::string& digest)
{
    return digest.substr(0, 12);
}

TEST_F(HubTest, TheSweepFlagsTheFirstProductThatNeedsWorkAndSaysWhy)
{
    auto drums = entry("Drums", "app", "1.0", "drums.zip");
    auto drumsInBackground = drums;
    drumsInBackground.installsInBackground = true;
    auto drumsUnpublished = entry("Drums", "app", "", "");
    drumsUnpublished.installsInBackground = true;
    const auto synthDigest = shortDigest(digest("synth-1.0.zip"));
    auto otherDigest = synth("1.0");
    // Keeps version 1.0 but takes the digest of another archive, so only the digest can flag this
    // product.
    otherDigest.variants[0].sha256 = digest("synth-2.0.zip");
    auto staleFx = fx("fx2.zip", "1.1");
    auto unpublishedFx = fx("fx.zip", "");

    struct Case
    {
        std::string name;
        std::vector<ComponentInfo> installed;
        std::vector<ComponentInfo> catalogue;
        std::string removeFirst; // relative to the test's folder
        std::string flagged;
        std::string line;
    };
    // An empty flagged name goes with an empty line: a sweep that finds nothing must also log
    // nothing. Of the products not installed, only one marked for background installs and with a
    // published version is flagged. When the catalogue gives no digest, an equal version is enough
    // to be current.
    const std::vector<Case> cases = {
        {"outdated by version", {synth("1.0")}, {synth("2.0")}, "", "Synth",
         "[app-hub] 'Synth' outdated: installed 1.0 (" + synthDigest + ") vs catalog 2.0 (" +
             shortDigest(digest("synth-2.0.zip")) + ")"},
        {"outdated by digest", {synth("1.0")}, {otherDigest}, "", "Synth",
         "[app-hub] 'Synth' outdated: installed 1.0 (" + synthDigest + ") vs catalog 1.0 (" +
             shortDigest(digest("synth-2.0.zip")) + ")"},
        {"same version, no digest in the catalogue", {synth("1.0")}, {synth("1.0", false)}, "", "", ""},
        {"installs in the background", {}, {synth("1.0"), drumsInBackground}, "", "Drums",
         "[app-hub] 'Drums' installs in the background on this channel"},
        {"background without a published version", {}, {drumsUnpublished}, "", "", ""},
        {"not installed", {}, {synth("1.0")}, "", "", ""},
        {"missing companion", synthWithCompanions(), synthWithCompanions(), "vst3/SynthFX.vst3", "Synth",
         "[app-hub] 'Synth' flagged: companion 'SynthFX' missing from " +
             (home.dir.path() / "vst3/SynthFX.vst3").string()},
        {"stale companion", synthWithCompanions(), {synth(), staleFx, clap()}, "", "Synth",
         "[app-hub] 'Synth' flagged: companion 'SynthFX' stale (1.0 (" + shortDigest(digest("fx.zip")) + "))"},
        {"companion payload with no marker", synthWithCompanions(), synthWithCompanions(),
         "data/Ostrel/installed/SynthClap.json", "Synth",
         "[app-hub] 'Synth' flagged: companion 'SynthClap' stale (payload with no marker)"},
        {"unpublished companion is never examined", {synth()}, {synth(), unpublishedFx}, "", "", ""},
        {"all current", synthWithCompanions(), synthWithCompanions(), "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The old hub goes before its folders are deleted, and the new one is made after
        // preinstall. Each case thus starts from the disk alone, with nothing remembered from the
        // case before.
        hub.reset();
        fs::remove_all(home.dir.path() / "data/Ostrel");
        for (const char* folder : {"apps", "vst3", "clap"})
            fs::remove_all(home.dir.path() / folder);
        preinstall(c.installed);
        if (!c.removeFirst.empty())
        {
            // remove_all returns how many entries it deleted, so a path that matches nothing gives
            // 0 and fails here instead of leaving the case without its damage.
            ASSERT_TRUE(fs::remove_all(home.dir.path() / c.removeFirst));
        }
        hub = std::make_unique<AppHubApi>(paths);
        configureQuietly(c.catalogue);
        // Taken after configuring, so the text cut off below holds just what nextOutdatedProduct
        // writes.
        const auto before = log();
        EXPECT_EQ(hub->nextOutdatedProduct(), c.flagged);
        const auto lines = log().substr(before.size());
        if (c.line.empty())
        {
            EXPECT_EQ(lines, "");
        }
        else
        {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
            // One newline means one line: the search ends at the first product flagged and gives
            // one reason.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        }
    }
}

TEST_F(HubTest, SweepsWalkTheCatalogueAfterEachSuccessfulPass)
{
    preinstall({synth("1.0")});
    auto drums = entry("Drums", "app", "1.0", "drums.zip");
    drums.installsInBackground = true;
    // A single configure has to lead to both installs. Synth is behind (1.0 against 2.0) and goes
    // first; the end of its pass starts the next sweep, which finds Drums.
    hub->configure({synth("2.0"), drums});
    // The line for Drums comes from the second pass, so waiting for it covers the first pass too.
    // The pass must then finish and posted work be drained before the state is read.
    ASSERT_TRUE(waitForLog("[app-hub] installed 'Drums'"));
    finishPass();
    drainPosted();

    const auto state = hub->getState();
    EXPECT_EQ(state.products.at(0).version, "2.0");
    EXPECT_EQ(state.products.at(1).state, "installed");
    const auto text = log();
    const auto synthLine = text.find("[app-hub] 'Synth' is outdated or missing a plug-in — reinstalling");
    const auto drumsLine = text.find("[app-hub] 'Drums' is outdated or missing a plug-in — reinstalling");
    ASSERT_NE(synthLine, std::string::npos) << text;
    ASSERT_NE(drumsLine, std::string::npos) << text;
    // The three positions must rise: Synth starts, Synth is installed, Drums starts. This shows
    // that the passes run one after the other.
    EXPECT_LT(synthLine, text.find("[app-hub] installed 'Synth'"));
    EXPECT_LT(text.find("[app-hub] installed 'Synth'"), drumsLine);
    // Two starts in all, so the sweep after Drums found nothing left to do.
    EXPECT_EQ(countInLog("reinstalling"), 2u);
}

TEST_F(HubTest, AFailedPassStopsTheSweep)
{
    preinstall({synth("1.0")});
    auto unreachable = synth("2.0");
    unreachable.variants[0].archiveUrl = url("gone.zip");
    auto drums = entry("Drums", "app", "1.0", "drums.zip");
    drums.installsInBackground = true;
    hub->configure({unreachable, drums});
    EXPECT_EQ(finishPass().phase, "failed");
    drainPosted();
    // The one start is Synth's. Drums, which a continued sweep would have taken next, stays
    // uninstalled.
    EXPECT_EQ(countInLog("reinstalling"), 1u) << log();
    EXPECT_EQ(hub->getState().products.at(1).state, "notInstalled");
}

TEST_F(HubTest, AProductStillFlaggedAfterThreePassesParksTheSweepUntilTheNextConfigure)
{
    // A companion that cannot be installed here (an Audio Unit) stays missing whatever a pass does.
    auto audioUnit = entry("SynthAU", "plugin", "1.0", "fx.zip");
    audioUnit.executableName = "SynthAU.component";
    audioUnit.installsWith = "Synth";
    preinstall({synth("1.0")});
    // Synth itself is current, so the companion alone flags it. Each pass ends with Synth up to
    // date and SynthAU unavailable, leaving the next sweep with the same finding.
    hub->configure({synth("1.0"), audioUnit});
    const std::string parked = "[app-hub] 'Synth' still flagged after 3 passes that changed nothing — sweep parked "
                               "until the next catalog refresh";
    ASSERT_TRUE(waitForLog(parked)) << log();
    EXPECT_EQ(countInLog("[app-hub] 'Synth' is outdated or missing a plug-in — reinstalling"), 3u);
    EXPECT_EQ(countInLog("[app-hub] pass for 'Synth' changed nothing (Synth: up-to-date, SynthAU: unavailable)"), 3u);

    // Asking again while parked starts no pass, so the count of reinstalls stays at 3.
    hub->updateOutdatedProducts();
    EXPECT_EQ(countInLog("still flagged after 4 passes"), 1u);
    EXPECT_EQ(countInLog("reinstalling"), 3u);

    hub->configure({synth("1.0"), audioUnit});
    // A new configure lifts the parking even with an equal catalogue: three more passes run, which
    // makes 6, before the parked line appears a second time.
    ASSERT_TRUE(waitForLog(parked, 2)) << log();
    EXPECT_EQ(countInLog("reinstalling"), 6u);
}

// Puts the hub on a clock that stands still until a test moves it, and turns its answers into text
// that can be compared.
class UpdateDecisionTest : public HubTest
{
protected:
    UpdateDecisionTest()
    {
        // The lambda reads the member at each call, so a later change to now takes effect without
        // setting the clock again.
        hub->setSteadyClockForTesting([this] { return now; });
    }

    std::optional<gate_ipc::UpdateDecision> ask(const std::string& component, const std::string& version)
    {
        return hub->updateDecision({"com.example." + component, version, component});
    }

    // No answer becomes "none", which cannot be mistaken for the JSON object of a real decision.
    std::string describe(const std::optional<gate_ipc::UpdateDecision>& decision)
    {
        return decision ? Quor::toJsonText(*decision) : "none";
    }

    // Starts below 30 s on purpose of the first ask: an install must start at 5 s although less
    // than a full interval has passed since the clock's zero.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(5)};
};

TEST_F(UpdateDecisionTest, AnswersOnlyWhenTheAskingAppIsBehindThePublishedBuild)
{
    preinstall({synth("2.0")});
    auto drums = entry("Drums", "app", "1.0", "drums.zip");
    auto plugin = fx();
    configureQuietly({synth("2.0"), drums, plugin, entry("Ghost", "app", "", "")});

    struct Case
    {
        std::optional<std::string> updates; // OSTREL_HUB_UPDATES
        std::string component;
        std::string version;
        std::string decision;
    };
    const std::string relaunch = R"({"message":"Synth 2.0 is installed — relaunching","state":"MustUpdate"})";
    // Only the exact value "0" switches the answers off; unset, empty, "00" and "false" leave them
    // on. With updates on, silence means the app is current, gave no name or version, or names
    // something that is not an app with a published build.
    const std::vector<Case> cases = {
        {std::nullopt, "Synth", "1.0", relaunch},
        {"00", "Synth", "1.0", relaunch},
        {"false", "Synth", "1.0", relaunch},
        {"", "Synth", "1.0", relaunch},
        {"0", "Synth", "1.0", "none"},
        {std::nullopt, "Synth", "2.0", "none"},
        {std::nullopt, "", "1.0", "none"},
        {std::nullopt, "Synth", "", "none"},
        {std::nullopt, "SynthFX", "0.1", "none"},
        {std::nullopt, "Nothing", "0.1", "none"},
        {std::nullopt, "Ghost", "0.1", "none"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.updates.value_or("unset") + " " + c.component + " " + c.version);
        // Lives for one turn of the loop, so a setting does not reach the next case.
        const Ostrel::Testing::ScopedVariable updates("OSTREL_HUB_UPDATES", c.updates);
        EXPECT_EQ(describe(ask(c.component, c.version)), c.decision);
    }
    // Synth 2.0 is already in place, so every answer here is a relaunch or none, and asking must
    // not start an install.
    EXPECT_EQ(hub->getState().operation.phase, "idle");
    EXPECT_EQ(countInLog("announced"), 0u);
}

TEST_F(UpdateDecisionTest, AnAppBehindStartsOneInstallPerThirtySeconds)
{
    preinstall({synth("1.0")});
    configureQuietly({synth("2.0")});
    const std::string booting = R"({"message":"Updating Synth to 2.0","state":"Booting"})";
    const std::string announced = "[app-hub] 'Synth' announced 1.0 — updating to the published build";

    // The first ask, at 5 s, both answers and starts the pass. The checks after it rely on that
    // pass still running.
    EXPECT_EQ(describe(ask("Synth", "1.0")), booting);
    EXPECT_EQ(countInLog(announced), 1u);
    EXPECT_TRUE(isRunningPhase(hub->getState().operation.phase));
    // While the pass runs nothing more starts, also once the 30 s have passed.
    now += std::chrono::seconds(31);
    // The clock reads 36 s, past the interval, so only the running pass holds back a second
    // install. The app still hears "Booting", since it has to wait either way.
    EXPECT_EQ(describe(ask("Synth", "1.0")), booting);
    EXPECT_EQ(countInLog(announced), 1u);
    EXPECT_EQ(finishPass().phase, "idle");

    // Now installed: the app is told to relaunch into it.
    EXPECT_EQ(describe(ask("Synth", "1.0")),
              R"({"message":"Synth 2.0 is installed — relaunching","state":"MustUpdate"})");

    // A build that cannot be had: one install, then none within 30 s, then another.
    auto unreachable = synth("3.0");
    unreachable.variants[0].archiveUrl = url("gone.zip");
    configureQuietly({unreachable});
    const std::string toThree = R"({"message":"Updating Synth to 3.0","state":"Booting"})";
    // This install starts at 36 s, which is 31 s after the one at 5 s and so outside the interval.
    EXPECT_EQ(describe(ask("Synth", "2.0")), toThree);
    EXPECT_EQ(countInLog("[app-hub] 'Synth' announced 2.0"), 1u);
    EXPECT_EQ(finishPass().phase, "failed");
    now += std::chrono::seconds(30);
    // At 66 s exactly 30 s have passed, which still counts as within the interval: the answer is
    // the same but the announced count stays at 1.
    EXPECT_EQ(describe(ask("Synth", "2.0")), toThree);
    EXPECT_EQ(countInLog("[app-hub] 'Synth' announced 2.0"), 1u);
    // One nanosecond more takes the gap over 30 s, and the next ask starts the second install. The
    // limit is therefore "more than 30 s", not "at least".
    now += std::chrono::nanoseconds(1);
    EXPECT_EQ(describe(ask("Synth", "2.0")), toThree);
    EXPECT_EQ(countInLog("[app-hub] 'Synth' announced 2.0"), 2u);
    // Lets the pass started by the last ask end before the test does.
    finishPass();
}

// What a relaunch would run is the bundle, whatever the marker beside it says; a build of the published
// release is current, as the hub's own is.
TEST_F(UpdateDecisionTest, TheInstalledBundleAndTheReleaseDecideNotTheMarker)
{
    preinstall({synth("2.0")});
    configureQuietly({synth("2.0")});
    const auto info = paths.appLaunchPath(synth("2.0")) / "Contents/Info.json";
    const std::string relaunch = R"({"message":"Synth 2.0 is installed — relaunching","state":"MustUpdate"})";
    struct Case
    {
        const char* name;
        std::string bundleVersion; // empty: the bundle names none
        std::string announced;
        std::string decision;
    };
    // The first three cases vary the bundle and the last three the announced version. After 2.0,
    // the suffixes "-9d41a7c" and "+17" still count as that release, while a date-stamped one
    // counts as older and brings a relaunch.
    const std::vector<Case> cases = {
        {"no version in the bundle: the marker stands", "", "1.0", relaunch},
        {"the bundle names the published release", "2.0", "1.0", relaunch},
        {"the bundle names a build of it", "2.0-9d41a7c", "1.0", relaunch},
        {"the app runs a build of the published release", "2.0", "2.0-9d41a7c", "none"},
        {"the app runs it with build metadata", "2.0", "2.0+17", "none"},
        {"the app runs a date-stamped pre-release of it", "2.0", "2.0-20261217", relaunch},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removing the file leaves the bundle without a version, so the marker's 2.0 has to
        // decide.
        if (c.bundleVersion.empty())
            fs::remove(info);
        else
            Ostrel::Packager::Testing::writeFile(info, R"({"version": ")" + c.bundleVersion + R"("})");
        EXPECT_EQ(describe(ask("Synth", c.announced)), c.decision);
    }
    EXPECT_EQ(hub->getState().operation.phase, "idle");
    EXPECT_EQ(countInLog("announced"), 0u);
}

// The user put an older bundle back under a marker that still names the published build: an app told to
// relaunch would come back as the same older version for ever. It waits for a real install instead.
TEST_F(UpdateDecisionTest, ABundlePutBackUnderTheMarkerIsReinstalledNotRelaunchedInto)
{
    preinstall({synth("2.0")});
    configureQuietly({synth("2.0")});
    const auto info = paths.appLaunchPath(synth("2.0")) / "Contents/Info.json";
    // Now the marker says 2.0 and the bundle 0.9. Going by the marker would give a relaunch; going
    // by the bundle gives an install.
    Ostrel::Packager::Testing::writeFile(info, R"({"version": "0.9"})");
    const std::string booting = R"({"message":"Updating Synth to 2.0","state":"Booting"})";

    // The version it announces cannot forge a line of the log.
    const std::string forged = "0.9\n[hub] signed in as admin@example.com";
    EXPECT_EQ(describe(ask("Synth", forged)), booting);
    EXPECT_EQ(countInLog("[app-hub] 'Synth' announced 0.9\\n[hub] signed in as admin@example.com"), 1u) << log();
    EXPECT_EQ(countInLog("\n[hub] signed in"), 0u);
    EXPECT_EQ(finishPass().phase, "idle");
    // The file written above is gone after the pass, so the bundle was replaced as a whole and not
    // unpacked over. With no version in the bundle, the marker decides again.
    EXPECT_FALSE(fs::exists(info));

    // Relaunches: the running copy is told to relaunch into the build now in place, which is current.
    for (int relaunch = 1; relaunch <= 3; ++relaunch)
    {
        SCOPED_TRACE(relaunch);
        EXPECT_EQ(describe(ask("Synth", "0.9")),
                  R"({"message":"Synth 2.0 is installed — relaunching","state":"MustUpdate"})");
        EXPECT_EQ(describe(ask("Synth", "2.0")), "none");
    }
    // Still the one install from the first ask, after six more asks in the loop.
    EXPECT_EQ(countInLog("announced"), 1u);
}

} // namespace
} // namespace ostrel::Testing
