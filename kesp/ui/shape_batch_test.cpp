/*
 * Draws shapes through ShapeBatch into a small offscreen target and compares the pixels read back
 * with an independent answer: a Cairo drawing, a formula in double precision or plain expected
 * bytes. The fixture owns the mask atlas and gradient ramps, which a test fills before it draws,
 * while each draw makes its own batch and render pass. Cases are tables of lambdas or records run
 * in loops, so a new shape usually needs one more row. Coordinates are in points, and pixels are
 * points times the scale. One test needs no pass and looks at the pending instances instead.
 */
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

// The target's side in points; at scale 2 it is 128 pixels. Shapes in the tables have to fit
// inside it, or the comparison would miss the part cut off.
constexpr int canvasPoints = 64;
constexpr std::array<float, 4> background{0.1f, 0.2f, 0.3f, 1};
// Alpha below 1 makes the blend itself part of the comparison: red over the background is 0.9 x
// 0.8 + 0.1 x 0.2 = 0.74, and a pixel painted twice would come out different.
constexpr std::array<float, 4> paintColour{0.9f, 0.3f, 0.1f, 0.8f};

// Traces the outline clockwise on screen, starting at the top right corner. cairo_arc joins each
// arc to the current point with a straight line, which supplies the right, bottom and left edges.
// The radius must be at most half the shorter side, as nothing clamps it here.
void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r)
{
    const double pi = std::numbers::pi;
    // Without a fresh sub-path the first arc would be joined to the end of an earlier outline,
    // which matters where two outlines are traced in a row to form a ring.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    // The last arc ends at (x + r, y), so closing the path draws the top edge.
    cairo_close_path(cr);
}

// Bytes of an atlas region filled with one coverage value, in the atlas's pixel format.
std::vector<uint8_t> atlasBytes(const MaskAtlas& atlas, int width, int height, const std::function<uint8_t(int, int)>& value)
{
    // In a four-byte format the coverage is written to all four bytes, so the mask reads the same
    // whichever channel is sampled.
    const int bytesPerPixel = atlas.pixelFormat == GPU::PixelFormat::R8Unorm ? 1 : 4;
    // Rows are packed without padding, matching the index computed below.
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
    // The base class is set up first. The tests dereference atlas.texture and divide texel
    // positions by 64, so both rely on this reset and its size.
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(64);
    }

    // Draws the shapes the function adds into a canvasPoints-point square target at the scale.
    std::vector<uint8_t> draw(float scale, const std::function<void(ShapeBatch&)>& add, ClipMask clip = {})
    {
        // The conversion truncates, so a scale should give a whole number of pixels; otherwise the
        // target would be slightly smaller than the 64 points the batch is told about.
        const int pixels = int(canvasPoints * scale);
        // The batch is declared outside the callback because the pass flushes it on ending, after
        // the callback has returned. Format code 0 is BGRA8Unorm, which is why the tests find red
        // at byte 2 of a pixel.
        ShapeBatch batch(&*atlas.texture, &ramps, 1, 0, {float(canvasPoints), float(canvasPoints)}, scale);
        batch.clipMask = clip;
        return Testing::renderPixels(device, pixels, pixels, background, [&](GPU::RenderPass& pass) {
            batch.pass = &pass;
            pass.addParticipant(batch);
            add(batch);
        });
    }

    MaskAtlas atlas;
    // A paint's rampRow refers to a row of this object, so tests must ask it for their rows and
    // not a separate GradientRamps.
    GradientRamps ramps;
};

