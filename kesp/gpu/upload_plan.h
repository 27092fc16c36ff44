// Turns a caller's pixel block into the region writes of a texture upload, building a generated mip
// chain on the CPU in the format's own number space (linear light for sRGB, real values for floats).
// Used by Texture; pure and callable from any thread.
//
//   TextureShape shape{TextureType::Texture2D, 5, 3, 1, 1, 3, false};
//   UploadPlan plan = makeUploadPlan(shape, PixelFormat::RGBA8Unorm, pixels, 0);
//   // plan.writes: levels 5 x 3, 2 x 1 and 1 x 1, the last two from blocks the plan owns
#pragma once

#include "kesp/gpu/texture.h"

#include <cstdint>
#include <vector>

namespace kesp::GPU
{
struct RegionWrite
{
    int32_t level = 0;
    int32_t slice = 0;
    int32_t x = 0, y = 0, z = 0;
    int32_t width = 0, height = 0, depth = 1;
    const uint8_t* bytes = nullptr;
    int64_t bytesPerRow = 0;
    int64_t bytesPerImage = 0;
};

struct UploadPlan
{
    std::vector<RegionWrite> writes;
    // Generated levels, and level 0 made tight when its rows are padded; other writes point into the
    // caller's pixels, which must outlive the plan.
    std::vector<std::vector<uint8_t>> owned;
    bool ok = false;
};

// A shape of one level with pixels is planned as given; two or more levels that are not explicit are
// generated from level 0 (formats 0 to 10 and 12 to 18 only). Not ok for null pixels, a negative
// bytesPerRow, or a positive one below the tight row size, on a compressed format or with explicit levels.
UploadPlan makeUploadPlan(const TextureShape& shape, PixelFormat format, const void* pixels, int64_t bytesPerRow);

// The number codecs the chain builder uses, exposed for tests.
uint16_t encodeHalf(float x);
float decodeHalf(uint16_t h);
uint32_t encodeRG11B10(float r, float g, float b);
void decodeRG11B10(uint32_t packed, float out[3]);
uint32_t encodeRGB9E5(float r, float g, float b);
void decodeRGB9E5(uint32_t packed, float out[3]);
} // namespace kesp::GPU
