/*
 * Turns the resource tables of a ShaderGraph into declaration text for Metal, HLSL and GLSL, and
 * finds which resources a function reaches. Numeric format and dimension codes are resolved
 * through two constant tables with fallbacks, then combined with a texture's or buffer's access
 * code to choose the type to print. The uniform block printer follows each language's own packing
 * and adds pads until members land on the offsets given by uniformOffsets. The usage walk is
 * separate: it follows statements, nodes and called functions from one function and sets a flag
 * for each resource it meets.
 */
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_visitor.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
using K = ComponentKind;

struct FormatRow
{
    int32_t code;
    StorageFormat format;
};

// Codes 12, 13 and 18 have no row, so storageFormat gives them its fallback. The integer rows must
// agree with the ranges in glslScalarPrefix, which repeats that knowledge without reading this
// table.
constexpr FormatRow kFormats[] = {
    {2, {"r8", 1, K::Float, true}},        {3, {"rg8", 2, K::Float, true}},
    {4, {"rgba16f", 4, K::Float, true}},   {5, {"rgba32f", 4, K::Float, true}},
    {6, {"r32f", 1, K::Float, true}},      {7, {"r16f", 1, K::Float, true}},
    {8, {"rg16f", 2, K::Float, true}},     {9, {"rg32f", 2, K::Float, true}},
    {10, {"r16", 1, K::Float, true}},      {11, {"r32ui", 1, K::UInt, true}},
    {14, {"rg16", 2, K::Float, true}},     {15, {"rgba16", 4, K::Float, true}},
    {16, {"rgb10_a2", 4, K::Float, true}}, {17, {"r11f_g11f_b10f", 3, K::Float, true}},
    {19, {"r8ui", 1, K::UInt, true}},      {20, {"rg8ui", 2, K::UInt, true}},
    {21, {"rgba8ui", 4, K::UInt, true}},   {22, {"r16ui", 1, K::UInt, true}},
    {23, {"rg16ui", 2, K::UInt, true}},    {24, {"rgba16ui", 4, K::UInt, true}},
    {25, {"rg32ui", 2, K::UInt, true}},    {26, {"rgba32ui", 4, K::UInt, true}},
    {27, {"r8i", 1, K::Int, true}},        {28, {"rg8i", 2, K::Int, true}},
    {29, {"rgba8i", 4, K::Int, true}},     {30, {"r16i", 1, K::Int, true}},
    {31, {"rg16i", 2, K::Int, true}},      {32, {"rgba16i", 4, K::Int, true}},
    {33, {"r32i", 1, K::Int, true}},       {34, {"rg32i", 2, K::Int, true}},
    {35, {"rgba32i", 4, K::Int, true}},
};

struct DimensionRow
{
    const char* name;
    const char* metal;
    const char* hlsl;
    const char* glslCombined;
    const char* glslShadow;
    const char* glslSeparate;
};

// The dimension code is the index into this table, so the order of rows is fixed: storageDimension
// and the texture printers also test for 3 (2DArray) and 5 (3D) directly. The glslShadow column
// differs from glslCombined only in the depth rows, so a comparison sampler on another kind still
// declares an ordinary sampler.
constexpr DimensionRow kDimensions[9] = {
    {"2D", "texture2d<float>", "Texture2D", "sampler2D", "sampler2D", "texture2D"},
    {"Cube", "texturecube<float>", "TextureCube", "samplerCube", "samplerCube", "textureCube"},
    {"Depth2D", "depth2d<float>", "Texture2D<float>", "sampler2D", "sampler2DShadow", "texture2D"},
    {"2DArray", "texture2d_array<float>", "Texture2DArray", "sampler2DArray", "sampler2DArray",
     "texture2DArray"},
    {"Depth2DArray", "depth2d_array<float>", "Texture2DArray<float>", "sampler2DArray",
     "sampler2DArrayShadow", "texture2DArray"},
    {"3D", "texture3d<float>", "Texture3D", "sampler3D", "sampler3D", "texture3D"},
    {"CubeArray", "texturecube_array<float>", "TextureCubeArray", "samplerCubeArray", "samplerCubeArray",
     "textureCubeArray"},
    {"DepthCube", "depthcube<float>", "TextureCube<float>", "samplerCube", "samplerCubeShadow",
     "textureCube"},
    {"DepthCubeArray", "depthcube_array<float>", "TextureCubeArray<float>", "samplerCubeArray",
     "samplerCubeArrayShadow", "textureCubeArray"},
};

