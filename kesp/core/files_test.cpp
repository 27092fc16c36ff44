/*
 * Runs the file layer against real temporary folders and checks both the answers and what is left
 * on disk. The tests cover plain writes, atomic replacement with links and occupied temporary
 * names, removal, queries, copying, moving within and across file systems, and the standard
 * folders. Several plant obstacles first and then confirm that the refused call left existing
 * content alone. Some depend on the surroundings: one needs root, one needs /dev/shm, and the last
 * changes environment variables of the test process itself.
 */
#include "kesp/core/files.h"

#include "kesp/core/environment.h"
#include "kesp/core/processes.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kesp
{
namespace
{

using Testing::TemporaryFolder;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot files are listed too, and subfolders are not entered.
std::vector<std::string> listNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, so for a link it gives the mode of the file it names. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t permissionBits(const std::string& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(Files, WriteCreatesParentsAndReadReturnsTheBytes)
{
    TemporaryFolder folder;
    // The explicit length keeps the null byte inside the string; without it the text would end
    // after "zero".
    const std::string bytes("zero\0byte\nand more", 18);
    auto path = FilePath(folder / "a/b/c.bin");
    Files::writeFile(path, bytes);
    EXPECT_EQ(Files::readFile(path), bytes);

    // Five bytes over eighteen show that the file is truncated; otherwise thirteen old bytes would
    // follow "short".
    Files::writeFile(path, "short");
    EXPECT_EQ(Files::readFile(path), "short");
    Files::writeFile(path, Zu::Span<>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(Files::readFile(path), bytes);
    EXPECT_EQ(Files::readFile(FilePath(folder / "missing")), "");
    // Files that report no size are read to their end.
    EXPECT_NE(Files::readFile(FilePath("/proc/self/status")).find("Pid:"), std::string::npos);
}

TEST(Files, WriteFailuresThrowWithThePath)
{
    TemporaryFolder folder;
    fs::create_directory(folder.path() / "dir");
    try
    {
        // The parent exists, so the failure comes from opening a folder for writing, and the
        // message must name the path.
        Files::writeFile(FilePath(folder / "dir"), "x");
        FAIL() << "writing over a folder must throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(error.what(), "cannot open '" + folder / "dir" + "' for writing");
    }
    Files::writeFile(FilePath(folder / "file"), "x");
    // Here a regular file stands where a parent folder is needed, so the error comes from creating
    // the parents, before any open.
    EXPECT_THROW(Files::writeFile(FilePath(folder / "file/child"), "x"), fs::filesystem_error);
}

TEST(Files, AtomicReplacementReplacesALinkInsteadOfWritingThroughIt)
{
    TemporaryFolder folder;
    Files::writeFile(FilePath(folder / "real.txt"), "old");
    ::chmod((folder / "real.txt").c_str(), 0751);
    fs::create_symlink(folder / "real.txt", folder / "link.txt");

    Files::replaceFileAtomically(FilePath(folder / "link.txt"), "new");
    EXPECT_FALSE(fs::is_symlink(folder / "link.txt"));
    EXPECT_EQ(Files::readFile(FilePath(folder / "link.txt")), "new");
    // Had the write gone through the link, this file would now hold "new".
    EXPECT_EQ(Files::readFile(FilePath(folder / "real.txt")), "old");
    // The mode of what the link named is not carried over to the new file.
    EXPECT_NE(permissionBits(folder / "link.txt"), 0751u);
    // An exact listing also proves that no temporary sibling was left behind.
    EXPECT_EQ(listNames(folder.path()), (std::vector<std::string>{"link.txt", "real.txt"}));
}

TEST(Files, RootWriteIgnoresALinkPlantedByAnotherUserInASharedFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to write as root and plant the link as another user";
    TemporaryFolder folder;
    // The other user must reach the shared folder.
    ::chmod(folder.path().c_str(), 0755);
    const auto shared = folder.path() / "shared";
    // Mode 01777 makes the folder writable for all users with the sticky bit set, as is usual for
    // /tmp.
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const auto outside = folder / "outside.conf";
    Files::writeFile(FilePath(outside), "root's own");
    const auto target = (shared / "state.conf").string();

    // The link is made by a process running under another user id, so it belongs to that user and
    // not to root.
    auto plant = Processes::runAndCapture("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "ln",
                                                       "-s", outside, target});
    // Without a planted link the checks below would pass without testing anything, so a failure
    // here ends the test.
    ASSERT_EQ(plant.exitCode, 0) << plant.errorOutput;
    ASSERT_TRUE(fs::is_symlink(target));

    Files::replaceFileAtomically(FilePath(target), "written by root");
    EXPECT_EQ(Files::readFile(FilePath(outside)), "root's own");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(Files::readFile(FilePath(target)), "written by root");
}

TEST(Files, AtomicReplacementKeepsPermissionBitsOfTheTarget)
{
    TemporaryFolder folder;
    auto existing = folder / "script.sh";
    Files::writeFile(FilePath(existing), "#!/bin/sh\n");
    ::chmod(existing.c_str(), 0751);
    Files::replaceFileAtomically(FilePath(existing), "#!/bin/sh\nexit 0\n");
    // The replacement is a new file created without execute bits, so 0751 can only come from
    // copying the target's mode.
    EXPECT_EQ(permissionBits(existing), 0751u);

    auto fresh = folder / "new/fresh.txt";
    Files::replaceFileAtomically(FilePath(fresh), "x");
    // The umask can be read only by setting it, so it is set to 0 and restored at once. With 022
    // the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(permissionBits(fresh), 0666u & ~mask);
}

TEST(Files, AtomicReplacementFailsWhenEveryTemporaryNameIsTaken)
{
    TemporaryFolder folder;
    auto target = folder / "target";
    Files::writeFile(FilePath(target), "kept");
    // The name counter is process-wide and other tests of this process may have moved it: plant names
    // well beyond where it can stand.
    for (int i = 0; i < 4096; ++i)
        Files::writeFile(FilePath(target + ".kesp-tmp-" + std::to_string(i)), "");
    try
    {
        // One call tries 64 numbers in a row, so the 4096 planted names cover it as long as the
        // counter stands at 4032 or lower.
        Files::replaceFileAtomically(FilePath(target), "lost");
        FAIL() << "expected no free temporary name";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(error.what(), "no free temporary name beside '" + target + "'");
    }
    // The target is touched only by the final rename, which is never reached here.
    EXPECT_EQ(Files::readFile(FilePath(target)), "kept");
}

TEST(Files, AtomicReplacementNeverWritesThroughALinkPlantedAtATemporaryName)
{
    TemporaryFolder folder;
    auto target = folder / "target";
    auto victim = folder / "victim";
    Files::writeFile(FilePath(victim), "untouched");
    // These links lead to an existing file, so opening one without the exclusive flag would write
    // into the victim.
    for (int i = 0; i < 4096; ++i)
        fs::create_symlink(victim, target + ".kesp-tmp-" + std::to_string(i));
    EXPECT_THROW(Files::replaceFileAtomically(FilePath(target), "payload"), std::runtime_error);
    EXPECT_EQ(Files::readFile(FilePath(victim)), "untouched");
    // The call gave up before any rename, so not even an empty target may appear.
    EXPECT_FALSE(fs::exists(target));
}

TEST(Files, AtomicReplacementOverAFolderFailsAndLeavesNoTemporary)
{
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "target/inside");
    try
    {
        // The temporary file is created and filled normally; only the rename fails, which
        // exercises the cleanup after it.
        Files::replaceFileAtomically(FilePath(folder / "target"), "x");
        FAIL() << "renaming over a non-empty folder must fail";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(error.what(), "cannot replace '" + folder / "target" + "'");
    }
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"target"});
}

