// The glyph renderer: snapping and colour classes, shelf packing, atlas growth and clearing, the run
// cache, and text drawn on lavapipe against a CPU composite of the very same bitmaps.
#include "kesp/gpu/text/glyph_renderer.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace kesp::Text
{
namespace
{
using GPU::Testing::GpuTest;

// Glyph n is a box of `side` x `side` pixels filled with the value n % 251 + 1, bearing (0, side) and
// advance `side`; text shapes to one glyph per byte. Counts its shaping calls.
class BoxSource : public GlyphSource
{
public:
    BoxSource(float scale, int side, int* shapes) : sourceScale(scale), side(side), shapes(shapes) {}
    FontMetrics metrics(const FontStyle&) override { return {}; }
    ShapedRun shape(const char* text, int length, const FontStyle&) override
    {
        ++*shapes;
        ShapedRun run;
        for (int i = 0; i < length; ++i)
            run.glyphs.push_back({uint8_t(text[i]), 0, float(i * side), 0, i});
        run.width = float(length * side);
        return run;
    }
    GlyphBitmap rasterize(GlyphKey key, const FontStyle&, const RasterOptions&) override
    {
        GlyphBitmap bitmap;
        bitmap.valid = true;
        bitmap.advance = float(side);
        if (key.glyph == ' ')
            return bitmap;
        bitmap.width = bitmap.height = side;
        bitmap.bearingY = float(side);
        bitmap.pixels.assign(size_t(side * side), uint8_t(key.glyph % 251 + 1));
        return bitmap;
    }
    float scale() const override { return sourceScale; }

private:
    float sourceScale;
    int side;
    int* shapes;
};

FaceFactory boxFactory(int side, int* shapes)
{
    return [side, shapes](const FontRequest& request) -> Zu::OwningPointer<GlyphSource> {
        return Zu::OwningPointer<GlyphSource>(new BoxSource(request.scale, side, shapes));
    };
}

TEST(ShelfPacker, PlacesOnShelvesOfACloseHeight)
{
    ShelfPacker packer;
    const auto first = packer.pack(20, 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->x, 1);
    EXPECT_EQ(first->y, 1);

    // Small glyphs join shelves up to two pixels taller, large ones up to an eighth taller; a shelf opened
    // by a large glyph is an eighth taller than it, so the next sizes up join it.
    struct Case
    {
        int glyphHeight;
        int shelfHeight;
        bool joins;
    };
    const Case cases[] = {{10, 9, false},   {10, 10, true},   {10, 11, true},  {10, 12, true},
                          {10, 13, false},  {160, 142, false}, {160, 143, true},  {160, 160, true},
                          {160, 161, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.glyphHeight << " on " << c.shelfHeight);
        ShelfPacker p;
        const auto shelf = p.pack(5, c.shelfHeight);
        const auto glyph = p.pack(8, c.glyphHeight);
        ASSERT_TRUE(shelf && glyph);
        EXPECT_EQ(glyph->y == shelf->y, c.joins);
        EXPECT_EQ(glyph->x, c.joins ? 1 + 5 + 1 : 1);
    }
    EXPECT_FALSE(packer.pack(0, 5));
    EXPECT_FALSE(packer.pack(511, 5)); // with a gap on each side it passes 512
    EXPECT_TRUE(packer.pack(510, 5));
    EXPECT_EQ(packer.usedArea, 21 * 11 + 511 * 6);
}

class GlyphRendererTest : public GpuTest
{
protected:
    int shapes = 0;
};

TEST_F(GlyphRendererTest, FramesWithoutTextOpenNoFontAndFillNoAtlas)
{
    int opened = 0;
    GlyphRenderer renderer("Box", 10, [&](const FontRequest& request) {
        ++opened;
        return boxFactory(8, &shapes)(request);
    });
    for (int frame = 0; frame < 3; ++frame)
        renderer.beginFrame();
    ASSERT_NE(renderer.glyphCache(), nullptr);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(renderer.glyphCache()->maskAtlas.pixels.empty());
    EXPECT_TRUE(renderer.glyphCache()->colourAtlas.pixels.empty());

    // The first text opens the default face and the face asked for, and draws as before.
    renderer.layoutText("ab", 2, {0, 0, 0, 1}, {"Box", 12}, true, {1, 9}, nullptr);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(renderer.glyphCache()->faces[0].size, 10);
    ASSERT_EQ(renderer.glyphPrograms()->maskQuads.size(), 2u);
    const auto& quad = renderer.glyphPrograms()->maskQuads[0];
    const GlyphAtlas& atlas = renderer.glyphCache()->maskAtlas;
    ASSERT_EQ(atlas.pixels.size(), size_t(atlas.size) * size_t(atlas.size));
    EXPECT_NE(atlas.pixels[size_t(quad.atlasY) * size_t(atlas.size) + size_t(quad.atlasX)], 0);
}

TEST_F(GlyphRendererTest, SnapsToPixelsAndQuarterPhases)
{
    struct Case
    {
        float penX;
        float scale;
        int phase;
        float column; // pixels
    };
    const Case cases[] = {
        {10.3f, 2, 2, 20},   // 20.6 pixels: 0.6 x 4 = 2.4
        {10.45f, 2, 0, 21},  // 20.9 pixels round up to the next column
        {10.0f, 2, 0, 20},
        {3.125f, 1, 1, 3},   // 0.125 x 4 = 0.5 goes away from zero
        {7.7f, 1, 3, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.penX);
        GlyphRenderer renderer("Box", 10, boxFactory(8, &shapes));
        renderer.backingScale = c.scale;
        renderer.beginFrame();
        renderer.layoutText("a", 1, {0, 0, 0, 1}, {"Box", 10}, true, {c.penX, 5.3f}, nullptr);
        auto* programs = renderer.glyphPrograms();
        ASSERT_EQ(programs->maskQuads.size(), 1u);
        EXPECT_EQ(programs->maskQueued[0].phase, c.phase);
        const auto& quad = programs->maskQuads[0];
        // Bearing 0 and a box 8 pixels high standing on the snapped baseline row.
        EXPECT_FLOAT_EQ(quad.x, c.column / c.scale);
        EXPECT_FLOAT_EQ(quad.y, std::round(5.3f * c.scale) / c.scale - 8 / c.scale);
        EXPECT_FLOAT_EQ(quad.width, 8 / c.scale);
    }
}

TEST_F(GlyphRendererTest, APenPastEveryFloatQueuesNothing)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 2> pens[] = {{inf, 5}, {-inf, 5}, {5, inf}, {std::nanf(""), 5}, {3e38f, 5}};
    for (const auto& pen : pens)
    {
        SCOPED_TRACE(pen[0]);
        GlyphRenderer renderer("Box", 10, boxFactory(8, &shapes));
        // At scale 2 a pen of 3e38 leaves the float range too.
        renderer.backingScale = 2;
        renderer.beginFrame();
        renderer.layoutText("ab", 2, {0, 0, 0, 1}, {"Box", 10}, true, pen, nullptr);
        EXPECT_TRUE(renderer.glyphPrograms()->maskQuads.empty());
    }
}

TEST_F(GlyphRendererTest, LightTextTakesTheLightGlyphs)
{
    struct Case
    {
        const char* name;
        std::array<float, 4> colour;
        bool light;
    };
    const Case cases[] = {
        {"white", {1, 1, 1, 1}, true},          {"light grey", {0.75f, 0.75f, 0.75f, 0.2f}, true},
        {"mid grey", {0.5f, 0.5f, 0.5f, 1}, false}, {"green, luma 0.7152", {0, 1, 0, 1}, true},
        {"red, luma 0.2126", {1, 0, 0, 1}, false},  {"black", {0, 0, 0, 1}, false},
    };
    GlyphRenderer renderer("Box", 10, boxFactory(4, &shapes));
    renderer.beginFrame();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        renderer.beginFrame();
        renderer.layoutText("b", 1, c.colour, {"Box", 10}, true, {0, 10}, nullptr);
        ASSERT_EQ(renderer.glyphPrograms()->maskQueued.size(), 1u);
        EXPECT_EQ(renderer.glyphPrograms()->maskQueued[0].lightText, c.light);
        EXPECT_EQ(renderer.glyphPrograms()->maskQuads[0].a, c.colour[3]);
    }
}

