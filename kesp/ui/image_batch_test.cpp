/*
 * Follows images from raw pixels through cached textures and quad instances to rendered pixels.
 * The cache tests watch one texture through hashing, buffer revisions and pruning. The batch tests
 * either read the instances addImage left pending, or render a small target and read it back. A
 * rendered batch gets its pass and is registered as participant before the first addImage, because
 * the end of the pass draws the last pending run.
 */
#include "kesp/ui/image_batch.h"

#include "kesp/core/files.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/ui/image_texture_cache.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/render_testing.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <numbers>

namespace kesp::UI
{
namespace
{
using Testing::CairoCanvas;
using Testing::worstDifferences;

constexpr std::array<float, 4> background{0.1f, 0.2f, 0.3f, 1};

// Writes the pixels without row padding: pixel (1, 2) of an 8-wide image starts at byte (2 * 8 +
// 1) * 4 = 68. Two calls with equal arguments give equal pixels in different buffers, which the
// cache tests rely on.
Graphics::Image solid(int width, int height, std::array<uint8_t, 4> rgba)
{
    Graphics::Image image;
    uint8_t* p = image.allocate(width, height);
    for (int i = 0; i < width * height; ++i)
        std::copy(rgba.begin(), rgba.end(), p + i * 4);
    return image;
}

// An opaque fixture with detail in both directions: ImageMagick's vertical gradient under a diagonal
// stripe and a square, as raw RGBA bytes.
Graphics::Image magickFixture(int width, int height)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string raw = (folder.path() / "fixture.rgba").string();
    const auto run = kesp::Testing::runToEnd(
        {"/usr/bin/convert-im6.q16", "-size", std::to_string(width) + "x" + std::to_string(height),
         "gradient:#ff2000-#2040ff", "-fill", "#10e060", "-draw", "polygon 0,0 5,0 16,12 11,12", "-fill", "#ffffff",
         "-draw", "rectangle 2,7 5,10", "-alpha", "opaque", "-depth", "8", "rgba:" + raw},
        {"PATH=/usr/bin:/bin"});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns an image. Output of the wrong length is caught later: acquire wants
    // exactly 16 * 12 * 4 = 768 bytes for the fixture below.
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string bytes = Files::readFile(raw);
    return Graphics::Image(width, height, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

class ImageBatchTest : public GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(64);
    }

    MaskAtlas atlas;
    ImageTextureCache cache;
};

// The memo of a buffer is reused while its address and revision stay the same, so acquire may hand
// out the texture of older pixels until the revision moves.
TEST_F(ImageBatchTest, EqualPixelsShareOneTextureUntilTheBufferChanges)
{
    Graphics::Image a = solid(8, 4, {10, 20, 30, 255});
    const Graphics::Image b = solid(8, 4, {10, 20, 30, 255});
    const auto first = cache.acquire(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, (std::array<int32_t, 2>{8, 4}));
    EXPECT_TRUE(first->texture.isValid());
    EXPECT_EQ(cache.acquire(b), first);
    // The same size with other pixels, and the same pixels in another shape, are other content.
    EXPECT_NE(cache.acquire(solid(8, 4, {10, 20, 31, 255})), first);
    // Both images are 128 equal bytes; only the width and height in the hash tell them apart.
    EXPECT_NE(cache.acquire(solid(4, 8, {10, 20, 30, 255})), first);

    // A change the buffer does not report is not seen; its revision makes the next acquire hash again.
    a.getBuffer()->bytes[5] = 99;
    EXPECT_EQ(cache.acquire(a), first);
    ++a.getBuffer()->version;
    const auto changed = cache.acquire(a);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, first);
    EXPECT_EQ(cache.acquire(b), first);
}

// Each case must stop at acquire's size or length checks, before anything is stored. A 4 x 4 image
// needs 64 bytes, so 63 and 65 are both refused.
TEST_F(ImageBatchTest, ImagesThatCannotBecomeTexturesGiveNone)
{
    Graphics::Image short_ = solid(4, 4, {1, 2, 3, 4});
    short_.getBuffer()->bytes.pop_back();
    Graphics::Image long_ = solid(4, 4, {1, 2, 3, 4});
    long_.getBuffer()->bytes.push_back(0);
    struct Case
    {
        const char* name;
        Graphics::Image image;
    };
    const Case cases[] = {
        {"no pixels", Graphics::Image()},
        {"0 x 10", Graphics::Image(0, 10, {})},
        {"a buffer one byte short", short_},
        {"a buffer one byte long", long_},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(cache.acquire(c.image));
    }
    EXPECT_TRUE(cache.byContent.empty());
}

