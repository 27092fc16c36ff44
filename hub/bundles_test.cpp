// What the hub carries compiled in, group by group, as the code that uses each file asks for it.
#include "kesp/resources/resources.h"
#include "ostrel/packager/catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

// Copies by explicit length, so zero bytes inside images and video don't cut the string short, and
// the result owns its bytes.
std::string bytesOf(Zu::Span<> span)
{
    return {reinterpret_cast<const char*>(span.data()), span.size()};
}

// Width and height from a PNG's header chunk; zero when it is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& bytes)
{
    // The fields read below end at byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then width and height. The size test comes first to keep those reads in range.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto at = [&](size_t offset)
    {
        uint32_t value = 0;
        // PNG stores numbers high byte first: 00 00 03 00 gives 0, 0, 3, then 3 * 256 + 0 = 768.
        // The cast keeps bytes above 127 from sign-extending over the bits already gathered.
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | uint8_t(bytes[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

TEST(HubBundles, EachGroupHoldsItsFiles)
{
    struct Case
    {
        const char* group;
        const char* name;
        // A piece of text the file must hold, near its start.
        const char* holds;
    };
    // The AppInfo row spells out its text through the closing brace, so a new version number or
    // layout there has to be matched here.
    const Case cases[] = {
        {"Ostrel", "index.html", "<div id=\"app\">"},
        {"Ostrel", "assets/index.js", ""},
        {"Ostrel", "assets/index.css", ""},
        {"AppInfo", "AppInfo.json",
         "{\n    \"name\": \"Ostrel\",\n    \"company\": \"\",\n    \"version\": \"2.2.0\"\n}\n"},
        {"OstrelManifest", "manifest.json", "\"components\""},
        {"HubGlyphAtlas", "ostrel-glyphs-sdf.png", "PNG"},
        {"HubAppVideos", "velnik.mp4", "ftyp"},
        {"OstrelLogo", "ostrel-logo.svg", "<svg"},
        {"KespWebView", "key-events.js", ""},
        {"KespWebView", "window-controls.js", ""},
        {"KespWebView", "window-drag.js", ""},
        {"KespWebView", "bridge-shim.js", ""},
        {"QuorResources", "BridgeRuntime.ts", "invoke"},
        {"LoaderGlyphAtlas", "ostrel-glyphs-sdf.png", "PNG"},
        {"LoaderFonts", "ABCDiatypeMono-Regular.otf", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.group) + "/" + c.name);
        // The lookup takes the file name before the group, the reverse of the fields in Case; both
        // are plain strings, so a swap would still compile.
        const auto bytes = bytesOf(res_embed::getResource(c.name, c.group));
        // Ends the whole test at the first empty file, leaving later rows unchecked, while a
        // missing text below lets the loop go on.
        ASSERT_FALSE(bytes.empty());
        EXPECT_NE(bytes.substr(0, 4096).find(c.holds), std::string::npos);
    }
}

TEST(HubBundles, AFileIsFoundOnlyUnderItsOwnGroupAndName)
{
    EXPECT_TRUE(res_embed::getResource("index.html", "AppInfo").isEmpty());
    EXPECT_TRUE(res_embed::getResource("manifest.json", "Ostrel").isEmpty());
    EXPECT_TRUE(res_embed::getResource("AppInfo.json", "OstrelManifest").isEmpty());
    // Differs from the embedded name only in case.
    EXPECT_TRUE(res_embed::getResource("Index.html", "Ostrel").isEmpty());
    EXPECT_TRUE(res_embed::getResource("velnik.mp4", "Ostrel").isEmpty());
    EXPECT_TRUE(res_embed::getResource("velnik", "HubAppVideos").isEmpty());
    EXPECT_TRUE(res_embed::getResource("unknown.mp4", "HubAppVideos").isEmpty());
}

// The background, the loader and the page each read the atlas from their own group.
TEST(HubBundles, TheAtlasIsOneImageInThreeGroups)
{
    const auto atlas = bytesOf(res_embed::getResource("ostrel-glyphs-sdf.png", "HubGlyphAtlas"));
    // A missing or broken atlas measures 0 by 0 and fails here, so three empty results can't pass
    // as equal images.
    EXPECT_EQ(pngSize(atlas), (std::pair<uint32_t, uint32_t>{768, 768}));
    EXPECT_EQ(bytesOf(res_embed::getResource("ostrel-glyphs-sdf.png", "LoaderGlyphAtlas")), atlas);
    EXPECT_EQ(bytesOf(res_embed::getResource("ostrel-glyphs-sdf.png", "Ostrel")), atlas);
}

TEST(HubBundles, TheCatalogueNamesTheHubAndItsFamily)
{
    const auto manifest =
        Ostrel::Packager::parseManifest(bytesOf(res_embed::getResource("manifest.json", "OstrelManifest")));
    int hubs = 0, apps = 0, plugins = 0;
    for (const auto& component : manifest.components)
    {
        hubs += component.kind == "hub";
        apps += component.kind == "app";
        plugins += component.kind == "plugin";
    }
    // Hubs and apps are counted exactly, so adding one to the manifest means changing these
    // numbers; plugins may grow freely.
    EXPECT_EQ(hubs, 2);
    EXPECT_EQ(apps, 5);
    EXPECT_GE(plugins, 1);
}

} // namespace