TEST_F(GlyphRendererTest, AtlasGrowsThenClearsAndThisFramesQuadsStayRight)
{
    GlyphRenderer renderer("Box", 10, boxFactory(100, &shapes));
    renderer.beginFrame();
    GlyphCache& cache = *renderer.glyphCache();
    GPU::RenderPass noPass; // draws nothing, but the atlases flush
    auto queue = [&](uint32_t glyph) {
        GlyphPlacement placement;
        placement.key = {glyph, 0};
        placement.penY = 100;
        renderer.drawRun(placement, {0, 0, 0, 1});
    };

    // The first glyph lands at (1, 1); 20 boxes of 100 fill the 512 atlas: five a shelf, each shelf an
    // eighth taller than its first box.
    queue(0);
    EXPECT_FLOAT_EQ(renderer.glyphPrograms()->maskQuads[0].atlasX, 1);
    EXPECT_FLOAT_EQ(renderer.glyphPrograms()->maskQuads[0].atlasY, 1);
    for (uint32_t g = 1; g < 20; ++g)
        queue(g);
    EXPECT_EQ(cache.atlasSize, 512);
    renderer.draw(noPass); // flushes: the textures exist at 512
    ASSERT_TRUE(cache.maskAtlas.texture);
    EXPECT_EQ(cache.maskAtlas.texture->width(), 512);
    const auto before = cache.glyph({7, 0}, {}, 0, 0, false);

    queue(20);
    EXPECT_EQ(cache.atlasSize, 1024);
    EXPECT_EQ(cache.maskAtlas.size, 1024);
    EXPECT_EQ(cache.colourAtlas.size, 1024);
    EXPECT_FALSE(cache.maskAtlas.texture); // made again at the next flush
    EXPECT_TRUE(cache.maskAtlas.needsFullUpload);
    const auto after = cache.glyph({7, 0}, {}, 0, 0, false);
    EXPECT_EQ(after.atlasX, before.atlasX);
    EXPECT_EQ(after.atlasY, before.atlasY);
    EXPECT_EQ(cache.maskAtlas.pixels[size_t(after.atlasY) * 1024 + size_t(after.atlasX)], 7 + 1);
    renderer.draw(noPass);
    ASSERT_TRUE(cache.maskAtlas.texture);
    EXPECT_EQ(cache.maskAtlas.texture->width(), 1024);
    EXPECT_EQ(cache.maskAtlas.texture->readPixels()[size_t(after.atlasY) * 1024 + size_t(after.atlasX)], 7 + 1);

    // At 4096 the atlas holds 36 shelves of 40 boxes. One frame queues one more than that: the atlas is
    // cleared, the frame's quads are looked up again, and the one that no longer fits is left out.
    renderer.beginFrame();
    constexpr uint32_t capacity = 36 * 40;
    std::vector<uint32_t> boxes; // a space has no pixels and takes no room
    for (uint32_t g = 0; boxes.size() <= capacity; ++g)
        if (g != ' ')
            boxes.push_back(g);
    for (uint32_t g : boxes)
        queue(g);
    EXPECT_EQ(cache.atlasSize, 4096);
    EXPECT_EQ(cache.generation, 1);
    const auto& quads = renderer.glyphPrograms()->maskQuads;
    const auto& queued = renderer.glyphPrograms()->maskQueued;
    ASSERT_EQ(quads.size(), size_t(capacity));
    ASSERT_EQ(queued.size(), quads.size());
    std::set<std::pair<float, float>> places;
    for (size_t i = 0; i < quads.size(); ++i)
    {
        const size_t at = size_t(quads[i].atlasY) * 4096 + size_t(quads[i].atlasX);
        ASSERT_EQ(cache.maskAtlas.pixels[at], queued[i].key.glyph % 251 + 1) << "quad " << i;
        places.insert({quads[i].atlasX, quads[i].atlasY});
    }
    EXPECT_EQ(places.size(), quads.size());
    // The glyph that caused the clear was packed first and queued last; of the looked-up ones, the last
    // queued no longer fits.
    EXPECT_EQ(queued.back().key.glyph, boxes.back());
    for (const auto& q : queued)
        EXPECT_NE(q.key.glyph, boxes[boxes.size() - 2]);
}

