// Documents rendered offscreen through a real component host on lavapipe.
#include "kesp/svg/render_to_image.h"

#include "kesp/gpu/gpu_testing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kesp::SVG
{
namespace
{
// Turns short SVG texts into element trees, passes them to renderToImage and judges the result by
// its size and by single bytes of its pixels. Pixels are read as rows from the top with four bytes
// each, alpha last, so pixel (x, y) starts at (y * width + x) * 4. Where a drawn image is
// expected, its width is asserted first, because an empty image would make those indexes run past
// the end.
class SVGRenderToImage : public GPU::Testing::GpuTest
{
};

// Text that does not parse marks the test as failed but still yields an empty element, so the
// caller runs on: gtest's ASSERT macros cannot be used in a function that returns a value.
SVGElement document(const std::string& text)
{
    const auto root = parse(text.data(), text.size());
    EXPECT_TRUE(root);
    return root ? *root : SVGElement();
}

TEST_F(SVGRenderToImage, SizesThatAreNotPositiveGiveTheEmptyImage)
{
    const SVGElement logo = document("<svg viewBox='0 0 32 32'><rect width='32' height='32' fill='red'/></svg>");
    for (const auto& [width, height] : {std::pair{0, 16}, {16, 0}, {-1, 16}, {16, -1}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Graphics::Image image = renderToImage(logo, width, height);
        EXPECT_EQ(image.getWidth(), 0);
        EXPECT_EQ(image.getHeight(), 0);
        EXPECT_TRUE(image.getPixels().empty());
    }
}

TEST_F(SVGRenderToImage, TitleOnlyDocumentIsTransparentAndTheCallersTreeUnchanged)
{
    const SVGElement titled = document("<svg viewBox='0 0 10 10'><title>nothing drawn</title></svg>");
    // A deep enough copy to compare with, taken before the render.
    const SVGElement before = titled;
    const Graphics::Image image = renderToImage(titled, 24, 16);
    ASSERT_EQ(image.getWidth(), 24);
    ASSERT_EQ(image.getHeight(), 16);
    ASSERT_EQ(image.getPixels().size(), size_t(24 * 16 * 4));
    // Starts at the first pixel's alpha and steps by whole pixels; colour bytes are not looked at.
    for (size_t i = 3; i < image.getPixels().size(); i += 4)
        ASSERT_EQ(image.getPixels()[i], 0) << "pixel " << i / 4;
    EXPECT_EQ(titled.tag, before.tag);
    EXPECT_EQ(titled.attributes, before.attributes);
    ASSERT_EQ(titled.children.size(), 1u);
    EXPECT_EQ(titled.children[0].text, "nothing drawn");
}
TEST_F(SVGRenderToImage, AFrameTheGPUGaveUpOnGivesTheEmptyImageAndALogLine)
{
    const SVGElement square = document("<svg viewBox='0 0 10 10'><rect width='10' height='10' fill='red'/></svg>");
    ::testing::internal::CaptureStdout();
    // The switch stays on until it is turned off, so it spans just this one render; left on, it
    // would also fail the second render below.
    GPU::Testing::setWaitsTimeOut(true);
    const Graphics::Image failed = renderToImage(square, 32, 32);
    GPU::Testing::setWaitsTimeOut(false);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed.getWidth(), 0);
    EXPECT_TRUE(failed.getPixels().empty());
    EXPECT_NE(logged.find("kesp: an SVG document of 32 x 32 pixels could not be drawn"), std::string::npos) << logged;
    const auto gpuLines = logLines();
    EXPECT_TRUE(std::any_of(gpuLines.begin(), gpuLines.end(),
                            [](const std::string& line) { return line.find("the wait timed out") != std::string::npos; }));

    // The next frame lands again.
    const Graphics::Image drawn = renderToImage(square, 32, 32);
    ASSERT_EQ(drawn.getWidth(), 32);
    // The centre pixel (16, 16) is number 528, so its red is byte 2112 and its alpha byte 2115.
    EXPECT_EQ(drawn.getPixels()[(16 * 32 + 16) * 4], 255);
    EXPECT_EQ(drawn.getPixels()[(16 * 32 + 16) * 4 + 3], 255);
}

TEST_F(SVGRenderToImage, MoreClipsThanTheMaskAtlasHoldsDrawEachItemInsideItsClip)
{
    // Each clip a circle just inside the image, each of a slightly different radius so no two share a mask:
    // 24 masks of about 1000 x 1000 pixels, more than the largest mask atlas holds. Each item a tenth
    // opaque, so the centre shows how many drew.
    const GPU::Testing::LongGpuWaits twoAtlasFills;
    std::string text = "<svg viewBox='0 0 100 100'>";
    for (int i = 0; i < 24; ++i) {
        const std::string n = std::to_string(i);
        // Radii run from 48 to 49.84 units, about 491 to 510 pixels at 10.24 pixels a unit.
        text += "<clipPath id='c" + n + "'><circle cx='50' cy='50' r='" + std::to_string(48 + 0.08 * i) +
                "'/></clipPath><rect width='100' height='100' fill='#4e9a06' fill-opacity='0.1' clip-path='url(#c" + n +
                ")'/>";
    }
    const Graphics::Image image = renderToImage(document(text + "</svg>"), 1024, 1024);
    ASSERT_EQ(image.getWidth(), 1024);
    const auto alpha = [&](int x, int y) { return image.getPixels()[(size_t(y) * 1024 + size_t(x)) * 4 + 3]; };
    // The four corners, then a point on the diagonal about 511 pixels from the centre, just beyond
    // the largest circle: an item drawn without its clip would colour them all.
    for (const auto& [x, y] : {std::pair{2, 2}, {1021, 2}, {2, 1021}, {1021, 1021}, {150, 150}}) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        EXPECT_EQ(alpha(x, y), 0);
    }
    // 1 - 0.9^24 of full alpha.
    EXPECT_NEAR(alpha(512, 512), 235, 3);
}
} // namespace
} // namespace kesp::SVG
