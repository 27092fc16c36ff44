/*
 * Checks the developer-mode rule in two layers. The detail functions get explicit inputs, so both
 * kinds of build are covered whichever one is compiled. The public functions are then run against
 * a private home and a scoped variable, where the expected answer depends on
 * OSTREL_DISTRIBUTION_BUILD. furnish puts each kind of marker entry on a Desktop folder for both
 * layers.
 */
#include "ostrel/core/developer_mode.h"

#include "ostrel/core/environment_testing.h"
#include "ostrel/core/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;

enum class DesktopHolds
{
    nothing,
    file,
    folder,
    linkToFile,
    brokenLink,
    otherFile,
};

// Creates the Desktop first, as a fresh test home does not contain one. It expects no marker yet:
// creating a folder's link over an existing entry would throw.
void furnish(const fs::path& desktop, DesktopHolds holds)
{
    fs::create_directories(desktop);
    const auto marker = desktop / "ostrel-dev.txt";
    switch (holds)
    {
    case DesktopHolds::nothing:
        break;
    case DesktopHolds::file:
        // Empty on purpose: the rule looks at the kind of entry and not at its content.
        Ostrel::Files::writeText(marker, "");
        break;
    case DesktopHolds::folder:
        fs::create_directory(marker);
        break;
    case DesktopHolds::linkToFile:
        Ostrel::Files::writeText(desktop / "elsewhere.txt", "x");
        // A relative link target is resolved from the link's own folder, so this reaches the file
        // written just above.
        fs::create_symlink("elsewhere.txt", marker);
        break;
    case DesktopHolds::brokenLink:
        fs::create_symlink("missing.txt", marker);
        break;
    case DesktopHolds::otherFile:
        Ostrel::Files::writeText(desktop / "ostrel-dev.txt.bak", "");
        break;
    }
}

TEST(DeveloperMode, RuleForBothKindsOfBuild)
{
    struct Case
    {
        const char* name;
        bool distributionSigned;
        DesktopHolds holds;
        bool expected;
    };
    const Case cases[] = {
        {"developer build, empty Desktop", false, DesktopHolds::nothing, true},
        {"developer build, marker file", false, DesktopHolds::file, true},
        {"signed build, empty Desktop", true, DesktopHolds::nothing, false},
        {"signed build, marker file", true, DesktopHolds::file, true},
        {"signed build, folder of that name", true, DesktopHolds::folder, false},
        {"signed build, link to a file", true, DesktopHolds::linkToFile, true},
        {"signed build, broken link", true, DesktopHolds::brokenLink, false},
        {"signed build, similar name", true, DesktopHolds::otherFile, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no marker carries over to the next.
        kesp::Testing::TemporaryFolder folder;
        furnish(folder.path() / "Desktop", c.holds);
        EXPECT_EQ(detail::developerModeFor(c.distributionSigned, folder.path() / "Desktop"), c.expected);
    }
    // A missing Desktop counts as one without the marker and is no error.
    EXPECT_FALSE(detail::developerModeFor(true, "/nonexistent/Desktop"));
    EXPECT_TRUE(detail::developerModeFor(false, "/nonexistent/Desktop"));
}

TEST(DeveloperMode, FollowsTheUsersDesktopFromCallToCall)
{
    // Must exist before the first developerModeEnabled call, which would otherwise look at the
    // real user's Desktop.
    Ostrel::Testing::PrivateHome home;
    const bool developerBuild = OSTREL_DISTRIBUTION_BUILD == 0;
    EXPECT_EQ(developerModeEnabled(), developerBuild);

    furnish(home.desktop(), DesktopHolds::file);
    EXPECT_TRUE(developerModeEnabled());

    // Removing the marker has to show at once, which would fail if the answer were remembered
    // between calls.
    fs::remove(home.desktop() / "ostrel-dev.txt");
    EXPECT_EQ(developerModeEnabled(), developerBuild);

    // The Desktop named by the user's XDG folders is the one looked at.
    Ostrel::Files::writeText(home.folder.path() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // The marker in the default Desktop is already gone, so in a distribution build only this
    // folder can make the answer true.
    furnish(home.home() / "Bureau", DesktopHolds::file);
    EXPECT_TRUE(developerModeEnabled());
}

TEST(DeveloperMode, OnlyDevelopersMoveABuiltInAddress)
{
    struct Case
    {
        const char* name;
        bool developerMode;
        std::optional<std::string> variable;
        const char* expected;
    };
    const Case cases[] = {
        {"developer, variable set", true, "http://127.0.0.1:9/m/", "http://127.0.0.1:9/m/"},
        {"developer, variable empty", true, "", "https://built.in/"},
        {"developer, variable unset", true, std::nullopt, "https://built.in/"},
        {"user, variable set", false, "http://127.0.0.1:9/m/", "https://built.in/"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::developerSettingFor(c.developerMode, c.variable, "https://built.in/"), c.expected);
    }

    // Set for real, because developerSetting reads the environment itself; the earlier value
    // returns at the end of the scope.
    Ostrel::Testing::ScopedVariable set("OSTREL_TEST_SETTING_BASE", "http://127.0.0.1:9/x");
    EXPECT_EQ(developerSetting("OSTREL_TEST_SETTING_BASE", "https://built.in/"),
              OSTREL_DISTRIBUTION_BUILD == 0 ? "http://127.0.0.1:9/x" : "https://built.in/");
}

} // namespace
} // namespace ostrel
