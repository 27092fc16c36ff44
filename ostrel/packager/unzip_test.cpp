/*
 * Packs archives in temporary folders, extracts them with unzip and compares what lands on disk,
 * or the text of the UnzipError, with what is expected. Archives come from two sources: zipFolder
 * packs a tree built on disk, while makeZip and makeZips take a JSON list of entries, so names and
 * links that no ordinary tree would yield can be written too. Failures and folder contents are
 * reduced to plain strings first, so that a test compares values. Each test owns its temporary
 * folder, so none depends on another having run.
 */
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/unzip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// Gives the failure's message, or an empty string when the extraction succeeds. An exception of
// another type is not caught here and fails the calling test.
std::string unzipError(const fs::path& archive, const fs::path& destination)
{
    try
    {
        unzip(archive, destination);
    }
    catch (const UnzipError& e)
    {
        return e.what();
    }
    return {};
}

// Lists files, folders and links below the folder by relative path. Sorted, because directory
// iteration has no defined order and callers compare whole lists.
std::vector<std::string> listTree(const fs::path& folder)
{
    std::vector<std::string> names;
    // With an error code a folder that does not exist gives an empty list instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Unzip, RestoresBundleWithLinksAndPermissions)
{
    kesp::Testing::TemporaryFolder dir;
    const auto tree = dir.path() / "tree";
    writeFile(tree / "Tool.app/Contents/Linux/Tool", "#!/bin/sh\necho hi\n");
    fs::permissions(tree / "Tool.app/Contents/Linux/Tool", fs::perms(0755));
    writeFile(tree / "Tool.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "library");
    // Kit is reached through two links: Kit leads to Versions/Current/Kit, and Current leads to A,
    // so the content is in Versions/A/Kit.
    fs::create_directory_symlink("A", tree / "Tool.app/Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", tree / "Tool.app/Contents/Frameworks/Kit.framework/Kit");
    // No file lies below this folder, so it comes out only if the archive's own entry for it is
    // honoured.
    fs::create_directories(tree / "Tool.app/Contents/Resources/empty");
    zipFolder(tree, dir.path() / "tool.zip");

    const auto out = dir.path() / "out";
    unzip(dir.path() / "tool.zip", out);

    const auto exe = out / "Tool.app/Contents/Linux/Tool";
    EXPECT_EQ(readFile(exe), "#!/bin/sh\necho hi\n");
    // The mask perms::all is 0777: the set-id and sticky bits are not compared.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    const auto kit = out / "Tool.app/Contents/Frameworks/Kit.framework";
    ASSERT_TRUE(fs::is_symlink(kit / "Versions/Current"));
    EXPECT_EQ(fs::read_symlink(kit / "Versions/Current"), "A");
    // Reading through both links shows that they resolve inside the extracted tree, not just that
    // they exist.
    EXPECT_EQ(readFile(kit / "Kit"), "library");
    EXPECT_TRUE(fs::is_directory(out / "Tool.app/Contents/Resources/empty"));
}

// Enough files for the extraction to spread them over several threads; Info-ZIP's unzip is the reference.
TEST(Unzip, ManyFilesComeOutAsInfoZipUnpacksThem)
{
    kesp::Testing::TemporaryFolder dir;
    const auto tree = dir.path() / "tree";
    // Folder, size and letter all follow from the index: file 136 goes to d3 with 136 * 37 % 5000
    // = 32 bytes of 'g'. File 0 is empty, so a file without data is covered as well.
    for (int i = 0; i < 300; ++i)
    {
        const auto file = tree / ("Kit.app/d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
        writeFile(file, std::string(size_t(i * 37 % 5000), char('a' + i % 26)));
        if (i % 5 == 0)
            fs::permissions(file, fs::perms(0755));
    }
    fs::create_directory_symlink("d1", tree / "Kit.app/current");
    zipFolder(tree, dir.path() / "kit.zip");

    unzip(dir.path() / "kit.zip", dir.path() / "ours");
    // An assertion, since without the reference tree the comparison below would mean nothing.
    ASSERT_EQ(
        run({"unzip", "-q", (dir.path() / "kit.zip").string(), "-d", (dir.path() / "theirs").string()}).exitCode,
        0);
    // With --no-dereference the link "current" is compared by its target; otherwise diff would
    // follow it and a folder copied in its place would pass.
    const auto diff =
        run({"diff", "-r", "--no-dereference", (dir.path() / "ours").string(), (dir.path() / "theirs").string()});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    // diff does not look at permissions, so the files made executable above, every fifth one, are
    // checked here.
    for (int i = 0; i < 300; i += 5)
        EXPECT_EQ(
            fs::status(dir.path() / "ours/Kit.app" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)))
                    .permissions() &
                fs::perms::all,
            fs::perms(0755));
}

TEST(Unzip, LeavesOutMacMetadataButKeepsLookalikes)
{
    kesp::Testing::TemporaryFolder dir;
    // A "._" at the start of any component drops the entry, so "a/._b/c" goes although its last
    // name is plain. In "a._b" the same characters stand inside the name, and the file stays.
    makeZip(dir.path() / "mac.zip", R"([{"name": "__MACOSX/Foo.app/._Info.plist", "data": "x"},
        {"name": "Foo.app/._Info.plist", "data": "x"}, {"name": "a/._b/c", "data": "x"},
        {"name": "a._b", "data": "kept"}, {"name": "Foo.app/Info.plist", "data": "plist"}])");
    unzip(dir.path() / "mac.zip", dir.path() / "out");
    // The exact list also proves that no empty folder "a" or "__MACOSX" is left behind by the
    // dropped entries.
    EXPECT_EQ(listTree(dir.path() / "out"),
              (std::vector<std::string>{"Foo.app", "Foo.app/Info.plist", "a._b"}));
}