const DimensionRow& dimensionRow(int32_t code)
{
    // A code outside 0 to 8 falls back to row 0, 2D, the same choice textureDimension makes.
    return kDimensions[code >= 0 && code <= 8 ? code : 0];
}

const char* storageDimension(int32_t code)
{
    // Storage textures have just three shapes here; cube and depth codes are declared as 2D.
    return code == 3 ? "2DArray" : (code == 5 ? "3D" : "2D");
}

// Gives the letter that turns sampler2D into usampler2D or isampler2D. It must match the scalar
// kinds in kFormats: code 11 and 19 to 26 are unsigned, 27 to 35 signed, and the rest, unknown
// codes included, have no prefix.
const char* glslScalarPrefix(int32_t format)
{
    if (format == 11 || (format >= 19 && format <= 26))
        return "u";
    if (format >= 27 && format <= 35)
        return "i";
    return "";
}

int32_t roundUp(int32_t value, int32_t alignment)
{
    // Relies on integer division with a positive alignment: 20 rounded to 16 is 35 / 16 * 16 = 32,
    // while 32 stays 32.
    return (value + alignment - 1) / alignment * alignment;
}

// Finds where std140 would put a member of type t when the previous one ends at end. Three- and
// four-component vectors, matrices and structs start on 16 bytes, so a Float3 after one float goes
// to 16, not 4.
int32_t glslPlace(int32_t end, ShaderType t)
{
    int32_t alignment = 16;
    if (t == Type::Float || t == Type::UInt || t == Type::Int || t == Type::Bool)
        alignment = 4;
    else if (t == Type::Float2 || t == Type::UInt2 || t == Type::Int2 || t == Type::Bool2)
        alignment = 8;
    return roundUp(end, alignment);
}

int32_t componentBytes(ShaderType t)
{
    return isHalfType(t) ? 2 : 4;
}

// Finds where HLSL constant buffer packing would put the member. A vector moves to the next
// 16-byte row only if it would straddle two: a Float2 at 12 would end at byte 19 and moves to 16,
// but a Float3 at 4 ends at byte 15 and stays.
int32_t hlslPlace(int32_t end, ShaderType t)
{
    if (isMatrixType(t))
        return roundUp(end, 16);
    // A struct counts as zero bytes, so it is left at end; its real size is not known from the
    // type alone.
    const int32_t n = t == Type::Struct ? 0 : vectorWidth(t);
    const int32_t bytes = n * componentBytes(t);
    if (bytes > 0 && end / 16 != (end + bytes - 1) / 16)
        return roundUp(end, 16);
    return end;
}

int32_t languageSize(uint32_t target, ShaderType t)
{
    if (t == Type::Struct)
        return 0;
    // GLSL fills a whole 16-byte slot for each column, but HLSL leaves the tail of the last one
    // open. A 3x3 float matrix takes 48 bytes in GLSL and 44 in HLSL, where a following float may
    // sit at 44.
    if (isMatrixType(t))
        return target == kGlsl ? 16 * matrixColumns(t) : 16 * (matrixColumns(t) - 1) + 4 * matrixRows(t);
    return vectorWidth(t) * componentBytes(t);
}

// How the Metal uniform struct declares a member: matrices of two-row columns and half matrices as
// float4 columns and bools as uints, the forms the uploaded bytes have.
struct MetalUniformMember
{
    std::string declaration;
    int32_t alignment;
    int32_t size;
};

