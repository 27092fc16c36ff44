// The graph itself: value numbering, binary16 rounding, builders, statements and the whole-graph queries.
#include "kesp/gpu/shader/shader_graph.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
// Gives the exact bit pattern, so the rounding cases can tell -0.0f from 0.0f, which the ==
// operator treats as equal.
uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Sharing goes by type and exact content, not by numeric equality. The two zeros compare equal as
// floats yet stay separate nodes, since merging them would change results such as 1/x, and a 1
// typed uint must not stand in for a 1 typed int.
TEST(ShaderGraphTest, EqualLiteralsAndOperatorsShareOneNode)
{
    ShaderGraph g;
    EXPECT_EQ(g.floatLiteral(0.5f), g.floatLiteral(0.5f));
    EXPECT_NE(g.floatLiteral(0.0f), g.floatLiteral(-0.0f));
    EXPECT_NE(g.uintLiteral(1), g.intLiteral(1));
    EXPECT_NE(g.floatLiteral(0.5f), g.halfLiteral(0.5f));
    // Halves near 1 are 2^-10 apart, so 1.0004f lies below the midpoint 1.00048828125 and rounds
    // to 1. The two calls therefore ask for the same literal.
    EXPECT_EQ(g.halfLiteral(1.0f), g.halfLiteral(1.0004f));

    const uint32_t a = g.floatLiteral(1.0f);
    const uint32_t b = g.floatLiteral(2.0f);
    EXPECT_EQ(g.binary(Type::Float, '+', a, b), g.binary(Type::Float, '+', a, b));
    EXPECT_NE(g.binary(Type::Float, '+', a, b), g.binary(Type::Float, '-', a, b));
    // BinaryKey keeps the operator character and the operator text in separate fields, so the two
    // overloads do not meet on one node even for the same sign.
    EXPECT_NE(g.binary(Type::Float, "+", a, b), g.binary(Type::Float, '+', a, b))
        << "operator text and character differ";
    // ValueIndex has key maps for literals, binaries and buffer reads only; equal constructs stay
    // separate nodes.
    EXPECT_NE(g.construct(Type::Float2, {a, b}), g.construct(Type::Float2, {a, b}));
}

// A store may come between two reads of a writable buffer, so merging them could hand the later
// read a stale value. A read-only buffer has no such store, and equal reads of it collapse into
// one node.
TEST(ShaderGraphTest, ReadsOfWritableBuffersAreNeverShared)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle readOnly, readWrite, atomic;
    visitor.visitInputBuffer("in", readOnly, nullptr);
    visitor.visitFloatBufferRW("rw", readWrite, nullptr);
    visitor.visitAtomicUIntBuffer("counters", atomic, nullptr);
    EXPECT_EQ(g.bufferAccess[size_t(atomic.number)], 2);

    const uint32_t index = g.uintLiteral(3);
    EXPECT_EQ(g.readBuffer(readOnly.number, index), g.readBuffer(readOnly.number, index));
    for (const int32_t buffer : {readWrite.number, atomic.number})
    {
        const uint32_t first = g.readBuffer(buffer, index);
        EXPECT_NE(first, g.readBuffer(buffer, index));
        const uint32_t one = g.floatLiteral(1.0f);
        // The two sums agree in type, operator and operands, yet must differ: an unshareable
        // operand makes everything built on it unshareable too.
        EXPECT_NE(g.binary(Type::Float, '+', first, one), g.binary(Type::Float, '+', first, one))
            << "nothing built on an unshared read is shared";
    }
    // 0xffffffff is the node number of a default Expr and refers to no node. Building on it must
    // still add a node, and that node is marked unshareable.
    const uint32_t broken = g.binary(Type::Float, '+', 0xffffffffu, index);
    EXPECT_EQ(g.shareable[broken], 0);
}