TEST_F(ShapeBatchTest, RectanglesAndLinesMatchCairo)
{
    struct Case
    {
        const char* name;
        std::function<void(ShapeBatch&)> add;
        // The loop sets the scale, tolerance and source colour beforehand; a reference just builds
        // its path and fills or strokes it.
        std::function<void(cairo_t*)> reference; // a path filled with the paint colour, in points
    };
    // Captures by copy, since the returned function runs long after these parameters are gone. The
    // empty paint has kind 0 and so leaves the solid colour in force.
    const auto rect = [](std::array<float, 4> r, float radius, float stroke) {
        return [=](ShapeBatch& b) { b.addRoundedRect(r, paintColour, {}, radius, stroke); };
    };
    const auto line = [](Geometry::Point<float> p0, Geometry::Point<float> p1, float width) {
        return [=](ShapeBatch& b) { b.addLine(paintColour, {}, p0, p1, width); };
    };
    // Round caps drawn by Cairo on a segment shortened by half the width: the ends stay within p0..p1.
    const auto cairoLine = [](double x0, double y0, double x1, double y1, double width) {
        return [=](cairo_t* cr) {
            // The unit direction divides by the length, so p0 and p1 must differ. For (5, 12) to
            // (15, 12) at width 4, h is 2: the stroke runs from x 7 to 13 and its caps reach back
            // out to 5 and 15.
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
             // The negative radius is clamped to 0, so the reference is a plain rectangle.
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
             // Both rectangles wind the same way, so Cairo's default winding rule would fill the
             // hole as well; even-odd leaves it open.
             cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
             cairo_fill(cr);
         }},
        {"a rounded stroke keeps its inner corners round", rect({20, 10, 30, 24}, 7, 3),
         [](cairo_t* cr) {
             roundedRectPath(cr, 20, 10, 30, 24, 7);
             // The inner outline is the outer one moved in by the stroke width 3: 20 + 3 = 23, 10
             // + 3 = 13, 30 - 6 = 24, 24 - 6 = 18, and radius 7 - 3 = 4.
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
    // Two scales show that edge softness is measured in pixels: an edge that was one point soft
    // would pass at scale 1 and be twice too wide at scale 2.
    for (const float scale : {1.0f, 2.0f})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << " at scale " << scale);
            const std::vector<uint8_t> drawn = draw(scale, c.add);
            const int pixels = int(canvasPoints * scale);
            CairoCanvas canvas(pixels, pixels, background);
            // Lets the references use points, like the batch; it has to come before the path is
            // built, because Cairo transforms coordinates as they are added.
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
    // The same rectangle as the upload, as fractions of the atlas: origin 0.125 and size 0.25 on
    // both axes.
    const std::array<float, 4> region{8 / 64.f, 8 / 64.f, 16 / 64.f, 16 / 64.f};
    // The 16-texel mask is drawn over 16 points at scale 1, so one texel falls on one pixel and
    // the step between its halves lands exactly at x 10 + 8 = 18.
    const std::vector<uint8_t> drawn =
        draw(1, [&](ShapeBatch& b) { b.addMask({10, 20, 16, 16}, paintColour, region, {}); });
    CairoCanvas canvas(canvasPoints, canvasPoints, background);
    cairo_rectangle(canvas.cr, 10, 20, 8, 16);
    cairo_set_source_rgba(canvas.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3]);
    cairo_fill(canvas.cr);
    cairo_rectangle(canvas.cr, 18, 20, 8, 16);
    // Coverage multiplies the alpha: 0.8 x 128 / 255 is about 0.40.
    cairo_set_source_rgba(canvas.cr, paintColour[0], paintColour[1], paintColour[2], paintColour[3] * 128 / 255);
    cairo_fill(canvas.cr);
    const auto worst = worstDifferences(drawn, canvas.pixels(), canvasPoints, canvasPoints);
    EXPECT_LE(worst[0], 1);
    EXPECT_LE(worst[1], 1);

    // A clip mask over a whole-target rectangle: the atlas is full everywhere, yet nothing shows outside
    // the mask's rectangle; without a mask everything shows.
    const auto full = atlasBytes(atlas, 64, 64, [](int, int) { return uint8_t(255); });
    // Replaces the earlier mask too. With full coverage throughout the atlas, whatever is cut away
    // must come from the clip's rectangle and not from texel values.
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
TEST_F(ShapeBatchTest, InvisibleOrDegenerateShapesAppendNothing)
{
    // Red is left at 1 so that the decision is seen to rest on alpha alone.
    const std::array<float, 4> clear{1, 0, 0, 0};
    struct Case
    {
        const char* name;
        std::function<void(ShapeBatch&)> add;
    };
    const Case cases[] = {
        {"a transparent rectangle", [&](ShapeBatch& b) { b.addRoundedRect({0, 0, 10, 10}, clear, {}, 2, 0); }},
        {"a transparent line", [&](ShapeBatch& b) { b.addLine(clear, {}, {0, 0}, {10, 0}, 2); }},
        {"a transparent shadow", [&](ShapeBatch& b) { b.addShadow({0, 0, 10, 10, 2, {1, 1}, 4, 0, false}, clear, {}); }},
        {"a transparent mask", [&](ShapeBatch& b) { b.addMask({0, 0, 10, 10}, clear, {0, 0, 0.1f, 0.1f}, {}); }},
        {"a rectangle without width", [](ShapeBatch& b) { b.addRoundedRect({0, 0, 0, 10}, paintColour, {}, 0, 0); }},
        {"a rectangle of negative height", [](ShapeBatch& b) { b.addRoundedRect({0, 0, 5, -1}, paintColour, {}, 0, 0); }},
        {"a line of zero length", [](ShapeBatch& b) { b.addLine(paintColour, {}, {3, 4}, {3, 4}, 4); }},
        {"a line of zero width", [](ShapeBatch& b) { b.addLine(paintColour, {}, {0, 0}, {10, 0}, 0); }},
        {"spread -10 on 16 x 16",
         [](ShapeBatch& b) { b.addShadow({0, 0, 16, 16, 0, {0, 0}, 4, -10, false}, paintColour, {}); }},
    };
    // Has no pass, so added shapes would simply stay pending. The cases share this batch and
    // nothing clears it, so one case that appends also makes the later ones fail.
    ShapeBatch batch(&*atlas.texture, &ramps, 1, 0, {64, 64}, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.add(batch);
        EXPECT_TRUE(batch.instances.empty());
    }
    // The same spread inside the element still darkens it.
    batch.addShadow({0, 0, 16, 16, 0, {0, 0}, 4, 10, true}, paintColour, {});
    // An inset shadow applies its spread inwards, so the half size is 8 - 10 = -2, the same as in
    // the last case above. There an outer shadow has nothing left to draw, whereas here the
    // shadow's opening closes and the element is shaded.
    EXPECT_EQ(batch.instances.size(), 1u);
}

// Signed distance from a point to a rounded box centred on the origin, negative inside; r must not
// exceed hx or hy. With half sizes 5 and radius 2, the point (8, 0) gives q = (5, -3) and 5 + 0 -
// 2 = 3, and the centre gives 0 - 3 - 2 = -5.
double boxDistance(double px, double py, double hx, double hy, double r)
{
    // The absolute values fold the four quadrants into one, and adding r moves the origin to the
    // centre of the corner's arc.
    const double qx = std::abs(px) - hx + r, qy = std::abs(py) - hy + r;
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double smoothstep01(double v)
{
    return v * v * (3 - 2 * v);
}

// The shadow's coverage at a point, evaluated from the record in double precision.
double shadowCoverage(const ShadowRecord& r, double px, double py, double scale)
{
    const double hx = r.width / 2.0, hy = r.height / 2.0;
    // A positive spread grows an outer shadow's box but shrinks an inset one's, so both kinds of
    // shadow get thicker.
    const double s = r.inset ? -r.spread : r.spread;
    // The floor keeps the box from turning inside out when a negative s exceeds the half size.
    const double bx = std::max(hx + s, 0.01), by = std::max(hy + s, 0.01);
    // A square element keeps a square shadow: spread changes the radius only where there was one.
    // Radius 6 with spread 2 gives 8.
    double radius = r.radius > 0 ? std::max(r.radius + s, 0.0) : 0.0;
    radius = std::min(radius, std::min(bx, by));
    // Scales distance so that the fade runs from blur inside the edge to blur outside it: with
    // blur 8, k is 0.0625 and 0.5 - d k reaches 1 at d = -8 and 0 at d = 8.
    const double k = r.blur > 0 ? 0.5 / r.blur : 0.0;
    const double lx = px - (r.x + hx + r.offset[0]), ly = py - (r.y + hy + r.offset[1]);
    const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const double d = boxDistance(lx, ly, bx, by, radius);
    // Multiplying by the scale turns points into pixels, giving a ramp one pixel wide centred on
    // the edge. It stands as the result only when there is no blur.
    double coverage = clamp01(0.5 - d * scale);
    if (k > 0.0001)
    {
        const double fx = smoothstep01(clamp01(0.5 - (std::abs(lx) - bx) * k));
        const double fy = smoothstep01(clamp01(0.5 - (std::abs(ly) - by) * k));
        // The product of the two axis fades lightens corners: at the corner of a large square box
        // each axis gives 0.5, so coverage is 0.25, where distance alone would give 0.5.
        coverage = std::min(smoothstep01(clamp01(0.5 - d * k)), fx * fy);
    }
    // Undoes the spread to recover the element's own radius, 8 - 2 = 6 in the example above; a
    // square corner stays square.
    const double elementRadius = radius > 0.001 ? std::max(0.0, radius - s) : 0.0;
    // Adding the offset back recentres the point on the element, and subtracting s restores its
    // half sizes.
    const double inner =
        clamp01(0.5 - boxDistance(lx + r.offset[0], ly + r.offset[1], bx - s, by - s, elementRadius) * scale);
    // An inset shadow is what lies outside the shadow box yet inside the element; an outer one is
    // the shadow box with the element cut out.
    return r.inset ? (1 - coverage) * inner : coverage * (1 - inner);
}

TEST_F(ShapeBatchTest, ShadowsFollowTheirFormulaAndKeepOffTheElement)
{
    const std::array<float, 4> shade{0.2f, 0.05f, 0.4f, 0.7f};
    struct Case
    {
        const char* name;
        ShadowRecord shadow;
    };
    const Case cases[] = {
        {"blur 0, moved", {16, 14, 28, 24, 6, {3, 4}, 0, 0, false}},
        {"blur 8, spread 2", {16, 14, 28, 24, 6, {0, 0}, 8, 2, false}},
        {"square, shrunk by its spread", {16, 14, 28, 24, 0, {2, 2}, 4, -3, false}},
        {"inset, blur 4", {16, 14, 28, 24, 6, {0, 0}, 4, 0, true}},
        {"inset, moved and spread", {16, 14, 28, 24, 6, {3, -2}, 2, 2, true}},
    };
    for (const float scale : {1.0f, 2.0f})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << " at scale " << scale);
            const std::vector<uint8_t> drawn =
                draw(scale, [&](ShapeBatch& b) { b.addShadow(c.shadow, shade, {}); });
            const int pixels = int(canvasPoints * scale);
            int worst = 0;
            for (int y = 0; y < pixels; ++y)
                for (int x = 0; x < pixels; ++x)
                {
                    // Samples at the pixel's centre, converted to points: at scale 2, pixel 0 lies
                    // at 0.25.
                    const double a =
                        shade[3] * shadowCoverage(c.shadow, (x + 0.5) / scale, (y + 0.5) / scale, scale);
                    const uint8_t* p = &drawn[(size_t(y) * size_t(pixels) + size_t(x)) * 4];
                    for (int channel = 0; channel < 3; ++channel)
                    {
                        const double expected = background[size_t(channel)] * (1 - a) + shade[size_t(channel)] * a;
                        // The channel loop counts red, green, blue while the bytes are stored blue
                        // first, hence 2 - channel.
                        worst = std::max(worst, int(std::abs(p[2 - channel] - expected * 255)));
                    }
                }
            EXPECT_LE(worst, 2);

            // Independent of the formula: an outer shadow leaves the element's own area alone, an inset one
            // everything outside the element.
            const auto pixel = [&](float px, float py) {
                const uint8_t* p = &drawn[(size_t(py * scale) * size_t(pixels) + size_t(px * scale)) * 4];
                return std::array<int, 3>{p[2], p[1], p[0]};
            };
            // The background as bytes, in red, green, blue order: 0.1, 0.2 and 0.3 times 255.
            const std::array<int, 3> plain{26, 51, 76};
            if (c.shadow.inset)
            {
                // The elements in the table span x 16..44 and y 14..38, so both probes lie
                // outside.
                EXPECT_EQ(pixel(4, 4), plain);
                EXPECT_EQ(pixel(50, 50), plain);
                EXPECT_NE(pixel(17, 26), plain); // just inside the left edge
            }
            else
            {
                EXPECT_EQ(pixel(30, 26), plain);
                // Nearer the rounded corner than the centre probe, but still inside it for radius
                // 6.
                EXPECT_EQ(pixel(20, 18), plain);
            }
        }
}