MetalUniformMember metalUniformMember(ShaderType t, const std::string& name)
{
    // Metal would pack these columns closer than 16 bytes, so a float4 array is declared to keep
    // the 16-byte stride; code that reads the member has to rebuild the matrix from it.
    if (isMatrixType(t) && (matrixRows(t) == 2 || isHalfType(t)))
        return {format("float4 {}[{}]", name, matrixColumns(t)), 16, 16 * matrixColumns(t)};
    if (isMatrixType(t))
        return {format("{} {}", naturalTypeName(t), name), 16, 16 * matrixColumns(t)};
    const int width = vectorWidth(t);
    const int32_t component = isHalfType(t) ? 2 : 4;
    // Three-component vectors are aligned and sized as four in Metal: a Float3 gives 16 and a
    // half3 gives 8. The same number therefore serves as alignment and size below.
    const int32_t alignment = component * (width == 3 ? 4 : width);
    if (componentKind(t) == ComponentKind::Bool)
        return {format("{} {}", naturalTypeName(vectorOf(ComponentKind::UInt, width)), name), alignment,
                alignment};
    return {format("{} {}", naturalTypeName(t), name), alignment, alignment};
}

ShaderType bufferElement(const ShaderGraph& graph, int32_t buffer)
{
    return buffer >= 0 && size_t(buffer) < graph.bufferElementTypes.size()
               ? graph.bufferElementTypes[size_t(buffer)]
               : Type::Float;
}

int32_t bufferStruct(const ShaderGraph& graph, int32_t buffer)
{
    return buffer >= 0 && size_t(buffer) < graph.bufferStructs.size() ? graph.bufferStructs[size_t(buffer)]
                                                                      : -1;
}
} // namespace

// Finds the format by scanning the table. An unlisted code gives rgba8 with known set to false,
// which lets the Metal and HLSL printers choose a plain float type, while GLSL still prints the
// rgba8 qualifier.
StorageFormat storageFormat(int32_t code)
{
    for (const auto& row : kFormats)
        if (row.code == code)
            return row.format;
    return {"rgba8", 4, K::Float, false};
}

const char* scalarName(ComponentKind kind)
{
    return kind == K::UInt ? "uint" : (kind == K::Int ? "int" : "float");
}

// Returns a code that is valid as an index into kDimensions. A texture without an entry, or with a
// code outside 0 to 8, counts as 0, 2D.
int32_t textureDimension(const ShaderGraph& graph, int32_t texture)
{
    if (texture < 0 || size_t(texture) >= graph.textureKinds.size())
        return 0;
    const int32_t code = graph.textureKinds[size_t(texture)];
    return code >= 0 && code <= 8 ? code : 0;
}

// Access codes as the printers use them: 0 is sampled, 1 write, 2 read, 3 read and write, 4 a
// sampler on its own. A texture without an entry counts as sampled.
int32_t textureAccessOf(const ShaderGraph& graph, int32_t texture)
{
    return texture >= 0 && size_t(texture) < graph.textureAccess.size() ? graph.textureAccess[size_t(texture)]
                                                                        : 0;
}

// Any compare function other than none makes a comparison sampler, on every target.
bool isComparisonSampler(const Sampler& sampler)
{
    return sampler.compareFunction != 0;
}

// Packs the sampler state into three bits, giving 0 to 7. An addressMode of 1 with filter 0 and no
// comparison gives 1 + 2 = 3. hlslSamplerStates uses the number as array index, name suffix and
// register, and tests bit 4 for comparison.
int samplerConfiguration(const Sampler& sampler)
{
    return (sampler.addressMode == 1 ? 1 : 0) + (sampler.filter == 0 ? 2 : 0) +
           (isComparisonSampler(sampler) ? 4 : 0);
}

