// Path shapes on lavapipe: when geometry counts as changed, the choice between mesh and coverage mask,
// sharing masks through the path cache, and what a shape does when the atlas or rasteriser has no room.
#include "kesp/ui/path_shape.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/svg/gpuwidgets/path_batch.h"
#include "kesp/ui/component.h"

#include <gtest/gtest.h>

namespace kesp::UI
{
namespace
{
using GPUWidgets::Path;

// The tests read points[2] as the corner opposite (x, y): for square(5, 5, 256) its x is 261, so
// subtracting 5 gives the side back.
Path square(float x, float y, float size)
{
    Path path;
    path.addRect({x, y, size, size});
    return path;
}

// Two triangles crossing at their tips: no simple polygon, so never a mesh.
Path bowTie(float size)
{
    Path path;
    path.moveTo({0, 0});
    path.lineTo({size, size});
    path.lineTo({size, 0});
    path.lineTo({0, size});
    path.currentContour().closed = true;
    return path;
}

// The base SetUp runs first and the atlas is reset before newFrame, which dereferences the atlas
// texture.
class PathShapeTest : public GPU::Testing::GpuTest
{
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(MaskAtlas::smallestSize);
        atlas.growthAllowed = true;
        newFrame();
    }

    // What the host does before collecting shapes: a fresh batch aimed at the atlas.
    void newFrame() { batch.reset(&*atlas.texture); }

