/*
 * Builds the text that stands ahead of a shader's own code: language header and extensions,
 * override and struct declarations, then the helper functions that the graph needs in the chosen
 * language. What is needed is found by scanning the graph's nodes and buffer lists, and the helper
 * texts come from constant tables or are put together here for HLSL half rounding, Metal asinh and
 * vector forms of the bit helpers. The order matters, because a function must be declared before
 * the text that calls it.
 */
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/helper_library.h"
#include "kesp/gpu/shader/shader_overrides.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
// Looks at the whole node list, whether or not an output depends on the node, so a helper may be
// printed for a call that is never printed itself.
bool callsWithName(const ShaderGraph& graph, const char* name)
{
    for (const auto& n : graph.nodes)
        if (n.kind == NodeKind::Call && n.name == name)
            return true;
    return false;
}

// The type compared is the one the call node carries, and it must match exactly: a scalar call
// does not count for a vector type.
bool callsWithNameAndType(const ShaderGraph& graph, const char* name, ShaderType type)
{
    for (const auto& n : graph.nodes)
        if (n.kind == NodeKind::Call && n.type == type && n.name == name)
            return true;
    return false;
}

// Halves can sit in a buffer directly as its element type or inside the struct it holds. A
// negative struct index means the buffer has none, and an index past the list is skipped.
bool usesHalfStorage(const ShaderGraph& graph)
{
    for (const auto t : graph.bufferElementTypes)
        if (isHalfType(t))
            return true;
    for (const auto s : graph.bufferStructs)
        if (s >= 0 && size_t(s) < graph.structs.size())
            for (const auto& m : graph.structs[size_t(s)].members)
                if (isHalfType(m.type))
                    return true;
    return false;
}

bool hasMatrixFormat(const ShaderGraph& graph, uint32_t format)
{
    for (const auto f : graph.simdMatrixFormats)
        if (f == format)
            return true;
    return false;
}

// May return null, which in the helper table means that the language has the function itself. A
// target that is neither Metal nor HLSL gets the GLSL text.
const char* textFor(uint32_t target, const char* metal, const char* hlsl, const char* glsl)
{
    return target == kMetal ? metal : (target == kHlsl ? hlsl : glsl);
}

// Prints, for HLSL, functions that round a 32-bit value to the nearest half, for just the vector
// widths and matrix types whose results need it. Binary operations, matrix products and calls
// outside the list of exact half functions count as needing it.
std::string halfRoundingFunctions(const ShaderGraph& graph)
{
    // Indexed by width 1 to 4; entry 0 stays unused.
    bool width[5] = {};
    std::string matrices;
    // Relies on the half types having consecutive numbers from the scalar up to the last matrix.
    for (ShaderType t = Type::Half; t <= Type::Half4x3; ++t)
    {
        bool needed = false;
        for (const auto& n : graph.nodes)
            if (n.type == t && (n.kind == NodeKind::Binary || n.kind == NodeKind::MatrixMultiply ||
                                (n.kind == NodeKind::Call && exactHalfFunctionIndex(n.name) < 0)))
            {
                needed = true;
                break;
            }
        if (!needed)
            continue;
        if (!isMatrixType(t))
        {
            width[vectorWidth(t)] = true;
            continue;
        }
        // A matrix is rounded row by row, and a row has as many components as the matrix has
        // columns, so that vector width is needed too, even if no node has the vector type.
        width[matrixColumns(t)] = true;
        std::string rows;
        for (int j = 0; j < matrixRows(t); ++j)
            rows += format("{}kespRoundHalf(x[{}])", j ? ", " : "", j);
        matrices += format("{0} {1}({0} x)\n{{\n    return {0}({2});\n}}\n\n", typeName(kHlsl, t),
                           halfRoundingName(t), rows);
    }
    std::string out;
    for (int k = 1; k <= 4; ++k)
    {
        if (!width[k])
            continue;
        const std::string bits = k == 1 ? std::string("uint") : format("uint{}", k);
        const std::string type = typeName(kHlsl, vectorOf(ComponentKind::Half, k));
        // Works on the bits and picks results by multiplying with 0 or 1, so one text fits scalars
        // and vectors. Adding 0.5 makes the float adder round to steps of 2^-24, the step of
        // subnormal halves. Normal values get their exponent rebased and round to nearest, ties to
        // even: 1.0 is 0x3f800000, the sum wraps to 0x07800fff, and shifting by 13 gives 0x3c00.
        // Magnitudes from 65536 up become infinity, or NaN if they were NaN.
        out += format("{0} kespHalfBits({1} x)\n{{\n    {0} bits = asuint(x);\n    {0} sign = bits & "
                      "0x80000000u;\n    {0} "
                      "magnitude = bits ^ sign;\n    {0} special = 0x7c00u + 0x200u * ({0}) (magnitude > "
                      "0x7f800000u);\n    {0} "
                      "subnormal = asuint(asfloat(magnitude) + 0.5) - 0x3f000000u;\n    {0} normal = "
                      "(magnitude + 0xc8000fffu + "
                      "((magnitude >> 13u) & 1u)) >> 13u;\n    {0} finite = normal + (subnormal - normal) * "
                      "({0}) (magnitude < "
                      "0x38800000u);\n    {0} result = finite + (special - finite) * ({0}) (magnitude >= "
                      "0x47800000u);\n    "
                      "return result | (sign >> 16u);\n}}\n\n",
                      bits, type);
        out += format("{0} kespRoundHalf({0} x)\n{{\n    return f16tof32(kespHalfBits(x));\n}}\n\n", type);
    }
    // The matrix functions call the vector ones, so they go last.
    return out + matrices;
}
} // namespace

