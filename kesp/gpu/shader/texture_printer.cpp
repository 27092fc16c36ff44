/*
 * Turns the texture nodes of a shader graph into source text for Metal, HLSL or GLSL. A node's
 * index names its texture, and that texture's dimension code decides how the operands are read:
 * for array codes the operand after the coordinate is a layer. The printing methods are const and
 * share the printer's graph and target. printTextureOperation hands loads to printTexelLoad, which
 * uses texelCoordinate when the texture is storage. In HLSL, printTextureSize prints calls to
 * functions that only printTextureHelpers defines, so the helper names and result layouts must
 * agree between the two.
 */
#include "kesp/gpu/shader/emitter_internal.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
// Of these codes 3 and 4 are 2D arrays and 6 and 8 are cube arrays, as glslSamplerType spells them
// out. They move any level, bias or reference operand one place further back.
bool isArrayCode(int32_t c)
{
    return c == 3 || c == 4 || c == 6 || c == 8;
}
// These are the codes for which glslSamplerType has a shadow form. A depth texture holds one value
// per texel, so the printers use this test to drop component choices or to append .r.
bool isDepthCode(int32_t c)
{
    return c == 2 || c == 4 || c == 7 || c == 8;
}
bool isCubeCode(int32_t c)
{
    return c == 1 || c == 6 || c == 7 || c == 8;
}

// The position in the table is the mode number that printTextureOperation switches on, so gather
// is 6 and load is 8. Reordering the table means renumbering the cases there. A name that is not
// listed gives 0, plain sampling.
int samplingMode(const std::string& name)
{
    static constexpr std::string_view kModes[] = {
        "sample", "level", "bias", "grad", "compare", "compareLevel", "gather", "gatherCompare", "load"};
    // The bound is a literal and has to equal the number of names in kModes.
    for (int i = 0; i < 9; ++i)
        if (kModes[i] == name)
            return i;
    return 0;
}

// The shadow flag matters only for depth codes: code 4 gives sampler2DArrayShadow or
// sampler2DArray, while code 3 gives sampler2DArray either way. Code 0 and anything above 8 fall
// to sampler2D.
const char* glslSamplerType(int32_t code, bool shadow)
{
    switch (code)
    {
    case 1:
        return "samplerCube";
    case 2:
        return shadow ? "sampler2DShadow" : "sampler2D";
    case 3:
        return "sampler2DArray";
    case 4:
        return shadow ? "sampler2DArrayShadow" : "sampler2DArray";
    case 5:
        return "sampler3D";
    case 6:
        return "samplerCubeArray";
    case 7:
        return shadow ? "samplerCubeShadow" : "samplerCube";
    case 8:
        return shadow ? "samplerCubeArrayShadow" : "samplerCubeArray";
    default:
        return "sampler2D";
    }
}
} // namespace

std::string ExpressionPrinter::textureName(int32_t texture) const
{
    return format("{}{}", "texture", texture);
}

std::string ExpressionPrinter::samplerName(const ShaderNode& n) const
{
    // Without an explicit sampler in aux0, Metal pairs the texture with the sampler of the same
    // number, so texture 3 uses sampler3.
    if (target == kMetal)
        return format("sampler{}", n.aux0 >= 0 ? n.aux0 : n.index);
    // HLSL and GLSL sample a plain texture node through the sampler configuration of its texture.
    if (n.aux0 >= 0 && n.kind != NodeKind::TextureSample)
        return format("sampler{}", n.aux0);
    // An index outside textureSamplers falls back to configuration 0 instead of reading past the
    // vector.
    const bool known = n.index >= 0 && size_t(n.index) < graph->textureSamplers.size();
    return format("samplerConfig{}",
                  known ? samplerConfiguration(graph->textureSamplers[size_t(n.index)]) : 0);
}

// A negative aux0 means the texture name is already usable as a sampler. Otherwise the separate
// image and sampler are joined in place: index 3, aux0 5 and code 0 give sampler2D(textureImage3,
// sampler5).
std::string ExpressionPrinter::combinedSampler(const ShaderNode& n) const
{
    if (n.aux0 < 0)
        return textureName(n.index);
    // A shadow sampler type needs both a sampler entry with access 4 and a nonzero compare
    // function. The size test comes before the lookup because aux0 indexes textureSamplers
    // directly.
    const bool shadow = textureAccessOf(*graph, n.aux0) == 4 &&
                        size_t(n.aux0) < graph->textureSamplers.size() &&
                        graph->textureSamplers[size_t(n.aux0)].compareFunction != 0;
    return format("{}(textureImage{}, sampler{})", glslSamplerType(textureDimension(*graph, n.index), shadow),
                  n.index, n.aux0);
}

