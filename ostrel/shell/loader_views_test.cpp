/*
 * Checks what the two loader views draw against a double-precision recomputation of their shader
 * maths. The reference path runs from a pixel through uvAt to glowAt or logoAt, both built on the
 * mark distance from markAt, while pixelAt reads the matching rendered pixel. Since a reference
 * colour is unblended and a rendered one is blended, tests compare colour times alpha and alpha
 * squared. Views are driven by hand: bounds first, then update calls to set the clock, then
 * renderNow before pixels are read. The remaining tests cover shader compilation, field sizing,
 * progress easing, the missing atlas and pointer input.
 */
#include "ostrel/shell/loader_views.h"

#include "kesp/core/files.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/graphics/image.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/shell/glyph_field_testing.h"
#include "ostrel/shell/loader_mark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

namespace Ostrel
{
namespace
{
namespace Mark = LoaderMark;
using Testing::fract;
using Testing::smoothstep;

// ---- A double-precision port of the programs' bodies, the oracle of rendered pixels ----------------

struct V2
{
    // Holds either a uv, with y upwards, or a design point, with y downwards; markDistanceAt
    // converts the first into the second.
    double x, y;
};

// Signed distance to a convex polygon as the largest distance to its edge lines, negative inside.
// The corners must run clockwise on screen (y down), or the sign flips. For the square (0,0),
// (10,0), (10,10), (0,10) and p = (5,3), the top edge gives -3 and the right edge -5, so the
// result is -3. Beyond a corner it is less than the true distance, as no edge line is cut off at
// its ends.
double convex(V2 p, const Mark::Point* corners, size_t count)
{
    double d = -1e9;
    for (size_t i = 0; i < count; ++i)
    {
        auto a = corners[i], b = corners[(i + 1) % count];
        double ex = b.x - a.x, ey = b.y - a.y, l = std::hypot(ex, ey);
        d = std::max(d, (p.x - a.x) * ey / l - (p.y - a.y) * ex / l);
    }
    return d;
}

// The mark's distance at a design point (x right, y down).
double markAt(V2 p)
{
    // Shapes are joined by taking the smallest distance, so the start value must exceed any real
    // one.
    double d = 1e9;
    for (const auto& box : Mark::boxes)
    {
        // qx and qy are how far the point lies past the box's sides. The hypot term counts only
        // outside the box, the min term only inside, so one of them is zero at every point.
        double qx = std::abs(p.x - box.centre.x) - box.halfSize.x, qy = std::abs(p.y - box.centre.y) - box.halfSize.y;
        d = std::min(d, std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0));
    }
    // The maximum with the negated triangle subtracts it: a point inside the triangle gets a
    // positive distance even when it is within the hexagon.
    d = std::min(d, std::max(convex(p, Mark::hexagon.data(), 6), -convex(p, Mark::cutTriangle.data(), 3)));
    for (const auto& ring : Mark::halfRings)
    {
        // The ring is a band of 27 units either side of its radius, 54 wide in all. The cut is
        // negative on the half that is kept, and the maximum removes the other half.
        double band = std::abs(std::hypot(p.x - ring.centre.x, p.y - ring.centre.y) - ring.radius) - 27;
        double cut = ring.keepAbove ? p.y - ring.centre.y : ring.centre.y - p.y;
        d = std::min(d, std::max(band, cut));
    }
    return d;
}

// The view's height spans 1500 design units, and uv (0.5, 0.56) lands on (292.5, 255), the middle
// of the 585 x 510 drawing. Dividing by breathe makes the mark grow with the pulse, from 0.985 to
// 1.015 times its size; pulse 0.5 gives exactly 1, which tests at time 0 rely on. The distance
// returned is in unscaled design units.
double markDistanceAt(V2 uv, double aspect, double pulse)
{
    double breathe = 0.985 + 0.03 * pulse;
    return markAt({((uv.x - 0.5) * aspect * 1500) / breathe + 292.5, 255 - ((uv.y - 0.56) * 1500) / breathe});
}

// Channels run from 0 to 1. glowAt and logoAt return the colour before blending, pixelAt the one
// after it, so the two kinds must not be compared directly.
struct Rgba
{
    double r, g, b, a;
};

// Light falls off with distance from the mark and is kept only near the two headings. Points
// inside the mark count as distance 0, so they are lit as its edge is.
Rgba glowAt(V2 uv, double aspect, double time)
{
    const double primary[3] = {61 / 255.0, 241 / 255.0, 166 / 255.0};
    double pulse = 0.5 + 0.5 * std::sin(1.05 * time);
    double dist = std::max(0.0, markDistanceAt(uv, aspect, pulse));
    V2 q{(uv.x - 0.5) * aspect, uv.y - 0.56};
    // The small addition keeps the division defined at the centre, where the direction becomes
    // zero and both spotlights go dark.
    double len = std::hypot(q.x, q.y) + 0.0001;
    V2 dir{q.x / len, q.y / len};
    double s = 0.9 * time;
    // The power of 18 narrows each beam: 30 degrees off its heading, 0.866 to the 18th leaves
    // about 0.075. The clamp drops the half facing away, where an even power would otherwise light
    // a second, opposite beam.
    double spotA = std::pow(std::clamp(dir.x * std::cos(s) + dir.y * std::sin(s), 0.0, 1.0), 18);
    double spotB = std::pow(std::clamp(dir.x * std::cos(s + 3.4) + dir.y * std::sin(s + 3.4), 0.0, 1.0), 18);
    double halo = std::pow(22.5 / (dist + 1.5), 1.3) * std::exp(-0.015 * dist);
    // The edges are given high to low, so the rim is full up to 4.5 units from the mark and gone
    // from 9 units on.
    double rim = smoothstep(9, 4.5, dist) * 10;
    double c[3];
    for (int i = 0; i < 3; ++i)
    {
        double light = primary[i] * halo * spotA + (primary[i] + (1 - primary[i]) * 0.55) * halo * spotB +
                       rim * (spotA + spotB);
        // The exponential squeezes unbounded light into 0..1 before the gamma curve; the brightest
        // channel then serves as alpha, so unlit space stays clear.
        c[i] = std::pow(1 - std::exp(-light), 0.4545);
    }
    return {c[0], c[1], c[2], std::clamp(std::max(c[0], std::max(c[1], c[2])), 0.0, 1.0)};
}

// The rendered pixel at a view point (top-left origin), as the blend leaves it: colour times alpha,
// alpha squared.
Rgba pixelAt(const kesp::GPU::GPUView& view, int x, int y)
{
    // Bytes are in the order blue, green, red, alpha, with no padding between rows. A render must
    // have finished before this is called.
    const auto& bgra = view.latestPixels();
    const uint8_t* p = &bgra[(size_t(y) * size_t(view.latestWidth()) + size_t(x)) * 4];
    return {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, p[3] / 255.0};
}

// Samples at the pixel's centre and flips y: row 0 of a 420-pixel view has uv.y = 1 - 0.5 / 420,
// just under 1.
V2 uvAt(int x, int y, int width, int height)
{
    return {(x + 0.5) / width, 1 - (y + 0.5) / height};
}

// What the logo program draws at uv over a view `pixelWidth` pixels wide: the glyph field lit by the
// intensity field, dimmed above the progress's waterline, inside the mark's white outline.
struct LogoScene
{
    // A reference, so logoAt sees the cells as they are when it is called. They must not change
    // between the render and the comparison.
    const GlyphField& field;
    const kesp::Graphics::Image& atlas;
    double time;
    double progress;
    int pixelWidth;
};

// The slack nudges the glyph lookup and the row hash, letting a caller find pixels whose colour
// hangs on rounding. When glyphMask is given, it receives the glyph coverage at uv.
Rgba logoAt(const LogoScene& scene, V2 uv, Testing::Slack slack, double* glyphMask = nullptr)
{
    const double primary[3] = {61 / 255.0, 241 / 255.0, 166 / 255.0}, secondary[3] = {0.35, 0.62, 0.5};
    const double W = scene.field.cols, H = scene.field.rows, t = scene.time;
    const double gx = uv.x * W, gy = uv.y * H;
    const auto glyph = Testing::glyphAt(scene.atlas, gx, gy, t, slack);
    // The cell is picked without interpolation, and row 0 of the field is at the bottom, since
    // uv.y points up.
    const int cellX = std::clamp(int(std::floor(gx)), 0, int(W) - 1), cellY = std::clamp(int(std::floor(gy)), 0, int(H) - 1);
    const double f = scene.field.current()[size_t(cellY) * size_t(W) + size_t(cellX)] / 255.0;
    const double vignette = 1 - smoothstep(0.4, 1, std::hypot(std::floor(gx) / W - 0.5, std::floor(gy) / H - 0.5));
    // A hard step up at f = 0.4, then a smooth fall to 0 at 0.7; f = 0.55 gives 1 - 0.5 = 0.5.
    // Right at 0.4, which is cell value 102, rounding decides between 0 and 1.
    const double band = std::clamp((f < 0.4 ? 0.0 : 1.0) - smoothstep(0.4, 0.7, f), 0.0, 1.0);
    const double sweep = fract(t / 4) * 4, lx = glyph.localX;
    // A narrow bump that peaks when the four-second sweep equals the point's localX and dies out
    // 0.15 to either side.
    const double s2 = std::clamp(smoothstep(lx - 0.15, lx, sweep) - smoothstep(lx, lx + 0.15, sweep), 0.0, 1.0);
    // Peaks at mid intensities rather than at the top: f = 0.65 reaches the clamp at 1, while f =
    // 1 loses the first term and keeps 0.6.
    const double level = std::clamp(
        std::clamp(smoothstep(0.3, 0.6, f) - smoothstep(0.7, 0.85, f), 0.0, 1.0) + 0.6 * smoothstep(0.15, 0.55, f), 0.0, 1.0);
    const double h7 = Testing::glyphHash(glyph.row, 7, slack);
    // Each glyph row has a bright head whose start and speed come from its hash. The head moves
    // left as t grows and wraps round at the view's edge.
    const double head = fract(13.7 * h7 - t * (0.05 + 0.09 * h7));
    // Distance to the right of the head, wrapped into 0..1. The trail is therefore brightest at
    // the head and fades to the right.
    const double sd = fract(uv.x - head);
    const double ys = 255 - (uv.y - 0.56) * 1500;
    // The waterline in design units, y down: progress 0 puts it at 509.5, the mark's foot, 0.3 at
    // 356.65 and 1 at 0. The two waves move it by at most 5 units.
    const double wl = (1 - scene.progress) * 509.5 + 3 * std::sin(40 * uv.x + 1.7 * t) + 2 * std::sin(23 * uv.x - 1.1 * t);
    const double below = smoothstep(wl - 3, wl + 3, ys);
    const double pulse = 0.5 + 0.5 * std::sin(1.05 * t);
    const double d = markDistanceAt(uv, W / H, pulse);
    // The width of one pixel in design units: px grows along x only.
    const double aa = (W / H) * 1500 / (0.985 + 0.03 * pulse) / scene.pixelWidth;
    // Half-width aa on each soft edge is one pixel: 1500 / 420, about 3.57 units, in a square
    // 420-pixel view at pulse 0.5.
    const double inside = 1 - smoothstep(-aa, aa, d);
    // Colour ends at 4 units but alpha only at 6.5, which leaves a thin black rim round the white
    // outline.
    const double outline = 1 - smoothstep(4 - aa, 4 + aa, d);
    const double brightness = 0.92 + 0.1 * pulse;
    const double mask = glyph.mask;
    if (glyphMask)
        *glyphMask = mask;
    double c[3];
    for (int i = 0; i < 3; ++i)
    {
        const double c1 = secondary[i] * mask * (0.5 + 0.1 * vignette + 0.4 * band);
        const double c2 = c1 + (primary[i] - c1) * s2 * mask * 0.1;
        const double c3 = c2 + (primary[i] - c2) * mask * level;
        const double c4 = c3 + primary[i] * std::pow(f, 1.5) * 0.12;
        const double c5 = c4 + (primary[i] - c4) * mask * std::pow(1 - sd, 7) * 0.85;
        // Adds equal light to all channels within 2 % of the view's width behind the head, making
        // its tip whitish. The sum may pass 1 and is clamped only at the end.
        const double c6 = c5 + mask * smoothstep(0.02, 0, sd) * 0.5;
        // Dimming depends on the field: cells up to 0.05 drop to 22 %, cells from 0.45 on keep
        // full brightness even above the waterline.
        const double dimmed = c6 * (0.22 + 0.78 * smoothstep(0.05, 0.45, f));
        const double c7 = dimmed + (c6 - dimmed) * below + primary[i] * std::exp(-0.12 * std::abs(ys - wl)) * 0.5;
        // Outside the mark's edge the scene gives way to white, which the outline term then cuts
        // off.
        const double c8 = 1 + (c7 - 1) * inside;
        // A normalised target clamps what the program writes before it is blended.
        c[i] = std::clamp(c8 * outline * brightness, 0.0, 1.0);
    }
    return {c[0], c[1], c[2], 1 - smoothstep(6.5 - aa, 6.5 + aa, d)};
}

// The tray's logo and the loader's mark are one drawing: rsvg-convert's rendering of the logo is black
// inside the distance function's mark and clear outside it.
TEST(LoaderMarkTest, TheLogoSvgAndTheDistanceFunctionAgree)
{
    kesp::Testing::TemporaryFolder folder;
    // Needs rsvg-convert on the machine. At 585 x 510 one pixel is one design unit, so pixel
    // centres can go straight into markAt.
    const std::string png = folder / "logo.png";
    auto result = kesp::GPU::Testing::run(std::string("rsvg-convert -w 585 -h 510 -o ") + png + " " + OSTREL_LOGO_SVG);
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string bytes = kesp::Files::readFile(png);
    std::string error;
    auto image = kesp::Graphics::Image::decode(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()), &error);
    ASSERT_TRUE(image.isValid()) << error;
    ASSERT_EQ(image.getWidth(), 585);
    const auto& pixels = image.getPixels();
    int inside = 0, outside = 0;
    for (int y = 0; y < 510; y += 3)
        for (int x = 0; x < 585; x += 3)
        {
            const double d = markAt({x + 0.5, y + 0.5});
            const uint8_t* p = &pixels[(size_t(y) * 585 + size_t(x)) * 4];
            // Pixels within 1.5 units of the edge are left out, as antialiasing makes them partly
            // covered.
            if (d < -1.5)
            {
                ASSERT_EQ(p[3], 255) << x << ", " << y;
                ASSERT_EQ(p[0], 0) << x << ", " << y;
                ++inside;
            }
            else if (d > 1.5)
            {
                ASSERT_EQ(p[3], 0) << x << ", " << y;
                ++outside;
            }
        }
    // Guards against a pass in which nearly every sample fell into one class or into the skipped
    // edge.
    EXPECT_GT(inside, 5000);
    EXPECT_GT(outside, 5000);
}