const char* hlslDimensionTextureType(int32_t dimension)
{
    return dimensionRow(dimension).hlsl;
}
const char* metalDimensionTextureType(int32_t dimension)
{
    return dimensionRow(dimension).metal;
}
const char* dimensionName(int32_t dimension)
{
    return dimensionRow(dimension).name;
}

// Prints the members in order, with names[i] belonging to types[i], so both lists must have the
// same length. Only GLSL uses binding; HLSL is fixed to register b0.
std::string printUniformBlock(uint32_t target, const std::vector<ShaderType>& types,
                              const std::vector<std::string>& names, int32_t binding)
{
    std::string out = target == kGlsl
                          ? format("layout(std140, set = 0, binding = {}) uniform Uniforms\n{{\n", binding)
                          : std::string("struct Uniforms\n{\n");
    if (target == kMetal)
    {
        // Pads put every member at the offset the upload writes it to.
        const std::vector<uint32_t> offsets = uniformOffsets(types, target);
        int32_t end = 0;
        int pads = 0;
        for (size_t i = 0; i < types.size(); ++i)
        {
            const MetalUniformMember m = metalUniformMember(types[i], names[i]);
            const int32_t offset = int32_t(offsets[i]);
            // One byte array closes the whole gap, and only where Metal's own alignment would not.
            // With end 4 and offset 16, a float needs uchar pad0[12], but a float3 is aligned to
            // 16 anyway and gets none.
            if (roundUp(end, m.alignment) < offset)
                out += format("    uchar pad{}[{}];\n", pads++, offset - end);
            out += format("    {};\n", m.declaration);
            end = offset + m.size;
        }
    }
    else
    {
        const std::vector<uint32_t> offsets = uniformOffsets(types, target);
        int32_t end = 0;
        int pads = 0;
        for (size_t i = 0; i < types.size(); ++i)
        {
            // Placement, printed type and size all use this type and not types[i], so that the
            // running end matches what the text declares.
            const ShaderType t = uniformLayoutType(types[i], target);
            const int32_t offset = int32_t(offsets[i]);
            // Captures end by reference, so each call sees the pads added so far.
            auto place = [&] { return target == kGlsl ? glslPlace(end, t) : hlslPlace(end, t); };
            // Adds four-byte floats until the language itself would put the member at offset. A
            // GLSL float wanted at 16 with end 4 needs three, moving through 8 and 12. Pads can
            // only push a member forward, so offsets must not lie before its natural place.
            while (place() < offset)
            {
                out += format("    float pad{};\n", pads++);
                end += 4;
            }
            out += format("    {} {};\n", typeName(target, t), names[i]);
            end = offset + languageSize(target, t);
        }
    }
    // GLSL and HLSL both end up with an object called uniforms, so member access reads the same in
    // each. Metal gets just the struct type, and the object has to be declared by whoever uses it.
    if (target == kGlsl)
        out += "} uniforms;\n\n";
    else if (target == kHlsl)
        out += "};\n\ncbuffer UniformsCB : register(b0)\n{\n    Uniforms uniforms;\n};\n\n";
    else
        out += "};\n\n";
    return out;
}

std::string metalBufferType(const ShaderGraph& graph, int32_t access, int32_t buffer)
{
    // Struct buffers are settled first: any nonzero access asks for a writable pointer, and the
    // atomic case below applies to scalar buffers only.
    if (bufferStruct(graph, buffer) >= 0)
        return printDevicePointerType(graph, access != 0, buffer);
    const ShaderType e = bufferElement(graph, buffer);
    const char* scalar =
        e == Type::UInt ? "uint" : (e == Type::Int ? "int" : (e == Type::Half ? "half" : "float"));
    // Atomic access replaces the element type: Int gives atomic_int and everything else, float
    // included, atomic_uint.
    if (access == 2)
        return e == Type::Int ? "device atomic_int*" : "device atomic_uint*";
    return format(access == 0 ? "device const {}*" : "device {}*", scalar);
}

