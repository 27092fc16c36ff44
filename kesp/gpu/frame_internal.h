// The Vulkan state of frames and passes, shared by frame.cpp and render_pass.cpp.
#pragma once

#include "kesp/gpu/frame.h"
#include "kesp/gpu/vulkan_internal.h"

namespace kesp::GPU
{
struct Frame::Native
{
    std::shared_ptr<Device::Native> device;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    KeepAlive keepAlive;
    std::string label;
    std::shared_ptr<ImageNative> colour;      // the drawable's image or the off-screen colour target
    std::shared_ptr<ImageNative> multisample; // drawn into, resolved into colour
    std::shared_ptr<ImageNative> depth;
    std::function<void(uint64_t)> present;
    // A swapchain image: its frame's last submission hands it to presentation and signals this.
    std::shared_ptr<ImageNative> presentImage;
    VkSemaphore presentSignal = VK_NULL_HANDLE;
    int openPasses = 0;
    uint64_t lastSerial = 0;

    void keep(std::shared_ptr<const void> object)
    {
        if (object && (keepAlive.empty() || keepAlive.back() != object))
            keepAlive.push_back(std::move(object));
    }
    // Inline bytes go through the device's uniform ring; answers the binding entry for them.
    BindingTable::Entry uniformBytes(const void* bytes, int64_t length);
};

struct RenderPass::Native
{
    std::shared_ptr<Frame::Native> frame;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    int32_t width = 0, height = 0;
    BindingTable table;
    std::shared_ptr<RenderPipeline::Native> pipeline;
    bool hasPipeline = false;
    bool ended = false;
    std::array<int32_t, 4> scissor{0, 0, 0, 0};
    GpuTimestamps* timestamps = nullptr;
    int32_t endQuery = -1; // the pass's last timestamp sample, -1 when it is not timed
    std::vector<Participant*> participants;
    std::vector<Participant*> flushing; // the participants as the flush began
};

struct ComputePass::Native
{
    std::shared_ptr<Frame::Native> frame;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    BindingTable table;
    std::shared_ptr<PipelineNative> pipeline;
    bool concurrent = false;
    bool ended = false;
    GpuTimestamps* timestamps = nullptr;
    int32_t endQuery = -1;
};

// Empties a frame's or pass's state, releasing what it held, and keeps the storage for the thread's next one
// when nothing else holds it.
void recycle(std::shared_ptr<Frame::Native> frame);
void recycle(std::shared_ptr<RenderPass::Native> pass);

VkSampler samplerFor(const Device::Native& device, const Sampler& sampler);
// Binds an image and the sampler state for a Sampler into one table entry, keeping the image alive for the
// frame; skipped when either is missing.
void bindSampled(Frame::Native& frame, BindingTable::Entry& entry, const std::shared_ptr<ImageNative>& image,
                 VkImageView view, const Sampler& sampler);
// The depth image shaders read: the resolve image when there is one; null unless the depth is readable.
const std::shared_ptr<ImageNative>& readableDepth(const Texture& texture);
} // namespace kesp::GPU