// For the tests that create views; the plain TEST cases here compare the drawing or compile
// shaders without one.
class LoaderViewsTest : public kesp::GPU::Testing::GpuTest
{
};

TEST_F(LoaderViewsTest, TheGlowMatchesItsReferenceAtSamplePoints)
{
    struct Case
    {
        float width, height;
        double time;
    };
    // The last case has an aspect of 2, so a reference or program that ignored the aspect would
    // show.
    const Case cases[] = {{420, 420, 0}, {420, 420, 2.5}, {480, 240, 1.2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.time);
        LoaderGlowView view;
        view.setBounds({0, 0, c.width, c.height});
        // The first update fixes the start time, so the second leaves the view's elapsed time at
        // exactly c.time.
        view.update({0, 0});
        view.update({c.time, 0.016});
        view.renderNow();
        ASSERT_EQ(view.latestWidth(), int(c.width));
        int lit = 0;
        for (int y = 3; y < int(c.height); y += 23)
            for (int x = 5; x < int(c.width); x += 19)
            {
                Rgba expected = glowAt(uvAt(x, y, int(c.width), int(c.height)), c.width / c.height, c.time);
                Rgba got = pixelAt(view, x, y);
                const double tolerance = 3.5 / 255;
                // Alpha is itself multiplied by alpha in the blend, hence the square.
                ASSERT_NEAR(got.a, expected.a * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.r, expected.r * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.g, expected.g * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.b, expected.b * expected.a, tolerance) << x << ", " << y;
                lit += expected.a > 0.2;
            }
        EXPECT_GT(lit, 5); // the points cover the halo, not only empty space
    }
}