std::string printPreamble(const ShaderGraph& graph, uint32_t target)
{
    std::string out;
    if (target == kMetal)
        out += "#include <metal_stdlib>\nusing namespace metal;\n\n";
    else if (target == kGlsl)
    {
        // GLSL wants the version line before anything else and the extension lines before any
        // declaration, so this part has to stay at the top.
        out += "#version 450\n";
        if (graph.usesFloat16())
            out += "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n";
        if (usesHalfStorage(graph))
            out += "#extension GL_EXT_shader_16bit_storage : require\n";
        // One struct with an explicit layout is enough to need the extension; the break keeps the
        // line from being printed twice.
        for (const int32_t s : graph.bufferStructs)
            if (holdsExplicitLayout(graph, s))
            {
                out += "#extension GL_EXT_scalar_block_layout : require\n";
                break;
            }
        out += "\n";
    }
    out += printOverrideDeclarations(graph, target);
    out += printStructs(graph, target);
    if (target == kHlsl)
        out += halfRoundingFunctions(graph);

    for (const auto& row : kHelperLibrary)
    {
        const char* text = textFor(target, row.metal, row.hlsl, row.glsl);
        if (!text)
            continue;
        bool needed = callsWithName(graph, row.trigger);
        // The SIMD-group matrix emulation reads packed 16-bit elements through these two helpers.
        if (target != kMetal && std::string_view(row.trigger) == "kespReadHalf" && hasMatrixFormat(graph, 1))
            needed = true;
        if (target != kMetal && std::string_view(row.trigger) == "kespReadBFloat16" &&
            hasMatrixFormat(graph, 2))
            needed = true;
        if (needed)
            out += text;
    }

    if (target == kMetal)
        for (int k = 1; k <= 4; ++k)
        {
            // asinh is odd, so working on abs(x) and copying the sign back gives the same function
            // and keeps the sign of zero. Each half width that is called gets its own overload.
            const ShaderType t = vectorOf(ComponentKind::Half, k);
            if (callsWithNameAndType(graph, "asinh", t))
                out += format("{0} kespAsinh({0} x)\n{{\n    return copysign(asinh(abs(x)), x);\n}}\n\n",
                              naturalTypeName(t));
        }

    static constexpr ShaderType kWrapperTypes[] = {Type::UInt2, Type::UInt3, Type::UInt4,
                                                   Type::Int2,  Type::Int3,  Type::Int4};
    for (const auto& row : kBitHelpers)
    {
        if (!callsWithName(graph, row.name))
            continue;
        // The scalar text is printed even if the graph has vector calls alone, because the
        // wrappers below call it per component. There is no null test here, so a row needs a text
        // for each target.
        out += textFor(target, row.metal, row.hlsl, row.glsl);
        for (const ShaderType t : kWrapperTypes)
        {
            if (!callsWithNameAndType(graph, row.name, t))
                continue;
            const std::string type = typeName(target, t);
            std::string parameters;
            if (row.form == 0)
                parameters = format("{} x", type);
            else if (row.form == 1)
                parameters = format("{} x, uint offset, uint count", type);
            else
                parameters = format("{0} x, {0} y, uint offset, uint count", type);
            // For form 1 and a two-component type this becomes name(x.x, offset, count), name(x.y,
            // offset, count): offset and count are shared scalars, and just the values are split.
            std::string calls;
            static constexpr const char* kComponents[] = {".x", ".y", ".z", ".w"};
            for (int i = 0; i < vectorWidth(t); ++i)
            {
                if (i)
                    calls += ", ";
                if (row.form == 0)
                    calls += format("{}(x{})", row.name, kComponents[i]);
                else if (row.form == 1)
                    calls += format("{}(x{}, offset, count)", row.name, kComponents[i]);
                else
                    calls += format("{0}(x{1}, y{1}, offset, count)", row.name, kComponents[i]);
            }
            // The wrapper has the same name as the scalar function, so the printed call sites need
            // no change and overloading picks by argument type.
            out +=
                format("{} {}({})\n{{\n    return {}({});\n}}\n\n", type, row.name, parameters, type, calls);
        }
    }
    out += printTextureHelpers(graph, target);
    return out;
}
} // namespace kesp::GPU::ShaderEmission