TEST_F(ShapeBatchTest, ABlurredShadowFadesOverTwiceItsBlur)
{
    // Blur 8 on an element whose right edge is at x 44: shade at 45, none from 52 on.
    const ShadowRecord shadow{16, 14, 28, 24, 0, {0, 0}, 8, 0, false};
    const std::vector<uint8_t> drawn = draw(1, [&](ShapeBatch& b) { b.addShadow(shadow, {0, 0, 0, 1}, {}); });
    // Row 26 is the element's vertical centre, far enough from the top and bottom edges for only
    // the horizontal fade to count.
    const auto red = [&](int x) { return int(drawn[(size_t(26) * canvasPoints + size_t(x)) * 4 + 2]); };
    // Pixel 44 has its centre half a point outside the edge, where coverage is about 0.45; black
    // over red 25.5 leaves roughly 14, well under the limit of 18.
    EXPECT_LT(red(44), 26 - 8);
    EXPECT_LT(red(44), red(48));
    EXPECT_LT(red(48), red(51));
    // The centre at 52.5 is 8.5 points from the edge, beyond the blur of 8, so the background
    // returns unchanged.
    EXPECT_EQ(red(52), 26);
    EXPECT_EQ(red(60), 26);
    // Inside the element nothing is drawn.
    EXPECT_EQ(red(43), 26);
}