TEST_F(LoaderViewsTest, TheMarkMatchesItsReferenceAtSamplePoints)
{
    std::string error;
    const auto atlas = Ostrel::Testing::atlasImage("LoaderGlyphAtlas", error);
    ASSERT_TRUE(atlas.isValid()) << error;

    struct Case
    {
        const char* name;
        float width, height;
        double time;
        float progress;
        bool lit;
    };
    const Case cases[] = {
        {"a dark field at the start, half installed", 420, 420, 0, 0.5f, false},
        {"a lit field later in a wide view, a third installed", 560, 420, 1.3, 0.3f, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoaderLogoView logo;
        logo.setBounds({0, 0, c.width, c.height});
        logo.update({0, 0});
        logo.update({c.time, 0.016});
        // Set after the updates, because update eases progress towards progressTarget, which is
        // still 0 here.
        logo.progress = c.progress;
        if (c.lit)
        {
            // A ramp across the field brings out every band and level; 102 is the undefined edge of the band.
            uint8_t* cells = logo.field.current();
            for (int32_t i = 0; i < logo.field.rows; ++i)
                for (int32_t j = 0; j < logo.field.cols; ++j)
                {
                    const int v = j * 255 / (logo.field.cols - 1);
                    cells[i * logo.field.cols + j] = uint8_t(v == 102 ? 103 : v);
                }
        }
        logo.renderNow();
        ASSERT_EQ(logo.latestWidth(), int(c.width));

        const LogoScene scene{logo.field, atlas, logo.elapsed, c.progress, int(c.width)};
        // The aspect comes from the field's whole cells, as in logoAt, and not from the view's
        // width and height, which it may only approximate.
        const double aspect = double(logo.field.cols) / logo.field.rows, pulse = 0.5 + 0.5 * std::sin(1.05 * c.time);
        const double line = (1 - c.progress) * 509.5;
        const double tolerance = 3.5 / 255;
        int beyond = 0, edge = 0, underWater = 0, aboveWater = 0, onGlyphs = 0;
        // Starting each row at y % 2 gives a checkerboard, half of all pixels, without leaving
        // whole columns untested.
        for (int y = 0; y < int(c.height); ++y)
            for (int x = y % 2; x < int(c.width); x += 2)
            {
                const V2 uv = uvAt(x, y, int(c.width), int(c.height));
                const double d = markDistanceAt(uv, aspect, pulse);
                // The clear surroundings more sparsely than the mark.
                if (d > 12 && (y % 4 != 0 || x % 8 > 1))
                    continue;
                double mask = 0;
                const Rgba expected = logoAt(scene, uv, {}, &mask);
                bool steady = true;
                // A pixel is compared only if no small shift of the glyph lookup moves a channel
                // by half the tolerance. On glyph edges and cell borders the GPU's single
                // precision may fall on the other side, which would fail without a real
                // difference.
                for (const Testing::Slack& slack : Testing::steadinessSlacks)
                {
                    const Rgba moved = logoAt(scene, uv, slack);
                    steady = steady && std::abs(moved.r - expected.r) < tolerance / 2 &&
                             std::abs(moved.g - expected.g) < tolerance / 2 &&
                             std::abs(moved.b - expected.b) < tolerance / 2;
                }
                if (!steady)
                    continue;
                const Rgba got = pixelAt(logo, x, y);
                ASSERT_NEAR(got.a, expected.a * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.r, expected.r * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.g, expected.g * expected.a, tolerance) << x << ", " << y;
                ASSERT_NEAR(got.b, expected.b * expected.a, tolerance) << x << ", " << y;

                const double ys = 255 - (uv.y - 0.56) * 1500;
                if (d > 12)
                    ++beyond;
                else if (d > 0)
                    ++edge;
                else if (d < -4 && ys > line + 8)
                    ++underWater;
                else if (d < -4 && ys < line - 8)
                    ++aboveWater;
                onGlyphs += d < -4 && mask > 0.5;
            }
        // These minimums keep the skipping above from emptying the test; each region must still be
        // compared.
        EXPECT_GT(beyond, 1000);
        EXPECT_GT(edge, 500);
        EXPECT_GT(underWater, 500);
        EXPECT_GT(aboveWater, 500);
        EXPECT_GT(onGlyphs, 40) << "the points must cover glyphs inside the mark, not only gaps";
    }
}

TEST(LoaderShaderTest, BothProgramsCompileAndValidateWithTheVulkanTools)
{
    LoaderGlowShader glow;
    LoaderGlyphShader glyph;
    const std::pair<const char*, kesp::GPU::ShaderProgram*> programs[] = {{"loader_glow", &glow},
                                                                           {"loader_glyph", &glyph}};
    for (const auto& [name, program] : programs)
    {
        SCOPED_TRACE(name);
        program->build();
        // The message is evaluated only when the assertion fails, so entries[0] is not read from
        // an empty list.
        ASSERT_FALSE(program->source.diagnostics.hasErrors()) << program->source.diagnostics.entries[0].message;
        ASSERT_EQ(program->source.target, 2u);
        // One source text holds both stages, and the define selects which is compiled.
        for (const auto& [stage, define] : {std::pair{"vert", "KESP_VERTEX"}, std::pair{"frag", "KESP_FRAGMENT"}})
        {
            // A thrown compile error becomes a non-fatal failure, so the remaining stages and
            // programs are still tried and reported.
            try
            {
                kesp::GPU::Testing::compileGlsl(program->source.text, stage, name, define);
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << e.what() << "\n" << program->source.text;
            }
        }
    }
}

TEST_F(LoaderViewsTest, TheSpotlightsStartToTheRightAndTurn)
{
    LoaderGlowView view;
    view.setBounds({0, 0, 100, 100});
    // A first update at 7.0 still counts as elapsed time 0, so the heading is (cos 0, sin 0) = (1,
    // 0).
    view.update({7.0, 0});
    view.renderNow();
    float head[2];
    std::memcpy(head, view.shader.headA.value.data(), sizeof head);
    EXPECT_FLOAT_EQ(head[0], 1);
    EXPECT_FLOAT_EQ(head[1], 0);
    view.update({8.0, 1});
    view.renderNow();
    std::memcpy(head, view.shader.headB.value.data(), sizeof head);
    // One second on, the second spotlight is at 0.9 + 3.4 = 4.3 radians, about (-0.40, -0.92).
    EXPECT_NEAR(head[0], std::cos(0.9 + 3.4), 1e-6);
    EXPECT_NEAR(head[1], std::sin(0.9 + 3.4), 1e-6);
}

TEST_F(LoaderViewsTest, AViewWithoutSizeClearsAndDrawsNothing)
{
    LoaderLogoView logo; // never laid out: no field
    logo.update({0, 0});
    EXPECT_EQ(logo.field.cols, 0);
    // The logo view still yields an image with a buffer, every byte zero, whereas the glow view of
    // zero width yields an image of width 0.
    auto image = logo.snapshot(1);
    ASSERT_TRUE(image.getBuffer());
    const auto& bytes = image.getBuffer()->bytes;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 0; }));
    LoaderGlowView glow;
    glow.setBounds({0, 0, 0, 50});
    EXPECT_EQ(glow.snapshot(1).getWidth(), 0);
}