// A half has 10 stored mantissa bits: values from 1 to 2 are 2^-10 apart and subnormals are 2^-24
// apart. The cases cover overflow, ties in both directions, subnormals and the step from the
// largest subnormal to the smallest normal. 65520 is the midpoint between 65504, the largest
// finite half, and 65536, so it becomes infinity while 65519 does not.
TEST(ShaderGraphTest, Binary16RoundingTiesToEvenEverywhere)
{
    struct Case
    {
        float in;
        float out;
    };
    const Case cases[] = {
        {65520.0f, INFINITY},
        {65519.0f, 65504.0f},
        {1e-8f, 0.0f},
        {1.0f + 0x1p-11f, 1.0f},               // tie between 1 and the next value: even is 1
        {1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f}, // tie rounds up to the even mantissa
        {0x1p-25f, 0.0f},                      // half the smallest subnormal: even is zero
        {3 * 0x1p-25f, 0x1p-23f},              // 1.5 steps of the smallest subnormal: 2 steps
        {5 * 0x1p-25f, 0x1p-23f},              // 2.5 steps: 2 steps
        {0x1.ffcp-15f, 0x1p-14f},              // 1023.5 steps: the even neighbour is the smallest normal
        {-0.0f, -0.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bitsOf(roundToHalf(c.in)), bitsOf(c.out)) << c.in;
    // 0x7e00 has all exponent bits and the top mantissa bit set, a quiet NaN. 0xfc00 is the sign
    // and a full exponent over a zero mantissa.
    EXPECT_EQ(floatToHalfBits(NAN), 0x7e00);
    EXPECT_EQ(floatToHalfBits(-INFINITY), 0xfc00);
    ShaderGraph g;
    // The node stores the value after rounding, so a finite float past the half range is already
    // infinite in the graph.
    EXPECT_TRUE(std::isinf(g.nodes[g.halfLiteral(65520.0f)].value));
}

// The literal is a scalar even when the expression is a vector, and an expression that is neither
// half nor float gets a float literal.
TEST(ShaderGraphTest, LiteralsTakeThePrecisionOfTheirExpression)
{
    ShaderGraph g;
    const Expr half3 = g.expr(g.addUniform(Type::Half3));
    const Expr float2 = g.expr(g.addUniform(Type::Float2));
    const Expr uint1 = g.expr(g.addUniform(Type::UInt));
    EXPECT_EQ(half3.literal(2.0f).type(), Type::Half);
    EXPECT_EQ(float2.literal(2.0f).type(), Type::Float);
    EXPECT_EQ(uint1.literal(2.0f).type(), Type::Float);
}

// Checks the operand types as well as the result: literals stay scalar beside a vector and keep
// their place in the argument order. "length" falls back to the default Float result, while the
// last case passes its result type explicitly.
TEST(ShaderGraphTest, BuiltinCallsOnHandlesTurnNumbersIntoLiteralsOfTheirPrecision)
{
    ShaderGraph g;
    const Expr h = g.expr(g.addUniform(Type::Half2));
    const Expr f = g.expr(g.addUniform(Type::Float3));
    struct Case
    {
        Expr call;
        ShaderType type;
        std::vector<ShaderType> operands;
    };
    const Case cases[] = {
        {callBuiltin("step", 0.5f, h), Type::Half2, {Type::Half, Type::Half2}},
        {callBuiltin("max", f, 0.0f), Type::Float3, {Type::Float3, Type::Float}},
        {callBuiltin("clamp", h, 0.0f, 1.0f), Type::Half2, {Type::Half2, Type::Half, Type::Half}},
        {callBuiltin("smoothstep", 0.0f, 1.0f, f), Type::Float3, {Type::Float, Type::Float, Type::Float3}},
        {callBuiltin(f, "length"), Type::Float, {Type::Float3}},
        {callBuiltin(f, f, Type::Float3, "min"), Type::Float3, {Type::Float3, Type::Float3}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.call.type(), c.type);
        std::vector<ShaderType> operands;
        for (const uint32_t o : g.nodes[c.call.node].operands)
            operands.push_back(g.nodes[o].type);
        EXPECT_EQ(operands, c.operands);
    }
}

// Component -1 asks for the whole vector, whose width follows dims; a component number such as 0
// yields a single UInt.
TEST(ShaderGraphTest, ComputeBuiltinsTakeTheirTypeFromDimensionality)
{
    struct Case
    {
        ShaderNodeKind kind;
        int32_t dims;
        int32_t component;
        ShaderType type;
    };
    const Case cases[] = {
        {NodeKind::GlobalId, 0, -1, Type::UInt3},
        {NodeKind::LocalId, 1, -1, Type::UInt2},
        {NodeKind::GroupId, 1, 0, Type::UInt},
        {NodeKind::GlobalId, 2, -1, Type::UInt3},
    };
    for (const auto& c : cases)
    {
        // computeBuiltin records dims in the graph, so a fresh graph for each case keeps an
        // earlier value from satisfying the computeDims check.
        ShaderGraph g;
        EXPECT_EQ(g.nodes[g.computeBuiltin(c.kind, c.dims, c.component)].type, c.type);
        EXPECT_EQ(g.computeDims, c.dims);
    }
}

// Block 0 is open from construction and collects top-level statements. Each begin call opens a
// nested block and must be matched by its end call, innermost first; afterwards only the loop
// appears in block 0, with the branch inside the loop's body.
TEST(ShaderGraphTest, StatementsLandInTheInnermostOpenBlock)
{
    ShaderGraph g;
    EXPECT_EQ(g.blocks.size(), 1u);
    EXPECT_EQ(g.scopeStack, std::vector<int32_t>{0});

    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitFloatBufferRW("out", out, nullptr);
    const uint32_t i = g.uintLiteral(0);
    const uint32_t v = g.floatLiteral(1.0f);
    g.beginLoop(g.boolLiteral(true));
    g.beginIf(g.boolLiteral(false));
    g.storeBuffer(out.number, {i, i, i, i}, {v, v, v, v});
    g.endIf();
    g.endLoop();

    ASSERT_EQ(g.blocks[0].statements.size(), 1u);
    const ShaderStatement& loop = g.statements[size_t(g.blocks[0].statements[0])];
    EXPECT_EQ(loop.kind, StatementKind::Loop);
    EXPECT_EQ(g.blocks[size_t(loop.body)].loopBody, 1);
    const ShaderStatement& branch = g.statements[size_t(g.blocks[size_t(loop.body)].statements[0])];
    EXPECT_EQ(branch.kind, StatementKind::If);
    // The flag marks only a loop's own body block; a branch nested in that loop keeps 0.
    EXPECT_EQ(g.blocks[size_t(branch.body)].loopBody, 0);
    std::vector<int32_t> remaining;
    for (const int32_t s : g.blocks[size_t(branch.body)].statements)
        remaining.push_back(g.statements[size_t(s)].remaining);
    // One storeBuffer call with four values becomes four statements, and remaining counts the
    // stores of that call still to follow.
    EXPECT_EQ(remaining, (std::vector<int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(g.bufferWrites.size(), 4u);
    EXPECT_EQ(g.scopeStack, std::vector<int32_t>{0});
}

// A plain atomic has no success flag and returns -1 for it. Passing an expected value turns the
// call into a compare-and-exchange, which also declares a Bool variable.
TEST(ShaderGraphTest, AtomicsDeclareTheirResultVariables)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle counters;
    visitor.visitAtomicUIntBuffer("counters", counters, nullptr);
    const auto plain = g.atomic(0, 1, counters.number, g.uintLiteral(0), g.uintLiteral(1));
    EXPECT_EQ(plain.success, -1);
    EXPECT_EQ(g.variableTypes[size_t(plain.previous)], Type::UInt);
    const auto exchange =
        g.atomic(8, 1, counters.number, g.uintLiteral(0), g.uintLiteral(1), int32_t(g.uintLiteral(0)));
    EXPECT_EQ(g.variableTypes[size_t(exchange.success)], Type::Bool);
    EXPECT_TRUE(g.usesAtomics);
}

TEST(ShaderGraphTest, ThreadgroupMemoryCountsArraysScratchAndMatrixSlices)
{
    ShaderGraph g;
    // No explicit threadgroup size is set here, so the default for the recorded dims applies.
    g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    g.declareGroupArray(Type::UInt, 64, false);
    EXPECT_EQ(g.threadgroupMemoryBytes(), 256);
    g.groupScratchTypes.push_back(Type::Float);
    // The array takes 64 * 4 = 256 bytes. The single Float scratch entry adds another 256, so it
    // is charged for many slots rather than for one value.
    EXPECT_EQ(g.threadgroupMemoryBytes(), 512);

    // 48 threads are two SIMD groups, the second one partial; both get their 512-byte slice.
    ShaderGraph m;
    m.threadgroupSize = {48, 1, 1};
    m.declareSimdMatrix(0);
    EXPECT_EQ(m.threadgroupMemoryBytes(), 1024);
}

TEST(ShaderGraphTest, TypeTablesAnswerForEveryCode)
{
    EXPECT_STREQ(hlslTypeName(25), "float");
    EXPECT_STREQ(hlslTypeName(7), "float3x2");
    EXPECT_STREQ(hlslTypeName(40), "float");
    // Storage size is not the sum of the components: Float2 and Half4 each hold 8 bytes of data
    // but count as 16. Float3x3 counts as 9 * 4 = 36, without column padding.
    EXPECT_EQ(groupStorageBytes(Type::Float2), 16);
    EXPECT_EQ(groupStorageBytes(Type::Half4), 16);
    EXPECT_EQ(groupStorageBytes(Type::Float3x3), 36);
}

// The only half here is a struct member and no expression reads it, so the query has to look at
// struct declarations as well as nodes.
TEST(ShaderGraphTest, Float16UseIncludesHalfMembersOfBufferStructs)
{
    ShaderGraph g;
    EXPECT_FALSE(g.usesFloat16());
    ShaderBuildVisitor visitor(g);
    ShaderHandle buffer;
    visitor.visitStructBuffer(
        "records", 0, buffer,
        [](ShaderGraph& graph) {
            return graph.declareStruct("R", {{"h", Type::Half, -1, 0}}, 4, false);
        },
        nullptr);
    EXPECT_TRUE(g.usesFloat16());
}
} // namespace
} // namespace kesp::GPU
