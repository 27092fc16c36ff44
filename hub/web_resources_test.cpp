/*
 * Compares the resources embedded in the executable with the folders the web build wrote. Both
 * sides are read into strings, so a mismatch in content or in the set of names fails the test. The
 * remaining tests pin particular names, check that lookups stay within their group, and compare
 * the two embedded copies of the glyph atlas.
 */
#include "kesp/resources/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace
{

std::string bytesOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bytesOf(Zu::Span<> span)
{
    return {reinterpret_cast<const char*>(span.data()), span.size()};
}

// The executable must carry exactly what the page's build wrote, byte for byte, under the page's own
// relative paths, or the web view would serve a page whose files disagree with each other.
void expectGroupEqualsFolder(const char* group, const std::filesystem::path& folder)
{
    std::set<std::string> built;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        // Keys use forward slashes on every platform: assets/app.js below the folder is looked up
        // as "assets/app.js".
        const auto name = entry.path().lexically_relative(folder).generic_string();
        built.insert(name);
        SCOPED_TRACE(name);
        EXPECT_EQ(bytesOf(res_embed::getResource(name, group)), bytesOf(entry.path()));
    }
    // The loop above can't notice an embedded entry that has no file, so the name sets are
    // compared too. Entries without bytes are left out, so an empty file in the folder makes the
    // sets differ.
    std::set<std::string> embedded;
    for (const auto& [name, bytes] : res_embed::getResources(group))
        if (bytes.size() != 0)
            embedded.insert(name);
    EXPECT_EQ(embedded, built);
}

TEST(HubWebResources, PageGroupHoldsTheBuiltPageByteForByte)
{
    expectGroupEqualsFolder("Ostrel", OSTREL_WEB_PAGE_DIR);
}

TEST(HubWebResources, VideoGroupHoldsTheFiveHeroVideos)
{
    expectGroupEqualsFolder("HubAppVideos", OSTREL_WEB_VIDEO_DIR);
    // The folder comparison would also pass with a video absent from both sides, so the names are
    // checked separately.
    for (const char* name : {"velnik.mp4", "harnet.mp4", "fendra.mp4", "jorvi.mp4", "zeltra.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_GT(res_embed::getResource(name, "HubAppVideos").size(), 0u);
    }
    EXPECT_EQ(res_embed::getResource("quell-farrow.mp4", "HubAppVideos").size(), 0u);
}

TEST(HubWebResources, PageIsFoundOnlyInItsOwnGroup)
{
    const auto page = bytesOf(res_embed::getResource("index.html", "Ostrel"));
    EXPECT_NE(page.find("<title>Ostrel</title>"), std::string::npos);
    EXPECT_EQ(res_embed::getResource("index.html", "HubAppVideos").size(), 0u);
    EXPECT_EQ(res_embed::getResource("index.html", "AppInfo").size(), 0u);
}

TEST(HubWebResources, AtlasCopyMatchesTheGlyphAtlasGroup)
{
    const auto atlas = res_embed::getResource("ostrel-glyphs-sdf.png", "HubGlyphAtlas");
    // Without an atlas there is nothing to compare, and the skip leaves the test here.
    if (atlas.size() == 0)
        GTEST_SKIP() << "the hub embeds no glyph atlas";
    EXPECT_EQ(bytesOf(res_embed::getResource("ostrel-glyphs-sdf.png", "Ostrel")), bytesOf(atlas));
}

} // namespace
