// Textures on lavapipe: shapes refused and accepted, pixels read back per format, the CPU mip chain and
// the number codecs it averages in.
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/texture.h"
#include "kesp/gpu/upload_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;
using P = PixelFormat;

// The fixture adds nothing of its own: it gives these tests the `device` they need from GpuTest.
// The plan and codec tests further down use plain TEST and run without one.
class TextureTest : public GpuTest
{
};

// Each row pairs a descriptor with the outcome expected of the constructor. A refused texture must
// report zero levels, and an accepted one the levels it really got, which can be fewer than asked
// for.
TEST_F(TextureTest, ShapesAreValidatedBeforeAnythingIsMade)
{
    struct Case
    {
        const char* name;
        TextureDescriptor d;
        // Chooses between the shared pixel buffer and a null pointer. It matters for the same
        // descriptor: a generated 5 x 3 chain has three levels with pixels and one without.
        bool withPixels;
        bool valid;
        int32_t levels;
    };
    auto make = [](int32_t w, int32_t h, auto change)
    {
        TextureDescriptor d;
        d.width = w;
        d.height = h;
        change(d);
        return d;
    };
    // A 64 x 64 chain runs 64, 32, 16, 8, 4, 2, 1, so 7 levels are the most it can have and 8 are
    // refused. A 5 x 3 chain runs 5 x 3, 2 x 1, 1 x 1.
    const Case cases[] = {
        {"plain", make(8, 8, [](auto&) {}), true, true, 1},
        {"non-square cube", make(64, 32, [](auto& d) { d.cube = true; }), true, false, 0},
        {"2-D with layers", make(8, 8, [](auto& d) { d.layers = 2; }), true, false, 0},
        {"levels past the chain", make(64, 64, [](auto& d) { d.mipLevels = 8; }), true, false, 0},
        {"whole explicit chain", make(64, 64, [](auto& d) { d.mipLevels = 7; }), true, true, 7},
        {"explicit levels without contents", make(64, 64, [](auto& d) { d.mipLevels = 2; }), false, false, 0},
        {"generated chain", make(5, 3, [](auto& d) { d.generateMipmaps = true; }), true, true, 3},
        {"generated chain without pixels", make(5, 3, [](auto& d) { d.generateMipmaps = true; }), false, true, 1},
        {"integer formats keep one level", make(8, 8, [](auto& d) {
             d.generateMipmaps = true;
             d.format = P::R32Uint;
         }),
         true, true, 1},
        {"BC1 of 5 x 3", make(5, 3, [](auto& d) { d.format = P::BC1_RGBA; }), true, true, 1},
        {"shader-written BGRA", make(8, 8, [](auto& d) {
             d.shaderWrite = true;
             d.format = P::BGRA8Unorm;
         }),
         false, false, 0},
        {"multisampled array", make(8, 8, [](auto& d) {
             d.renderTarget = true;
             d.sampleCount = 4;
             d.type = TextureType::Texture2DArray;
         }),
         false, false, 0},
    };
    // One zeroed buffer of 65536 bytes serves all cases. The largest accepted upload is the
    // explicit 64 x 64 chain: 5461 pixels of four bytes, 21844 in all, so the constructor stays
    // inside it.
    std::vector<uint8_t> pixels(64 * 64 * 8 * 2, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture t(device, c.d, c.withPixels ? pixels.data() : nullptr);
        EXPECT_EQ(t.isValid(), c.valid);
        EXPECT_EQ(t.mipLevelCount(), c.levels);
    }
}

