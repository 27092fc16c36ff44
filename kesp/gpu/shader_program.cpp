/*
 * Turns a shader graph into Vulkan GLSL, obtains a render pipeline for it and records draws with
 * it. build() has to come first, since pipeline() compiles the source it emits, and a draw before
 * any pipeline() call binds resources but draws nothing. One walk over the parameters,
 * visitParameters, serves declaring, packing uniforms and binding, with a different visitor for
 * each. Valid pipelines are also kept in a process-wide table behind a mutex, so programs with
 * equal source and state share them.
 */
#include "kesp/gpu/shader_program.h"

#include "kesp/gpu/shader/shader_overrides.h"
#include "kesp/gpu/texture.h"
#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace kesp::GPU
{
namespace
{
// Programs emit Vulkan GLSL; the uniform packing follows the same target.
constexpr uint32_t emissionTarget = 2;

// Lets the buffer accessors return a reference when a program has no storage of its own; at
// namespace scope it outlives those calls.
const Buffer noBuffer;

// Null when the shader has no uniform block. The pointer leads into source.reflection, so it must
// not be kept across another build().
const ShaderBinding* uniformBlock(const ShaderSource& source)
{
    for (const auto& b : source.reflection.bindings)
        if (b.kind == 0 && b.index == 0)
            return &b;
    return nullptr;
}

// One flag for the whole process: after the first mismatch, later ones are refused silently, even
// for other samplers.
std::atomic<bool> samplerMismatchLogged{false};

bool isDepthKind(int32_t kind)
{
    return kind == 2 || kind == 4 || kind == 7 || kind == 8;
}

// Hosts and views make the same few programs again and again (every off-screen rendering makes its own
// batches); making the pipeline costs the driver a compilation each time, so one made for the same
// source, layout, state and constants on the same device serves every program that asks.
struct SharedPipeline
{
    // Shared with the programs using it, so the SPIR-V outlives the program that first compiled
    // it. Pipeline descriptions hold just a bare pointer to the library.
    std::shared_ptr<ShaderLibrary> library;
    RenderPipeline pipeline;
};

struct SharedPipelines
{
    std::mutex lock;
    std::unordered_map<std::string, SharedPipeline> byKey;
    // Far above the programs the toolkit has; past it the table starts again rather than grow.
    static constexpr size_t maximumEntries = 256;
};

// A function-local static is constructed at first use, and the language makes that construction
// thread-safe.
SharedPipelines& sharedPipelines()
{
    static SharedPipelines pipelines;
    return pipelines;
}

// Copies the object's raw bytes, so T must be a plain value without padding; padding bytes could
// make equal values give different keys. Byte order is of no concern, as keys never leave the
// process.
template <typename T> void appendBytes(std::string& key, const T& value)
{
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Whatever affects the pipeline has to be part of this key, or two programs would share one that
// is wrong for one of them. The library pointer is left out because the entry names and full
// source text stand for it. Using the text itself and not a hash of it means that two sources
// cannot collide.
std::string pipelineKey(const Device::Native* device, const ShaderSource& source, const PipelineDescription& d)
{
    std::string key;
    appendBytes(key, device);
    for (int32_t value : {d.sampleCount, d.depthTest ? 1 : 0, d.primitive, d.blendMode, d.format, d.vertexStride})
        appendBytes(key, value);
    // Each list is preceded by its count, so entries of one list cannot be read as the start of
    // the next.
    appendBytes(key, uint32_t(d.attributes.size()));
    for (const auto& a : d.attributes)
        for (uint32_t value : {a.format, a.offset, a.buffer})
            appendBytes(key, value);
    appendBytes(key, uint32_t(d.layouts.size()));
    for (const auto& l : d.layouts)
        for (uint32_t value : {l.stride, l.step})
            appendBytes(key, value);
    appendBytes(key, uint32_t(d.overrideConstants.size()));
    for (const auto& c : d.overrideConstants)
        for (uint32_t value : {c.id, uint32_t(c.kind), c.bits})
            appendBytes(key, value);
    // Lengths go before the strings for the same reason: "ab" then "c" and "a" then "bc" join to
    // the same characters, but their lengths 2, 1 and 1, 2 keep the keys apart.
    for (const std::string* text : {&source.vertexEntry, &source.fragmentEntry, &source.text}) {
        appendBytes(key, uint64_t(text->size()));
        key += *text;
    }
    return key;
}

} // namespace

// Cubes are turned away first, so allowCube narrows kind 3: with it, a cube, cube array or 2D
// array fits; without it, just the 2D array. Kind 5 takes 3D textures, and any other kind falls
// through to plain 2D.
bool textureTypeFits(const Texture& texture, int32_t kind, bool allowCube)
{
    const TextureType t = texture.textureType();
    if (!allowCube && (t == TextureType::Cube || t == TextureType::CubeArray))
        return false;
    if (kind == 5)
        return t == TextureType::Texture3D;
    if (kind == 3)
        return t == TextureType::Cube || t == TextureType::Texture2DArray || t == TextureType::CubeArray;
    return t == TextureType::Texture2D;
}

// Tells the caller whether to bind. A missing state is refused without a message, a comparison
// mismatch with one. memberName must not be null, since it is appended to the message.
bool checkSampler(const char* memberName, bool hasState, bool samplerCompares, bool memberCompares)
{
    if (!hasState)
        return false;
    if (samplerCompares == memberCompares)
        return true;
    // exchange returns the old value, so when several threads find a mismatch at once just one of
    // them logs it.
    if (!samplerMismatchLogged.exchange(true))
        gpuLog(std::string("kesp: sampler member '") + memberName +
               (memberCompares
                    ? "' is a comparison sampler and was assigned a Sampler with no CompareFunction"
                    : "' is a plain sampler and was assigned a comparison Sampler") +
               "; it binds nothing");
    return false;
}

ShaderProgram::ShaderProgram() = default;
ShaderProgram::~ShaderProgram() = default;

// The order matters: the parameters are declared into the graph before buildBody() uses them, and
// emission reads the finished graph. A program that sets no attributes keeps the vertex layout
// that emission produced.
void ShaderProgram::build()
{
    ShaderBuildVisitor declare(graph);
    visitParameters(declare);
    buildBody();
    source = ShaderEmission::emit(graph, emissionTarget);
    if (!attributes.empty())
    {
        if (hasInstanceLayouts)
        {
            // Draws bind the vertex buffer at slot 0, so that slot's layout is always derived from
            // vertexStride, whatever was stored there. The resize covers a program that set no
            // layouts; the slots after 0 keep their own.
            if (layouts.empty())
                layouts.resize(1);
            layouts[0] = {uint32_t(vertexStride), 0};
        }
        source.vertexLayout.attributes = attributes;
        source.vertexLayout.buffers = layouts;
        source.vertexLayout.stride = uint32_t(vertexStride);
    }
    uploadUniforms();
}

// Leaves current pointing at a pipeline built on the invalid empty library, which keeps a refused
// request apart from one never made, where current is null. refusedLibrary is a member because the
// description refers to it by bare pointer.
void ShaderProgram::installRefusedPipeline()
{
    refusedLibrary = std::make_unique<ShaderLibrary>(Device::shared(), ShaderLibrary::emptySource());
    PipelineDescription d;
    d.library = refusedLibrary.get();
    d.attributes = source.vertexLayout.attributes;
    d.layouts = source.vertexLayout.buffers;
    d.vertexStride = int32_t(source.vertexLayout.stride);
    refusedPipeline.emplace(Device::shared(), d);
    current = &*refusedPipeline;
}

// Returns true when a valid pipeline is current. Each call replaces the previous result, and it
// ends in one of four ways: refused for a missing device feature, served from the shared table,
// refused for its override values, or built anew.
bool ShaderProgram::pipeline(int sampleCount, bool depthTest, int primitive, int blendMode, int targetFormat)
{
    PipelineDescription d;
    d.sampleCount = sampleCount;
    d.depthTest = depthTest;
    d.primitive = primitive;
    d.blendMode = blendMode;
    d.format = targetFormat;
    // current points into one of these entries, so it has to be reset together with them.
    pipelines.clear();
    current = nullptr;
    description.reset();

    Device& device = Device::shared();
    // The two feature checks set a flag and do not return, so a shader that fails both gets both
    // messages. An invalid device skips them.
    bool refused = false;
    if (device.isValid() && graph.usesFloat16() && !device.supportsShaderFloat16())
    {
        gpuLog("kesp: this shader computes in f16 and Device::supportsShaderFloat16 answers no, so no "
               "pipeline was "
               "built for it. Ask that query first, and where it answers no build the Float shader instead.");
        refused = true;
    }
    if (device.isValid() && source.reflection.perSampleShading && !device.supportsSampleRateShading())
    {
        gpuLog("kesp: this shader runs its fragment stage per sample (it reads sampleIndex() or a varying is "
               "Sample-interpolated) and Device::supportsSampleRateShading answers no, so no pipeline was "
               "built for "
               "it. Interpolate at the centre or the centroid instead.");
        refused = true;
    }
    if (refused)
    {
        // Replaces the library of an earlier request, so its stages and diagnostics are not taken
        // for this one's. The description stays empty on this path.
        library = std::make_unique<ShaderLibrary>(device, ShaderLibrary::emptySource());
        installRefusedPipeline();
        return false;
    }
    d.attributes = source.vertexLayout.attributes;
    d.layouts = source.vertexLayout.buffers;
    d.vertexStride = int32_t(source.vertexLayout.stride);
    const OverrideResolution resolution = resolveOverrides(graph, {});
    // Stays empty when the device is invalid or the overrides are refused; the empty key later
    // keeps such a request out of the table.
    std::string key;
    if (device.isValid() && resolution.error.empty())
    {
        // The constants go into a copy made for the key. The stored description stays without
        // them, and the entry carries them separately.
        PipelineDescription keyed = d;
        keyed.overrideConstants = resolution.constants;
        key = pipelineKey(deviceNative(device).get(), source, keyed);
        SharedPipelines& shared = sharedPipelines();
        // Held for the lookup and for copying the entry, then released before any compilation, so
        // a slow build does not block other threads. Two threads may therefore miss on the same
        // key and both build it.
        const std::lock_guard<std::mutex> hold(shared.lock);
        if (const auto found = shared.byKey.find(key); found != shared.byKey.end())
        {
            library = found->second.library;
            d.library = library.get();
            description = d;
            auto entry = std::make_unique<Entry>();
            entry->constants = resolution.constants;
            // The program takes its own copy and points current at that, not at the table's
            // element, which a later clear would destroy. The entry is on the heap, so its address
            // holds when the unique_ptr moves into the list.
            entry->pipeline = found->second.pipeline;
            current = &entry->pipeline;
            pipelines.push_back(std::move(entry));
            // No validity check is needed, as invalid pipelines are never put into the table.
            return true;
        }
    }
    // Compiled before the override error is looked at, so after that refusal library and
    // description still belong to the real source, unlike after a missing device feature.
    library = std::make_shared<ShaderLibrary>(device, source);
    d.library = library.get();
    description = d;
    if (!resolution.error.empty())
    {
        gpuLog("kesp: this shader refuses its override values (" + resolution.error +
               "), so no pipeline was built for them.");
        installRefusedPipeline();
        return false;
    }
    auto entry = std::make_unique<Entry>();
    entry->constants = resolution.constants;
    PipelineDescription specialised = *description;
    specialised.overrideConstants = resolution.constants;
    entry->pipeline = RenderPipeline(device, specialised);
    current = &entry->pipeline;
    pipelines.push_back(std::move(entry));
    // Failed builds are not stored, so the next request tries them again.
    if (!key.empty() && current->isValid())
    {
        SharedPipelines& shared = sharedPipelines();
        const std::lock_guard<std::mutex> hold(shared.lock);
        // With 256 entries present, the next insertion empties the table and leaves it holding
        // one. Programs keep working through their own entries and their share of the library.
        if (shared.byKey.size() >= SharedPipelines::maximumEntries)
            shared.byKey.clear();
        // If another thread has stored the same key meanwhile, emplace keeps that one and this
        // program goes on with its own pipeline.
        shared.byKey.emplace(std::move(key), SharedPipeline{library, *current});
    }
    return current->isValid();
}

const Buffer& ShaderProgram::vertexBuffer() const
{
    return vertexBufferStorage ? *vertexBufferStorage : noBuffer;
}

const Buffer& ShaderProgram::indexBuffer() const
{
    return indexBufferStorage ? *indexBufferStorage : noBuffer;
}

// Packs the parameters' present values afresh on each call, so changes made between draws take
// effect. The pointer leads into uniformBytes and holds until the next call; it is taken last
// because growing the vector can move its storage.
const uint8_t* ShaderProgram::uploadUniforms()
{
    uniformBytes.clear();
    ShaderUploadVisitor upload(uniformBytes, emissionTarget);
    visitParameters(upload);
    upload.finish();
    return uniformBytes.data();
}

bool ShaderProgram::vertexReadsUniforms() const
{
    const ShaderBinding* b = uniformBlock(source);
    return b && b->usedByVertex;
}

bool ShaderProgram::fragmentReadsUniforms() const
{
    const ShaderBinding* b = uniformBlock(source);
    return b && b->usedByFragment;
}

// A stage receives the bytes only if reflection says it reads the block. A shader that reads it in
// both stages packs the values twice.
void ShaderProgram::bindUniforms(RenderPass& pass, ShaderProgram& program, int index)
{
    if (program.vertexReadsUniforms())
        pass.setVertexBytes(program.uploadUniforms(), program.uniformSize(), index);
    if (program.fragmentReadsUniforms())
        pass.setFragmentBytes(program.uploadUniforms(), program.uniformSize(), index);
}

void ShaderProgram::bindTextures(RenderPass& pass)
{
    ShaderTextureBindVisitor visitor(pass, source);
    visitParameters(visitor);
}

void ShaderProgram::bindBuffers(RenderPass& pass)
{
    ShaderBufferBindVisitor visitor(pass);
    visitParameters(visitor);
}

// Resources are bound even without a pipeline, but then no draw is recorded. After a refused
// request current is set, so the refused pipeline and the draw still reach the pass.
void ShaderProgram::draw(RenderPass& pass, ShaderProgram& program)
{
    if (program.current)
        pass.setPipeline(*program.current);
    pass.setVertexBuffer(program.vertexBuffer(), 0);
    bindUniforms(pass, program, 0);
    program.bindTextures(pass);
    program.bindBuffers(pass);
    if (program.current)
    {
        if (program.hasIndexBuffer())
            pass.drawIndexed(program.indexBuffer(), program.indexCount, program.uint32Indices, 0, 0);
        else
            pass.draw(program.vertexCount, 0);
    }
}

// Copies the bytes through a ring that belongs to the slot and is made at its first use. A
// negative slot is ignored.
void ShaderProgram::setInstanceBytes(int slot, const void* bytes, int64_t length, int count)
{
    if (slot < 0)
        return;
    // The three lists grow together, here and in setSlotBuffer, so one index is valid in all of
    // them: slot 2 on an empty program makes each 3 long.
    if (slotRings.size() < size_t(slot) + 1)
    {
        slotRings.resize(size_t(slot) + 1);
        slotSlices.resize(size_t(slot) + 1);
        slotBuffers.resize(size_t(slot) + 1, nullptr);
    }
    if (!slotRings[size_t(slot)])
        slotRings[size_t(slot)] = std::make_unique<UploadRing>(0);
    slotSlices[size_t(slot)] = slotRings[size_t(slot)]->upload(bytes, length);
    // drawInstanced prefers a slot's buffer to its uploaded slice, so the buffer is cleared to let
    // the latest call win.
    slotBuffers[size_t(slot)] = nullptr;
    instanceCount = count;
}

// Keeps the bare pointer, so the buffer must live until the draws that use it are recorded. Null
// returns the slot to the bytes last uploaded for it, if there are any.
void ShaderProgram::setSlotBuffer(int slot, const Buffer* buffer)
{
    if (slot < 0)
        return;
    if (slotBuffers.size() < size_t(slot) + 1)
    {
        slotRings.resize(size_t(slot) + 1);
        slotSlices.resize(size_t(slot) + 1);
        slotBuffers.resize(size_t(slot) + 1, nullptr);
    }
    slotBuffers[size_t(slot)] = buffer;
}

// Draws the count passed in, not the member of the same name that setInstanceBytes records.
void ShaderProgram::drawInstanced(RenderPass& pass, ShaderProgram& program, int instanceCount,
                                  int baseInstance)
{
    if (program.current)
        pass.setPipeline(*program.current);
    pass.setVertexBuffer(program.vertexBuffer(), 0);
    bindUniforms(pass, program, 0);
    program.bindTextures(pass);
    program.bindBuffers(pass);
    const size_t slots = std::max(program.slotBuffers.size(), program.slotSlices.size());
    // Runs after the vertex buffer is bound, so anything set for slot 0 replaces it. A slot with
    // neither buffer nor slice is passed over and keeps what the pass had there.
    for (size_t i = 0; i < slots; ++i)
    {
        if (i < program.slotBuffers.size() && program.slotBuffers[i])
            pass.setVertexBuffer(BufferSlice(*program.slotBuffers[i]), int(i));
        else if (i < program.slotSlices.size() && program.slotSlices[i].buffer)
            pass.setVertexBuffer(program.slotSlices[i], int(i));
    }
    if (!program.current)
        return; // no pipeline was ever requested
    if (program.hasIndexBuffer())
        pass.drawIndexedInstanced(program.indexBuffer(), program.indexCount, instanceCount,
                                  program.uint32Indices, 0, baseInstance, 0);
    else
        pass.drawInstanced(program.vertexCount, instanceCount, 0, baseInstance);
}

// The varying is declared as Float2 whatever the expression holds, so the value has to have two
// components.
Expr ShaderProgram::vary(Expr value)
{
    return graph.expr(graph.addVarying(Type::Float2, value.node, 0));
}

// Records a node index of this program's graph; a later call replaces it. It has to happen before
// emission, which means from buildBody(), and the same goes for setColour.
void ShaderProgram::setPosition(Expr position)
{
    graph.positionOutput = int32_t(position.node);
}

void ShaderProgram::setColour(Expr colour)
{
    graph.colourOutput = int32_t(colour.node);
}

// ---- Binding visitors ----

void ShaderTextureBindVisitor::bind(const ShaderHandle& handle, Texture* texture, const Sampler& sampler,
                                    bool depth)
{
    // A negative number marks a handle with no binding to fill. In each of these cases nothing is
    // bound and nothing is logged.
    if (!texture || !texture->isValid() || handle.number < 0)
        return;
    if (depth)
        pass.setFragmentDepthTexture(*texture, handle.number, sampler);
    else
        pass.setFragmentTexture(*texture, handle.number, sampler);
    // Vulkan binds one descriptor for both stages, so the vertex binding needs nothing more.
}

void ShaderTextureBindVisitor::visitTexture2D(const char*, ShaderHandle& handle, Texture* texture,
                                              const Sampler& sampler)
{
    bind(handle, texture, sampler, false);
}
void ShaderTextureBindVisitor::visitTextureCube(const char*, ShaderHandle& handle, Texture* texture,
                                                const Sampler& sampler)
{
    bind(handle, texture, sampler, false);
}
void ShaderTextureBindVisitor::visitDepth2D(const char*, ShaderHandle& handle, Texture* texture,
                                            const Sampler& sampler)
{
    bind(handle, texture, sampler, true);
}
void ShaderTextureBindVisitor::visitTexture2DArray(const char*, ShaderHandle& handle, Texture* texture,
                                                   const Sampler& sampler)
{
    bind(handle, texture, sampler, false);
}
void ShaderTextureBindVisitor::visitDepth2DArray(const char*, ShaderHandle& handle, Texture* texture,
                                                 const Sampler& sampler)
{
    bind(handle, texture, sampler, true);
}
void ShaderTextureBindVisitor::visitTextureOfKind(const char*, int32_t kind, ShaderHandle& handle,
                                                  Texture* texture, const Sampler& sampler)
{
    bind(handle, texture, sampler, isDepthKind(kind));
}

// The texture must match the declared format exactly and fit the declared kind, or it is skipped
// silently. Cubes are refused, so kind 3 accepts 2D arrays alone. The member brings no sampler of
// its own, hence the fixed one.
void ShaderTextureBindVisitor::visitDeclaredTexture(const char*, const TextureDeclaration& declared,
                                                    ShaderHandle& handle, Texture* texture)
{
    if (!texture || !texture->isValid() || int32_t(texture->format()) != declared.format ||
        !textureTypeFits(*texture, declared.kind, false))
        return;
    bind(handle, texture, Sampler{1, 0, 0}, false);
}

void ShaderTextureBindVisitor::visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                                            const Sampler& sampler)
{
    // The handle is tested first, so a sampler without a binding does not use up the one mismatch
    // message.
    if (handle.number < 0 || !checkSampler(name, true, sampler.compareFunction != 0, compare != 0))
        return;
    pass.setFragmentSamplerState(sampler, handle.number);
}

// Unlike textures, buffers are set for the vertex and the fragment stage separately, so both calls
// are needed.
void ShaderBufferBindVisitor::bind(const ShaderHandle& handle, const BufferSlice* slice)
{
    if (!slice || !slice->isValid() || handle.number < 0)
        return;
    pass.setVertexShaderBuffer(*slice, handle.number);
    pass.setFragmentShaderBuffer(*slice, handle.number);
}

void ShaderBufferBindVisitor::visitInputBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer)
{
    bind(handle, buffer);
}
void ShaderBufferBindVisitor::visitUIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer)
{
    // Unsigned buffers of render programs bind their whole buffer, whatever range the slice names.
    if (buffer && buffer->isValid())
    {
        const BufferSlice whole(*buffer->buffer);
        bind(handle, &whole);
    }
}
void ShaderBufferBindVisitor::visitIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer)
{
    bind(handle, buffer);
}
void ShaderBufferBindVisitor::visitHalfBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer)
{
    bind(handle, buffer);
}
void ShaderBufferBindVisitor::visitStructBuffer(const char*, int32_t access, ShaderHandle& handle,
                                                const std::function<int32_t(ShaderGraph&)>&, const BufferSlice* buffer)
{
    // Render programs bind struct buffers with access 0; any other access is passed over. The
    // layout callback is not needed for binding.
    if (access == 0)
        bind(handle, buffer);
}
} // namespace kesp::GPU
