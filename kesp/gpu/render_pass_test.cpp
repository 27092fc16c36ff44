// Drawing on lavapipe through the whole runtime: emitted shaders, pipelines, passes and frames, with
// the pixels read back and compared with what the shader must produce.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"
#include "kesp/gpu/shader_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

// The corpus quad shader compiled into a pipeline on the shared device. The library sits behind a
// unique_ptr, so the address given to the pipeline description stays the same if the struct is
// moved.
struct TexturedQuad
{
    ShaderGraph graph;
    ShaderSource source;
    std::unique_ptr<ShaderLibrary> library;
    RenderPipeline pipeline;

    explicit TexturedQuad(int32_t blendMode = 0, int32_t sampleCount = 1)
    {
        Corpus::texturedQuad(graph);
        source = ShaderEmission::emit(graph, 2);
        library = std::make_unique<ShaderLibrary>(Device::shared(), source);
        PipelineDescription d;
        d.library = library.get();
        // The layout comes from the emitted source, so the attributes agree with what the shader
        // declares. quadVertices has to match it, with four floats per vertex: position, then uv.
        d.attributes = source.vertexLayout.attributes;
        d.vertexStride = int32_t(source.vertexLayout.stride);
        d.format = TargetFormat::RGBA8Unorm;
        d.blendMode = blendMode;
        d.sampleCount = sampleCount;
        pipeline = RenderPipeline(Device::shared(), d);
    }
};

// Two triangles over the target; uv (0, 0) at the top-left corner, clip space y pointing up.
const float quadVertices[] = {-1, 1, 0, 0, 1, 1, 1, 0, 1, -1, 1, 1, -1, 1, 0, 0, 1, -1, 1, 1, -1, -1, 0, 1};

Texture renderTarget(int32_t size, int32_t sampleCount = 1)
{
    TextureDescriptor d;
    d.width = d.height = size;
    d.renderTarget = true;
    d.sampleCount = sampleCount;
    return Texture(Device::shared(), d, nullptr);
}

std::vector<uint8_t> checkerPixels(int32_t size)
{
    std::vector<uint8_t> pixels;
    // Red and green encode column and row, so a shifted or flipped image shows. Texel (1, 2) is
    // 32, 64, 255, 255 and texel (3, 1) is 96, 32, 0, 255. A size above 8 would wrap the steps
    // past 255.
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            pixels.insert(pixels.end(), {uint8_t(x * 32), uint8_t(y * 32), uint8_t((x ^ y) & 1 ? 255 : 0), 255});
    return pixels;
}

class RenderPassTest : public GpuTest
{
};