TEST_F(LoaderViewsTest, TheFieldFollowsTheViewsSize)
{
    LoaderLogoView logo;
    logo.setBounds({0, 0, 420, 420});
    EXPECT_EQ(logo.field.cols, 86);
    EXPECT_EQ(logo.field.rows, 86);
    logo.setBounds({0, 0, 840, 420});
    EXPECT_EQ(logo.field.cols, 172);
    // An empty width leaves the last field in place rather than shrinking it to no columns.
    logo.setBounds({0, 0, 0, 420});
    EXPECT_EQ(logo.field.cols, 172);
}

TEST_F(LoaderViewsTest, TheMarkIsOutlinedInWhiteAndClearBeyond)
{
    // At 1500 pixels a pixel is one design unit, so the 4-unit white band is fully inside its soft edges.
    const int size = 1500;
    LoaderLogoView logo;
    logo.setBounds({0, 0, float(size), float(size)});
    logo.update({0, 0});
    logo.renderNow();
    ASSERT_EQ(logo.latestWidth(), size);
    // At time 0 the pulse is 0.5: the mark has its nominal size and brightness 0.97.
    int outlined = 0, clear = 0, inside = 0;
    for (int y = 1; y < size; y += 3)
        for (int x = 1; x < size; x += 3)
        {
            const double d = markDistanceAt(uvAt(x, y, size, size), 1, 0.5);
            const Rgba got = pixelAt(logo, x, y);
            // Alpha ends at 6.5 plus one pixel, 7.5 units here, so beyond 12 it must be exactly 0.
            if (d > 12)
            {
                ASSERT_EQ(got.a, 0) << x << ", " << y;
                ++clear;
            }
            else if (d < -8)
            {
                ASSERT_NEAR(got.a, 1, 1 / 255.0) << x << ", " << y;
                ++inside;
            }
            else if (std::abs(d - 2) < 0.6)
            {
                ASSERT_NEAR(got.a, 1, 1 / 255.0) << x << ", " << y;
                ASSERT_NEAR(got.r, 0.97, 2 / 255.0) << x << ", " << y;
                ASSERT_NEAR(got.g, 0.97, 2 / 255.0) << x << ", " << y;
                ++outlined;
            }
        }
    EXPECT_GT(clear, 1000);
    EXPECT_GT(inside, 1000);
    EXPECT_GT(outlined, 5);
}

