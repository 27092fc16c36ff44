// The drawing recorder: the commands and records each call leaves in a draw list.
#include "kesp/ui/graphics.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/image_texture.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesp::UI
{
namespace
{
using Commands = std::vector<DrawCommand>;

// A shape as the host leaves it once prepared as a coverage mask.
struct MaskShape : PathShape
{
    explicit MaskShape(std::array<float, 4> shapeBounds)
    {
        // `mesh` stays empty, which sends drawShape down its coverage mask path. The region in
        // `uv` is only there to be compared with the record.
        ready = true;
        bounds = shapeBounds;
        uv = {0.25f, 0, 0.125f, 0.125f};
    }
};

TEST(GraphicsTest, ShapesMergeIntoOneCommandUntilTheClipChanges)
{
    DrawList list;
    // Recording shapes needs neither gradient ramps nor a glyph renderer, so both may be null and
    // the test runs without a GPU.
    Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    const MaskShape shape({1, 2, 10, 10});
    g.drawShape(shape);
    g.drawShape(shape);
    // Two records, one command over indexes 0 and 1, and no clip command, since the clip is still
    // the one given to the constructor.
    EXPECT_EQ(list.commands, (Commands{{DrawKind::shapes, 0, 2}}));

    list.clear();
    Graphics clipped(list, nullptr, nullptr, {0, 0, 100, 100});
    clipped.drawShape(shape);
    clipped.clipToRect({5, 5, 200, 20});
    clipped.drawShape(shape);
    // The second shape's index follows the first's, yet the clip command between them keeps the
    // two from merging.
    EXPECT_EQ(list.commands, (Commands{{DrawKind::shapes, 0, 1}, {DrawKind::clipState, 0, 1}, {DrawKind::shapes, 1, 1}}));
    ASSERT_EQ(list.clipStates.size(), 1u);
    // The right edge 5 + 200 is cut at 100, leaving a width of 95; the bottom edge 5 + 20 lies
    // inside, so the height stays 20.
    EXPECT_EQ(list.clipStates[0].clip, (std::array<float, 4>{5, 5, 95, 20}));
    EXPECT_EQ(list.shapes[1].kind, ShapeKind::coverageMask);
    EXPECT_EQ(list.shapes[1].rect, (std::array<float, 4>{1, 2, 10, 10}));
    EXPECT_EQ(list.shapes[1].coverage, shape.uv);
}

TEST(GraphicsTest, OnlyReadyShapesAreDrawnAndMeshesGetOneCommandEach)
{
    DrawList list;
    Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    PathShape notReady;
    g.drawShape(notReady);
    EXPECT_TRUE(list.commands.empty());

    MaskShape mesh({0, 0, 300, 300});
    // The constructor has also set a mask region; a mesh that isn't empty takes precedence over
    // it.
    mesh.mesh = {{0, 0, 1}, {300, 0, 1}, {0, 300, 1}};
    g.setFillColour({0, 1, 0, 0.5f});
    g.offset = {7, 8};
    g.drawShape(mesh);
    g.drawShape(mesh);
    // The indexes are adjacent here too, but meshes are appended without merging.
    EXPECT_EQ(list.commands, (Commands{{DrawKind::mesh, 0, 1}, {DrawKind::mesh, 1, 1}}));
    EXPECT_EQ(list.meshes[0].vertices, mesh.mesh);
    // The vertices are recorded unmoved with the offset beside them, while the destination already
    // includes it: 0 + 7 and 0 + 8.
    EXPECT_EQ(list.meshes[0].offset, (std::array<float, 2>{7, 8}));
    EXPECT_EQ(list.meshes[0].destination, (std::array<float, 4>{7, 8, 300, 300}));
    EXPECT_EQ(list.meshes[0].colour, (std::array<float, 4>{0, 1, 0, 0.5f}));
}

TEST(GraphicsTest, ClipStatesAreRecordedOnlyWhenTheStateChanges)
{
    DrawList list;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    const MaskShape shape({0, 0, 10, 10});
    g.saveState();
    // Intersecting the clip with its own rectangle gives the same four floats, so the next draw
    // finds nothing to record.
    g.clipToRect({0, 0, 100, 100}); // no change
    g.drawShape(shape);
    g.offset = {10, 20};
    // Only the rectangle moves with the offset, from (1, 1) to (11, 21). The region lies in the
    // atlas and stays as given.
    g.setClipMask({1, 1, 5, 5}, {0.5f, 0.5f, 0.25f, 0.25f});
    g.drawShape(shape);
    // Brings back the clip without a mask and the zero offset. The next draw records that clip,
    // although it equals the starting one, because the last recorded state has the mask.
    g.restoreState();
    g.restoreState(); // more restores than saves: nothing changes
    g.drawShape(shape);
    // The NaN leaves the left and right edges alone, and the bottom edge moves to 10, so the clip
    // becomes {0, 0, 100, 10}. It holds no NaN itself, so the second draw below finds it
    // unchanged.
    g.clipToRect({nan, 0, 10, 10});
    g.drawShape(shape);
    g.drawShape(shape);
    ASSERT_EQ(list.clipStates.size(), 3u);
    EXPECT_EQ(list.clipStates[0].mask.rect, (std::array<float, 4>{11, 21, 5, 5}));
    EXPECT_EQ(list.clipStates[0].mask.region, (std::array<float, 4>{0.5f, 0.5f, 0.25f, 0.25f}));
    EXPECT_EQ(list.clipStates[1], (ClipState{{0, 0, 100, 100}, {}}));
    EXPECT_EQ(list.commands.size(), 7u); // shape, clip, shape, clip, shape, clip, shapes (2)
    // The last two of the five shapes, at indexes 3 and 4, share a clip and so share a command.
    EXPECT_EQ(list.commands.back(), (DrawCommand{DrawKind::shapes, 3, 2}));
    EXPECT_EQ(list.shapes[1].rect, (std::array<float, 4>{10, 20, 10, 10}));
}

TEST(GraphicsTest, ImagesRecordTheirOpacityCoordinatesAndRounding)
{
    auto texture = std::make_shared<ImageTexture>();
    // Recording reads just the size of the texture, so no pixels need to be uploaded.
    texture->size = {200, 100};
    DrawList list;
    Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    g.offset = {3, 4};
    struct Case
    {
        const char* name;
        std::shared_ptr<ImageTexture> texture;
        Geometry::Rectangle destination;
        float opacity;
        bool recorded;
        float recordedOpacity;
    };
    const Case cases[] = {
        {"opacity above 1 records 1", texture, {0, 0, 50, 50}, 1.5f, true, 1},
        {"half", texture, {0, 0, 50, 50}, 0.5f, true, 0.5f},
        {"opacity 0", texture, {0, 0, 50, 50}, 0, false, 0},
        {"no texture", nullptr, {0, 0, 50, 50}, 1, false, 0},
        {"empty destination", texture, {0, 0, 0, 50}, 1, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        list.clear();
        // The source in pixels is divided by 200 x 100: 50 / 200 and 25 / 100 give the corner
        // (0.25, 0.25), 100 / 200 and 50 / 100 the size (0.5, 0.5).
        g.drawImage(c.texture, {50, 25, 100, 50}, c.destination, {}, {}, c.opacity);
        ASSERT_EQ(list.images.size(), c.recorded ? 1u : 0u);
        if (!c.recorded)
            continue;
        EXPECT_EQ(list.images[0].opacity, c.recordedOpacity);
        EXPECT_EQ(list.images[0].uv, (std::array<float, 4>{0.25f, 0.25f, 0.5f, 0.5f}));
        EXPECT_EQ(list.images[0].destination, (std::array<float, 4>{3, 4, 50, 50}));
    }

    list.clear();
    // One positive radius is enough for the rounding to be kept, and its rectangle moves by the
    // offset (3, 4) to (4, 5).
    g.drawImage(texture, {0, 0, 200, 100}, {0, 0, 50, 50}, {1, 1, 40, 40}, {5, 0, 0, 0}, 1);
    g.drawImage(texture, {0, 0, 200, 100}, {0, 0, 50, 50}, {1, 1, 40, 40}, {0, 0, 0, 0}, 1);
    // Rounding is stored in each image's record, so a rounded and a plain image still share one
    // command.
    EXPECT_EQ(list.commands, (Commands{{DrawKind::images, 0, 2}}));
    EXPECT_EQ(list.images[0].rounding, (std::array<float, 4>{4, 5, 40, 40}));
    EXPECT_EQ(list.images[0].radii, (std::array<float, 4>{5, 0, 0, 0}));
    EXPECT_EQ(list.images[1].rounding, (std::array<float, 4>{})); // no positive radius: not rounded
}

TEST(GraphicsTest, LayersAreDrawnAtTheirOriginWithTheOffset)
{
    DrawList list;
    Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    Layer layer;
    layer.origin = {5, 6};
    layer.size = {30, 40};
    // The offset a layer's own painting starts with. It cancels the origin, so the destination
    // lands at (0, 0).
    g.offset = {-5, -6};
    g.drawLayer(layer);
    g.drawLayer(layer);
    EXPECT_EQ(list.commands, (Commands{{DrawKind::layer, 0, 1}, {DrawKind::layer, 1, 1}}));
    // Drawing the same layer twice gives two records with the same address, not two layers.
    EXPECT_EQ(list.layers[0].layer, &layer);
    EXPECT_EQ(list.layers[0].destination, (std::array<float, 4>{0, 0, 30, 40}));
}

class GraphicsOnGpuTest : public GPU::Testing::GpuTest
{
};

// Where the recorded paint puts a point of the drawing.
std::array<float, 2> gradientSpace(const FillPaint& p, float x, float y)
{
    // The six floats are a 2 x 3 matrix stored by columns, with the translation in the last two.
    const auto& m = p.inverse;
    return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

TEST_F(GraphicsOnGpuTest, GradientsMapTheirEndsToZeroAndOne)
{
    GradientRamps ramps;
    DrawList list;
    Graphics g(list, &ramps, nullptr, {0, 0, 100, 100});
    // Both gradients below use this list, so they share the first row of the ramps.
    const std::vector<GradientStop> stops{{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}};
    g.offset = {10, 0};

    Gradient linear;
    linear.x0 = 0;
    linear.y0 = 0;
    linear.x1 = 100;
    linear.y1 = 0;
    linear.stops = stops;
    linear.matrix = {1, 0, 0, 2};   // stretched vertically: no effect along x
    linear.translation = {0, 5};
    linear.spreadMode = 1;
    g.setFillGradient(linear);
    EXPECT_EQ(g.paint.kind, 1);
    EXPECT_EQ(g.paint.rampRow, 0.5f / 256);
    EXPECT_EQ(g.paint.spreadMode, 1);
    // The offset of 10 and the translation of 5 put the start at (10, 5) and the end at (110, 5).
    // The middle is taken at y = 30 to show that moving across the line doesn't change the first
    // coordinate.
    const auto start = gradientSpace(g.paint, 10, 5), middle = gradientSpace(g.paint, 60, 30),
               end = gradientSpace(g.paint, 110, 5);
    EXPECT_NEAR(start[0], 0, 1e-5);
    EXPECT_NEAR(middle[0], 0.5, 1e-5);
    EXPECT_NEAR(end[0], 1, 1e-5);

    Gradient radial;
    radial.type = 1;
    radial.x0 = 50;
    radial.y0 = 50;
    radial.radius = 20;
    radial.stops = stops;
    g.setFillGradient(radial);
    EXPECT_EQ(g.paint.kind, 2);
    // The centre 50 moves to 60 with the offset, and the rim point lies one radius of 20 below it,
    // so its length in gradient space is 1.
    const auto centre = gradientSpace(g.paint, 60, 50), rim = gradientSpace(g.paint, 60, 70);
    EXPECT_NEAR(std::hypot(centre[0], centre[1]), 0, 1e-5);
    EXPECT_NEAR(std::hypot(rim[0], rim[1]), 1, 1e-5);

    Gradient coincident = linear;
    // With both ends equal the direction is zero and can't be inverted. The fill must then drop
    // the radial paint set before it.
    coincident.x1 = coincident.x0;
    coincident.y1 = coincident.y0;
    g.setFillGradient(coincident);
    EXPECT_EQ(g.paint.kind, 0);
    EXPECT_EQ(g.paint.rampRow, -1);

    // A gradient is set again first, so that the fallback has something to replace; the paint is
    // already solid at this point.
    g.setFillGradient(radial);
    Gradient noStops = radial;
    noStops.stops.clear();
    g.setFillGradient(noStops);
    EXPECT_EQ(g.paint.kind, 0);
    EXPECT_EQ(g.paint.rampRow, -1);
}

TEST_F(GraphicsOnGpuTest, TextIsLaidOutWhiteAndTintedByItsRun)
{
    Text::GlyphRenderer text("DejaVu Sans", 13);
    DrawList list;
    Graphics g(list, nullptr, &text, {0, 0, 100, 100});
    // No font was set: the constructor takes the renderer's default.
    EXPECT_EQ(g.font.family, "DejaVu Sans");
    g.setFillColour({1, 0, 0, 1});
    g.offset = {2, 3};
    const float advance = g.drawText("Hi", 2, {10, 20});
    EXPECT_GT(advance, 5);
    ASSERT_EQ(list.textRuns.size(), 1u);
    EXPECT_EQ(list.textRuns[0].count, 2);
    EXPECT_EQ(list.textRuns[0].colour, (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(list.glyphs.size(), 2u);
    // The pen starts at offset plus position: 2 + 10 = 12 and 3 + 20 = 23.
    EXPECT_FLOAT_EQ(list.glyphs[0].penX, 12);
    EXPECT_FLOAT_EQ(list.glyphs[0].penY, 23);

    list.clear();
    Graphics empty(list, nullptr, &text, {0, 0, 100, 100});
    empty.clipToRect({0, 0, 10, 10});
    // Empty text produces no glyphs, so neither a run nor a textRun command is added.
    EXPECT_EQ(empty.drawText("", 0, {0, 0}), 0);
    EXPECT_TRUE(list.textRuns.empty());
    EXPECT_EQ(list.commands, (Commands{{DrawKind::clipState, 0, 1}})); // the flush still records the clip
}
} // namespace
} // namespace kesp::UI
