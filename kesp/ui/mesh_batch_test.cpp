// The mesh batch on lavapipe with the validation layer: a polygon drawn as a mesh and rasterised as a
// coverage mask against Cairo and against each other, gradient paint against Cairo's gradients, the clip
// mask, and which triangles a mesh command adds.
#include "kesp/ui/mesh_batch.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/svg/gpuwidgets/cairo_reference_testing.h"
#include "kesp/svg/gpuwidgets/path_batch.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/path_shape.h"
#include "kesp/ui/render_testing.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace kesp::UI
{
namespace
{
using GPUWidgets::Path;
using GPUWidgets::Testing::compareWithReference;
using GPUWidgets::Testing::fillWithCairo;
using GPUWidgets::Testing::Mask;

constexpr int targetSize = 320;

// A polygon about 300 pixels across with one notch, edges at many angles and off the pixel grid, and no
// corner much sharper than a right angle: at acute tips a one-pixel fringe and exact area coverage part.
Path notchedPolygon()
{
    Path path;
    path.moveTo({40.3f, 12.7f});
    for (const GPUWidgets::Point p : {GPUWidgets::Point{230.6f, 20.2f},
                                      {306.1f, 130.4f},
                                      {290.8f, 260.9f},
                                      {160.2f, 250.5f},
                                      {60.7f, 296.2f},
                                      {10.4f, 170.8f},
                                      {14.2f, 80.3f}})
        path.lineTo(p);
    path.currentContour().closed = true;
    return path;
}

Path circle(float cx, float cy, float r)
{
    Path path(0.05f);
    path.addEllipse({cx - r, cy - r, 2 * r, 2 * r});
    return path;
}

// The mask with the pixels next to the outline's corners taken from the reference. The mesh fades its
// edge by the distance to the nearest side, mitred at corners, where area coverage is the product of two
// sides' coverage: a corner pixel of the mesh reads brighter, by design.
Mask ignoringCorners(Mask mask, const Mask& reference, const Path& outline, GPUWidgets::Point origin)
{
    for (const GPUWidgets::Contour& contour : outline.contours)
        for (const GPUWidgets::Point& p : contour.points)
            for (int y = int(std::floor(p.y - origin.y)) - 1; y <= int(std::floor(p.y - origin.y)) + 1; ++y)
                for (int x = int(std::floor(p.x - origin.x)) - 1; x <= int(std::floor(p.x - origin.x)) + 1;
                     ++x)
                    if (x >= 0 && y >= 0 && x < mask.width && y < mask.height)
                        mask.values[size_t(y) * size_t(mask.width) + size_t(x)] = reference.at(x, y);
    return mask;
}

class MeshBatchTest : public GPU::Testing::GpuTest
{
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(512);
        atlas.growthAllowed = false;
        paths.reset(&*atlas.texture);
        ramps.emplace();
        batch.emplace(&*atlas.texture, &*ramps, 1, 0, std::array<float, 2>{targetSize, targetSize});
        target.emplace(
            device,
            []
            {
                GPU::TextureDescriptor d;
                d.width = targetSize;
                d.height = targetSize;
                d.format = GPU::PixelFormat::BGRA8Unorm;
                d.renderTarget = true;
                return d;
            }(),
            nullptr);
    }

    void TearDown() override
    {
        batch.reset();
        GpuTest::TearDown();
    }

    // One frame: the queued coverage masks are rasterised, then the batch draws the meshes added by
    // `fill` over `background` and flushes as its pass ends. Answers the target's BGRA bytes.
    template <typename Fill> std::vector<uint8_t> drawFrame(std::array<float, 4> background, Fill fill)
    {
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{*target, {}, {}}, 1.0f);
            if (paths.pathCount > 0)
            {
                auto compute = frame.beginComputePass("paths");
                paths.encodeCoverage(compute);
            }
            GPU::RenderPassDescriptor pd;
            pd.clearColour = background;
            auto pass = frame.beginRenderPass(pd);
            pass.addParticipant(*batch);
            batch->pass = &pass;
            fill();
        }
        EXPECT_EQ(batch->pass, nullptr);
        EXPECT_TRUE(batch->instances.empty());
        return target->readPixels();
    }

    // The target's blue channel, which is the coverage when white is drawn over black.
    static Mask blueChannel(const std::vector<uint8_t>& pixels)
    {
        Mask mask{targetSize, targetSize, {}};
        for (size_t i = 0; i < pixels.size(); i += 4)
            mask.values.push_back(pixels[i] / 255.0f);
        return mask;
    }

    // The rasterised mask of a prepared coverage shape, read back from the atlas.
    Mask atlasMask(const PathShape& shape)
    {
        const std::vector<uint8_t> pixels = atlas.texture->readPixels();
        const size_t channels = pixels.size() / (size_t(atlas.size()) * size_t(atlas.size()));
        Mask mask{shape.encoded.pixelWidth, shape.encoded.pixelHeight, {}};
        for (int y = 0; y < mask.height; ++y)
            for (int x = 0; x < mask.width; ++x)
                mask.values.push_back(pixels[(size_t(shape.allocation.y + y) * size_t(atlas.size()) +
                                              size_t(shape.allocation.x + x)) *
                                             channels] /
                                      255.0f);
        return mask;
    }

    static MeshDraw meshOf(const PathShape& shape)
    {
        MeshDraw draw;
        draw.vertices = shape.mesh;
        draw.destination = shape.bounds;
        return draw;
    }

    MaskAtlas atlas;
    PathCache cache;
    GPUWidgets::PathBatch paths;
    std::optional<GradientRamps> ramps;
    std::optional<MeshBatch> batch;
    std::optional<GPU::Texture> target;
};