namespace
{
// A layer index as Metal wants it: an unsigned integer.
std::string metalLayer(const ExpressionPrinter& p, uint32_t layer)
{
    const ShaderType t = p.graph->nodes[layer].type;
    if (t == Type::UInt)
        return p.operand(layer);
    if (t == Type::Int)
        return format("uint({})", p.operand(layer));
    // A layer of any other type is rounded before the cast, because the cast alone truncates: 1.6
    // selects layer 2, not layer 1.
    return format("uint(rint({}))", p.operand(layer));
}
} // namespace

std::string ExpressionPrinter::printTextureSample(const ShaderNode& n) const
{
    const std::string T = textureName(n.index);
    const std::string S = samplerName(n);
    const int32_t code = textureDimension(*graph, n.index);
    const std::string coordinate = operand(n.operands[0]);
    // A comparison takes the coordinate first and the reference last, with an optional layer
    // between them. Three operands therefore mean a layered texture, whatever the dimension code
    // says.
    if (n.name == "compare")
    {
        const bool layered = n.operands.size() >= 3;
        const std::string ref = operand(n.operands.back());
        if (target == kHlsl)
        {
            std::string c = coordinate;
            if (layered)
            {
                const uint32_t layer = n.operands[1];
                std::string l = operand(layer);
                // Only an Int layer gets a written conversion here; other types go into float3 as
                // they are.
                if (graph->nodes[layer].type == Type::Int)
                    l = format("float({})", l);
                c = format("{}({}, {})", "float3", coordinate, l);
            }
            return format("{}.SampleCmpLevelZero({}, {}, {})", T, S, c, ref);
        }
        if (target == kMetal)
        {
            const std::string layerPart =
                layered ? format("{}, ", metalLayer(*this, n.operands[1])) : std::string();
            return format("{}.sample_compare({}, {}, {}{})", T, S, coordinate, layerPart, ref);
        }
        // GLSL has no separate reference argument for these shadow lookups: the reference is the
        // last vector component, after the layer if there is one.
        if (layered)
            return format("texture({}, vec4({}, {}, {}))", T, coordinate,
                          convertOperand(n.operands[1], Type::Float), ref);
        return format("texture({}, vec3({}, {}))", T, coordinate, ref);
    }
    // For an array the second operand is the layer. The same operand on a non-array texture is a
    // mip level, so this branch has to come before the level test below.
    if (isArrayCode(code) && n.operands.size() >= 2)
    {
        if (target == kHlsl)
            return format(
                "{}.Sample({}, {})", T, S,
                format("{}({}, {})", "float3", coordinate, convertOperand(n.operands[1], Type::Float)));
        if (target == kMetal)
            return format("{}.sample({}, {}, {})", T, S, coordinate, metalLayer(*this, n.operands[1]));
        return format("texture({}, {})", T,
                      format("{}({}, {})", "vec3", coordinate, convertOperand(n.operands[1], Type::Float))) +
               (isDepthCode(code) ? ".r" : "");
    }
    const bool level = n.operands.size() >= 2;
    if (target == kGlsl)
    {
        std::string text = level ? format("textureLod({}, {}, {})", T, coordinate, operand(n.operands[1]))
                                 : format("texture({}, {})", T, coordinate);
        // Sampling in GLSL yields four components even for a depth texture, so .r reduces the
        // result to the stored value.
        return code == 2 ? text + ".r" : text;
    }
    if (target == kMetal)
        return level ? format("{}.sample({}, {}, level({}))", T, S, coordinate, operand(n.operands[1]))
                     : format("{}.{}({}, {})", T, "sample", S, coordinate);
    return level ? format("{}.SampleLevel({}, {}, {})", T, S, coordinate, operand(n.operands[1]))
                 : format("{}.{}({}, {})", T, "Sample", S, coordinate);
}

