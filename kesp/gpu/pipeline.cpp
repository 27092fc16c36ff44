/*
 * Builds Vulkan render and compute pipelines from a shader library's SPIR-V and a plain
 * description. Both kinds take the same path: check the input, derive the descriptor and pipeline
 * layouts from the shaders, pack the override constants, wrap the code in modules, and create the
 * pipeline. The description's numeric codes go through tables and switches that have a fallback
 * for unknown values. A failure throws nothing here: it leaves an object whose isValid is false,
 * in several cases with a log message.
 */
#include "kesp/gpu/pipeline.h"

#include "kesp/gpu/shader_library.h"
#include "kesp/gpu/vulkan_internal.h"

#include <cstring>

namespace kesp::GPU
{
namespace
{
// The position in this table is the format code used by vertex attributes, so the order is fixed:
// code 4 is R8G8B8A8_UNORM and code 31 the packed 10-bit format. The assertion below checks the
// length only, so a swap of two entries would go unnoticed.
constexpr VkFormat vertexFormats[] = {
    VK_FORMAT_R32_SFLOAT,          VK_FORMAT_R32G32_SFLOAT,       VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM,      VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16_SNORM,        VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R8_UINT,             VK_FORMAT_R8G8_UINT,           VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8_UNORM,            VK_FORMAT_R8G8_UNORM,          VK_FORMAT_R8_SINT,
    VK_FORMAT_R8G8_SINT,           VK_FORMAT_R8G8B8A8_SINT,       VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8G8_SNORM,          VK_FORMAT_R8G8B8A8_SNORM,      VK_FORMAT_R16_UINT,
    VK_FORMAT_R16G16_UINT,         VK_FORMAT_R16G16B16A16_UINT,   VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16G16_UNORM,        VK_FORMAT_R16G16B16A16_UNORM,  VK_FORMAT_R16_SINT,
    VK_FORMAT_R16G16_SINT,         VK_FORMAT_R16G16B16A16_SINT,   VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_SFLOAT,          VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_R32_UINT,
    VK_FORMAT_R32G32_UINT,         VK_FORMAT_R32G32B32_UINT,      VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R32_SINT,            VK_FORMAT_R32G32_SINT,         VK_FORMAT_R32G32B32_SINT,
    VK_FORMAT_R32G32B32A32_SINT,
};
static_assert(sizeof(vertexFormats) / sizeof(vertexFormats[0]) == 40);

// Indexed by target format code, 0 to 34. isIntegerTarget relies on this order: the integer
// formats are entry 11 and everything from 18 on. A new entry has to respect that and also the
// bound in targetPixelFormat.
constexpr PixelFormat targetFormats[] = {
    PixelFormat::BGRA8Unorm,  PixelFormat::RGBA8Unorm,      PixelFormat::RGBA16Float, PixelFormat::RGBA32Float,
    PixelFormat::R32Float,    PixelFormat::R8Unorm,         PixelFormat::RG8Unorm,    PixelFormat::R16Float,
    PixelFormat::RG16Float,   PixelFormat::RG32Float,       PixelFormat::R16Unorm,    PixelFormat::R32Uint,
    PixelFormat::RGBA8Unorm_sRGB, PixelFormat::BGRA8Unorm_sRGB, PixelFormat::RG16Unorm, PixelFormat::RGBA16Unorm,
    PixelFormat::RGB10A2Unorm, PixelFormat::RG11B10Float,   PixelFormat::R8Uint,      PixelFormat::RG8Uint,
    PixelFormat::RGBA8Uint,   PixelFormat::R16Uint,         PixelFormat::RG16Uint,    PixelFormat::RGBA16Uint,
    PixelFormat::RG32Uint,    PixelFormat::RGBA32Uint,      PixelFormat::R8Sint,      PixelFormat::RG8Sint,
    PixelFormat::RGBA8Sint,   PixelFormat::R16Sint,         PixelFormat::RG16Sint,    PixelFormat::RGBA16Sint,
    PixelFormat::R32Sint,     PixelFormat::RG32Sint,        PixelFormat::RGBA32Sint,
};

VkBlendFactor blendFactor(int32_t code)
{
    static constexpr VkBlendFactor factors[] = {
        VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,       VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE};
    // Unknown codes fall back to a factor of one. The codes used by blendPreset read here as 1 for
    // one, 4 for source alpha and 5 for one minus source alpha.
    return code >= 0 && code <= 10 ? factors[code] : VK_BLEND_FACTOR_ONE;
}

VkBlendOp blendOperation(int32_t code)
{
    // Code 0 and unknown codes both mean add.
    switch (code)
    {
    case 1: return VK_BLEND_OP_SUBTRACT;
    case 2: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 3: return VK_BLEND_OP_MIN;
    case 4: return VK_BLEND_OP_MAX;
    default: return VK_BLEND_OP_ADD;
    }
}

// The codes order the functions differently from Vulkan (less-or-equal is 2, equal 3).
VkCompareOp compareOperation(int32_t code)
{
    static constexpr VkCompareOp ops[] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_LESS,
                                          VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_EQUAL,
                                          VK_COMPARE_OP_NOT_EQUAL,     VK_COMPARE_OP_GREATER_OR_EQUAL,
                                          VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_ALWAYS};
    // An unknown code falls back to less-or-equal, which is code 2.
    return code >= 0 && code <= 7 ? ops[code] : VK_COMPARE_OP_LESS_OR_EQUAL;
}

VkStencilOp stencilOperation(int32_t code)
{
    static constexpr VkStencilOp ops[] = {VK_STENCIL_OP_KEEP,
                                          VK_STENCIL_OP_ZERO,
                                          VK_STENCIL_OP_REPLACE,
                                          VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                                          VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                          VK_STENCIL_OP_INVERT,
                                          VK_STENCIL_OP_INCREMENT_AND_WRAP,
                                          VK_STENCIL_OP_DECREMENT_AND_WRAP};
    return code >= 0 && code <= 7 ? ops[code] : VK_STENCIL_OP_KEEP;
}

VkStencilOpState stencilState(const StencilFace& face, uint8_t readMask, uint8_t writeMask)
{
    // The members are filled by position, and Vulkan puts the pass operation before the depth-fail
    // one. Swapping them would compile without complaint.
    return {stencilOperation(face.stencilFail), stencilOperation(face.pass), stencilOperation(face.depthFail),
            compareOperation(face.compare), readMask, writeMask, 0};
}

bool isIntegerTarget(int32_t format)
{
    // Blending is not defined for integer formats, so the render pipeline uses this to turn it
    // off. Code 11 stands apart from the run that begins at 18 with R8Uint and ends at 34 with
    // RGBA32Sint.
    return format == TargetFormat::R32Uint || (format >= 18 && format <= 34);
}

// The specialisation data of the resolved constants; every value takes 4 bytes but halves, which take 2.
struct Specialisation
{
    std::vector<VkSpecializationMapEntry> entries;
    std::vector<uint8_t> data;
    // Points into the two vectors of this same object. It must therefore not be copied or moved
    // once built, and it has to stay alive until the pipeline has been created.
    VkSpecializationInfo info{};

