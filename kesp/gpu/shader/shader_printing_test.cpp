// How single expressions, temporaries, uniform blocks, structs, textures and statements print in the
// three languages, checked on small graphs where one rule decides the text.
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kesp::GPU
{
namespace
{
using ShaderEmission::ExpressionPrinter;

// Prints one node with no surrounding statements, so operands appear inline instead of as
// temporaries. Targets are 0 for Metal, 1 for HLSL and 2 for GLSL.
std::string print(const ShaderGraph& g, uint32_t target, uint32_t node)
{
    ExpressionPrinter p;
    p.graph = &g;
    p.target = target;
    return p.printExpression(node);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// INT32_MIN is written as a subtraction because 2147483648 would have to fit an int before the
// minus applies. The u suffix keeps 4294967295 unsigned, and ".0" keeps 2.0 from turning into an
// int. Half literals take a suffix in Metal and GLSL, but HLSL carries halves as float and prints
// none.
TEST(ShaderPrintingTest, TrickyLiterals)
{
    ShaderGraph g;
    struct Case
    {
        uint32_t node;
        const char* metal;
        const char* hlsl;
        const char* glsl;
    };
    const Case cases[] = {
        {g.intLiteral(INT32_MIN), "(-2147483647 - 1)", "(-2147483647 - 1)", "(-2147483647 - 1)"},
        {g.uintLiteral(4294967295u), "4294967295u", "4294967295u", "4294967295u"},
        {g.floatLiteral(2.0f), "2.0", "2.0", "2.0"},
        {g.floatLiteral(1e-10f), "1e-10", "1e-10", "1e-10"},
        {g.floatLiteral(16777216.0f), "16777216.0", "16777216.0", "16777216.0"},
        {g.floatLiteral(INFINITY), "inf", "inf", "inf"},
        {g.halfLiteral(0.5f), "0.5h", "0.5", "0.5hf"},
        {g.boolLiteral(true), "true", "true", "true"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(print(g, 0, c.node), c.metal);
        EXPECT_EQ(print(g, 1, c.node), c.hlsl);
        EXPECT_EQ(print(g, 2, c.node), c.glsl);
    }
}

// Uniforms are named by the order they are added, so i is u0, f3 is u1 and so on up to h23 as u10.
// Adding one in the middle would change the expected texts below.
TEST(ShaderPrintingTest, LanguageRewrites)
{
    ShaderGraph g;
    // GLSL leaves % undefined for negative operands, so signed remainder is spelled out as a - (a
    // / b) * b. For -7 and 2 the quotient truncates to -3 and the result is -1, with the sign of
    // the dividend. Unsigned operands keep the plain operator.
    const uint32_t i = g.addUniform(Type::Int);
    // GLSL's < takes scalars only, so comparing vectors becomes lessThan. Its clamp also gets the
    // scalar bounds widened to vec3, whereas HLSL widens scalars by itself.
    const uint32_t f3 = g.addUniform(Type::Float3);
    // The Metal uniform struct holds bools as uint, so the member is converted to bool2 before the
    // negation. GLSL has no ! for vectors and uses not().
    const uint32_t b2 = g.addUniform(Type::Bool2);
    const uint32_t u = g.addUniform(Type::UInt);
    // GLSL doesn't allow a scalar shifted by a vector, so the left operand is widened to uvec2
    // first.
    const uint32_t u2 = g.addUniform(Type::UInt2);
    // HLSL computes halves in float, so a result that may not fit binary16 is rounded: a sum or a
    // sqrt is, but abs only clears the sign of a value that is already a half. In GLSL the block
    // stores the half as a float, so reading it converts to float16_t.
    const uint32_t h = g.addUniform(Type::Half);
    // Three columns of two rows. HLSL names rows first and holds this as a 2x3 matrix, so building
    // it fills three rows and transposes, and picking a column transposes first because indexing
    // yields a row. Metal stores each column as a float4, and the .xy drops the unused half.
    const uint32_t m32 = g.addUniform(Type::Float3x2);
    const uint32_t f2 = g.addUniform(Type::Float2);
    const uint32_t f = g.addUniform(Type::Float);
    const uint32_t h32 = g.addUniform(Type::Half3x2);
    // The inner conversion comes from reading the float block member as halves, the outer one is
    // the cast that the node asks for.
    const uint32_t h23 = g.addUniform(Type::Half2x3);
    struct Case
    {
        uint32_t target;
        uint32_t node;
        const char* text;
    };
    const Case cases[] = {
        {2, g.binary(Type::Int, '%', i, i), "(uniforms.u0 - ((uniforms.u0 / uniforms.u0) * uniforms.u0))"},
        {2, g.binary(Type::UInt, '%', u, u), "(uniforms.u3 % uniforms.u3)"},
        {2, g.compare(Type::Bool3, "<", f3, f3), "lessThan(uniforms.u1, uniforms.u1)"},
        {2, g.compare(Type::Bool, "<", f, f), "(uniforms.u8 < uniforms.u8)"},
        {2, g.unary(Type::Bool2, '!', b2), "not(uniforms.u2)"},
        {0, g.unary(Type::Bool2, '!', b2), "(!(bool2(uniforms.u2)))"},
        {2, g.binary(Type::UInt2, "<<", u, u2), "(uvec2(uniforms.u3) << uniforms.u4)"},
        {2, g.callBuiltin(Type::Float3, "clamp", {f3, f, f}),
         "clamp(uniforms.u1, vec3(uniforms.u8), vec3(uniforms.u8))"},
        {1, g.callBuiltin(Type::Float3, "clamp", {f3, f, f}), "clamp(uniforms.u1, uniforms.u8, uniforms.u8)"},
        {1, g.binary(Type::Half, '+', h, h), "kespRoundHalf((uniforms.u5 + uniforms.u5))"},
        {1, g.matrixMultiply(Type::Half3x2, h32, h32), "kespRoundHalf2x3(mul(uniforms.u9, uniforms.u9))"},
        {1, g.callBuiltin(Type::Half, "abs", {h}), "abs(uniforms.u5)"},
        {1, g.callBuiltin(Type::Half, "sqrt", {h}), "kespRoundHalf(sqrt(uniforms.u5))"},
        {1, g.construct(Type::Float3x2, {f2, f2, f2}),
         "transpose(float3x2(uniforms.u7, uniforms.u7, uniforms.u7))"},
        {1, g.dynamicIndex(Type::Float2, m32, g.uintLiteral(1)), "transpose(uniforms.u6)[1u]"},
        {0, m32, "float3x2(uniforms.u6[0].xy, uniforms.u6[1].xy, uniforms.u6[2].xy)"},
        {0, f2, "uniforms.u7"},
        {2, h, "float16_t(uniforms.u5)"},
        {1, g.callBuiltin(Type::UInt, "as_type<uint>", {f}), "asuint(uniforms.u8)"},
        {2, g.callBuiltin(Type::UInt, "as_type<uint>", {f}), "floatBitsToUint(uniforms.u8)"},
        {1, g.callBuiltin(Type::Float, "fract", {f}), "frac(uniforms.u8)"},
        {2, g.callBuiltin(Type::Float, "fract", {f}), "fract(uniforms.u8)"},
        {2, g.callBuiltin(Type::Half2x3, "half2x3", {h23}), "f16mat2x3(f16mat2x3(uniforms.u10))"},
        {1, g.callBuiltin(Type::Half3, "half3", {f3}), "kespRoundHalf(float3(uniforms.u1))"},
        {0, g.callBuiltin(Type::Half, "asinh", {h}), "kespAsinh(uniforms.u5)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(g, c.target, c.node), c.text) << "target " << c.target;
}

// Checks the free functions that take Expr handles. The result type must be right as well as the
// text: distance of two Float2 values is a Float, while max keeps the type of its operands.
TEST(ShaderPrintingTest, HandleHelpersBuildVectorsAndTwoOperandCalls)
{
    ShaderGraph g;
    const Expr x = g.expr(g.addUniform(Type::Float));
    const Expr y = g.expr(g.addUniform(Type::Float));
    const Expr hx = g.expr(g.addUniform(Type::Half));
    const Expr v = g.expr(g.addUniform(Type::Float2));
    struct Case
    {
        Expr value;
        ShaderType type;
        const char* metal;
        const char* hlsl;
        const char* glsl;
    };
    // The plain 0.0f and 1.0f arguments take the component type of the vector being built. With
    // Half4 they print as 0.0h in Metal and 0.0hf in GLSL; leaving them as float would mix types
    // within one constructor.
    const Case cases[] = {
        {construct(Type::Float4, x, y, 0.0f, 1.0f), Type::Float4,
         "float4(uniforms.u0, uniforms.u1, 0.0, 1.0)", "float4(uniforms.u0, uniforms.u1, 0.0, 1.0)",
         "vec4(uniforms.u0, uniforms.u1, 0.0, 1.0)"},
        {construct(Type::Half4, hx, hx, 0.0f, 1.0f), Type::Half4,
         "half4(uniforms.u2, uniforms.u2, 0.0h, 1.0h)", "float4(uniforms.u2, uniforms.u2, 0.0, 1.0)",
         "f16vec4(float16_t(uniforms.u2), float16_t(uniforms.u2), 0.0hf, 1.0hf)"},
        {construct(Type::Float4, x, y, y, x), Type::Float4,
         "float4(uniforms.u0, uniforms.u1, uniforms.u1, uniforms.u0)",
         "float4(uniforms.u0, uniforms.u1, uniforms.u1, uniforms.u0)",
         "vec4(uniforms.u0, uniforms.u1, uniforms.u1, uniforms.u0)"},
        {callBuiltin("max", x, y), Type::Float, "max(uniforms.u0, uniforms.u1)",
         "max(uniforms.u0, uniforms.u1)", "max(uniforms.u0, uniforms.u1)"},
        {callBuiltin("distance", v, v), Type::Float, "distance(uniforms.u3, uniforms.u3)",
         "distance(uniforms.u3, uniforms.u3)", "distance(uniforms.u3, uniforms.u3)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metal);
        EXPECT_EQ(c.value.type(), c.type);
        EXPECT_EQ(print(g, 0, c.value.node), c.metal);
        EXPECT_EQ(print(g, 1, c.value.node), c.hlsl);
        EXPECT_EQ(print(g, 2, c.value.node), c.glsl);
    }
}

// The Metal uniform struct puts each member where the upload writes it and the reflection reports it.
TEST(ShaderPrintingTest, MetalUniformsSitWhereTheReflectionPlacesThem)
{
    // A pad is needed just where Metal's own alignment would place a member too early. In the
    // first row u0 ends at byte 4 and u1 belongs at 16, hence 12 bytes; a half ends at byte 2,
    // hence 14 in the second. The rest need none: uint2 aligns itself to 8, two float4 columns end
    // at 32, and float3 already occupies 16 bytes.
    struct Case
    {
        std::vector<ShaderType> types;
        std::vector<uint32_t> offsets;
        const char* metal;
    };
    const Case cases[] = {
        {{Type::Float, Type::Half, Type::Float},
         {0, 16, 20},
         "struct Uniforms\n{\n    float u0;\n    uchar pad0[12];\n    half u1;\n    float u2;\n};\n"},
        {{Type::Half, Type::Half},
         {0, 16},
         "struct Uniforms\n{\n    half u0;\n    uchar pad0[14];\n    half u1;\n};\n"},
        {{Type::Bool, Type::Bool2}, {0, 8}, "struct Uniforms\n{\n    uint u0;\n    uint2 u1;\n};\n"},
        {{Type::Half2x2, Type::Float}, {0, 32}, "struct Uniforms\n{\n    float4 u0[2];\n    float u1;\n};\n"},
        {{Type::Float3, Type::Float}, {0, 16}, "struct Uniforms\n{\n    float3 u0;\n    float u1;\n};\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metal);
        ShaderGraph g;
        // Ends up as the node of the last uniform added, not as a total. It becomes the depth
        // output below, which ties a uniform read to the emitted shader.
        uint32_t sum = 0;
        for (const ShaderType t : c.types)
            sum = g.addUniform(t);
        g.positionOutput = int32_t(g.construct(Type::Float4, {g.floatLiteral(0.0f)}));
        g.colourOutput = int32_t(g.construct(Type::Float4, {g.floatLiteral(1.0f)}));
        g.depthOutput = int32_t(sum);
        const ShaderSource source = ShaderEmission::emit(g, 0);
        EXPECT_NE(source.text.find(c.metal), std::string::npos) << source.text;
        // Fatal on a count mismatch, because the loop below indexes the members by the expected
        // count.
        ASSERT_EQ(source.reflection.uniformMembers.size(), c.offsets.size());
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(source.reflection.uniformMembers[i].offset, c.offsets[i]) << "member " << i;
    }
}

// When component 0 is requested alone the id is a bare scalar name, since a scalar has no .x to
// select in GLSL. Asking for component 1 needs a vector, so it prints with .y. Separate graphs
// keep the two requests from affecting each other.
TEST(ShaderPrintingTest, ComputeIdsOfOneDimensionalKernelsHaveNoComponent)
{
    ShaderGraph g;
    const uint32_t x = g.computeBuiltin(NodeKind::GlobalId, 0, 1);
    EXPECT_EQ(print(g, 2, x), "gid");
    ShaderGraph g2;
    EXPECT_EQ(print(g2, 0, g2.computeBuiltin(NodeKind::LocalId, 1, 1)), "lid.y");
}

// A kernel storing two values lets each test look at how the body prints.
std::string kernelBody(const std::function<void(ShaderGraph&, int32_t)>& build, uint32_t target = 2)
{
    // The output buffer is registered before the callback runs, so it is buffer0 in the expected
    // texts and buffers added by the callback are numbered after it.
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitFloatBufferRW("out", out, nullptr);
    build(g, out.number);
    const std::string text = ShaderEmission::emit(g, target).text;
    // Drops what precedes the entry point, so a match can't come from the preamble or a helper. If
    // the marker is absent, find returns npos and substr throws, which fails the test instead of
    // checking the wrong text.
    return text.substr(text.find(target == 0 ? "kernel void" : (target == 1 ? "[numthreads" : "void main")));
}

// The sum node is used three times over two stores but is computed once, ahead of its first use.
// Sharing goes by node: the second store passes the same index rather than building an equal
// expression. The uniform is also read twice, yet it stays inline because it is a plain read.
TEST(ShaderPrintingTest, SharedNodesBecomeOneTemporary)
{
    const std::string body = kernelBody(
        [](ShaderGraph& g, int32_t out)
        {
            const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
            const uint32_t u = g.addUniform(Type::Float);
            const uint32_t sum = g.binary(Type::Float, '+', u, u);
            g.storeBuffer(out, {gid}, {g.binary(Type::Float, '*', sum, sum)});
            g.storeBuffer(out, {g.uintLiteral(0)}, {sum});
        });
    EXPECT_TRUE(contains(body, "    float t0 = (uniforms.u0 + uniforms.u0);\n    buffer0[gid] = (t0 * t0);\n "
                               "   buffer0[0u] = t0;\n"))
        << body;
}

// Reading a Float4 from a buffer of floats repeats the index in four element reads, so the index
// moves to a temporary and is computed once. With gid 2, t0 is 8, elements 8 to 11 are read, and
// .w picks element 11.
TEST(ShaderPrintingTest, VectorReadFromScalarBufferHoistsItsIndex)
{
    const std::string body = kernelBody(
        [](ShaderGraph& g, int32_t out)
        {
            // A second visitor on the same graph continues its numbering, so this input becomes
            // buffer1 next to the output's buffer0.
            ShaderBuildVisitor visitor(g);
            ShaderHandle in;
            visitor.visitInputBuffer("in", in, nullptr);
            const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
            const uint32_t at = g.binary(Type::UInt, '*', gid, g.uintLiteral(4));
            g.storeBuffer(out, {gid}, {g.member(Type::Float, g.readAs(in.number, at, Type::Float4), "w")});
        });
    EXPECT_TRUE(contains(body, "uint t0 = (gid * 4u);\n    buffer0[gid] = (vec4(buffer1[t0], buffer1[t0 + "
                               "1u], buffer1[t0 + 2u], buffer1[t0 + 3u])).w;"))
        << body;
}

// A node stands for an expression evaluated where it is used, so an assignment to v makes a
// temporary that read v stale. The first store writes 2 + 2 = 4; after v becomes 5 the second must
// write 10. Reusing t0 would write 2.
TEST(ShaderPrintingTest, TemporaryReadingALocalIsNotReusedAfterItIsAssigned)
{
    const std::string body = kernelBody(
        [](ShaderGraph& g, int32_t out)
        {
            const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
            const int32_t v = g.declareVariable(Type::Float);
            g.declare(v, g.floatLiteral(1.0f));
            const uint32_t twice = g.binary(Type::Float, '*', g.readVariable(v), g.floatLiteral(2.0f));
            g.storeBuffer(out, {gid}, {g.binary(Type::Float, '+', twice, twice)});
            g.assign(v, g.floatLiteral(5.0f));
            g.storeBuffer(out, {g.uintLiteral(0)}, {twice});
        });
    EXPECT_TRUE(contains(body, "float t0 = (v0 * 2.0);\n    buffer0[gid] = (t0 + t0);\n    v0 = 5.0;\n    "
                               "float t1 = (v0 * 2.0);\n    buffer0[0u] = t1;\n"))
        << body;
}

// The added default holds only a break, so a gid other than 3 still passes the switch without
// storing anything. Metal and GLSL must stay without it. The selector is unsigned, which is why
// the label prints as 3u.
TEST(ShaderPrintingTest, HlslSwitchWithoutDefaultGainsOne)
{
    auto build = [](ShaderGraph& g, int32_t out)
    {
        const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
        g.beginSwitch(gid);
        g.beginCase({3});
        g.storeBuffer(out, {gid}, {g.floatLiteral(1.0f)});
        g.returnValue();
        g.endCase();
        g.endSwitch();
    };
    const std::string hlsl = kernelBody(build, 1);
    EXPECT_TRUE(
        contains(hlsl, "        case 3u:\n        {\n            buffer0[gid] = 1.0;\n            return;\n  "
                       "      }\n        default:\n        {\n            break;\n        }\n"))
        << hlsl;
    EXPECT_FALSE(contains(kernelBody(build, 0), "default:"));
    EXPECT_FALSE(contains(kernelBody(build, 2), "default:"));
}

// A loop with a step carries a flag that starts true. The inner loop lies within the body of the
// outer one, so a shared name would put two different flags in nested scopes; the number keeps
// them apart.
TEST(ShaderPrintingTest, NestedLoopsWithStepsGetDistinctNames)
{
    const std::string body = kernelBody(
        [](ShaderGraph& g, int32_t out)
        {
            const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
            const int32_t i = g.declareVariable(Type::UInt);
            g.declare(i, g.uintLiteral(0));
            g.beginLoop(g.compare(Type::Bool, "<", g.readVariable(i), g.uintLiteral(4)));
            const int32_t j = g.declareVariable(Type::UInt);
            g.declare(j, g.uintLiteral(0));
            g.beginLoop(g.compare(Type::Bool, "<", g.readVariable(j), g.uintLiteral(4)));
            g.storeBuffer(out, {gid}, {g.floatLiteral(1.0f)});
            // Statements from here to endLoop form the step rather than the body, so the increment
            // has to be recorded after this call. The inner loop must be closed before the outer
            // step begins.
            g.beginLoopStep();
            g.assign(j, g.binary(Type::UInt, '+', g.readVariable(j), g.uintLiteral(1)));
            g.endLoop();
            g.beginLoopStep();
            g.assign(i, g.binary(Type::UInt, '+', g.readVariable(i), g.uintLiteral(1)));
            g.endLoop();
        });
    EXPECT_TRUE(contains(body, "bool firstPass0 = true;")) << body;
    EXPECT_TRUE(contains(body, "bool firstPass1 = true;")) << body;
}

// Members must land at the same offsets in the three languages, so explicit floats fill the gaps
// that a language's own packing rules would close.
TEST(ShaderPrintingTest, UniformBlockPadsWhereTheLanguagePlacesDifferently)
{
    struct Case
    {
        std::vector<ShaderType> types;
        uint32_t target;
        std::string members;
    };
    // HLSL would pack a float2 at byte 4 where GLSL aligns it to 8, so only HLSL gets a pad there.
    // Both would tuck a float into the last four bytes after a three-component vector, so both
    // need one to move it to 16. In the longest row b ends at 20, where c would still fit before
    // 32; pad1 moves the position to 24, c no longer fits, and HLSL starts it at 32. A Float2x2
    // ends at byte 24 in HLSL, so two pads bring b to 32.
    const Case cases[] = {
        {{Type::Float, Type::Float4}, 2, "    float a;\n    vec4 b;\n"},
        {{Type::Float, Type::Float4}, 1, "    float a;\n    float4 b;\n"},
        {{Type::Float, Type::Float2}, 2, "    float a;\n    vec2 b;\n"},
        {{Type::Float, Type::Float2}, 1, "    float a;\n    float pad0;\n    float2 b;\n"},
        {{Type::Float3, Type::Float}, 2, "    vec3 a;\n    float pad0;\n    float b;\n"},
        {{Type::Float3, Type::Float}, 1, "    float3 a;\n    float pad0;\n    float b;\n"},
        {{Type::Float3, Type::Float, Type::Float3, Type::Float},
         1,
         "    float3 a;\n    float pad0;\n    float b;\n    float pad1;\n    float3 c;\n    float pad2;\n    "
         "float d;\n"},
        {{Type::Float2x2, Type::Float},
         1,
         "    float2x2 a;\n    float pad0;\n    float pad1;\n    float b;\n"},
        {{Type::Float3x2, Type::Float}, 0, "    float4 a[3];\n    float b;\n"},
        {{Type::Half, Type::Float}, 2, "    float a;\n    float b;\n"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.types.size(); ++i)
            names.push_back(std::string(1, char('a' + i)));
        const std::string block = ShaderEmission::printUniformBlock(c.target, c.types, names, 0);
        // Matching from the opening to the closing brace compares the whole member list, so a
        // surplus pad fails as surely as a missing one.
        EXPECT_TRUE(contains(block, "{\n" + c.members + "}")) << block;
    }
}

TEST(ShaderPrintingTest, StructsFollowTheHostLayoutInMetal)
{
    ShaderGraph g;
    // The offsets are given, not computed: a at 0, b at 16, 32 bytes in total. Metal fills 4 to 16
    // with 12 bytes and 28 to 32 with 4. The vector is a packed_float3 because a plain float3
    // would take 16 bytes and leave no room for the final pad.
    g.declareStruct("S", {{"a", Type::Float, -1, 0}, {"b", Type::Float3, -1, 16}}, 32, true);
    EXPECT_EQ(ShaderEmission::printStructs(g, 0),
              "struct S\n{\n    float a;\n    uchar kespPad0[12];\n    packed_float3 b;\n    uchar "
              "kespPad1[4];\n};\n\n"
              "S kespMakeS(float m0, float3 m1)\n{\n    S value = {};\n    value.a = m0;\n    value.b = "
              "m1;\n    return value;\n}\n\n");
    // GLSL keeps the same bytes with whole-word pads in a scalar block.
    EXPECT_EQ(ShaderEmission::printStructs(g, 2),
              "struct S\n{\n    float a;\n    uint kespPad0[3];\n    vec3 b;\n    uint kespPad1[1];\n};\n\n"
              "S kespMakeS(float m0, vec3 m1)\n{\n    S value;\n    value.a = m0;\n    value.b = m1;\n"
              "    return value;\n}\n\n");
    // Reading the packed member converts it to float3, so that expressions work on an ordinary
    // vector instead of the storage type.
    EXPECT_EQ(ShaderEmission::printMemberAccess(g, 0, 0, 1, "v0"), "float3(v0.b)");

    // HLSL loads whole 32-bit words at addresses divisible by four, so a half at offset 6 is taken
    // from the word at 4 and shifted down by 16. For i = 2 the load is at 2 * 12 + 4 = 28 and the
    // half lies in bytes 30 and 31. The parentheses around the index keep a sum whole when it is
    // multiplied by the stride.
    ShaderGraph h;
    ShaderBuildVisitor visitor(h);
    ShaderHandle buffer;
    visitor.visitStructBuffer(
        "r", 0, buffer,
        [](ShaderGraph& graph) {
            return graph.declareStruct("R", {{"x", Type::Float, -1, 0}, {"h", Type::Half, -1, 6}}, 12, false);
        },
        nullptr);
    EXPECT_EQ(ShaderEmission::printStructMemberLoad(h, 0, "i", 1),
              "f16tof32(buffer0.Load((i) * 12u + 4u) >> 16u)");
    EXPECT_EQ(ShaderEmission::printStructMemberLoad(h, 0, "i", 0), "asfloat(buffer0.Load((i) * 12u))");
}

// Textures and samplers share one number sequence in the order they are visited: four textures,
// then the separate sampler as 4 and the declared texture as 5. Changing that order changes the
// expected names.
TEST(ShaderPrintingTest, TextureForms)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle t[6];
    visitor.visitTexture2D(nullptr, t[0], nullptr,
                           Sampler{0, 0, 2}); // a comparison sampler: any compare function
    visitor.visitTexture2D(nullptr, t[1], nullptr, Sampler{});
    visitor.visitTexture2D(nullptr, t[2], nullptr, Sampler{});
    visitor.visitTexture2D(nullptr, t[3], nullptr, Sampler{});
    visitor.visitSampler(nullptr, t[4], 0, Sampler{});
    visitor.visitDeclaredTexture(nullptr, TextureDeclaration{0, 6, 3}, t[5], nullptr);
    const uint32_t uv = g.addUniform(Type::Float2);
    const uint32_t level = g.floatLiteral(2.0f);
    struct Case
    {
        uint32_t target;
        uint32_t node;
        const char* text;
    };
    // A level read uses the sampler with the texture's own number unless another is passed, which
    // gives sampler3 and then sampler4. The gather letter turns into a component index, so z is 2.
    // The load from texture 5 yields two components and is widened to four with 0 for the third
    // and 1 for the fourth.
    const Case cases[] = {
        {0, g.textureOperation(Type::Float4, 3, "level", {uv, level}),
         "texture3.sample(sampler3, uniforms.u0, level(2.0))"},
        {0, g.textureOperation(Type::Float4, 3, "level", {uv, level}, 4),
         "texture3.sample(sampler4, uniforms.u0, level(2.0))"},
        {1, g.sampleTexture(0, uv), "texture0.Sample(samplerConfig6, uniforms.u0)"},
        {2, g.textureOperation(Type::Float4, 1, "gather", {uv}, -1, 'z'),
         "textureGather(texture1, uniforms.u0, 2)"},
        {2, g.textureOperation(Type::Float4, 1, "gather", {uv}, -1, 'q'),
         "textureGather(texture1, uniforms.u0, -1)"},
        {1, g.textureOperation(Type::Float4, 5, "load", {g.addUniform(Type::UInt2)}),
         "float4(texture5[uniforms.u1], 0.0, 0.0, 1.0)"},
        {1, g.textureSize(Type::UInt2, 1, ""), "kespTextureInfo2D(texture1, 0u).xy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(g, c.target, c.node), c.text);
    // A second size query, on another texture, must share the first one's helper. Another
    // definition would move the rfind result past the first mention and fail the comparison.
    g.textureSize(Type::UInt2, 2, "");
    const std::string helpers = ShaderEmission::printTextureHelpers(g, 1);
    EXPECT_EQ(helpers.find("kespTextureInfo2D"), helpers.rfind("kespTextureInfo2D(Texture2D"));
}

// With nothing called, only the fixed header of each language remains, and HLSL has none. The
// calls below are never stored or returned: having the node in the graph is enough to bring in its
// helper.
TEST(ShaderPrintingTest, PreambleEmitsEachHelperOnceAndOnlyWhenCalled)
{
    ShaderGraph g;
    EXPECT_EQ(ShaderEmission::printPreamble(g, 0), "#include <metal_stdlib>\nusing namespace metal;\n\n");
    EXPECT_EQ(ShaderEmission::printPreamble(g, 1), "");
    EXPECT_EQ(ShaderEmission::printPreamble(g, 2), "#version 450\n\n");

    const uint32_t x = g.addUniform(Type::Float);
    g.callBuiltin(Type::Float, "kespErf", {x});
    // A different argument makes this a second call rather than the same node, yet the definition
    // must still appear once, since GLSL rejects a repeated function body.
    g.callBuiltin(Type::Float, "kespErf", {g.floatLiteral(1.0f)});
    const std::string glsl = ShaderEmission::printPreamble(g, 2);
    EXPECT_EQ(glsl.find("float kespErf(float x)"), glsl.rfind("float kespErf(float x)"));

    const uint32_t h3 = g.addUniform(Type::Half3);
    // The half overload follows the width in use, so half3 appears and half2 doesn't. Its body
    // works because asinh is odd: for x = -1 it takes asinh(1), about 0.881, and copies the sign
    // back to give -0.881.
    g.callBuiltin(Type::Half3, "asinh", {h3});
    const std::string metal = ShaderEmission::printPreamble(g, 0);
    EXPECT_TRUE(contains(metal, "float4 kespAsinh(float4 x)"));
    EXPECT_TRUE(
        contains(metal, "half3 kespAsinh(half3 x)\n{\n    return copysign(asinh(abs(x)), x);\n}\n\n"));
    EXPECT_FALSE(contains(metal, "half2 kespAsinh"));
}

// A Half2x3 is held in HLSL as three rows of two, so rounding it goes row by row and needs just
// the float2 helpers. The floor of a half is itself exactly a half, so that call brings in no
// scalar helper.
TEST(ShaderPrintingTest, HlslRoundsOnlyTheHalfTypesItNeeds)
{
    ShaderGraph g;
    const uint32_t m = g.addUniform(Type::Half2x3);
    g.binary(Type::Half2x3, '+', m, m);
    g.callBuiltin(Type::Half, "floor", {g.addUniform(Type::Half)});
    const std::string hlsl = ShaderEmission::printPreamble(g, 1);
    EXPECT_TRUE(contains(hlsl, "uint2 kespHalfBits(float2 x)"));
    EXPECT_TRUE(contains(hlsl, "float2 kespRoundHalf(float2 x)"));
    EXPECT_FALSE(contains(hlsl, "uint kespHalfBits(float x)"));
    EXPECT_TRUE(contains(hlsl,
                         "float3x2 kespRoundHalf3x2(float3x2 x)\n{\n    return float3x2(kespRoundHalf(x[0]), "
                         "kespRoundHalf(x[1]), kespRoundHalf(x[2]));\n}\n\n"));
}

// Half storage brings both 16-bit extensions (a half member is a half type of the graph too); half
// values held only in locals bring the arithmetic one alone.
TEST(ShaderPrintingTest, SixteenBitExtensionsFollowHalfStorageAndHalfValues)
{
    const std::string arithmetic = "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n";
    const std::string storage = "#extension GL_EXT_shader_16bit_storage : require\n";
    struct Case
    {
        const char* name;
        std::function<void(ShaderGraph&, ShaderBuildVisitor&)> declare;
        std::string head;
    };
    // Declaring is enough to decide the extensions; no row reads or stores a value. When both are
    // needed, the arithmetic one is printed first.
    const Case cases[] = {
        {"half member of a struct buffer",
         [](ShaderGraph&, ShaderBuildVisitor& v)
         {
             ShaderHandle buffer;
             v.visitStructBuffer(
                 "r", 0, buffer,
                 [](ShaderGraph& graph) {
                     return graph.declareStruct("R", {{"h", Type::Half, -1, 0}}, 4, false);
                 },
                 nullptr);
         },
         "#version 450\n" + arithmetic + storage + "\n"},
        {"half element buffer",
         [](ShaderGraph&, ShaderBuildVisitor& v)
         {
             ShaderHandle buffer;
             v.visitHalfBuffer("h", buffer, nullptr);
         },
         "#version 450\n" + arithmetic + storage + "\n"},
        {"half local only", [](ShaderGraph& g, ShaderBuildVisitor&) { g.declareVariable(Type::Half); },
         "#version 450\n" + arithmetic + "\n"},
        {"float buffer only",
         [](ShaderGraph&, ShaderBuildVisitor& v)
         {
             ShaderHandle buffer;
             v.visitInputBuffer("f", buffer, nullptr);
         },
         "#version 450\n\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ShaderGraph g;
        ShaderBuildVisitor visitor(g);
        c.declare(g, visitor);
        const std::string glsl = ShaderEmission::printPreamble(g, 2);
        // The head ends with the blank line after the extensions, so comparing it as a prefix also
        // catches an extension that shouldn't be there.
        EXPECT_EQ(glsl.substr(0, c.head.size()), c.head);
    }
}

// A SIMD-group matrix first given a value inside a branch stays in scope for the store after it.
TEST(ShaderPrintingTest, SimdMatrixFirstFilledInABranchIsDeclaredAtFunctionScope)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitFloatBufferRW("out", out, nullptr);
    // Metal has a native matrix type. The other targets spread the 64 entries over a SIMD group of
    // 32 threads, so each thread holds a two-component vector.
    const int32_t m = g.declareSimdMatrix(0);
    const uint32_t lid = g.computeBuiltin(NodeKind::LocalId, 0, 0);
    // Only threads below 32 run the fill. If the declaration were printed at the fill, its scope
    // would end with the branch and the store below would name an unknown variable. In HLSL and
    // GLSL the zero initialiser also gives the remaining threads a defined value.
    g.beginIf(g.compare(Type::Bool, "<", lid, g.uintLiteral(32)));
    g.simdMatrixFill(m, g.floatLiteral(1.0f));
    g.endIf();
    g.simdMatrixStore(m, 1, out.number, g.uintLiteral(0), g.uintLiteral(8));
    struct Case
    {
        uint32_t target;
        const char* declaration;
        const char* fill;
    };
    const Case cases[] = {
        {0, "\n{\n    simdgroup_float8x8 sgm0;\n",
         "        sgm0 = make_filled_simdgroup_matrix<float, 8, 8>(1.0);\n"},
        {1, "    float2 sgm0 = float2(0.0, 0.0);\n    if ((lid < 32u))\n",
         "        sgm0 = float2(1.0, 1.0);\n"},
        {2, "    vec2 sgm0 = vec2(0.0, 0.0);\n    if ((lid < 32u))\n", "        sgm0 = vec2(1.0, 1.0);\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const std::string text = ShaderEmission::emit(g, c.target).text;
        EXPECT_TRUE(contains(text, c.declaration)) << text;
        EXPECT_TRUE(contains(text, c.fill)) << text;
    }
    // A text match can't show that the name is in scope at the store, so the GLSL is also compiled
    // as a compute shader.
    EXPECT_NO_THROW(Testing::compileGlsl(ShaderEmission::emit(g, 2).text, "comp", "matrix_scope"));
}

// Without a native reduction, each round folds the upper part of the lanes onto the lower: a lane
// below gr0 takes in the value gr0 places above it, gr0 halves, and the result ends in the first
// slot.
TEST(ShaderPrintingTest, GroupReductionsAndMatrixScratch)
{
    struct Case
    {
        int32_t threads;
        int32_t scope;
        uint32_t target;
        std::vector<std::string> parts;
    };
    // For 48 threads the distance starts at 32, so lanes 0 to 15 take in 32 to 47, and the bound
    // stops lane 16 from reaching slot 48. Scope 1 works within blocks of 32 threads: it starts at
    // 16 and reads the first slot of the thread's own block, so thread 40 reads slot 32. Metal
    // uses simd_sum for that scope and needs no loop.
    const Case cases[] = {
        {64,
         0,
         2,
         {"for (uint gr0 = 32u; gr0 > 0u; gr0 >>= 1u)",
          "if (gl_LocalInvocationIndex < gr0 && gl_LocalInvocationIndex + gr0 < 64u)\n",
          "float v0 = groupScratch[0];"}},
        {64,
         1,
         2,
         {"for (uint gr0 = 16u;",
          "if ((gl_LocalInvocationIndex % 32u) < gr0 && (gl_LocalInvocationIndex % 32u) + gr0 < 32u && "
          "gl_LocalInvocationIndex + gr0 < 64u)",
          "float v0 = groupScratch[(gl_LocalInvocationIndex / 32u) * 32u];"}},
        {48, 0, 1, {"for (uint gr0 = 32u;", "groupLane + gr0 < 48u)"}},
        {64, 1, 0, {"    float t0 = float(gid);\n    float v0 = simd_sum(t0);\n    buffer0[0u] = v0;"}},
    };
    for (const auto& c : cases)
    {
        const std::string body = kernelBody(
            [&](ShaderGraph& g, int32_t out)
            {
                g.threadgroupSize = {c.threads, 1, 1};
                const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
                const uint32_t x = g.callBuiltin(Type::Float, "float", {gid});
                const int32_t v = g.groupReduce(0, c.scope, x);
                g.storeBuffer(out, {g.uintLiteral(0)}, {g.readVariable(v)});
                // Using x again after the reduction makes it a shared node, which is why the Metal
                // row expects it in t0.
                g.storeBuffer(out, {gid}, {x});
            },
            c.target);
        for (const auto& part : c.parts)
            EXPECT_TRUE(contains(body, part)) << body;
        EXPECT_FALSE(contains(body, "return;")) << "no thread may leave before a barrier:\n" << body;
    }

    // A matrix spread over threads needs shared scratch in GLSL, while Metal's native type needs
    // none and so prints only the array. The array's last argument asks for atomic access: Metal
    // changes the element type to atomic_int, but GLSL atomics work on a plain shared int.
    ShaderGraph m;
    m.threadgroupSize = {128, 1, 1};
    m.declareSimdMatrix(0);
    m.declareGroupArray(Type::Int, 4, true);
    EXPECT_EQ(ShaderEmission::printThreadgroupMemory(m, 2, "shared"),
              "shared int s0[4];\nshared float sgmScratch[512];\n\n");
    EXPECT_EQ(ShaderEmission::printThreadgroupMemory(m, 0, "    threadgroup"),
              "    threadgroup atomic_int s0[4];\n");
}
} // namespace
} // namespace kesp::GPU
