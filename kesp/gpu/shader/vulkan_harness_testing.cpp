/*
 * Runs SPIR-V shaders on a Vulkan device and hands the resulting bytes back to the caller. The
 * constructor sets up the instance, device, queue and command pool once, and State keeps them for
 * later runs. runCompute and render build their buffers, pipeline and descriptors afresh on each
 * call, record one command buffer, wait for it and then read the results from host-visible memory.
 * That wait in State::submit is what allows reading and destroying right afterwards. Failed Vulkan
 * calls surface as exceptions through check.
 */
#include "kesp/gpu/shader/vulkan_harness_testing.h"

#include "kesp/gpu/shader/shader_testing.h"

#include <vulkan/vulkan.h>

// Vulkan's create-info records are filled the C way: the structure type first, the rest zeroed.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kesp::GPU::Testing
{
namespace
{
// Anything but VK_SUCCESS throws, including the positive status codes that Vulkan does not class
// as errors. A device creation that returns -3 reads "Vulkan: vkCreateDevice failed with code -3".
void check(VkResult result, const char* what)
{
    if (result != VK_SUCCESS)
        throw std::runtime_error(std::string("Vulkan: ") + what + " failed with code " +
                                 std::to_string(int(result)));
}

std::vector<uint32_t> readSpirv(const std::string& path)
{
    const std::string bytes = readFile(path);
    // SPIR-V is a stream of 32-bit words, so an empty file or one of, say, 10 bytes is rejected
    // before it reaches the driver.
    if (bytes.empty() || bytes.size() % 4)
        throw std::runtime_error("not a SPIR-V file: " + path);
    // Copying into a word vector gives the alignment that vkCreateShaderModule requires of its
    // code pointer.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}
} // namespace

// Holds the handles that outlive a single run, plus helpers that create short-lived objects from
// them. The helpers are const because they change Vulkan objects, not these members.
struct VulkanHarness::State
{
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Filled once by the constructor and consulted by memoryType for every allocation.
    VkPhysicalDeviceMemoryProperties memory{};
    std::string name;

    // A buffer with its own memory block. Nothing frees it automatically: each one made must be
    // passed to destroy once. The size is the allocated one, which can exceed what the caller
    // asked for.
    struct Buffer
    {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
    };

    // Bit i of bits says whether memory type i is allowed for the resource. The first allowed type
    // having all the requested flags wins: with bits 6, type 0 is skipped and types 1 and 2 are
    // tried in turn. Flags of 0 accept any allowed type.
    uint32_t memoryType(uint32_t bits, VkMemoryPropertyFlags flags) const
    {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        throw std::runtime_error("Vulkan: no suitable memory type");
    }

    // Uses the size from the requirements, which can be larger than the resource itself because of
    // driver padding. The caller owns the returned memory.
    VkDeviceMemory allocate(VkMemoryRequirements req, VkMemoryPropertyFlags flags) const
    {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = req.size;
        info.memoryTypeIndex = memoryType(req.memoryTypeBits, flags);
        VkDeviceMemory mem;
        check(vkAllocateMemory(device, &info, nullptr, &mem), "vkAllocateMemory");
        return mem;
    }

    Buffer makeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data) const
    {
        Buffer b;
        // Vulkan does not allow a buffer of size zero, so small requests are raised to 16 bytes. A
        // 4-byte request gives a 16-byte buffer whose last 12 bytes are zero.
        b.size = size < 16 ? 16 : size;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = b.size;
        info.usage = usage;
        check(vkCreateBuffer(device, &info, nullptr, &b.buffer), "vkCreateBuffer");
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, b.buffer, &req);
        // Host-visible memory can be mapped, and coherent memory needs no explicit flush after
        // writing or invalidation before reading.
        b.memory = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
        void* mapped;
        check(vkMapMemory(device, b.memory, 0, b.size, 0, &mapped), "vkMapMemory");
        // Clearing first gives the padding, and the whole buffer when data is null, a known
        // content.
        std::memset(mapped, 0, size_t(b.size));
        // Copies the requested size rather than b.size, since the source holds no bytes for the
        // padding.
        if (data)
            std::memcpy(mapped, data, size_t(size));
        vkUnmapMemory(device, b.memory);
        return b;
    }

    // The size must not exceed b.size. Callers pass their original byte count, so padding added by
    // makeBuffer does not show up in the result. Call it only after submit has returned.
    std::vector<uint8_t> readBuffer(const Buffer& b, size_t size) const
    {
        std::vector<uint8_t> out(size);
        void* mapped;
        check(vkMapMemory(device, b.memory, 0, b.size, 0, &mapped), "vkMapMemory");
        std::memcpy(out.data(), mapped, size);
        vkUnmapMemory(device, b.memory);
        return out;
    }

    // The buffer goes before the memory bound to it, and the GPU must have finished with both. The
    // handles in b are left as they were, so b must not be used again.
    void destroy(Buffer& b) const
    {
        vkDestroyBuffer(device, b.buffer, nullptr);
        vkFreeMemory(device, b.memory, nullptr);
    }

    VkShaderModule module(const std::string& path) const
    {
        // The words need to live only until vkCreateShaderModule returns. The code size is given
        // in bytes, hence the factor of 4.
        const auto words = readSpirv(path);
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = words.size() * 4;
        info.pCode = words.data();
        VkShaderModule m;
        check(vkCreateShaderModule(device, &info, nullptr, &m), "vkCreateShaderModule");
        return m;
    }

    // Returns a new primary command buffer that is already recording. Pair it with submit, which
    // ends, runs and frees it; the one-time flag says that it is not submitted twice.
    VkCommandBuffer begin() const
    {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer cb;
        check(vkAllocateCommandBuffers(device, &info, &cb), "vkAllocateCommandBuffers");
        VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(vkBeginCommandBuffer(cb, &beginInfo), "vkBeginCommandBuffer");
        return cb;
    }

    void submit(VkCommandBuffer cb) const
    {
        check(vkEndCommandBuffer(cb), "vkEndCommandBuffer");
        VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        info.commandBufferCount = 1;
        info.pCommandBuffers = &cb;
        check(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), "vkQueueSubmit");
        // Waiting for the whole queue takes the place of a fence. Once it returns, the command
        // buffer can be freed, and the callers can read results and destroy what the commands
        // used.
        check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
        vkFreeCommandBuffers(device, pool, 1, &cb);
    }
};

