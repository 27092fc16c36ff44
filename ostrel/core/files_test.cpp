/*
 * Exercises the folder lookups, the two parsers behind them and the small file helpers against
 * real files in temporary folders. The folder test steers the lookups through environment
 * variables and rewrites user-dirs.dirs between calls. The parsing tests call the detail functions
 * directly with tables of input and expected path, where an empty path means that the value was
 * refused.
 */
#include "ostrel/core/files.h"

#include "kesp/core/environment.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace Ostrel::Files
{
namespace
{

using kesp::Testing::TemporaryFolder;

TEST(OstrelFiles, ProductFoldersDeriveFromTheXdgFolders)
{
    TemporaryFolder folder;
    // These must be set before the first lookup below, since the expected paths are all built from
    // the temporary folder, apart from the one under /opt.
    kesp::setEnvironmentVariable("HOME", folder / "home");
    kesp::setEnvironmentVariable("XDG_DATA_HOME", folder / "data");
    kesp::setEnvironmentVariable("XDG_CONFIG_HOME", folder / "config");

    EXPECT_EQ(getUserHome(), folder.path() / "home");
    EXPECT_EQ(getSharedAppDataDir(), folder.path() / "data/Ostrel");
    EXPECT_EQ(getInstallRootDir(), getSharedAppDataDir());
    EXPECT_EQ(getComponentsDir(), folder.path() / "data/Ostrel/components");
    EXPECT_EQ(getAppComponentsDir(), Path("/opt/Ostrel/Applications"));
    EXPECT_EQ(getLegacyAppComponentsDir(), folder.path() / "home/Applications/Ostrel");
    // No user-dirs.dirs exists yet, so this and the next line check the fallback names.
    EXPECT_EQ(getDesktop(), folder.path() / "home/Desktop");
    EXPECT_EQ(getMusic(), folder.path() / "home/Music");
    // Asking for the folders must not create them.
    EXPECT_FALSE(fs::exists(getInstallRootDir()));

    // The Desktop entry follows a comment and another entry and is indented by two spaces, so
    // finding it takes both the line walk and the skipping of blanks.
    writeText(folder.path() / "config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  "
              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(getDesktop(), folder.path() / "home/Schreibtisch");
    writeText(folder.path() / "config/user-dirs.dirs", "XDG_MUSIC_DIR=\"/srv/songs\"\n");
    EXPECT_EQ(getMusic(), Path("/srv/songs"));
    // The rewritten file has no Desktop entry any more; the earlier "Schreibtisch" must not linger
    // from the previous read.
    EXPECT_EQ(getDesktop(), folder.path() / "home/Desktop");
}

TEST(OstrelFiles, UserDirectoryEntriesAreReadLikeTheXdgTool)
{
    const Path home = "/home/user";
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // The second text has no final newline, so the last line must count without one. The last
    // three are refused for a missing quote, a leading "#" and a different name.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n", "/home/user/Desk top"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/user"},
        {"XDG_DESKTOP_DIR=relative\n", ""},
        {"#XDG_DESKTOP_DIR=\"$HOME/x\"\n", ""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::readUserDirectory(c.text, "DESKTOP", home), Path(c.expected)) << c.text;
}

TEST(OstrelFiles, ApplicationFileIsTheEnclosingBundle)
{
    struct Case
    {
        const char* executable;
        const char* expected;
    };
    // The innermost bundle wins, as the nested case shows. A path outside any bundle comes back
    // unchanged, and a path that is itself a bundle names itself.
    const Case cases[] = {
        {"/opt/Ostrel/Applications/X.app/Contents/Linux/X", "/opt/Ostrel/Applications/X.app"},
        {"/a/Outer.app/Contents/Inner.app/Contents/Linux/tool", "/a/Outer.app/Contents/Inner.app"},
        {"/usr/local/bin/tool", "/usr/local/bin/tool"},
        {"/X.app", "/X.app"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::findEnclosingApplication(c.executable), Path(c.expected)) << c.executable;

    // This ties the test to the name of its own binary. The binary lies in no bundle, so the
    // application file is the executable itself.
    EXPECT_EQ(getCurrentExecutable().filename(), "ostrel_core_test");
    EXPECT_EQ(getCurrentApplicationFile(), getCurrentExecutable());
}

TEST(OstrelFiles, OnlyAnExecutableFileByAnAbsolutePathIsTakenAsTheLauncher)
{
    TemporaryFolder folder;
    const auto program = folder.path() / "ostrel";
    writeText(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
    const auto plain = folder.path() / "notes";
    writeText(plain, "text");
    fs::create_directories(folder.path() / "folder");
    fs::create_symlink(program, folder.path() / "link");
    // It names the same executable file as the first case, so only its relative form can be the
    // reason for the refusal.
    const std::string relative = fs::relative(program, fs::current_path()).string();
    struct Case
    {
        std::string value;
        Path expected;
    };
    // Expected paths are canonical because launcherNamed resolves links, including any in the path
    // of the temporary folder. The plain file lacks the execute bit; the folder has it but is no
    // regular file.
    const Case cases[] = {
        {program.string(), fs::canonical(program)},
        {(folder.path() / "link").string(), fs::canonical(program)},
        {relative, {}},
        {plain.string(), {}},
        {(folder.path() / "folder").string(), {}},
        {(folder.path() / "missing").string(), {}},
        {"", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(detail::launcherNamed(c.value.c_str()), c.expected);
    }
    // Null needs its own check, since the std::string in the table cannot hold it.
    EXPECT_EQ(detail::launcherNamed(nullptr), Path());
}

TEST(OstrelFiles, SmallFileOperationsReportFailuresAsFalse)
{
    TemporaryFolder folder;
    const auto file = folder.path() / "a/b/file.txt";
    // The folders "a/b" do not exist yet, so this also checks that writeText creates them; the
    // second write must replace the text, not append.
    writeText(file, "first");
    writeText(file, "second");
    EXPECT_EQ(loadAsString(file), "second");
    EXPECT_TRUE(existsAsFile(file));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_EQ(loadAsString(folder.path() / "missing"), "");

    // A non-empty folder in the way stays, and nothing is thrown.
    fs::create_directories(folder.path() / "busy/inside");
    recreateFile(folder.path() / "busy");
    EXPECT_TRUE(isDirectory(folder.path() / "busy"));

    // The full qualification keeps argument-dependent lookup from also finding
    // std::filesystem::remove for a path argument; rename below needs the same.
    EXPECT_FALSE(Ostrel::Files::remove(folder.path() / "busy"));
    EXPECT_FALSE(Ostrel::Files::remove(folder.path() / "missing"));
    EXPECT_TRUE(Ostrel::Files::rename(file, folder.path() / "renamed"));
    EXPECT_FALSE(Ostrel::Files::rename(folder.path() / "missing", folder.path() / "x"));
    EXPECT_TRUE(Ostrel::Files::remove(folder.path() / "renamed"));
    EXPECT_TRUE(removeRecursive(folder.path() / "busy"));
    // The folder is already gone here: removing nothing recursively counts as success, unlike
    // remove on a missing path.
    EXPECT_TRUE(removeRecursive(folder.path() / "busy"));
    EXPECT_TRUE(createDirectories(folder.path() / "x/y"));
    writeText(folder.path() / "plain", "x");
    // "plain" is a file, so no folder can be made below it.
    EXPECT_FALSE(createDirectories(folder.path() / "plain/sub"));
    EXPECT_EQ(toUtf8(fromUtf8("/ünï/cödé")), "/ünï/cödé");
    EXPECT_EQ(toNativeUtf8(fromUtf8("/ünï/cödé")), "/ünï/cödé");
}

} // namespace
} // namespace Ostrel::Files
