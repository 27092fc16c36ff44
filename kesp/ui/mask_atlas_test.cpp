#include "kesp/ui/mask_atlas.h"

#include "kesp/gpu/gpu_testing.h"

#include <gtest/gtest.h>

namespace kesp::UI
{
namespace
{
class MaskAtlasTest : public GPU::Testing::GpuTest
{
};

// The atlas as the host sets it up.
MaskAtlas hostAtlas(int32_t size, int32_t interval = 120)
{
    MaskAtlas atlas;
    atlas.reset(size);
    atlas.idleFrames = 0;
    atlas.framesSinceShrink = 1073741823;
    atlas.shrinkInterval = interval;
    atlas.intervalCap = interval * 16;
    atlas.growthAllowed = true;
    return atlas;
}

TEST_F(MaskAtlasTest, FirstRegionRaisesTheReservedShelf)
{
    MaskAtlas atlas = hostAtlas(64);
    const AtlasRegion r = atlas.allocate(10, 10);
    EXPECT_EQ(r.x, 4);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 10);
    EXPECT_EQ(atlas.shelves.at(0).height, 16);
    EXPECT_EQ(r.uv, (std::array<float, 4>{4 / 64.f, 0, 10 / 64.f, 10 / 64.f}));
    EXPECT_EQ(atlas.usedArea, 116);
    EXPECT_EQ(atlas.generation, 0);