std::string hlslBufferType(const ShaderGraph& graph, int32_t access, int32_t buffer)
{
    // Struct elements are addressed by byte offset in HLSL, so the declaration does not name the
    // struct.
    if (bufferStruct(graph, buffer) >= 0)
        return access == 0 ? "ByteAddressBuffer" : "RWByteAddressBuffer";
    const ShaderType e = bufferElement(graph, buffer);
    const char* element = "float";
    if (e == Type::Int)
        element = "int";
    else if (e == Type::UInt || e == Type::Half || access == 2)
        element = "uint";
    return format(access == 0 ? "StructuredBuffer<{}>" : "RWStructuredBuffer<{}>", element);
}

std::string glslBufferDeclaration(const ShaderGraph& graph, int32_t access, int32_t buffer, int32_t binding)
{
    const ShaderType e = bufferElement(graph, buffer);
    const int32_t s = bufferStruct(graph, buffer);
    std::string element;
    if (s >= 0)
        element = structName(graph, s);
    else if (e == Type::Int)
        element = "int";
    else if (e == Type::UInt || access == 2)
        element = "uint";
    else if (e == Type::Half)
        element = "float16_t";
    else
        element = "float";
    // The index appears in both the block name and the array name, which keeps them unique in one
    // shader. Buffer 3 with Float elements, access 0 and binding 4 gives a readonly block Buffer3
    // holding float buffer3[].
    return format("layout({}, set = 0, binding = {}) {}buffer Buffer{}\n{{\n    {} buffer{}[];\n}};\n",
                  holdsExplicitLayout(graph, s) ? "scalar" : "std430", binding, access == 0 ? "readonly " : "",
                  buffer, element, buffer);
}

std::string metalTextureType(const ShaderGraph& graph, int32_t texture)
{
    const int32_t access = textureAccessOf(graph, texture);
    const int32_t code = textureDimension(graph, texture);
    if (access >= 1 && access <= 3)
    {
        // The format is indexed directly, so a texture with access 1 to 3 must have an entry in
        // textureFormats.
        const StorageFormat f = storageFormat(graph.textureFormats[size_t(texture)]);
        return format("{}<{}, access::{}>",
                      code == 3 ? "texture2d_array" : (code == 5 ? "texture3d" : "texture2d"),
                      f.known ? scalarName(f.scalar) : "float",
                      access == 1 ? "write" : (access == 2 ? "read" : "read_write"));
    }
    return dimensionRow(code).metal;
}

std::string hlslTextureType(const ShaderGraph& graph, int32_t texture)
{
    const int32_t access = textureAccessOf(graph, texture);
    const int32_t code = textureDimension(graph, texture);
    if (access >= 1 && access <= 3)
    {
        const StorageFormat f = storageFormat(graph.textureFormats[size_t(texture)]);
        std::string element;
        if (!f.known)
            element = "float4";
        else if (access == 2)
            element = format("{}4", scalarName(f.scalar));
        else if (f.components == 1)
            element = scalarName(f.scalar);
        else
            element = format("{}{}", scalarName(f.scalar), f.components);
        return format("{}Texture{}<{}>", access == 2 ? "" : "RW", storageDimension(code), element);
    }
    return dimensionRow(code).hlsl;
}

