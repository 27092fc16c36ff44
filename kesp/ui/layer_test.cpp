/*
 * Checks how prepareTexture turns a layer's size and scale into a pixel size and a texture:
 * rounding, refusal, reuse, and the attachments of GPU-rendered layers. The tests set fields on a
 * Layer, call prepareTexture and read back what it left there. Reuse is told from replacement by
 * comparing the native texture pointer before and after a call. The fixture sends the log to a
 * file in its own temporary folder, so that refusals can be counted by reading the file back.
 */
#include "kesp/ui/layer.h"

#include "kesp/core/log.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/ui/gpu_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

namespace kesp::UI
{
namespace
{
class LayerTest : public GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        logFile = scratch.path() / "test.log";
        setLogFile(logFile.string());
    }
    void TearDown() override
    {
        setLogFile("");
        GpuTest::TearDown();
    }

    std::vector<std::string> loggedLines() const
    {
        std::ifstream in(logFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Matches only the fixed start of the message, so layers of different sizes count alike. The
    // file is read afresh on each call and the count runs from the start of the test, which is why
    // later expectations are totals.
    int64_t failureLines() const
    {
        const auto lines = loggedLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("kesp: a layer of ") != std::string::npos;
        });
    }

    kesp::Testing::TemporaryFolder scratch;
    std::filesystem::path logFile;
};

TEST_F(LayerTest, PixelSizeRoundsUpButForgivesFloatNoise)
{
    struct Case
    {
        float width, height, scale;
        int32_t pixelWidth, pixelHeight;
    };
    // An excess of 0.0004 pixels, or 0.0008 once scaled by 2, is dropped, while half a pixel still
    // adds a whole one: 100.5 becomes 101. The scale applies before rounding, so 10 at 1.5 gives
    // 15.
    const Case cases[] = {
        {100.0004f, 50, 1, 100, 50},
        {100.0004f, 50, 2, 200, 100},
        {100.5f, 50, 1, 101, 50},
        {10, 10, 1.5f, 15, 15},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.scale);
        Layer layer;
        layer.size = {c.width, c.height};
        ASSERT_TRUE(layer.prepareTexture(c.scale));
        EXPECT_EQ(layer.pixelSize, (std::array<int32_t, 2>{c.pixelWidth, c.pixelHeight}));
        EXPECT_EQ(layer.textureScale, c.scale);
        ASSERT_TRUE(layer.texture);
        EXPECT_EQ(layer.texture->width(), c.pixelWidth);
        EXPECT_EQ(layer.texture->height(), c.pixelHeight);
        EXPECT_EQ(layer.texture->format(), GPU::PixelFormat::BGRA8Unorm);
        EXPECT_TRUE(layer.texture->isRenderTarget());
    }
}

TEST_F(LayerTest, EmptyOrUnmeasurableSizesChangeNothing)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each pair has one bad side and one usable side of 10, so a single bad side must be enough to
    // refuse. 0.0005 counts as empty because float noise of that order is not rounded up to a
    // pixel.
    const std::array<float, 2> sizes[] = {{0, 10}, {10, 0.0005f}, {-5, 10}, {inf, 10}, {10, nan}};
    for (const auto& size : sizes)
    {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        Layer layer;
        layer.size = {20, 20};
        ASSERT_TRUE(layer.prepareTexture(1));
        layer.valid = true;
        // Equal dimensions could not tell a kept texture from a recreated one of the same size;
        // the pointer can.
        const auto* texture = layer.texture->nativePart().get();
        layer.size = size;
        EXPECT_FALSE(layer.prepareTexture(1));
        EXPECT_TRUE(layer.valid);
        EXPECT_EQ(layer.pixelSize, (std::array<int32_t, 2>{20, 20}));
        ASSERT_TRUE(layer.texture);
        EXPECT_EQ(layer.texture->nativePart().get(), texture);
    }
    // Having nothing to draw is an ordinary state and not a failure, so it leaves no line in the
    // log.
    EXPECT_EQ(failureLines(), 0);
}