// Averages red + green + blue, so the result runs from 0 to 3. It assumes a 420 x 420 view
// rendered at elapsed time 0, and stays 8 units inside the mark to keep the white outline out.
double meanBrightnessInside(LoaderLogoView& logo, bool upperHalf)
{
    double sum = 0;
    int count = 0;
    for (int y = 1; y < 420; y += 2)
        for (int x = 1; x < 420; x += 2)
        {
            V2 uv = uvAt(x, y, 420, 420);
            double designY = 255 - (uv.y - 0.56) * 1500;
            // Design y grows downwards, so the upper half is below 255; the comparison skips
            // points of the half not asked for.
            if (markDistanceAt(uv, 1, 0.5) > -8 || (designY < 255) != upperHalf)
                continue;
            Rgba p = pixelAt(logo, x, y);
            sum += p.r + p.g + p.b;
            ++count;
        }
    return sum / count;
}

TEST_F(LoaderViewsTest, TheProgressLiftsTheWaterline)
{
    LoaderLogoView logo;
    logo.setBounds({0, 0, 420, 420});
    logo.update({0, 0});
    logo.renderNow();
    const double emptyTop = meanBrightnessInside(logo, true);
    // Set directly, with no update between the two renders: the clock stands still and only the
    // waterline differs.
    logo.progress = 1;
    logo.progressTarget = 1;
    logo.renderNow();
    const double fullTop = meanBrightnessInside(logo, true);
    // Above the line, glyphs over a dark field are dimmed to 22 %.
    EXPECT_GT(fullTop, emptyTop * 2);
}