std::string ExpressionPrinter::printTextureFetch(const ShaderNode& n) const
{
    const std::string T = textureName(n.index);
    const uint32_t c = n.operands[0];
    // Coordinates that are not already Int2 are cast to integers, because a fetch addresses whole
    // texels and does no filtering. Metal then needs the further cast to uint2, and HLSL takes mip
    // level 0 as the third component.
    const std::string coordinate = graph->nodes[c].type == Type::Int2
                                       ? operand(c)
                                       : format("{}({})", target == kGlsl ? "ivec2" : "int2", operand(c));
    if (target == kMetal)
        return format("{}.read(uint2({}))", T, coordinate);
    if (target == kHlsl)
        return format("{}.Load(int3({}, 0))", T, coordinate);
    return format("texelFetch({}, {}, 0)", T, coordinate);
}

// Here layer is the node index of the layer operand, not a layer number, and a negative value
// means there is none. A 3D texture returns first and ignores it, since its coordinate already has
// three components.
std::string ExpressionPrinter::texelCoordinate(int32_t texture, uint32_t coordinate, int32_t layer) const
{
    const bool glsl = target == kGlsl;
    if (textureDimension(*graph, texture) == 5)
        return convertOperand(coordinate, glsl ? Type::Int3 : Type::UInt3);
    const std::string c = convertOperand(coordinate, glsl ? Type::Int2 : Type::UInt2);
    if (layer < 0)
        return c;
    const std::string l = convertOperand(uint32_t(layer), glsl ? Type::Int : Type::UInt);
    // Metal takes coordinate and layer as two arguments, so the result is a comma-separated pair
    // that fits only inside an argument list. The other targets get a single three-component
    // vector.
    if (target == kMetal)
        return format("{}, {}", c, l);
    return format("{}({}, {})", typeName(target, glsl ? Type::Int3 : Type::UInt3), c, l);
}

std::string ExpressionPrinter::printTexelLoad(const ShaderNode& n) const
{
    const std::string T = textureName(n.index);
    const int32_t code = textureDimension(*graph, n.index);
    const bool array = isArrayCode(code);
    const int32_t layer = array && n.operands.size() >= 2 ? int32_t(n.operands[1]) : -1;
    // Access 3 is read as a storage texture, which has no mip level argument. The remaining
    // accesses go through the sampled-texture forms further down.
    if (textureAccessOf(*graph, n.index) == 3)
    {
        const std::string coordinate = texelCoordinate(n.index, n.operands[0], layer);
        if (target == kGlsl)
            return format("imageLoad({}, {})", T, coordinate);
        if (target == kMetal)
            return format("{}.read({})", T, coordinate);
        const std::string read = format("{}[{}]", T, coordinate);
        // An HLSL storage read returns only the components its format stores, while the node
        // expects four. This lookup requires textureFormats to have an entry for n.index.
        const int components = storageFormat(graph->textureFormats[size_t(n.index)]).components;
        if (components >= 4)
            return read;
        const bool float4 = n.type == Type::Float4;
        const std::string suffix = n.type == Type::UInt4 ? "u" : "";
        // Missing components become 0 and the last one becomes 1. A one-component Float4 read
        // prints as the read followed by 0.0, 0.0, 1.0; a two-component UInt4 read is followed by
        // 0u, 1u.
        std::string fillers = read;
        for (int i = components; i < 3; ++i)
            fillers += format(", {}{}", float4 ? "0.0" : "0", suffix);
        return format("{}({}, {}{})", typeName(target, n.type), fillers, float4 ? "1.0" : "1", suffix);
    }
    // The level follows the layer, so it is operand 2 for arrays and operand 1 otherwise. When it
    // is absent, each target below reads level 0.
    const size_t levelAt = array ? 2 : 1;
    const bool hasLevel = n.operands.size() > levelAt;
    if (target == kMetal)
    {
        const std::string coordinate = convertOperand(n.operands[0], code == 5 ? Type::UInt3 : Type::UInt2);
        const std::string layerPart =
            layer >= 0 ? convertOperand(uint32_t(layer), Type::UInt) + ", " : std::string();
        const std::string level =
            hasLevel ? convertOperand(n.operands[levelAt], Type::UInt) : std::string("0u");
        return format("{}.read({}, {}{})", T, coordinate, layerPart, level);
    }
    if (target == kHlsl)
    {
        const std::string coordinate = convertOperand(n.operands[0], code == 5 ? Type::Int3 : Type::Int2);
        const std::string layerPart =
            layer >= 0 ? convertOperand(uint32_t(layer), Type::Int) + ", " : std::string();
        const std::string level =
            hasLevel ? convertOperand(n.operands[levelAt], Type::Int) : std::string("0");
        // Load packs the mip level into the last component, so three coordinate values, or two and
        // a layer, need int4, and a plain 2D texture needs int3.
        return format("{}.Load({}({}, {}{}))", T, code == 5 || array ? "int4" : "int3", coordinate, layerPart,
                      level);
    }
    std::string coordinate;
    if (code == 5)
        coordinate = convertOperand(n.operands[0], Type::Int3);
    else if (array && layer >= 0)
        coordinate = format("ivec3({}, {})", convertOperand(n.operands[0], Type::Int2),
                            convertOperand(uint32_t(layer), Type::Int));
    else
        coordinate = convertOperand(n.operands[0], Type::Int2);
    const std::string level = hasLevel ? convertOperand(n.operands[levelAt], Type::Int) : std::string("0");
    return format("texelFetch({}, {}, {})", T, coordinate, level) + (isDepthCode(code) ? ".r" : "");
}

