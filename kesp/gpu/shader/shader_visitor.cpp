/*
 * Turns a program's parameter list into graph declarations and into the bytes of its uniform
 * block. The build visitor appends each parameter to the graph's lists and stores the resulting
 * number in the handle; the upload visitor later walks the same parameters and writes their values
 * one after another. Offsets, block size and upload all use the same type conversion, alignment
 * and rounding, so they agree only while these steps stay the same and the parameters come in the
 * same order.
 */
#include "kesp/gpu/shader/shader_visitor.h"

#include <cstring>

namespace kesp::GPU
{
// A uniform has two numbers: the handle keeps the graph node, while the name is filed under the
// position in uniformTypes. The name must therefore be set after addUniform, when the last entry
// is the new one. The value pointer is ignored at this stage.
void ShaderBuildVisitor::visitUniform(const char* name, ShaderType type, ShaderHandle& handle, const void*)
{
    handle.graph = graph;
    handle.number = int32_t(graph->addUniform(type));
    if (name)
        setNameAt(graph->uniformNames, int32_t(graph->uniformTypes.size() - 1), name);
}

// The four lists run in parallel, so every declaration must push to each of them; one number then
// finds the sampler, access, kind and format. An unnamed texture still uses up a number.
void ShaderBuildVisitor::declareTexture(const char* name, ShaderHandle& handle, const Sampler& sampler,
                                        int32_t access, int32_t kind, int32_t format)
{
    graph->textureSamplers.push_back(sampler);
    graph->textureAccess.push_back(access);
    graph->textureKinds.push_back(kind);
    graph->textureFormats.push_back(format);
    handle.graph = graph;
    handle.number = int32_t(graph->textureAccess.size() - 1);
    if (name)
        setNameAt(graph->textureNames, handle.number, name);
}

// Buffers are numbered in lists of their own, independent of the textures. Access is 0 for the
// plain input buffers below, 1 for the RW ones and 2 for the atomic ones; structIndex is -1 where
// no struct was declared.
void ShaderBuildVisitor::declareBuffer(const char* name, ShaderHandle& handle, int32_t access,
                                       ShaderType elementType, int32_t structIndex)
{
    graph->bufferAccess.push_back(access);
    graph->bufferElementTypes.push_back(elementType);
    graph->bufferStructs.push_back(structIndex);
    handle.graph = graph;
    handle.number = int32_t(graph->bufferAccess.size() - 1);
    if (name)
        setNameAt(graph->bufferNames, handle.number, name);
}

// Sampled textures pass access 0 and differ only in the kind code, 0 to 4 in this and the next
// four methods. The Texture pointer isn't used, so a graph can be built before any texture is set.
void ShaderBuildVisitor::visitTexture2D(const char* name, ShaderHandle& handle, Texture*,
                                        const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, 0, 5);
}
void ShaderBuildVisitor::visitTextureCube(const char* name, ShaderHandle& handle, Texture*,
                                          const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, 1, 5);
}
void ShaderBuildVisitor::visitDepth2D(const char* name, ShaderHandle& handle, Texture*,
                                      const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, 2, 5);
}
void ShaderBuildVisitor::visitTexture2DArray(const char* name, ShaderHandle& handle, Texture*,
                                             const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, 3, 5);
}
void ShaderBuildVisitor::visitDepth2DArray(const char* name, ShaderHandle& handle, Texture*,
                                           const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, 4, 5);
}
void ShaderBuildVisitor::visitTextureOfKind(const char* name, int32_t kind, ShaderHandle& handle, Texture*,
                                            const Sampler& sampler)
{
    declareTexture(name, handle, sampler, 0, kind, 5);
}
void ShaderBuildVisitor::visitInputBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 0, Type::Float, -1);
}
void ShaderBuildVisitor::visitFloatBufferRW(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 1, Type::Float, -1);
}
void ShaderBuildVisitor::visitUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 0, Type::UInt, -1);
}
void ShaderBuildVisitor::visitUIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 1, Type::UInt, -1);
}
void ShaderBuildVisitor::visitIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 0, Type::Int, -1);
}
void ShaderBuildVisitor::visitIntBufferRW(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 1, Type::Int, -1);
}
void ShaderBuildVisitor::visitHalfBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 0, Type::Half, -1);
}
void ShaderBuildVisitor::visitHalfBufferRW(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 1, Type::Half, -1);
}
void ShaderBuildVisitor::visitAtomicUIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 2, Type::UInt, -1);
}
void ShaderBuildVisitor::visitAtomicIntBuffer(const char* name, ShaderHandle& handle, const BufferSlice*)
{
    declareBuffer(name, handle, 2, Type::Int, -1);
}
// The struct is declared in the same graph first, because its index has to be stored with the
// buffer. An empty callback gives -1.
void ShaderBuildVisitor::visitStructBuffer(const char* name, int32_t access, ShaderHandle& handle,
                                           const std::function<int32_t(ShaderGraph&)>& declareStruct, const BufferSlice*)
{
    const int32_t structIndex = declareStruct ? declareStruct(*graph) : -1;
    declareBuffer(name, handle, access, Type::Struct, structIndex);
}
void ShaderBuildVisitor::visitStorageTexture(const char* name, ShaderHandle& handle, Texture*)
{
    declareTexture(name, handle, Sampler{1, 0, 0}, 1, 0, 5);
}
void ShaderBuildVisitor::visitDeclaredTexture(const char* name, const TextureDeclaration& declared,
                                              ShaderHandle& handle, Texture*)
{
    declareTexture(name, handle, Sampler{1, 0, 0}, declared.access, declared.kind, declared.format);
}
// A standalone sampler occupies an entry in the texture lists, marked by access 4, and so moves
// the numbers of the textures declared after it. Only the compare function reaches the graph; the
// Sampler argument is ignored.
void ShaderBuildVisitor::visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                                      const Sampler&)
{
    declareTexture(name, handle, Sampler{1, 0, compare}, 4, 0, 5);
}