TEST_F(LoaderViewsTest, AMissingAtlasGivesOneClearPixelAndAFilledMark)
{
    auto missing = loadGlyphAtlas("NoSuchGroup");
    EXPECT_EQ(missing.width(), 1);
    EXPECT_EQ(missing.height(), 1);
    auto atlas = loadGlyphAtlas("LoaderGlyphAtlas");
    EXPECT_EQ(atlas.width(), 768);
    EXPECT_EQ(atlas.height(), 768);

    // Every lookup is stroke: the resting colour fills the mark, so neighbouring inside pixels of one
    // glyph row barely differ, where glyphs would leave dark gaps.
    LoaderLogoView logo;
    // Replaced before the first render, so the glyph program samples the one-pixel texture
    // throughout.
    logo.atlas = std::move(missing);
    logo.setBounds({0, 0, 420, 420});
    logo.progress = 1;
    logo.update({0, 0});
    // The update pulls progress towards progressTarget, still 0, so it is set again to lift the
    // waterline to the top and avoid dimming.
    logo.progress = 1;
    logo.renderNow();
    int dark = 0, count = 0;
    for (int y = 1; y < 420; y += 2)
        for (int x = 1; x < 420; x += 2)
            if (markDistanceAt(uvAt(x, y, 420, 420), 1, 0.5) < -8)
            {
                Rgba p = pixelAt(logo, x, y);
                // The resting green is about 0.62 * (0.5 + 0.1) * 0.97 = 0.36, and the other terms
                // only add light, so a filled mark stays above 0.3.
                dark += p.g < 0.3;
                ++count;
            }
    EXPECT_GT(count, 1000);
    EXPECT_EQ(dark, 0);
}