TEST_F(ImageBatchTest, PruningKeepsOnlyTexturesSomeoneHolds)
{
    // The image is a temporary and its buffer goes with it, but the returned pointer keeps the
    // texture's use count at 2, so pruning spares the texture.
    auto held = cache.acquire(solid(2, 2, {255, 0, 0, 255}));
    // The reverse case: the image stays alive while the map alone holds its texture, so pruning
    // drops the texture and with it the memo of a live buffer.
    const Graphics::Image kept = solid(2, 2, {0, 255, 0, 255});
    cache.acquire(kept);
    {
        const Graphics::Image dropped = solid(2, 2, {0, 0, 255, 255});
        cache.acquire(dropped);
    }
    ASSERT_EQ(cache.byContent.size(), 3u);
    cache.prune();
    ASSERT_EQ(cache.byContent.size(), 1u);
    EXPECT_EQ(cache.byContent.begin()->second, held);
    // Memos go with their buffer, or with their texture.
    EXPECT_TRUE(cache.byBuffer.empty());
    held.reset();
    cache.prune();
    EXPECT_TRUE(cache.byContent.empty());
}

// Checks the rounding rectangle an instance carries, without rendering. The destination {5, 13,
// 20, 18} moved by {5, 3} starts at {10, 16} and has its centre at {20, 25}. The rounding
// rectangle {0, 0, 40, 100} moves too, to the centre {25, 53}.
TEST_F(ImageBatchTest, RoundingRadiiAndGrowthWithoutRounding)
{
    const auto texture = cache.acquire(solid(4, 4, {255, 255, 255, 255}));
    struct Case
    {
        const char* name;
        float pixelScale;
        std::array<float, 4> rounding;
        std::array<float, 4> radii;
        std::array<float, 2> centre, halfSize;
        std::array<float, 4> usedRadii;
    };
    // Negative radii count as 0, and one factor scales all four so that no side is overfilled. For
    // {0, 30, 90, 30} on 40 x 100 the right side needs 120 of 100 and the bottom 120 of 40; the
    // bottom's 1/3 decides and gives {0, 10, 30, 10}. Without rounding, the half size {10, 9}
    // grows by 1 point, or by 2 at scale 0.5, where one pixel spans 2 points.
    const Case cases[] = {
        {"radii 30 on 40 x 100 become 20", 1, {0, 0, 40, 100}, {30, 30, 30, 30}, {25, 53}, {20, 50}, {20, 20, 20, 20}},
        {"radii that fit are kept", 1, {0, 0, 40, 100}, {4, 0, 12, -3}, {25, 53}, {20, 50}, {4, 0, 12, 0}},
        {"one long side scales every corner", 1, {0, 0, 40, 100}, {0, 14, 0, 70}, {25, 53}, {20, 50}, {0, 8, 0, 40}},
        {"the side that overflows most decides", 1, {0, 0, 40, 100}, {0, 30, 90, 30}, {25, 53}, {20, 50}, {0, 10, 30, 10}},
        {"unrounded grows 2 points at scale 0.5", 0.5f, {}, {}, {20, 25}, {12, 11}, {}},
        {"unrounded grows 1 point at scale 2", 2, {}, {}, {20, 25}, {11, 10}, {}},
        {"radii without a width do not round", 1, {0, 0, 0, 100}, {5, 5, 5, 5}, {20, 25}, {11, 10}, {}},
        {"a rectangle without radii does not round", 1, {0, 0, 40, 100}, {0, 0, 0, 0}, {20, 25}, {11, 10}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ImageBatch batch(&*atlas.texture, 1, 0, {200, 200});
        batch.pixelScale = c.pixelScale;
        ImageDraw draw{texture, {5, 13, 20, 18}, {0, 0, 1, 1}, 1, c.rounding, c.radii};
        batch.addImage(draw, {5, 3});
        ASSERT_EQ(batch.instances.size(), 1u);
        const ImageInstance& i = batch.instances[0];
        EXPECT_EQ(i.origin, (std::array<float, 2>{10, 16}));
        EXPECT_EQ(i.roundingCentre, c.centre);
        EXPECT_EQ(i.roundingHalfSize, c.halfSize);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(i.radii[k], c.usedRadii[k], 1e-4) << "corner " << k;
    }
}

TEST_F(ImageBatchTest, EachRunOfOneTextureIsOneDraw)
{
    const auto red = cache.acquire(solid(2, 2, {255, 0, 0, 255}));
    const auto blue = cache.acquire(solid(2, 2, {0, 0, 255, 255}));
    ImageBatch batch(&*atlas.texture, 1, 0, {64, 16});
    struct Step
    {
        std::shared_ptr<ImageTexture> texture;
        float x;
        float opacity;
    };
    // A, A, B, A, and draws the batch must skip: transparent, empty and without texture.
    const Step steps[] = {{red, 0, 1}, {red, 8, 1}, {blue, 16, 1}, {red, 24, 1}, {blue, 32, 0}, {nullptr, 40, 1}};
    const auto drawn = Testing::renderPixels(device, 64, 16, background, [&](GPU::RenderPass& pass) {
        // Set before the first addImage: the change to blue draws the two pending reds at once,
        // and without a pass they would be dropped.
        batch.pass = &pass;
        pass.addParticipant(batch);
        for (const Step& s : steps)
            batch.addImage({s.texture, {s.x, 0, 8, 16}, {0, 0, 1, 1}, s.opacity, {}, {}}, {});
        batch.addImage({red, {48, 0, 0, 16}, {0, 0, 1, 1}, 1, {}, {}}, {});
    });
    // Red twice, blue, red make three runs. The last is drawn by flush as the pass ends, which
    // also clears batch.pass.
    EXPECT_EQ(batch.drawCount, 3);
    EXPECT_EQ(batch.pass, nullptr);
    const auto at = [&](int x) {
        // Row 8 lies in the middle of the 16 rows. The target is BGRA, so bytes 2, 1 and 0 give
        // red, green and blue.
        const uint8_t* p = &drawn[(size_t(8) * 64 + size_t(x)) * 4];
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    const std::array<int, 3> redPixel{255, 0, 0}, bluePixel{0, 0, 255}, backgroundPixel{26, 51, 76};
    EXPECT_EQ(at(4), redPixel);
    EXPECT_EQ(at(12), redPixel);
    EXPECT_EQ(at(20), bluePixel);
    EXPECT_EQ(at(28), redPixel);
    EXPECT_EQ(at(36), backgroundPixel);
    EXPECT_EQ(at(44), backgroundPixel);
    EXPECT_EQ(at(52), backgroundPixel);
}

TEST_F(ImageBatchTest, DrawsLikeCairoThroughARoundedClip)
{
    const Graphics::Image fixture = magickFixture(16, 12);
    const auto texture = cache.acquire(fixture);
    ASSERT_TRUE(texture);
    struct Case
    {
        const char* name;
        float scale;
        std::array<float, 4> source; // texture pixels
        std::array<float, 4> destination;
        std::array<float, 4> rounding;
        std::array<float, 4> radii;
        float opacity;
    };
    const Case cases[] = {
        {"pixel for pixel", 1, {0, 0, 16, 12}, {7, 9, 16, 12}, {}, {}, 1},
        {"stretched, rounded and faded", 1, {0, 0, 16, 12}, {6, 5, 48, 36}, {6, 5, 48, 36}, {12, 3, 8, 0}, 0.7f},
        {"a part, rounded inside the destination", 2, {4, 2, 8, 8}, {4, 4, 24, 24}, {6, 6, 20, 18}, {5, 5, 5, 5}, 1},
        {"pixel for pixel at scale 2", 2, {0, 0, 16, 12}, {3, 5, 16, 12}, {}, {}, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int pixels = int(32 * c.scale);
        ImageBatch batch(&*atlas.texture, 1, 0, {32, 32});
        batch.pixelScale = c.scale;
        // Texture pixels become fractions of the 16 x 12 texture, as x, y, width, height: {4, 2,
        // 8, 8} gives {0.25, 0.167, 0.5, 0.667}.
        const std::array<float, 4> uv{c.source[0] / 16, c.source[1] / 12, c.source[2] / 16, c.source[3] / 12};
        const auto drawn = Testing::renderPixels(device, pixels, pixels, background, [&](GPU::RenderPass& pass) {
            batch.pass = &pass;
            pass.addParticipant(batch);
            batch.addImage({texture, c.destination, uv, c.opacity, c.rounding, c.radii}, {});
        });

        CairoCanvas canvas(pixels, pixels, background);
        cairo_t* cr = canvas.cr;
        cairo_scale(cr, c.scale, c.scale);
        cairo_set_tolerance(cr, 0.01);
        if (c.rounding[2] > 0)
        {
            const double x = c.rounding[0], y = c.rounding[1], w = c.rounding[2], h = c.rounding[3];
            const auto& r = c.radii;
            const double pi = std::numbers::pi;
            cairo_new_sub_path(cr);
            // The arcs run clockwise from the top-right corner, since Cairo's angles grow towards
            // +y, which points down here; cairo_arc joins each to the one before with a straight
            // edge. A radius of 0 leaves a square corner, as at the bottom left of the second
            // case.
            cairo_arc(cr, x + w - r[1], y + r[1], r[1], -pi / 2, 0);
            cairo_arc(cr, x + w - r[2], y + h - r[2], r[2], 0, pi / 2);
            cairo_arc(cr, x + r[3], y + h - r[3], r[3], pi / 2, pi);
            cairo_arc(cr, x + r[0], y + r[0], r[0], pi, 3 * pi / 2);
            cairo_close_path(cr);
            cairo_clip(cr);
        }
        cairo_rectangle(cr, c.destination[0], c.destination[1], c.destination[2], c.destination[3]);
        cairo_clip(cr);
        cairo_surface_t* source = Graphics::cairoSurfaceFromImage(fixture);
        cairo_translate(cr, c.destination[0], c.destination[1]);
        // From here one unit is one source pixel. In the third case 8 pixels over 24 points scale
        // by 3, and shifting the surface by (-4, -2) puts its pixel (4, 2) on the destination's
        // corner.
        cairo_scale(cr, c.destination[2] / c.source[2], c.destination[3] / c.source[3]);
        cairo_set_source_surface(cr, source, -c.source[0], -c.source[1]);
        // The texture is clamped at its edges.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_paint_with_alpha(cr, c.opacity);
        cairo_surface_destroy(source);

        const auto worst = worstDifferences(drawn, canvas.pixels(), pixels, pixels);
        EXPECT_LE(worst[0], 1);
        EXPECT_LE(worst[1], 16);
    }
}
} // namespace
} // namespace kesp::UI
