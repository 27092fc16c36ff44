// A frame is one unit of GPU work: a command buffer plus the surface it draws to (a view's drawable or
// an off-screen target). Passes are opened on it and end before it; the frame submits when it ends
// (destructor), and an off-screen frame waits until the GPU has finished. Frames nest: an inner frame
// first submits the outer frame's work so far, unless a pass of the outer frame is open.
//
//   Frame frame(Device::shared(), OffscreenTarget{target}, 1.0f);
//   {
//       auto pass = frame.beginRenderPass({});
//       program.draw(pass);
//   }
//   // frame ends at scope exit: target now holds the drawing
//
// Outermost frames are fenced: the upload rings and uniform bytes of frame F are rewritten only after
// frame F - 3 completed. Used on the drawing thread.
#pragma once

#include "kesp/gpu/render_pass.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesp::GPU
{
class ComputePipeline;

struct OffscreenTarget
{
    Texture colour;      // a render target; the pass resolves into it when `multisample` is given
    Texture multisample; // optional: a multisampled render target drawn into first
    Texture depth;       // optional: a render target carrying a depth texture
};

// A view's next image: drawn into, then handed back to the view to show once the frame was submitted.
struct Drawable
{
    std::shared_ptr<struct ImageNative> image;
    std::function<void(uint64_t serial)> present; // called with the serial of the frame's submission
};

class ComputePass
{
public:
    struct Native;

    ComputePass() = default;
    explicit ComputePass(std::shared_ptr<Native> native);
    ComputePass(ComputePass&&) noexcept;
    ComputePass& operator=(ComputePass&&) noexcept;
    ~ComputePass();

    bool isEmpty() const { return native == nullptr; }
    void setPipeline(const ComputePipeline& pipeline);
    // Buffer slots 0 to 15; bytes at index + 16; textures 0 to 15. A slice whose offset is not a multiple
    // of the device's storage-buffer offset alignment is refused with a "kesp: " line, and dispatches skip
    // until the slot is bound again.
    void setBuffer(const BufferSlice& slice, int index);
    void setBytes(const void* bytes, int64_t length, int index);
    void setTexture(const Texture& texture, int index, const Sampler& sampler);
    void setSamplerState(const Sampler& sampler, int index);
    void setStorageTexture(const Texture& texture, int index);
    void setTextureArrayView(const Texture& texture, int index, int level, const Sampler& sampler);
    void setStorageArrayView(const Texture& texture, int index, int level);
    void setDepthTexture(const Texture& texture, int index, const Sampler& sampler);
    // ceil(n / x) groups of the pipeline's size (64 x 1 x 1 when unset); nothing for n <= 0.
    void dispatch(int32_t n);
    // ceil(w / x) x ceil(h / y) groups (8 x 8 x 1 when unset).
    void dispatch(int32_t width, int32_t height);

    // How often a pipeline was set and a dispatch recorded on this pass.
    int32_t pipelineChangeCount() const { return pipelineChanges; }
    int32_t dispatchCount() const { return dispatches; }

private:
    ThreadgroupSize groupSize{0, 1, 1};
    bool hasPipeline = false;
    int32_t pipelineChanges = 0;
    int32_t dispatches = 0;
    std::shared_ptr<Native> native;
};

class Frame
{
public:
    struct Native;

    // A frame on a view's drawable, with optional multisample and depth textures.
    Frame(Device& device, Drawable drawable, Texture multisample, Texture depth, float scale);
    Frame(Device& device, const OffscreenTarget& target, float scale);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The drawable's (or off-screen colour target's) size in pixels; 0 x 0 when there is none.
    std::array<float, 2> size() const;
    float scale() const { return backingScale; }

    RenderPass beginRenderPass(const RenderPassDescriptor& descriptor);
    RenderPass beginDrawablePass(const RenderPassDescriptor& descriptor);
    // Refused (empty, with a "kesp: " line) unless the targets pass validation.
    RenderPass beginTargetPass(const ColourTarget* targets, int count, const RenderPassDescriptor& descriptor);
    ComputePass beginComputePass(const std::string& label = {}, bool concurrent = false);

    // A settable target for later passes of the frame (the component host draws layers into it).
    void setTargetTexture(const Texture& texture);
    // The images later passes draw into, to put back after a pass on another target.
    struct TargetImages
    {
        std::shared_ptr<ImageNative> colour, multisample, depth;
    };
    TargetImages targetImages() const;
    void setTargetImages(const TargetImages& images);
    // Pixels per point of the current target, for code that draws into a texture at another scale.
    void setScale(float scale) { backingScale = scale; }
    // Timing label of the frame's submissions, shown in failure lines.
    void setLabel(const std::string& label);
    const std::string& label() const;

    const std::shared_ptr<Native>& nativePart() const { return native; }

private:
    void begin();
    void commitEarly();

    Device* device;
    Frame* previous = nullptr;
    int32_t savedTimestampSlot = -1; // the outer frame's, while this one is open inside it
    std::shared_ptr<Native> native;
    float backingScale = 1.0f;
};
} // namespace kesp::GPU
