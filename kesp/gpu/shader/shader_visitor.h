// Shader parameters and the visitors that walk them. A program lists its parameters once, always in the
// same order, through visitParameters; the build visitor declares them in the graph, the upload visitor
// packs the uniform values, and the GPU runtime's bind visitors bind the resources.
#pragma once

#include "kesp/gpu/shader/shader_graph.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kesp::GPU
{
class Texture;
class Buffer;

// A resource handle: the graph and the resource's number in its list (a uniform holds its node).
struct ShaderHandle
{
    ShaderGraph* graph = nullptr;
    int32_t number = -1;
};

struct TextureDeclaration
{
    int32_t kind = 0;   // dimension code 0..8
    int32_t format = 5; // storage pixel format
    int32_t access = 1; // 1 write-only, 2 read-only, 3 read-write storage
};

// Parameter objects a program keeps as members.
struct UniformParameter
{
    ShaderHandle handle;
    ShaderType type = Type::Float;
    // The value in the layout of its type: 4 bytes per float, uint, int or bool component, 2 per half
    // component; matrices column by column.
    std::vector<uint8_t> value;

    Expr expr() const { return {handle.graph, uint32_t(handle.number)}; }
};

struct TextureParameter
{
    ShaderHandle handle;
    Texture* texture = nullptr;
    Sampler sampler;
};

// A byte range of a Buffer: what a buffer parameter binds. The operations that need the Buffer itself
// live with it in kesp/gpu/buffer.h, which every user of slices includes.
struct BufferSlice
{
    const Buffer* buffer = nullptr;
    int64_t offset = 0;
    int64_t size = 0;

    BufferSlice() = default;
    BufferSlice(const Buffer& whole); // all of it
    BufferSlice(const Buffer* buffer, int64_t offset, int64_t size) : buffer(buffer), offset(offset), size(size)
    {
    }
    bool isValid() const; // names a valid buffer
};

struct BufferParameter
{
    ShaderHandle handle;
    BufferSlice buffer; // none by default; a Buffer converts to the whole of it
};

struct SamplerParameter
{
    ShaderHandle handle;
    Sampler sampler;
};

class ShaderVisitor
{
public:
    virtual ~ShaderVisitor() = default;

    virtual void visitUniform(const char* name, ShaderType type, ShaderHandle& handle, const void* value) = 0;
    virtual void visitTexture2D(const char* name, ShaderHandle& handle, Texture* texture,
                                const Sampler& sampler) = 0;
    virtual void visitTextureCube(const char* name, ShaderHandle& handle, Texture* texture,
                                  const Sampler& sampler) = 0;
    virtual void visitDepth2D(const char* name, ShaderHandle& handle, Texture* texture,
                              const Sampler& sampler) = 0;
    virtual void visitTexture2DArray(const char* name, ShaderHandle& handle, Texture* texture,
                                     const Sampler& sampler) = 0;
    virtual void visitDepth2DArray(const char* name, ShaderHandle& handle, Texture* texture,
                                   const Sampler& sampler) = 0;
    virtual void visitTextureOfKind(const char* name, int32_t kind, ShaderHandle& handle, Texture* texture,
                                    const Sampler& sampler) = 0;
    virtual void visitInputBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitFloatBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitUIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitHalfBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitHalfBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitAtomicUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitAtomicIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) = 0;
    virtual void visitStructBuffer(const char* name, int32_t access, ShaderHandle& handle,
                                   const std::function<int32_t(ShaderGraph&)>& declareStruct,
                                   const BufferSlice* buffer) = 0;
    virtual void visitStorageTexture(const char* name, ShaderHandle& handle, Texture* texture) = 0;
    virtual void visitDeclaredTexture(const char* name, const TextureDeclaration& declared,
                                      ShaderHandle& handle, Texture* texture) = 0;
    virtual void visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                              const Sampler& sampler) = 0;

    void visitTexture(const char* name, TextureParameter& parameter)
    {
        visitTexture2D(name, parameter.handle, parameter.texture, parameter.sampler);
    }
    void visitUniform(const char* name, UniformParameter& parameter)
    {
        visitUniform(name, parameter.type, parameter.handle, parameter.value.data());
    }
};