TEST(Files, RemoveFileRemovesOnlyNonDirectories)
{
    TemporaryFolder folder;
    fs::create_directory(folder.path() / "dir");
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");
    Files::writeFile(FilePath(folder / "file"), "x");

    EXPECT_FALSE(Files::removeFile(FilePath(folder / "dir")));
    EXPECT_TRUE(fs::exists(folder.path() / "dir"));
    EXPECT_TRUE(Files::removeFile(FilePath(folder / "dangling")));
    // fs::exists on the path alone follows the link and would be false even if the dangling link
    // were still there, so the entry itself is examined.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "dangling")));
    EXPECT_TRUE(Files::removeFile(FilePath(folder / "file")));
    // The file is already gone, and removeFile answers true only when it removed something.
    EXPECT_FALSE(Files::removeFile(FilePath(folder / "file")));
}

TEST(Files, QueriesFollowLinks)
{
    TemporaryFolder folder;
    fs::create_directory(folder.path() / "dir");
    Files::writeFile(FilePath(folder / "file"), "x");
    fs::create_symlink(folder.path() / "dir", folder.path() / "dirLink");
    fs::create_symlink(folder.path() / "file", folder.path() / "fileLink");
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");

    struct Case
    {
        const char* name;
        bool exists, isFile, isDirectory;
    };
    // Each link must answer like the thing it names. The dangling link therefore answers like the
    // missing name, with three times false.
    const Case cases[] = {
        {"dir", true, false, true},      {"file", true, true, false},       {"dirLink", true, false, true},
        {"fileLink", true, true, false}, {"dangling", false, false, false}, {"missing", false, false, false},
    };
    for (const auto& c : cases)
    {
        FilePath path(folder / c.name);
        EXPECT_EQ(Files::exists(path), c.exists) << c.name;
        EXPECT_EQ(Files::isFile(path), c.isFile) << c.name;
        EXPECT_EQ(Files::isDirectory(path), c.isDirectory) << c.name;
    }
    // Removing what is missing and creating what exists both count as success, since only an error
    // gives false. A file in the parent's place is such an error.
    EXPECT_TRUE(Files::removeRecursively(FilePath(folder / "missing")));
    EXPECT_TRUE(Files::createDirectories(FilePath(folder / "dir")));
    EXPECT_FALSE(Files::createDirectories(FilePath(folder / "file/sub")));
}