    explicit Specialisation(const std::vector<OverrideConstant>& constants)
    {
        for (const auto& c : constants)
        {
            // Constants of a kind above 4 are left out, so the shader keeps its own default for
            // them.
            if (c.kind > 4)
                continue;
            const uint32_t offset = uint32_t(data.size());
            if (c.kind == 4)
            {
                const uint16_t bits = c.asHalfBits();
                data.resize(offset + 2);
                std::memcpy(data.data() + offset, &bits, 2);
                entries.push_back({c.id, offset, 2});
            }
            else
            {
                // A boolean is passed as a full 32-bit 0 or 1, as Vulkan expects. The other 4-byte
                // kinds pass their bits unchanged.
                const uint32_t bits = c.kind == 0 ? uint32_t(c.asBool()) : c.bits;
                data.resize(offset + 4);
                std::memcpy(data.data() + offset, &bits, 4);
                entries.push_back({c.id, offset, 4});
            }
            // Rounds the size up to a multiple of 4, so the value after a half is aligned again. A
            // half at offset 0 leaves 2 bytes, which become (2 + 3) / 4 * 4 = 4, and the next
            // value starts at 4. A size of 4 stays 4.
            data.resize((data.size() + 3) / 4 * 4);
        }
        // The pointers are taken after the loop, because growing the vectors can move their
        // storage.
        info.mapEntryCount = uint32_t(entries.size());
        info.pMapEntries = entries.data();
        info.dataSize = data.size();
        info.pData = data.data();
    }
};

VkShaderModule makeModule(VkDevice device, const std::vector<uint32_t>& words)
{
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the vector counts 32-bit words.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return module;
}

// The push-descriptor layout of the stages' declared descriptors; false when the driver refuses it.
bool makeLayout(PipelineNative& p, const std::vector<std::pair<VkShaderStageFlags, const std::vector<uint32_t>*>>& stages)
{
    // The stages add to one shared list, because the whole pipeline uses a single descriptor set.
    // Code that can't be reflected fails the layout.
    for (const auto& [stage, words] : stages)
        if (!reflectDescriptors(*words, stage, p.descriptors))
            return false;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& use : p.descriptors)
        bindings.push_back({use.binding, use.type, 1, use.stages, nullptr});
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors are written straight into the command buffer when drawing, so no descriptor
    // pool or allocated set is needed. Each binding holds exactly one descriptor.
    setInfo.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    setInfo.bindingCount = uint32_t(bindings.size());
    setInfo.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(p.device->device, &setInfo, nullptr, &p.setLayout) != VK_SUCCESS)
        return false;
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &p.setLayout;
    return vkCreatePipelineLayout(p.device->device, &layoutInfo, nullptr, &p.layout) == VK_SUCCESS;
}
} // namespace

