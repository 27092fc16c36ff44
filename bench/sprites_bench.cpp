// 10,000 sprites a frame drawn off screen on lavapipe by the sprite renderer, against the same draw made in
// raw Vulkan (one pipeline, one instance buffer written each frame, one instanced draw, a fence), in the
// same run. Both wait for each frame to finish.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/sprites/sprite_renderer.h"

#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace
{
// Sprites per frame on both sides. It also sizes the raw side's instance buffer and scales the
// rate counters.
constexpr int sprites = 10000;
// Width and height of the square target in pixels. The raw side also uses it for the viewport, the
// scissor and the shader's screen size.
constexpr uint32_t side = 1024;

// Spreads the 8 by 8 sprites in a fixed pattern, the same on both sides. Sprite 30 lands at 1110 %
// 1016 = 94 and 2730 % 1016 = 698. The largest coordinate is 1015, so a sprite ends at 1023 at
// most and stays inside the target.
kesp::Sprites::SpriteInstance sprite(int i)
{
    const float x = float((i * 37) % (side - 8)), y = float((i * 91) % (side - 8));
    return kesp::Sprites::SpriteInstance::rectangle(x, y, 8, 8, 0.75f);
}

// A 16 by 16 image with four bytes per pixel, 1024 bytes in all, used by both sides. The cast
// wraps at 256, so byte 20 is 260 - 256 = 4.
std::vector<uint8_t> texels()
{
    std::vector<uint8_t> out(16 * 16 * 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 13);
    return out;
}

// Draws through the library's renderer. Device, textures and renderer are set up before timing,
// and the lambda then makes one complete frame per call.
void SpriteRenderer(benchmark::State& state)
{
    auto& device = kesp::GPU::Device::shared();
    kesp::GPU::TextureDescriptor d;
    d.width = d.height = side;
    d.renderTarget = true;
    kesp::GPU::Texture target(device, d, nullptr);
    // The descriptor is reused for the small source image, so the size and the render target flag
    // from the first texture have to be reset.
    d.width = d.height = 16;
    d.renderTarget = false;
    const auto pixels = texels();
    kesp::GPU::Texture image(device, d, pixels.data());
    kesp::Sprites::SpriteRenderer renderer(1, kesp::GPU::TargetFormat::RGBA8Unorm, {float(side), float(side)});
    // Nothing here ends the pass or the frame explicitly. Both finish in their destructors when
    // the lambda returns, and the reverse order of declaration closes the pass before the frame.
    auto frame = [&] {
        kesp::GPU::Frame frame(device, kesp::GPU::OffscreenTarget{target, {}, {}}, 1.0f);
        auto pass = frame.beginRenderPass({});
        renderer.begin(pass);
        for (int i = 0; i < sprites; ++i)
            renderer.add(image, {}) = sprite(i);
    };
    frame(); // builds the program and its pipeline, as the raw side does before timing
    frame(); // and lets the upload rings reach their steady size
    // Read after the two warm-up frames, so the allocations counter covers the timed frames and
    // leaves out set-up.
    const uint64_t allocationsBefore = device.memoryAllocationCount();
    for (auto _ : state)
        frame();
    // kIsRate divides the total by the measured time. 100 iterations in 2 seconds would show as
    // 500,000 sprites per second.
    state.counters["sprites/s"] = benchmark::Counter(double(state.iterations()) * sprites, benchmark::Counter::kIsRate);
    state.counters["allocations"] = double(device.memoryAllocationCount() - allocationsBefore);
}
// Real time, because the software rasteriser does its work on other threads while this one waits;
// CPU time of this thread would miss most of it.
BENCHMARK(SpriteRenderer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Turns any result but VK_SUCCESS into an exception that names the failed call. RawVulkan catches
// it and reports the benchmark as skipped.
void check(VkResult result, const char* what)
{
    if (result != VK_SUCCESS)
        throw std::runtime_error(what);
}

// Compiles one GLSL stage to SPIR-V with default options. The library reports the length in bytes,
// while Vulkan wants 32-bit words, hence the division by 4.
std::vector<uint32_t> compile(shaderc_compiler_t compiler, const char* source, shaderc_shader_kind kind)
{
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, source, std::strlen(source), kind, "bench", "main", nullptr);
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success)
        throw std::runtime_error(shaderc_result_get_error_message(result));
    std::vector<uint32_t> words(shaderc_result_get_length(result) / 4);
    // The words are copied out because the bytes belong to the result, which is released next.
    std::memcpy(words.data(), shaderc_result_get_bytes(result), words.size() * 4);
    shaderc_result_release(result);
    return words;
}

