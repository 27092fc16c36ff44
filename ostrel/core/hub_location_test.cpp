/*
 * Checks both hub lookups against a private home and system prefix. The fixture sets up the
 * environment before each test body and its scoped members undo their settings afterwards. The
 * tests then change what lies at the hub's place, or the variable that names a hub, and compare
 * the two answers.
 */
#include "ostrel/core/hub_location.h"

#include "ostrel/core/environment_testing.h"
#include "ostrel/core/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::gate_ipc
{
namespace
{

namespace fs = std::filesystem;

// The installed hub is looked for below the system prefix, so each test moves it into its own folder;
// the Desktop file puts a distribution build into developer mode, where the prefix counts.
class HubLocation : public ::testing::Test
{
protected:
    HubLocation() { Ostrel::Files::writeText(home.desktop() / "ostrel-dev.txt", ""); }

    // Must stay declared before prefix, whose initializer reads home.folder; members are
    // initialized in declaration order.
    Ostrel::Testing::PrivateHome home;
    fs::path applications() const { return home.folder.path() / "system/opt/Ostrel/Applications"; }
    Ostrel::Testing::ScopedVariable prefix{"OSTREL_SYSTEM_PREFIX", (home.folder.path() / "system").string()};
    // Starts each test without the variable, so a value from the developer's own shell cannot
    // change the result.
    Ostrel::Testing::ScopedVariable hubPath{"OSTREL_HUB_PATH", std::nullopt};
};

TEST_F(HubLocation, InstalledHubOnlyWhenItIsAFolder)
{
    EXPECT_EQ(installedHubPath(), std::nullopt);
    EXPECT_EQ(resolvedHubPath(), std::nullopt);

    Ostrel::Files::writeText(applications() / "Ostrel.app", "a plain file");
    EXPECT_EQ(installedHubPath(), std::nullopt);

    // The plain file has to go first, since a folder cannot be created under a name that is taken.
    fs::remove(applications() / "Ostrel.app");
    fs::create_directories(applications() / "Ostrel.app");
    EXPECT_EQ(installedHubPath(), applications() / "Ostrel.app");
    EXPECT_EQ(resolvedHubPath(), applications() / "Ostrel.app");
}

TEST_F(HubLocation, NamedHubWinsWithoutLookingOnDisk)
{
    fs::create_directories(applications() / "Ostrel.app");
    struct Case
    {
        std::optional<std::string> variable;
        fs::path expected;
    };
    // The first two paths do not exist and must come back unchanged, even the relative one. An
    // empty variable behaves like an unset one.
    const Case cases[] = {
        {"/nowhere/Dev Hub.app", "/nowhere/Dev Hub.app"},
        {"relative/Hub.app", "relative/Hub.app"},
        {"", applications() / "Ostrel.app"},
        {std::nullopt, applications() / "Ostrel.app"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        Ostrel::Testing::ScopedVariable named("OSTREL_HUB_PATH", c.variable);
        EXPECT_EQ(resolvedHubPath(), c.expected);
        EXPECT_EQ(installedHubPath(), applications() / "Ostrel.app");
    }
}

} // namespace
} // namespace ostrel::gate_ipc
