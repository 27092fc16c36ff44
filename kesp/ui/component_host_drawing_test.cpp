// The host's frames drawn off screen on lavapipe: components that render themselves with the GPU into
// their layers, composited where their owners draw them.
#include "kesp/gpu/gpu_testing.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/gpu_component.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/layer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kesp::UI
{
namespace
{
// Clears its layer to a colour; the host composites the layer where its owner draws it.
class ClearingGpuComponent : public GPUComponent
{
  public:
    void renderGPU(GPU::Frame& frame) override
    {
        ++renders;
        seenScale = frame.scale();
        seenSize = frame.size();
        GPU::RenderPassDescriptor clear;
        clear.clearColour = colour;
        auto pass = frame.beginDrawablePass(clear);
    }
    void targetChanged(GPU::Frame&) override { ++targetChanges; }
    std::array<float, 4> colour{0, 1, 0, 1};
    int renders = 0;
    int targetChanges = 0;
    float seenScale = 0;
    std::array<float, 2> seenSize{};
};

class GpuOwner : public Component
{
  public:
    explicit GpuOwner(ClearingGpuComponent& gpu)
    {
        layer.owner = this;
        layer.hostedView = &gpu;
        layers.push_back(&layer);
        addChild(gpu);
        layer.content = &gpu;
        gpu.layer = &layer;
    }
    ~GpuOwner() override
    {
        if (layer.content)
            layer.content->layer = nullptr;
        layer.content = nullptr;
        layer.owner = nullptr;
        layers.clear();
    }
    void paint(Graphics& g) override
    {
        // The host keeps the layer at the component's own size and origin; the owner places it.
        const Component& gpu = *children.front();
        const auto saved = g.offset;
        g.offset = {saved[0] + gpu.bounds.x, saved[1] + gpu.bounds.y};
        g.drawLayer(layer);
        g.offset = saved;
    }
    Layer layer;
};

class GpuComponentTest : public GPU::Testing::GpuTest
{
};

TEST_F(GpuComponentTest, RendersIntoItsLayerOnlyWhenDirtyAndIsComposited)
{
    Component root;
    ClearingGpuComponent gpu;
    GpuOwner owner(gpu);
    root.addChild(owner);
    owner.setBounds({0, 0, 40, 30});
    gpu.setBounds({10, 5, 20, 10});
    gpu.timingLabel = "gpu";
    ComponentHost host;
    host.setBounds({0, 0, 40, 30});
    host.setRootComponent(&root);

    auto image = host.snapshot(2);
    EXPECT_EQ(gpu.seenScale, 2);
    EXPECT_EQ(gpu.seenSize, (std::array<float, 2>{40, 20}));
    EXPECT_EQ(gpu.targetChanges, 1);
    EXPECT_EQ(gpu.visibilityState, 0);
    const auto pixel = [&](int x, int y) {
        const auto& p = image.getPixels();
        const size_t i = (size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4;
        return std::array<int, 3>{p[i], p[i + 1], p[i + 2]};
    };
    EXPECT_EQ(pixel(40, 20), (std::array<int, 3>{0, 255, 0}));
    EXPECT_NE(pixel(5, 5), (std::array<int, 3>{0, 255, 0}));
    const int renders = gpu.renders;
    host.snapshot(2);
    EXPECT_EQ(gpu.renders, renders); // nothing changed: the layer is reused

    gpu.colour = {0, 0, 1, 1};
    gpu.repaint();
    image = host.snapshot(2);
    EXPECT_EQ(gpu.renders, renders + 1);
    EXPECT_EQ(pixel(40, 20), (std::array<int, 3>{0, 0, 255}));

    owner.setBounds({100, 0, 40, 30}); // outside the view: clipped away
    host.snapshot(2);
    EXPECT_EQ(gpu.visibilityState, 1);
    EXPECT_EQ(gpu.visibleRect, (std::array<float, 4>{}));
    EXPECT_EQ(host.statistics.gpuComponentsClipped, 1);
    EXPECT_EQ(gpu.renders, renders + 1);

    owner.setBounds({0, 0, 40, 30});
    owner.visible = false;
    owner.repaint();
    host.snapshot(2);
    EXPECT_EQ(gpu.visibilityState, 2);
    EXPECT_EQ(host.statistics.gpuComponentsHidden, 1);
    host.setRootComponent(nullptr);
}

// The owner composites its GPU component's layer at half opacity; the component reaches out of a parent
// that cuts it, so only its part inside the parent shows.
TEST_F(GpuComponentTest, ALayerIsCompositedWithItsOpacityAndCutByTheClip)
{
    Component root;
    Component parent;
    ClearingGpuComponent gpu;
    gpu.colour = {1, 0, 0, 1};
    GpuOwner owner(gpu);
    owner.layer.opacity = 0.5f;
    root.addChild(parent);
    parent.addChild(owner);
    parent.setBounds({10, 10, 20, 20});
    owner.setBounds({0, 0, 40, 40});
    gpu.setBounds({0, 0, 40, 40});
    ComponentHost host;
    host.backgroundColour = {0, 0, 1, 1};
    host.setBounds({0, 0, 60, 60});
    host.setRootComponent(&root);
    const auto image = host.snapshot(1);
    const auto pixel = [&](int x, int y) {
        const auto& p = image.getPixels();
        const size_t i = (size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4;
        return std::array<int, 3>{p[i], p[i + 1], p[i + 2]};
    };
    const auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(a[i] - b[i]) > 1)
                return false;
        return true;
    };
    EXPECT_PRED2(near, pixel(20, 20), (std::array<int, 3>{128, 0, 127}));
    EXPECT_PRED2(near, pixel(35, 20), (std::array<int, 3>{0, 0, 255})); // outside the parent
    EXPECT_EQ(gpu.visibleRect, (std::array<float, 4>{0, 0, 20, 20}));
    host.setRootComponent(nullptr);
}
} // namespace
} // namespace kesp::UI