std::string glslTextureDeclaration(const ShaderGraph& graph, int32_t texture, int32_t binding)
{
    const int32_t access = textureAccessOf(graph, texture);
    const int32_t code = textureDimension(graph, texture);
    const Sampler sampler =
        size_t(texture) < graph.textureSamplers.size() ? graph.textureSamplers[size_t(texture)] : Sampler{};
    // The trailing underscore keeps this local from hiding the format() function called below. A
    // texture with no entry is treated as code 5, rgba32f.
    const int32_t format_ =
        size_t(texture) < graph.textureFormats.size() ? graph.textureFormats[size_t(texture)] : 5;
    switch (access)
    {
    case 4:
        return format("layout(set = 0, binding = {}) uniform {} sampler{};\n", binding,
                      isComparisonSampler(sampler) ? "samplerShadow" : "sampler", texture);
    // Read-only storage is declared as a sampler type and not an image, so it needs no format
    // qualifier; format 11 in 2D gives usampler2D.
    case 2:
        return format("layout(set = 0, binding = {}) uniform {}sampler{} texture{};\n", binding,
                      glslScalarPrefix(format_), storageDimension(code), texture);
    case 1:
        return format("layout(set = 0, binding = {}) uniform writeonly {}image{} texture{};\n", binding,
                      glslScalarPrefix(format_), storageDimension(code), texture);
    // GLSL requires a format qualifier on an image that is read, which is why this case prints one
    // and the writeonly case can leave it out.
    case 3:
        return format("layout(set = 0, binding = {}, {}) uniform {}image{} texture{};\n", binding,
                      storageFormat(format_).qualifier, glslScalarPrefix(format_), storageDimension(code),
                      texture);
    default:
        break;
    }
    // The declaration depends on how the graph's nodes use the texture. A compare with aux0 of 0
    // or more brings its own sampler and counts as separate; every other texture node, size
    // queries included, counts as combined. A texture no node uses gets the combined form.
    bool separate = false;
    bool combined = false;
    for (const auto& n : graph.nodes)
    {
        const bool textureNode = n.kind == NodeKind::TextureSample || n.kind == NodeKind::TextureFetch ||
                                 n.kind == NodeKind::TextureSampleCompare || n.kind == NodeKind::TextureSize;
        if (!textureNode || n.index != texture)
            continue;
        if (n.kind == NodeKind::TextureSampleCompare && n.aux0 >= 0)
            separate = true;
        else
            combined = true;
    }
    const DimensionRow& row = dimensionRow(code);
    std::string out;
    // A texture sampled only through separate samplers is declared as a plain image, so one binding never
    // carries two descriptor types (both uses at once are refused by the emission driver).
    if (combined || !separate)
        out += format("layout(set = 0, binding = {}) uniform {} texture{};\n", binding,
                      isComparisonSampler(sampler) ? row.glslShadow : row.glslCombined, texture);
    if (separate)
        out += format("layout(set = 0, binding = {}) uniform {} textureImage{};\n", binding, row.glslSeparate,
                      texture);
    return out;
}

// Declares one state for each configuration in use, not for each texture: two textures with
// configuration 2 share samplerConfig2 at s2. Textures with nonzero access are skipped, and those
// missing from textureAccess count as sampled.
std::string hlslSamplerStates(const ShaderGraph& graph)
{
    bool used[8] = {};
    for (size_t i = 0; i < graph.textureSamplers.size(); ++i)
        if (i >= graph.textureAccess.size() || graph.textureAccess[i] == 0)
            used[samplerConfiguration(graph.textureSamplers[i])] = true;
    std::string out;
    for (int c = 0; c < 8; ++c)
        if (used[c])
            out += format("{} samplerConfig{} : register(s{});\n",
                          (c & 4) ? "SamplerComparisonState" : "SamplerState", c, c);
    return out;
}

namespace
{
// Collects into usage the resources reached from a function. The flags in walkedFunctions and
// visited last for the whole walk, so shared operands and repeated calls are followed once.
struct UsageWalk
{
    const ShaderGraph& graph;
    ResourceUsage usage;
    std::vector<uint8_t> walkedFunctions;
    std::vector<uint8_t> visited;

    // Ignores indices outside the flags, so callers may pass -1 for an absent resource.
    void mark(std::vector<uint8_t>& flags, int32_t i)
    {
        if (i >= 0 && size_t(i) < flags.size())
            flags[size_t(i)] = 1;
    }