PixelFormat targetPixelFormat(int32_t targetFormat)
{
    // The upper bound is the last index of targetFormats. Codes outside the table read as
    // RGBA8Unorm.
    return targetFormat >= 0 && targetFormat <= 34 ? targetFormats[targetFormat] : PixelFormat::RGBA8Unorm;
}

BlendState blendPreset(int32_t blendMode)
{
    // The numbers are the codes of blendFactor and blendOperation. Modes 1 and 2 both blend colour
    // by source alpha and differ in how alpha builds up: alpha 0.5 drawn over 0.5 gives 0.25 +
    // 0.25 = 0.5 in mode 1 and 0.5 + 0.25 = 0.75 in mode 2. Mode 3 adds the source, weighted by
    // its alpha, to the target. Other modes leave blending off.
    switch (blendMode)
    {
    case 1: return {true, 4, 5, 0, 4, 5, 0};
    case 2: return {true, 4, 5, 0, 1, 5, 0};
    case 3: return {true, 4, 1, 0, 1, 1, 0};
    default: return {};
    }
}

bool sameConstants(const std::vector<OverrideConstant>& a, const std::vector<OverrideConstant>& b)
{
    // The order counts: the same constants in another sequence are taken as different. Values are
    // compared by their stored bits, not as numbers of their kind.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].kind != b[i].kind || a[i].bits != b[i].bits)
            return false;
    return true;
}

