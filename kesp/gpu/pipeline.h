// Render and compute pipelines built from a ShaderLibrary, specialised with resolved override constants.
// Builds never throw: a pipeline that cannot be made is invalid and the reason is logged.
//
//   PipelineDescription d;
//   d.library = &library; d.format = TargetFormat::RGBA8Unorm; d.blendMode = 1;
//   RenderPipeline pipeline(Device::shared(), d);   // pass.setPipeline(pipeline)
#pragma once

#include "kesp/gpu/device.h"
#include "kesp/gpu/shader/shader_overrides.h"
#include "kesp/gpu/shader/shader_source.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::GPU
{
class ShaderLibrary;
struct PipelineNative;

// The colour formats a pipeline renders to; 0 is the drawable's format.
namespace TargetFormat
{
enum : int32_t
{
    BGRA8Unorm = 0,
    RGBA8Unorm,
    RGBA16Float,
    RGBA32Float,
    R32Float,
    R8Unorm,
    RG8Unorm,
    R16Float,
    RG16Float,
    RG32Float,
    R16Unorm,
    R32Uint,
    RGBA8Unorm_sRGB,
    BGRA8Unorm_sRGB,
    RG16Unorm,
    RGBA16Unorm,
    RGB10A2Unorm,
    RG11B10Float,
    R8Uint,
    RG8Uint,
    RGBA8Uint,
    R16Uint,
    RG16Uint,
    RGBA16Uint,
    RG32Uint,
    RGBA32Uint,
    R8Sint,
    RG8Sint,
    RGBA8Sint,
    R16Sint,
    RG16Sint,
    RGBA16Sint,
    R32Sint,
    RG32Sint,
    RGBA32Sint,
};
} // namespace TargetFormat
// The pixel format a target format code renders to; codes above 34 are RGBA8Unorm.
PixelFormat targetPixelFormat(int32_t targetFormat);

struct BlendState
{
    bool enabled = false;
    int32_t sourceRGB = 0, destinationRGB = 0, rgbOperation = 0;
    int32_t sourceAlpha = 0, destinationAlpha = 0, alphaOperation = 0;
};
// The blend of a preset: 0 off; 1 source-over in colour and alpha; 2 source-over with alpha "one,
// one minus source alpha" (premultiplied output); 3 additive.
BlendState blendPreset(int32_t blendMode);

struct StencilFace
{
    int32_t compare = 7;
    int32_t stencilFail = 0, depthFail = 0, pass = 0;
};

struct PipelineTarget
{
    int32_t format = 0;
    int32_t blendMode = 0;
    BlendState customBlend;
    bool useCustomBlend = false;
    std::array<bool, 4> writeMask{true, true, true, true};
};

// One resolved override constant: its constant id, kind (0 bool, 1 int, 2 uint, 3 float, 4 half) and
// 4-byte value.
using OverrideConstant = OverrideValue;
bool sameConstants(const std::vector<OverrideConstant>& a, const std::vector<OverrideConstant>& b);

struct PipelineDescription
{
    const ShaderLibrary* library = nullptr;
    std::vector<VertexAttribute> attributes;
    std::vector<VertexBufferLayout> layouts;
    int32_t vertexStride = 0;
    int32_t format = 0; // colour target 0
    int32_t primitive = 0; // 0 triangles, 1 strip, 2 lines, 3 line strip, 4 points
    int32_t sampleCount = 1;
    int32_t blendMode = 0;
    BlendState customBlend;
    bool useCustomBlend = false;
    std::array<bool, 4> writeMask{true, true, true, true};
    bool depthTest = false;
    int32_t depthCompare = 2;
    bool depthWrite = true;
    float depthBias = 0, slopeScale = 0, depthBiasClamp = 0;
    int32_t cullMode = 0; // 1 front, 2 back
    int32_t winding = 0;  // 1 clockwise
    bool stencil = false;
    StencilFace frontStencil, backStencil;
    uint8_t stencilReadMask = 0xff, stencilWriteMask = 0xff;
    std::vector<PipelineTarget> extraTargets;
    std::vector<OverrideConstant> overrideConstants;
};

class RenderPipeline
{
public:
    struct Native;

    RenderPipeline() = default;
    RenderPipeline(Device& device, const PipelineDescription& description);

    bool isValid() const;
    const std::shared_ptr<Native>& nativePart() const { return native; }

private:
    std::shared_ptr<Native> native;
};

class ComputePipeline
{
public:
    ComputePipeline() = default;
    ComputePipeline(Device& device, const ShaderLibrary& library);
    ComputePipeline(Device& device, const ShaderLibrary& library, const std::vector<OverrideConstant>& constants);

    bool isValid() const;
    // The SIMD width the driver runs the kernel at (the subgroup size); 0 when invalid.
    int threadExecutionWidth() const;
    const std::shared_ptr<PipelineNative>& nativeHandle() const { return native; }

    ThreadgroupSize threadgroupSize;

private:
    std::shared_ptr<PipelineNative> native;
};
} // namespace kesp::GPU