    void function(int32_t f)
    {
        if (f < 0 || size_t(f) >= graph.functions.size() || walkedFunctions[size_t(f)])
            return;
        // Set before the body is walked, so that a function calling itself, directly or through
        // others, ends the recursion.
        walkedFunctions[size_t(f)] = 1;
        const int32_t body = graph.functions[size_t(f)].body;
        // Two passes are needed: block marks the resources that statements name themselves, and
        // the node walk below marks those read inside expressions.
        block(body);
        std::vector<int32_t> refs;
        blockNodeRefs(graph, body, 0, refs);
        for (const int32_t r : refs)
            node(r);
    }

    // Follows nested blocks without a visited flag, so blocks must not contain themselves. A
    // negative index, such as a missing else, returns at once.
    void block(int32_t b)
    {
        if (b < 0 || size_t(b) >= graph.blocks.size())
            return;
        for (const int32_t number : graph.blocks[size_t(b)].statements)
        {
            const ShaderStatement& s = graph.statements[size_t(number)];
            if (s.kind == StatementKind::BufferStore || s.kind == StatementKind::TypedBufferStore)
                mark(usage.buffers, s.target);
            else if (s.kind == StatementKind::TextureWrite)
                mark(usage.textures, s.target);
            else if (s.kind == StatementKind::Atomic && s.space == 1)
                mark(usage.buffers, s.resource);
            else if ((s.kind == StatementKind::SimdMatrixLoad || s.kind == StatementKind::SimdMatrixStore) &&
                     s.space != 0)
                mark(usage.buffers, s.resource);
            block(s.body);
            block(s.elseBody);
            block(s.continuing);
            // For a Switch, resource is an index into switchCases and not a buffer; the case
            // bodies hang from that list and not from the statement's own blocks.
            if (s.kind == StatementKind::Switch && s.resource >= 0 &&
                size_t(s.resource) < graph.switchCases.size())
                for (const auto& c : graph.switchCases[size_t(s.resource)])
                    block(c.body);
        }
    }

    void node(int32_t n)
    {
        if (n < 0 || size_t(n) >= graph.nodes.size() || visited[size_t(n)])
            return;
        visited[size_t(n)] = 1;
        const ShaderNode& node_ = graph.nodes[size_t(n)];
        switch (node_.kind)
        {
        case NodeKind::Uniform:
            usage.uniforms = true;
            break;
        case NodeKind::TextureSample:
        case NodeKind::TextureFetch:
        case NodeKind::TextureSize:
            mark(usage.textures, node_.index);
            break;
        case NodeKind::TextureSampleCompare:
            mark(usage.textures, node_.index);
            // The separate sampler of a compare is numbered among the textures, so it is flagged
            // there; without one, aux0 is negative and mark drops it.
            mark(usage.textures, node_.aux0);
            break;
        case NodeKind::BufferRead:
        case NodeKind::TypedBufferRead:
        case NodeKind::AtomicBufferLoad:
            mark(usage.buffers, node_.index);
            break;
        case NodeKind::FunctionCall:
            // Resources used by the called function count for the caller too. Its arguments are
            // covered by the operand loop below.
            function(node_.index);
            break;
        default:
            break;
        }
        for (const uint32_t o : node_.operands)
            node(int32_t(o));
    }
};
} // namespace

ResourceUsage functionResourceUsage(const ShaderGraph& graph, int32_t function)
{
    UsageWalk walk{graph,
                   {},
                   std::vector<uint8_t>(graph.functions.size(), 0),
                   std::vector<uint8_t>(graph.nodes.size(), 0)};
    // The flags must be sized before the walk starts, since mark drops any index beyond their
    // length and empty lists would lose every resource. An invalid function index leaves them all
    // zero.
    walk.usage.textures.assign(graph.textureAccess.size(), 0);
    walk.usage.buffers.assign(graph.bufferAccess.size(), 0);
    walk.function(function);
    return walk.usage;
}
} // namespace kesp::GPU::ShaderEmission