TEST(Unzip, LinkReplacesFileOfTheSameName)
{
    kesp::Testing::TemporaryFolder dir;
    // The destination already exists and holds a plain file where the archive has a link.
    writeFile(dir.path() / "out/lib/Current", "old file");
    makeZip(dir.path() / "l.zip",
            R"([{"name": "lib/A/x", "data": "x"}, {"name": "lib/Current", "link": "A"}])");
    unzip(dir.path() / "l.zip", dir.path() / "out");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "out/lib/Current"));
    EXPECT_EQ(readFile(dir.path() / "out/lib/Current/x"), "x");
}

// Each hostile archive must fail clearly or be defused, and nothing may appear outside the destination.
TEST(Unzip, HostileArchivesWriteNothingOutsideTheDestination)
{
    struct Case
    {
        const char* label;
        std::string entries;     // "@" stands for the absolute path of the folder beside the destination
        const char* error;       // expected start of the error; empty when the archive extracts
        const char* reason = ""; // expected end of the error
    };
    // Entries with a bad name are skipped and the rest extracts, while a bad link fails the
    // archive. "write through link" has a link that stays inside, yet writing through it is
    // refused. In "link through link", y leads to the destination itself. Read as text,
    // d1/d2/y/../../outside is d1/outside, which looks harmless; followed through y it climbs two
    // levels above the destination.
    const std::vector<Case> cases = {
        {"absolute name", R"([{"name": "@/abs.txt", "data": "x"}, {"name": "ok.txt", "data": "ok"}])", ""},
        {"parent name", R"([{"name": "../outside/evil.txt", "data": "x"}, {"name": "ok.txt", "data": "ok"}])",
         ""},
        {"inner parent", R"([{"name": "a/../../outside/e.txt", "data": "x"}, {"name": "ok", "data": "o"}])",
         ""},
        {"escaping link", R"([{"name": "up", "link": "../outside"}, {"name": "up/evil.txt", "data": "x"}])",
         "Refused symlink"},
        {"link loop", R"([{"name": "a", "link": "b"}, {"name": "b", "link": "a"}])", "Refused symlink",
         ": it leads into a loop of links"},
        {"only refused names",
         R"([{"name": "../a", "data": "x"}, {"name": "@/b", "data": "y"}, {"name": "._c"}])",
         "Archive extraction failed for",
         ": every entry was refused or left out (2 with a name leading outside the destination folder)"},
        {"absolute link", R"([{"name": "abs", "link": "@"}])", "Refused symlink"},
        {"write through link", R"([{"name": "here", "link": "."}, {"name": "here/x", "data": "x"}])",
         "Refused to write here/x through the symbolic link"},
        {"link through link",
         R"([{"name": "d1/d2/y", "link": "../.."}, {"name": "d1/d2/l", "link": "y/../../outside"}])",
         "Refused symlink"},
        {"empty link", R"([{"name": "l", "link": ""}])", "Symlink target was empty for l"},
        {"only metadata", R"([{"name": "__MACOSX/x", "data": "x"}, {"name": "._y", "data": "y"}])",
         "Archive extraction failed for", ": the archive holds only macOS metadata"},
        {"no entries", R"([])", "Archive extraction failed for", ": the archive holds nothing to extract"},
    };
    // Every case gets a numbered folder with its archive, "dest" and "outside" side by side, so
    // "../outside" in an entry points exactly at the folder that is checked afterwards.
    kesp::Testing::TemporaryFolder top;
    std::vector<std::pair<fs::path, std::string>> archives;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto dir = top.path() / std::to_string(i);
        fs::create_directories(dir / "outside");
        std::string entries = cases[i].entries;
        for (size_t at; (at = entries.find('@')) != std::string::npos;)
            entries.replace(at, 1, (dir / "outside").string());
        archives.emplace_back(dir / "h.zip", entries);
    }
    makeZips(archives);

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto dir = top.path() / std::to_string(i);
        const auto outside = dir / "outside";
        const auto error = unzipError(dir / "h.zip", dir / "dest");
        // An empty expected start matches any text, so the cases that should extract rest on the
        // check for their ok file below.
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.label << ": " << error;
        const std::string reason = c.reason;
        // The min keeps the offset from wrapping below zero when the error is shorter than the
        // expected ending; the comparison then fails normally.
        EXPECT_EQ(error.substr(error.size() - std::min(error.size(), reason.size())), reason)
            << c.label << ": " << error;
        // Checked after failures too: an archive refused halfway must not have written here before
        // the error.
        EXPECT_TRUE(listTree(outside).empty()) << c.label;
        if (std::string(c.error).empty())
        {
            EXPECT_TRUE(fs::exists(dir / "dest/ok.txt") || fs::exists(dir / "dest/ok")) << c.label;
        }
    }
}

// An empty file and a web page saved under a zip name both count as failed extractions, whereas a
// path that does not exist has a message of its own.
TEST(Unzip, FilesThatAreNotArchives)
{
    kesp::Testing::TemporaryFolder dir;
    writeFile(dir.path() / "empty.zip", "");
    writeFile(dir.path() / "text.zip", "<html>not found</html>");
    for (const char* name : {"empty.zip", "text.zip"})
    {
        const auto error = unzipError(dir.path() / name, dir.path() / "dest");
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the reason after the colon open.
        EXPECT_EQ(error.rfind("Archive extraction failed for " + (dir.path() / name).string() + ": ", 0), 0u)
            << error;
    }
    EXPECT_EQ(unzipError(dir.path() / "missing.zip", dir.path() / "dest"),
              "Archive not found: " + (dir.path() / "missing.zip").string());
}

} // namespace
} // namespace Ostrel::Packager