// Image and target are both 8 by 8 and the quad fills the target, so each pixel centre falls on
// one texel centre and the expected bytes follow from the texels and the tint alone.
TEST_F(RenderPassTest, TexturedQuadReadsBackAsTheShaderComputesIt)
{
    TexturedQuad program;
    ASSERT_TRUE(program.library->isValid());
    ASSERT_TRUE(program.pipeline.isValid());
    const auto texels = checkerPixels(8);
    TextureDescriptor imageDescriptor;
    imageDescriptor.width = imageDescriptor.height = 8;
    Texture image(device, imageDescriptor, texels.data());
    Texture target = renderTarget(8);
    Buffer vertices(device, quadVertices, sizeof quadVertices);
    const float tint[4] = {1.0f, 0.5f, 1.0f, 1.0f};
    {
        // The inner scope destroys the pass and then the frame, in reverse order of declaration,
        // before the readback. A pass has to end before its frame does.
        Frame frame(device, OffscreenTarget{target, {}, {}}, 1.0f);
        RenderPassDescriptor d;
        // Blue reveals pixels the quad missed. No expected pixel comes close to 0, 0, 255: a blue
        // texel has an odd row or column, and so a red of at least 32 or a green of at least 16.
        d.clearColour = {0, 0, 1, 1};
        auto pass = frame.beginRenderPass(d);
        EXPECT_EQ(pass.width(), 8);
        pass.setPipeline(program.pipeline);
        pass.setVertexBuffer(vertices, 0);
        pass.setFragmentBytes(tint, sizeof tint, 0);
        pass.setFragmentTexture(image, 0, Sampler{1, 0, 0});
        pass.draw(6, 0);
    }
    const auto pixels = target.readPixels();
    ASSERT_EQ(pixels.size(), texels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
    {
        // Byte 1 of each pixel is green, the channel tinted by 0.5, so a texel of 96 in row 3 must
        // read 48. The tolerance of 1 absorbs rounding in the 8-bit conversion.
        const int expected = i % 4 == 1 ? int(std::lround(texels[i] * 0.5)) : texels[i];
        ASSERT_NEAR(pixels[i], expected, 1) << "byte " << i;
    }
}

// Both ways of lacking a pipeline are tried with the other bindings in place, so the missing
// pipeline is what makes the draws skip.
TEST_F(RenderPassTest, DrawsWithoutAValidPipelineAreSkipped)
{
    TexturedQuad program;
    Texture target = renderTarget(4);
    Buffer vertices(device, quadVertices, sizeof quadVertices);
    const auto texels = checkerPixels(4);
    TextureDescriptor imageDescriptor;
    imageDescriptor.width = imageDescriptor.height = 4;
    Texture image(device, imageDescriptor, texels.data());
    const float tint[4] = {1, 1, 1, 1};
    {
        Frame frame(device, OffscreenTarget{target, {}, {}}, 1.0f);
        RenderPassDescriptor d;
        // A 4 by 4 checker reaches a red of just 96, so a single pixel drawn from the image would
        // fail the exact comparison with 255, 0, 0, 255.
        d.clearColour = {1, 0, 0, 1};
        auto pass = frame.beginRenderPass(d);
        pass.setVertexBuffer(vertices, 0);
        pass.setFragmentBytes(tint, sizeof tint, 0);
        pass.setFragmentTexture(image, 0, Sampler{1, 0, 0});
        pass.draw(6, 0); // no pipeline yet
        pass.setPipeline(RenderPipeline());
        pass.draw(6, 0); // an invalid one
    }
    const auto pixels = target.readPixels();
    for (size_t i = 0; i < pixels.size(); i += 4)
        ASSERT_EQ(std::vector<uint8_t>(pixels.begin() + long(i), pixels.begin() + long(i) + 4),
                  (std::vector<uint8_t>{255, 0, 0, 255}))
            << "pixel " << i / 4;
}

TEST_F(RenderPassTest, ScissorIsClampedIntoTheTarget)
{
    Texture target(device, [] {
        TextureDescriptor d;
        // Unequal sides expose a mix-up of width and height in the clamping.
        d.width = 100;
        d.height = 50;
        d.renderTarget = true;
        return d;
    }(), nullptr);
    struct Case
    {
        float x, y, w, h;
        std::array<int32_t, 4> expected;
    };
    // In turn: cut at the left edge, cut at the right and bottom, wholly outside, and a negative
    // width. The second has left 90 and right ceil(110.5) = 111, clamped to 100, so width 10, and
    // bottom 65, clamped to 50, so height 5.
    const Case cases[] = {
        {-5.5f, 2.2f, 10, 10, {0, 2, 5, 11}},
        {90.5f, 45, 20, 20, {90, 45, 10, 5}},
        {120, 60, 10, 10, {100, 50, 0, 0}},
        {10, 10, -5, 4, {10, 10, 0, 4}},
    };
    Frame frame(device, OffscreenTarget{target, {}, {}}, 1.0f);
    auto pass = frame.beginRenderPass({});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << ", " << c.w << ", " << c.h);
        pass.setScissor(c.x, c.y, c.w, c.h);
        EXPECT_EQ(pass.scissor(), c.expected);
    }
}

