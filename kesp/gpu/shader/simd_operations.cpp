/*
 * Prints shader text for work that threads of a group do together: shared arrays, barriers,
 * reductions and 8 by 8 SIMD matrices. Metal gets its built-in SIMD functions and matrix types;
 * HLSL and GLSL get the same results from loops over shared scratch arrays. The pieces depend on
 * each other by name: reductions and matrix statements use the arrays that printThreadgroupMemory
 * declares, and matrix statements also use the indices from printLaneSetup, so both must come
 * earlier in the shader. Statements that declare a variable record it in the emitter, so printing
 * order matters.
 */
#include "kesp/gpu/shader/emitter_internal.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
// The declaration and the reductions both take the array name from here and must keep doing so.
// UInt has its own array; other types use groupScratch.
const char* scratchName(ShaderType t)
{
    return t == Type::UInt ? "groupScratchU" : "groupScratch";
}

// Codes 1 and 2 are maximum and minimum, and any other code adds. The Metal name table in
// printGroupReduce follows the same order and the same fallback.
std::string combine(int32_t op, const std::string& a, const std::string& b)
{
    if (op == 1)
        return format("max({}, {})", a, b);
    if (op == 2)
        return format("min({}, {})", a, b);
    return format("{} + {}", a, b);
}

// Text for the thread's index within its threadgroup, not within its SIMD group; callers reduce it
// modulo 32 where they need the lane.
const char* laneSource(uint32_t target)
{
    return target == kHlsl ? "groupLane" : "gl_LocalInvocationIndex";
}

// A matrix without a recorded format counts as 0, plain float; 1 is half and 2 is bfloat.
uint32_t matrixFormat(const ShaderGraph& graph, int32_t matrix)
{
    return matrix >= 0 && size_t(matrix) < graph.simdMatrixFormats.size()
               ? graph.simdMatrixFormats[size_t(matrix)]
               : 0;
}
} // namespace

std::string printThreadgroupMemory(const ShaderGraph& graph, uint32_t target, const std::string& qualifier)
{
    std::string out;
    for (size_t i = 0; i < graph.groupArrays.size(); ++i)
    {
        const auto& a = graph.groupArrays[i];
        std::string type = typeName(target, a.elementType);
        // Metal's atomic functions need atomic types, whereas the HLSL and GLSL ones work on
        // ordinary integers.
        if (target == kMetal && a.atomic)
            type = a.elementType == Type::Int ? "atomic_int" : "atomic_uint";
        out += format("{} {} s{}[{}];\n", qualifier, type, i, a.count);
    }
    // One scratch slot per thread, because outside Metal each thread of a reduction first writes
    // its own value.
    const int32_t threads = graph.effectiveThreadgroupSize().threadCount();
    if (target == kMetal)
        for (const int32_t t : graph.simdOps)
            out += format("{} {} {}[{}];\n", qualifier, typeName(target, ShaderType(t)),
                          scratchName(ShaderType(t)), threads);
    else
        for (const ShaderType t : graph.groupScratchTypes)
            out += format("{} {} {}[{}];\n", qualifier, typeName(target, t), scratchName(t), threads);
    // Each 32 lanes get 128 floats, 64 for the left factor and 64 for the right. A group of 48
    // threads needs (48 + 31) / 32 = 2 slices, or 256 floats.
    if (target != kMetal && !graph.simdMatrixFormats.empty())
        // A partial last SIMD group still gets its own slice.
        out += format("{} float {}[{}];\n", qualifier, "sgmScratch", (threads + 31) / 32 * 128);
    if (target != kMetal && !out.empty())
        out += "\n";
    return out;
}

// Spreads an 8 by 8 matrix over 32 lanes as eight rows of four lanes, each lane holding two
// neighbouring columns. Thread 45 is lane 13, so it has row 3, columns 2 and 3, and its scratch
// slice starts at 128.
std::string printLaneSetup(uint32_t target)
{
    const char* lane = laneSource(target);
    return format("    uint sgmLane = {} % {}u;\n", lane, 32) +
           format("    uint sgmRow = sgmLane / {}u;\n", 4) +
           format("    uint sgmColumn = (sgmLane % {}u) * {}u;\n", 4, 2) +
           format("    uint sgmBase = ({} / {}u) * {}u;\n", lane, 32, 128);
}

std::string printBarrier(uint32_t target, const std::string& indent)
{
    if (target == kMetal)
        return indent + "threadgroup_barrier(mem_flags::mem_threadgroup);\n";
    if (target == kHlsl)
        return indent + "GroupMemoryBarrierWithGroupSync();\n";
    // GLSL takes two calls: the first makes shared writes visible, the second makes the threads
    // wait for each other.
    return format("{}memoryBarrierShared();\n{}barrier();\n", indent, indent);
}