VulkanHarness::VulkanHarness() : state(std::make_unique<State>())
{
    // The tests run on Mesa's software driver wherever the machine also has real GPUs.
    const char* lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    // Has to happen before vkCreateInstance, because the Vulkan loader reads the variable when it
    // looks for drivers. The last argument replaces a value already set, and the change applies to
    // the whole process.
    setenv("VK_ICD_FILENAMES", lvp, 1);

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "kesp-shader-test";
    // The feature structures for Vulkan 1.1 and 1.2 queried further down need version 1.2.
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    check(vkCreateInstance(&instanceInfo, nullptr, &state->instance),
          "vkCreateInstance (is lavapipe installed?)");

    uint32_t count = 0;
    // The first call only reports the count and the second fills the vector; the queue families
    // below are read the same way.
    vkEnumeratePhysicalDevices(state->instance, &count, nullptr);
    if (count == 0)
        throw std::runtime_error(std::string("Vulkan: no device found through ") + lvp);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(state->instance, &count, devices.data());
    // Takes the first device reported, without ranking them.
    state->physical = devices[0];
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(state->physical, &properties);
    state->name = properties.deviceName;
    vkGetPhysicalDeviceMemoryProperties(state->physical, &state->memory);

    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> familyProperties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &families, familyProperties.data());
    bool found = false;
    // One queue serves both runCompute and render, so a family must have both bits. The masked
    // compare matters: a compute-only family gives a nonzero result but not the full mask, and is
    // skipped.
    for (uint32_t i = 0; i < families; ++i)
        if ((familyProperties[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
        {
            state->family = i;
            found = true;
            break;
        }
    if (!found)
        throw std::runtime_error("Vulkan: no graphics and compute queue on " + state->name);

    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    // The three structures form one chain, features to features11 to features12. The query fills
    // them all, and the same chain then goes to vkCreateDevice, which enables whatever was
    // reported. They must stay in scope until that call.
    features11.pNext = &features12;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features11;
    vkGetPhysicalDeviceFeatures2(state->physical, &features);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = state->family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    // pEnabledFeatures stays null, as Vulkan requires when the features are passed through the
    // pNext chain.
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.pNext = &features; // everything the driver offers, 16-bit types included
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    check(vkCreateDevice(state->physical, &deviceInfo, nullptr, &state->device), "vkCreateDevice");
    vkGetDeviceQueue(state->device, state->family, 0, &state->queue);
    // The pool has no reset flag, because each command buffer is recorded once and then freed.
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = state->family;
    check(vkCreateCommandPool(state->device, &poolInfo, nullptr, &state->pool), "vkCreateCommandPool");
}

// Tears down in reverse order of creation, since the pool belongs to the device and the device to
// the instance. No wait is needed because submit leaves the queue idle.
VulkanHarness::~VulkanHarness()
{
    if (state->device)
    {
        vkDestroyCommandPool(state->device, state->pool, nullptr);
        vkDestroyDevice(state->device, nullptr);
    }
    if (state->instance)
        vkDestroyInstance(state->instance, nullptr);
}

std::string VulkanHarness::deviceName() const
{
    return state->name;
}

// Uploads each buffer, binds it at its own binding number in set 0, dispatches once and overwrites
// its bytes with what the GPU left there, keeping the length. The counts are workgroups, not
// invocations: a shader with a local size of 64 and groupsX of 2 runs 128 invocations along x.
void VulkanHarness::runCompute(const std::string& spirvPath, std::vector<HarnessBuffer>& buffers,
                               uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ)
{
    VkDevice device = state->device;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Entry i of made, bindings, infos and writes belongs to buffers[i], so they must all be
    // filled in the same order.
    std::vector<State::Buffer> made;
    for (const auto& b : buffers)
    {
        // The type has to match how the shader declares this binding, and it also decides the
        // usage flag given to makeBuffer.
        const VkDescriptorType type =
            b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings.push_back({b.binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        made.push_back(state->makeBuffer(b.bytes.size(),
                                         b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                   : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                         b.bytes.data()));
    }
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = uint32_t(bindings.size());
    layoutInfo.pBindings = bindings.data();
    VkDescriptorSetLayout setLayout;
    check(vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &setLayout),
          "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout pipelineLayout;
    check(vkCreatePipelineLayout(device, &pipelineLayoutInfo, nullptr, &pipelineLayout),
          "vkCreatePipelineLayout");

    VkShaderModule shader = state->module(spirvPath);
    VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = shader;
    // The module must contain an entry point called main.
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = pipelineLayout;
    VkPipeline pipeline;
    check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline),
          "vkCreateComputePipelines");

    // These counts bound one run to 32 storage and 4 uniform buffers. Raise them if a shader needs
    // more.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32},
                                    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    VkDescriptorPool descriptorPool;
    check(vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setInfo.descriptorPool = descriptorPool;
    setInfo.descriptorSetCount = 1;
    setInfo.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    check(vkAllocateDescriptorSets(device, &setInfo, &set), "vkAllocateDescriptorSets");
    // Sized up front because each write keeps a pointer into infos, and a vector that grew later
    // would move its elements.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i)
    {
        // The shader sees the padded buffer, so 4 bytes of storage data appear to it as 16, and a
        // runtime array of uint reports a length of 4.
        infos[i] = {made[i].buffer, 0, VK_WHOLE_SIZE};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = buffers[i].binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, uint32_t(writes.size()), writes.data(), 0, nullptr);

    VkCommandBuffer cb = state->begin();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, groupsX, groupsY, groupsZ);
    // Returns only when the dispatch has finished, which the readback below relies on.
    state->submit(cb);

    for (size_t i = 0; i < buffers.size(); ++i)
    {
        // Uniform buffers are read back too.
        buffers[i].bytes = state->readBuffer(made[i], buffers[i].bytes.size());
        state->destroy(made[i]);
    }
    // Destroying the pool also frees the descriptor set taken from it, so the set has no call of
    // its own.
    vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyShaderModule(device, shader, nullptr);
    vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
}

// Draws a triangle list with one texture and optional uniforms into an offscreen image, and
// returns width * height * 4 bytes of RGBA, row by row from the top without padding. texturePixels
// must hold textureWidth * textureHeight * 4 bytes in the same layout.
std::vector<uint8_t> VulkanHarness::render(const RenderRequest& r)
{
    VkDevice device = state->device;
    // Shared by the texture, the target, their views and the render pass. The sizes computed with
    // a factor of 4 below depend on its four bytes per pixel.
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    auto makeImage =
        [&](uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImage& image, VkDeviceMemory& memory)
    {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {w, h, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Optimal tiling has a driver-defined layout, so pixels go in and out through buffers
        // instead of a mapped image.
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage");
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        // No flags are requested because the images are never mapped, so any memory type the image
        // permits will do.
        memory = state->allocate(req, 0);
        check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
    };
    auto makeView = [&](VkImage image)
    {
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = format;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view;
        check(vkCreateImageView(device, &info, nullptr, &view), "vkCreateImageView");
        return view;
    };
    // Changes the layout of a single-mip, single-layer colour image and orders the accesses on
    // either side. The source access and stage describe the work before it, the destination ones
    // the work that must wait.
    auto barrier = [](VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags srcStage,
                      VkPipelineStageFlags dstStage)
    {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.oldLayout = from;
        b.newLayout = to;
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        // Ignoring both families makes this a plain layout change, with no transfer of ownership
        // between queues.
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
    };

    VkImage texture, target;
    VkDeviceMemory textureMemory, targetMemory;
    makeImage(r.textureWidth, r.textureHeight, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
              texture, textureMemory);
    makeImage(r.width, r.height, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
              target, targetMemory);
    VkImageView textureView = makeView(texture);
    VkImageView targetView = makeView(target);

    auto staging =
        state->makeBuffer(r.texturePixels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, r.texturePixels.data());
    // The cast comes first so that the whole product is computed in 64 bits.
    auto readback =
        state->makeBuffer(VkDeviceSize(r.width) * r.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr);
    auto vertices =
        state->makeBuffer(r.vertices.size() * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, r.vertices.data());
    // Stays null when the request has no uniforms. The layout, the descriptor write and the
    // cleanup repeat the same emptiness test and must stay in step with it.
    State::Buffer uniforms{};
    if (!r.uniforms.empty())
        uniforms =
            state->makeBuffer(r.uniforms.size(), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, r.uniforms.data());

    // Nearest filtering returns stored texels unblended, so expected pixel values can be exact.
    // Coordinates outside 0 to 1 take the nearest edge texel.
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    samplerInfo.magFilter = VK_FILTER_NEAREST;
    samplerInfo.minFilter = VK_FILTER_NEAREST;
    samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.maxLod = 0.0f;
    VkSampler sampler;
    check(vkCreateSampler(device, &samplerInfo, nullptr, &sampler), "vkCreateSampler");

    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Uniforms are fixed at binding 0 and visible to both stages, so textureBinding must be
    // another number whenever uniforms are given.
    if (!r.uniforms.empty())
        bindings.push_back({0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                            VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    bindings.push_back({r.textureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                        VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = uint32_t(bindings.size());
    layoutInfo.pBindings = bindings.data();
    VkDescriptorSetLayout setLayout;
    check(vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &setLayout),
          "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout pipelineLayout;
    check(vkCreatePipelineLayout(device, &pipelineLayoutInfo, nullptr, &pipelineLayout),
          "vkCreatePipelineLayout");

    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined initial layout lets the old contents be dropped, which is fine because the load
    // operation clears them.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass leaves the target in the layout that vkCmdCopyImageToBuffer names later, so
    // the target needs no call to barrier.
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colourRef;
    VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    passInfo.attachmentCount = 1;
    passInfo.pAttachments = &attachment;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    VkRenderPass renderPass;
    check(vkCreateRenderPass(device, &passInfo, nullptr, &renderPass), "vkCreateRenderPass");
    VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebufferInfo.renderPass = renderPass;
    framebufferInfo.attachmentCount = 1;
    framebufferInfo.pAttachments = &targetView;
    framebufferInfo.width = r.width;
    framebufferInfo.height = r.height;
    framebufferInfo.layers = 1;
    VkFramebuffer framebuffer;
    check(vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer), "vkCreateFramebuffer");

    VkShaderModule vertexModule = state->module(r.vertexSpirv);
    VkShaderModule fragmentModule = state->module(r.fragmentSpirv);
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertexModule;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragmentModule;
    stages[1].pName = "main";
    // The stride is in bytes, and all attributes come from this one interleaved buffer.
    VkVertexInputBindingDescription vertexBinding{0, r.vertexStride, VK_VERTEX_INPUT_RATE_VERTEX};
    std::vector<VkVertexInputAttributeDescription> attributes;
    static constexpr VkFormat kFloatFormats[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                                 VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    // The component count picks the format at count minus one, so 3 gives R32G32B32. It must lie
    // between 1 and 4, because the table has four entries.
    for (const auto& a : r.attributes)
        attributes.push_back({a.location, 0, kFloatFormats[a.components - 1], a.offset});
    VkPipelineVertexInputStateCreateInfo vertexInput{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &vertexBinding;
    vertexInput.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // With a positive height, clip-space y of -1 maps to the top row, so the corner (-1, -1) ends
    // up at the first returned pixel.
    VkViewport viewport{0.0f, 0.0f, float(r.width), float(r.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {r.width, r.height}};
    VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding order of the vertices does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays off, so a fragment replaces what was there. The mask must be set because zero
    // would write no channel at all.
    VkPipelineColorBlendAttachmentState blendAttachment{};
    blendAttachment.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // There is no depth state, as the render pass has no depth attachment; where triangles
    // overlap, the later one shows.
    VkGraphicsPipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &assembly;
    pipelineInfo.pViewportState = &viewportState;
    pipelineInfo.pRasterizationState = &raster;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pColorBlendState = &blend;
    pipelineInfo.layout = pipelineLayout;
    pipelineInfo.renderPass = renderPass;
    VkPipeline pipeline;
    check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");

    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                    {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    VkDescriptorPool descriptorPool;
    check(vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setInfo.descriptorPool = descriptorPool;
    setInfo.descriptorSetCount = 1;
    setInfo.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    check(vkAllocateDescriptorSets(device, &setInfo, &set), "vkAllocateDescriptorSets");
    // The layout given here must be the one the texture is in when drawn, which the second barrier
    // below establishes.
    VkDescriptorImageInfo imageInfo{sampler, textureView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo uniformInfo{uniforms.buffer, 0, VK_WHOLE_SIZE};
    std::vector<VkWriteDescriptorSet> writes;
    VkWriteDescriptorSet imageWrite{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    imageWrite.dstSet = set;
    imageWrite.dstBinding = r.textureBinding;
    imageWrite.descriptorCount = 1;
    imageWrite.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    imageWrite.pImageInfo = &imageInfo;
    writes.push_back(imageWrite);
    if (!r.uniforms.empty())
    {
        VkWriteDescriptorSet uniformWrite{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        uniformWrite.dstSet = set;
        uniformWrite.dstBinding = 0;
        uniformWrite.descriptorCount = 1;
        uniformWrite.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        uniformWrite.pBufferInfo = &uniformInfo;
        writes.push_back(uniformWrite);
    }
    vkUpdateDescriptorSets(device, uint32_t(writes.size()), writes.data(), 0, nullptr);

    VkCommandBuffer cb = state->begin();
    // The copy overwrites the whole texture, so its previous contents may be discarded and there
    // is no earlier access to wait for.
    barrier(cb, texture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The zero row length and image height mean tightly packed rows, so a 2 by 2 texture reads 16
    // bytes from the staging buffer.
    VkBufferImageCopy upload{};
    upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    upload.imageExtent = {r.textureWidth, r.textureHeight, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
    // Makes the copied texels visible to the fragment shader and keeps it from sampling before the
    // copy is done.
    barrier(cb, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Pixels that no triangle covers come back as four zero bytes.
    VkClearValue clear{};
    VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    passBegin.renderPass = renderPass;
    passBegin.framebuffer = framebuffer;
    passBegin.renderArea = scissor;
    passBegin.clearValueCount = 1;
    passBegin.pClearValues = &clear;
    vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &set, 0, nullptr);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &offset);
    // The vertex count comes from the request and is not checked against the vertex data, so count
    // times stride must fit in vertices. Every three vertices form a triangle, and a leftover one
    // or two draw nothing.
    vkCmdDraw(cb, r.vertexCount, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    VkBufferImageCopy download{};
    download.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    download.imageExtent = {r.width, r.height, 1};
    vkCmdCopyImageToBuffer(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &download);
    state->submit(cb);

    // Must follow submit, and must come before readback is destroyed below.
    std::vector<uint8_t> pixels = state->readBuffer(readback, size_t(r.width) * r.height * 4);

    vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyShaderModule(device, vertexModule, nullptr);
    vkDestroyShaderModule(device, fragmentModule, nullptr);
    vkDestroyFramebuffer(device, framebuffer, nullptr);
    vkDestroyRenderPass(device, renderPass, nullptr);
    vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    vkDestroySampler(device, sampler, nullptr);
    if (!r.uniforms.empty())
        state->destroy(uniforms);
    state->destroy(vertices);
    state->destroy(readback);
    state->destroy(staging);
    // Views go before the images they refer to, and images before the memory bound to them.
    vkDestroyImageView(device, textureView, nullptr);
    vkDestroyImageView(device, targetView, nullptr);
    vkDestroyImage(device, texture, nullptr);
    vkDestroyImage(device, target, nullptr);
    vkFreeMemory(device, textureMemory, nullptr);
    vkFreeMemory(device, targetMemory, nullptr);
    return pixels;
}
} // namespace kesp::GPU::Testing