    // A second, similar region shares the shelf; a taller one opens a shelf below it.
    const AtlasRegion beside = atlas.allocate(12, 14);
    EXPECT_EQ(beside.x, 14);
    EXPECT_EQ(beside.y, 0);
    const AtlasRegion below = atlas.allocate(8, 30);
    EXPECT_EQ(below.x, 0);
    EXPECT_EQ(below.y, 16);
    EXPECT_EQ(atlas.shelves.at(1).height, 32);
    EXPECT_EQ(atlas.largestAllocation, (std::array<int32_t, 2>{12, 30}));
}

TEST_F(MaskAtlasTest, TheReservedCornerIsFullCoverage)
{
    MaskAtlas atlas = hostAtlas(64);
    const std::vector<uint8_t> pixels = atlas.texture->readPixels();
    const size_t bytesPerPixel = pixels.size() / (64 * 64);
    ASSERT_GE(bytesPerPixel, 1u);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
        {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            EXPECT_EQ(pixels[(size_t(y) * 64 + size_t(x)) * bytesPerPixel], x < 4 && y < 4 ? 0xFF : 0);
        }
}

TEST_F(MaskAtlasTest, RegionsThatDoNotFitGrowTheAtlas)
{
    MaskAtlas atlas = hostAtlas(64);
    const AtlasRegion r = atlas.allocate(100, 20);
    EXPECT_EQ(atlas.size(), 128);
    EXPECT_EQ(atlas.generation, 1);
    EXPECT_TRUE(atlas.wasReset);
    EXPECT_EQ(r.width, 100);
    EXPECT_FLOAT_EQ(r.uv[2], 100 / 128.f);
    EXPECT_FLOAT_EQ(r.uv[0], r.x / 128.f);

    // Several doublings in one go, up to the largest size.
    MaskAtlas big = hostAtlas(64);
    EXPECT_EQ(big.allocate(1000, 10).width, 1000);
    EXPECT_EQ(big.size(), 1024);
    EXPECT_EQ(big.allocate(4092, 4096).width, 4092);
    EXPECT_EQ(big.size(), 4096);
}

TEST_F(MaskAtlasTest, RefusedRegionsSampleTheFullCorner)
{
    struct Case
    {
        int32_t width, height;
        bool counted;
    };
    const Case cases[] = {{4093, 4093, true}, {0, 10, false}, {10, -1, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        MaskAtlas atlas = hostAtlas(64);
        const AtlasRegion r = atlas.allocate(c.width, c.height);
        EXPECT_EQ(r.width, 0);
        EXPECT_EQ(r.height, 0);
        EXPECT_EQ(r.uv, (std::array<float, 4>{2.5f / 64, 2.5f / 64, 0, 0}));
        EXPECT_EQ(atlas.size(), 64);
        EXPECT_EQ(atlas.generation, 0);
        EXPECT_EQ(atlas.failedAllocations, c.counted ? 1 : 0);
    }

    MaskAtlas frozen = hostAtlas(64);
    frozen.growthAllowed = false;
    EXPECT_EQ(frozen.allocate(100, 20).width, 0);
    EXPECT_EQ(frozen.size(), 64);
}

TEST_F(MaskAtlasTest, MostlyReleasedAtlasRepacksAtTheSameSizeThenGrowsWhenForced)
{
    MaskAtlas atlas = hostAtlas(128);
    for (int i = 0; i < 4; ++i)
        ASSERT_GT(atlas.allocate(60, 60).width, 0) << i;
    // The owners gave all four back: the next region that finds no shelf repacks instead of growing.
    atlas.releasedArea = 4 * 3600;
    const AtlasRegion r = atlas.allocate(60, 60);
    EXPECT_EQ(atlas.size(), 128);
    EXPECT_TRUE(atlas.compacted);
    EXPECT_EQ(atlas.generation, 1);
    EXPECT_EQ(r.y, 0);

    // Between passes the host turns a repack that did not help into forced growth, which must make room
    // even though the region fits the current size.
    atlas.forceGrow = atlas.compacted;
    EXPECT_TRUE(atlas.grow(60, 60));
    EXPECT_EQ(atlas.size(), 256);
}

TEST_F(MaskAtlasTest, LiveAreaAboveHalfDoublesTheAtlas)
{
    MaskAtlas atlas = hostAtlas(64);
    int placed = 0;
    while (atlas.size() == 64)
    {
        ASSERT_GT(atlas.allocate(16, 16).width, 0);
        ++placed;
    }
    // The region that found no shelf fits 64 on its own, but with the live area it exceeds half the atlas.
    EXPECT_EQ(atlas.size(), 128);
    EXPECT_FALSE(atlas.compacted);
    EXPECT_GT(placed, 8);
}

TEST_F(MaskAtlasTest, ShrinksAfterTheIntervalWhenTheLiveAreaFitsSmaller)
{
    MaskAtlas atlas = hostAtlas(512);
    for (int i = 0; i < 10; ++i)
        atlas.allocate(20, 20);
    atlas.allocate(8, 10);
    ASSERT_EQ(atlas.usedArea, 4096);
    for (int frame = 1; frame < 120; ++frame)
    {
        atlas.shrinkStep();
        ASSERT_EQ(atlas.size(), 512) << frame;
    }
    atlas.shrinkStep();
    EXPECT_EQ(atlas.size(), 256);
    EXPECT_EQ(atlas.generation, 1);
    EXPECT_EQ(atlas.usedArea, 16);
    EXPECT_EQ(atlas.idleFrames, 0);

    // A 64 atlas never shrinks.
    MaskAtlas small = hostAtlas(64, 1);
    small.shrinkStep();
    EXPECT_EQ(small.generation, 0);
}

TEST_F(MaskAtlasTest, GrowingSoonAfterAShrinkDoublesTheIntervalUpToItsCap)
{
    MaskAtlas atlas = hostAtlas(128, 4);
    int32_t expected = 4;
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        for (int frame = 0; atlas.size() > 64; ++frame)
        {
            ASSERT_LT(frame, 1000);
            atlas.shrinkStep();
        }
        ASSERT_EQ(atlas.framesSinceShrink, 0);
        // Grows again right away, holding nothing that would keep it from shrinking.
        ASSERT_TRUE(atlas.grow(10, 10));
        ASSERT_EQ(atlas.size(), 128);
        expected = std::min(expected * 2, 64);
        EXPECT_EQ(atlas.shrinkInterval, expected);
    }

    // A first growth never counts as growing after a shrink.
    MaskAtlas fresh = hostAtlas(64, 4);
    fresh.allocate(100, 20);
    ASSERT_EQ(fresh.size(), 128);
    EXPECT_EQ(fresh.shrinkInterval, 4);
}
} // namespace
} // namespace kesp::UI