// A visitor that does nothing unless told otherwise; the concrete visitors override what they need.
class ShaderVisitorBase : public ShaderVisitor
{
public:
    using ShaderVisitor::visitUniform;
    void visitUniform(const char*, ShaderType, ShaderHandle&, const void*) override {}
    void visitTexture2D(const char*, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitTextureCube(const char*, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitDepth2D(const char*, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitTexture2DArray(const char*, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitDepth2DArray(const char*, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitTextureOfKind(const char*, int32_t, ShaderHandle&, Texture*, const Sampler&) override {}
    void visitInputBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitFloatBufferRW(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitUIntBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitUIntBufferRW(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitIntBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitIntBufferRW(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitHalfBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitHalfBufferRW(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitAtomicUIntBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitAtomicIntBuffer(const char*, ShaderHandle&, const BufferSlice*) override {}
    void visitStructBuffer(const char*, int32_t, ShaderHandle&, const std::function<int32_t(ShaderGraph&)>&,
                           const BufferSlice*) override
    {
    }
    void visitStorageTexture(const char*, ShaderHandle&, Texture*) override {}
    void visitDeclaredTexture(const char*, const TextureDeclaration&, ShaderHandle&, Texture*) override {}
    void visitSampler(const char*, ShaderHandle&, uint32_t, const Sampler&) override {}
};

// Samples a texture parameter with its own sampler at a float2 coordinate (0 to 1 across the texture).
inline Expr sample(const ShaderHandle& texture, Expr coordinate)
{
    return {coordinate.graph, coordinate.graph->sampleTexture(texture.number, coordinate.node)};
}

// Declares every visited parameter in the graph and stores its handle.
class ShaderBuildVisitor final : public ShaderVisitor
{
public:
    explicit ShaderBuildVisitor(ShaderGraph& graph) : graph(&graph) {}

    using ShaderVisitor::visitUniform;
    void visitUniform(const char* name, ShaderType type, ShaderHandle& handle, const void* value) override;
    void visitTexture2D(const char* name, ShaderHandle& handle, Texture* texture,
                        const Sampler& sampler) override;
    void visitTextureCube(const char* name, ShaderHandle& handle, Texture* texture,
                          const Sampler& sampler) override;
    void visitDepth2D(const char* name, ShaderHandle& handle, Texture* texture,
                      const Sampler& sampler) override;
    void visitTexture2DArray(const char* name, ShaderHandle& handle, Texture* texture,
                             const Sampler& sampler) override;
    void visitDepth2DArray(const char* name, ShaderHandle& handle, Texture* texture,
                           const Sampler& sampler) override;
    void visitTextureOfKind(const char* name, int32_t kind, ShaderHandle& handle, Texture* texture,
                            const Sampler& sampler) override;
    void visitInputBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitFloatBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitUIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitHalfBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitHalfBufferRW(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitAtomicUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitAtomicIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitStructBuffer(const char* name, int32_t access, ShaderHandle& handle,
                           const std::function<int32_t(ShaderGraph&)>& declareStruct,
                           const BufferSlice* buffer) override;
    void visitStorageTexture(const char* name, ShaderHandle& handle, Texture* texture) override;
    void visitDeclaredTexture(const char* name, const TextureDeclaration& declared, ShaderHandle& handle,
                              Texture* texture) override;
    void visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                      const Sampler& sampler) override;

    ShaderGraph* graph;

private:
    void declareTexture(const char* name, ShaderHandle& handle, const Sampler& sampler, int32_t access,
                        int32_t kind, int32_t format);
    void declareBuffer(const char* name, ShaderHandle& handle, int32_t access, ShaderType elementType,
                       int32_t structIndex);
};

// Packs uniform values at their aligned offsets. The layout depends on the target: Metal keeps half
// values as 16-bit numbers, HLSL and Vulkan GLSL declare them as 32-bit floats, so they are uploaded
// widened to float32 there.
class ShaderUploadVisitor final : public ShaderVisitorBase
{
public:
    ShaderUploadVisitor(std::vector<uint8_t>& bytes, uint32_t target = 0) : bytes(&bytes), target(target) {}

    using ShaderVisitor::visitUniform;
    void visitUniform(const char* name, ShaderType type, ShaderHandle& handle, const void* value) override;
    // Pads the bytes with zeros to the end rounded up to the largest alignment seen.
    void finish();

    std::vector<uint8_t>* bytes;
    int32_t offset = 0;
    int32_t maxAlignment = 1;
    uint32_t target = 0;
};

// The type a uniform takes in the block of a target: half uniforms are 32-bit floats outside Metal.
ShaderType uniformLayoutType(ShaderType type, uint32_t target);
std::vector<uint32_t> uniformOffsets(const std::vector<ShaderType>& types, uint32_t target = 0);
uint32_t uniformBlockSize(const std::vector<ShaderType>& types, uint32_t target = 0);
} // namespace kesp::GPU