// The odd width gives tight rows such as 5 bytes for R8Unorm, so row padding that leaked into the
// result would show up as a mismatch.
TEST_F(TextureTest, PixelsReadBackAsUploadedPerFormat)
{
    const P formats[] = {P::RGBA8Unorm, P::BGRA8Unorm, P::R8Unorm,    P::RG8Unorm,  P::RGBA16Float,
                         P::RGBA32Float, P::R32Float,  P::R16Float,   P::RG16Float, P::R16Unorm,
                         P::R32Uint,     P::RGBA16Unorm, P::RGB10A2Unorm, P::RG11B10Float, P::RGB9E5Float,
                         P::RGBA8Sint,   P::RG32Uint};
    for (P format : formats)
    {
        SCOPED_TRACE(int(format));
        TextureDescriptor d;
        d.width = 5;
        d.height = 3;
        d.format = format;
        std::vector<uint8_t> pixels(size_t(bytesPerRow(format, 5) * 3));
        // The step is odd, so the pattern doesn't repeat within 256 bytes, and the largest image
        // here, RGBA32Float, has 240. Swapped rows or channels therefore can't look equal.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 37 + 11);
        // Float formats read back exactly only for values they can hold: use small exact numbers.
        if (format == P::RGBA32Float || format == P::R32Float)
            for (size_t i = 0; i < pixels.size() / 4; ++i)
            {
                const float v = float(i) * 0.25f;
                std::memcpy(&pixels[i * 4], &v, 4);
            }
        if (format == P::RGBA16Float || format == P::R16Float || format == P::RG16Float)
            for (size_t i = 0; i < pixels.size() / 2; ++i)
            {
                // A half has 11 significant bits, so even the largest value here, 59 * 0.5 = 29.5,
                // is held exactly.
                const uint16_t h = encodeHalf(float(i) * 0.5f);
                std::memcpy(&pixels[i * 2], &h, 2);
            }
        if (format == P::RG11B10Float)
            for (size_t i = 0; i < pixels.size() / 4; ++i)
            {
                // Red runs from 0 to 14, which fits its 6 mantissa bits, and 0.5 and 2 are powers
                // of two, so nothing is rounded.
                const uint32_t v = encodeRG11B10(float(i), 0.5f, 2.0f);
                std::memcpy(&pixels[i * 4], &v, 4);
            }
        if (format == P::RGB9E5Float)
            for (size_t i = 0; i < pixels.size() / 4; ++i)
            {
                // The largest channel sets the step for all three. With red at 14 the step is
                // 1/32, and 0.5 is still exactly 16 steps.
                const uint32_t v = encodeRGB9E5(float(i), 1.0f, 0.5f);
                std::memcpy(&pixels[i * 4], &v, 4);
            }
        Texture t(device, d, pixels.data());
        ASSERT_TRUE(t.isValid());
        EXPECT_EQ(t.readPixels(), pixels);
    }
}

TEST_F(TextureTest, HandMadeBc1BlockReadsBackAndIsRefusedForRegions)
{
    // Colour 0 pure red, colour 1 pure blue (RGB565), indices alternating.
    const uint8_t block[8] = {0x00, 0xf8, 0x1f, 0x00, 0x44, 0x44, 0x11, 0x11};
    TextureDescriptor d;
    d.width = 4;
    d.height = 4;
    d.format = P::BC1_RGBA;
    Texture t(device, d, block);
    ASSERT_TRUE(t.isValid());
    // The read-back returns the 8-byte block itself, not decoded pixels.
    EXPECT_EQ(t.readPixels(), std::vector<uint8_t>(block, block + 8));
    // Zeros differ from the block, so a region upload that got through would change the second
    // read.
    const uint8_t other[8] = {};
    t.uploadRegion(0, 0, 4, 4, other, 0);
    EXPECT_EQ(t.readPixels(), std::vector<uint8_t>(block, block + 8));
}

// The texture is made without pixels, and texels outside the rectangle are expected to read 0, so
// the test also relies on a new render target starting cleared.
TEST_F(TextureTest, RegionUploadWritesOnlyItsRectangle)
{
    TextureDescriptor d;
    d.width = d.height = 4;
    d.renderTarget = true;
    Texture t(device, d, nullptr);
    // All sixteen bytes are 0xff, so the first byte of a pixel is enough to tell written from
    // unwritten.
    const std::vector<uint8_t> red(2 * 2 * 4, 0xff);
    t.uploadRegion(0.6f, 1.4f, 2.0f, 2.0f, red.data(), 0); // rounds to (1, 1)
    t.uploadRegion(3, 3, 2, 2, red.data(), 0);             // reaches outside: ignored
    const auto pixels = t.readPixels();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // The rounded rectangle covers columns and rows 1 and 2. Pixel (3, 3) stays 0 because
            // the second upload, which would end at 5, is dropped whole and not clipped.
            const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            EXPECT_EQ(pixels[size_t((y * 4 + x) * 4)], inside ? 0xff : 0) << x << ", " << y;
        }
}