TEST_F(LoaderViewsTest, TheProgressEasesUpAndJumpsDown)
{
    struct Case
    {
        float from, to;
        float afterOneFrame;
    };
    const float step = 1.0f / 60;
    // Each frame closes 4 * dt of the gap: from 0.2 to 0.8 at 1/60 s gives 0.24. A large drop,
    // such as 0.8 to 0.2, is taken at once, but a small one of 0.04 is eased like a rise.
    const Case cases[] = {
        {0.2f, 0.8f, 0.2f + 0.6f * 4 * step},
        {0.8f, 0.2f, 0.2f},
        {0.5f, 0.46f, 0.5f - 0.04f * 4 * step},
        {0.0f, 1.0f, 4 * step},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
        LoaderLogoView logo;
        logo.progress = c.from;
        logo.progressTarget = c.to;
        // This is the view's first update, so the step has to come from the frame's own duration
        // and not from the time since the start.
        logo.update({1, step});
        EXPECT_NEAR(logo.progress, c.afterOneFrame, 1e-6);
    }
    // A long frame counts as 0.05 s at most.
    LoaderLogoView logo;
    logo.progressTarget = 1;
    // Uncapped, 0.1 s would give 0.4; the cap makes it 4 * 0.05 = 0.2.
    logo.update({1, 0.1});
    EXPECT_NEAR(logo.progress, 0.2f, 1e-6);
}