TEST(Files, CopyFileReplacesTheTargetAndRefusesFolders)
{
    TemporaryFolder folder;
    Files::writeFile(FilePath(folder / "source"), "content");
    Files::writeFile(FilePath(folder / "out/target"), "old and longer");
    // The old content is longer than the new, so leftover bytes would show up in the comparison.
    EXPECT_TRUE(Files::copyFile(FilePath(folder / "source"), FilePath(folder / "out/target")));
    EXPECT_EQ(Files::readFile(FilePath(folder / "out/target")), "content");
    EXPECT_TRUE(Files::copyFile(FilePath(folder / "source"), FilePath(folder / "new/deep/copy")));
    EXPECT_EQ(Files::readFile(FilePath(folder / "new/deep/copy")), "content");
    // The same file is left alone rather than truncated by copying onto itself.
    EXPECT_TRUE(Files::copyFile(FilePath(folder / "source"), FilePath(folder / "./source")));
    EXPECT_EQ(Files::readFile(FilePath(folder / "source")), "content");
    // A folder and a missing source both fail the regular-file check, before any parent folder is
    // created.
    EXPECT_FALSE(Files::copyFile(FilePath(folder / "out"), FilePath(folder / "elsewhere")));
    EXPECT_FALSE(Files::copyFile(FilePath(folder / "missing"), FilePath(folder / "elsewhere")));
}

TEST(Files, MoveGuardsAgainstMovingIntoItselfAndReplacesTargets)
{
    TemporaryFolder folder;
    auto at = [&](const char* name) { return FilePath(folder / name); };
    Files::writeFile(at("tree/sub/file"), "payload");
    Files::writeFile(at("occupied/old"), "old");

    // An identical path is a success with nothing to do, and it is answered before the containment
    // guards.
    EXPECT_TRUE(Files::move(at("tree"), at("tree")));
    // A folder cannot move into its own subtree.
    EXPECT_FALSE(Files::move(at("tree"), at("tree/sub/inner")));
    // Replacing tree would first delete the sub folder that is to be moved.
    EXPECT_FALSE(Files::move(at("tree/sub"), at("tree")));
    EXPECT_FALSE(Files::move(at("missing"), at("elsewhere")));
    // Both refusals must come before anything is removed, so the payload is still in place.
    EXPECT_EQ(Files::readFile(at("tree/sub/file")), "payload");

    // The occupied folder is not empty, so the first rename fails and the target is removed before
    // the second. The result is a replacement, not a merge: the old file is gone.
    EXPECT_TRUE(Files::move(at("tree"), at("occupied")));
    EXPECT_EQ(Files::readFile(at("occupied/sub/file")), "payload");
    EXPECT_FALSE(fs::exists(folder.path() / "occupied/old"));
    EXPECT_FALSE(fs::exists(folder.path() / "tree"));

    Files::writeFile(at("single"), "one");
    EXPECT_TRUE(Files::move(at("single"), at("nested/folders/single")));
    EXPECT_EQ(Files::readFile(at("nested/folders/single")), "one");
}

TEST(Files, MoveAcrossFileSystemsCopiesThenRemovesTheSource)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no second file system at /dev/shm";
    TemporaryFolder work;
    // This folder is placed on /dev/shm so that a rename to the other one normally crosses file
    // systems. If both share one, the same results must come from renaming alone.
    TemporaryFolder memory("/dev/shm");
    ASSERT_NE(fs::status(work.path()).type(), fs::file_type::not_found);

    Files::writeFile(FilePath(memory / "tree/a.txt"), "alpha");
    Files::writeFile(FilePath(memory / "tree/sub/b.txt"), "beta");
    // The link text is relative, so it can be compared unchanged after the copy. Following the
    // link would have produced a regular file instead.
    fs::create_symlink("a.txt", memory.path() / "tree/link");
    Files::writeFile(FilePath(work / "target/stale"), "stale");

    ASSERT_TRUE(Files::move(FilePath(memory / "tree"), FilePath(work / "target")));
    EXPECT_FALSE(fs::exists(memory.path() / "tree"));
    EXPECT_EQ(Files::readFile(FilePath(work / "target/a.txt")), "alpha");
    EXPECT_EQ(Files::readFile(FilePath(work / "target/sub/b.txt")), "beta");
    EXPECT_EQ(fs::read_symlink(work.path() / "target/link"), "a.txt");
    // The stale file would survive if the tree were copied into the existing folder without
    // removing that first.
    EXPECT_FALSE(fs::exists(work.path() / "target/stale"));

    Files::writeFile(FilePath(work / "file"), "back");
    // The way back moves a single file, which takes the regular-file branch of the copy instead of
    // the tree branch.
    ASSERT_TRUE(Files::move(FilePath(work / "file"), FilePath(memory / "file")));
    EXPECT_EQ(Files::readFile(FilePath(memory / "file")), "back");
    EXPECT_FALSE(fs::exists(work.path() / "file"));
}