TEST_F(ShapeBatchTest, GradientsMatchCairo)
{
    const std::vector<GradientStop> stops{{1, 0, 0, 1, 0}, {0.1f, 0.9f, 0.2f, 1, 0.4f}, {0.1f, 0.2f, 1, 1, 1}};
    const float row = ramps.rowCoordinate(stops);
    // A negative row would make the paint fall back to its solid colour, and the comparisons below
    // would then fail for a misleading reason.
    ASSERT_GE(row, 0);
    struct Case
    {
        const char* name;
        int32_t kind;
        cairo_extend_t extend;
    };
    const Case cases[] = {
        {"linear, pad", 1, CAIRO_EXTEND_PAD},     {"linear, reflect", 1, CAIRO_EXTEND_REFLECT},
        {"linear, repeat", 1, CAIRO_EXTEND_REPEAT}, {"radial, pad", 2, CAIRO_EXTEND_PAD},
        {"radial, reflect", 2, CAIRO_EXTEND_REFLECT}, {"radial, repeat", 2, CAIRO_EXTEND_REPEAT},
    };
    // Linear from (12, 10) to (30, 34); radial about (30, 28) with radius 14.
    const double x0 = 12, y0 = 10, x1 = 30, y1 = 34, cx = 30, cy = 28, radius = 14;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FillPaint paint;
        paint.kind = c.kind;
        paint.rampRow = row;
        paint.spreadMode = c.extend == CAIRO_EXTEND_PAD ? 0 : c.extend == CAIRO_EXTEND_REFLECT ? 1 : 2;
        cairo_pattern_t* pattern;
        if (c.kind == 1)
        {
            const double dx = x1 - x0, dy = y1 - y0, l2 = dx * dx + dy * dy;
            // Maps a point to its position along the gradient, t = a x + c y + e. Here dx = 18, dy
            // = 24 and l2 = 900, so a = 0.02, c = 0.0267 and e = -0.5067; (12, 10) gives 0 and
            // (30, 34) gives 1. The second coordinate stays 0.
            paint.inverse = {float(dx / l2), 0, float(dy / l2), 0, float(-(x0 * dx + y0 * dy) / l2), 0};
            pattern = cairo_pattern_create_linear(x0, y0, x1, y1);
        }
        else
        {
            // Moves the centre to the origin and scales the radius to 1, so the distance from the
            // origin is t: (44, 28) maps to (1, 0).
            paint.inverse = {float(1 / radius), 0, 0, float(1 / radius), float(-cx / radius), float(-cy / radius)};
            pattern = cairo_pattern_create_radial(cx, cy, 0, cx, cy, radius);
        }
        for (const GradientStop& s : stops)
            cairo_pattern_add_color_stop_rgba(pattern, s.offset, s.r, s.g, s.b, s.a);
        cairo_pattern_set_extend(pattern, c.extend);

        // The solid colour must not show where a gradient paints.
        const std::vector<uint8_t> drawn =
            draw(1, [&](ShapeBatch& b) { b.addRoundedRect({0, 0, 64, 64}, {1, 1, 1, 1}, paint, 0, 0); });
        CairoCanvas canvas(canvasPoints, canvasPoints, background);
        cairo_set_source(canvas.cr, pattern);
        cairo_paint(canvas.cr);
        // The context holds its own reference to the source pattern; this releases the one from
        // creation.
        cairo_pattern_destroy(pattern);
        const auto worst = worstDifferences(drawn, canvas.pixels(), canvasPoints, canvasPoints);
        EXPECT_LE(worst[0], 1);
        EXPECT_LE(worst[1], 3);
    }
}