TEST_F(GlyphRendererTest, GlyphsLargerThanTheRasterSizeAreDrawnScaledUpWithoutClearingTheAtlas)
{
    // Digits at 2048 pixels would each take about 1200 x 1500 atlas pixels: ten digits in four phases
    // would clear the largest atlas every few glyphs.
    GlyphRenderer renderer("DejaVu Sans", 13);
    renderer.viewportSize = {4096, 4096};
    renderer.beginFrame();
    std::string digits;
    for (int i = 0; i < 8000; ++i)
        digits += char('0' + i % 10);
    const float width = renderer.layoutText(digits.data(), int(digits.size()), {0, 0, 0, 1}, {"DejaVu Sans", 2048},
                                            true, {3.3f, 2000}, nullptr);
    const GlyphCache& cache = *renderer.glyphCache();
    EXPECT_EQ(cache.generation, 0);
    EXPECT_LE(cache.atlasSize, 1024);
    const auto& quads = renderer.glyphPrograms()->maskQuads;
    ASSERT_EQ(quads.size(), digits.size());
    for (const GlyphQuad& quad : quads)
    {
        ASSERT_LE(quad.atlasHeight, GlyphCache::maximumRasterPixels);
        // A digit is about three quarters of the em high.
        ASSERT_GT(quad.height, 1300);
        ASSERT_LT(quad.height, 1700);
    }
    // The advance of a DejaVu digit is 0.636 em.
    EXPECT_NEAR(width / 8000, 0.636f * 2048, 4);
}

