/*
 * Turns caller pixels into a list of region writes, per mip level and slice, and holds the half
 * and packed-float codecs that CPU averaging needs. makeUploadPlan checks the pointer and row
 * pitch, then walks the slices. Each slice is either split into levels already in memory or handed
 * to planChain, which builds the smaller ones by 2 x 2 averaging. There halveUnorm handles plain
 * unorm formats in integer row loops, and combine does the rest pixel by pixel. Writes point into
 * the caller's pixels or into plan.owned, so both must outlive their use.
 */
#include "kesp/gpu/upload_plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace kesp::GPU
{
uint16_t encodeHalf(float x)
{
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const float magnitude = std::fabs(x);
    if (std::isnan(x))
        return sign | 0x7e00u;
    // Values from 65520 up to 65536 aren't caught here; the rounding further down carries them to
    // infinity.
    if (std::isinf(x) || magnitude >= 65536.0f)
        return sign | 0x7c00u;
    if (magnitude < 6.103515625e-05f) // 2^-14: subnormal, rounded to nearest even like normals
    {
        // Scaling by 2^24 makes the subnormal step 1, so the rounded number is the bit pattern
        // itself: 1.5 * 2^-24 becomes 2. Just below 2^-14 it can reach 1024, which is 0x400, the
        // smallest normal half. Ties go to even only in the default rounding mode.
        const float scaled = std::nearbyint(magnitude * 16777216.0f);
        return sign | uint16_t(scaled);
    }
    // Moves the bias from 127 to 15. The range checks above leave 1 to 30 here, so the exponent
    // can't spill into the sign bit.
    const int32_t exponent = int32_t((bits >> 23) & 0xffu) - 127 + 15;
    const uint32_t mantissa = bits & 0x7fffffu;
    uint32_t h = (uint32_t(exponent) << 10) | (mantissa >> 13);
    // The 13 dropped bits decide the rounding, 0x1000 being exactly half. 1 + 2^-11 gives h =
    // 0x3c00 with rest 0x1000 and stays put, since h is even.
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u)))
        ++h; // a carry into the exponent is the right answer, up to infinity
    if (h >= 0x7c00u)
        h = 0x7c00u;
    return sign | uint16_t(h);
}

float decodeHalf(uint16_t h)
{
    const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    // Exponent 0 has no implied leading one, so the mantissa counts steps of 2^-24. Zero comes out
    // here too and keeps its sign.
    if (exponent == 0)
        return sign * std::ldexp(float(mantissa), -24);
    if (exponent == 31)
        return mantissa ? std::numeric_limits<float>::quiet_NaN() * sign : sign * INFINITY;
    // The implied one is bit 10 and the bias 15, hence 25: 0x3c00 is 1024 * 2^-10 = 1.
    return sign * std::ldexp(float(mantissa | 0x400), exponent - 25);
}

namespace
{
// A half has the same 5-bit exponent, so encoding to one and dropping low mantissa bits is enough.
// There is no sign bit: negatives become 0, and so does NaN, whose comparison is false. `largest`
// is the top finite code, such as 1983 for exponent 30 with mantissa 63.
uint32_t packedFloatChannel(float v, int droppedBits, uint32_t largest)
{
    if (!(v > 0.0f))
        return 0;
    if (std::isinf(v) || v >= 65536.0f)
        return largest;
    const uint32_t h = encodeHalf(v);
    // Adds half of the last kept bit: 1.0 is 0x3c00, and (15360 + 8) >> 4 = 960. A carry can reach
    // the infinity code, which the min brings back to `largest`.
    const uint32_t rounded = (h + (1u << (droppedBits - 1))) >> droppedBits;
    return std::min(rounded, largest);
}
} // namespace

uint32_t encodeRG11B10(float r, float g, float b)
{
    return packedFloatChannel(r, 4, 1983) | (packedFloatChannel(g, 4, 1983) << 11) |
           (packedFloatChannel(b, 5, 991) << 22);
}

void decodeRG11B10(uint32_t packed, float out[3])
{
    // The shift by 4 or 5 lines a channel up with a half's exponent and mantissa and leaves the
    // sign bit 0.
    out[0] = decodeHalf(uint16_t((packed & 0x7ffu) << 4));
    out[1] = decodeHalf(uint16_t(((packed >> 11) & 0x7ffu) << 4));
    out[2] = decodeHalf(uint16_t(((packed >> 22) & 0x3ffu) << 5));
}