std::string ExpressionPrinter::printTextureOperation(const ShaderNode& n) const
{
    const int mode = samplingMode(n.name);
    if (mode == 8)
        return printTexelLoad(n);
    const std::string T = textureName(n.index);
    const int32_t code = textureDimension(*graph, n.index);
    const bool array = isArrayCode(code);
    const size_t extraAt = array ? 2 : 1;
    // Extra operands start after the coordinate and any layer: for grad on a 2D array they are
    // operands 2 and 3. A missing one falls back to operand 0, which keeps the access inside the
    // vector.
    auto extra = [&](size_t i)
    { return n.operands.size() > extraAt + i ? n.operands[extraAt + i] : n.operands[0]; };
    auto x = [&] { return convertOperand(extra(0), Type::Float); };
    // HLSL and GLSL take the layer as the last coordinate component: three components for 2D
    // arrays, four for cube arrays, whose direction already uses three. Metal passes it separately
    // instead.
    auto layered = [&]
    {
        if (!array || n.operands.size() < 2)
            return operand(n.operands[0]);
        return format("{}({}, {})", typeName(target, code == 3 || code == 4 ? Type::Float3 : Type::Float4),
                      operand(n.operands[0]), convertOperand(n.operands[1], Type::Float));
    };

    if (target == kMetal)
    {
        const std::string S = samplerName(n);
        std::string c = operand(n.operands[0]);
        if (array && n.operands.size() >= 2)
            c += ", " + metalLayer(*this, n.operands[1]);
        switch (mode)
        {
        case 1:
            return format("{}.sample({}, {}, level({}))", T, S, c, x());
        case 2:
            return format("{}.sample({}, {}, bias({}))", T, S, c, x());
        // Metal wraps the two derivatives in an options type that must match the texture's shape.
        case 3:
            return format("{}.sample({}, {}, {}({}, {}))", T, S, c,
                          code == 5 ? "gradient3d" : (isCubeCode(code) ? "gradientcube" : "gradient2d"),
                          operand(extra(0)), operand(extra(1)));
        case 4:
            return format("{}.sample_compare({}, {}, {})", T, S, c, x());
        case 5:
            return format("{}.sample_compare({}, {}, {}, level(0))", T, S, c, x());
        case 6:
            if (isDepthCode(code))
                return format("{}.gather({}, {})", T, S, c);
            // In Metal the component comes after an offset for 2D and 2D array textures, so a zero
            // offset fills that place. Cube gathers have no offset parameter, and depth gathers
            // above take no component.
            return format("{}.gather({}, {}, {}component::{})", T, S, c,
                          code == 1 || code == 6 ? "" : "int2(0), ", n.op);
        case 7:
            return format("{}.gather_compare({}, {}, {})", T, S, c, x());
        default:
            return format("{}.sample({}, {})", T, S, c);
        }
    }
    if (target == kHlsl)
    {
        const std::string S = samplerName(n);
        const std::string c = layered();
        switch (mode)
        {
        case 1:
            return format("{}.SampleLevel({}, {}, {})", T, S, c, x());
        case 2:
            return format("{}.SampleBias({}, {}, {})", T, S, c, x());
        case 3:
            return format("{}.SampleGrad({}, {}, {}, {})", T, S, c, operand(extra(0)), operand(extra(1)));
        case 4:
        case 5:
            // Both comparison modes read mip level 0 in HLSL, so compare and compareLevel print
            // the same call.
            return format("{}.SampleCmpLevelZero({}, {}, {})", T, S, c, x());
        case 6:
        {
            const char* method = "GatherRed";
            if (isDepthCode(code))
                method = "Gather";
            else if (n.op == 'y')
                method = "GatherGreen";
            else if (n.op == 'z')
                method = "GatherBlue";
            else if (n.op == 'w')
                method = "GatherAlpha";
            return format("{}.{}({}, {})", T, method, S, c);
        }
        case 7:
            return format("{}.GatherCmp({}, {}, {})", T, S, c, x());
        default:
            return format("{}.Sample({}, {})", T, S, c);
        }
    }
    const std::string S = combinedSampler(n);
    const std::string c = layered();
    // Without a comparison, a depth texture read through an ordinary sampler gives a vec4, and .r
    // takes its depth.
    const std::string depth = isDepthCode(code) ? ".r" : "";
    switch (mode)
    {
    case 1:
        return format("textureLod({}, {}, {})", S, c, x()) + depth;
    case 2:
        return format("texture({}, {}, {})", S, c, x());
    case 3:
        return format("textureGrad({}, {}, {}, {})", S, c, operand(extra(0)), operand(extra(1)));
    case 4:
    case 5:
        // The reference goes into the last free coordinate component: a 2D array uses uv, layer
        // and reference.
        if (code == 4)
            return format("texture({}, vec4({}, {}, {}))", S, operand(n.operands[0]),
                          convertOperand(n.operands[1], Type::Float), x());
        // For a cube array, direction and layer fill all four components, so the reference becomes
        // a separate argument.
        if (code == 8)
            return format("texture({}, {}, {})", S, c, x());
        return format("texture({}, {}({}, {}))", S, code == 7 ? "vec4" : "vec3", operand(n.operands[0]), x());
    case 6:
        if (isDepthCode(code))
            return format("textureGather({}, {})", S, c);
        return format("textureGather({}, {}, {})", S, c,
                      n.op == 'x' ? 0 : (n.op == 'y' ? 1 : (n.op == 'z' ? 2 : (n.op == 'w' ? 3 : -1))));
    case 7:
        return format("textureGather({}, {}, {})", S, c, x());
    default:
        return format("texture({}, {})", S, c) + depth;
    }
}

