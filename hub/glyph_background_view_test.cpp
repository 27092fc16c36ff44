// The glyph background headless on lavapipe: the field's size for a view, the atlas and its stand-in,
// pointer samples, and what a frame draws.
#include "hub/glyph_background_view.h"

#include "kesp/core/files.h"
#include "kesp/gpu/device.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/video/video_testing.h"
#include "kesp/graphics/image.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/shell/glyph_field_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>
#include <set>
#include <thread>

namespace ostrel::hub
{
namespace
{
// Tests that run several separate scenes declare a local view, which hides this one and starts
// each case from a fresh state.
class GlyphBackground : public kesp::GPU::Testing::GpuTest
{
  protected:
    GlyphBackgroundView view;
};

// ---- A double-precision port of the field's fragment program, the oracle of rendered pixels ----------

using Ostrel::Testing::fract;
using Ostrel::Testing::Slack;
using Ostrel::Testing::smoothstep;

// Refers to the field and the atlas without owning them, so the view and the image must outlive
// it. The ages have already been through rippleAge(), so free slots hold 1000.
struct Scene
{
    const Ostrel::GlyphField& field;
    const kesp::Graphics::Image& atlas;
    float time;
    std::array<std::array<float, 2>, 3> origins;
    std::array<float, 3> ages;
};

// Computes the colour expected at (u, v), with v pointing up, by the same steps and constants as
// GlyphFieldShader::buildBody(). The slack reaches only the glyph lookup, which lets the caller
// find points where a tiny shift there would change the result.
std::array<double, 3> fieldColourAt(const Scene& scene, double u, double v, Slack slack)
{
    const double primary[3] = {61 / 255.0, 241 / 255.0, 166 / 255.0}, secondary[3] = {0.35, 0.62, 0.5};
    const double W = scene.field.cols, H = scene.field.rows, t = scene.time, aspect = W / H;
    double offsetX = 0, offsetY = 0, glow = 0;
    // Goes through all three slots even when they are free: an age of 1000 makes life 0, so
    // nothing is added. Scenes without ripples therefore check that the program without rings
    // draws what the whole formula gives.
    for (int k = 0; k < 3; ++k)
    {
        const double a = scene.ages[size_t(k)];
        const double dx = (u - scene.origins[size_t(k)][0]) * aspect, dy = v - scene.origins[size_t(k)][1];
        // The same 0.0001 as in the shader, for the same reason: dx / r must stay finite at the
        // origin.
        const double r = std::hypot(dx, dy) + 0.0001, R = 1.05 * a;
        const double ring = std::clamp(smoothstep(R - 0.16, R, r) - smoothstep(R, R + 0.16, r), 0.0, 1.0);
        const double life = 1 - smoothstep(0, 1.9, a);
        const double wave = std::sin((r - R) * 34) * ring * life;
        offsetX += dx / r * wave * 0.022 / aspect;
        offsetY += dy / r * wave * 0.022;
        glow += ring * life;
    }
    const double px = u + offsetX, py = v + offsetY, gx = px * W, gy = py * H;
    // A ripple can push the point past the field's edge; the clamp then reads the border cell
    // instead of memory outside the grid.
    const int cellX = std::clamp(int(std::floor(gx)), 0, int(W) - 1), cellY = std::clamp(int(std::floor(gy)), 0, int(H) - 1);
    const double f = scene.field.current()[size_t(cellY) * size_t(W) + size_t(cellX)] / 255.0;

    const auto glyph = Ostrel::Testing::glyphAt(scene.atlas, gx, gy, t, slack);
    const double mask = glyph.mask, localX = glyph.localX;
    const double vignette = smoothstep(0.4, 1.0, std::hypot(std::floor(gx) / W - 0.5, std::floor(gy) / H - 0.5));
    const double level = std::clamp(
        std::clamp(smoothstep(0.3, 0.6, f) - smoothstep(0.7, 0.85, f), 0.0, 1.0) + 0.6 * smoothstep(0.15, 0.55, f),
        0.0, 1.0);
    // The comparison stands for the shader's step(): 0 below 0.4 and 1 from 0.4 on.
    const double band = std::clamp((f < 0.4 ? 0.0 : 1.0) - smoothstep(0.4, 0.7, f), 0.0, 1.0);
    const double dim = mask * (0.05 + 0.05 * (1 - vignette) + 0.4 * band);
    const double phase = 4 * fract(t / 4);
    const double sweep =
        std::clamp(smoothstep(localX - 0.15, localX, phase) - smoothstep(localX, localX + 0.15, phase), 0.0, 1.0);
    std::array<double, 3> colour;
    for (size_t i = 0; i < 3; ++i)
    {
        // Mixing is written as a move towards the primary colour. Each line works on the result of
        // the one before, so their order has to follow the shader's.
        double c = secondary[i] * dim;
        c += (primary[i] - c) * 0.1 * sweep * mask;
        c += (primary[i] - c) * mask * level;
        c += primary[i] * 0.12 * std::pow(f, 1.5);
        c += primary[i] * 0.09 * std::clamp(glow, 0.0, 1.0);
        // An 8-bit target cannot hold values outside 0 to 1, so the reference is clamped as well.
        colour[i] = std::clamp(c, 0.0, 1.0);
    }
    return colour;
}

// Renders each scene through snapshot() and compares a grid of pixels with fieldColourAt(). The
// scene is set by writing the view's members directly, without update(), so no step alters the
// field before it is drawn.
TEST_F(GlyphBackground, FramesMatchTheProgramsReferenceAtSamplePoints)
{
    std::string error;
    const auto atlas = Ostrel::Testing::atlasImage("HubGlyphAtlas", error);
    ASSERT_TRUE(atlas.isValid()) << error;

    struct Case
    {
        const char* name;
        float width, height;
        double elapsed;
        // Ripple births in seconds of the view's age; negative for a free slot.
        std::array<double, 3> births;
        bool stirred;
    };
    // The first two scenes have free slots only and go through the program without rings. In the
    // third the ages are 1.1, 0.7 and 0.2 s, all below 1.9, so the full program draws it.
    const Case cases[] = {
        {"a resting field", 860, 430, 0.0, {-1, -1, -1}, false},
        {"a stirred field", 688, 344, 0.0, {-1, -1, -1}, true},
        {"three ripples", 860, 430, 1.3, {0.2, 0.6, 1.1}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GlyphBackgroundView view;
        view.setBounds({0, 0, c.width, c.height});
        view.ripples[0] = {{0.3f, 0.4f}, c.births[0]};
        view.ripples[1] = {{0.7f, 0.6f}, c.births[1]};
        view.ripples[2] = {{0.5f, 0.5f}, c.births[2]};
        if (c.stirred)
        {
            // A ramp across the field, so that every band and level of brightness appears.
            uint8_t* cells = view.field.current();
            // With 172 columns the values run from 0 at j = 0 to 255 at j = 171.
            for (int32_t i = 0; i < view.field.rows; ++i)
                for (int32_t j = 0; j < view.field.cols; ++j)
                    cells[i * view.field.cols + j] = uint8_t(j * 255 / (view.field.cols - 1));
        }
        view.startTime = 10;
        view.elapsed = float(c.elapsed);
        const auto image = view.snapshot(1);
        ASSERT_EQ(image.getWidth(), int(c.width));

        Scene scene{view.field, atlas, view.elapsed, {}, {}};
        for (size_t k = 0; k < 3; ++k)
        {
            scene.origins[k] = view.ripples[k].origin;
            scene.ages[k] = detail::rippleAge(view.ripples[k], view.elapsed);
        }
        // Three steps of an 8-bit channel.
        const double tolerance = 3.0 / 255;
        int compared = 0, onGlyphs = 0, bright = 0;
        // The cells are 5 or 4 pixels wide in these scenes. Strides of 7 and 11 share no factor
        // with either, so the points fall on different parts of the glyphs.
        for (int y = 2; y < int(c.height); y += 7)
            for (int x = 3; x < int(c.width); x += 11)
            {
                // Samples lie at pixel centres, and v is flipped because image rows run downwards:
                // row 2 of 430 gives v = 1 - 2.5 / 430, about 0.994.
                const double u = (x + 0.5) / c.width, v = 1 - (y + 0.5) / c.height;
                const auto expected = fieldColourAt(scene, u, v, {});
                bool steady = true;
                // At a glyph's edge a rounding difference between float and double can flip a
                // pixel. A point whose colour moves by half the tolerance or more under any slack
                // is left out, so the comparison rests on points where both sides must agree.
                for (const Slack& slack : Ostrel::Testing::steadinessSlacks)
                {
                    const auto moved = fieldColourAt(scene, u, v, slack);
                    for (size_t i = 0; i < 3; ++i)
                        steady = steady && std::abs(moved[i] - expected[i]) < tolerance / 2;
                }
                if (!steady)
                    continue;
                const uint8_t* got = &image.getPixels()[(size_t(y) * size_t(c.width) + size_t(x)) * 4];
                ASSERT_EQ(got[3], 255) << x << ", " << y;
                for (size_t i = 0; i < 3; ++i)
                    ASSERT_NEAR(got[i] / 255.0, expected[i], tolerance) << "channel " << i << " at " << x << ", " << y;
                ++compared;
                // In a resting field a gap is black, while a full glyph has a green of at least
                // 0.62 * 0.05 = 0.031, so 0.02 tells them apart.
                onGlyphs += expected[1] > 0.02;
                bright += expected[1] > 0.5;
            }
        // The smallest scene offers 49 x 63 = 3087 points, so roughly two thirds must survive the
        // steadiness filter; otherwise the test would pass while comparing little.
        EXPECT_GT(compared, 2000);
        EXPECT_GT(onGlyphs, 200) << "the points must cover glyphs, not only gaps";
        if (c.stirred)
        {
            EXPECT_GT(bright, 50);
        }
    }
}

// The cases share one view and run in order, since the sizes that are not positive are expected to
// keep the 1 x 86 field left by the case before them.
TEST_F(GlyphBackground, TheFieldIs86RowsHeldToTheViewsAspect)
{
    struct Case
    {
        kesp::Geometry::Rectangle bounds;
        int32_t cols, rows;
    };
    // Cells are square: 860 / 86 = 10 pixels gives 1720 / 10 = 172 columns, and 688 / 86 = 8 gives
    // 1088 / 8 = 136. A view 10 pixels wide and 1000 high would have 0.86 of a column and gets
    // one.
    const Case cases[] = {
        {{0, 0, 1720, 860}, 172, 86},
        {{0, 0, 10, 1000}, 1, 86},
        // Sizes that are not positive leave the field as it was.
        {{0, 0, 500, 0}, 1, 86},
        {{0, 0, 0, 500}, 1, 86},
        {{0, 0, 1088, 688}, 136, 86},
    };
    EXPECT_EQ(view.field.cols, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bounds.width << " x " << c.bounds.height);
        view.setBounds(c.bounds);
        EXPECT_EQ(view.field.cols, c.cols);
        EXPECT_EQ(view.field.rows, c.rows);
        EXPECT_EQ(view.field.cells[0].size(), size_t(c.cols * c.rows));
    }
}

TEST_F(GlyphBackground, TheAtlasIsTheLoadersImageOrOneEmptyPixel)
{
    // The fixture's view starts at once, so its atlas is already loaded here.
    EXPECT_EQ(view.glyphAtlas.width(), 768);
    EXPECT_EQ(view.glyphAtlas.height(), 768);
    // Begins like a PNG signature but holds no image, so it exercises a failed decode, whereas the
    // empty span exercises missing data.
    const std::string garbage = "\x89PNG not really";
    for (const auto& bytes : {Zu::Span<>(), Zu::Span<>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())})
    {
        const auto texture = Ostrel::glyphAtlasTexture(bytes);
        EXPECT_EQ(texture.width(), 1);
        EXPECT_EQ(texture.height(), 1);
    }
}

// Clip coordinates run from -1 to 1 with y up. In this 200 x 100 view the point (50, 25) becomes x
// = 50 / 200 * 2 - 1 = -0.5 and y = 1 - 25 / 100 * 2 = 0.5.
TEST_F(GlyphBackground, PointerSamplesOnlyCountOnceInsideAndAfterTheFirst)
{
    using P = kesp::Geometry::Point<float>;
    using F = Ostrel::FieldPoint;
    view.setBounds({0, 0, 200, 100});
    view.update(1.0, 0.016, P{50, 25});
    EXPECT_EQ(view.stroke.pointer, (F{-0.5f, 0.5f}));
    EXPECT_FALSE(view.stroke.moved) << "the first sample only records the position";
    view.update(1.1, 0.016, P{250, 25});
    EXPECT_FALSE(view.stroke.moved) << "outside the view nothing changes";
    EXPECT_EQ(view.stroke.pointer, (F{-0.5f, 0.5f}));
    view.update(1.2, 0.016, P{100, 75});
    EXPECT_TRUE(view.stroke.moved);
    // By the end of update() the previous position has caught up with the new one, (100, 75) or
    // (0, -0.5), so the next tick without movement is no stroke.
    EXPECT_EQ(view.stroke.previous, (F{0, -0.5f}));
    // The age is the difference of the times passed in, 1.2 - 1.0; the deltas do not enter it.
    EXPECT_FLOAT_EQ(view.elapsed, 0.2f);
}

// The pointer stirs the field only along a short stroke inside the view; otherwise the field rests.
TEST_F(GlyphBackground, OnlyAShortStrokeInsideTheViewStirsTheField)
{
    using P = kesp::Geometry::Point<float>;
    struct Case
    {
        const char* name;
        std::vector<std::optional<P>> samples;
        bool stirs;
    };
    // The limits are relative to the view: from x = 20 to 130 is 110 of 200 pixels, and from y = 5
    // to 97 is 92 of 100, both more than half. The short stroke covers 30 and 10 pixels.
    const Case cases[] = {
        {"no pointer", {std::nullopt, std::nullopt, std::nullopt}, false},
        {"one sample only records the position", {P{50, 50}}, false},
        {"a short stroke", {P{50, 50}, P{80, 60}}, true},
        {"a pointer that stays put", {P{50, 50}, P{50, 50}, P{50, 50}}, false},
        {"a sample outside the view", {P{50, 50}, P{250, 50}, P{-1, 20}}, false},
        {"a jump across more than half the view", {P{20, 50}, P{130, 50}}, false},
        {"a jump across more than half the height", {P{60, 5}, P{60, 97}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GlyphBackgroundView view;
        view.setBounds({0, 0, 200, 100});
        ASSERT_EQ(view.field.cols, 172);
        double now = 1;
        for (const auto& sample : c.samples)
            view.update(now += 0.016, 0.016, sample);
        const uint8_t* cells = view.field.current();
        const int cols = view.field.cols, rows = view.field.rows;
        // A new field is all zeros, so any cell that is not zero means that the samples painted
        // something.
        if (!c.stirs)
        {
            EXPECT_EQ(std::count(cells, cells + cols * rows, uint8_t(0)), cols * rows) << "the field was stirred";
            continue;
        }
        // The stroke from the last two samples, in field coordinates (y up) with x stretched to the aspect.
        const P from = *c.samples[c.samples.size() - 2], to = c.samples.back().value();
        const double aspect = double(cols) / rows;
        // For the stroke from (50, 50) to (80, 60) at aspect 2 this gives (0.5, 0.5) to (0.8,
        // 0.4), in units of the view's height.
        const double ax = from.x / 200.0 * aspect, ay = 1 - from.y / 100.0, bx = to.x / 200.0 * aspect,
                     by = 1 - to.y / 100.0;
        int near = 0;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
            {
                // Cell centres in the same units; row 0 is at the bottom because y points up.
                const double px = (j + 0.5) / cols * aspect, py = (i + 0.5) / rows;
                // Projects the cell onto the stroke and clamps to its ends, so the distance below
                // is to the segment and not to the endless line. The divisor is the squared
                // length, 0.09 + 0.01 = 0.1 here; it would be 0 for two equal samples, which do
                // not stir and never get this far.
                const double t = std::clamp(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) /
                                                ((bx - ax) * (bx - ax) + (by - ay) * (by - ay)),
                                            0.0, 1.0);
                const double distance = std::hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay)));
                const int value = cells[i * cols + j];
                // Within two fifths of the brush's reach the stroke lights a cell brightly; beyond its reach
                // a single step from a dark field leaves the cell dark.
                if (distance < 0.025)
                {
                    EXPECT_GT(value, 120) << "row " << i << ", column " << j;
                    ++near;
                }
                else if (distance > 0.065)
                {
                    // Cells between 0.025 and 0.065 are not checked, as that is where the brush
                    // falls off.
                    EXPECT_EQ(value, 0) << "row " << i << ", column " << j;
                }
            }
        // The bright strip is about 0.32 long and 0.05 wide with cells of 1 / 86, which makes over
        // a hundred cells, so the brightness check cannot pass by finding none.
        EXPECT_GT(near, 20);