TEST_F(MeshBatchTest, MeshAndCoverageOfOnePolygonAgreeWithEachOtherAndWithCairo)
{
    const Path outline = notchedPolygon();
    PathShape meshed, covered;
    meshed.setPath(outline, 0);
    covered.setPath(outline, 0);
    covered.meshMode = 1;
    meshed.prepare(atlas, cache, paths, 1);
    covered.prepare(atlas, cache, paths, 1);
    ASSERT_FALSE(meshed.mesh.empty());
    ASSERT_TRUE(covered.ready);
    ASSERT_TRUE(covered.mesh.empty());

    const Mask drawn = blueChannel(drawFrame({0, 0, 0, 1},
                                             [&]
                                             {
                                                 batch->addMesh(meshOf(meshed), {1, 1, 1, 1}, {}, {0, 0});
                                                 EXPECT_EQ(batch->instances.size(), meshed.mesh.size() / 3);
                                             }));
    const Mask mask = atlasMask(covered);

    const Mask cairo = fillWithCairo(outline.contours, targetSize, targetSize, false);
    // A linear fade over one pixel strays up to about 0.045 from exact area on slanted sides, and Cairo's
    // sampled coverage adds its own; a few of the mesh's edge pixels may exceed the usual bound a little.
    EXPECT_EQ(
        compareWithReference(ignoringCorners(drawn, cairo, outline, {0, 0}), cairo, {0.01, 24.0f / 255}),
        std::nullopt);
    const float left = covered.bounds[0], top = covered.bounds[1];
    EXPECT_EQ(compareWithReference(
                  mask, fillWithCairo(outline.contours, mask.width, mask.height, false, {1, {left, top}})),
              std::nullopt);

    // The mesh's pixels under the mask's rectangle.
    ASSERT_EQ(left, std::floor(left));
    ASSERT_EQ(top, std::floor(top));
    Mask under{mask.width, mask.height, {}};
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x)
        {
            const int tx = x + int(left), ty = y + int(top);
            const bool inside = tx >= 0 && ty >= 0 && tx < targetSize && ty < targetSize;
            under.values.push_back(inside ? drawn.at(tx, ty) : 0.0f);
        }
    EXPECT_EQ(compareWithReference(ignoringCorners(under, mask, outline, {left, top}), mask), std::nullopt);
}

