/*
 * Builds real folder trees in temporary folders, walks them and compares the visiting order, depth
 * and entry kinds with exact expectations. The fixture turns a listing into short strings such as
 * "dir/inner.json:f1", so one vector comparison checks path, kind, depth and hidden flag together.
 * Tests that need to steer the walk call walkDirectory with their own visitor or error callback,
 * and the pattern tests call the detail functions without touching the disk. A last test uses the
 * system's find command as an independent reference. Expected vectors depend on the exact tree, so
 * a file added to the fixture changes several of them.
 */
#include "kesp/core/directory_walk.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kesp::Files
{
namespace
{

using Testing::TemporaryFolder;

// A small tree: files, a nested folder, a hidden file and folder, and mixed-case names.
class WalkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The names hold folders that nothing here creates, so the setup relies on writeFile
        // making missing parents. The mix gives the tests an upper-case name, two levels of
        // nesting and a hidden file and folder.
        for (const char* file : {"a.json", "B.TXT", "c.bin", "dir/inner.json", "dir/deeper/x.txt", ".hidden",
                                 ".config/settings.json", "zeta/last.bin"})
            writeFile(FilePath(folder / file), file);
    }

    // Paths relative to the root, with depth and kind, in visiting order.
    std::vector<std::string> walk(const DirectoryOptions& options) const
    {
        std::vector<std::string> seen;
        for (const auto& entry : listDirectory(FilePath(folder.path().string()), options))
        {
            // Indexed by the numeric value of EntryKind, so the letters must stay in the order
            // File, Directory, Symlink, Other.
            const char* kinds[] = {"f", "d", "l", "o"};
            // The cut drops the root and the slash after it, leaving "dir/deeper/x.txt" and then
            // ":f2" for a file two levels down. A hidden entry gets a trailing "h", as in
            // ".config:d0h".
            seen.push_back(entry.path.substr(folder.path().string().size() + 1) + ":" +
                           kinds[int(entry.kind)] + std::to_string(entry.depth) + (entry.hidden ? "h" : ""));
        }
        return seen;
    }

    TemporaryFolder folder;
};

TEST_F(WalkTest, RecursiveWalkIsDepthFirstInByteOrder)
{
    // Byte order puts upper case first: 'B' is 0x42 and 'a' is 0x61, so "B.TXT" precedes "a.json".
    // A folder's contents follow it directly, before its next sibling.
    EXPECT_EQ(walk({.recursive = true}),
              (std::vector<std::string>{"B.TXT:f0", "a.json:f0", "c.bin:f0", "dir:d0", "dir/deeper:d1",
                                        "dir/deeper/x.txt:f2", "dir/inner.json:f1", "zeta:d0",
                                        "zeta/last.bin:f1"}));
    // Without recursion the folders are still reported, but nothing below them is.
    EXPECT_EQ(walk({}), (std::vector<std::string>{"B.TXT:f0", "a.json:f0", "c.bin:f0", "dir:d0", "zeta:d0"}));
}

TEST_F(WalkTest, HiddenEntriesAreReportedOnlyWhenAskedFor)
{
    // The hidden flag looks at an entry's own name, so "settings.json" has no "h" although its
    // folder does. ".hidden" is missing because it fails the filter, while "dir/deeper" stays even
    // though nothing in it matches.
    EXPECT_EQ(walk({.recursive = true, .includeHidden = true, .filter = "*.json"}),
              (std::vector<std::string>{".config:d0h", ".config/settings.json:f1", "a.json:f0", "dir:d0",
                                        "dir/deeper:d1", "dir/inner.json:f1", "zeta:d0"}));
}

