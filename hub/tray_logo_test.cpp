// The tray's image: the logo recoloured and drawn on lavapipe, against rsvg-convert's drawing of the same
// recoloured document.
#include "hub/tray_logo.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/resources/resources.h"
#include "kesp/svg/rsvg_testing.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace Ostrel::Graphics
{
namespace
{
class TrayLogo : public kesp::GPU::Testing::GpuTest
{
};

TEST_F(TrayLogo, IsTheLogoInBlackAsRsvgDrawsIt)
{
    const auto bytes = res_embed::getResource("ostrel-logo.svg", "OstrelLogo");
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The reference drawing further down is recoloured by a pattern that matches double-quoted
    // stroke attributes, so the logo needs at least one.
    ASSERT_NE(text.find("stroke=\""), std::string::npos) << "the logo is drawn with strokes";

    const auto icon = makeLogoTrayIcon();
    ASSERT_EQ(icon.getWidth(), 180);
    ASSERT_EQ(icon.getHeight(), 180);
    // Black where the logo is, transparent around it, and nothing in another colour.
    int opaque = 0, clear = 0, coloured = 0;
    const auto& pixels = icon.getPixels();
    // Four bytes a pixel, alpha last.
    for (size_t i = 0; i < pixels.size(); i += 4)
    {
        opaque += pixels[i + 3] == 255;
        clear += pixels[i + 3] == 0;
        // Faint edge pixels are passed over: a pixel counts when it is more than half opaque and a
        // channel is above 40.
        coloured += pixels[i + 3] > 128 && (pixels[i] > 40 || pixels[i + 1] > 40 || pixels[i + 2] > 40);
    }
    // Of 32400 pixels more than 648 must be opaque and more than 8100 clear, so neither an empty
    // drawing nor a filled square passes.
    EXPECT_GT(opaque, 180 * 180 / 50);
    EXPECT_GT(clear, 180 * 180 / 4);
    EXPECT_EQ(coloured, 0);

    kesp::Testing::TemporaryFolder folder;
    const std::string recoloured = folder / "logo.svg";
    // rsvg-convert stretches a document to both sides it is given; made square, the document is fitted
    // into the square and centred, as the tray's image is.
    std::string square = std::regex_replace(text, std::regex("stroke=\"[^\"]*\""), "stroke=\"#000000ff\"");
    square = std::regex_replace(square, std::regex("<svg([^>]*) width=\"[^\"]*\" height=\"[^\"]*\""),
                                "<svg$1 width=\"180\" height=\"180\"");
    // A replacement whose pattern finds nothing returns the text unchanged; this catches an svg
    // tag that does not write its width and height side by side in that order.
    ASSERT_NE(square.find("width=\"180\" height=\"180\""), std::string::npos);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // comparison reads it.
    std::ofstream(recoloured) << square;
    const auto difference = kesp::SVG::Testing::compareWithRsvg(folder, recoloured, icon);
    // Two renderers may differ at the edges of strokes: the first bound holds for the picture as a
    // whole, the second for its worst spot.
    EXPECT_LE(difference.rmse, 0.04);
    EXPECT_LE(difference.largest, 0.5);
}

// In the last case 128 is 80 in hex and 64 is 40, while 1.7 is cut to 1 and gives ff, and the
// negative alpha gives 00.
TEST(TrayLogoColour, ChannelsRoundHalfUpAndClamp)
{
    struct Case
    {
        std::array<float, 4> rgba;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, "#000000ff"},
        {{1, 1, 1, 0}, "#ffffff00"},
        // 0.5 x 255 + 0.5 is 128; 0.25 x 255 + 0.5 is 64.25.
        {{0.5f, 0.25f, 1.7f, -0.3f}, "#8040ff00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::colourText(c.rgba), c.text);
}

TEST(TrayLogoStrokes, EveryStrokeAtAnyDepthAndNothingElse)
{
    // The circle's "none" is replaced like any colour, because the attribute's presence decides
    // and not its value. The first group and the rect have no stroke and must not gain one.
    const std::string text = "<svg stroke='red' viewBox='0 0 10 10'><g><path d='M0 0L5 5' stroke='blue' fill='#123'/>"
                             "<g><g><circle r='2' stroke='none'/></g></g></g><rect width='1' height='1'/></svg>";
    auto root = kesp::SVG::parse(text.data(), text.size());
    ASSERT_TRUE(root);
    detail::setStrokes(*root, "#000000ff");
    EXPECT_EQ(root->attributes.at("stroke"), "#000000ff");
    const auto& group = root->children.at(0);
    EXPECT_FALSE(group.attributes.contains("stroke"));
    EXPECT_EQ(group.children.at(0).attributes.at("stroke"), "#000000ff");
    EXPECT_EQ(group.children.at(0).attributes.at("fill"), "#123");
    EXPECT_EQ(group.children.at(1).children.at(0).children.at(0).attributes.at("stroke"), "#000000ff");
    EXPECT_FALSE(root->children.at(1).attributes.contains("stroke"));
}

} // namespace
} // namespace Ostrel::Graphics