TEST_F(LayerTest, TooLargeLayersAreRefusedAndLoggedOncePerRunOfFailures)
{
    Layer layer;
    layer.size = {4096, 16};
    ASSERT_TRUE(layer.prepareTexture(1));
    layer.valid = true;

    // One pixel past 4096 on either side is refused. Unlike an empty size, this drops the old
    // texture and clears valid, so stale content cannot be drawn at the wrong size.
    layer.size = {16, 4097};
    EXPECT_FALSE(layer.prepareTexture(1));
    EXPECT_FALSE(layer.valid);
    EXPECT_FALSE(layer.texture);
    const auto lines = loggedLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               // Only the end of the line is compared, so whatever the log writes
                               // before the message does not matter.
                               return line.ends_with(
                                   "kesp: a layer of 16x4097 pixels could not be given a texture and draws nothing");
                           }),
              lines.end());
    // A second refusal in a row stays silent even though its size differs. The success at 32 x 32
    // below ends the run, so the next refusal is logged again and the total becomes 2.
    layer.size = {5000, 300};
    EXPECT_FALSE(layer.prepareTexture(1));
    EXPECT_EQ(failureLines(), 1);

    layer.size = {32, 32};
    EXPECT_TRUE(layer.prepareTexture(1));
    layer.size = {4097, 1};
    EXPECT_FALSE(layer.prepareTexture(1));
    EXPECT_EQ(failureLines(), 2);

    // A view rendering itself into the layer may be twice as large.
    GPUComponent view;
    Layer hosted;
    hosted.hostedView = &view;
    hosted.size = {8192, 4};
    EXPECT_TRUE(hosted.prepareTexture(1));
    hosted.size = {8193, 4};
    EXPECT_FALSE(hosted.prepareTexture(1));
}

TEST_F(LayerTest, PlainLayersKeepALargerTextureHostedViewsGetAnExactOne)
{
    Layer layer;
    layer.size = {64, 32};
    ASSERT_TRUE(layer.prepareTexture(1));
    const auto* first = layer.texture->nativePart().get();

    // 40 x 20 fits inside 64 x 32, so the texture stays and only pixelSize follows the request.
    // Drawing code must therefore take the content's extent from pixelSize and not from the
    // texture.
    layer.size = {40, 20};
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_EQ(layer.texture->nativePart().get(), first);
    EXPECT_EQ(layer.pixelSize, (std::array<int32_t, 2>{40, 20}));
    EXPECT_EQ(layer.texture->width(), 64);

    // 80 exceeds the kept width of 64. The replacement is sized to the request alone, so its
    // height falls to 20 instead of staying at 32.
    layer.size = {80, 20};
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_EQ(layer.texture->width(), 80);
    EXPECT_EQ(layer.texture->height(), 20);

    GPUComponent view;
    Layer hosted;
    hosted.hostedView = &view;
    hosted.size = {64, 32};
    ASSERT_TRUE(hosted.prepareTexture(1));
    hosted.size = {40, 20};
    ASSERT_TRUE(hosted.prepareTexture(1));
    EXPECT_EQ(hosted.texture->width(), 40);
}

TEST_F(LayerTest, GpuRenderedLayersGetTheAttachmentsTheyAskFor)
{
    Layer layer;
    layer.size = {16, 16};
    layer.wantsStencil = true; // ignored: the layer is painted
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_FALSE(layer.texture->depthImage());

    // The callback's presence is what makes this a GPU-rendered layer, so an empty one will do.
    // The size is unchanged, but the painted texture has no stencil and cannot be reused.
    layer.onRender = [](GPU::RenderPass&, const std::array<float, 4>&) {};
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_TRUE(layer.texture->depthImage());
    EXPECT_TRUE(layer.texture->hasStencil());
    const auto* withStencil = layer.texture->nativePart().get();
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_EQ(layer.texture->nativePart().get(), withStencil);

    // Still 16 x 16, yet the texture must change: a match covers the attachments and the sample
    // count as well as the size.
    layer.wantsStencil = false;
    layer.wantsDepth = true;
    layer.sampleCount = 4;
    ASSERT_TRUE(layer.prepareTexture(1));
    EXPECT_TRUE(layer.texture->depthImage());
    EXPECT_FALSE(layer.texture->hasStencil());
    EXPECT_EQ(layer.texture->sampleCount(), 4);
}
} // namespace
} // namespace kesp::UI
