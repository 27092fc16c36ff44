/*
 * Checks the prefix rule on explicit inputs, then the resolved folders through the real
 * environment variable, then the folder checks in Files that depend on permissions. The second
 * test runs in both build kinds: it works out once which kind it is in and derives the expected
 * paths from that. The third builds a small tree with fixed modes and asks about it from a forked
 * child, while the parent makes the assertions.
 */
#include "ostrel/core/system_roots.h"

#include "ostrel/core/environment_testing.h"
#include "ostrel/core/files.h"
#include "ostrel/core/user_process_testing.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;

struct RootCase
{
    SystemRoot root;
    const char* path;
};
// Literal paths rather than ones built from systemRoot, so a changed folder name fails here. Each
// starts with "/", which lets the prefixed expectation be a plain concatenation: "/tmp/ostrel-sys"
// + "/etc/ostrel".
const RootCase allRoots[] = {
    {SystemRoot::applications, "/opt/Ostrel/Applications"},
    {SystemRoot::vst3Plugins, "/usr/local/lib/vst3"},
    {SystemRoot::clapPlugins, "/usr/local/lib/clap"},
    {SystemRoot::helperPrograms, "/usr/local/libexec/ostrel"},
    {SystemRoot::serviceUnits, "/etc/systemd/system"},
    {SystemRoot::configuration, "/etc/ostrel"},
};

TEST(SystemRoots, PrefixOnlyInDeveloperModeAndOnlyAbsolute)
{
    struct Case
    {
        bool developerMode;
        std::optional<std::string> variable;
        const char* expected;
    };
    // In the second case normalising drops the doubled slash, "." and "x/..", but a trailing slash
    // stays. Path equality compares elements, so "/tmp/sys/" and "/tmp/sys" differ and the
    // expected value must keep it.
    const Case cases[] = {
        {true, "/tmp/sys", "/tmp/sys"},
        {true, "/tmp//sys/./x/..", "/tmp/sys/"},
        {true, std::nullopt, "/"},
        {true, "", "/"},
        {true, "relative/sys", "/"},
        {false, "/tmp/sys", "/"},
        {false, std::nullopt, "/"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("(unset)") + (c.developerMode ? " in developer mode" : ""));
        EXPECT_EQ(detail::systemPrefixFor(c.developerMode, c.variable), fs::path(c.expected));
    }
}

TEST(SystemRoots, EveryRootMovesUnderThePrefixInDeveloperMode)
{
    Ostrel::Testing::PrivateHome home; // no Desktop file: a distribution build is out of developer mode
    const bool developerBuild = OSTREL_DISTRIBUTION_BUILD == 0;
    {
        Ostrel::Testing::ScopedVariable unset("OSTREL_SYSTEM_PREFIX", std::nullopt);
        EXPECT_EQ(systemPrefix(), fs::path("/"));
        for (const auto& c : allRoots)
        {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(systemRoot(c.root), fs::path(c.path));
        }
        EXPECT_EQ(Ostrel::Files::getAppComponentsDir(), fs::path("/opt/Ostrel/Applications"));
    }

    Ostrel::Testing::ScopedVariable prefix("OSTREL_SYSTEM_PREFIX", "/tmp/ostrel-sys");
    for (const auto& c : allRoots)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(systemRoot(c.root), fs::path(developerBuild ? std::string("/tmp/ostrel-sys") + c.path : c.path));
    }
    EXPECT_EQ(Ostrel::Files::getAppComponentsDir(),
              fs::path(developerBuild ? "/tmp/ostrel-sys/opt/Ostrel/Applications" : "/opt/Ostrel/Applications"));

    // A distribution build takes the prefix while the developer file is on the Desktop.
    Ostrel::Files::writeText(home.desktop() / "ostrel-dev.txt", "");
    // No developerBuild choice here: with the file written, both kinds of build are in developer
    // mode, and systemRoot reads the mode afresh on this call.
    EXPECT_EQ(systemRoot(SystemRoot::configuration), fs::path("/tmp/ostrel-sys/etc/ostrel"));
}

TEST(SystemRoots, WritabilityAsAnOrdinaryUser)
{
    kesp::Testing::TemporaryFolder folder;
    // The ordinary user must be able to reach the folders it is asked about.
    fs::permissions(folder.path(), fs::perms(0755));
    const auto locked = folder.path() / "locked";
    const auto open = folder.path() / "open";
    fs::create_directories(locked / "existing");
    fs::create_directories(open);
    // Modes are set explicitly because those given at creation are reduced by the process's umask.
    fs::permissions(locked, fs::perms(0755));
    fs::permissions(locked / "existing", fs::perms(0755));
    fs::permissions(open, fs::perms(0777));
    Ostrel::Files::writeText(open / "file", "");
    // Writable by everyone, so the two false answers for this path come from it not being a
    // folder, not from its permissions.
    fs::permissions(open / "file", fs::perms(0666));

    struct Case
    {
        fs::path folder;
        bool writable;
        fs::path nearest; // where creating the folder would start, the place a failure names
    };
    const Case cases[] = {
        {open, true, open},
        {open / "missing/deeper", true, open},
        {open / "file", false, open / "file"},
        {open / "file/below", false, open / "file"},
        {locked, false, locked},
        {locked / "existing", false, locked / "existing"},
        {locked / "missing/deeper", false, locked},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder.string());
        // The answer travels back as the child's exit code, so a child that failed to drop its ids
        // (120) or died (-1) matches neither 1 nor 0.
        EXPECT_EQ(Ostrel::Testing::runAsOrdinaryUser([&] { return Ostrel::Files::canWriteOrCreate(c.folder) ? 1 : 0; }),
                  c.writable ? 1 : 0);
        EXPECT_EQ(Ostrel::Files::nearestExisting(c.folder), c.nearest);
    }
    // Asking about "missing/deeper" must leave nothing behind.
    EXPECT_FALSE(fs::exists(open / "missing"));
}

} // namespace
} // namespace ostrel