TEST_F(WalkTest, FiltersMatchNamesWithoutRegardToCaseAndKeepDirectories)
{
    struct Case
    {
        const char* filter;
        std::vector<std::string> seen;
    };
    // The second filter shrinks to the single pattern "?.bin" once blanks and empty items are
    // gone. A filter of just ";" leaves no pattern at all and must act like an empty filter, not
    // like one that matches nothing.
    const Case cases[] = {
        {"*.JSON; *.txt", {"B.TXT:f0", "a.json:f0", "dir:d0", "zeta:d0"}},
        {" ?.bin ,, ", {"c.bin:f0", "dir:d0", "zeta:d0"}},
        {"b*", {"B.TXT:f0", "dir:d0", "zeta:d0"}},
        {";", {"B.TXT:f0", "a.json:f0", "c.bin:f0", "dir:d0", "zeta:d0"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walk({.filter = c.filter}), c.seen) << c.filter;
}

TEST(WalkPatterns, StarAndQuestionMarkWorkOnCodePoints)
{
    struct Case
    {
        const char* name;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"report.json", "*.json", true},
        {"report.json.bak", "*.json", false},
        {"a", "?", true},
        {"ä", "?", true},
        {"äb", "?", false},
        {"äb", "??", true},
        {"", "*", true},
        {"", "?", false},
        {"abc", "a*c*", true},
        {"abcbd", "a*b?", true},
        {"aXbXc", "a*b*c", true},
        {"ab", "a**", true},
        {"résumé.pdf", "r?sum?.*", true},
        {"abc", "abd", false},
        {"x.txt", "x.txt", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::matchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
    // Tabs and newlines around an item are trimmed like spaces, and the empty items between commas
    // vanish.
    EXPECT_EQ(detail::parseFilter(" *.JSON ;\t*.Txt\n,,x"),
              (std::vector<std::string>{"*.json", "*.txt", "x"}));
}

TEST_F(WalkTest, VisitorVerdictsSkipAndStop)
{
    std::vector<std::string> seen;
    auto root = FilePath(folder.path().string());
    // Skip affects just the folder it is returned for: nothing below "dir" is seen, yet "zeta" is
    // still descended.
    EXPECT_TRUE(walkDirectory(root, {.recursive = true},
                              [&](const DirectoryEntry& entry)
                              {
                                  seen.push_back(FilePath(entry.path).getFileName());
                                  return entry.kind == EntryKind::Directory && seen.back() == "dir"
                                             ? Visit::Skip
                                             : Visit::Continue;
                              }));
    EXPECT_EQ(seen, (std::vector<std::string>{"B.TXT", "a.json", "c.bin", "dir", "zeta", "last.bin"}));

    seen.clear();
    // Stop comes from inside "dir", so it has to end the enclosing levels too: neither
    // "dir/inner.json" nor "zeta" may follow. The result stays true because the root was listed.
    EXPECT_TRUE(walkDirectory(root, {.recursive = true},
                              [&](const DirectoryEntry& entry)
                              {
                                  seen.push_back(FilePath(entry.path).getFileName());
                                  return seen.back() == "deeper" ? Visit::Stop : Visit::Continue;
                              }));
    EXPECT_EQ(seen, (std::vector<std::string>{"B.TXT", "a.json", "c.bin", "dir", "deeper"}));

    seen.clear();
    EXPECT_TRUE(walkDirectory(root, {},
                              [&](const DirectoryEntry& entry)
                              {
                                  seen.push_back(entry.path);
                                  return Visit::Stop;
                              }));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(WalkTest, FollowedLinksAreDescendedOnceAndALoopEnds)
{
    // The first link points back to its own grandparent folder and would recurse without end if
    // each directory were not descended once. The second gives "zeta" a second name that sorts
    // before it.
    fs::create_directory_symlink(folder.path() / "dir", folder.path() / "dir/deeper/up");
    fs::create_directory_symlink(folder.path() / "zeta", folder.path() / "y-link");
    fs::create_symlink(folder.path() / "a.json", folder.path() / "file-link");

    // Unfollowed links are filtered by name like files, so "up", "y-link" and "file-link" all fail
    // "*.bin" and disappear. When links are followed, those leading to folders escape the filter
    // but keep the kind letter "l"; "file-link" leads to a file and is still dropped.
    EXPECT_EQ(
        walk({.recursive = true, .filter = "*.bin"}),
        (std::vector<std::string>{"c.bin:f0", "dir:d0", "dir/deeper:d1", "zeta:d0", "zeta/last.bin:f1"}));
    // Following: the loop back to "dir" is reported but not descended again; "y-link" is another way into
    // "zeta", so whichever comes first is descended.
    EXPECT_EQ(walk({.recursive = true, .symlinks = SymlinkPolicy::Follow, .filter = "*.bin"}),
              (std::vector<std::string>{"c.bin:f0", "dir:d0", "dir/deeper:d1", "dir/deeper/up:l2",
                                        "y-link:l0", "y-link/last.bin:f1", "zeta:d0"}));
}

TEST_F(WalkTest, ErrorsReachTheCallbackWhoseVerdictDecides)
{
    auto missing = FilePath(folder / "missing");
    std::vector<std::string> errors;
    DirectoryOptions options;
    options.onError = [&](const TraversalError& error)
    {
        errors.push_back(error.message);
        return Visit::Stop;
    };
    EXPECT_FALSE(walkDirectory(missing, options, [](const DirectoryEntry&) { return Visit::Continue; }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("cannot list: ", 0), 0u);
    // The default error callback returns Continue, so a missing root simply gives an empty list.
    EXPECT_TRUE(listDirectory(missing).empty());

    // A subdirectory that vanishes between its listing and its descent cannot be opened: Continue goes on
    // with the next sibling, Stop ends the walk.
    for (auto verdict : {Visit::Continue, Visit::Stop})
    {
        // The visitor below deletes "dir", so it must be put back before the second verdict is
        // tried.
        writeFile(FilePath(folder / "dir/inner.json"), "x");
        errors.clear();
        std::vector<std::string> seen;
        options.recursive = true;
        options.onError = [&](const TraversalError& error)
        {
            // "cannot list: " is 13 characters long; cutting there drops the system's reason text,
            // which can vary.
            errors.push_back(error.path + " " + error.message.substr(0, 13));
            return verdict;
        };
        EXPECT_TRUE(walkDirectory(FilePath(folder.path().string()), options,
                                  [&](const DirectoryEntry& entry)
                                  {
                                      seen.push_back(FilePath(entry.path).getFileName());
                                      // Deleting here, after the root's listing has already
                                      // produced "dir" and before its descent, makes the failure
                                      // happen at a known moment without relying on timing.
                                      if (seen.back() == "dir")
                                          fs::remove_all(entry.path);
                                      return Visit::Continue;
                                  }));
        EXPECT_EQ(errors, std::vector<std::string>{folder / "dir" + " cannot list: "});
        if (verdict == Visit::Continue)
            EXPECT_EQ(seen,
                      (std::vector<std::string>{"B.TXT", "a.json", "c.bin", "dir", "zeta", "last.bin"}));
        else
            EXPECT_EQ(seen, (std::vector<std::string>{"B.TXT", "a.json", "c.bin", "dir"}));
    }
}

TEST(WalkListing, AgreesWithFind)
{
    TemporaryFolder folder;
    // Gives 5 top folders, 15 subfolders and 100 files; with d = 2 and f = 7 the name is
    // "d2/sub1/file7.dat". No name starts with a dot, because find would list hidden entries and
    // the default walk would not.
    for (int d = 0; d < 5; ++d)
        for (int f = 0; f < 20; ++f)
        {
            // Built by appending: "literal" + std::to_string(...) draws a false restrict warning from g++ 12 at -O3.
            std::string name = "d";
            name += std::to_string(d) + "/sub" + std::to_string(f % 3) + "/file" + std::to_string(f) + ".dat";
            writeFile(FilePath(folder / name), "x");
        }
    fs::create_symlink("d0", folder.path() / "link");
    // find also prints links without following them, matching the default policy, and "-mindepth
    // 1" leaves out the root, which the walk does not report either.
    auto found = Processes::runAndCapture("find", {folder.path().string(), "-mindepth", "1"});
    ASSERT_EQ(found.exitCode, 0);
    std::vector<std::string> expected;
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    // find promises no order, so both lists are sorted and just their contents are compared.
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> listed;
    for (const auto& entry : listDirectory(FilePath(folder.path().string()), {.recursive = true}))
        listed.push_back(entry.path);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

} // namespace
} // namespace kesp::Files