uint32_t encodeRGB9E5(float r, float g, float b)
{
    constexpr int N = 9, B = 15;
    static constexpr float largest = 65408.0f;
    auto clampChannel = [](float v) { return v > 0.0f ? std::min(v, largest) : 0.0f; }; // NaN to 0 too
    const float rc = clampChannel(r), gc = clampChannel(g), bc = clampChannel(b);
    const float maximum = std::max({rc, gc, bc});
    // Black leaves early because log2(0) is minus infinity and has no int value.
    if (maximum == 0.0f)
        return 0;
    // The largest channel picks the exponent for all three. For (1, 0.5, 0.25) `shared` is 16, the
    // step 2^-8 and the mantissas 256, 128 and 64.
    int shared = std::max(-B - 1, int(std::floor(std::log2(maximum)))) + 1 + B;
    const double maxMantissa = std::floor(maximum / std::ldexp(1.0, shared - B - N) + 0.5);
    // Rounding can push the largest mantissa to 512, one past nine bits, as 511.5 does at step 1.
    // The next exponent doubles the step, and 256 is stored.
    if (maxMantissa == double(1 << N))
        ++shared;
    auto mantissa = [&](float v)
    { return std::min<uint32_t>(511, uint32_t(std::floor(v / std::ldexp(1.0, shared - B - N) + 0.5))); };
    return mantissa(rc) | (mantissa(gc) << 9) | (mantissa(bc) << 18) | (uint32_t(shared) << 27);
}

void decodeRGB9E5(uint32_t packed, float out[3])
{
    // 24 is the bias 15 plus 9 mantissa bits, as the mantissas are whole numbers without an
    // implied one.
    const int exponent = int(packed >> 27) - 24;
    out[0] = std::ldexp(float(packed & 0x1ffu), exponent);
    out[1] = std::ldexp(float((packed >> 9) & 0x1ffu), exponent);
    out[2] = std::ldexp(float((packed >> 18) & 0x1ffu), exponent);
}