TEST_F(MeshBatchTest, GradientPaintMatchesCairo)
{
    struct Case
    {
        const char* name;
        int32_t kind; // 1 linear, 2 radial
        int32_t spread;
        cairo_extend_t extend;
    };
    const Case cases[] = {
        {"linear, padded", 1, 0, CAIRO_EXTEND_PAD},
        {"linear, repeated", 1, 2, CAIRO_EXTEND_REPEAT},
        {"radial, reflected", 2, 1, CAIRO_EXTEND_REFLECT},
        {"radial, padded", 2, 0, CAIRO_EXTEND_PAD},
    };
    // A rectangle over most of the target, drawn as a mesh.
    PathShape shape;
    shape.meshMode = 2;
    Path rect;
    rect.addRect({16, 24, 288, 272});
    shape.setPath(rect, 0);
    shape.prepare(atlas, cache, paths, 1);
    ASSERT_FALSE(shape.mesh.empty());

    const std::vector<GradientStop> stops{{1, 0, 0, 1, 0}, {0, 0.5f, 1, 1, 0.6f}, {1, 1, 0, 1, 1}};
    const float row = ramps->rowCoordinate(stops);
    // Linear along the diagonal from (60, 40) to (220, 200), so the matrix's off-diagonal terms count;
    // radial about (150, 160) with radius 90.
    const float x0 = 60, y0 = 40, dx = 160, dy = 160, squared = dx * dx + dy * dy;
    const float cx = 150, cy = 160, radius = 90;
    const auto linearT = [&](float x, float y) { return ((x - x0) * dx + (y - y0) * dy) / squared; };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FillPaint paint;
        paint.kind = c.kind;
        paint.spreadMode = c.spread;
        paint.rampRow = row;
        // Points to gradient space: gx = a x + c y + e, gy = b x + d y + f.
        paint.inverse = c.kind == 1
                            ? std::array<float, 6>{dx / squared,
                                                   -dy / squared,
                                                   dy / squared,
                                                   dx / squared,
                                                   -(x0 * dx + y0 * dy) / squared,
                                                   (x0 * dy - y0 * dx) / squared}
                            : std::array<float, 6>{1 / radius, 0, 0, 1 / radius, -cx / radius, -cy / radius};
        const std::vector<uint8_t> drawn =
            drawFrame({0, 0, 0, 1},
                      [&] {
                          batch->addMesh(meshOf(shape), {0.3f, 0.3f, 0.3f, 1}, paint, {0, 0});
                      });

        Testing::CairoCanvas canvas(targetSize, targetSize, {0, 0, 0, 1});
        cairo_pattern_t* pattern = c.kind == 1 ? cairo_pattern_create_linear(x0, y0, x0 + dx, y0 + dy)
                                               : cairo_pattern_create_radial(cx, cy, 0, cx, cy, radius);
        for (const GradientStop& s : stops)
            cairo_pattern_add_color_stop_rgba(pattern, s.offset, s.r, s.g, s.b, s.a);
        cairo_pattern_set_extend(pattern, c.extend);
        cairo_set_source(canvas.cr, pattern);
        cairo_rectangle(canvas.cr, 16, 24, 288, 272);
        cairo_fill(canvas.cr);
        cairo_pattern_destroy(pattern);
        const std::vector<uint8_t> expected = canvas.pixels();

        // Inside the rectangle, away from its soft edge; the ramp's 256 texels allow a few levels.
        int worst = 0, worstX = 0, worstY = 0;
        for (int y = 26; y < 294; ++y)
            for (int x = 18; x < 302; ++x)
            {
                // Repeat and reflect jump where the gradient wraps; those pixels interpolate the jump.
                if (c.spread != 0)
                {
                    const float t = c.kind == 1
                                        ? linearT(float(x) + 0.5f, float(y) + 0.5f)
                                        : std::hypot(float(x) + 0.5f - cx, float(y) + 0.5f - cy) / radius;
                    if (std::abs(t - std::round(t)) < 0.02f)
                        continue;
                }
                for (int ch = 0; ch < 3; ++ch)
                {
                    const int d =
                        std::abs(int(drawn[(size_t(y) * targetSize + size_t(x)) * 4 + size_t(ch)]) -
                                 int(expected[(size_t(y) * targetSize + size_t(x)) * 4 + size_t(ch)]));
                    if (d > worst)
                        worst = d, worstX = x, worstY = y;
                }
            }
        EXPECT_LE(worst, 3) << "at (" << worstX << ", " << worstY << ")";
    }
}

