/*
 * Turns a node of a shader graph into Metal, HLSL or GLSL expression text by recursion over its
 * operands. A parent gets its inputs through operand, which answers with a temporary's name if the
 * node has one and otherwise goes through printExpression to printNode, where the node kind picks
 * the spelling. Names in the graph follow Metal, so the other two targets translate from them. The
 * printer changes no state; a temporary must already be declared where text naming it is placed.
 * Binary, compare and select text is parenthesized, so a parent can insert it without thinking
 * about precedence.
 */
#include "kesp/gpu/shader/emitter_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kesp::GPU::ShaderEmission
{
namespace
{
// Indexed directly by the type code, so the order must match the Type enumerators, with the struct
// entry last.
constexpr const char* kGlslTypeNames[Type::Count] = {
    "float",     "vec2",      "vec3",      "vec4",      "mat2",      "mat3",      "mat4",    "mat2x3",
    "mat2x4",    "mat3x2",    "mat3x4",    "mat4x2",    "mat4x3",    "uint",      "uvec2",   "uvec3",
    "uvec4",     "int",       "ivec2",     "ivec3",     "ivec4",     "bool",      "bvec2",   "bvec3",
    "bvec4",     "float16_t", "f16vec2",   "f16vec3",   "f16vec4",   "f16mat2",   "f16mat3", "f16mat4",
    "f16mat2x3", "f16mat2x4", "f16mat3x2", "f16mat3x4", "f16mat4x2", "f16mat4x3", "struct"};

struct NameMapEntry
{
    std::string_view from;
    std::string_view to;
};

// HLSL spellings for Metal built-in names. HLSL's own fma takes only doubles, hence mad. The kesp
// names are not built-ins, so the shader text must define them.
constexpr NameMapEntry kHlslExact[] = {
    {"fract", "frac"}, {"mix", "lerp"},        {"dfdx", "ddx"},        {"dfdy", "ddy"},
    {"fma", "mad"},    {"asinh", "kespAsinh"}, {"acosh", "kespAcosh"}, {"atanh", "kespAtanh"},
};
constexpr NameMapEntry kHlslPrefix[] = {{"as_type<uint", "asuint"}, {"as_type<float", "asfloat"}};
// GLSL has no log10, so that call goes to a helper; its two-argument atan does the work of atan2.
constexpr NameMapEntry kGlslExact[] = {
    {"atan2", "atan"}, {"rsqrt", "inversesqrt"}, {"dfdx", "dFdx"}, {"dfdy", "dFdy"}, {"log10", "kespLog10"},
};
constexpr NameMapEntry kGlslPrefix[] = {{"as_type<uint", "floatBitsToUint"},
                                        {"as_type<float", "uintBitsToFloat"}};

// Exact names are tried before prefixes. A prefix hit replaces the whole name, not just the
// matched part: "as_type<uint3>" becomes "asuint", which picks its width from the argument. A name
// in neither table is returned unchanged.
template <size_t N, size_t M>
std::string mapName(const std::string& name, const NameMapEntry (&exact)[N], const NameMapEntry (&prefix)[M])
{
    for (const auto& e : exact)
        if (e.from == name && !e.to.empty())
            return std::string(e.to);
    for (const auto& e : prefix)
        if (name.compare(0, e.from.size(), e.from) == 0)
            return std::string(e.to);
    return name;
}

// Tells whether scalar arguments of this call must be widened to the vector type of the others.
// The test uses the graph's name, before any translation, so the list says "atan2" and not "atan".
// HLSL widens scalars by itself and gets false.
bool castsScalars(uint32_t target, const std::string& name)
{
    if (target == kMetal)
        return name == "fma";
    if (target == kGlsl)
    {
        static constexpr std::string_view kNames[] = {"min",  "max",   "mix",   "pow",       "fma",
                                                      "step", "clamp", "atan2", "smoothstep"};
        for (const auto n : kNames)
            if (n == name)
                return true;
    }
    return false;
}

bool isIntType(ShaderType t)
{
    return t >= Type::Int && t <= Type::Int4;
}
} // namespace

std::string typeName(uint32_t target, ShaderType type)
{
    // Type codes outside the table fall back to float, which also keeps the GLSL lookup below
    // within bounds.
    if (type == 0 || type >= Type::Count)
        return "float";
    if (target == kHlsl)
        return hlslTypeName(type);
    if (target == kGlsl)
        return kGlslTypeNames[type];
    return naturalTypeName(type);
}

std::string floatText(float value)
{
    std::string text = kesp::Strings::floatToString(value);
    // A whole number such as 2 would read as an integer literal, so it becomes "2.0"; exponent
    // forms stay as they are, and the 'n' keeps "inf" and "nan" from getting a suffix.
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

std::string halfRoundingName(ShaderType type)
{
    if (!isMatrixType(type))
        return "kespRoundHalf";
    // Rows come before columns, as in HLSL type names, the reverse of the Metal and GLSL order.
    return format("kespRoundHalf{}x{}", matrixRows(type), matrixColumns(type));
}

std::string packedVectorName(ShaderType type)
{
    const char* scalar = "float";
    if (type >= Type::UInt && type <= Type::UInt4)
        scalar = "uint";
    else if (isIntType(type))
        scalar = "int";
    else if (isHalfType(type))
        scalar = "half";
    int count = 2;
    if (isMatrixType(type) || vectorWidth(type) == 4)
        count = 4;
    else if (vectorWidth(type) == 3)
        count = 3;
    return format("packed_{}{}", scalar, count);
}

// Lists functions that return a half exactly when given halves, so printExpression can leave their
// results unrounded. It tests only the sign of the result. The loop bound must be kept equal to
// the length of the list.
int exactHalfFunctionIndex(std::string_view name)
{
    static constexpr std::string_view kNames[] = {"abs",  "min",   "max",   "clamp", "floor",
                                                  "ceil", "trunc", "round", "sign",  "transpose"};
    for (int i = 0; i < 10; ++i)
        if (kNames[i] == name)
            return i;
    return -1;
}

// The pointer refers to the graph's own string, so it is valid only while that struct entry stays
// in place and its name is unchanged. An index out of range yields a placeholder name.
const char* structName(const ShaderGraph& graph, int32_t structIndex)
{
    return structIndex >= 0 && size_t(structIndex) < graph.structs.size()
               ? graph.structs[size_t(structIndex)].name.c_str()
               : "struct";
}

// ---- Operands ------------------------------------------------------------------------------------

std::string ExpressionPrinter::operand(uint32_t node) const
{
    // A negative entry means the node has no temporary. Without a table, or for a node beyond its
    // end, the expression is printed in place.
    if (temporaries && node < temporaries->size() && (*temporaries)[node] >= 0)
        return format("t{}", (*temporaries)[node]);
    return printExpression(node);
}

// Widens a scalar operand to castType and leaves an operand that is already a vector or matrix
// alone. A scalar castType such as Float therefore means no cast at all, which is how
// printConstruct passes its parts through unchanged.
std::string ExpressionPrinter::splatOperand(uint32_t node, ShaderType castType) const
{
    std::string text = operand(node);
    const ShaderType own = node < graph->nodes.size() ? graph->nodes[node].type : Type::Float;
    if ((isVectorOrMatrix(castType) || castType == Type::Struct) && !isVectorOrMatrix(own))
        return format("{}({})", typeName(target, castType), text);
    return text;
}

std::string ExpressionPrinter::operandList(const ShaderNode& node, ShaderType castType) const
{
    std::string out;
    for (size_t i = 0; i < node.operands.size(); ++i)
    {
        if (i)
            out += ", ";
        out += splatOperand(node.operands[i], castType);
    }
    return out;
}

// Unlike splatOperand, this casts on any difference in type, so an int is also converted to uint
// at the same width.
std::string ExpressionPrinter::convertOperand(uint32_t node, ShaderType type) const
{
    std::string text = operand(node);
    const ShaderType own = node < graph->nodes.size() ? graph->nodes[node].type : Type::Float;
    if (own != type)
        return format("{}({})", typeName(target, type), text);
    return text;
}

std::string ExpressionPrinter::computeIdName(const char* base, int32_t component) const
{
    // A one-dimensional kernel has a scalar id with no components to select; component -1 asks for
    // the whole id.
    if (graph->computeDims == 0 || component == -1)
        return base;
    return format("{}{}", base, component == 0 ? ".x" : (component == 1 ? ".y" : ".z"));
}

std::string ExpressionPrinter::elementRead(int32_t buffer, const std::string& index) const
{
    const bool halfElements = target == kHlsl && buffer >= 0 &&
                              size_t(buffer) < graph->bufferElementTypes.size() &&
                              graph->bufferElementTypes[size_t(buffer)] == Type::Half;
    // HLSL buffers of halves are read as 32-bit words holding two halves each, the even index in
    // the low bits. Index 5 reads word 5 >> 1 = 2 and shifts it by (5 & 1) << 4 = 16, and f16tof32
    // then uses the low 16 bits. The index text is inserted twice, in parentheses, so a sum such
    // as "i + 1u" stays intact.
    if (halfElements)
        return format("f16tof32(buffer{0}[({1}) >> 1u] >> ((({1}) & 1u) << 4u))", buffer, index);
    return format("{}{}[{}]", "buffer", buffer, index);
}

// ---- Dispatch ------------------------------------------------------------------------------------

std::string ExpressionPrinter::printExpression(uint32_t node) const
{
    if (node >= graph->nodes.size())
        return {};
    const ShaderNode& n = graph->nodes[node];
    std::string text = printNode(n);
    // Halves are computed at float precision in HLSL, so results that may not fit a half are
    // rounded at each step to match the other targets. For example 2048 + 1 gives 2049 in float, a
    // value no half can hold. Kinds not listed here, such as a member or a select, only pass on
    // values and need no rounding.
    if (target == kHlsl && isHalfType(n.type) &&
        (n.kind == NodeKind::Binary || n.kind == NodeKind::MatrixMultiply ||
         (n.kind == NodeKind::Call && exactHalfFunctionIndex(n.name) < 0)))
        return format("{}({})", halfRoundingName(n.type), text);
    return text;
}

std::string ExpressionPrinter::printNode(const ShaderNode& n) const
{
    // Evaluated only when called, because several kinds below have no operands and indexing their
    // empty list would be invalid.
    auto a = [&] { return operand(n.operands[0]); };
    auto b = [&] { return operand(n.operands[1]); };
    switch (n.kind)
    {
    case NodeKind::Input:
        // An input with an entry in the map is read from the varying that carries it between
        // stages; otherwise it is read as a vertex attribute.
        if (n.index >= 0 && size_t(n.index) < inputToVarying.size() && inputToVarying[size_t(n.index)] >= 0)
            return target == kGlsl ? format("vary{}", inputToVarying[size_t(n.index)])
                                   : format("input.v{}", inputToVarying[size_t(n.index)]);
        return target == kGlsl ? format("attr{}", n.index) : format("input.a{}", n.index);
    case NodeKind::Varying:
        return target == kGlsl ? format("vary{}", n.index) : format("input.v{}", n.index);
    case NodeKind::Uniform:
        return printUniform(n);
    case NodeKind::Literal:
        return printLiteral(n);
    case NodeKind::Construct:
        return printConstruct(n);
    case NodeKind::Member:
        return format("({}).{}", a(), n.name);
    case NodeKind::Call:
        return printCall(n);
    case NodeKind::Unary:
        // The ! operator of GLSL accepts only a scalar bool; vectors need the not function.
        if (target == kGlsl && n.op == '!' && isVectorOrMatrix(n.type))
            return format("not({})", a());
        return format("({}({}))", n.op, a());
    case NodeKind::Binary:
        return printBinary(n);
    case NodeKind::Compare:
        return printCompare(n);
    case NodeKind::Select:
        return format("({} ? {} : {})", a(), b(), operand(n.operands[2]));
    case NodeKind::VariableRead:
        // A non-negative aux2 selects a struct member. Otherwise an operand, if there is one, is
        // the index into an array variable.
        if (n.aux2 >= 0)
        {
            const int32_t s = n.index >= 0 && size_t(n.index) < graph->variableStructs.size()
                                  ? graph->variableStructs[size_t(n.index)]
                                  : -1;
            return printMemberAccess(*graph, target, s, n.aux2, format("v{}", n.index));
        }
        if (!n.operands.empty())
            return format("{}{}[{}]", "v", n.index, a());
        return format("v{}", n.index);
    case NodeKind::MatrixMultiply:
        // In HLSL the * operator multiplies matrices component by component, so the algebraic
        // product needs mul.
        return format(target == kHlsl ? "mul({}, {})" : "({} * {})", a(), b());
    case NodeKind::TextureSample:
        return printTextureSample(n);
    case NodeKind::TextureFetch:
        return printTextureFetch(n);
    case NodeKind::GlobalId:
        return computeIdName("gid", n.index);
    case NodeKind::BufferRead:
        return printBufferRead(n);
    case NodeKind::TypedBufferRead:
        return printTypedBufferRead(n);
    case NodeKind::AtomicBufferLoad:
    {
        std::string element = elementRead(n.index, a());
        // Metal does not allow a plain read of an atomic element; the load must go through its
        // address. The other targets read the element directly.
        if (target == kMetal)
            return format("atomic_load_explicit(&{}, memory_order_relaxed)", element);
        return element;
    }
    case NodeKind::ConstantArrayRead:
        return format("{}{}[{}]", "a", n.index, a());
    case NodeKind::LocalId:
        return computeIdName("lid", n.index);
    case NodeKind::GroupId:
        return computeIdName("tgid", n.index);
    case NodeKind::GridSize:
        // computeDims is one less than the number of axes: 0 means a single count, 1 adds a height
        // and 2 a depth.
        if (graph->computeDims == 0)
            return "uniforms.count";
        return format("uniforms.{}", n.index == 0 ? "width" : (n.index == 1 ? "height" : "depth"));
    case NodeKind::GroupArrayRead:
    {
        std::string element = format("{}{}[{}]", "s", n.index, a());
        const bool atomic = n.index >= 0 && size_t(n.index) < graph->groupArrays.size() &&
                            graph->groupArrays[size_t(n.index)].atomic;
        if (target == kMetal && atomic)
            return format("atomic_load_explicit(&{}, memory_order_relaxed)", element);
        return element;
    }
    case NodeKind::SimdGroupIndex:
        if (target == kMetal)
            return "simdIndex";
        // Outside Metal, SIMD groups are imitated by cutting the threadgroup's flat thread index
        // into runs of 32. Thread 37 is in group 37 / 32 = 1 and, by the matching SimdLane case,
        // at lane 37 % 32 = 5. The two cases and SimdSize must use the same width.
        return format("({} / {}u)", target == kHlsl ? "groupLane" : "gl_LocalInvocationIndex", 32);
    case NodeKind::StageBuiltin:
        return printStageBuiltin(n);
    case NodeKind::TextureSampleCompare:
        return printTextureOperation(n);
    case NodeKind::TextureSize:
        return printTextureSize(n);
    case NodeKind::DynamicIndex:
        // Indexing a matrix gives a column in Metal and GLSL but a row in HLSL, so the HLSL matrix
        // is transposed first.
        return format(target == kHlsl ? "transpose({})[{}]" : "({})[{}]", a(), b());
    case NodeKind::OverrideRef:
        return format("override_{}", n.index >= 0 && size_t(n.index) < graph->overrides.size()
                                         ? graph->overrides[size_t(n.index)].name
                                         : std::string());
    case NodeKind::FunctionCall:
        return printFunctionCall(n);
    default:
        return {};
    }
}

std::string ExpressionPrinter::printUniform(const ShaderNode& n) const
{
    const std::string name = format("uniforms.u{}", n.index);
    const ShaderType t = n.type;
    // The constructor rebuilds the matrix type from the wider columns. A matrix of three columns
    // and two rows in u1 prints uniforms.u1[0].xy, uniforms.u1[1].xy and uniforms.u1[2].xy as its
    // arguments; the swizzle is cut to the row count plus one character for the dot.
    if (target == kMetal && isMatrixType(t) && (matrixRows(t) == 2 || isHalfType(t)))
    {
        // Declared as float4 columns (resource_declarations.cpp); a half column converts its part.
        const std::string swizzle = std::string(".xyzw").substr(0, size_t(matrixRows(t)) + 1);
        std::string items;
        for (int i = 0; i < matrixColumns(t); ++i)
        {
            const std::string column = format("{}[{}]{}", name, i, swizzle);
            items += (i ? ", " : "") +
                     (isHalfType(t) ? format("{}({})", naturalTypeName(vectorOf(ComponentKind::Half, matrixRows(t))), column)
                                    : column);
        }
        return format("{}({})", naturalTypeName(t), items);
    }
    if (target == kMetal && componentKind(t) == ComponentKind::Bool)
        return format("{}({})", naturalTypeName(t), name);
    // Half uniforms are declared as 32-bit floats in GLSL; the expression keeps its half type.
    if (target == kGlsl && isHalfType(t))
        return format("{}({})", typeName(kGlsl, t), name);
    return name;
}

std::string ExpressionPrinter::printLiteral(const ShaderNode& n) const
{
    switch (n.type)
    {
    case Type::UInt:
        // The bits of the signed index are reinterpreted, so -1 prints as 4294967295u.
        return format("{}u", uint32_t(n.index));
    case Type::Int:
        // The text -2147483648 is a minus sign applied to 2147483648, which does not fit an int,
        // so the smallest value is built by subtraction.
        if (n.index == INT32_MIN)
            return "(-2147483647 - 1)";
        return format("{}", n.index);
    case Type::Bool:
        return n.index ? "true" : "false";
    case Type::Half:
        return floatText(n.value) + (target == kMetal ? "h" : (target == kGlsl ? "hf" : ""));
    default:
        return floatText(n.value);
    }
}

std::string ExpressionPrinter::printConstruct(const ShaderNode& n) const
{
    // HLSL has no struct constructors, so a kespMake function named after the struct builds the
    // value. Metal uses one as well, and GLSL does so only for structs with an explicit layout.
    // Operands are passed in member order without conversion.
    if (n.type == Type::Struct)
    {
        std::string args;
        for (size_t i = 0; i < n.operands.size(); ++i)
            args += (i ? ", " : "") + operand(n.operands[i]);
        const bool padded = n.aux1 >= 0 && size_t(n.aux1) < graph->structs.size() &&
                            graph->structs[size_t(n.aux1)].explicitLayout;
        if (target == kGlsl && !padded)
            return format("{}({})", structName(*graph, n.aux1), args);
        return format("kespMake{}({})", structName(*graph, n.aux1), args);
    }
    // The arguments are columns, but an HLSL matrix constructor fills rows. Building with the rows
    // and columns swapped and then transposing puts each argument back in its column.
    if (target == kHlsl && isMatrixType(n.type))
        return format("transpose({}({}))", naturalTypeName(floatCounterpart(n.type)),
                      operandList(n, Type::Float));
    return format("{}({})", typeName(target, n.type), operandList(n, Type::Float));
}

std::string ExpressionPrinter::printCall(const ShaderNode& n) const
{
    std::string name = n.name;
    if (target == kMetal)
    {
        if (name == "asinh")
            name = "kespAsinh";
    }
    else
    {
        bool typeConversion = false;
        // A call named after a type is a conversion and takes the target's type name instead of a
        // table entry. HLSL shares Metal's names for the other types, so its search starts at the
        // half types; GLSL spells nearly all of them differently and starts at the first.
        for (ShaderType t = target == kHlsl ? Type::Half : Type::Float; t <= Type::Half4x3; ++t)
            if (name == naturalTypeName(t) && (target == kGlsl || isHalfType(t)))
            {
                name = typeName(target, t);
                typeConversion = true;
                break;
            }
        if (!typeConversion)
            name = target == kHlsl ? mapName(name, kHlslExact, kHlslPrefix)
                                   : mapName(name, kGlslExact, kGlslPrefix);
    }

    ShaderType cast = Type::Float;
    if (castsScalars(target, n.name))
    {
        // Finds the widest operand type, the first one winning a tie, and splats the scalars to
        // it. In GLSL, mix of two vec3 and 0.5 gives cast Float3 and prints the last argument as
        // vec3(0.5). If all operands are scalars, cast stays Float and nothing is widened.
        int best = 1;
        for (const uint32_t o : n.operands)
        {
            const ShaderType t = o < graph->nodes.size() ? graph->nodes[o].type : Type::Float;
            const int count = t == Type::Struct ? 0 : componentCount(t);
            if (count > best)
            {
                best = count;
                cast = t;
            }
        }
    }
    return format("{}({})", name, operandList(n, cast));
}

std::string ExpressionPrinter::printBinary(const ShaderNode& n) const
{
    // Single-character operators are kept in op; longer ones such as << are kept in name, which
    // takes precedence.
    const std::string op = n.name.empty() ? std::string(1, n.op) : n.name;
    if (target == kGlsl)
    {
        // GLSL rejects a scalar shifted by a vector, so the left side is widened to the result
        // type: 1u shifted by a uvec2 prints uvec2(1u) on the left.
        if (op == "<<" || op == ">>")
            return format("({} {} {})", splatOperand(n.operands[0], n.type), op, operand(n.operands[1]));
        // GLSL leaves % undefined for negative operands, so the signed remainder is built from
        // division, which drops the fraction: -7 and 2 give -7 - ((-7 / 2) * 2) = -7 + 6 = -1.
        // Unsigned operands keep the plain operator.
        if (op == "%" && isIntType(n.type))
        {
            const std::string a = operand(n.operands[0]);
            const std::string b = operand(n.operands[1]);
            return format("({} - (({} / {}) * {}))", a, a, b, b);
        }
    }
    return format("({} {} {})", operand(n.operands[0]), op, operand(n.operands[1]));
}

std::string ExpressionPrinter::printCompare(const ShaderNode& n) const
{
    // GLSL's relational operators take only scalars, and == on vectors gives one bool for the
    // whole vector, so comparisons by component need these functions.
    if (target == kGlsl && isVectorOrMatrix(n.type))
    {
        static constexpr NameMapEntry kFunctions[] = {
            {"<", "lessThan"},          {"<=", "lessThanEqual"}, {">", "greaterThan"},
            {">=", "greaterThanEqual"}, {"==", "equal"},         {"!=", "notEqual"},
        };
        for (const auto& f : kFunctions)
            if (f.from == n.name)
                return format("{}({}, {})", f.to, operand(n.operands[0]), operand(n.operands[1]));
    }
    return format("({} {} {})", operand(n.operands[0]), n.name, operand(n.operands[1]));
}

std::string ExpressionPrinter::printBufferRead(const ShaderNode& n) const
{
    const std::string index = operand(n.operands[0]);
    const bool structElement = n.index >= 0 && size_t(n.index) < graph->bufferStructs.size() &&
                               graph->bufferStructs[size_t(n.index)] >= 0;
    // A negative aux2 reads the whole element. HLSL struct elements still go through the member
    // loader, even without a member, instead of plain indexing.
    if (n.aux2 < 0 && !(structElement && target == kHlsl))
        return elementRead(n.index, index);
    if (target == kHlsl)
        return printStructMemberLoad(*graph, n.index, index, n.aux2);
    const int32_t s = n.index >= 0 && size_t(n.index) < graph->bufferStructs.size()
                          ? graph->bufferStructs[size_t(n.index)]
                          : -1;
    return printMemberAccess(*graph, target, s, n.aux2, format("buffer{}[{}]", n.index, index));
}

// Reads a vector from a buffer of scalars; the index counts scalars, not vectors. Metal reads
// through a packed pointer, which needs only scalar alignment and so may start at any element. The
// others gather components: a vec3 at 6u reads elements 6u, 6u + 1u and 6u + 2u.
std::string ExpressionPrinter::printTypedBufferRead(const ShaderNode& n) const
{
    const std::string a = operand(n.operands[0]);
    if (target == kMetal)
        return format("{}(*((device const {}*) ({} + {})))", naturalTypeName(n.type),
                      packedVectorName(n.type), format("buffer{}", n.index), a);
    const int k = n.type == Type::Struct ? 0 : componentCount(n.type);
    std::string components;
    for (int i = 0; i < k; ++i)
    {
        if (i)
            components += ", ";
        components += elementRead(n.index, i == 0 ? a : format("{} + {}u", a, i));
    }
    return format("{}({})", typeName(target, n.type), components);
}

std::string ExpressionPrinter::printStageBuiltin(const ShaderNode& n) const
{
    const int32_t dims = graph->computeDims;
    switch (n.index)
    {
    case StageBuiltinKind::FragmentPosition:
        // HLSL supplies w itself in the fragment position, while the other two supply 1 / w; the
        // reciprocal makes them agree, so a w of 2 reads as 0.5 everywhere.
        if (target == kHlsl)
            return "float4(input.position.xyz, 1.0 / input.position.w)";
        return target == kGlsl ? "gl_FragCoord" : "input.position";
    case StageBuiltinKind::VertexIndex:
        return target == kGlsl ? "uint(gl_VertexIndex)" : "vertexId";
    case StageBuiltinKind::InstanceIndex:
        return target == kGlsl ? "uint(gl_InstanceIndex)" : "instanceId";
    case StageBuiltinKind::FrontFacing:
        return target == kGlsl ? "gl_FrontFacing" : "frontFacing";
    case StageBuiltinKind::SampleIndex:
        return target == kGlsl ? "uint(gl_SampleID)" : "sampleIndex";
    case StageBuiltinKind::SampleMask:
        return target == kGlsl ? "uint(gl_SampleMaskIn[0])" : "sampleMaskIn";
    case StageBuiltinKind::LocalIndex:
        return target == kGlsl ? "gl_LocalInvocationIndex" : (target == kHlsl ? "groupLane" : "localIndex");
    case StageBuiltinKind::GroupCount:
        // The missing axes are filled with 1 so that the result is a uint3 for any number of
        // dimensions.
        if (target == kMetal)
            return dims == 0 ? "uint3(groupCount, 1u, 1u)"
                             : (dims == 1 ? "uint3(groupCount, 1u)" : "groupCount");
        if (target == kGlsl)
            return "gl_NumWorkGroups";
        {
            // HLSL has no built-in group count, so it is derived from the grid size by dividing
            // and rounding up: 100 threads in groups of 32 give 99 / 32 + 1 = 4, and exactly 64
            // give 63 / 32 + 1 = 2.
            const ThreadgroupSize size = graph->effectiveThreadgroupSize();
            auto axis = [](const char* extent, int32_t threads)
            { return format("(({} - 1u) / {}u + 1u)", extent, threads); };
            const std::string x = axis(dims == 0 ? "uniforms.count" : "uniforms.width", size.x);
            const std::string y = dims >= 1 ? axis("uniforms.height", size.y) : std::string("1u");
            const std::string z = dims == 2 ? axis("uniforms.depth", size.z) : std::string("1u");
            return format("uint3({}, {}, {})", x, y, z);
        }
    case StageBuiltinKind::SimdLane:
        if (target == kMetal)
            return "simdLane";
        return format("({} % {}u)", target == kHlsl ? "groupLane" : "gl_LocalInvocationIndex", 32);
    case StageBuiltinKind::SimdSize:
        return target == kMetal ? "simdSize" : format("{}u", 32);
    default:
        return {};
    }
}

std::string ExpressionPrinter::printFunctionCall(const ShaderNode& n) const
{
    const bool known = n.index >= 0 && size_t(n.index) < graph->functions.size();
    std::string args;
    for (size_t i = 0; i < n.operands.size(); ++i)
        args += (i ? ", " : "") + operand(n.operands[i]);
    // Metal functions cannot see the kernel's or stage's resources as globals, so the ones this
    // function uses are appended after the ordinary arguments. Their order comes from
    // functionResources and must match the order of the parameters in the function's declaration.
    if (target == kMetal && known)
        for (const auto& r : functionResources(*graph, n.index))
            args += (args.empty() ? "" : ", ") + r.name;
    return format("{}({})", "fn_" + (known ? graph->functions[size_t(n.index)].name : std::string()), args);
}

} // namespace kesp::GPU::ShaderEmission