// The name selects the query: levels, layers, or the size itself for anything else. Operand 0, if
// present, is the mip level whose size is wanted.
std::string ExpressionPrinter::printTextureSize(const ShaderNode& n) const
{
    const std::string T = textureName(n.index);
    const int32_t code = textureDimension(*graph, n.index);
    const int32_t access = textureAccessOf(*graph, n.index);
    const bool levels = n.name == "levels";
    const bool layers = n.name == "layers";
    const bool hasLevel = !n.operands.empty();
    // HLSL counts access 2 as storage here but GLSL does not, so GLSL queries such a texture with
    // textureSize. Metal uses the same member functions for every access.
    const bool storage =
        target == kHlsl ? (access >= 1 && access <= 3) : (target == kGlsl && (access == 1 || access == 3));
    if (storage)
    {
        if (target == kGlsl)
        {
            if (layers)
                return format("uint(imageSize({}).z)", T);
            return code == 5 ? format("uvec3(imageSize({}))", T) : format("uvec2(imageSize({}).xy)", T);
        }
        return format("{}({})", format("kespStorageSize{}", n.index), T) +
               (layers ? ".z" : (code == 5 ? ".xyz" : ".xy"));
    }
    if (target == kMetal)
    {
        if (levels)
            return T + ".get_num_mip_levels()";
        if (layers)
            return T + ".get_array_size()";
        // An empty level prints get_width() with no argument, which leaves Metal to use its
        // default level.
        const std::string level = hasLevel ? convertOperand(n.operands[0], Type::UInt) : std::string();
        if (code == 5)
            return format("uint3({0}.get_width({1}), {0}.get_height({1}), {0}.get_depth({1}))", T, level);
        return format("uint2({0}.get_width({1}), {0}.get_height({1}))", T, level);
    }
    if (target == kHlsl)
    {
        const std::string level = hasLevel ? convertOperand(n.operands[0], Type::UInt) : std::string("0u");
        // The helper returns width, height, then depth or layer count, then level count, which is
        // why layers read .z and levels read .w.
        return format("{}({}, {})", std::string("kespTextureInfo") + dimensionName(code), T, level) +
               (levels ? ".w" : (layers ? ".z" : (code == 5 ? ".xyz" : ".xy")));
    }
    if (levels)
        return format("uint(textureQueryLevels({}))", T);
    if (layers)
        return format("uint(textureSize({}, 0).z)", T);
    const std::string level = hasLevel ? convertOperand(n.operands[0], Type::Int) : std::string("0");
    if (code == 5)
        return format("uvec3(textureSize({}, {}))", T, level);
    return format("uvec2(textureSize({}, {}).xy)", T, level);
}