TEST_F(MeshBatchTest, TheClipMaskCutsTheMesh)
{
    // A disc rasterised into the atlas serves as the clip mask of a square mesh that covers it.
    PathShape clip, square;
    clip.meshMode = 1;
    const Path disc = circle(160, 150, 70);
    clip.setPath(disc, 0);
    clip.prepare(atlas, cache, paths, 1);
    ASSERT_TRUE(clip.ready);
    ASSERT_TRUE(clip.mesh.empty());
    Path rect;
    rect.addRect({40, 30, 260, 260});
    square.setPath(rect, 0);
    square.prepare(atlas, cache, paths, 1);
    ASSERT_FALSE(square.mesh.empty());

    batch->clipMask = {clip.bounds, clip.uv};
    const Mask drawn = blueChannel(drawFrame({0, 0, 0, 1},
                                             [&] {
                                                 batch->addMesh(meshOf(square), {1, 1, 1, 1}, {}, {0, 0});
                                             }));
    EXPECT_EQ(compareWithReference(drawn, fillWithCairo(disc.contours, targetSize, targetSize, false)),
              std::nullopt);

    // Without a mask the whole square shows.
    batch->clipMask = {};
    const Mask whole = blueChannel(drawFrame({0, 0, 0, 1},
                                             [&] {
                                                 batch->addMesh(meshOf(square), {1, 1, 1, 1}, {}, {0, 0});
                                             }));
    EXPECT_EQ(compareWithReference(whole, fillWithCairo(rect.contours, targetSize, targetSize, false)),
              std::nullopt);
}

TEST_F(MeshBatchTest, OnlyCompleteVisibleTrianglesAreAdded)
{
    struct Case
    {
        const char* name;
        size_t vertices;
        float alpha;
        size_t triangles;
    };
    const Case cases[] = {
        {"two whole triangles", 6, 1, 2},
        {"a trailing vertex", 7, 1, 2},
        {"two trailing vertices", 8, 0.5f, 2},
        {"fewer than three", 2, 1, 0},
        {"transparent", 6, 0, 0},
        {"negative alpha", 6, -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeshDraw draw;
        for (size_t i = 0; i < c.vertices; ++i)
            draw.vertices.push_back({float(i), float(i % 3) * 10, 1});
        batch->addMesh(draw, {1, 0, 0, c.alpha}, {}, {100, 200});
        ASSERT_EQ(batch->instances.size(), c.triangles);
        if (c.triangles > 0)
        {
            // Moved by the offset, triangle by triangle.
            const MeshBatch::Instance& last = batch->instances.back();
            const float first = float(3 * (c.triangles - 1));
            EXPECT_EQ(last.p0, (std::array<float, 2>{100 + first, 200}));
            EXPECT_EQ(last.p2, (std::array<float, 2>{102 + first, 220}));
        }
        // Without a pass the instances wait.
        batch->drawPending();
        EXPECT_EQ(batch->instances.size(), c.triangles);
        batch->instances.clear();
    }
}

TEST_F(MeshBatchTest, ABatchDestroyedWhileAttachedLeavesThePassAndDrawsNothing)
{
    const auto triangle = [](GPUWidgets::MeshVertex a, GPUWidgets::MeshVertex b, GPUWidgets::MeshVertex c) {
        MeshDraw draw;
        draw.vertices = {a, b, c};
        draw.destination = {0, 0, targetSize, targetSize};
        return draw;
    };
    // The top-left half is queued in a batch that dies before the pass ends, the bottom-right half in one
    // that lives: ending the pass flushes its participants, so a batch still listed would be used after
    // its end (the sanitizer build sees that) and would draw its half.
    const std::vector<uint8_t> pixels = drawFrame({0, 0, 0, 1}, [&] {
        std::optional<MeshBatch> doomed;
        doomed.emplace(&*atlas.texture, &*ramps, 1, 0, std::array<float, 2>{targetSize, targetSize});
        batch->pass->addParticipant(*doomed);
        doomed->pass = batch->pass;
        doomed->addMesh(triangle({0, 0, 1}, {targetSize, 0, 1}, {0, targetSize, 1}), {1, 1, 1, 1}, {}, {0, 0});
        batch->addMesh(triangle({targetSize, 0, 1}, {targetSize, targetSize, 1}, {0, targetSize, 1}), {1, 1, 1, 1},
                       {}, {0, 0});
        doomed.reset();
    });
    const auto blue = [&](int x, int y) { return pixels[(size_t(y) * targetSize + size_t(x)) * 4]; };
    EXPECT_EQ(blue(20, 20), 0);
    EXPECT_EQ(blue(targetSize - 20, targetSize - 20), 255);
}

} // namespace
} // namespace kesp::UI