// ---- Uniform layout ------------------------------------------------------------------------------

ShaderType uniformLayoutType(ShaderType type, uint32_t target)
{
    // Target 0 keeps half types; other targets turn Half3 (27) into Float3 (2), which changes
    // alignment and size as well as the name.
    return target != 0 && isHalfType(type) ? floatCounterpart(type) : type;
}

namespace
{
// Expects a value of at least 0 and an alignment of at least 1; 18 with alignment 16 gives 32.
int32_t roundUp(int32_t value, int32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}
} // namespace

// Each uniform starts at the end of the previous one, rounded up to its own alignment. Float,
// Float2, Float3 start at 0, 8 and 16: the 4 bytes of the first are padded to 8 for the second.
std::vector<uint32_t> uniformOffsets(const std::vector<ShaderType>& types, uint32_t target)
{
    std::vector<uint32_t> offsets;
    int32_t end = 0;
    for (const ShaderType declared : types)
    {
        const ShaderType t = uniformLayoutType(declared, target);
        const int32_t offset = roundUp(end, uniformAlignment(t));
        offsets.push_back(uint32_t(offset));
        end = offset + uniformSize(t);
    }
    return offsets;
}

uint32_t uniformBlockSize(const std::vector<ShaderType>& types, uint32_t target)
{
    if (types.empty())
        return 0;
    int32_t end = 0;
    // Starting at 1 keeps the final rounding valid whatever the types are.
    int32_t largest = 1;
    for (const ShaderType declared : types)
    {
        const ShaderType t = uniformLayoutType(declared, target);
        end = roundUp(end, uniformAlignment(t)) + uniformSize(t);
        largest = std::max(largest, uniformAlignment(t));
    }
    // The end is padded to the strictest alignment in the block: Float2x3 and Float end at 32 + 4
    // = 36, which becomes 48.
    return uint32_t(roundUp(end, largest));
}

// Writes one value at the next aligned offset. A null value or a struct copies nothing but still
// moves the offset, so later uniforms keep their places.
void ShaderUploadVisitor::visitUniform(const char*, ShaderType declared, ShaderHandle&, const void* value)
{
    const ShaderType t = uniformLayoutType(declared, target);
    const int32_t alignment = uniformAlignment(t);
    offset = roundUp(offset, alignment);
    const int32_t size = uniformSize(t);
    // The vector only grows, and new bytes are zero, so gaps and missing values read as zero when
    // it started out empty.
    if (bytes->size() < size_t(offset + size))
        bytes->resize(size_t(offset + size), 0);
    // Taken after the resize, which may move the storage.
    uint8_t* out = bytes->data() + offset;
    const auto* in = static_cast<const uint8_t*>(value);
    if (in && t != Type::Struct)
    {
        // The value arrives in the layout of its declared type; a half component is 2 bytes there.
        const bool halfSource = isHalfType(declared);
        // Without widening, source and destination components have the same size, so the other
        // branch can copy them unchanged.
        const bool widen = halfSource && !isHalfType(t);
        const int componentBytes = isHalfType(t) ? 2 : 4;
        const int sourceBytes = halfSource ? 2 : 4;
        auto copyComponents = [&](uint8_t* to, const uint8_t* from, int count)
        {
            for (int i = 0; i < count; ++i)
            {
                if (widen)
                {
                    uint16_t h;
                    // Copied through memcpy because the byte pointer need not be aligned for a
                    // 16-bit read.
                    std::memcpy(&h, from + i * sourceBytes, 2);
                    const float f = halfBitsToFloat(h);
                    std::memcpy(to + i * 4, &f, 4);
                }
                else
                    std::memcpy(to + i * componentBytes, from + i * sourceBytes, size_t(componentBytes));
            }
        };
        if (isMatrixType(t))
        {
            // Half matrices are given as float columns and stored as float columns.
            const int columns = matrixColumns(t);
            const int rows = matrixRows(t);
            // Columns are tight in the source but 16 bytes apart in the block. For float2x3 the
            // second column is read from byte 12 and written at byte 16; bytes 12 to 15 are left
            // untouched.
            for (int c = 0; c < columns; ++c)
                std::memcpy(out + c * 16, in + c * rows * 4, size_t(rows * 4));
        }
        else
            copyComponents(out, in, componentCount(t));
    }
    offset += size;
    maxAlignment = std::max(maxAlignment, alignment);
}

// Call it after the last uniform. Starting from an empty vector, the result has the length
// uniformBlockSize gives for the same types and target; with no uniforms nothing is added.
void ShaderUploadVisitor::finish()
{
    const size_t padded = size_t(roundUp(offset, maxAlignment));
    if (bytes->size() < padded)
        bytes->resize(padded, 0);
}
} // namespace kesp::GPU