TEST_F(RenderPassTest, TargetValidationRefusesWithItsLine)
{
    TextureDescriptor array;
    array.width = array.height = 8;
    array.renderTarget = true;
    array.type = TextureType::Texture2DArray;
    array.layers = 4;
    Texture layers(device, array, nullptr);
    Texture plain = renderTarget(8);
    Texture small = renderTarget(4);
    TextureDescriptor sampled;
    sampled.width = sampled.height = 8;
    Texture notTarget(device, sampled, std::vector<uint8_t>(256).data());
    ASSERT_TRUE(layers.isValid());

    struct Case
    {
        const char* name;
        std::vector<ColourTarget> targets;
        std::string line; // empty: accepted
    };
    // Nine copies of one texture would also break the rule against naming an image twice, so the
    // expected line shows that the count is tested first. In the last case the runs cover slices 0
    // to 1 and 1 to 2, and share slice 1.
    const Case cases[] = {
        {"nine targets", std::vector<ColourTarget>(9, ColourTarget{&plain}),
         "kesp: a pass needs between 1 and 8 colour targets, and was given 9"},
        {"not a render target", {{&notTarget}}, "kesp: colour target 0 of a pass is not a render target"},
        {"level past the chain", {{&plain, {}, true, 1}},
         "kesp: colour target 0 of a pass names a level, slice or layer run its texture lacks"},
        {"size differs", {{&plain}, {&small}},
         "kesp: colour target 1 of a pass differs from target 0 in size, sample count or layer count"},
        {"two slices of one array", {{&layers, {}, true, 0, 0, 1}, {&layers, {}, true, 0, 1, 1}}, ""},
        {"overlapping slice runs", {{&layers, {}, true, 0, 0, 2}, {&layers, {}, true, 0, 1, 2}},
         "kesp: a pass names one image of a texture as two colour targets"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Testing::captureLog(true);
        Frame frame(device, OffscreenTarget{plain, {}, {}}, 1.0f);
        auto pass = frame.beginTargetPass(c.targets.data(), int(c.targets.size()), {});
        EXPECT_EQ(pass.isEmpty(), !c.line.empty());
        const auto lines = logLines();
        if (c.line.empty())
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}
// Draws the quad when its pass ends, as batch renderers do, and counts its flushes.
struct QuadParticipant : RenderPass::Participant
{
    // Borrowed pointers: they must be set before a pass flushes this participant and stay valid
    // until that pass has ended.
    TexturedQuad* program = nullptr;
    const Buffer* vertices = nullptr;
    const Texture* image = nullptr;
    int flushes = 0;

    void flush(RenderPass& pass) override
    {
        ++flushes;
        const float tint[4] = {0, 1, 0, 1};
        // Setting its own pipeline and bindings frees the flush from depending on what the pass
        // had set before.
        pass.setPipeline(program->pipeline);
        pass.setVertexBuffer(*vertices, 0);
        pass.setFragmentBytes(tint, sizeof tint, 0);
        pass.setFragmentTexture(*image, 0, Sampler{1, 0, 0});
        pass.draw(6, 0);
    }
};

TEST_F(RenderPassTest, ANewFramesPassCarriesNothingOfTheLastOne)
{
    // Frames and passes reuse their storage; what one frame set must not reach the next.
    TexturedQuad program;
    const auto texels = checkerPixels(4);
    TextureDescriptor imageDescriptor;
    imageDescriptor.width = imageDescriptor.height = 4;
    Texture image(device, imageDescriptor, texels.data());
    Texture target = renderTarget(4);
    Buffer vertices(device, quadVertices, sizeof quadVertices);
    QuadParticipant participant;
    participant.program = &program;
    participant.vertices = &vertices;
    participant.image = &image;
    // Each round leaves behind a participant, a one-pixel scissor and the pipeline its flush set.
    // The frame after the loop checks that none of the three comes through.
    for (int i = 0; i < 4; ++i)
    {
        Frame frame(device, OffscreenTarget{target, {}, {}}, 1.0f);
        auto pass = frame.beginRenderPass({});
        pass.addParticipant(participant);
        pass.setScissor(0, 0, 1, 1);
    }
    ASSERT_EQ(participant.flushes, 4);
    const float tint[4] = {1, 1, 1, 1};
    {
        Frame frame(device, OffscreenTarget{target, {}, {}}, 1.0f);
        RenderPassDescriptor d;
        d.clearColour = {1, 0, 0, 1};
        auto pass = frame.beginRenderPass(d);
        // A new pass starts with its scissor over the full target, not the 1 by 1 rectangle from
        // the loop.
        EXPECT_EQ(pass.scissor(), (std::array<int32_t, 4>{0, 0, 4, 4}));
        // The bindings are complete again, so a pipeline carried over from the loop would let the
        // draw paint over the red.
        pass.setVertexBuffer(vertices, 0);
        pass.setFragmentBytes(tint, sizeof tint, 0);
        pass.setFragmentTexture(image, 0, Sampler{1, 0, 0});
        pass.draw(6, 0); // the pipeline was set in earlier frames' passes, not this one
    }
    EXPECT_EQ(participant.flushes, 4) << "a participant of an earlier frame's pass was flushed again";
    const auto pixels = target.readPixels();
    for (size_t i = 0; i < pixels.size(); i += 4)
        ASSERT_EQ(std::vector<uint8_t>(pixels.begin() + long(i), pixels.begin() + long(i) + 4),
                  (std::vector<uint8_t>{255, 0, 0, 255}))
            << "pixel " << i / 4;
}
} // namespace
} // namespace kesp::GPU