namespace
{
using P = PixelFormat;

// Gives 0 for a format that can't be averaged, which makes planChain fail. A format added here
// needs a case in combine too, or its generated levels stay zero.
int32_t chainPixelSize(PixelFormat f)
{
    switch (f)
    {
    case P::R8Unorm: return 1;
    case P::RG8Unorm:
    case P::R16Float:
    case P::R16Unorm: return 2;
    case P::RGBA16Float:
    case P::RG32Float:
    case P::RGBA16Unorm: return 8;
    case P::RGBA32Float: return 16;
    case P::RGBA8Unorm:
    case P::BGRA8Unorm:
    case P::R32Float:
    case P::RG16Float:
    case P::RGBA8Unorm_sRGB:
    case P::BGRA8Unorm_sRGB:
    case P::RG16Unorm:
    case P::RGB10A2Unorm:
    case P::RG11B10Float:
    case P::RGB9E5Float: return 4;
    default: return 0;
    }
}

float average(float a, float b, float c, float d)
{
    return ((a + b) + c + d) * 0.25f;
}

// Decoding has only 256 possible inputs and is tabulated; encoding takes arbitrary means and is
// computed.
struct SrgbTable
{
    std::array<float, 256> linear{};
    SrgbTable()
    {
        for (int i = 0; i < 256; ++i)
        {
            const float v = float(i) / 255.0f;
            linear[size_t(i)] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
        }
    }
    static uint8_t encode(float v)
    {
        // The clamp keeps the rounded result within 0 to 255, so the cast can't wrap.
        v = std::clamp(v, 0.0f, 1.0f);
        const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
        return uint8_t(std::lround(s * 255.0f));
    }
};

// Copies through memcpy, so `p` needs no alignment.
template <typename T> T load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Averages the four source pixels into one destination pixel, by format.
void combine(PixelFormat f, const uint8_t* s[4], uint8_t* d, const SrgbTable& srgb)
{
    switch (f)
    {
    case P::RGBA8Unorm:
    case P::BGRA8Unorm:
    case P::R8Unorm:
    case P::RG8Unorm:
        // The sum is an int, so four bytes can't overflow it, and adding 2 makes the shift round
        // to nearest. Channels are treated alike, so BGRA order needs no case of its own.
        for (int c = 0; c < chainPixelSize(f); ++c)
            d[c] = uint8_t((s[0][c] + s[1][c] + s[2][c] + s[3][c] + 2) >> 2);
        break;
    case P::R16Unorm:
    case P::RG16Unorm:
    case P::RGBA16Unorm:
        for (int c = 0; c < chainPixelSize(f); c += 2)
            store<uint16_t>(d + c, uint16_t((uint32_t(load<uint16_t>(s[0] + c)) + load<uint16_t>(s[1] + c) +
                                              load<uint16_t>(s[2] + c) + load<uint16_t>(s[3] + c) + 2) >>
                                             2));
        break;
    case P::RGBA8Unorm_sRGB:
    case P::BGRA8Unorm_sRGB:
        for (int c = 0; c < 3; ++c)
            d[c] = SrgbTable::encode(
                average(srgb.linear[s[0][c]], srgb.linear[s[1][c]], srgb.linear[s[2][c]], srgb.linear[s[3][c]]));
        // Alpha isn't sRGB-encoded, so it takes the plain integer mean.
        d[3] = uint8_t((s[0][3] + s[1][3] + s[2][3] + s[3][3] + 2) >> 2);
        break;
    case P::RGB10A2Unorm:
    {
        uint32_t out = 0;
        // Each field is averaged on its own, the last being the two bits at the top. Even four
        // full fields give (4 * 1023 + 2) >> 2 = 1023, so nothing spills into a neighbour.
        for (int shift : {0, 10, 20, 30})
        {
            const uint32_t mask = shift == 30 ? 3u : 0x3ffu;
            uint32_t sum = 2;
            for (int i = 0; i < 4; ++i)
                sum += (load<uint32_t>(s[i]) >> shift) & mask;
            out |= ((sum >> 2) & mask) << shift;
        }
        store(d, out);
        break;
    }
    case P::R32Float:
    case P::RG32Float:
    case P::RGBA32Float:
        for (int c = 0; c < chainPixelSize(f); c += 4)
            store(d + c, average(load<float>(s[0] + c), load<float>(s[1] + c), load<float>(s[2] + c),
                                 load<float>(s[3] + c)));
        break;
    case P::R16Float:
    case P::RG16Float:
    case P::RGBA16Float:
        for (int c = 0; c < chainPixelSize(f); c += 2)
            store(d + c, encodeHalf(average(decodeHalf(load<uint16_t>(s[0] + c)), decodeHalf(load<uint16_t>(s[1] + c)),
                                            decodeHalf(load<uint16_t>(s[2] + c)),
                                            decodeHalf(load<uint16_t>(s[3] + c)))));
        break;
    case P::RG11B10Float:
    case P::RGB9E5Float:
    {
        float v[4][3];
        for (int i = 0; i < 4; ++i)
            (f == P::RG11B10Float ? decodeRG11B10 : decodeRGB9E5)(load<uint32_t>(s[i]), v[i]);
        float m[3];
        for (int c = 0; c < 3; ++c)
            m[c] = average(v[0][c], v[1][c], v[2][c], v[3][c]);
        store(d, f == P::RG11B10Float ? encodeRG11B10(m[0], m[1], m[2]) : encodeRGB9E5(m[0], m[1], m[2]));
        break;
    }
    default: break;
    }
}

// Halves rows of unorm channels of T, C to a pixel: each output is the rounded mean of its 2 x 2 block.
// The two source rows are summed first along their whole length, then neighbouring pixels, in loops
// without branches that the compiler vectorises. `sums` holds one source row of C-channel sums.
template <typename T, int C>
void halveUnormRows(const T* row0, const T* row1, T* out, int32_t outWidth, uint32_t* sums)
{
    // Covers two source pixels per output, so the spare last column of an odd row isn't read: 7
    // columns give 3 outputs and use 6.
    const int32_t n = outWidth * 2 * C;
    for (int32_t i = 0; i < n; ++i)
        sums[i] = uint32_t(row0[i]) + uint32_t(row1[i]);
    // Four 16-bit channels plus 2 come to at most 262142, far within uint32_t.
    for (int32_t x = 0; x < outWidth; ++x)
        for (int c = 0; c < C; ++c)
            out[x * C + c] = T((sums[2 * x * C + c] + sums[(2 * x + 1) * C + c] + 2) >> 2);
}

template <typename T, int C>
void halveUnormLevel(const uint8_t* above, int32_t w, int32_t h, uint8_t* next, int32_t lw, int32_t lh)
{
    std::vector<uint32_t> sums(size_t(lw) * 2 * C);
    for (int32_t y = 0; y < lh; ++y)
    {
        const auto* r0 = reinterpret_cast<const T*>(above) + size_t(2 * y) * size_t(w) * C;
        // At height 1 the row is paired with itself, as in the per-pixel path.
        const auto* r1 = h > 1 ? r0 + size_t(w) * C : r0;
        halveUnormRows<T, C>(r0, r1, reinterpret_cast<T*>(next) + size_t(y) * size_t(lw) * C, lw, sums.data());
    }
}

// The integer path for unorm formats of 8 and 16 bits, whose mean is plain integer arithmetic; false for
// others and for a single-column level (whose one column stands in for both of a pair).
bool halveUnorm(PixelFormat f, const uint8_t* above, int32_t w, int32_t h, uint8_t* next, int32_t lw, int32_t lh)
{
    // The row loops read two columns per output and would run past a one-column row; planChain
    // then falls back to combine, which gets the column twice.
    if (w < 2)
        return false;
    switch (f)
    {
    case P::RGBA8Unorm:
    case P::BGRA8Unorm: halveUnormLevel<uint8_t, 4>(above, w, h, next, lw, lh); return true;
    case P::R8Unorm: halveUnormLevel<uint8_t, 1>(above, w, h, next, lw, lh); return true;
    case P::RG8Unorm: halveUnormLevel<uint8_t, 2>(above, w, h, next, lw, lh); return true;
    case P::RGBA16Unorm: halveUnormLevel<uint16_t, 4>(above, w, h, next, lw, lh); return true;
    case P::R16Unorm: halveUnormLevel<uint16_t, 1>(above, w, h, next, lw, lh); return true;
    case P::RG16Unorm: halveUnormLevel<uint16_t, 2>(above, w, h, next, lw, lh); return true;
    default: return false;
    }
}

// Counts levels down to 1 x 1: for 5 x 3, floor(log2(5)) = 2, so 3. The larger side must be at
// least 1.
int fullChain(int32_t width, int32_t height)
{
    return 1 + int(std::floor(std::log2(double(std::max(width, height)))));
}

bool planChain(UploadPlan& plan, const TextureShape& shape, PixelFormat format, const uint8_t* pixels,
               int64_t bytesPerRow, int32_t slice)
{
    const int32_t size = chainPixelSize(format);
    if (size == 0)
        return false;
    const SrgbTable srgb;
    const int64_t tight = int64_t(shape.width) * size;
    const int64_t pitch = bytesPerRow > 0 ? bytesPerRow : tight;
    const int built = fullChain(shape.width, shape.height);
    // Level 0 is the caller's pixels when their rows are tight (writes point into them anyway, as without
    // a chain); padded rows are copied tight first.
    std::vector<const uint8_t*> levels{pixels};
    if (pitch != tight)
    {
        std::vector<uint8_t> level(size_t(tight * shape.height));
        for (int32_t y = 0; y < shape.height; ++y)
            std::memcpy(level.data() + y * tight, pixels + y * pitch, size_t(tight));
        // The pointer is taken once the buffer belongs to the plan. Later push_backs may move the
        // vector objects but not their heap blocks, so pointers in `levels` and in the writes stay
        // valid.
        plan.owned.push_back(std::move(level));
        levels[0] = plan.owned.back().data();
    }
    int32_t w = shape.width, h = shape.height;
    for (int k = 1; k < built; ++k)
    {
        const int32_t lw = std::max(1, shape.width >> k), lh = std::max(1, shape.height >> k);
        std::vector<uint8_t> next(size_t(int64_t(lw) * lh * size));
        const uint8_t* above = levels.back();
        if (!halveUnorm(format, above, w, h, next.data(), lw, lh))
            for (int32_t y = 0; y < lh; ++y)
            {
                // The second row falls back to the first only at height 1. For odd heights above
                // that, `lh` is rounded down and the last row goes unused; columns work the same
                // way.
                const int32_t r0 = 2 * y, r1 = 2 * y + 1 < h ? 2 * y + 1 : 2 * y;
                for (int32_t x = 0; x < lw; ++x)
                {
                    const int32_t c0 = 2 * x, c1 = 2 * x + 1 < w ? 2 * x + 1 : 2 * x;
                    const uint8_t* s[4] = {above + size_t((int64_t(r0) * w + c0) * size),
                                           above + size_t((int64_t(r0) * w + c1) * size),
                                           above + size_t((int64_t(r1) * w + c0) * size),
                                           above + size_t((int64_t(r1) * w + c1) * size)};
                    combine(format, s, &next[size_t((int64_t(y) * lw + x) * size)], srgb);
                }
            }
        plan.owned.push_back(std::move(next));
        levels.push_back(plan.owned.back().data());
        // The next round reads this level as `above`, so its row length must move on with it.
        w = lw;
        h = lh;
    }
    // The chain is built down to 1 x 1, but only the levels the shape asks for become writes.
    for (int k = 0; k < std::min(built, shape.levels); ++k)
    {
        const int32_t lw = std::max(1, shape.width >> k), lh = std::max(1, shape.height >> k);
        plan.writes.push_back({k, slice, 0, 0, 0, lw, lh, 1, levels[size_t(k)], int64_t(lw) * size,
                               int64_t(lw) * size * lh});
    }
    return true;
}

int64_t levelBytes(PixelFormat format, int32_t width, int32_t height)
{
    return bytesPerRow(format, width) * blockRows(format, height);
}
} // namespace