TEST_F(GlyphRendererTest, RunsAreShapedOnceAndTheRunCacheIsBounded)
{
    GlyphRenderer renderer("Box", 10, boxFactory(2, &shapes));
    renderer.beginFrame();
    const FontSpec font{"Box", 10};
    EXPECT_FLOAT_EQ(renderer.layoutText("abc", 3, {0, 0, 0, 1}, font, false, {0, 0}, nullptr), 6);
    EXPECT_FLOAT_EQ(renderer.layoutText("abc", 3, {0, 0, 0, 1}, font, true, {0, 0}, nullptr), 6);
    EXPECT_EQ(shapes, 1);
    EXPECT_EQ(renderer.glyphPrograms()->maskQuads.size(), 3u);
    // A bold style is another run.
    renderer.layoutText("abc", 3, {0, 0, 0, 1}, {"Box", 10, FontSpec::bold}, false, {0, 0}, nullptr);
    EXPECT_EQ(shapes, 2);

    // Zero length measures 0 and queues nothing.
    EXPECT_EQ(renderer.layoutText("abc", 0, {0, 0, 0, 1}, font, true, {0, 0}, nullptr), 0);
    EXPECT_EQ(renderer.glyphPrograms()->maskQuads.size(), 3u);

    GlyphCache& cache = *renderer.glyphCache();
    for (int i = int(cache.runs.size()); cache.runs.size() < GlyphCache::maximumRuns; ++i)
    {
        const std::string text = std::to_string(i);
        renderer.layoutText(text.data(), int(text.size()), {0, 0, 0, 1}, font, false, {0, 0}, nullptr);
    }
    EXPECT_EQ(cache.runs.size(), 16384u);
    renderer.layoutText("one more", 8, {0, 0, 0, 1}, font, false, {0, 0}, nullptr);
    EXPECT_EQ(cache.runs.size(), 1u);
    const int before = shapes;
    renderer.layoutText("abc", 3, {0, 0, 0, 1}, font, false, {0, 0}, nullptr);
    EXPECT_EQ(shapes, before + 1);
}

TEST_F(GlyphRendererTest, PlacementsQueueTheSameQuadsLater)
{
    GlyphRenderer renderer("Box", 10, boxFactory(6, &shapes));
    renderer.backingScale = 2;
    renderer.beginFrame();
    std::vector<GlyphPlacement> placements;
    renderer.layoutText("a b", 3, {0, 0, 0, 1}, {"Box", 10}, true, {4, 9}, &placements);
    ASSERT_EQ(placements.size(), 2u); // the space has no pixels
    EXPECT_TRUE(renderer.glyphPrograms()->maskQuads.empty());
    EXPECT_FLOAT_EQ(placements[1].penX, 4 + 2 * 6 / 2.0f);
    EXPECT_FLOAT_EQ(placements[1].quadHeight, 3);
    EXPECT_FLOAT_EQ(placements[1].quadY, 9 - 3);
    for (const auto& p : placements)
        renderer.drawRun(p, {0, 0, 0, 1});
    renderer.beginFrame();
    renderer.layoutText("a b", 3, {0, 0, 0, 1}, {"Box", 10}, true, {4, 9}, nullptr);
    ASSERT_EQ(renderer.glyphPrograms()->maskQuads.size(), 2u);
    EXPECT_FLOAT_EQ(renderer.glyphPrograms()->maskQuads[1].x, placements[1].quadX);
    EXPECT_FLOAT_EQ(renderer.glyphPrograms()->maskQuads[1].y, placements[1].quadY);
}