// Declares v{target} as the sum, maximum or minimum of a value over the threadgroup, or over one
// SIMD group when reserved2 is 1. Since threads meet at barriers inside, the printed code has to
// be reached by the whole group.
std::string printGroupReduce(StageEmitter& emitter, const ShaderStatement& s, const std::string& I)
{
    const ShaderGraph& graph = emitter.graph;
    const uint32_t target = emitter.target;
    const ShaderType type = graph.variableTypes[size_t(s.target)];
    const std::string T = typeName(target, type);
    const std::string V = format("v{}", s.target);
    const std::string X = emitter.value(uint32_t(s.value));
    const std::string S = scratchName(type);
    // The loop counter carries the target's number, so reductions printed near each other do not
    // share a name.
    const std::string G = format("gr{}", s.target);
    const int32_t op = s.reserved1;
    emitter.markDeclared(s.target);

    if (target == kMetal)
    {
        static constexpr const char* kNames[] = {"simd_sum", "simd_max", "simd_min"};
        std::string out = format("{}{} {} = {}({});\n", I, T, V, kNames[op >= 0 && op <= 2 ? op : 0], X);
        if (s.reserved2 == 1)
            return out;
        // Lane 0 of each SIMD group posts its partial result, then every thread folds the posted
        // slots itself. With partial sums 5 and 7, each starts from slot 0 with 5 and adds 7 to
        // reach 12.
        out += format("{}if (simdLane == 0u)\n{}    {}[simdIndex] = {};\n", I, I, S, V);
        out += printBarrier(target, I);
        out += format("{}{} = {}[0];\n", I, V, S);
        out += format("{}for (uint {} = 1u; {} < simdCount; ++{})\n", I, G, G, G);
        out += format("{}    {} = {};\n", I, V, combine(op, V, format("{}[{}]", S, G)));
        // Holds the threads until they have finished reading, or a later reduction could overwrite
        // the scratch under them.
        return out + printBarrier(target, I);
    }

    const int32_t N = graph.effectiveThreadgroupSize().threadCount();
    // W is the number of neighbouring threads reduced together, cut to N when the group has fewer
    // than 32.
    const int32_t W = s.reserved2 == 1 ? std::min(N, 32) : N;
    const std::string L = laneSource(target);
    std::string lane = L;
    std::string base = "0";
    std::string guard;
    // Several windows share the array, so the lane is counted within its window and the result
    // sits in the window's first slot, 32 for thread 40. The guard covers a short last window:
    // with N = 48, thread 40 at distance 16 would read slot 56.
    if (W != N)
    {
        const std::string w = format("{}u", W);
        lane = format("({})", format("{} % {}", L, w));
        base = format("({} / {}) * {}", L, w, w);
        guard = format(" && {} + {} < {}u", L, G, N);
    }
    // Finds the largest power of two below W: 16 for 32 and 32 for 48. For W = 1 it stays 1 and
    // the loop finds no partner.
    int32_t P = 1;
    while (P * 2 < W)
        P *= 2;
    std::string out = format("{}{} = {};\n", I, format("{}[{}]", S, L), X);
    out += printBarrier(target, I);
    // The distance halves each round, and lanes below it take in the slot that far above. Values
    // 1, 2, 3, 4 become 4, 6 at distance 2, then 10 at distance 1. Slots read in a round are not
    // written in it, and the barrier separates the rounds.
    out += format("{}for (uint {} = {}u; {} > 0u; {} >>= 1u)\n{}{{\n", I, G, P, G, G, I);
    out += format("{}    if ({} < {} && {} + {} < {}{})\n", I, lane, G, lane, G, format("{}u", W), guard);
    out += format("{}        {} = {};\n", I, format("{}[{}]", S, L),
                  combine(op, format("{}[{}]", S, L), format("{}[{} + {}]", S, L, G)));
    out += printBarrier(target, I + "    ") + I + "}\n";
    out += format("{}{} v{} = {}[{}];\n", I, T, s.target, S, base);
    return out + printBarrier(target, I);
}

