#include "kesp/ui/shape_batch.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/render_testing.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace kesp::UI
{
namespace
{
using Testing::CairoCanvas;
using Testing::worstDifferences;

constexpr int canvasPoints = 64;
constexpr std::array<float, 4> background{0.1f, 0.2f, 0.3f, 1};
constexpr std::array<float, 4> paintColour{0.9f, 0.3f, 0.1f, 0.8f};

void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r)
{
    const double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// Bytes of an atlas region filled with one coverage value, in the atlas's pixel format.
std::vector<uint8_t> atlasBytes(const MaskAtlas& atlas, int width, int height, const std::function<uint8_t(int, int)>& value)
{
    const int bytesPerPixel = atlas.pixelFormat == GPU::PixelFormat::R8Unorm ? 1 : 4;
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * size_t(bytesPerPixel));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < bytesPerPixel; ++c)
                bytes[(size_t(y) * size_t(width) + size_t(x)) * size_t(bytesPerPixel) + size_t(c)] = value(x, y);
    return bytes;
}

class ShapeBatchTest : public GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(64);
    }

    // Draws the shapes the function adds into a canvasPoints-point square target at the scale.
    std::vector<uint8_t> draw(float scale, const std::function<void(ShapeBatch&)>& add, ClipMask clip = {})
    {
        const int pixels = int(canvasPoints * scale);
        ShapeBatch batch(&*atlas.texture, &ramps, 1, 0, {float(canvasPoints), float(canvasPoints)}, scale);
        batch.clipMask = clip;
        return Testing::renderPixels(device, pixels, pixels, background, [&](GPU::RenderPass& pass) {
            batch.pass = &pass;
            pass.addParticipant(batch);
            add(batch);
        });
    }

    MaskAtlas atlas;
    GradientRamps ramps;
};

