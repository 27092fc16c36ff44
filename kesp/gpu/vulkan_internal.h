// The Vulkan half of the GPU runtime, shared by the .cpp files of this folder only: the one instance,
// device and queue, submission with a timeline semaphore, and the native parts of buffers and textures.
// Nothing outside kesp/gpu includes it.
#pragma once

#include "kesp/gpu/device.h"
#include "kesp/gpu/pipeline.h"

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Vulkan's create-info records are filled the C way: the structure type first, the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kesp::GPU
{
// Log texts name the platform once, here.
inline constexpr const char* platformName = "Vulkan";

void gpuLog(const std::string& text);
// Tests see the runtime's lines through this (null for none).
void setLogObserver(void (*observer)(const std::string&));
// The failure line of a command buffer the driver refused or lost; the first 16 are logged.
void reportCommandBufferFailure(const std::string& label, int32_t result);
// Failures reported so far, logged or not: a caller compares two readings to learn whether its work landed.
uint32_t commandBufferFailureCount();
std::string resultText(int32_t result);

// Objects a submission keeps alive until the GPU has finished with it.
using KeepAlive = std::vector<std::shared_ptr<const void>>;

struct Device::Native
{
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool float16 = false;
    bool sampleRateShading = false;
    bool bcCompression = false;
    bool cubeArrays = false;
    bool storageImageFormats = false; // read-write tier 2
    bool pushDescriptors = false;
    bool xlibSurface = false; // the instance can make X11 surfaces
    bool swapchain = false;   // ... and the device can present to them
    uint32_t subgroupSize = 0;
    PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet = nullptr;
    std::array<VkSampler, 8> samplers{};

    VkCommandPool pool = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    uint64_t submitted = 0; // the last serial handed to a submission
    mutable std::atomic<uint64_t> allocations{0};
    struct InFlight
    {
        uint64_t serial = 0;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        KeepAlive keepAlive;
    };
    std::vector<InFlight> inFlight; // oldest first; a vector keeps its capacity from frame to frame
    // Emptied keep-alive lists of finished submissions, handed to new frames so steady frames reuse them.
    std::vector<KeepAlive> spareKeepAlives;
    // The last serial of each recent outermost frame, by frame index modulo the table size.
    std::array<std::pair<uint64_t, uint64_t>, 8> frameSerials{};

    ~Native();

    bool isValid() const { return device != VK_NULL_HANDLE; }
    uint32_t memoryType(uint32_t bits, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags fallback) const;
    VkDeviceMemory allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                            VkMemoryPropertyFlags fallback = 0) const;

    // A primary command buffer, begun for one submission.
    VkCommandBuffer beginCommands();
    // Ends and submits; returns the serial the timeline reaches when it completes, 0 when the submission
    // failed (logged as a failed command buffer). The command buffer is freed once it completes. A given
    // binary semaphore is signalled too (a presentation waits on it).
    uint64_t submit(VkCommandBuffer commandBuffer, KeepAlive keepAlive, const std::string& label = {},
                    VkSemaphore alsoSignal = VK_NULL_HANDLE);
    uint64_t completedSerial() const;
    // Waits until the timeline reaches the serial; false after the time-out or a lost device.
    // Gives up after the device's wait budget (30 s unless a test set another).
    bool waitFor(uint64_t serial);
    // Frees what finished submissions held.
    void collect();
    // An empty list, with the capacity an earlier frame grew, when one is spare.
    KeepAlive takeKeepAlive();
    void recordFrameSerial(uint64_t frameIndex, uint64_t serial);
    // Waits for every submission of the given outermost frame.
    void waitForFrame(uint64_t frameIndex);
};

struct GpuTimestamps::Native
{
    std::shared_ptr<Device::Native> device;
    // Per slot: 4 samples for each of 128 passes, then the frame's start and end.
    std::array<VkQueryPool, GpuTimestamps::slotCount> pools{};
    bool available = false;
    bool initialised = false;
    double msPerTick = 0;
    uint64_t validMask = 0;