// Location 0 comes from the shared quad and 1 to 6 from the instance buffer; the numbers must
// agree with the attributes set up in Raw. A corner between 0 and 1 is stretched along the two
// edges to a pixel position and then mapped to clip space: x = 512 on a 1024 target gives 512 /
// 1024 * 2 - 1 = 0.
const char* vertexSource = R"(#version 450
layout(location = 0) in vec2 corner;
layout(location = 1) in vec2 origin;
layout(location = 2) in vec2 edgeX;
layout(location = 3) in vec2 edgeY;
layout(location = 4) in vec2 uvMin;
layout(location = 5) in vec2 uvMax;
layout(location = 6) in vec4 tint;
layout(push_constant) uniform Screen { vec2 size; } screen;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
void main() {
    vec2 p = origin + corner.x * edgeX + corner.y * edgeY;
    gl_Position = vec4(p.x / screen.size.x * 2.0 - 1.0, p.y / screen.size.y * 2.0 - 1.0, 0.0, 1.0);
    uv = uvMin + corner * (uvMax - uvMin);
    colour = tint;
})";

// Multiplies the texel by the instance's tint. Binding 0 of set 0 is the one image and sampler
// pair that Raw puts in its descriptor set.
const char* fragmentSource = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 result;
void main() { result = texture(image, uv) * colour; })";