// The early returns leave plan.ok false, so callers must check it before using the writes. A
// bytesPerRow of 0 means tight rows.
UploadPlan makeUploadPlan(const TextureShape& shape, PixelFormat format, const void* pixels, int64_t bytesPerRow)
{
    UploadPlan plan;
    if (!pixels || bytesPerRow < 0)
        return plan;
    // One pitch can't describe packed levels, whose rows differ in size, so it is accepted only
    // when a single uncompressed level is supplied. A pitch below the tight row size would make
    // rows overlap.
    if (bytesPerRow > 0 &&
        (isCompressed(format) || shape.explicitLevels || bytesPerRow < GPU::bytesPerRow(format, shape.width)))
        return plan;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    const bool generate = shape.levels >= 2 && !shape.explicitLevels;
    auto planSlice = [&](const uint8_t* start, int32_t slice)
    {
        if (generate)
            return planChain(plan, shape, format, start, bytesPerRow, slice);
        // Levels lie back to back within a slice, so `at` advances by the full size of each one,
        // all its depth planes included.
        int64_t at = 0;
        for (int32_t i = 0; i < shape.levels; ++i)
        {
            const int32_t w = std::max(1, shape.width >> i), h = std::max(1, shape.height >> i);
            const int32_t d = shape.type == TextureType::Texture3D ? std::max(1, shape.depth >> i) : 1;
            // The GPU:: prefix is needed because the parameter hides the function of the same
            // name.
            const int64_t row = bytesPerRow > 0 ? bytesPerRow : GPU::bytesPerRow(format, w);
            const int64_t image = row * blockRows(format, h);
            plan.writes.push_back({i, slice, 0, 0, 0, w, h, d, start + at, row, image});
            at += image * d;
        }
        return true;
    };
    if (shape.type == TextureType::Texture3D)
    {
        plan.ok = planSlice(bytes, 0);
        return plan;
    }
    const bool cube = shape.type == TextureType::Cube || shape.type == TextureType::CubeArray;
    const int32_t slices = cube ? 6 * shape.layers : shape.layers;
    // The distance between slices. With explicit levels a slice's whole chain comes before the
    // next slice; otherwise only level 0 is in memory, with any row padding.
    int64_t sliceSize = 0;
    if (shape.explicitLevels)
        for (int32_t i = 0; i < shape.levels; ++i)
            sliceSize += levelBytes(format, std::max(1, shape.width >> i), std::max(1, shape.height >> i));
    else
        sliceSize = (bytesPerRow > 0 ? bytesPerRow : GPU::bytesPerRow(format, shape.width)) *
                    blockRows(format, shape.height);
    // Slices share one format, so a format that can't be averaged fails on the first, before a
    // write is added.
    for (int32_t s = 0; s < slices; ++s)
        if (!planSlice(bytes + s * sliceSize, s))
            return plan;
    plan.ok = true;
    return plan;
}
} // namespace kesp::GPU