TEST_F(ShapeBatchTest, SpreadModesFoldTheGradientCoordinate)
{
    // Black to white along x, scaled so that the centre of pixel column 19 sits at t = 1.25.
    const float row = ramps.rowCoordinate({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}});
    struct Case
    {
        const char* name;
        int32_t spread;
        // At t = 1.25, pad holds 1 and gives 255, reflect folds back to 2 - 1.25 = 0.75 and gives
        // 191, and repeat keeps 0.25 and gives 64.
        int grey; // u x 255
    };
    const Case cases[] = {{"pad", 0, 255}, {"reflect", 1, 191}, {"repeat", 2, 64}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FillPaint paint;
        paint.kind = 1;
        // Column 19 has its centre at x 19.5, so the factor makes t exactly 1.25 there; t does not
        // depend on y, so any row would do.
        paint.inverse = {1.25f / 19.5f, 0, 0, 0, 0, 0};
        paint.spreadMode = c.spread;
        paint.rampRow = row;
        const std::vector<uint8_t> drawn =
            draw(1, [&](ShapeBatch& b) { b.addRoundedRect({0, 0, 64, 64}, {1, 0, 0, 1}, paint, 0, 0); });
        const uint8_t* p = &drawn[(size_t(30) * canvasPoints + 19) * 4];
        // The expected greys are equal in the three channels, so the solid red showing through
        // would fail on blue and green.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(p[channel], c.grey, 1) << "channel " << channel;
    }
}

TEST_F(ShapeBatchTest, AGradientWithoutARampRowDrawsItsSolidColour)
{
    FillPaint paint;
    paint.kind = 1;
    paint.inverse = {0.1f, 0, 0, 0, 0, 0};
    // The kind still asks for a gradient, so the missing row alone has to trigger the fallback.
    paint.rampRow = -1;
    const std::vector<uint8_t> drawn =
        draw(1, [&](ShapeBatch& b) { b.addRoundedRect({0, 0, 64, 64}, {0, 1, 0, 1}, paint, 0, 0); });
    // Nothing is drawn on this canvas; its background already is the expected opaque green. Full
    // coverage and alpha 1 leave no rounding, hence the limit of 0.
    CairoCanvas canvas(canvasPoints, canvasPoints, {0, 1, 0, 1});
    const auto worst = worstDifferences(drawn, canvas.pixels(), canvasPoints, canvasPoints);
    EXPECT_LE(worst[0], 0);
}
} // namespace
} // namespace kesp::UI