TEST(Files, WithinIsDecidedOnResolvedPaths)
{
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "base/inner");
    fs::create_directory_symlink(folder.path() / "base", folder.path() / "alias");
    struct Case
    {
        const char* path;
        const char* base;
        bool within;
    };
    // With alias linking to base, alias/inner/new resolves to base/inner/new although new does not
    // exist. The path base/../other resolves to other and falls outside, and basement shares only
    // letters with base. The last case shows that the order of the arguments matters.
    const Case cases[] = {
        {"base", "base", true},           {"base/inner", "base", true}, {"alias/inner/new", "base", true},
        {"base/../other", "base", false}, {"basement", "base", false},  {"base", "base/inner", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Files::detail::isWithin(FilePath(folder / c.path), FilePath(folder / c.base)), c.within)
            << c.path << " in " << c.base;
}

TEST(Files, APrivateTemporaryFolderGoesWithTheProcessThatMadeIt)
{
    TemporaryFolder folder;
    Processes::ProcessOptions options;
    options.executable = KESP_CORE_TEMPORARY_FOLDER_PROGRAM_PATH;
    // An empty XDG_RUNTIME_DIR counts as unset, so the program has to make a private folder, and
    // TMPDIR places it where this test can look.
    options.environment = {{"TMPDIR", folder.path().string()}, {"XDG_RUNTIME_DIR", ""}};
    const auto result = Processes::runAndCapture(options, std::chrono::seconds(60));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // A child that exited first left the file in place; the program's own exit took the folder.
    EXPECT_NE(result.output.find(" kept"), std::string::npos) << result.output;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the private folder's path.
    EXPECT_EQ(result.output.rfind(folder.path().string() + "/kesp-", 0), 0u) << result.output;
    // The program has ended by now, so an empty listing shows that its exit handler removed the
    // folder.
    EXPECT_TRUE(listNames(folder.path()).empty());
}

TEST(Files, StandardFoldersFollowTheXdgVariables)
{
    TemporaryFolder folder;
    setEnvironmentVariable("HOME", folder / "home");
    setEnvironmentVariable("XDG_DATA_HOME", folder / "data/");
    // A relative value is ignored, so the caches folder falls back to .cache below HOME. The
    // trailing slashes of the other two variables must disappear from the results.
    setEnvironmentVariable("XDG_CACHE_HOME", "relative/ignored");
    setEnvironmentVariable("XDG_RUNTIME_DIR", folder / "run/");

    EXPECT_EQ(Files::getHomeDirectory().toString(), folder / "home");
    EXPECT_EQ(Files::getApplicationSupportDirectory().toString(), folder / "data");
    EXPECT_EQ(Files::getCachesDirectory().toString(), folder / "home/.cache");
    EXPECT_EQ(Files::getTemporaryDirectory().toString(), folder / "run");

    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Files::getApplicationSupportDirectory().toString(), folder / "home/.local/share");

    ::unsetenv("XDG_RUNTIME_DIR");
    // With no runtime folder set, the first call creates a private folder, open to its owner only.
    auto temporary = Files::getTemporaryDirectory().toString();
    ASSERT_FALSE(temporary.empty());
    EXPECT_EQ(permissionBits(temporary), 0700u);
    // The folder is made once per process, so a second call must return the same path and not a
    // new folder.
    EXPECT_EQ(Files::getTemporaryDirectory().toString(), temporary);
    // A plain remove is enough while the folder is empty. The exit handler finds nothing there
    // later, which is no error for it.
    fs::remove(temporary);

    auto executable = Files::getExecutablePath();
    // This is the name of the test program itself, so renaming that program means changing this
    // line.
    EXPECT_EQ(executable.getFileName(), "kesp_core_test");
    EXPECT_TRUE(Files::isFile(executable));
}

} // namespace
} // namespace kesp
