/*
 * Checks gradient rows in memory first and in the texture last. Each test asks for a row by its
 * stops and uses the returned coordinate to read `pixels` directly, without a draw or an upload.
 * Only the upload test compares those bytes with what the texture holds.
 */
#include "kesp/ui/gradient_ramps.h"

#include "kesp/gpu/gpu_testing.h"

#include <gtest/gtest.h>

namespace kesp::UI
{
namespace
{
class GradientRampsTest : public GPU::Testing::GpuTest
{
};

std::array<uint8_t, 4> texel(const GradientRamps& ramps, float row, int x)
{
    // A coordinate points at the middle of its row, so the product is the row number plus a half
    // and the cast drops the half: 1.5 / 256 gives row 1.
    const auto r = size_t(row * GradientRamps::rowCount);
    const uint8_t* p = ramps.pixels.data() + (r * GradientRamps::rowWidth + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST_F(GradientRampsTest, RowsHoldTheStopsColoursAndAreShared)
{
    GradientRamps ramps;
    // Two stops at the same offset make a hard edge, which falls between texels 127 and 128.
    const GradientStop red{1, 0, 0, 1, 0.5f}, blue{0, 0, 1, 1, 0.5f};
    const float hard = ramps.rowCoordinate({red, blue});
    EXPECT_EQ(hard, 0.001953125f);
    EXPECT_EQ(texel(ramps, hard, 127), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(texel(ramps, hard, 128), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(ramps.rowCoordinate({red, blue}), hard);

    const GradientStop black{0, 0, 0, 1, 0}, white{1, 1, 1, 1, 1};
    const float ramp = ramps.rowCoordinate({white, black}); // given out of order
    EXPECT_EQ(ramp, 1.5f / 256);
    EXPECT_EQ(ramps.rowCoordinate({black, white}), ramp);
    EXPECT_EQ(texel(ramps, ramp, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(texel(ramps, ramp, 51), (std::array<uint8_t, 4>{51, 51, 51, 255}));
    EXPECT_EQ(texel(ramps, ramp, 255), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    // Offsets outside 0..1 act as 0 and 1.
    EXPECT_EQ(ramps.rowCoordinate({{0, 0, 0, 1, -1}, {1, 1, 1, 1, 2}}), ramp);
    EXPECT_EQ(ramps.rowCoordinate({}), -1);
}

TEST_F(GradientRampsTest, TheRowAfterTheLastIsRefusedAndCounted)
{
    GradientRamps ramps;
    // 256 different one-stop lists fill the table; the first, plain black, is asked for again at
    // the end.
    for (int i = 0; i < GradientRamps::rowCount; ++i)
        ASSERT_GE(ramps.rowCoordinate({{float(i) / 255, 0, 0, 1, 0}}), 0);
    EXPECT_EQ(ramps.rowCoordinate({{0, 1, 0, 1, 0}}), -1);
    EXPECT_EQ(ramps.overflowCount, 1);
    EXPECT_EQ(ramps.rowCoordinate({{0, 0, 0, 1, 0}}), 0.5f / 256); // known lists still answer
}

TEST_F(GradientRampsTest, NewRowsReachTheTexture)
{
    GradientRamps ramps;
    ramps.rowCoordinate({{1, 0, 0, 1, 0}});
    ramps.uploadNewRows();
    ramps.rowCoordinate({{0, 1, 0, 1, 0}});
    ramps.uploadNewRows();
    EXPECT_EQ(ramps.uploadedRows, 2);
    const auto read = ramps.texture->readPixels();
    ASSERT_EQ(read.size(), ramps.pixels.size());
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 2048),
              std::vector<uint8_t>(ramps.pixels.begin(), ramps.pixels.begin() + 2048));
    // A row is 256 * 4 = 1024 bytes, so this is the green byte of the second row's first texel.
    EXPECT_EQ(read[1024 + 1], 255);
}
} // namespace
} // namespace kesp::UI