TEST_F(TextureTest, GeneratedChainAveragesTwoByTwoWithEdgesReused)
{
    // 5 x 3 RGBA8: channel 0 holds x + 10 y, the others 0, 1 and the sRGB-free alpha 255.
    std::vector<uint8_t> pixels;
    // The first channel differs in every pixel and peaks at 4 * 40 + 2 * 7 = 174, so no byte
    // wraps.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            pixels.insert(pixels.end(), {uint8_t(x * 40 + y * 7), uint8_t(y == 2 ? 1 : 0), 0, 255});
    TextureDescriptor d;
    d.width = 5;
    d.height = 3;
    d.generateMipmaps = true;
    Texture t(device, d, pixels.data());
    ASSERT_EQ(t.mipLevelCount(), 3);
    auto at = [&](int x, int y) { return int(pixels[size_t((y * 5 + x) * 4)]); };
    const auto level1 = t.readPixels(1);
    ASSERT_EQ(level1.size(), 2u * 1 * 4);
    // The sources are 0, 40, 7 and 47, so (94 + 2) >> 2 = 24; the next block gives (414 + 2) >> 2
    // = 104. Column 4 and row 2 belong to no block and are left out.
    EXPECT_EQ(level1[0], (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) >> 2);
    EXPECT_EQ(level1[4], (at(2, 0) + at(3, 0) + at(2, 1) + at(3, 1) + 2) >> 2);
    const auto level2 = t.readPixels(2);
    ASSERT_EQ(level2.size(), 4u);
    // Level 1 has a single row, which stands in for both rows of the pair, hence the doubled
    // terms: (48 + 208 + 2) >> 2 = 64.
    EXPECT_EQ(level2[0], (2 * level1[0] + 2 * level1[4] + 2) >> 2);
}

