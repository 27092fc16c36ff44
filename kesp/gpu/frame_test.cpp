// Frames: nesting, fencing of per-frame data across frames in flight, and the failure lines.
#include "kesp/gpu/dxc.h"
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/vulkan_internal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

class FrameTest : public GpuTest
{
};

// A 2 x 2 render target without initial pixels. Tests tell results apart by the first pixel's
// bytes: index 0 is red, index 1 green.
Texture smallTarget()
{
    TextureDescriptor d;
    d.width = d.height = 2;
    d.renderTarget = true;
    return Texture(Device::shared(), d, nullptr);
}

TEST_F(FrameTest, OnlyOutermostFramesCountAndInnerWorkLandsFirst)
{
    Texture outerTarget = smallTarget();
    Texture innerTarget = smallTarget();
    const uint64_t before = device.frameIndex;
    {
        Frame outer(device, OffscreenTarget{outerTarget, {}, {}}, 1.0f);
        EXPECT_EQ(device.frameIndex, before + 1);
        EXPECT_EQ(device.currentFrame, &outer);
        {
            RenderPassDescriptor d;
            d.clearColour = {1, 0, 0, 1};
            auto pass = outer.beginRenderPass(d);
            // A frame begun inside an open pass submits its own work and leaves the pass intact.
            Frame inner(device, OffscreenTarget{innerTarget, {}, {}}, 1.0f);
            // Only an outermost frame advances frameIndex, which the fencing of per-frame data
            // counts by; a nested frame raises frameDepth alone.
            EXPECT_EQ(device.frameIndex, before + 1);
            EXPECT_EQ(device.frameDepth, 2u);
            RenderPassDescriptor green;
            green.clearColour = {0, 1, 0, 1};
            auto innerPass = inner.beginRenderPass(green);
        }
        // Locals were destroyed in reverse order: innerPass, then inner, which submitted and
        // waited, and last the outer pass. The inner frame therefore began and finished while that
        // pass was still open.
        EXPECT_EQ(device.currentFrame, &outer);
        EXPECT_EQ(device.frameDepth, 1u);
        EXPECT_EQ(innerTarget.readPixels()[1], 255); // the inner frame waited for its own work
    }
    EXPECT_EQ(device.currentFrame, nullptr);
    EXPECT_EQ(device.frameDepth, 0u);
    // The outer pass began with a red clear, so 255 shows that its work survived the frame nested
    // inside it.
    EXPECT_EQ(outerTarget.readPixels()[0], 255);
}

// Draws a full-target quad whose colour comes from per-frame inline bytes.
class FrameColour : public ShaderProgram
{
public:
    FrameColour()
    {
        build();
        // Two triangles cover clip space: (-1,1) (1,1) (1,-1) and (-1,1) (1,-1) (-1,-1). Twelve
        // floats at two per vertex give the 6 in vertexCount.
        const float corners[] = {-1, 1, 1, 1, 1, -1, -1, 1, 1, -1, -1, -1};
        vertexBufferStorage.emplace(Device::shared(), corners, int64_t(sizeof corners));
        vertexCount = 6;
        pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm);
    }
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUniform("colour", colour); }
    void buildBody() override
    {
        const Expr p = ShaderGraph::vertexInput(graph, Type::Float2);
        setPosition(graph.expr(graph.construct(Type::Float4, {p.node, graph.floatLiteral(0), graph.floatLiteral(1)})));
        setColour(colour.expr());
    }
    // Sixteen bytes are the four floats of a Float4. The fencing test copies 16 bytes straight
    // into this storage, so it must not become smaller.
    UniformParameter colour{{}, Type::Float4, std::vector<uint8_t>(16)};
};

TEST_F(FrameTest, ATargetSwitchedForSomePassesCanBePutBack)
{
    Texture main = smallTarget();
    TextureDescriptor d;
    d.width = 5;
    d.height = 3;
    d.renderTarget = true;
    Texture layer(Device::shared(), d, nullptr);
    Frame frame(device, OffscreenTarget{main, {}, {}}, 2.0f);
    // Saved before the switch, because setTargetTexture changes what targetImages answers. The
    // struct holds images only, so code that also changes the scale or label has to put those back
    // itself.
    const Frame::TargetImages saved = frame.targetImages();
    frame.setTargetTexture(layer);
    frame.setScale(1.0f);
    frame.setLabel("layer");
    EXPECT_EQ(frame.size(), (std::array<float, 2>{5, 3}));
    EXPECT_EQ(frame.scale(), 1.0f);
    EXPECT_EQ(frame.label(), "layer");
    {
        RenderPassDescriptor clear;
        clear.clearColour = {0, 1, 0, 1};
        auto pass = frame.beginDrawablePass(clear);
        // A pass takes its size from the target current when it opens. The 5 x 3 layer differs
        // from the 2 x 2 main target in both dimensions, so a mix-up would show.
        EXPECT_EQ(pass.width(), 5);
    }
    frame.setTargetImages(saved);
    EXPECT_EQ(frame.size(), (std::array<float, 2>{2, 2}));
}