    MaskAtlas atlas;
    PathCache cache;
    GPUWidgets::PathBatch batch;
};

// Each case starts from positiveZero with rule 0 and then sets a second geometry; the shape's
// dirty flag and the owner's repaint flag must both change, or both stay as they were.
TEST_F(PathShapeTest, EqualGeometryChangesNothing)
{
    struct Case
    {
        const char* name;
        Path second;
        uint32_t secondRule;
        bool changes;
    };
    // -0.0f and 0.0f compare equal but differ in their sign bit, so a hash over the raw bits would
    // report a change between these two paths where nothing drawn differs.
    Path negativeZero;
    negativeZero.moveTo({-0.0f, 10});
    negativeZero.lineTo({10, -0.0f});
    negativeZero.lineTo({10, 10});
    Path positiveZero;
    positiveZero.moveTo({0.0f, 10});
    positiveZero.lineTo({10, 0.0f});
    positiveZero.lineTo({10, 10});
    Path open = positiveZero;
    open.contours[0].closed = true;
    Path moved = positiveZero;
    // Floats near 10 lie about 0.000001 apart, so 10.0001f is a different value from 10, and a
    // comparison with a loose tolerance would miss it.
    moved.contours[0].points[2].y = 10.0001f;
    const Case cases[] = {
        {"the same path again", positiveZero, 0, false}, {"-0.0 where there was 0.0", negativeZero, 0, false},
        {"another fill rule", positiveZero, 1, true},    {"closed where it was open", open, 0, true},
        {"a point moved slightly", moved, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The owner is declared before the shape, so it is destroyed after it: the shape's
        // destructor still has to leave the owner's list.
        Component owner;
        PathShape shape;
        shape.owner = &owner;
        owner.pathShapes.push_back(&shape);
        shape.setPath(positiveZero, 0);
        EXPECT_TRUE(shape.dirty);
        EXPECT_TRUE(owner.needsRepaint);

        // Stands in for the host having prepared and painted the shape. Without clearing both
        // flags, the effect of the second setPath could not be told from that of the first.
        shape.dirty = false;
        owner.needsRepaint = false;
        shape.setPath(c.second, c.secondRule);
        EXPECT_EQ(shape.dirty, c.changes);
        EXPECT_EQ(owner.needsRepaint, c.changes);
        EXPECT_EQ(shape.fillRule, c.secondRule);
    }
}

// The cases place the automatic limit at 256 pixels along the square's side: 128 points at scale 2
// make 256 and give a mesh, 127 make 254 and give a mask. Mode 2 lifts the size limit, but a bow
// tie still ends as a mask.
TEST_F(PathShapeTest, LargeSimplePolygonsBecomeMeshesAndTheRestCoverage)
{
    struct Case
    {
        const char* name;
        Path path;
        float scale;
        int32_t meshMode;
        bool mesh;
    };
    const Case cases[] = {
        {"255 points at scale 1", square(5, 5, 255), 1, 0, false},
        {"256 points at scale 1", square(5, 5, 256), 1, 0, true},
        {"128 points at scale 2", square(5, 5, 128), 2, 0, true},
        {"127 points at scale 2", square(5, 5, 127), 2, 0, false},
        {"never a mesh", square(5, 5, 256), 1, 1, false},
        {"always try one", square(5, 5, 10), 1, 2, true},
        {"not a simple polygon", bowTie(300), 1, 0, false},
        {"not a simple polygon, always tried", bowTie(40), 1, 2, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        atlas.reset(1024);
        newFrame();
        PathShape shape;
        shape.meshMode = c.meshMode;
        shape.setPath(c.path, 0);
        shape.prepare(atlas, cache, batch, c.scale);
        EXPECT_TRUE(shape.ready);
        EXPECT_FALSE(shape.dirty);
        EXPECT_EQ(!shape.mesh.empty(), c.mesh);
        EXPECT_EQ(batch.pathCount, c.mesh ? 0 : 1);
        EXPECT_EQ(shape.hasAllocation, !c.mesh);
        EXPECT_EQ(cache.size(), c.mesh ? 0u : 1u);
        if (c.mesh && c.path.contours[0].points.size() == 4)
        {
            // The square and half a pixel of fringe around it.
            const float side = c.path.contours[0].points[2].x - 5, half = 0.5f / c.scale;
            // For 128 points at scale 2, half is 0.25, so the bounds are {4.75, 4.75, 128.5,
            // 128.5}. The values used here are exact in binary, which is why plain equality works.
            const std::array<float, 4> expected{5 - half, 5 - half, side + 2 * half, side + 2 * half};
            EXPECT_EQ(shape.bounds, expected);
        }
        // The next case rebuilds the atlas, which leaves cached regions pointing into the old one,
        // and the count checked above starts from an empty cache.
        cache.clear();
    }
}

TEST_F(PathShapeTest, IdenticalShapesShareOneMask)
{
    atlas.reset(256);
    newFrame();
    PathShape first, second, other;
    first.setPath(square(0, 0, 20), 0);
    second.setPath(square(0, 0, 20), 0);
    other.setPath(square(0, 0, 20), 1); // the same outline filled by another rule is another mask
    // The first shape registers its mask, so the second, prepared after it, finds the entry and
    // queues nothing. That leaves two paths in the batch, from first and other.
    for (PathShape* s : {&first, &second, &other})
        s->prepare(atlas, cache, batch, 2);
    EXPECT_EQ(batch.pathCount, 2);
    EXPECT_TRUE(second.ready);
    EXPECT_TRUE(second.reusedCoverage);
    EXPECT_FALSE(second.hasAllocation);
    EXPECT_EQ(second.uv, first.uv);
    EXPECT_EQ(second.bounds, first.bounds);
    EXPECT_FALSE(first.reusedCoverage);
    EXPECT_FALSE(other.reusedCoverage);
    EXPECT_NE(other.uv, first.uv);

    // The first shape changes: the shared mask stays for the second, and the first draws elsewhere.
    const uint64_t shared = first.geometryHash;
    newFrame();
    first.setPath(square(0, 0, 10), 0);
    first.prepare(atlas, cache, batch, 2);
    EXPECT_TRUE(first.ready);
    // The second shape's reuse marked the entry as in use, so the first may neither erase it nor
    // draw over its region. It takes a new region and stays out of the cache, with key 0.
    EXPECT_TRUE(first.uncacheable);
    EXPECT_EQ(first.cacheKey, 0u);
    ASSERT_TRUE(cache.contains(shared));
    EXPECT_EQ(cache.at(shared).uv, second.uv);
    EXPECT_TRUE(first.allocation.x != cache.at(shared).allocation.x ||
                first.allocation.y != cache.at(shared).allocation.y);
}

// A cached entry must not outlive the pixels it describes. The writer registers a 20 point square,
// then draws a 12 point one over the same region; a reader asking for 20 points again would get
// the wrong pixels if the old entry were still found.
TEST_F(PathShapeTest, GeometryWrittenDirectlyNeverSharesAnOverwrittenMask)
{
    // An owner that assigns the contours itself instead of calling setPath.
    atlas.reset(256);
    PathShape writer, reader;
    writer.contours = square(0, 0, 20).contours;
    writer.prepare(atlas, cache, batch, 1);
    ASSERT_TRUE(writer.ready);
    const AtlasRegion first = writer.allocation;

    newFrame();
    writer.contours = square(0, 0, 12).contours; // fits the region it has, so it draws over it
    writer.dirty = true;
    writer.prepare(atlas, cache, batch, 1);
    ASSERT_TRUE(writer.ready);
    EXPECT_EQ(writer.allocation.x, first.x);
    EXPECT_EQ(writer.allocation.y, first.y);

    reader.contours = square(0, 0, 20).contours;
    reader.prepare(atlas, cache, batch, 1);
    ASSERT_TRUE(reader.ready);
    EXPECT_FALSE(reader.reusedCoverage);
    EXPECT_TRUE(reader.allocation.x != first.x || reader.allocation.y != first.y);
}

// The sides run from 30 down to 26. Frame 0 registers the mask; the change in frame 1 drops that
// entry and turns caching off for the shape, so later frames redraw one region without adding
// entries.
TEST_F(PathShapeTest, AShapeChangingEveryFrameRegistersOnce)
{
    atlas.reset(256);
    PathShape shape;
    AtlasRegion firstRegion;
    for (int frame = 0; frame < 5; ++frame)
    {
        SCOPED_TRACE(frame);
        newFrame();
        // Shrinking, so the first region keeps fitting.
        shape.setPath(square(0, 0, 30.0f - float(frame)), 0);
        shape.prepare(atlas, cache, batch, 1);
        ASSERT_TRUE(shape.ready);
        EXPECT_EQ(batch.pathCount, 1);
        if (frame == 0)
        {
            firstRegion = shape.allocation;
            EXPECT_EQ(cache.size(), 1u);
            EXPECT_EQ(shape.cacheKey, shape.geometryHash);
            continue;
        }
        // The entry only it used is gone, and the shape keeps drawing into its own region.
        EXPECT_TRUE(cache.empty());
        EXPECT_EQ(shape.cacheKey, 0u);
        EXPECT_TRUE(shape.uncacheable);
        EXPECT_EQ(shape.allocation.x, firstRegion.x);
        EXPECT_EQ(shape.allocation.y, firstRegion.y);
    }
}

TEST_F(PathShapeTest, OutgrowingItsRegionGivesTheOldOneBack)
{
    atlas.reset(256);
    PathShape shape;
    shape.setPath(square(0, 0, 10), 0);
    shape.prepare(atlas, cache, batch, 1);
    const AtlasRegion old = shape.allocation;
    // Guards the area check below, which would pass trivially as 0 == 0 with an empty region.
    ASSERT_GT(old.width, 0);
    EXPECT_EQ(atlas.releasedArea, 0);

    newFrame();
    shape.setPath(square(0, 0, 40), 0);
    shape.prepare(atlas, cache, batch, 1);
    ASSERT_TRUE(shape.ready);
    EXPECT_GE(shape.allocation.width, shape.encoded.pixelWidth);
    EXPECT_EQ(atlas.releasedArea, int64_t(old.width) * old.height);
    // The mask's rectangle is the encoded pixels, not the whole region.
    EXPECT_FLOAT_EQ(shape.uv[2], float(shape.encoded.pixelWidth) / 256);
}

TEST_F(PathShapeTest, ShapesWithoutRoomAreDroppedAndTriedAgain)
{
    struct Case
    {
        const char* name;
        Path path;
        int32_t atlasSize;
        bool growthAllowed;
        int64_t batchCounts; // the rasteriser's cap on segments, cells and tiles
    };
    const Case cases[] = {
        {"the atlas may not grow", square(0, 0, 100), 64, false, 16777216},
        {"larger than any atlas", square(0, 0, 5000), 64, true, 16777216},
        {"the frame's rasteriser is full", square(0, 0, 100), 256, true, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        atlas.reset(c.atlasSize);
        atlas.growthAllowed = c.growthAllowed;
        batch.limits.counts = c.batchCounts;
        newFrame();
        PathShape shape;
        // Keeps the 5000 point square out of the mesh path, which takes large simple polygons and
        // would need no atlas room.
        shape.meshMode = 1;
        shape.setPath(c.path, 0);
        shape.prepare(atlas, cache, batch, 1);
        EXPECT_FALSE(shape.ready);
        EXPECT_TRUE(shape.allocationFailed);
        EXPECT_EQ(shape.bounds, (std::array<float, 4>{}));
        EXPECT_TRUE(shape.dirty);
        EXPECT_EQ(batch.pathCount, 0);
        EXPECT_TRUE(cache.empty());

        // Room again next frame; a shape no atlas can hold keeps being dropped.
        atlas.growthAllowed = true;
        batch.limits.counts = 16777216;
        newFrame();
        shape.prepare(atlas, cache, batch, 1);
        const bool fits = c.path.contours[0].points[2].x < MaskAtlas::maximumSize;
        EXPECT_EQ(shape.ready, fits);
        EXPECT_EQ(shape.allocationFailed, !fits);
        // The first and third cases use the same square. If the mask cached when the first one
        // succeeded stayed here, the third would reuse it instead of failing on the full
        // rasteriser.
        cache.clear();
    }
}

// Unlike a shape without room, one with nothing to draw clears dirty, so the host does not prepare
// it again each frame.
TEST_F(PathShapeTest, NothingToDrawIsNeitherReadyNorDropped)
{
    struct Case
    {
        const char* name;
        Path path;
        float scale;
    };
    Path flat;
    flat.moveTo({0, 0});
    flat.lineTo({50, 0});
    const Case cases[] = {
        {"scale 0", square(0, 0, 10), 0},
        {"negative scale", square(0, 0, 10), -1},
        {"no contours", Path(), 1},
        {"no area", flat, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        newFrame();
        PathShape shape;
        shape.setPath(c.path, 0);
        shape.prepare(atlas, cache, batch, c.scale);
        EXPECT_FALSE(shape.ready);
        EXPECT_FALSE(shape.allocationFailed);
        EXPECT_FALSE(shape.dirty);
        EXPECT_EQ(batch.pathCount, 0);
    }
}
} // namespace
} // namespace kesp::UI