// Prints a fill, multiply-accumulate or load, and treats any other kind as a store. Outside Metal
// a matrix is a two-component vector per thread, the two entries that printLaneSetup assigns to
// its lane.
std::string printSimdMatrixStatement(StageEmitter& emitter, const ShaderStatement& s, const std::string& I)
{
    const ShaderGraph& graph = emitter.graph;
    const uint32_t target = emitter.target;
    const std::string name = format("sgm{}", s.target);
    const uint32_t fmt_ = matrixFormat(graph, s.target);
    const char* vec2 = target == kHlsl ? "float2" : "vec2";
    // Calling this marks the matrix as declared, so a statement may call it just once, and only
    // where the text is really printed.
    auto declaration = [&]
    {
        // A matrix is declared where it is first given a value; later fills and loads assign it.
        if (size_t(s.target) < emitter.simdMatrixDeclared.size() &&
            emitter.simdMatrixDeclared[size_t(s.target)])
            return name;
        if (size_t(s.target) < emitter.simdMatrixDeclared.size())
            emitter.simdMatrixDeclared[size_t(s.target)] = 1;
        if (target == kMetal)
            return format("{} {}",
                          fmt_ == 1 ? "simdgroup_half8x8"
                                    : (fmt_ == 2 ? "simdgroup_bfloat8x8" : "simdgroup_float8x8"),
                          name);
        return format("{} {}", vec2, name);
    };

    if (s.kind == StatementKind::SimdMatrixFill)
    {
        const std::string X = emitter.value(uint32_t(s.value));
        if (target == kMetal)
            return format("{}{} = make_filled_simdgroup_matrix<float, {}, {}>({});\n", I, declaration(), 8, 8,
                          X);
        return format("{}{} = {}({}, {});\n", I, declaration(), vec2, X, X);
    }

    if (s.kind == StatementKind::SimdMatrixMultiplyAccumulate)
    {
        const std::string D = name;
        const std::string A = format("sgm{}", s.reserved4);
        const std::string B = format("sgm{}", s.reserved5);
        if (target == kMetal)
            return format("{}simdgroup_multiply_accumulate({}, {}, {}, {});\n", I, D, A, B, D);
        // Slot of the lane's first entry in row-major order: row 3, column 2 gives 26, and the
        // next column 27.
        const std::string E1 = format("sgmRow * {}u + sgmColumn", 8);
        const std::string E2 = format("{} + 1u", E1);
        const std::string K = format("{}k", D);
        const std::string Lm = format("{}l", D);
        auto left = [](const std::string& index) { return format("{}[sgmBase + {}]", "sgmScratch", index); };
        auto right = [](const std::string& index)
        { return format("{}[sgmBase + {}u + {}]", "sgmScratch", 64, index); };
        std::string out = format("{}{} = {}.x;\n", I, left(E1), A) + format("{}{} = {}.y;\n", I, left(E2), A);
        out += format("{}{} = {}.x;\n", I, right(E1), B) + format("{}{} = {}.y;\n", I, right(E2), B);
        // The lanes have just posted their entries of both factors; none may read before the
        // others have written.
        out += printBarrier(target, I);
        out += format("{}for (uint {} = 0u; {} < {}u; ++{})\n", I, K, K, 8, K) + I + "{\n";
        // Walks the lane's row of the left factor against its two columns of the right one,
        // reading the left entry once for both products.
        out += format("{}    float {} = {};\n", I, Lm, left(format("sgmRow * {}u + {}", 8, K)));
        out += format("{}    {}.x += {} * {};\n", I, D, Lm, right(format("{} * {}u + sgmColumn", K, 8)));
        out += format("{}    {}.y += {} * {};\n", I, D, Lm, right(format("{} * {}u + sgmColumn + 1u", K, 8)));
        return out + I + "}\n" + printBarrier(target, I);
    }

    // Space 0 means a threadgroup array, named as printThreadgroupMemory declares it; any other
    // space is a buffer.
    const std::string R = s.space == 0 ? format("s{}", s.resource) : format("buffer{}", s.resource);
    const std::string O = format("({})", emitter.value(uint32_t(s.index)));
    const std::string D = format("({})", emitter.value(uint32_t(s.reserved3)));
    const bool load = s.kind == StatementKind::SimdMatrixLoad;
    if (target == kMetal)
    {
        const std::string pointer = fmt_ == 1 || fmt_ == 2 ? format("(device const {}*) ({}) + {}",
                                                                    fmt_ == 1 ? "half" : "bfloat", R, O)
                                                           : format("{} + {}", R, O);
        if (load)
            return format("{}{};\n{}simdgroup_load({}, {}, {});\n", I, declaration(), I, name, pointer, D);
        return format("{}simdgroup_store({}, {}, {});\n", I, name, pointer, D);
    }
    // The stride counts elements per row. With offset 0 and stride 16, the lane at row 3, column 2
    // uses elements 50 and 51.
    const std::string first = format("{} + sgmRow * {} + {}", O, D, "sgmColumn");
    const std::string second = format("{} + sgmRow * {} + {}", O, D, format("sgmColumn + {}u", 1));
    ShaderType element = Type::Float;
    if (s.space == 0 && s.resource >= 0 && size_t(s.resource) < graph.groupArrays.size())
        element = graph.groupArrays[size_t(s.resource)].elementType;
    else if (s.space != 0 && s.resource >= 0 && size_t(s.resource) < graph.bufferElementTypes.size())
        element = graph.bufferElementTypes[size_t(s.resource)];
    // For the 16-bit formats the index counts halves, not words: element 51 is half 1 of word 25.
    // Words from arrays not typed UInt are first reinterpreted as uint, so the bits survive
    // unchanged.
    auto elementText = [&](const std::string& index)
    {
        if (fmt_ != 1 && fmt_ != 2)
            return format("{}[{}]", R, index);
        // Packed 16-bit elements live two to a 32-bit word; a uint word needs no bit cast.
        const std::string word = format("{}[{} / 2u]", R, format("({})", index));
        const std::string bits = element == Type::UInt
                                     ? word
                                     : format("{}({})", target == kHlsl ? "asuint" : "floatBitsToUint", word);
        return format("{}({}, {} % 2u)", fmt_ == 1 ? "kespReadHalf" : "kespReadBFloat16", bits,
                      format("({})", index));
    };
    if (load)
        return format("{}{} = {}({}, {});\n", I, declaration(), vec2, elementText(first),
                      elementText(second));
    return format("{}{} = {}.x;\n{}{} = {}.y;\n", I, elementText(first), name, I, elementText(second), name);
}
} // namespace kesp::GPU::ShaderEmission