        // Held still afterwards, the field only spreads and fades.
        const auto total = [&] {
            // Fetched again at each call, because the field has two buffers and a step may change
            // which one is current.
            const uint8_t* grid = view.field.current();
            return std::accumulate(grid, grid + cols * rows, 0);
        };
        const auto brightest = [&] {
            const uint8_t* grid = view.field.current();
            return int(*std::max_element(grid, grid + cols * rows));
        };
        int lastTotal = total(), lastBrightest = brightest();
        for (int step = 0; step < 5; ++step)
        {
            // The pointer stays at the stroke's end, so this is no new stroke; update() keeps
            // stepping because the field has not settled yet.
            view.update(now += 0.016, 0.016, to);
            EXPECT_LE(total(), lastTotal);
            // The brightest cell must fall at every step, whereas the sum may also stay the same.
            EXPECT_LT(brightest(), lastBrightest);
            lastTotal = total();
            lastBrightest = brightest();
        }
    }
}

// While nothing moves a view on a software device (lavapipe, as here) draws at its still rate; a stroke,
// a live ripple or a video brings every frame of the window's clock back until it has passed.
TEST_F(GlyphBackground, AStillViewSlowsDownAndAnythingThatMovesBringsEveryFrameBack)
{
    using P = kesp::Geometry::Point<float>;
    // On any other device update() sets no frame rate, and the expectations below would not hold.
    ASSERT_TRUE(kesp::GPU::Device::shared().isSoftware()) << "the tests draw on lavapipe";
    // A narrow view keeps the field small: 43 x 86 cells.
    view.setBounds({0, 0, 100, 200});
    double now = 1;
    const auto tick = [&](std::optional<P> pointer = std::nullopt) { view.update(now += 1.0 / 60, 1.0 / 60, pointer); };
    // Stepping an all-zero field without a stroke leaves both buffers equal, so a single tick
    // settles it.
    tick();
    EXPECT_TRUE(view.isStill()) << "an empty field is settled after one step";
    EXPECT_EQ(view.frameRate(), GlyphBackgroundView::stillFrameRateOnSoftware);

    // start sets something moving and pass lets it end. After each, stillness and frame rate must
    // agree, with 0 meaning that the cap is lifted.
    struct Case
    {
        const char* name;
        std::function<void()> start, pass;
    };
    const Case cases[] = {
        {"a stroke, until the field has settled",
         [&] {
             // Two samples are needed, as the first only records where the pointer is.
             tick(P{30, 100});
             tick(P{60, 110});
         },
         [&] {
             // Repeating the same point adds no stroke. The bound of 3000 ticks, 50 s of view
             // time, ends the loop if the field never settles, and the check after pass then
             // fails.
             for (int i = 0; i < 3000 && !view.isStill(); ++i)
                 tick(P{60, 110});
         }},
        {"a ripple, for its 1.9 s",
         [&] {
             // Born at the present age, so its own age is 0. The tick is needed because the frame
             // rate is set in update().
             view.ripples[1] = {{0.5f, 0.5f}, view.elapsed};
             tick();
         },
         [&] {
             // 200 ticks are 3.3 s, enough to outlast the ring.
             for (int i = 0; i < 200 && !view.isStill(); ++i)
                 tick();
             // The end can only be noticed on a tick, so the tolerance is slightly more than one
             // tick of 1 / 60 s.
             EXPECT_NEAR(view.elapsed - view.ripples[1].birth, 1.9, 0.02);
         }},
        {"a hero video, until it has gone",
         [&] {
             // The stream is never opened and the opacity stays 0: being in the list is enough to
             // count as motion.
             view.heroVideos.push_back(std::make_unique<HeroVideo>());
             tick();
         },
         [&] {
             // Removed directly instead of by fading out; the tick lets update() notice that the
             // view is still again.
             view.heroVideos.clear();
             tick();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.start();
        EXPECT_FALSE(view.isStill());
        EXPECT_EQ(view.frameRate(), 0);
        c.pass();
        EXPECT_TRUE(view.isStill());
        EXPECT_EQ(view.frameRate(), GlyphBackgroundView::stillFrameRateOnSoftware);
    }

    // A settled field is held: further steps are skipped, and it stays as it was.
    const std::vector<uint8_t> settled(view.field.current(), view.field.current() + view.field.cols * view.field.rows);
    // An 8-bit field can come to rest with cells above 0. That makes the check below meaningful,
    // as a field of zeros would stay the same even if it were stepped.
    EXPECT_GT(std::count_if(settled.begin(), settled.end(), [](uint8_t v) { return v != 0; }), 0)
        << "the stroke left a faint trace";
    const uint64_t version = view.fieldVersion;
    for (int i = 0; i < 20; ++i)
        tick();
    // The version goes up only when a step changes the field, so an equal count over 20 ticks
    // shows that nothing was reported as changed.
    EXPECT_EQ(view.fieldVersion, version);
    EXPECT_TRUE(std::equal(settled.begin(), settled.end(), view.field.current()));
}

// A still view draws a new frame only once its fastest row has moved half a pixel; any change of the field
// or a ripple asks for one at once.
TEST_F(GlyphBackground, AStillFrameIsDrawnOnlyWhenItWouldChange)
{
    // 86 pixels high: one pixel a cell, so the fastest row (20 cells a second) moves half a pixel in 25 ms.
    view.setBounds({0, 0, 200, 86});
    double now = 1;
    const auto tick = [&](double seconds) { view.update(now += seconds, seconds, std::nullopt); };
    tick(0.016);
    ASSERT_TRUE(view.isStill());
    // snapshot() draws a frame and so records the age and field version that needsFrame() compares
    // with.
    ASSERT_FALSE(view.snapshot(1).getPixels().empty());
    const int64_t drawn = view.drawnFrameCount();

    struct Step
    {
        const char* name;
        double seconds;
        bool needsFrame;
    };
    // At one pixel a cell 0.01 s moves the fastest row 0.2 pixels. The steps add up since the last
    // drawn frame, to 0.2, 0.4 and then 0.6, which passes the limit of 0.5.
    const Step steps[] = {
        {"a fifth of a pixel", 0.01, false},
        {"two fifths", 0.01, false},
        {"three fifths", 0.01, true},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        tick(step.seconds);
        EXPECT_EQ(view.needsFrame(), step.needsFrame);
    }
    // Asking needsFrame() must not itself draw anything.
    EXPECT_EQ(view.drawnFrameCount(), drawn);

    ASSERT_FALSE(view.snapshot(1).getPixels().empty());
    EXPECT_FALSE(view.needsFrame());
    // No tick follows: needsFrame() looks at the ripples directly, so a new one counts before the
    // next update().
    view.ripples[2] = {{0.3f, 0.3f}, view.elapsed};
    EXPECT_TRUE(view.needsFrame()) << "a new ripple";
    // Freeing the slot restores the still state at the same age, and no scroll has built up since
    // the snapshot.
    view.ripples[2].birth = -1;
    EXPECT_FALSE(view.needsFrame());
    // Time stands still in both calls, so the rows have not scrolled and the frame asked for can
    // only come from the stroke.
    view.update(now, 0, kesp::Geometry::Point<float>{50, 40});
    view.update(now, 0, kesp::Geometry::Point<float>{70, 45});
    EXPECT_TRUE(view.needsFrame()) << "a stroke into the field";
}

// On a software device a view at rest stops the rows' scroll after a few seconds and holds its last frame,
// which costs no drawing at all; whatever moves brings the next frame at once.
TEST_F(GlyphBackground, AViewAtRestOnASoftwareDeviceHoldsItsLastFrameUntilSomethingMoves)
{
    using P = kesp::Geometry::Point<float>;
    ASSERT_TRUE(kesp::GPU::Device::shared().isSoftware()) << "the tests draw on lavapipe";
    // One pixel a cell again, so a tick of 0.05 s scrolls the fastest row by a whole pixel and
    // would earn a frame unless the view is held.
    view.setBounds({0, 0, 200, 86});
    double now = 1;
    const auto tick = [&](double seconds, std::optional<P> pointer = std::nullopt) {
        view.update(now += seconds, seconds, pointer);
    };
    // Draws every frame asked for over a rest a little longer than the hold's.
    const auto restUntilHeld = [&] {
        // Rests for 3.5 s in ticks of 0.05 s, half a second beyond the hold's 3 s, and draws
        // whenever asked so that no overdue frame is left to confuse the checks that follow.
        const float from = view.elapsed;
        while (view.elapsed - from < GlyphBackgroundView::holdAfterStillSecondsOnSoftware + 0.5f)
        {
            if (view.needsFrame())
            {
                ASSERT_FALSE(view.snapshot(1).getPixels().empty());
            }
            tick(0.05);
        }
    };
    tick(0.016);
    ASSERT_TRUE(view.isStill());
    ASSERT_FALSE(view.snapshot(1).getPixels().empty());
    tick(0.05);
    EXPECT_TRUE(view.needsFrame()) << "the rows still scroll right after the view became still";

    struct Case
    {
        const char* name;
        std::function<void()> move;
    };
    const Case cases[] = {
        {"a stroke", [&] {
             tick(0.016, P{50, 40});
             tick(0.016, P{70, 45});
         }},
        {"a ripple", [&] { view.ripples[0] = {{0.5f, 0.5f}, view.elapsed}; }},
        {"a hero video", [&] { view.heroVideos.push_back(std::make_unique<HeroVideo>()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        restUntilHeld();
        // Over this second the fastest row would have scrolled 20 pixels, far past the half pixel
        // that normally asks for a frame.
        for (int i = 0; i < 20; ++i)
        {
            tick(0.05);
            EXPECT_FALSE(view.needsFrame()) << "held after " << i << " ticks";
        }
        // The ripple and the video are set without a tick, so they must end the hold through
        // needsFrame() alone. The stroke needs its two ticks to reach the field.
        c.move();
        EXPECT_TRUE(view.needsFrame());
        // What moved passes; the view becomes still again and holds once more.
        view.heroVideos.clear();
        // The ripple needs about 119 ticks of 0.016 s and the stroke as long as its light takes to
        // settle; the bound merely stops an endless loop.
        for (int i = 0; i < 3000 && !view.isStill(); ++i)
        {
            ASSERT_FALSE(view.snapshot(1).getPixels().empty());
            tick(0.016);
        }
        ASSERT_TRUE(view.isStill());
    }
}

// A hero video's NV12 frames reach the screen in ffmpeg's colours, for both matrices and both ranges.
TEST_F(GlyphBackground, HeroVideoColoursMatchFfmpegs)
{
    struct Case
    {
        const char* name;
        const char* colorspace;
        const char* range;
        const char* matrix; // ffmpeg's scaler's name for it
        bool fullRange;
    };
    const Case cases[] = {
        {"BT.601 video range", "smpte170m", "tv", "bt601", false},
        {"BT.601 full range", "smpte170m", "pc", "bt601", true},
        {"BT.709 video range", "bt709", "tv", "bt709", false},
        {"BT.709 full range", "bt709", "pc", "bt709", true},
    };
    constexpr int width = 320, height = 240;
    kesp::Testing::TemporaryFolder folder;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string clip = folder / (std::string(c.colorspace) + "-" + c.range + ".mp4");
        // A quantiser of 0 makes x264 lossless, so encoding adds no error of its own. The yuv420p
        // layout stores chroma at half size in both directions.
        kesp::Video::Testing::makeClip(
            clip, {"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=5:duration=1",
                   "-pix_fmt", "yuv420p", "-colorspace", c.colorspace, "-color_primaries", c.colorspace, "-color_trc",
                   c.colorspace, "-color_range", c.range, "-c:v", "libx264", "-qp", "0"});
        const std::string raw = folder / "first.rgb";
        // The matrix and range are named outright, so the reference does not depend on how ffmpeg
        // would read the clip's tags.
        kesp::Video::Testing::ffmpeg("-i " + clip + " -vf scale=in_color_matrix=" + c.matrix + ":in_range=" + c.range +
                                     ":flags=accurate_rnd+full_chroma_int -frames:v 1 -pix_fmt rgb24 -f rawvideo " + raw);
        const std::string expected = kesp::Files::readFile(kesp::FilePath(raw));
        // Three bytes a pixel: 320 * 240 * 3 = 230400. A short file would send the lookups below
        // out of bounds.
        ASSERT_EQ(expected.size(), size_t(width * height * 3));

        GlyphBackgroundView view;
        // The view has the clip's size, so the covering rectangle is the whole view and each video
        // pixel lands on one screen pixel.
        view.setBounds({0, 0, float(width), float(height)});
        // The clock holds a pointer to the stream beside it, so the video lives on the heap and
        // keeps its address when it is moved into the list.
        auto video = std::make_unique<HeroVideo>();
        video->name = "clip";
        ASSERT_TRUE(video->stream.open(kesp::FilePath(clip), {4, 1 << 26}));
        // No update() runs here to fade it in, so full opacity is set by hand.
        video->opacity = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Decoding runs on its own thread; without the wait the snapshot could be taken before
        // there is a picture. The deadline keeps a failed decode from hanging the test.
        while (video->stream.counters().decoded == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(video->stream.counters().decoded, 0u);
        view.heroVideos.push_back(std::move(video));
        const auto image = view.snapshot(1);
        ASSERT_EQ(image.getWidth(), width);
        ASSERT_EQ(image.getHeight(), height);

        // Where the picture is flat for two pixels around, chroma siting and filtering cannot matter.
        const auto oracle = [&](int x, int y, int channel) {
            // Goes through uint8_t because char may be signed, which would turn bright values
            // negative.
            return int(uint8_t(expected[(size_t(y) * width + size_t(x)) * 3 + size_t(channel)]));
        };
        int compared = 0, worst = 0;
        std::set<int> colours;
        // The margin of two pixels keeps the 5 x 5 neighbourhood inside the picture.
        for (int y = 2; y < height - 2; ++y)
            for (int x = 2; x < width - 2; ++x)
            {
                // Flat means that no channel in the neighbourhood differs from the centre by more
                // than 1.
                bool flat = true;
                for (int dy = -2; dy <= 2 && flat; ++dy)
                    for (int dx = -2; dx <= 2 && flat; ++dx)
                        for (int ch = 0; ch < 3; ++ch)
                            flat = flat && std::abs(oracle(x + dx, y + dy, ch) - oracle(x, y, ch)) <= 1;
                if (!flat)
                    continue;
                const uint8_t* got = &image.getPixels()[(size_t(y) * width + size_t(x)) * 4];
                for (int ch = 0; ch < 3; ++ch)
                    worst = std::max(worst, std::abs(int(got[ch]) - oracle(x, y, ch)));
                ++compared;
                // Sorts each channel into 8 levels and packs them into one number: pure red, 255 /
                // 32 = 7, becomes 7 * 64 = 448.
                colours.insert(oracle(x, y, 0) / 32 * 64 + oracle(x, y, 1) / 32 * 8 + oracle(x, y, 2) / 32);
            }
        // Two steps of 255 leave room for rounding in both conversions, but not for a wrong matrix
        // or range in saturated colours.
        EXPECT_LE(worst, 2);
        // At least a quarter of the picture, 19200 pixels, has to be flat enough to count.
        EXPECT_GT(compared, width * height / 4);
        EXPECT_GE(colours.size(), 6u) << "the compared points must span the picture's colours";
    }
}

// The field draws over opaque black even without an atlas: every glyph is then "on".
TEST_F(GlyphBackground, AFrameIsOpaqueAndTheFieldShowsWithoutAnAtlas)
{
    view.glyphAtlas = Ostrel::glyphAtlasTexture({});
    view.shader.glyphTexture.texture = &view.glyphAtlas;
    view.setBounds({0, 0, 64, 48});
    // A time of 0 is a valid start, since only a negative startTime means that none has been set;
    // the age is 0 here.
    view.update(0, 0.016, std::nullopt);
    const auto image = view.snapshot(1);
    ASSERT_EQ(image.getWidth(), 64);
    const auto& pixels = image.getPixels();
    int lit = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
    {
        EXPECT_EQ(pixels[i + 3], 255);
        // Both field colours have more green than red, while plain black has neither, so this
        // counts the pixels the field has lit.
        lit += pixels[i + 1] > pixels[i];
    }
    // More than half of the 3072 pixels must be lit.
    EXPECT_GT(lit, 64 * 48 / 2);
}

} // namespace
} // namespace ostrel::hub
