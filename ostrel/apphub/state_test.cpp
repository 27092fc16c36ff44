/*
 * Checks the state the hub reports to the page, both as records and as JSON text. The tests that
 * need installed products put them on disk with preinstall, then hand over a catalogue with
 * configureQuietly, so the installed and the published version can differ. The state read back has
 * to join both sides. Further tests cover the order of the update callbacks, the move of a bundle
 * from an older folder and the exact phase names that count as running.
 */
#include "ostrel/apphub/app_hub_testing.h"

#include "ostrel/install/process_utilities.h"
#include "quor/json_reflector.h"

namespace ostrel::Testing
{
namespace
{

TEST_F(HubTest, AFreshHubReadsIdleEverywhere)
{
    EXPECT_EQ(Quor::toJsonText(hub->getState()),
              R"({"hubUpdate":"idle","manualUpdate":{"error":"","headline":"","phase":"idle","required":false},)"
              R"("operation":{"error":"","errorHint":"","errorKind":"unknown","phase":"idle","productId":"",)"
              R"("retryable":false},"products":[]})");
}

TEST_F(HubTest, ProductsShowWhatIsPublishedAndWhatIsInstalled)
{
    preinstall({synth("1.0"), fx()});
    auto noVariant = entry("Ghost", "app", "", "");
    auto notInstalled = entry("Drums", "app", "3.1", "drums.zip");
    auto missing = clap(); // companion of the installed Synth, not installed
    auto unnamed = fx();   // present, so never listed
    auto nameless = entry("Reverb", "plugin", "1.0", "none.zip");
    nameless.installsWith = "Synth"; // no display name: listed by its name
    auto unpublished = entry("Chorus", "plugin", "", "");
    unpublished.installsWith = "Synth"; // no variant for this machine: never missing
    auto orphan = entry("Bells", "plugin", "1.0", "none.zip");
    orphan.installsWith = "Drums"; // Drums is not installed, so nothing is missing for it
    // Kinds are compared with their case: "App" is not "app". Of the eleven entries configured
    // below only Synth, Ghost and Drums become products.
    auto capitalised = entry("Loud", "App", "1.0", "none.zip");
    auto hubEntry = entry("Ostrel", "hub", "1.0", "none.zip");
    auto kindless = entry("Kit", "", "1.0", "none.zip");
    configureQuietly({hubEntry, synth("2.0"), kindless, noVariant, unnamed, notInstalled, missing, capitalised,
                      nameless, unpublished, orphan});

    struct Case
    {
        std::string id;
        std::string state;
        std::string version;
        std::string availableVersion;
        int64_t sizeBytes;
        std::string publishedAt;
        std::vector<std::string> missingPlugins;
    };
    // Rows follow catalogue order, and so do the missing companions: SynthClap stands before
    // Reverb. Synth keeps its installed 1.0 beside the available 2.0, while Drums, not installed,
    // repeats 3.1 in both fields.
    const std::vector<Case> cases = {
        {"Synth", "installed", "1.0", "2.0", 1000, "2026-12-01", {"SynthClap", "Reverb"}},
        {"Ghost", "notInstalled", "", "", 0, "", {}},
        {"Drums", "notInstalled", "3.1", "3.1", 1000, "2026-12-01", {}},
    };
    const auto state = hub->getState();
    // Stops the test on a wrong count, since the loop indexes both lists with the same i.
    ASSERT_EQ(state.products.size(), cases.size()) << Quor::toJsonText(state);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].id);
        const auto& product = state.products[i];
        EXPECT_EQ(product.id, cases[i].id);
        EXPECT_EQ(product.state, cases[i].state);
        EXPECT_EQ(product.version, cases[i].version);
        EXPECT_EQ(product.availableVersion, cases[i].availableVersion);
        EXPECT_EQ(product.sizeBytes, cases[i].sizeBytes);
        EXPECT_EQ(product.publishedAt, cases[i].publishedAt);
        EXPECT_EQ(product.missingPlugins, cases[i].missingPlugins);
    }
}

TEST_F(HubTest, ACatalogueWithoutAppsListsNoProducts)
{
    auto plugin = fx();
    // Without an owner the plug-in is no companion, yet it still does not turn into a product of
    // its own.
    plugin.installsWith.clear();
    configureQuietly({plugin, entry("Ostrel", "hub", "1.0", "none.zip"), entry("Kit", "", "1.0", "none.zip")});
    EXPECT_TRUE(hub->getState().products.empty());
}

TEST_F(HubTest, CheckingForUpdatesAsksTheFeedsThenTheHubItself)
{
    // Both callbacks append to one list, so the comparison checks their order as well as their
    // number.
    std::vector<std::string> calls;
    hub->onCheckForUpdates = [&] { calls.push_back("feeds"); };
    hub->onUpdateHub = [&] { calls.push_back("hub"); };
    hub->refreshCatalog();
    // A refresh asks the feeds alone and leaves the hub's own update phase untouched.
    EXPECT_EQ(calls, std::vector<std::string>{"feeds"});
    EXPECT_EQ(hub->getState().hubUpdate, HubUpdatePhase::idle);
    hub->checkForUpdates();
    // The first "feeds" is left from the refresh; the check adds "feeds" and then "hub".
    EXPECT_EQ(calls, (std::vector<std::string>{"feeds", "feeds", "hub"}));
    EXPECT_EQ(hub->getState().hubUpdate, HubUpdatePhase::checking);
    hub->setHubUpdatePhase(HubUpdatePhase::restarting);
    EXPECT_EQ(Quor::toJsonText(hub->getState()).find(R"("hubUpdate":"restarting")") != std::string::npos, true);
}

TEST_F(HubTest, ConfigureMovesAnAppFromAnOlderPlaceAndGivesItALauncherEntry)
{
    // An earlier layout kept the bundle inside the app's own components folder.
    auto older = synth("1.0");
    // An empty kind makes preinstall use the components folder, which the assertion below confirms
    // before the move is tested.
    older.kind = "";
    preinstall({older});
    ASSERT_TRUE(fs::is_directory(paths.componentsDir() / "Synth/Synth.app"));
    // The launcher entries of one test process share a data folder: start without one.
    ASSERT_TRUE(install::removeAppShortcuts("Synth"));

    // The version equals the installed one, so the move and the launcher entry cannot come from an
    // update.
    configureQuietly({synth("1.0")});
    EXPECT_TRUE(fs::is_regular_file(paths.appsDir / "Synth.app/Contents/Linux/Synth"));
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Synth/Synth.app"));
    EXPECT_TRUE(fs::exists(install::detail::shortcutPath("Synth")));
    EXPECT_EQ(hub->getState().products.at(0).state, "installed");
}

TEST(RunningPhase, OnlyTheThreeStepsOfAPassCount)
{
    for (const char* phase : {"downloading", "verifying", "extracting"})
        EXPECT_TRUE(isRunningPhase(phase)) << phase;
    // Near misses such as a capital letter or a trailing space must fail, because the match is
    // exact.
    for (const char* phase : {"idle", "failed", "", "Downloading", "downloading ", "installed", "waiting"})
        EXPECT_FALSE(isRunningPhase(phase)) << phase;
}

} // namespace
} // namespace ostrel::Testing