// A 2 x 2 image with two levels yields one averaged pixel, so each case checks one rounding or
// number-space rule directly on the plan's bytes.
TEST(UploadPlanTest, AveragesPerFormatNumberSpace)
{
    const TextureShape shape{TextureType::Texture2D, 2, 2, 1, 1, 2, false};
    struct Case
    {
        const char* name;
        PixelFormat format;
        std::vector<uint8_t> texels; // four pixels
        std::vector<uint8_t> expected;
    };
    // Stores each half low byte first, the order in which the planner's memcpy loads read it on a
    // little-endian machine.
    auto halves = [](std::initializer_list<float> v)
    {
        std::vector<uint8_t> b;
        for (float x : v)
        {
            const uint16_t h = encodeHalf(x);
            b.push_back(uint8_t(h));
            b.push_back(uint8_t(h >> 8));
        }
        return b;
    };
    // With 2 added before the shift, a byte sum of 1 gives 3 >> 2 = 0 and a sum of 2 gives 4 >> 2
    // = 1. Two black and two red sRGB pixels average to 0.5 in linear light, which encodes to 188,
    // where a mean of raw bytes would give 128. Four times 65504 is beyond a half, so the sum must
    // be held in float.
    const Case cases[] = {
        {"bytes round down", P::R8Unorm, {0, 0, 0, 1}, {0}},
        {"bytes round at two", P::R8Unorm, {0, 0, 1, 1}, {1}},
        {"sRGB in linear light", P::RGBA8Unorm_sRGB, {0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255},
         {188, 0, 0, 255}},
        {"largest halves", P::R16Float, halves({65504, 65504, 65504, 65504}), halves({65504})},
        {"opposite halves", P::R16Float, halves({1, -1, 1, -1}), halves({0})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const UploadPlan plan = makeUploadPlan(shape, c.format, c.texels.data(), 0);
        ASSERT_TRUE(plan.ok);
        ASSERT_EQ(plan.writes.size(), 2u);
        const RegionWrite& top = plan.writes[1];
        EXPECT_EQ(std::vector<uint8_t>(top.bytes, top.bytes + c.expected.size()), c.expected);
    }
    // R32Uint has no averaging rule, so a second level can't be generated. The 16 bytes also hold
    // exactly one 4 x 1 row of RGBA8 for the pitch checks below.
    uint32_t words[4] = {};
    EXPECT_FALSE(makeUploadPlan(shape, P::R32Uint, words, 0).ok);
    EXPECT_FALSE(makeUploadPlan(shape, P::RGBA8Unorm, nullptr, 0).ok);
    const TextureShape flat{TextureType::Texture2D, 4, 1, 1, 1, 1, false};
    EXPECT_FALSE(makeUploadPlan(flat, P::RGBA8Unorm, words, 12).ok); // below the tight 16 bytes
    EXPECT_TRUE(makeUploadPlan(flat, P::RGBA8Unorm, words, 16).ok);
}

// Every level of a generated unorm chain holds the rounded mean of each 2 x 2 block of the level above, a
// single row or column standing in for both of a pair; padded source rows are read tight.
TEST(UploadPlanTest, UnormChainsAverageBlocksAtEveryLevel)
{
    struct Case
    {
        const char* name;
        PixelFormat format;
        // The channel count and size must agree with the format, since pixel offsets are computed
        // from them. Padding is the extra bytes at the end of each source row.
        int channels, channelBytes, width, height, padding;
    };
    // The one-column case also takes the planner's per-pixel path, because halveUnorm declines
    // widths below 2.
    const Case cases[] = {
        {"RGBA8 odd sizes", P::RGBA8Unorm, 4, 1, 7, 5, 0},   {"BGRA8 padded rows", P::BGRA8Unorm, 4, 1, 6, 4, 8},
        {"RG8 one column", P::RG8Unorm, 2, 1, 1, 6, 0},       {"R8 one row", P::R8Unorm, 1, 1, 9, 1, 0},
        {"RGBA16 odd sizes", P::RGBA16Unorm, 4, 2, 5, 3, 0}, {"R16 wide", P::R16Unorm, 1, 2, 16, 2, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int pixelBytes = c.channels * c.channelBytes;
        const int pitch = c.width * pixelBytes + c.padding;
        std::vector<uint8_t> source(size_t(pitch * c.height));
        // The fixed seed makes a failure repeatable. Bits 16 and up are used because the low bits
        // of such a generator repeat after short periods.
        uint32_t seed = 7;
        for (auto& b : source)
            b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        // Counts by halving the larger side, independently of the logarithm in fullChain: 7 x 5
        // gives 7, 3, 1, so three levels.
        int levels = 1;
        for (int side = std::max(c.width, c.height); side > 1; side /= 2)
            ++levels;
        const TextureShape shape{TextureType::Texture2D, c.width, c.height, 1, 1, levels, false};
        const UploadPlan plan = makeUploadPlan(shape, c.format, source.data(), c.padding ? pitch : 0);
        ASSERT_TRUE(plan.ok);
        ASSERT_EQ(int(plan.writes.size()), levels);
        // A channel of a level's pixel, read back from the plan (level 0 from the source).
        auto channel = [&](int level, int x, int y, int ch) -> uint32_t
        {
            // Source rows are `pitch` apart, padding included, whereas generated levels are tight,
            // so their row length is the write's own width.
            const uint8_t* at = level == 0 ? source.data() + y * pitch + x * pixelBytes
                                           : plan.writes[size_t(level)].bytes +
                                                 (y * plan.writes[size_t(level)].width + x) * pixelBytes;
            at += ch * c.channelBytes;
            return c.channelBytes == 1 ? at[0] : uint32_t(at[0] | (at[1] << 8));
        };
        int w = c.width, h = c.height;
        for (int level = 1; level < levels; ++level)
        {
            const RegionWrite& write = plan.writes[size_t(level)];
            ASSERT_EQ(write.width, std::max(1, w / 2));
            ASSERT_EQ(write.height, std::max(1, h / 2));
            for (int y = 0; y < write.height; ++y)
                for (int x = 0; x < write.width; ++x)
                    for (int ch = 0; ch < c.channels; ++ch)
                    {
                        // At a side of 1 the second index falls back to 0 and the same pixel
                        // counts twice. At an odd side above 1 the last pixel is never reached:
                        // width 7 uses columns 0 to 5.
                        const int x1 = w > 1 ? 2 * x + 1 : 0, y1 = h > 1 ? 2 * y + 1 : 0;
                        const uint32_t sum = channel(level - 1, 2 * x, 2 * y, ch) + channel(level - 1, x1, 2 * y, ch) +
                                             channel(level - 1, 2 * x, y1, ch) + channel(level - 1, x1, y1, ch);
                        ASSERT_EQ(channel(level, x, y, ch), (sum + 2) / 4) << level << ": " << x << ", " << y;
                    }
            w = write.width;
            h = write.height;
        }
    }
}

// Layers count whole cubes, so 2 layers make 2 * 6 = 12 slices, here of 16 bytes each.
TEST(UploadPlanTest, CubeArraysReadTwelveConsecutiveSlices)
{
    const TextureShape shape{TextureType::CubeArray, 2, 2, 1, 2, 1, false};
    std::vector<uint8_t> pixels(12 * 16);
    const UploadPlan plan = makeUploadPlan(shape, P::RGBA8Unorm, pixels.data(), 0);
    ASSERT_TRUE(plan.ok);
    ASSERT_EQ(plan.writes.size(), 12u);
    EXPECT_EQ(plan.writes[11].slice, 11);
    // With nothing to generate, the write points straight into the caller's pixels, the last slice
    // at byte 176.
    EXPECT_EQ(plan.writes[11].bytes, pixels.data() + 11 * 16);
}

TEST(HalfTest, EncodingMatchesTheCompilersHalfConversion)
{
    // Ties, subnormals and the overflow edge, against the compiler's own rounding to _Float16.
    const float values[] = {1.0f, 1.00048828125f, 1.00146484375f, 65504.0f, 65519.0f, 65520.0f, 70000.0f,
                            6.103515625e-05f, 2.98023223876953125e-08f, 8.940696716308594e-08f,
                            5.960464477539063e-08f, 1.1920928955078125e-07f, -0.0f, -3.14159f, 1e-10f,
                            4.4703483581542969e-08f};
    // 1 + 2^-11 is midway between two halves and falls to the even 1.0, while 1 + 3 * 2^-11 rises
    // to its even neighbour. 65519 rounds to 65504, but 65520 becomes infinity. 2^-25, half the
    // smallest subnormal, becomes zero.
    for (float v : values)
    {
        SCOPED_TRACE(v);
        const _Float16 reference = _Float16(v);
        // Compared as bits, because a float comparison would take 0.0 for -0.0.
        EXPECT_EQ(encodeHalf(v), std::bit_cast<uint16_t>(reference));
        EXPECT_EQ(decodeHalf(encodeHalf(v)), float(reference));
    }
    EXPECT_EQ(encodeHalf(NAN) & 0x7fffu, 0x7e00u);
    EXPECT_EQ(encodeHalf(-INFINITY), 0xfc00u);
}

// The shared-exponent reference encoder, written from the extension's pseudo-code.
uint32_t referenceRgb9e5(float r, float g, float b)
{
    // This is 65408 = 511 * 2^7: the largest mantissa at the largest exponent, 31 - 24 = 7.
    const float maxValue = 511.0f / 512.0f * 65536.0f;
    auto clampChannel = [&](float x) { return x > 0 ? (x < maxValue ? x : maxValue) : 0.0f; };
    const float rc = clampChannel(r), gc = clampChannel(g), bc = clampChannel(b);
    const float maxrgb = std::max(rc, std::max(gc, bc));
    int expShared = std::max(-16, int(std::floor(std::log2(maxrgb)))) + 16;
    double denom = std::pow(2.0, expShared - 24);
    const int maxm = int(std::floor(maxrgb / denom + 0.5));
    // 511.5 has step 1 and rounds to 512, which nine bits can't hold. Doubling the step stores it
    // as 256 with the next exponent.
    if (maxm == 512)
    {
        denom *= 2;
        expShared += 1;
    }
    const auto rm = uint32_t(std::floor(rc / denom + 0.5));
    const auto gm = uint32_t(std::floor(gc / denom + 0.5));
    const auto bm = uint32_t(std::floor(bc / denom + 0.5));
    return rm | (gm << 9) | (bm << 18) | (uint32_t(expShared) << 27);
}

TEST(SharedExponentTest, EncodingMatchesTheReferenceCode)
{
    const float triples[][3] = {{1, 0.5f, 0.25f}, {65408, 1, 0}, {70000, 3, 2}, {0.0001f, 0, 0},
                                {511.5f, 3, 0}, {1e-9f, 1e-9f, 2e-9f}, {-1, 2, 3}, {123.456f, 7.89f, 0.001f}};
    for (const auto& t : triples)
    {
        SCOPED_TRACE(testing::Message() << t[0] << " " << t[1] << " " << t[2]);
        EXPECT_EQ(encodeRGB9E5(t[0], t[1], t[2]), referenceRgb9e5(t[0], t[1], t[2]));
    }
    // Black is checked apart from the reference, where log2(0) would be minus infinity.
    EXPECT_EQ(encodeRGB9E5(0, 0, 0), 0u);
    float decoded[3];
    // With 1 as the largest channel the step is 2^-8, so the mantissas are 256, 128 and 64 and
    // decoding is exact.
    decodeRGB9E5(encodeRGB9E5(1, 0.5f, 0.25f), decoded);
    EXPECT_EQ(decoded[0], 1.0f);
    EXPECT_EQ(decoded[2], 0.25f);
}
} // namespace
} // namespace kesp::GPU
