/*
 * Checks the page on a real disk and its text helpers on their own. The disk tests point
 * XDG_RUNTIME_DIR at a temporary folder before they call create(), so the page lands where they
 * can inspect it. The last test feeds hostile text straight to the helpers.
 */
#include "ostrel/auth/bounce_page.h"

#include "kesp/core/files.h"
#include "kesp/http/request.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/core/environment_testing.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;

// Gives 0 when the path cannot be read, which matches neither expected mode. lstat reports on a
// link itself, not on its target.
unsigned modeOf(const fs::path& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(BouncePage, LivesInAFolderOnlyItsUserMayEnterAndGoesWithTheObject)
{
    kesp::Testing::TemporaryFolder runtime;
    Ostrel::Testing::ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string address = "https://web.example.com/desktop-auth?nonce=0123abcd&port=41234&callback=get";

    auto page = BouncePage::create(address);
    ASSERT_TRUE(page);
    // Kept as a copy because the path is needed after the page is destroyed.
    const auto file = page->file();
    EXPECT_EQ(file.parent_path().parent_path(), runtime.path());
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // Holds as long as the temporary path has no character that needs encoding.
    EXPECT_EQ(page->url(), "file://" + file.string());
    EXPECT_EQ(page->url().find("0123abcd"), std::string::npos);
    const auto text = kesp::Files::readFile(kesp::FilePath(file.string()));
    EXPECT_NE(text.find("content=\"0;url=https://web.example.com/desktop-auth?nonce=0123abcd&amp;port=41234&amp;"
                        "callback=get\""),
              std::string::npos)
        << text;

    page.reset();
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(BouncePage, NothingWhenThePageCannotBeWritten)
{
    kesp::Testing::TemporaryFolder runtime;
    // This folder is never made, so there is nowhere to put the page.
    Ostrel::Testing::ScopedVariable variable("XDG_RUNTIME_DIR", (runtime.path() / "missing").string());
    EXPECT_FALSE(BouncePage::create("https://web.example.com/desktop-auth?nonce=1"));
}

TEST(BouncePage, TheAddressCannotLeaveItsAttributeAndThePathIsEncoded)
{
    const auto text = detail::bouncePageText(R"(https://x.example/"><script>alert('x')</script>)");
    EXPECT_EQ(text.find("<script>"), std::string::npos) << text;
    EXPECT_NE(text.find("https://x.example/&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
              std::string::npos)
        << text;
    // The "é" is two bytes in UTF-8 and becomes %C3%A9; a literal per-cent sign becomes %25.
    EXPECT_EQ(detail::fileUrlOf("/run/user/1000/a b/%é#?"), "file:///run/user/1000/a%20b/%25%C3%A9%23%3F");
}

} // namespace
} // namespace ostrel
