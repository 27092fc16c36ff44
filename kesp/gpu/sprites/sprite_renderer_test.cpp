// Sprites and NV12 frames drawn on lavapipe against a CPU reference of the same quads, and against
// ffmpeg's own YCbCr to RGB conversion.
#include "kesp/gpu/sprites/sprite_renderer.h"

#include "kesp/core/files.h"
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/video/ffmpeg_decoder.h"
#include "kesp/gpu/video/video_testing.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kesp::Sprites
{
namespace
{
using GPU::Testing::GpuTest;

// Side in pixels of the render target and of the screen given to the renderers. The ffmpeg clip
// spells out 32x32 itself, so the two must change together.
constexpr int size = 32;
const GPU::Sampler nearest{1, 0, 0}; // filter 0 is linear

// RGBA texels, rows top first.
GPU::Texture makeTexture(int w, int h, const std::vector<uint8_t>& rgba)
{
    GPU::TextureDescriptor d;
    d.width = w;
    d.height = h;
    return GPU::Texture(GPU::Device::shared(), d, rgba.data());
}

// A single texel, so the colour drawn tells which texture was used, whatever the texture
// coordinates are.
GPU::Texture solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
{
    return makeTexture(1, 1, {r, g, b, a});
}

// The expected picture, in the target's row order. It stays in floats so that blending one sprite
// over another adds no rounding; worstDifference rounds once, at the end.
struct Image
{
    int w = 0, h = 0;
    std::vector<float> rgba; // 0..1
};

struct Sprite
{
    SpriteInstance instance;
    // Not owned. Besides supplying the texels, its address tells DrawsEqualTheCpuReference which
    // GPU texture goes with the sprite.
    const std::vector<uint8_t>* texels;
    int texW, texH;
};

// Pixel centres inside the quad take the nearest texel times the tint, blended over with source alpha.
void drawReference(Image& image, const Sprite& s)
{
    const auto& q = s.instance;
    // A pixel's offset from the origin is u * edgeX + v * edgeY; Cramer's rule solves that for u
    // and v, so the edges must not be parallel, or det is 0. For the turned case det is 0 * 0 - 14
    // * -10 = 140. Pixel (25, 2) has offset (-0.5, 0.5), which gives u = 5 / 140 and v = 7 / 140:
    // the sprite's first texel, though the pixel is at the quad's top right.
    const double det = double(q.edgeX[0]) * q.edgeY[1] - double(q.edgeX[1]) * q.edgeY[0];
    for (int y = 0; y < image.h; ++y)
        for (int x = 0; x < image.w; ++x)
        {
            const double px = x + 0.5 - q.origin[0], py = y + 0.5 - q.origin[1];
            const double u = (px * q.edgeY[1] - py * q.edgeY[0]) / det;
            const double v = (q.edgeX[0] * py - q.edgeX[1] * px) / det;
            // Half-open, so a centre on an edge shared by two quads would belong to one of them
            // only. In the sheared case u comes out as an odd number of hundredths, so no centre
            // lies on a slanted edge.
            if (u < 0 || u >= 1 || v < 0 || v >= 1)
                continue;
            // Moves from the quad's unit square into the sprite's part of the texture. With uvMin
            // 0.5 and a quad 12 wide, the first column has u = 0.5 / 12, so tu is about 0.52 and,
            // times 2 texels, picks column 1.
            const double tu = q.uvMin[0] + u * (q.uvMax[0] - q.uvMin[0]);
            const double tv = q.uvMin[1] + v * (q.uvMax[1] - q.uvMin[1]);
            // The clamp keeps a coordinate of exactly 1, or one rounded past the edge, from
            // reading outside the texels.
            const int tx = std::clamp(int(std::floor(tu * s.texW)), 0, s.texW - 1);
            const int ty = std::clamp(int(std::floor(tv * s.texH)), 0, s.texH - 1);
            const uint8_t* texel = s.texels->data() + (size_t(ty) * size_t(s.texW) + size_t(tx)) * 4;
            float src[4];
            for (int k = 0; k < 4; ++k)
                src[k] = texel[k] / 255.0f * q.tint[size_t(k)];
            float* dst = &image.rgba[(size_t(y) * size_t(image.w) + size_t(x)) * 4];
            for (int k = 0; k < 3; ++k)
                dst[k] = src[k] * src[3] + dst[k] * (1 - src[3]);
            // Alpha is weighted by itself, just as the colours are. An opaque texel with tint
            // alpha 0.5 over the opaque background gives 0.5 * 0.5 + 1 * 0.5 = 0.75, so the target
            // does not stay opaque there.
            dst[3] = src[3] * src[3] + dst[3] * (1 - src[3]);
        }
}

GPU::Texture renderTarget()
{
    GPU::TextureDescriptor d;
    d.width = d.height = size;
    d.renderTarget = true;
    return GPU::Texture(GPU::Device::shared(), d, nullptr);
}

int worstDifference(const std::vector<uint8_t>& drawn, const Image& expected)
{
    // The largest gap of any single channel in 8-bit steps, so one wrong pixel is enough to fail a
    // test. `expected` must hold at least as many values as `drawn`.
    int worst = 0;
    for (size_t i = 0; i < drawn.size(); ++i)
        worst = std::max(worst, std::abs(int(drawn[i]) - int(std::lround(expected.rgba[i] * 255))));
    return worst;
}

class SpriteRendererTest : public GpuTest
{
protected:
    // Runs `draw` inside one pass over a fresh target and returns its RGBA bytes. Sprites still
    // queued when `draw` returns are drawn afterwards, as the pass ends, so renderers and textures
    // they use must be declared outside the callback.
    template <typename Draw> std::vector<uint8_t> drawInPass(Draw&& draw)
    {
        GPU::Texture target = renderTarget();
        {
            // The inner scope ends the work before the pixels are read: `pass` is declared after
            // `frame`, so it is destroyed first and can still flush into a live frame.
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor d;
            d.clearColour = {0, 0, 0, 1};
            auto pass = frame.beginRenderPass(d);
            draw(pass);
        }
        return target.readPixels();
    }
};

TEST_F(SpriteRendererTest, DrawsEqualTheCpuReference)
{
    // Red and green above blue and half transparent white. Four different texels make a flip, a
    // wrong turn or swapped rows visible.
    const std::vector<uint8_t> checker{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    const std::vector<uint8_t> white{255, 255, 255, 255};
    const Sprite cases[] = {
        {SpriteInstance::rectangle(2, 3, 12, 8), &checker, 2, 2},
        // Turned 90 degrees within (16, 2, 10, 14): edgeX (0, h), edgeY (-w, 0), origin (x + w, y).
        {{{26, 2}, {0, 14}, {-10, 0}, {0, 0}, {1, 1}, {1, 1, 1, 1}}, &checker, 2, 2},
        // Half the texture, tinted and half transparent.
        {{{4, 16}, {12, 0}, {0, 12}, {0.5f, 0}, {1, 1}, {0.5f, 1, 1, 0.5f}}, &checker, 2, 2},
        // Sheared.
        {{{18, 18}, {10, 0}, {4, 10}, {0, 0}, {1, 1}, {1, 0.5f, 0.25f, 1}}, &white, 1, 1},
    };
    const GPU::Texture checkerTexture = makeTexture(2, 2, checker);
    const GPU::Texture whiteTexture = makeTexture(1, 1, white);
    Image expected{size, size, std::vector<float>(size * size * 4, 0)};
    // Matches the opaque black that drawInPass clears to; without it the alpha of untouched pixels
    // would differ.
    for (int i = 0; i < size * size; ++i)
        expected.rgba[size_t(i) * 4 + 3] = 1;
    for (const auto& c : cases)
        drawReference(expected, c);

    SpriteRenderer sprites(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
    const auto drawn = drawInPass([&](GPU::RenderPass& pass) {
        sprites.begin(pass);
        for (const auto& c : cases)
            sprites.add(c.texels == &white ? whiteTexture : checkerTexture, nearest) = c.instance;
        // The pass flushes the queue as it ends.
    });
    // One step of slack for the GPU's rounding to 8 bits after each blend, where the reference
    // rounds once.
    EXPECT_LE(worstDifference(drawn, expected), 1);
}

TEST_F(SpriteRendererTest, TextureOrSamplerChangesSplitBatchesInOrder)
{
    const GPU::Texture a = solid(255, 0, 0), b = solid(0, 0, 255);
    SpriteRenderer sprites(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
    // A, B, A over one another: three draws in that order leave A on top.
    const auto drawn = drawInPass([&](GPU::RenderPass& pass) {
        sprites.begin(pass);
        sprites.add(a, nearest) = SpriteInstance::rectangle(0, 0, size, size);
        sprites.add(b, nearest) = SpriteInstance::rectangle(0, 0, size, size);
        sprites.add(a, nearest) = SpriteInstance::rectangle(0, 0, size / 2, size);
        sprites.flush();
        // All three batches use the same program, which keeps the count of its last draw. The
        // explicit flush makes that the final A alone; had the texture changes not split the
        // queue, it would be 3.
        EXPECT_EQ(sprites.programs->spriteProgram(nearest).instanceCount, 1);
    });
    EXPECT_EQ(drawn[0], 255);                             // left: A
    // The blue channel of the top right pixel, which the last, half-width A does not cover.
    EXPECT_EQ(drawn[size_t(size - 1) * 4 + 2], 255);      // right: B

    struct Case
    {
        const char* name;
        GPU::Sampler first, second;
        // Sprites in the final draw: 2 when both samplers fall into one batch, 1 when the second
        // sprite had to start its own.
        int lastBatch;
    };
    const Case cases[] = {
        {"filters 1 and 5 share a state", {1, 0, 0}, {5, 0, 0}, 2},
        {"nearest and linear do not", {0, 0, 0}, {1, 0, 0}, 1},
        {"clamp and repeat do not", {1, 0, 0}, {1, 1, 0}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpriteRenderer renderer(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
        drawInPass([&](GPU::RenderPass& pass) {
            renderer.begin(pass);
            renderer.add(a, c.first) = SpriteInstance::rectangle(0, 0, 4, 4);
            // The same texture as before, so only the sampler can split the batch.
            renderer.add(a, c.second) = SpriteInstance::rectangle(4, 0, 4, 4);
            renderer.flush();
            EXPECT_EQ(renderer.programs->spriteProgram(c.second).instanceCount, c.lastBatch);
        });
    }
}

TEST_F(SpriteRendererTest, EdgeCasesOfSizePassAndLifetime)
{
    EXPECT_EQ((SpriteRenderer(1, 1, {0, 300}).screenSize), (std::array<float, 2>{1, 300}));
    // NaN compares false with everything, so the rule has to be "not above 0" rather than "0 or
    // below", which would let NaN through.
    EXPECT_EQ((SpriteRenderer(1, 1, {NAN, -2}).screenSize), (std::array<float, 2>{1, 1}));

    const GPU::Texture red = solid(255, 0, 0);
    {
        // Without a pass the queue is dropped; an empty queue does nothing at all.
        SpriteRenderer loose(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
        loose.flush();
        loose.add(red, nearest) = SpriteInstance::rectangle(0, 0, 4, 4);
        loose.flush();
        EXPECT_EQ(loose.programs->spriteProgram(nearest).instanceCount, 0);
    }

    // A renderer destroyed while attached leaves the pass with nothing to call; its sprites are dropped.
    const auto drawn = drawInPass([&](GPU::RenderPass& pass) {
        // On the heap so that it can be destroyed while the pass is still open; the pass ends only
        // after this callback returns.
        auto gone = std::make_unique<SpriteRenderer>(1, GPU::TargetFormat::RGBA8Unorm, std::array<float, 2>{size, size});
        gone->begin(pass);
        gone->add(red, nearest) = SpriteInstance::rectangle(0, 0, size, size);
        gone.reset();
    });
    // Still the clear colour. Had the destructor drawn the queue, the full-size red sprite would
    // give 255 here.
    EXPECT_EQ(drawn[0], 0);
}

// An NV12 frame uploaded as the hub does: luma into R8, CbCr into RG8.
struct Planes
{
    GPU::Texture luma, chroma;
};

Planes upload(const Video::VideoFrame& frame)
{
    const auto& info = frame.info();
    Planes planes;
    GPU::TextureDescriptor d;
    d.width = int(info.width);
    d.height = int(info.height);
    d.format = GPU::PixelFormat::R8Unorm;
    planes.luma = GPU::Texture(GPU::Device::shared(), d, nullptr);
    planes.luma.upload(frame.bytes(), info.bytesPerRow);
    // Chroma has half the size, rounded up so that an odd last column or row keeps its sample:
    // width 5 gives 3, width 32 gives 16.
    d.width = int(info.width + 1) / 2;
    d.height = int(info.height + 1) / 2;
    d.format = GPU::PixelFormat::RG8Unorm;
    planes.chroma = GPU::Texture(GPU::Device::shared(), d, nullptr);
    // The CbCr rows follow the luma rows directly and share their stride, since a pair of bytes
    // covers two pixels. At 32x32 with a stride of 32 they start at byte 1024. The offset uses
    // bytesPerRow, not the width, because rows may be padded.
    planes.chroma.upload(frame.bytes() + size_t(info.bytesPerRow) * info.height, info.bytesPerRow);
    return planes;
}

TEST_F(SpriteRendererTest, Nv12FramesMatchFfmpegsConversion)
{
    struct Case
    {
        const char* name;
        const char* colorspace;
        const char* range;
        int colourMatrix;
        bool fullRange;
    };
    const Case cases[] = {
        {"BT.709 video range", "bt709", "tv", 1, false},
        {"BT.709 full range", "bt709", "pc", 1, true},
        {"BT.601 video range", "smpte170m", "tv", 0, false},
        {"BT.601 full range", "smpte170m", "pc", 0, true},
    };
    kesp::Testing::TemporaryFolder folder;
    SpriteRenderer sprites(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string clip = folder / "frame.mov";
        // Quantiser 0 makes x264 lossless, so the codec adds no error of its own to the
        // comparison.
        Video::Testing::makeClip(clip, {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=1:duration=1", "-frames:v",
                                        "1", "-pix_fmt", "yuv420p", "-colorspace", c.colorspace, "-color_range",
                                        c.range, "-c:v", "libx264", "-qp", "0"});
        Video::FFmpegDecoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        Video::VideoFrame frame;
        ASSERT_TRUE(decoder.nextFrame(frame));
        ASSERT_EQ(frame.info().format, Video::FrameFormat::NV12);
        // Checks that the clip's tags came through the decoder, as the same two values choose the
        // shader's conversion below.
        EXPECT_EQ(frame.info().colourMatrix, c.colourMatrix);
        EXPECT_EQ(frame.info().fullRange, c.fullRange);
        const std::string raw = folder / "frame.rgba";
        // The input matrix and range are named outright so that the reference does not depend on
        // ffmpeg's reading of the tags. Neighbour scaling matches the nearest sampler used for the
        // chroma.
        Video::Testing::ffmpeg("-i " + clip + " -vf scale=in_color_matrix=" + (c.colourMatrix == 1 ? "bt709" : "bt601") +
                               ":in_range=" + (c.fullRange ? "pc" : "tv") +
                               ":flags=neighbor+accurate_rnd+full_chroma_int -frames:v 1 -pix_fmt rgba -f rawvideo " + raw);
        const std::string expected = Files::readFile(raw);
        ASSERT_EQ(expected.size(), size_t(size * size * 4));

        // The program is given plain pointers to these textures, so they must outlive the draw.
        // The program is shared by the cases, so each turn sets both pointers again.
        Planes planes = upload(frame);
        const auto drawn = drawInPass([&](GPU::RenderPass& pass) {
            sprites.begin(pass);
            Nv12Shader& video = sprites.programs->program(nearest);
            video.setQuad(sprites.screenSize, {0, 0}, {size, 0}, {0, size});
            video.setEncoding(frame.info().colourMatrix, frame.info().fullRange);
            video.setTint({1, 1, 1, 1});
            video.luma.texture = &planes.luma;
            video.chroma.texture = &planes.chroma;
            GPU::ShaderProgram::draw(pass, video);
        });
        // The reference bytes arrive as char, which may be signed; without the uint8_t cast below,
        // 200 could read as -56.
        int worst = 0;
        for (size_t i = 0; i < drawn.size(); ++i)
            worst = std::max(worst, std::abs(int(drawn[i]) - int(uint8_t(expected[i]))));
        EXPECT_LE(worst, 2);
    }
}

TEST_F(SpriteRendererTest, Nv12WithoutAMatrixShowsTheLumaAsGrey)
{
    // Chroma is 200, away from the neutral 128, so any chroma that leaked into the result would
    // show as a tint.
    std::vector<uint8_t> luma(size * size), chroma(size * size / 2, 200);
    // Since 7 and 256 share no factor, the first 256 pixels take every luma value once. Neighbours
    // differ by at least 7, well over the tolerance, so a shifted picture fails too.
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = uint8_t(i * 7 % 256);
    auto bytes = luma;
    bytes.insert(bytes.end(), chroma.begin(), chroma.end());
    Video::VideoFrame::Info info;
    info.width = info.height = size;
    info.bytesPerRow = size;
    info.format = Video::FrameFormat::NV12;
    Planes planes = upload(Video::makeFrame(info, bytes));

    SpriteRenderer sprites(1, GPU::TargetFormat::RGBA8Unorm, {size, size});
    const auto drawn = drawInPass([&](GPU::RenderPass& pass) {
        sprites.begin(pass);
        Nv12Shader& video = sprites.programs->program(nearest);
        video.setQuad(sprites.screenSize, {0, 0}, {size, 0}, {0, size});
        // Written straight into the uniforms instead of through setEncoding, which offers only the
        // BT.709 and BT.601 matrices. With the matrix all zero, chroma has no part in the colour.
        const float range[] = {0, 1, 0.5f, 1}, none[] = {0, 0, 0, 0}, tint[] = {1, 1, 1, 1};
        // memcpy does not grow the vector, so each value must already hold the 16 bytes of four
        // floats.
        std::memcpy(video.yuvRange.value.data(), range, sizeof range);
        std::memcpy(video.yuvMatrix.value.data(), none, sizeof none);
        std::memcpy(video.tint.value.data(), tint, sizeof tint);
        video.luma.texture = &planes.luma;
        video.chroma.texture = &planes.chroma;
        GPU::ShaderProgram::draw(pass, video);
    });
    for (size_t i = 0; i < luma.size(); ++i)
    {
        // Luma may be off by one from rounding, but the three colour channels must agree exactly,
        // or the pixel is not grey.
        ASSERT_NEAR(drawn[i * 4], luma[i], 1) << "pixel " << i;
        ASSERT_EQ(drawn[i * 4], drawn[i * 4 + 1]);
        ASSERT_EQ(drawn[i * 4], drawn[i * 4 + 2]);
        ASSERT_EQ(drawn[i * 4 + 3], 255);
    }
}
} // namespace
} // namespace kesp::Sprites