// HLSL reports sizes through output parameters, so a query cannot be written as an expression
// without a wrapper function. Only wrappers that some TextureSize node needs are printed, and
// other targets get an empty string.
std::string printTextureHelpers(const ShaderGraph& graph, uint32_t target)
{
    if (target != kHlsl)
        return {};
    std::string out;
    for (int32_t code = 0; code <= 8; ++code)
    {
        bool needed = false;
        for (const auto& n : graph.nodes)
        {
            if (n.kind != NodeKind::TextureSize)
                continue;
            const bool known = n.index >= 0 && size_t(n.index) < graph.textureAccess.size();
            if (!known)
            {
                // A node whose texture is not in textureAccess counts as dimension code 0.
                needed = needed || code == 0;
                continue;
            }
            const int32_t access = graph.textureAccess[size_t(n.index)];
            if (textureDimension(graph, n.index) == code && (access < 1 || access > 3))
                needed = true;
        }
        if (!needed)
            continue;
        const char* third = isArrayCode(code) ? "layers" : (code == 5 ? "depth" : "1");
        // The third value is a variable only for arrays and 3D textures. For the rest it is the
        // literal 1, which must not appear in the declarations or in the GetDimensions arguments.
        // Code 3 returns uint4(width, height, layers, levels) and code 0 returns uint4(width,
        // height, 1, levels).
        const std::string part = std::string(third) == "1" ? std::string() : format("{}, ", third);
        out += format(
            "uint4 {}({} t, uint level)\n{{\n    uint width, height, {}levels;\n    t.GetDimensions(level, "
            "width, height, {}levels);\n    return uint4(width, height, {}, levels);\n}}\n\n",
            std::string("kespTextureInfo") + dimensionName(code), hlslDimensionTextureType(code), part, part,
            third);
    }
    // Storage textures get one function each, numbered by texture, because the parameter type
    // comes from the individual texture and not just from its dimension code.
    for (size_t t = 0; t < graph.textureAccess.size(); ++t)
    {
        const int32_t access = graph.textureAccess[t];
        if (access < 1 || access > 3)
            continue;
        bool queried = false;
        for (const auto& n : graph.nodes)
            if (n.kind == NodeKind::TextureSize && n.index == int32_t(t))
                queried = true;
        if (!queried)
            continue;
        const int32_t code = textureDimension(graph, int32_t(t));
        // The local named depth also receives the layer count of an array. Code 0 has no third
        // size, so its function returns 1u there.
        const std::string depth = code == 0 ? std::string() : std::string(", depth");
        // With access 2 the call passes mip level 0 and must then also accept a level count; the
        // other two accesses use the form without either. The count is discarded.
        const std::string levels = access == 2 ? std::string(", levels") : std::string();
        out += format(
            "uint3 {}({} t)\n{{\n    uint width, height{}{};\n    t.GetDimensions({}width, height{}{});\n    "
            "return uint3(width, height, {});\n}}\n\n",
            format("kespStorageSize{}", t), hlslTextureType(graph, int32_t(t)), depth, levels,
            access == 2 ? "0, " : "", depth, levels, code == 0 ? "1u" : "depth");
    }
    return out;
}
} // namespace kesp::GPU::ShaderEmission