// The whole raw-Vulkan side: its own instance and device, a target, a texture, one pipeline.
struct Raw
{
    VkInstance instance{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    VkPhysicalDeviceMemoryProperties memory{};
    // Owns the vertex buffers together with their memory. hostBuffer adds to it and the destructor
    // frees what it holds.
    std::vector<std::pair<VkDeviceMemory, VkBuffer>> buffers;
    VkImage target{}, texture{};
    VkDeviceMemory targetMemory{}, textureMemory{};
    VkImageView targetView{}, textureView{};
    VkSampler sampler{};
    VkRenderPass renderPass{};
    VkFramebuffer framebuffer{};
    VkDescriptorSetLayout setLayout{};
    VkPipelineLayout layout{};
    VkPipeline pipeline{};
    VkDescriptorPool descriptorPool{};
    VkDescriptorSet set{};
    VkCommandPool pool{};
    VkCommandBuffer commands{};
    VkFence fence{};
    // Plain copies of handles owned by the buffers list, so the destructor doesn't destroy them a
    // second time.
    VkBuffer quad{}, instances{};
    // Stays mapped for the life of the object, which lets frame() write instances without mapping
    // again.
    void* instanceMemory = nullptr;

    // Returns the first memory type that the resource permits and that has all requested flags.
    // Bit i of bits stands for type i: with bits 0110 and the flags present on types 0 and 2, the
    // result is 2.
    uint32_t memoryType(uint32_t bits, VkMemoryPropertyFlags flags)
    {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        throw std::runtime_error("no memory type");
    }

    // Makes a separate allocation for each resource, sized by the driver's requirements, which may
    // exceed the size that was asked for. This is enough for the four resources here.
    VkDeviceMemory allocate(VkMemoryRequirements requirements, VkMemoryPropertyFlags flags)
    {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = requirements.size;
        info.memoryTypeIndex = memoryType(requirements.memoryTypeBits, flags);
        VkDeviceMemory out;
        check(vkAllocateMemory(device, &info, nullptr, &out), "vkAllocateMemory");
        return out;
    }

    // Creates a vertex buffer that the CPU can write and leaves it mapped. The caller gets the
    // pointer through mapped, while the buffers list takes ownership.
    VkBuffer hostBuffer(VkDeviceSize size, void** mapped)
    {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        VkBuffer buffer;
        check(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, buffer, &requirements);
        // Host-coherent memory needs no explicit flush after a write, so the pointer can be
        // written like ordinary memory before a submit.
        VkDeviceMemory mem = allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkBindBufferMemory(device, buffer, mem, 0);
        vkMapMemory(device, mem, 0, size, 0, mapped);
        buffers.push_back({mem, buffer});
        return buffer;
    }

    // Creates a square RGBA image with its own memory and a view over its single level. The image
    // is returned, and memory and view come back through the last two arguments. The caller's
    // fields own all three.
    VkImage makeImage(uint32_t size, VkImageUsageFlags usage, VkImageTiling tiling, VkImageLayout initial,
                      VkMemoryPropertyFlags flags, VkDeviceMemory& mem, VkImageView& view)
    {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {size, size, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = tiling;
        info.usage = usage;
        info.initialLayout = initial;
        VkImage image;
        check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage");
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(device, image, &requirements);
        mem = allocate(requirements, flags);
        // Memory must be bound before the view is created, since a view needs an image that is
        // already backed.
        vkBindImageMemory(device, image, mem, 0);
        VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        viewInfo.image = image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        check(vkCreateImageView(device, &viewInfo, nullptr, &view), "vkCreateImageView");
        return image;
    }

    // Wraps SPIR-V words in a module. codeSize is in bytes, so the word count is multiplied by 4.
    VkShaderModule module(const std::vector<uint32_t>& words)
    {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = words.size() * 4;
        info.pCode = words.data();
        VkShaderModule out;
        check(vkCreateShaderModule(device, &info, nullptr, &out), "vkCreateShaderModule");
        return out;
    }

    // Builds everything that doesn't change between frames, in order of dependence: device,
    // images, render pass, descriptors, pipeline, buffers and finally commands. The texture's
    // layout change comes last because it needs the command buffer, the fence and the queue.
    Raw()
    {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instanceInfo.pApplicationInfo = &app;
        check(vkCreateInstance(&instanceInfo, nullptr, &instance), "vkCreateInstance");
        // Asks for one device and takes the first one listed. The call lowers count to 0 when
        // there is none.
        uint32_t count = 1;
        vkEnumeratePhysicalDevices(instance, &count, &physical);
        if (count == 0)
            throw std::runtime_error("no Vulkan device");
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
        // Picks the first queue family that supports graphics. The same index is later used for
        // the command pool, which must match the queue that receives its buffers.
        uint32_t family = 0;
        while (family < families && !(properties[family].queueFlags & VK_QUEUE_GRAPHICS_BIT))
            ++family;
        const float priority = 1;
        VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queueInfo.queueFamilyIndex = family;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // No extensions are requested. Drawing goes to an image of our own, so no surface or
        // swapchain is needed.
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        check(vkCreateDevice(physical, &deviceInfo, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, family, 0, &queue);

        // The target is written and kept by the GPU alone, so it can use optimal tiling in
        // device-local memory.
        target = makeImage(side, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_TILING_OPTIMAL,
                           VK_IMAGE_LAYOUT_UNDEFINED, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, targetMemory, targetView);
        // Linear tiling in host-visible memory lets the CPU write the texels directly, without a
        // staging buffer and copy. The preinitialised layout is what preserves those writes until
        // the layout change.
        texture = makeImage(16, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_LINEAR, VK_IMAGE_LAYOUT_PREINITIALIZED,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                            textureMemory, textureView);
        {
            // The driver may pad the rows of a linear image, so its offset and row pitch have to
            // be asked for.
            VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
            VkSubresourceLayout layoutOf;
            vkGetImageSubresourceLayout(device, texture, &subresource, &layoutOf);
            void* mapped = nullptr;
            vkMapMemory(device, textureMemory, 0, VK_WHOLE_SIZE, 0, &mapped);
            const auto pixels = texels();
            // Each source row is 16 pixels of 4 bytes, 64 in all. With a row pitch of 256, row 3
            // would be read from byte 192 and written 768 bytes past the image's offset.
            for (int row = 0; row < 16; ++row)
                std::memcpy(static_cast<uint8_t*>(mapped) + layoutOf.offset + row * layoutOf.rowPitch,
                            pixels.data() + row * 64, 64);
            vkUnmapMemory(device, textureMemory);
        }
        VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_NEAREST;
        samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        check(vkCreateSampler(device, &samplerInfo, nullptr, &sampler), "vkCreateSampler");

        VkAttachmentDescription attachment{};
        attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        // The target is cleared at the start of each frame, so its old contents don't matter. That
        // is why the initial layout can be undefined and no separate transition of the target is
        // recorded.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        passInfo.attachmentCount = 1;
        passInfo.pAttachments = &attachment;
        passInfo.subpassCount = 1;
        passInfo.pSubpasses = &subpass;
        check(vkCreateRenderPass(device, &passInfo, nullptr, &renderPass), "vkCreateRenderPass");
        // Ties the target's view to the render pass. The size has to fit the image, so it uses the
        // same constant.
        VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        framebufferInfo.renderPass = renderPass;
        framebufferInfo.attachmentCount = 1;
        framebufferInfo.pAttachments = &targetView;
        framebufferInfo.width = framebufferInfo.height = side;
        framebufferInfo.layers = 1;
        check(vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer), "vkCreateFramebuffer");

        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        setInfo.bindingCount = 1;
        setInfo.pBindings = &binding;
        check(vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout), "vkCreateDescriptorSetLayout");
        // Eight bytes hold the two floats of the screen size in the vertex shader. frame() pushes
        // the same range.
        VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
        VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &push;
        check(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout), "vkCreatePipelineLayout");

        // Room for exactly the one set and one image descriptor that are allocated below. The set
        // is written once and reused by all frames.
        VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &poolSize;
        check(vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool), "vkCreateDescriptorPool");
        VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        allocateInfo.descriptorPool = descriptorPool;
        allocateInfo.descriptorSetCount = 1;
        allocateInfo.pSetLayouts = &setLayout;
        check(vkAllocateDescriptorSets(device, &allocateInfo, &set), "vkAllocateDescriptorSets");
        // Names the layout the texture will have when it is drawn. textureToGeneral must therefore
        // have run before the first frame.
        VkDescriptorImageInfo imageInfo{sampler, textureView, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &imageInfo;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

        shaderc_compiler_t compiler = shaderc_compiler_initialize();
        const VkShaderModule vertex = module(compile(compiler, vertexSource, shaderc_vertex_shader));
        const VkShaderModule fragment = module(compile(compiler, fragmentSource, shaderc_fragment_shader));
        // The compiler can go here because compile returned copies of the words.
        shaderc_compiler_release(compiler);
        VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                     {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vertex;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fragment;
        stages[1].pName = "main";
        // Binding 0 advances per vertex by one corner, two floats. Binding 1 advances per sprite
        // by 56 bytes: five pairs of floats take 40 and the tint 16. frame() fills that buffer
        // with SpriteInstance objects, so a change to that type's layout must be repeated here.
        const VkVertexInputBindingDescription bindings[2] = {{0, 8, VK_VERTEX_INPUT_RATE_VERTEX},
                                                             {1, 56, VK_VERTEX_INPUT_RATE_INSTANCE}};
        // Location 0 is the corner. The loop adds locations 1 to 5 at offsets 0, 8, 16, 24 and 32,
        // and the tint follows at 40.
        VkVertexInputAttributeDescription attributes[7] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}};
        for (uint32_t i = 0; i < 5; ++i)
            attributes[i + 1] = {i + 1, 1, VK_FORMAT_R32G32_SFLOAT, i * 8};
        attributes[6] = {6, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 40};
        VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vertexInput.vertexBindingDescriptionCount = 2;
        vertexInput.pVertexBindingDescriptions = bindings;
        vertexInput.vertexAttributeDescriptionCount = 7;
        vertexInput.pVertexAttributeDescriptions = attributes;
        VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // Viewport and scissor are fixed in the pipeline, so frames don't set them. A different
        // target size would need a new pipeline.
        VkViewport viewport{0, 0, float(side), float(side), 0, 1};
        VkRect2D scissor{{0, 0}, {side, side}};
        VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewportState.viewportCount = viewportState.scissorCount = 1;
        viewportState.pViewports = &viewport;
        viewportState.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // No culling, so the winding of the quad's triangles has no influence on what is drawn.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blend{};
        // Ordinary alpha blending: a source value of 1.0 with alpha 0.5 over 0 gives 0.5. The
        // order of the sprites therefore affects overlapping pixels.
        blend.blendEnable = VK_TRUE;
        blend.srcColorBlendFactor = blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blendState{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blendState.attachmentCount = 1;
        blendState.pAttachments = &blend;
        // Depth and stencil state stay null, which is allowed because the render pass has no such
        // attachment.
        VkGraphicsPipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        pipelineInfo.stageCount = 2;
        pipelineInfo.pStages = stages;
        pipelineInfo.pVertexInputState = &vertexInput;
        pipelineInfo.pInputAssemblyState = &assembly;
        pipelineInfo.pViewportState = &viewportState;
        pipelineInfo.pRasterizationState = &raster;
        pipelineInfo.pMultisampleState = &multisample;
        pipelineInfo.pColorBlendState = &blendState;
        pipelineInfo.layout = layout;
        pipelineInfo.renderPass = renderPass;
        check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline),
              "vkCreateGraphicsPipelines");
        // The modules are needed only while the pipeline is being created.
        vkDestroyShaderModule(device, vertex, nullptr);
        vkDestroyShaderModule(device, fragment, nullptr);

        void* quadMemory = nullptr;
        // Six corners of two floats are 48 bytes. They form two triangles that share the diagonal
        // from (0,0) to (1,1) and cover the unit square.
        quad = hostBuffer(48, &quadMemory);
        const float corners[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
        std::memcpy(quadMemory, corners, sizeof corners);
        // 10,000 instances of 56 bytes, 560,000 bytes. One copy is enough because each frame is
        // finished before the next one writes.
        instances = hostBuffer(VkDeviceSize(sprites) * 56, &instanceMemory);

        VkCommandPoolCreateInfo poolCreate{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Needed for resetting the single command buffer on its own, as frame() does each time
        // before recording.
        poolCreate.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolCreate.queueFamilyIndex = family;
        check(vkCreateCommandPool(device, &poolCreate, nullptr, &pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        commandInfo.commandPool = pool;
        commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        commandInfo.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device, &commandInfo, &commands), "vkAllocateCommandBuffers");
        // Created unsignalled, since the first use is a submit, which requires that state.
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        check(vkCreateFence(device, &fenceInfo, nullptr, &fence), "vkCreateFence");
        textureToGeneral();
    }

    // Moves the texture out of the preinitialised layout once, at the end of construction. The
    // barrier makes the CPU's texel writes available to fragment shader reads.
    void textureToGeneral()
    {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(commands, &begin);
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        // Must name the layout the image was created with. Giving undefined here would allow the
        // driver to discard the texels.
        barrier.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = texture;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        vkEndCommandBuffer(commands);
        submitAndWait();
    }

    // Sends the one command buffer and blocks until the GPU is done. Set-up and frames both rely
    // on this: after the return, the command buffer and the instance memory may be reused.
    void submitAndWait()
    {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands;
        check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
        vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        // Reset after the wait so that the next submit finds the fence unsignalled. Otherwise that
        // submit would break its precondition.
        vkResetFences(device, 1, &fence);
    }

    // Writes all instances, records the commands anew and waits for completion. This is the same
    // per-frame work as the renderer's side, so both timings include filling the sprites.
    void frame()
    {
        // Writes straight into mapped memory. The previous frame has been waited for, so the GPU
        // no longer reads it, and the submit makes the new contents visible to it.
        auto* out = static_cast<kesp::Sprites::SpriteInstance*>(instanceMemory);
        for (int i = 0; i < sprites; ++i)
            out[i] = sprite(i);
        vkResetCommandBuffer(commands, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(commands, &begin);
        // Zero-initialised, so the target is cleared to transparent black.
        VkClearValue clear{};
        VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        passBegin.renderPass = renderPass;
        passBegin.framebuffer = framebuffer;
        passBegin.renderArea = {{0, 0}, {side, side}};
        passBegin.clearValueCount = 1;
        passBegin.pClearValues = &clear;
        vkCmdBeginRenderPass(commands, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        const float screen[2] = {float(side), float(side)};
        vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, screen);
        // The array order is the binding number: the quad is binding 0 and the instances are
        // binding 1, as in the pipeline's vertex input.
        const VkBuffer vertexBuffers[2] = {quad, instances};
        const VkDeviceSize offsets[2] = {0, 0};
        vkCmdBindVertexBuffers(commands, 0, 2, vertexBuffers, offsets);
        // Six vertices for each of 10,000 instances, 60,000 vertex shader inputs in one draw call.
        vkCmdDraw(commands, 6, sprites, 0, 0);
        vkCmdEndRenderPass(commands);
        vkEndCommandBuffer(commands);
        submitAndWait();
    }

    // Releases in an order Vulkan accepts: views before their images, images before their memory,
    // the device after all its objects and the instance last. The command buffer and the
    // descriptor set go with their pools, and freeing mapped memory also unmaps it.
    ~Raw()
    {
        // Objects may not be destroyed while the GPU still uses them, so the device has to be idle
        // first.
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        for (auto& [mem, buffer] : buffers)
        {
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, mem, nullptr);
        }
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyDescriptorPool(device, descriptorPool, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
        vkDestroyFramebuffer(device, framebuffer, nullptr);
        vkDestroyRenderPass(device, renderPass, nullptr);
        vkDestroySampler(device, sampler, nullptr);
        vkDestroyImageView(device, targetView, nullptr);
        vkDestroyImageView(device, textureView, nullptr);
        vkDestroyImage(device, target, nullptr);
        vkDestroyImage(device, texture, nullptr);
        vkFreeMemory(device, targetMemory, nullptr);
        vkFreeMemory(device, textureMemory, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }
};

// Set-up and the first frame run before the timed loop, and raw is destroyed after it, so neither
// counts. A failed check during set-up or drawing ends up in the catch and is reported as a
// skipped benchmark.
void RawVulkan(benchmark::State& state)
{
    try
    {
        Raw raw;
        raw.frame(); // the driver finishes the pipeline on its first draw
        for (auto _ : state)
            raw.frame();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    // Computed in the same way as on the renderer's side, so the two rates can be compared
    // directly.
    state.counters["sprites/s"] = benchmark::Counter(double(state.iterations()) * sprites, benchmark::Counter::kIsRate);
}
BENCHMARK(RawVulkan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
} // namespace