TEST_F(FrameTest, PerFrameBytesOfFramesInFlightAreNeverOverwritten)
{
    // Three views draw many frames, each with its own colour, read back only at the end of each frame's
    // batch; a frame whose bytes were rewritten while in flight would show another frame's colour.
    FrameColour program;
    // This makes 180 outermost frames, far more than the three that may be in flight. Frame
    // numbers stay below 256, so f / 255 returns as byte f in an 8-bit channel: frame 59 reads
    // back 59.
    constexpr int views = 3, frames = 60;
    std::vector<Texture> targets;
    for (int v = 0; v < views * frames; ++v)
        targets.push_back(smallTarget());
    for (int f = 0; f < frames; ++f)
        for (int v = 0; v < views; ++v)
        {
            Texture& target = targets[size_t(f * views + v)];
            Drawable drawable{target.colourImage(), [](uint64_t) {}}; // no wait: frames stay in flight
            Frame frame(device, drawable, {}, {}, 1.0f);
            const float colour[4] = {float(f) / 255.0f, float(v) / 255.0f, 0.5f, 1.0f};
            // The same 16 bytes are overwritten on each turn while earlier frames may still be
            // running, so a draw has to take its own copy of them.
            std::memcpy(program.colour.value.data(), colour, 16);
            // Declared after the frame, the pass is destroyed first and so ends before the frame
            // submits.
            auto pass = frame.beginRenderPass({});
            ShaderProgram::draw(pass, program);
        }
    // None of the frames waited for its own work, so the targets are complete only after this.
    device.waitIdle();
    for (int f = 0; f < frames; ++f)
        for (int v = 0; v < views; ++v)
        {
            const auto pixels = targets[size_t(f * views + v)].readPixels();
            ASSERT_EQ(pixels[0], f) << "frame " << f << " view " << v;
            ASSERT_EQ(pixels[1], v) << "frame " << f << " view " << v;
        }
}

// Runs without the GPU fixture, so it switches capturing on and off itself; the log observer was
// already installed during static initialisation.
TEST(FailureLineTest, SixteenFailuresAreLoggedThenOneNoticeThenNothing)
{
    Testing::captureLog(true);
    // Eighteen calls give 16 failure lines, one notice and one silent call, hence 17 lines. Only
    // the first has a label, which covers the wording with and without the parentheses.
    for (int i = 0; i < 18; ++i)
        reportCommandBufferFailure(i == 0 ? "ui" : "", -4);
    // Copied out before capturing stops, because captureLog clears the lines on both calls.
    const auto lines = Testing::GpuTest::capturedLines();
    Testing::captureLog(false);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "kesp: a Vulkan command buffer failed on the GPU (ui), so none of its work landed - domain "
                        "VkResult, code -4: the device was lost");
    EXPECT_EQ(lines[1], "kesp: a Vulkan command buffer failed on the GPU, so none of its work landed - domain "
                        "VkResult, code -4: the device was lost");
    EXPECT_EQ(lines[16], "kesp: further Vulkan command buffer failures are not logged");
}

TEST(DxcTest, StatusFollowsTheEnabledOption)
{
    EXPECT_EQ(Dxc::status().state, 0);
    EXPECT_TRUE(Dxc::status().loaded.empty());
    bool located = false;
    // The locator records that it ran: enabling the option and asking for the status must not call
    // it.
    Dxc::setOptions({true, [&] { located = true; return FilePath(); }, {"-O1"}});
    EXPECT_EQ(Dxc::status().state, 5);
    EXPECT_FALSE(located);
    // Replaces the options before `located`, which the locator captured by reference, goes out of
    // scope.
    Dxc::setOptions({});
    EXPECT_EQ(Dxc::status().state, 0);
}
} // namespace
} // namespace kesp::GPU