RenderPipeline::RenderPipeline(Device& device, const PipelineDescription& d)
{
    auto n = std::make_shared<Native>();
    n->primitive = d.primitive;
    n->cullMode = d.cullMode;
    n->winding = d.winding;
    // The bias is kept only with a depth test. Without one the fields keep their defaults, and the
    // rasterizer state below reads them from here, so both agree.
    if (d.depthTest && (d.depthBias != 0 || d.slopeScale != 0))
    {
        n->depthBias = d.depthBias;
        n->slopeScale = d.slopeScale;
        n->depthBiasClamp = d.depthBiasClamp;
    }
    // Set before the checks, so the drawing state is there even if building fails. What marks
    // success is the pipeline inside it, assigned on the last line.
    native = n;
    const auto dev = deviceNative(device);
    if (!dev || !d.library || !d.library->isValid())
        return;
    const ShaderLibrary& library = *d.library;
    if (!library.hasStage(ShaderStage::vertex))
    {
        gpuLog("kesp: no vertex function named " + library.vertexEntry + " in the library");
        return;
    }
    // An empty fragment name is allowed and gives a pipeline with only a vertex stage. A name that
    // the library can't supply is an error.
    const bool hasFragment = !library.fragmentEntry.empty();
    if (hasFragment && !library.hasStage(ShaderStage::fragment))
    {
        gpuLog("kesp: no fragment function named " + library.fragmentEntry + " in the library");
        return;
    }
    // The description's own target counts as one, so up to seven extra targets fit. Eight extras
    // make 9 and are refused.
    const size_t targetCount = 1 + d.extraTargets.size();
    if (targetCount > 8)
    {
        gpuLog("kesp: a pipeline writing " + std::to_string(targetCount) + " colour targets is refused; the most is " +
               std::to_string(8));
        return;
    }

    auto p = std::make_shared<PipelineNative>();
    p->device = dev;
    // Holds pointers to the library's code, not copies, so the library has to stay alive until the
    // modules are made.
    std::vector<std::pair<VkShaderStageFlags, const std::vector<uint32_t>*>> stages{
        {VK_SHADER_STAGE_VERTEX_BIT, &library.spirv(ShaderStage::vertex)}};
    if (hasFragment)
        stages.emplace_back(VK_SHADER_STAGE_FRAGMENT_BIT, &library.spirv(ShaderStage::fragment));
    if (!makeLayout(*p, stages))
        return;

    // Both stages get the same constants. Vulkan ignores an entry whose id a stage doesn't
    // declare, so they needn't be sorted by stage.
    const Specialisation specialisation(d.overrideConstants);
    VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkPipelineShaderStageCreateInfo stageInfo[2] = {};
    for (size_t i = 0; i < stages.size(); ++i)
    {
        modules[i] = makeModule(dev->device, *stages[i].second);
        stageInfo[i] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stageInfo[i].stage = VkShaderStageFlagBits(stages[i].first);
        stageInfo[i].module = modules[i];
        // The entry point inside the SPIR-V is main, whatever names the library carries. Those
        // names serve the checks and messages above.
        stageInfo[i].pName = "main";
        stageInfo[i].pSpecializationInfo = &specialisation.info;
    }

    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> bindings;
    for (size_t i = 0; i < d.attributes.size(); ++i)
    {
        const auto& a = d.attributes[i];
        // An attribute's place in the list is its shader location. Format codes from 40 up lie
        // outside the table and are read as three floats.
        attributes.push_back({uint32_t(i), a.buffer, a.format < 40 ? vertexFormats[a.format] : VK_FORMAT_R32G32B32_SFLOAT,
                              a.offset});
    }
    // Without attributes no buffer is bound, and the vertex shader has to produce its vertices by
    // itself. With attributes but no layouts, a single buffer at binding 0 advances per vertex by
    // vertexStride.
    if (!d.attributes.empty())
    {
        if (d.layouts.empty())
            bindings.push_back({0, uint32_t(d.vertexStride), VK_VERTEX_INPUT_RATE_VERTEX});
        else
            for (size_t i = 0; i < d.layouts.size(); ++i)
                bindings.push_back({uint32_t(i), d.layouts[i].stride,
                                    d.layouts[i].step == 1 ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
    }
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = uint32_t(bindings.size());
    vertexInput.pVertexBindingDescriptions = bindings.data();
    vertexInput.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // The topology is also a dynamic state, so what counts here is its class: lines for 2 and 3,
    // points for 4, triangles for the rest. The exact form within the class can be chosen when
    // drawing.
    assembly.topology = d.primitive == 2 || d.primitive == 3 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                        : d.primitive == 4                    ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                                              : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.lineWidth = 1.0f;
    // Whether bias applies is fixed in the pipeline, while its amounts are dynamic and come from
    // the values kept in n.
    raster.depthBiasEnable = n->depthBias != 0 || n->slopeScale != 0;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Vulkan's sample flags have the value of the count they name, so 4 converts directly. Zero
    // and negative counts become 1.
    multisample.rasterizationSamples = VkSampleCountFlagBits(d.sampleCount > 1 ? d.sampleCount : 1);
    VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depthStencil.depthTestEnable = d.depthTest;
    // Writing depth needs the test switched on as well, so depthWrite alone has no effect.
    depthStencil.depthWriteEnable = d.depthTest && d.depthWrite;
    depthStencil.depthCompareOp = d.depthTest ? compareOperation(d.depthCompare) : VK_COMPARE_OP_ALWAYS;
    depthStencil.stencilTestEnable = d.stencil;
    depthStencil.front = stencilState(d.frontStencil, d.stencilReadMask, d.stencilWriteMask);
    depthStencil.back = stencilState(d.backStencil, d.stencilReadMask, d.stencilWriteMask);

    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> colourFormats;
    for (size_t i = 0; i < targetCount; ++i)
    {
        // Target 0 is described by fields of the description itself. Target i takes entry i - 1 of
        // the extra targets.
        PipelineTarget t = i == 0 ? PipelineTarget{d.format, d.blendMode, d.customBlend, d.useCustomBlend, d.writeMask}
                                  : d.extraTargets[i - 1];
        // With no fragment stage there is no colour to write, so blending and all four channels
        // are turned off. The format stays, because it must still match the attachment.
        if (!hasFragment)
            t = {t.format, 0, {}, false, {false, false, false, false}};
        colourFormats.push_back(vulkanFormat(targetPixelFormat(t.format)));
        // An integer target overrides the rest and gets no blending. Otherwise a custom state wins
        // over the preset.
        BlendState b = isIntegerTarget(t.format) ? BlendState{} : t.useCustomBlend ? t.customBlend : blendPreset(t.blendMode);
        VkPipelineColorBlendAttachmentState s{};
        if (b.enabled)
        {
            s.blendEnable = VK_TRUE;
            s.srcColorBlendFactor = blendFactor(b.sourceRGB);
            s.dstColorBlendFactor = blendFactor(b.destinationRGB);
            s.colorBlendOp = blendOperation(b.rgbOperation);
            s.srcAlphaBlendFactor = blendFactor(b.sourceAlpha);
            s.dstAlphaBlendFactor = blendFactor(b.destinationAlpha);
            s.alphaBlendOp = blendOperation(b.alphaOperation);
        }
        s.colorWriteMask = (t.writeMask[0] ? VK_COLOR_COMPONENT_R_BIT : 0) | (t.writeMask[1] ? VK_COLOR_COMPONENT_G_BIT : 0) |
                           (t.writeMask[2] ? VK_COLOR_COMPONENT_B_BIT : 0) | (t.writeMask[3] ? VK_COLOR_COMPONENT_A_BIT : 0);
        blends.push_back(s);
    }
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = uint32_t(blends.size());
    blend.pAttachments = blends.data();

    // These have to be set in the command buffer before drawing. That is why cull mode, winding,
    // primitive and bias were copied into n at the start. The count given below must match this
    // list.
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT,   VK_DYNAMIC_STATE_SCISSOR,
                                       VK_DYNAMIC_STATE_CULL_MODE,  VK_DYNAMIC_STATE_FRONT_FACE,
                                       VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 6;
    dynamic.pDynamicStates = dynamics;

    // The pipeline is made for dynamic rendering, without a render pass object. The formats listed
    // here must match the attachments it is later used with.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = uint32_t(colourFormats.size());
    rendering.pColorAttachmentFormats = colourFormats.data();
    // Stencil lives in the combined format, so asking for it also changes the depth format, even
    // when the depth test is off.
    if (d.depthTest || d.stencil)
        rendering.depthAttachmentFormat = d.stencil ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
    if (d.stencil)
        rendering.stencilAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = uint32_t(stages.size());
    info.pStages = stageInfo;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depthStencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = p->layout;
    const VkResult result = vkCreateGraphicsPipelines(dev->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline);
    // The modules are needed only while the pipeline is being created, so they go whether or not
    // that succeeded. The second is null without a fragment stage.
    for (VkShaderModule m : modules)
        if (m)
            vkDestroyShaderModule(dev->device, m, nullptr);
    if (result != VK_SUCCESS)
    {
        gpuLog(std::string("kesp: building a ") + platformName + " render pipeline failed - domain VkResult, code " +
               std::to_string(int(result)) + ": " + resultText(result));
        return;
    }
    n->pipeline = std::move(p);
}

bool RenderPipeline::isValid() const
{
    // native exists even after a failed build, so the inner pipeline has to be tested too. In a
    // compute pipeline native alone tells.
    return native && native->pipeline;
}

ComputePipeline::ComputePipeline(Device& device, const ShaderLibrary& library)
    : ComputePipeline(device, library, {})
{
}

ComputePipeline::ComputePipeline(Device& device, const ShaderLibrary& library,
                                 const std::vector<OverrideConstant>& constants)
    : threadgroupSize(library.threadgroupSize)
{
    const auto dev = deviceNative(device);
    if (!dev || !library.isValid() || !library.hasStage(ShaderStage::compute))
        return;
    // The limit applies to the product of the three sizes: 32x32x2 is 2048 threads and is refused
    // where the device allows 1024. A library that sets no size skips the check.
    const uint32_t limit = dev->properties.limits.maxComputeWorkGroupInvocations;
    if (threadgroupSize.isSet() && uint32_t(threadgroupSize.threadCount()) > limit)
    {
        // The driver would refuse or misbehave on an oversized group: name the limit instead.
        gpuLog("kesp: a threadgroup of " + std::to_string(threadgroupSize.x) + "x" + std::to_string(threadgroupSize.y) +
               "x" + std::to_string(threadgroupSize.z) + " is " + std::to_string(threadgroupSize.threadCount()) +
               " threads, and this pipeline allows at most " + std::to_string(limit));
        return;
    }
    auto p = std::make_shared<PipelineNative>();
    p->device = dev;
    if (!makeLayout(*p, {{VK_SHADER_STAGE_COMPUTE_BIT, &library.spirv(ShaderStage::compute)}}))
        return;
    const Specialisation specialisation(constants);
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = makeModule(dev->device, library.spirv(ShaderStage::compute));
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = &specialisation.info;
    info.layout = p->layout;
    const VkResult result = vkCreateComputePipelines(dev->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline);
    // Destroying a null module is allowed in Vulkan, so this needs no test, and it runs on both
    // outcomes.
    vkDestroyShaderModule(dev->device, info.stage.module, nullptr);
    if (result != VK_SUCCESS)
    {
        gpuLog(std::string("kesp: building a ") + platformName + " compute pipeline failed - domain VkResult, code " +
               std::to_string(int(result)) + ": " + resultText(result));
        return;
    }
    // Assigned only after success, so a non-null native means a usable pipeline.
    native = std::move(p);
}

bool ComputePipeline::isValid() const
{
    return native != nullptr;
}

int ComputePipeline::threadExecutionWidth() const
{
    // This is the device's subgroup size, the same for each pipeline on that device. An invalid
    // pipeline answers 0, so test for that before dividing by it.
    return native ? int(native->device->subgroupSize) : 0;
}
} // namespace kesp::GPU
