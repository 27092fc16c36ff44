/*
 * Pins down the text rules of FilePath through tables of inputs and expected results, and its move
 * behaviour by inspecting the source afterwards. Only the relative path test needs real folders,
 * because that operation resolves links on disk.
 */
#include "kesp/core/file_path.h"

#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

namespace kesp
{
namespace
{

TEST(FilePath, NamesAreReadAfterTheLastSeparatorOfEitherKind)
{
    struct Case
    {
        const char* path;
        const char* name;
        const char* stem;
    };
    // Whichever separator comes last wins, so "/x/y\z.json" is cut at the backslash. Just the
    // final extension goes, turning "archive.tar.gz" into "archive.tar", and a trailing dot counts
    // as an empty extension.
    const Case cases[] = {
        {"dir/", "", ""},
        {"C:\\x\\y.txt", "y.txt", "y"},
        {"name", "name", "name"},
        {"a/b/.hidden", ".hidden", ".hidden"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar"},
        {"a.", "a.", "a"},
        {"", "", ""},
        {"/x/y\\z.json", "z.json", "z"},
    };
    for (const auto& c : cases)
    {
        FilePath path(c.path);
        EXPECT_EQ(path.getFileName(), c.name) << c.path;
        EXPECT_EQ(path.getFileNameWithoutExtension(), c.stem) << c.path;
    }
}

TEST(FilePath, ChildAddsOneSeparatorOnlyWhenNeeded)
{
    struct Case
    {
        const char* path;
        const char* name;
        const char* child;
    };
    const Case cases[] = {
        {"", "x", "x"}, {"a/", "x", "a/x"}, {"a", "x", "a/x"}, {"/", "etc", "/etc"}, {"a", "b/c", "a/b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilePath(c.path).getChild(c.name).toString(), c.child) << c.path << " + " << c.name;
}

TEST(FilePath, TextIsKeptExactlyAsSupplied)
{
    FilePath path("a//b/./c/");
    EXPECT_STREQ(path.c_str(), "a//b/./c/");
    // Converting to the standard type must not normalise either: the doubled slash and the "."
    // survive.
    EXPECT_EQ(std::filesystem::path(path).string(), "a//b/./c/");
    EXPECT_TRUE(FilePath().isEmpty());
}

TEST(FilePath, MovingLeavesTheSourceEmpty)
{
    // Long enough to live on the heap in common string implementations, so the move hands over a
    // buffer instead of copying characters.
    FilePath source("some/long/path/that/is/not/small/string/optimised.txt");
    FilePath target(std::move(source));
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(target.getFileName(), "optimised.txt");

    FilePath assigned;
    assigned = std::move(target);
    EXPECT_TRUE(target.isEmpty());
    EXPECT_EQ(assigned.getFileName(), "optimised.txt");
}

TEST(FilePath, RelativePathResolvesLinksAndDots)
{
    Testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() / "real/sub");
    std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "link");

    FilePath base(folder / "link");
    // The base resolves from "link" to "real" and the path to "real/sub/file", which leaves
    // "sub/file". The final file does not exist, and neither does "other" below.
    EXPECT_EQ(FilePath(folder / "real/sub/../sub/file").getRelativePathFrom(base).toString(), "sub/file");
    EXPECT_EQ(FilePath(folder / "other").getRelativePathFrom(base).toString(), "../other");
}

} // namespace
} // namespace kesp
