// A component that renders itself with the GPU into the texture of the layer whose `hostedView` points at
// it, instead of recording draw lists. The host sizes the layer to the component, calls renderGPU when the
// layer is dirty (with the frame's target pointed at the layer texture) and reports visibility and GPU time.
#pragma once

#include "kesp/gpu/frame.h"
#include "kesp/ui/component.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kesp::UI
{
class GPUComponent : public Component
{
  public:
    // The frame's target is the layer texture, its scale the backing scale.
    virtual void renderGPU(GPU::Frame&) {}
    // Free for subclasses; the host never calls it.
    virtual void prepareGPU(GPU::Frame&) {}
    // The layer texture's format, depth, stencil or sample count differ from the last render's.
    virtual void targetChanged(GPU::Frame&) {}

    std::function<void(float)> onBackingScaleChanged = [](float) {};
    std::function<void()> onDeviceRestored = [] {};
    // Cleared when the component starts animating.
    double animationStartTime = 0;
    double animationElapsed = 0;
    bool animationRequested = false;
    int32_t visibilityState = 0; // 0 visible, 1 clipped away, 2 hidden
    std::array<float, 4> visibleRect{}; // own coordinates; empty when not visible
    int32_t framesRendered = 0;
    float lastScale = 0;

    struct TargetProperties
    {
        int32_t pixelFormat = 0;
        bool hasDepth = false;
        bool hasStencil = false;
        int32_t sampleCount = 0;
        bool valid = false;
    };
    TargetProperties lastTarget;
    std::optional<std::string> timingLabel;
    double gpuTime = 0; // seconds, the labelled passes' share of the GPU
    uint64_t timestampGeneration = 0;
};
} // namespace kesp::UI
