/*
 * Turns a kernel's parameters and body into shader source, builds a compute pipeline from it for a
 * device, and binds the kernel's resources to a compute pass. Building the kernel fills the graph
 * and the source, and the pipeline step reads both, so it has to come second. A refused kernel
 * still gets a pipeline, made from an empty shader, so the current pipeline pointer is set on
 * refusal too. The bind visitor walks the parameters again and passes each usable resource to the
 * slot number its handle carries.
 */
#include "kesp/gpu/compute_program.h"

#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/texture.h"
#include "kesp/gpu/vulkan_internal.h"

namespace kesp::GPU
{
namespace
{
constexpr uint32_t emissionTarget = 2;
// The SIMD group width the pipeline step compares with what the device reports.
constexpr int simdWidth = 32;

// The first capability refusal of a kernel, or an empty text.
std::string capabilityRefusal(const ShaderGraph& graph, Device& device)
{
    // An invalid device yields no refusal here; the validity of the pipeline built later decides
    // the result.
    if (!device.isValid())
        return {};
    for (size_t i = 0; i < graph.textureNames.size(); ++i)
    {
        // The access and format lists may be shorter than the name list. A missing access counts
        // as 0, which neither check below tests, and a missing format as RGBA32Float.
        const int32_t access = i < graph.textureAccess.size() ? graph.textureAccess[i] : 0;
        const auto format = PixelFormat(i < graph.textureFormats.size() ? uint32_t(graph.textureFormats[i])
                                                                        : uint32_t(PixelFormat::RGBA32Float));
        const bool readWrite = access == 3;
        // Access 1 needs write support and access 3 needs read-write support; other values pass
        // unchecked. The first failing slot ends the search, so a kernel with several bad textures
        // reports one at a time.
        if ((access == 1 && !device.supportsComputeWrite(format)) ||
            (readWrite && !device.supportsComputeReadWrite(format)))
            return std::string("kesp: this kernel declares a ") + (readWrite ? "read-write" : "write-only") +
                   " storage texture at slot " + std::to_string(i) + " in a format Device::" +
                   (readWrite ? "supportsComputeReadWrite" : "supportsComputeWrite") +
                   " answers no for, so no pipeline was built for it. Ask that query before choosing the "
                   "format, and "
                   "where it answers no pick one it takes - R32Float, R32Uint and R32Sint read and write "
                   "through one "
                   "bind on every device kesp runs on.";
    }
    // Reached only when the storage textures pass, so a kernel failing both checks reports the
    // texture first.
    if (graph.usesFloat16() && !device.supportsShaderFloat16())
        return "kesp: this kernel computes in f16 (Half, a half matrix or a "
               "HalfInputBuffer/HalfOutputBuffer) and "
               "Device::supportsShaderFloat16 answers no, so no pipeline was built for it. Ask that query "
               "first, and "
               "where it answers no build the Float kernel instead.";
    return {};
}
} // namespace

ComputeProgram::~ComputeProgram() = default;

void ComputeProgram::buildKernel()
{
    // The emitter reads the finished graph, so the parameters are declared and the body is built
    // before it runs.
    ShaderBuildVisitor declare(graph);
    visitParameters(declare);
    buildBody();
    source = ShaderEmission::emit(graph, emissionTarget);
}

void ComputeProgram::installRefusedPipeline(Device& onDevice)
{
    // The library is a member, so it stays alive beside the pipeline made from it.
    refusedLibrary = std::make_unique<ShaderLibrary>(onDevice, ShaderLibrary::emptySource());
    refusedPipeline.emplace(onDevice, *refusedLibrary);
    currentPipeline = &*refusedPipeline;
}

// Replaces whatever an earlier call built and returns whether the kernel itself can run. False
// from a refusal still leaves the empty pipeline installed as current.
bool ComputeProgram::pipeline(Device& onDevice, const OverrideValues& values)
{
    const uint32_t allowed = onDevice.maxThreadgroupMemory();
    const int32_t needed = graph.threadgroupMemoryBytes();
    // Exceeding the limit is only logged and the build goes on. A reported limit of 0 skips the
    // comparison.
    if (allowed > 0 && uint32_t(needed) > allowed)
        gpuLog("kesp: this kernel declares " + std::to_string(needed) +
               " bytes of threadgroup memory and this device allows " + std::to_string(allowed) +
               ". Size its shared<> arrays against Device::maxThreadgroupMemory().");
    // The current pointer may point into one of these entries, so it is cleared along with them.
    pipelines.clear();
    currentPipeline = nullptr;
    device = &onDevice;
    const std::string refusal = capabilityRefusal(graph, onDevice);
    if (!refusal.empty())
    {
        gpuLog(refusal);
        // Set for a capability refusal only. Bad override values also return false, but leave this
        // flag false and keep the library with the real source.
        refused = true;
        library = std::make_unique<ShaderLibrary>(onDevice, ShaderLibrary::emptySource());
        installRefusedPipeline(onDevice);
        return false;
    }
    refused = false;
    library = std::make_unique<ShaderLibrary>(onDevice, source);
    // The graph's overrides are resolved against the caller's values before a pipeline is built,
    // because the resulting constants go into its construction.
    const OverrideResolution resolution = resolveOverrides(graph, values);
    if (!resolution.error.empty())
    {
        gpuLog("kesp: this kernel refuses its override values (" + resolution.error +
               "), so no pipeline was built for them.");
        installRefusedPipeline(onDevice);
        return false;
    }
    // Entries are held by pointer, so the address kept as the current pipeline stays good when
    // ownership moves into the list.
    auto entry = std::make_unique<Entry>();
    entry->constants = resolution.constants;
    entry->pipeline = ComputePipeline(onDevice, *library, resolution.constants);
    currentPipeline = &entry->pipeline;
    pipelines.push_back(std::move(entry));
    const bool simd = !graph.simdOps.empty() || !graph.simdMatrixFormats.empty() || graph.simdGroupFlag;
    // The width is known only once the pipeline exists. A mismatch, such as 16 against 32, is
    // logged without rejecting the pipeline, and a width of 0 skips the check.
    const int width = currentPipeline->threadExecutionWidth();
    if (simd && width > 0 && width != simdWidth)
        gpuLog("kesp: this kernel folds or multiplies over SIMD groups of " + std::to_string(simdWidth) +
               " threads and this device runs it at " + std::to_string(width) +
               ". simdSum/simdMax/simdMin and SimdMatrix need the two to agree; use the whole-group "
               "groupSum/groupMax/groupMin, which is correct at any width.");
    return currentPipeline->isValid();
}

// ---- Binding ----

void ComputeBindVisitor::bindBuffer(const ShaderHandle& handle, const BufferSlice* slice)
{
    // A missing or invalid slice, or a handle with a negative number, is skipped without a
    // message, and the pass is not touched.
    if (slice && slice->isValid() && handle.number >= 0)
        pass.setBuffer(*slice, handle.number);
}

void ComputeBindVisitor::bindTexture(const ShaderHandle& handle, Texture* texture, const Sampler& sampler,
                                     bool depth)
{
    if (!texture || !texture->isValid() || handle.number < 0)
        return;
    // Depth textures go through their own call on the pass, so the visit methods below must give
    // the right flag for their kind.
    if (depth)
        pass.setDepthTexture(*texture, handle.number, sampler);
    else
        pass.setTexture(*texture, handle.number, sampler);
}

void ComputeBindVisitor::visitTexture2D(const char*, ShaderHandle& h, Texture* t, const Sampler& s)
{
    bindTexture(h, t, s, false);
}
void ComputeBindVisitor::visitTextureCube(const char*, ShaderHandle& h, Texture* t, const Sampler& s)
{
    bindTexture(h, t, s, false);
}
void ComputeBindVisitor::visitDepth2D(const char*, ShaderHandle& h, Texture* t, const Sampler& s)
{
    bindTexture(h, t, s, true);
}
void ComputeBindVisitor::visitTexture2DArray(const char*, ShaderHandle& h, Texture* t, const Sampler& s)
{
    bindTexture(h, t, s, false);
}
void ComputeBindVisitor::visitDepth2DArray(const char*, ShaderHandle& h, Texture* t, const Sampler& s)
{
    bindTexture(h, t, s, true);
}
void ComputeBindVisitor::visitTextureOfKind(const char*, int32_t kind, ShaderHandle& h, Texture* t,
                                            const Sampler& s)
{
    // Kinds 2, 4, 7 and 8 bind as depth textures and the rest as ordinary ones: kind 4 reaches
    // setDepthTexture, kind 3 setTexture.
    bindTexture(h, t, s, kind == 2 || kind == 4 || kind == 7 || kind == 8);
}
// Element type and access play no part in binding, so the buffer visits from here on share one
// path.
void ComputeBindVisitor::visitInputBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitFloatBufferRW(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitUIntBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitUIntBufferRW(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitIntBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitIntBufferRW(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitHalfBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitHalfBufferRW(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitAtomicUIntBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitAtomicIntBuffer(const char*, ShaderHandle& h, const BufferSlice* b)
{
    bindBuffer(h, b);
}
// The struct's size and layout callback are ignored, since binding needs only the slot number and
// the slice.
void ComputeBindVisitor::visitStructBuffer(const char*, int32_t, ShaderHandle& h,
                                           const std::function<int32_t(ShaderGraph&)>&, const BufferSlice* b)
{
    bindBuffer(h, b);
}
void ComputeBindVisitor::visitStorageTexture(const char*, ShaderHandle& h, Texture* t)
{
    if (t && h.number >= 0)
        pass.setStorageTexture(*t, h.number);
}

void ComputeBindVisitor::visitDeclaredTexture(const char*, const TextureDeclaration& declared,
                                              ShaderHandle& h, Texture* t)
{
    // The format must equal the declared one exactly. A mismatch leaves the slot unbound and logs
    // nothing here.
    if (!t || !t->isValid() || h.number < 0 || int32_t(t->format()) != declared.format)
        return;
    if (!textureTypeFits(*t, declared.kind, true))
        return;
    // Cubes and cube arrays are bound through the array view calls, for sampling and storage
    // alike.
    const bool cube = t->textureType() == TextureType::Cube || t->textureType() == TextureType::CubeArray;
    const Sampler nearest{1, 0, 0};
    // Access 2 binds the texture for reading with the fixed sampler; any other access binds it as
    // storage, which takes no sampler.
    if (declared.access == 2)
        cube ? pass.setTextureArrayView(*t, h.number, 0, nearest) : pass.setTexture(*t, h.number, nearest);
    else
        cube ? pass.setStorageArrayView(*t, h.number, 0) : pass.setStorageTexture(*t, h.number);
}

void ComputeBindVisitor::visitSampler(const char* name, ShaderHandle& h, uint32_t compare, const Sampler& s)
{
    // The check receives whether the sampler compares and whether the shader declared a comparing
    // one, and the sampler is set only if it passes. A negative slot number skips the check too.
    if (h.number >= 0 && checkSampler(name, true, s.compareFunction != 0, compare != 0))
        pass.setSamplerState(s, h.number);
}
} // namespace kesp::GPU