// Composites the queued quads on the CPU from the atlases, as the programs blend them.
std::vector<float> composite(const GlyphRenderer::Programs& programs, const GlyphCache& cache, int width, int height,
                             const std::array<float, 3>& background, float scale)
{
    std::vector<float> rgb(size_t(width * height) * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = background[i % 3];
    auto blend = [&](const GlyphQuad& q, bool colour) {
        const int x0 = int(std::lround(q.x * scale)), y0 = int(std::lround(q.y * scale));
        const GlyphAtlas& atlas = colour ? cache.colourAtlas : cache.maskAtlas;
        for (int r = 0; r < int(q.atlasHeight); ++r)
            for (int c = 0; c < int(q.atlasWidth); ++c)
            {
                const int x = x0 + c, y = y0 + r;
                if (x < 0 || y < 0 || x >= width || y >= height)
                    continue;
                const size_t texel = (size_t(q.atlasY + r) * size_t(atlas.size) + size_t(q.atlasX + c)) *
                                     size_t(atlas.bytesPerPixel);
                float source[3], alpha;
                if (colour)
                {
                    for (int k = 0; k < 3; ++k)
                        source[k] = atlas.pixels[texel + size_t(k)] / 255.0f;
                    alpha = atlas.pixels[texel + 3] / 255.0f * q.a;
                }
                else
                {
                    source[0] = q.r, source[1] = q.g, source[2] = q.b;
                    alpha = q.a * atlas.pixels[texel] / 255.0f;
                }
                float* pixel = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
                for (int k = 0; k < 3; ++k)
                    pixel[k] = source[k] * alpha + pixel[k] * (1 - alpha);
            }
    };
    for (const auto& q : programs.maskQuads)
        blend(q, false);
    for (const auto& q : programs.colourQuads)
        blend(q, true);
    return rgb;
}

TEST_F(GlyphRendererTest, TextOnTheGpuEqualsTheCpuComposite)
{
    struct Case
    {
        const char* name;
        float scale;
        std::array<float, 4> colour;
        std::array<float, 3> background;
    };
    const Case cases[] = {
        {"dark on light", 1, {0.1f, 0.2f, 0.6f, 1}, {1, 1, 0.9f}},
        {"light on dark, two pixels a point", 2, {1, 1, 1, 0.8f}, {0, 0, 0.2f}},
    };
    const std::string text = "Quality \xf0\x9f\xa6\x8a fizz";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        constexpr int width = 200, height = 48;
        GlyphRenderer renderer("DejaVu Sans", 13);
        renderer.viewportSize = {width / c.scale, height / c.scale};
        renderer.backingScale = c.scale;
        renderer.beginFrame();
        const float advance = renderer.layoutText(text.data(), int(text.size()), c.colour, {"DejaVu Sans", 13}, true,
                                                  {2.3f, 16.4f}, nullptr);
        EXPECT_GT(advance, 50);
        const auto& programs = *renderer.glyphPrograms();
        ASSERT_GE(programs.maskQuads.size(), 10u);
        ASSERT_EQ(programs.colourQuads.size(), 1u);
        renderer.glyphCache()->maskAtlas.flush(GPU::PixelFormat::R8Unorm);
        renderer.glyphCache()->colourAtlas.flush(GPU::PixelFormat::RGBA8Unorm);
        const auto expected = composite(programs, *renderer.glyphCache(), width, height, c.background, c.scale);

        GPU::TextureDescriptor d;
        d.width = width;
        d.height = height;
        d.format = GPU::PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        GPU::Texture target(device, d, nullptr);
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, c.scale);
            GPU::RenderPassDescriptor pass;
            pass.clearColour = {c.background[0], c.background[1], c.background[2], 1};
            auto encoder = frame.beginRenderPass(pass);
            renderer.draw(encoder);
        }
        EXPECT_TRUE(renderer.glyphPrograms()->maskQuads.empty());
        const auto bgra = target.readPixels();
        ASSERT_EQ(bgra.size(), size_t(width * height * 4));
        int worst = 0, inked = 0;
        for (int i = 0; i < width * height; ++i)
        {
            const int drawn[3] = {bgra[size_t(i) * 4 + 2], bgra[size_t(i) * 4 + 1], bgra[size_t(i) * 4]};
            bool ink = false;
            for (int k = 0; k < 3; ++k)
            {
                const int want = int(std::lround(expected[size_t(i) * 3 + size_t(k)] * 255));
                worst = std::max(worst, std::abs(drawn[k] - want));
                ink = ink || std::abs(want - int(std::lround(c.background[size_t(k)] * 255))) > 8;
            }
            inked += ink;
        }
        EXPECT_LE(worst, 1);
        EXPECT_GT(inked, 200);
    }
}
} // namespace
} // namespace kesp::Text