TEST_F(LoaderViewsTest, ThePointerStirsTheFieldOnlyWhenItMoves)
{
    struct Case
    {
        const char* name;
        std::vector<std::optional<kesp::Geometry::Point<float>>> positions;
        bool stirred;
    };
    using P = kesp::Geometry::Point<float>;
    // Only the last case has successive positions inside the view a modest 50 units apart. The
    // jump covers 390 of 420 units in one frame and must not draw a stroke across the mark.
    const Case cases[] = {
        {"never there", {std::nullopt, std::nullopt, std::nullopt}, false},
        {"resting", {P{200, 200}, P{200, 200}, P{200, 200}}, false},
        {"outside the view", {P{-5, 200}, P{500, 200}, P{430, 10}}, false},
        {"a jump across half the view", {P{10, 210}, P{400, 210}}, false},
        {"moving", {P{150, 210}, P{200, 210}, P{250, 210}}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoaderLogoView logo;
        logo.setBounds({0, 0, 420, 420});
        std::deque<std::optional<P>> queue(c.positions.begin(), c.positions.end());
        // Hands out one position per call and then reports no pointer. The queue is captured by
        // reference and must live as long as update is being called.
        logo.pointerPosition = [&]() -> std::optional<P>
        {
            if (queue.empty())
                return std::nullopt;
            auto next = queue.front();
            queue.pop_front();
            return next;
        };
        for (size_t i = 0; i < c.positions.size(); ++i)
            logo.update({double(i) / 60, 1.0 / 60});
        const uint8_t* cells = logo.field.current();
        // 86 x 86 is the field of a 420 x 420 view; a change of the bounds above needs the same
        // change here.
        const bool any = std::any_of(cells, cells + 86 * 86, [](uint8_t v) { return v > 0; });
        EXPECT_EQ(any, c.stirred);
    }
}
} // namespace
} // namespace Ostrel