TEST_F(ShapeBatchTest, RectanglesAndLinesMatchCairo)
{
    struct Case
    {
        const char* name;
        std::function<void(ShapeBatch&)> add;
        std::function<void(cairo_t*)> reference; // a path filled with the paint colour, in points
    };
    const auto rect = [](std::array<float, 4> r, float radius, float stroke) {
        return [=](ShapeBatch& b) { b.addRoundedRect(r, paintColour, {}, radius, stroke); };
    };
    const auto line = [](Geometry::Point<float> p0, Geometry::Point<float> p1, float width) {
        return [=](ShapeBatch& b) { b.addLine(paintColour, {}, p0, p1, width); };
    };
    // Round caps drawn by Cairo on a segment shortened by half the width: the ends stay within p0..p1.
    const auto cairoLine = [](double x0, double y0, double x1, double y1, double width) {
        return [=](cairo_t* cr) {
            const double length = std::hypot(x1 - x0, y1 - y0), ux = (x1 - x0) / length, uy = (y1 - y0) / length;
            const double h = width / 2;
            cairo_set_line_width(cr, width);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_move_to(cr, x0 + ux * h, y0 + uy * h);
            cairo_line_to(cr, x1 - ux * h, y1 - uy * h);
            cairo_stroke(cr);
        };
    };
    const Case cases[] = {
        {"radius 20 on 10 x 10 is a circle of radius 5", rect({6, 6, 10, 10}, 20, 0),
         [](cairo_t* cr) {
             cairo_arc(cr, 11, 11, 5, 0, 2 * std::numbers::pi);
             cairo_fill(cr);
         }},
        {"a negative radius gives square corners", rect({4, 5, 12, 9}, -3, 0),
         [](cairo_t* cr) {
             cairo_rectangle(cr, 4, 5, 12, 9);
             cairo_fill(cr);
         }},
        {"rounded corners", rect({3, 4, 42, 30}, 6, 0),
         [](cairo_t* cr) {
             roundedRectPath(cr, 3, 4, 42, 30, 6);
             cairo_fill(cr);
         }},
        {"stroke 2 covers the outer 2 points", rect({6, 6, 10, 10}, 0, 2),
         [](cairo_t* cr) {
             cairo_rectangle(cr, 6, 6, 10, 10);
             cairo_rectangle(cr, 8, 8, 6, 6);
             cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
             cairo_fill(cr);
         }},
        {"a rounded stroke keeps its inner corners round", rect({20, 10, 30, 24}, 7, 3),
         [](cairo_t* cr) {
             roundedRectPath(cr, 20, 10, 30, 24, 7);
             roundedRectPath(cr, 23, 13, 24, 18, 4);
             cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
             cairo_fill(cr);
         }},
        {"stroke 0 fills", rect({10, 12, 20, 8}, 2, 0),
         [](cairo_t* cr) {
             roundedRectPath(cr, 10, 12, 20, 8, 2);
             cairo_fill(cr);
         }},
        {"a width-4 line from x 5 to 15 with round ends", line({5, 12}, {15, 12}, 4), cairoLine(5, 12, 15, 12, 4)},
        {"a slanted line", line({4, 50}, {44, 26}, 3), cairoLine(4, 50, 44, 26, 3)},
    };
    for (const float scale : {1.0f, 2.0f})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << " at scale " << scale);
            const std::vector<uint8_t> drawn = draw(scale, c.add);
            const int pixels = int(canvasPoints * scale);
            CairoCanvas canvas(pixels, pixels, background);
            cairo_scale(canvas.cr, scale, scale);
            // Cairo's default flattening puts arc chords up to 0.1 pixel inside the true edge.
            cairo_set_tolerance(canvas.cr, 0.01);
            cairo_set_source_rgba(canvas.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3]);
            c.reference(canvas.cr);
            const auto worst = worstDifferences(drawn, canvas.pixels(), pixels, pixels);
            EXPECT_LE(worst[0], 1);
            EXPECT_LE(worst[1], 16);
        }
}
TEST_F(ShapeBatchTest, MasksShapeTheCoverageAndTheClipCutsOutsideItsRectangle)
{
    // A 16 x 16 mask at (8, 8) of the atlas: full on the left half, about half on the right.
    const auto mask = atlasBytes(atlas, 16, 16, [](int x, int) { return uint8_t(x < 8 ? 255 : 128); });
    atlas.texture->uploadRegion(8, 8, 16, 16, mask.data(), 0);
    const std::array<float, 4> region{8 / 64.f, 8 / 64.f, 16 / 64.f, 16 / 64.f};
    const std::vector<uint8_t> drawn =
        draw(1, [&](ShapeBatch& b) { b.addMask({10, 20, 16, 16}, paintColour, region, {}); });
    CairoCanvas canvas(canvasPoints, canvasPoints, background);
    cairo_rectangle(canvas.cr, 10, 20, 8, 16);
    cairo_set_source_rgba(canvas.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3]);
    cairo_fill(canvas.cr);
    cairo_rectangle(canvas.cr, 18, 20, 8, 16);
    cairo_set_source_rgba(canvas.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3] * 128 / 255);
    cairo_fill(canvas.cr);
    const auto worst = worstDifferences(drawn, canvas.pixels(), canvasPoints, canvasPoints);
    EXPECT_LE(worst[0], 1);
    EXPECT_LE(worst[1], 1);

    // A clip mask over a whole-target rectangle: the atlas is full everywhere, yet nothing shows outside
    // the mask's rectangle; without a mask everything shows.
    const auto full = atlasBytes(atlas, 64, 64, [](int, int) { return uint8_t(255); });
    atlas.texture->uploadRegion(0, 0, 64, 64, full.data(), 0);
    struct Case
    {
        const char* name;
        ClipMask clip;
        std::array<float, 4> shown; // x, y, w, h in points
    };
    const Case cases[] = {
        {"masked", {{20, 24, 16, 12}, {0.25f, 0.25f, 0.25f, 0.25f}}, {20, 24, 16, 12}},
        {"no mask", {}, {0, 0, 64, 64}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto clipped = draw(1, [](ShapeBatch& b) { b.addRoundedRect({0, 0, 64, 64}, paintColour, {}, 0, 0); },
                                  c.clip);
        CairoCanvas expected(canvasPoints, canvasPoints, background);
        cairo_rectangle(expected.cr, c.shown[0], c.shown[1], c.shown[2], c.shown[3]);
        cairo_set_source_rgba(expected.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3]);
        cairo_fill(expected.cr);
        const auto clipWorst = worstDifferences(clipped, expected.pixels(), canvasPoints, canvasPoints);
        EXPECT_LE(clipWorst[0], 1);
        EXPECT_LE(clipWorst[1], 1);
    }
}
} // namespace
} // namespace kesp::UI
