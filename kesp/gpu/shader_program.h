// The base of every render shader written in the shader language: a subclass lists its parameters in
// visitParameters and writes its body in buildBody; the base emits the source, builds library and
// pipeline, packs the uniforms and binds everything on a pass when it draws.
//
//   class Tint : public ShaderProgram {
//       void visitParameters(ShaderVisitor& v) override { v.visitUniform("colour", colour); }
//       void buildBody() override { ... setPosition(p); setColour(colour.expr()); }
//       UniformParameter colour{{}, Type::Float4};
//   };
//   Tint tint; tint.build(); tint.vertexBuffer = Buffer(...); tint.vertexCount = 6;
//   tint.pipeline(1, false, 0, 1, TargetFormat::RGBA8Unorm);
//   ShaderProgram::draw(pass, tint);
//
// Used on the drawing thread. Refusals and failures are "kesp: " lines; draws with a failed pipeline
// are skipped by the pass.
#pragma once

#include "kesp/gpu/buffer.h"
#include "kesp/gpu/pipeline.h"
#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"
#include "kesp/gpu/shader_library.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesp::GPU
{
class ShaderProgram
{
public:
    ShaderProgram();
    virtual ~ShaderProgram();
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    virtual void visitParameters(ShaderVisitor& visitor) = 0;
    virtual void buildBody() = 0;

    // Declares the parameters, builds the body, emits the source and sizes the uniform block; once.
    void build();
    // Builds library and pipeline for the request; false when the installed pipeline is invalid.
    bool pipeline(int sampleCount, bool depthTest, int primitive, int blendMode, int targetFormat);

    const RenderPipeline* renderPipeline() const { return current; }
    const Buffer& vertexBuffer() const;
    bool hasIndexBuffer() const { return indexBufferStorage.has_value(); }
    const Buffer& indexBuffer() const;

    // Packs the current uniform values (on every call).
    const uint8_t* uploadUniforms();
    int uniformSize() const { return int(uniformBytes.size()); }
    bool vertexReadsUniforms() const;
    bool fragmentReadsUniforms() const;

    static void bindUniforms(RenderPass& pass, ShaderProgram& program, int index);
    void bindTextures(RenderPass& pass);
    void bindBuffers(RenderPass& pass);

    static void draw(RenderPass& pass, ShaderProgram& program);
    // Streams count records of T for vertex-buffer slot `slot` through the slot's upload ring.
    template <typename T> void setInstances(int slot, const T* records, int count)
    {
        setInstanceBytes(slot, records, int64_t(sizeof(T)) * count, count);
    }
    // Binds a whole buffer to a vertex-buffer slot instead of the streamed slice.
    void setSlotBuffer(int slot, const Buffer* buffer);
    static void drawInstanced(RenderPass& pass, ShaderProgram& program, int instanceCount, int baseInstance);

    // For bodies: a float2 varying fed by a vertex value; the position and colour outputs.
    Expr vary(Expr value);
    void setPosition(Expr position);
    void setColour(Expr colour);

    ShaderGraph graph;
    ShaderSource source;
    std::vector<VertexAttribute> attributes;
    std::vector<VertexBufferLayout> layouts;
    int32_t vertexStride = 0;
    std::vector<uint8_t> uniformBytes;
    std::optional<Buffer> vertexBufferStorage;
    std::optional<Buffer> indexBufferStorage;
    bool hasInstanceLayouts = false;
    int32_t instanceCount = 0;
    int32_t vertexCount = 0;
    int32_t indexCount = 0;
    bool uint32Indices = true;

private:
    void setInstanceBytes(int slot, const void* bytes, int64_t length, int count);
    void installRefusedPipeline();

    std::shared_ptr<ShaderLibrary> library; // shared with other programs of the same source
    std::optional<PipelineDescription> description;
    struct Entry
    {
        std::vector<OverrideConstant> constants;
        RenderPipeline pipeline;
    };
    std::vector<std::unique_ptr<Entry>> pipelines;
    std::unique_ptr<ShaderLibrary> refusedLibrary;
    std::optional<RenderPipeline> refusedPipeline;
    const RenderPipeline* current = nullptr;
    std::vector<std::unique_ptr<UploadRing>> slotRings;
    std::vector<BufferSlice> slotSlices;
    std::vector<const Buffer*> slotBuffers;
};

// True when a sampler state may be bound to the member: the Sampler's comparison flag must match the
// member's. The first mismatch of the process is logged.
bool checkSampler(const char* memberName, bool hasState, bool samplerCompares, bool memberCompares);
// Whether the texture's type suits a declared dimension code (5 volume, 3 layered or cube, else flat).
bool textureTypeFits(const Texture& texture, int32_t kind, bool allowCube);

// Binds a render program's textures and samplers (fragment stage, and the vertex stage where it reads them).
class ShaderTextureBindVisitor : public ShaderVisitorBase
{
public:
    ShaderTextureBindVisitor(RenderPass& pass, const ShaderSource& source) : pass(pass), source(source) {}
    void visitTexture2D(const char*, ShaderHandle& handle, Texture* texture, const Sampler& sampler) override;
    void visitTextureCube(const char*, ShaderHandle& handle, Texture* texture,
                          const Sampler& sampler) override;
    void visitDepth2D(const char*, ShaderHandle& handle, Texture* texture, const Sampler& sampler) override;
    void visitTexture2DArray(const char*, ShaderHandle& handle, Texture* texture,
                             const Sampler& sampler) override;
    void visitDepth2DArray(const char*, ShaderHandle& handle, Texture* texture,
                           const Sampler& sampler) override;
    void visitTextureOfKind(const char*, int32_t kind, ShaderHandle& handle, Texture* texture,
                            const Sampler& sampler) override;
    void visitDeclaredTexture(const char*, const TextureDeclaration& declared, ShaderHandle& handle,
                              Texture* texture) override;
    void visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                      const Sampler& sampler) override;

private:
    void bind(const ShaderHandle& handle, Texture* texture, const Sampler& sampler, bool depth);
    RenderPass& pass;
    const ShaderSource& source;
};

// Binds the buffers a render program reads, for both stages.
class ShaderBufferBindVisitor : public ShaderVisitorBase
{
public:
    explicit ShaderBufferBindVisitor(RenderPass& pass) : pass(pass) {}
    void visitInputBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitUIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitHalfBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitStructBuffer(const char*, int32_t access, ShaderHandle& handle,
                           const std::function<int32_t(ShaderGraph&)>&, const BufferSlice* buffer) override;

private:
    void bind(const ShaderHandle& handle, const BufferSlice* slice);
    RenderPass& pass;
};
} // namespace kesp::GPU