    static constexpr uint32_t frameStartQuery = 4 * GpuTimestamps::passesPerFrame;
    static constexpr uint32_t queryCount = frameStartQuery + 2;

    ~Native();
};

// A barrier over every earlier command, also making writes visible to the host: the runtime keeps images
// in the general layout and orders passes with these, which keeps recording simple and correct.
void fullBarrier(VkCommandBuffer commandBuffer);

struct BufferNative
{
    std::shared_ptr<Device::Native> device;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    int64_t size = 0;

    ~BufferNative();
};

struct ImageNative
{
    std::shared_ptr<Device::Native> device;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE; // every level and slice, of the texture's own view type
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    uint32_t width = 0, height = 0, depth = 1, levels = 1, layers = 1;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    bool is3D = false;
    bool ownsImage = true; // false for a swapchain's images, which the swapchain frees
    std::mutex viewLock;
    std::vector<std::pair<uint64_t, VkImageView>> views; // cached views by key

    ~ImageNative();
    // A view of one level run and slice run; cached for the life of the image.
    // `aspect` 0 means the image's own (depth only for depth-stencil images).
    VkImageView viewOf(VkImageViewType type, uint32_t level, uint32_t levelCount, uint32_t slice,
                       uint32_t sliceCount, VkImageAspectFlags aspect = 0);
};

struct ImageCreate
{
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 1, height = 1, depth = 1, levels = 1, layers = 1;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkImageUsageFlags usage = 0;
    VkImageCreateFlags flags = 0;
};

// Creates the image in the general layout (its transition submitted at once); null on failure.
std::shared_ptr<ImageNative> makeImage(const std::shared_ptr<Device::Native>& device, const ImageCreate& create);
std::shared_ptr<BufferNative> makeBuffer(const std::shared_ptr<Device::Native>& device, int64_t size);

VkFormat vulkanFormat(PixelFormat format);
bool formatIsInteger(PixelFormat format);
std::shared_ptr<Device::Native> deviceNative(const Device& device);

// What draws and dispatches bind, recorded by the passes and pushed as descriptors before each call.
struct BindingTable
{
    struct Entry
    {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkDeviceSize range = VK_WHOLE_SIZE;
        VkImageView view = VK_NULL_HANDLE;
        VkSampler sampler = VK_NULL_HANDLE;
        bool refused = false; // a slice was refused here; draws and dispatches skip until a sound rebind
    };
    std::array<Entry, 48> entries{};
};

// One descriptor a pipeline's shaders declare (set 0), read from the SPIR-V.
struct DescriptorUse
{
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    VkShaderStageFlags stages = 0;
};
// The set-0 descriptors of a SPIR-V module; false when the words are not SPIR-V.
bool reflectDescriptors(const std::vector<uint32_t>& words, VkShaderStageFlags stage,
                        std::vector<DescriptorUse>& uses);

struct PipelineNative
{
    std::shared_ptr<Device::Native> device;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    std::vector<DescriptorUse> descriptors;

    ~PipelineNative();
};

struct RenderPipeline::Native
{
    int32_t primitive = 0, cullMode = 0, winding = 0;
    float depthBias = 0, slopeScale = 0, depthBiasClamp = 0;
    std::shared_ptr<PipelineNative> pipeline; // null when the build failed
};

// Whether a storage-buffer binding may start at the offset (a multiple of the device's
// minStorageBufferOffsetAlignment); logs a "kesp: " line when not. Callers mark the entry refused.
[[nodiscard]] bool storageOffsetAllowed(const Device::Native& device, int64_t offset);

// Pushes the descriptors a pipeline declares from the table; those left unset are skipped, which
// lavapipe and the validation layer report, so callers bind everything a shader reads. False, with
// nothing pushed, when a declared entry holds a refused slice: the caller skips its draw or dispatch.
[[nodiscard]] bool pushDescriptors(VkCommandBuffer commandBuffer, VkPipelineBindPoint point, const PipelineNative& pipeline,
                     const BindingTable& table);
} // namespace kesp::GPU
