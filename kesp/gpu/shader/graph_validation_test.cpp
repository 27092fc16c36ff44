// Broken and very large graphs: emission refuses every reference that points nowhere with a diagnostic
// and no text, and prints graphs of any depth without running out of stack.
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/shader_visitor.h"
#include "kesp/gpu/shader/vulkan_harness_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace kesp::GPU
{
namespace
{
// A kernel that stores one value per thread; each case breaks it in one place.
struct Kernel
{
    // Each test case builds a fresh one, since breaking it changes the graph for good.
    ShaderGraph g;
    int32_t out = -1;
    uint32_t gid = 0;

    // The visitor is needed just long enough to declare the output buffer: it writes into g and
    // hands the buffer's number back through the handle. The thread id node is made once here and
    // serves as the store index in the cases.
    Kernel()
    {
        ShaderBuildVisitor visitor(g);
        ShaderHandle handle;
        visitor.visitFloatBufferRW("out", handle, nullptr);
        out = handle.number;
        gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    }

    // Adds a node as given, without going through the builder call for its kind, so a case can
    // combine a kind, index and operand list that the builders would not produce, such as kind 99
    // or a call of function 5 in a graph without functions.
    uint32_t node(ShaderNodeKind kind, ShaderType type, int32_t index, std::vector<uint32_t> operands = {})
    {
        ShaderNode n;
        n.kind = kind;
        n.type = type;
        n.index = index;
        n.operands = std::move(operands);
        return g.addNode(std::move(n));
    }
};

// A render shader with a position and a colour; the cases that concern render graphs break it.
void makeRender(ShaderGraph& g)
{
    // The position comes from a vertex input and the colour from a constant, so the graph starts
    // with one input and both outputs set. Cases then overwrite or add to it.
    const uint32_t position = g.addVertexInput(Type::Float4);
    g.positionOutput = int32_t(position);
    g.colourOutput = int32_t(g.construct(Type::Float4, {g.floatLiteral(1.0f)}));
}

TEST(GraphValidationTest, BrokenReferencesAreDiagnosedWithoutText)
{
    struct Case
    {
        const char* name;
        std::function<void(Kernel&)> breakIt;
        // A part of the expected diagnostic, not the whole text. It includes the bad number where
        // there is one, so a complaint about some other reference does not pass.
        const char* message;
    };
    // Missing ids such as 999999 lie far above the few nodes a small kernel holds, so they cannot
    // hit a real node by chance.
    const Case cases[] = {
        {"typed store of a missing value", [](Kernel& k) { k.g.storeTyped(k.out, k.gid, 999999); },
         "value node 999999, which does not exist"},
        {"switch on a missing selector",
         [](Kernel& k)
         {
             // The case and its body are well formed and properly closed, which leaves the
             // selector as the one bad reference.
             k.g.beginSwitch(123456);
             k.g.beginCase({1});
             k.g.storeBuffer(k.out, {k.gid}, {k.g.floatLiteral(1.0f)});
             k.g.endCase();
             k.g.endSwitch();
         },
         "condition node 123456"},
        {"operand that does not exist",
         [](Kernel& k)
         {
             // The first operand is real and the second is not, so the check has to look past the
             // first operand.
             const uint32_t bad = k.node(NodeKind::Binary, Type::Float, 0, {k.g.floatLiteral(1.0f), 88888});
             k.g.storeBuffer(k.out, {k.gid}, {bad});
         },
         "uses node 88888"},
        {"binary node with one operand",
         [](Kernel& k)
         {
             // The operand that is present exists, so it is the count, 1 instead of 2, that has to
             // be noticed before a printer reaches for the second one.
             ShaderNode n;
             n.kind = NodeKind::Binary;
             n.operands = {k.g.floatLiteral(1.0f)};
             k.g.storeBuffer(k.out, {k.gid}, {k.g.addNode(std::move(n))});
         },
         "has 1 operands where 2 are needed"},
        {"read of an undeclared buffer",
         [](Kernel& k) { k.g.storeBuffer(k.out, {k.gid}, {k.g.readBuffer(7, k.gid)}); },
         "undeclared buffer 7"},
        {"store into an undeclared buffer",
         [](Kernel& k) { k.g.storeBuffer(9, {k.gid}, {k.g.floatLiteral(1.0f)}); },
         "stores into undeclared buffer 9"},
        {"sample of an undeclared texture",
         [](Kernel& k)
         {
             // The texture coordinate is valid, and the sample is reached through a member access,
             // so the bad index sits below the stored value rather than in it.
             const uint32_t uv = k.g.construct(Type::Float2, {k.g.floatLiteral(0.5f)});
             k.g.storeBuffer(k.out, {k.gid}, {k.g.member(Type::Float, k.g.sampleTexture(3, uv), "x")});
         },
         "undeclared texture 3"},
        {"read of an undeclared local",
         [](Kernel& k)
         { k.g.storeBuffer(k.out, {k.gid}, {k.node(NodeKind::VariableRead, Type::Float, 42)}); },
         "undeclared local 42"},
        {"assignment to an undeclared local", [](Kernel& k) { k.g.assign(17, k.g.floatLiteral(1.0f)); },
         "undeclared local 17"},
        {"call of an undeclared function",
         [](Kernel& k)
         { k.g.storeBuffer(k.out, {k.gid}, {k.node(NodeKind::FunctionCall, Type::Float, 5)}); },
         "undeclared function 5"},
        {"unknown node kind",
         [](Kernel& k) { k.g.storeBuffer(k.out, {k.gid}, {k.node(99, Type::Float, 0)}); }, "unknown kind 99"},
        {"unknown statement kind",
         [](Kernel& k)
         {
             ShaderStatement s;
             s.kind = 77;
             k.g.addStatement(s);
         },
         "unknown kind 77"},
        {"block holding a missing statement", [](Kernel& k) { k.g.blocks[0].statements.push_back(4242); },
         "statement 4242, which does not exist"},
        {"branch whose body is the enclosing block",
         [](Kernel& k)
         {
             // Block 0 is the kernel's outermost block, and this statement is added to it while
             // also naming it as its body. The block would contain itself, and a printer that
             // followed it would never come to an end.
             ShaderStatement s;
             s.kind = StatementKind::If;
             s.value = int32_t(k.g.boolLiteral(true));
             s.body = 0;
             k.g.addStatement(s);
         },
         "already used elsewhere"},
        {"blocks nested too deep",
         [](Kernel& k)
         {
             // 300 levels exceed the bound of 256. The second loop closes every branch again, so
             // depth is the one thing wrong with the graph.
             for (int i = 0; i < 300; ++i)
                 k.g.beginIf(k.g.boolLiteral(true));
             for (int i = 0; i < 300; ++i)
                 k.g.endIf();
         },
         "nest more than 256 deep"},
        {"function that calls itself",
         [](Kernel& k)
         {
             // The body returns a call of f itself with its own parameter. The kernel also calls
             // f, so the recursion is part of what the stored value depends on.
             const int32_t f = k.g.beginFunction("loop", Type::Float, true, true);
             const int32_t x = k.g.addFunctionParameter(Type::Float);
             k.g.returnValue(int32_t(k.g.callFunction(f, {k.g.readVariable(x)})));
             k.g.endFunction();
             k.g.storeBuffer(k.out, {k.gid}, {k.g.callFunction(f, {k.g.floatLiteral(1.0f)})});
         },
         "function loop calls itself"},
        {"typed store into a missing threadgroup array",
         [](Kernel& k) { k.g.storeGroupArray(3, k.gid, k.g.floatLiteral(1.0f)); },
         "undeclared threadgroup array 3"},
        {"SIMD-group matrix never declared",
         [](Kernel& k) { k.g.simdMatrixFill(2, k.g.floatLiteral(1.0f)); }, "SIMD-group matrix 2"},
    };
    // Each case runs for the three targets, because the reference checks must not depend on the
    // language printed. Target 2 is GLSL, as the tests further down use it.
    for (const auto& c : cases)
        for (const uint32_t target : {0u, 1u, 2u})
        {
            SCOPED_TRACE(std::string(c.name) + ", target " + std::to_string(target));
            // Built anew for each target: breakIt changes the graph, and a second run on the same
            // one would stack a second fault on the first.
            Kernel k;
            // A valid store goes in first, so the kernel has something to print and an empty text
            // can be put down to the refusal.
            k.g.storeBuffer(k.out, {k.gid}, {k.g.floatLiteral(0.0f)});
            c.breakIt(k);
            const ShaderSource source = ShaderEmission::emit(k.g, target);
            EXPECT_TRUE(source.text.empty());
            EXPECT_TRUE(source.reflection.bindings.empty());
            // Stops the case here when the list is empty, because the failure message below reads
            // entry 0.
            ASSERT_FALSE(source.diagnostics.entries.empty());
            // One bad reference may lead to several diagnostics, so the expected one may stand
            // anywhere in the list.
            bool found = false;
            for (const auto& d : source.diagnostics.entries)
                found = found || d.message.find(c.message) != std::string::npos;
            EXPECT_TRUE(found) << "first diagnostic: " << source.diagnostics.entries[0].message;
        }
}

TEST(GraphValidationTest, RenderGraphReferencesAreChecked)
{
    struct Case
    {
        const char* name;
        std::function<void(ShaderGraph&)> breakIt;
        const char* message;
    };
    // The layout list is as long as the highest buffer index plus one, as the next test shows with
    // 15 and 16 entries. An index of 2000000000 therefore has to be refused before that list is
    // sized. For outputs, -1 means unset, so -7 is refused although it is negative too.
    const Case cases[] = {
        {"vertex buffer far out of range", [](ShaderGraph& g) { g.addInstanceInput(Type::Float4, 2000000000); },
         "vertex buffer 2000000000, outside 0 to 15"},
        {"negative vertex buffer", [](ShaderGraph& g) { g.addInstanceInput(Type::Float4, -1); },
         "vertex buffer -1, outside 0 to 15"},
        {"colour output out of range", [](ShaderGraph& g) { g.colourOutput = 5000; },
         "colour output is node 5000"},
        {"depth output below -1", [](ShaderGraph& g) { g.depthOutput = -7; }, "depth output is node -7"},
        {"varying from a missing node", [](ShaderGraph& g) { g.addVarying(Type::Float, 31337, 0); },
         "comes from node 31337"},
        {"vertex block that does not exist", [](ShaderGraph& g) { g.vertexBlock = 12; }, "block 12"},
        {"uniform that was never declared",
         [](ShaderGraph& g)
         {
             // The graph declares no uniforms, so index 3 is out of range. Making the node the
             // colour output puts it on the path that the fragment stage prints.
             ShaderNode n;
             n.kind = NodeKind::Uniform;
             n.index = 3;
             g.colourOutput = int32_t(g.addNode(std::move(n)));
         },
         "undeclared uniform 3"},
    };
    for (const auto& c : cases)
        for (const uint32_t target : {0u, 1u, 2u})
        {
            SCOPED_TRACE(std::string(c.name) + ", target " + std::to_string(target));
            ShaderGraph g;
            // Must come before breakIt: the cases that replace an output would otherwise have
            // their bad value overwritten by the good one.
            makeRender(g);
            c.breakIt(g);
            const ShaderSource source = ShaderEmission::emit(g, target);
            EXPECT_TRUE(source.text.empty());
            EXPECT_TRUE(source.vertexLayout.buffers.empty());
            ASSERT_FALSE(source.diagnostics.entries.empty());
            // Stricter than the kernel test: the first diagnostic has to be the expected one.
            EXPECT_NE(source.diagnostics.entries[0].message.find(c.message), std::string::npos)
                << source.diagnostics.entries[0].message;
        }
}

// The accepted side of the range check above: 15 is the last buffer allowed. The layout then has
// entries 0 to 15, the stride of the last is two floats of 4 bytes, and its step of 1 marks it as
// an instance input.
TEST(GraphValidationTest, HighestVertexBufferStillEmits)
{
    ShaderGraph g;
    makeRender(g);
    g.addInstanceInput(Type::Float2, 15);
    const ShaderSource source = ShaderEmission::emit(g, 2);
    EXPECT_TRUE(source.diagnostics.entries.empty());
    // Asserted rather than expected, because the next two lines index entry 15.
    ASSERT_EQ(source.vertexLayout.buffers.size(), 16u);
    EXPECT_EQ(source.vertexLayout.buffers[15].stride, 8u);
    EXPECT_EQ(source.vertexLayout.buffers[15].step, 1u);
}

// x <- x * 1 + 1, a hundred thousand nodes deep, then stored: the GPU must count every step.
// Functions f0 to f<count-1>, each calling the next with its argument; the last calls f<back>, or none
// when back is -1. The kernel stores what f0 returns.
void addCallChain(Kernel& k, int count, int back)
{
    // With count 2 and back 0, f0 gets next = 1 and f1, being the last, gets next = 0, which
    // closes the cycle. With back -1 the last function returns its argument.
    for (int i = 0; i < count; ++i)
    {
        const int32_t f = k.g.beginFunction("f" + std::to_string(i), Type::Float, true, true);
        const uint32_t x = k.g.readVariable(k.g.addFunctionParameter(Type::Float));
        const int32_t next = i + 1 < count ? f + 1 : back;
        // The callee f + 1 is not declared yet when this body is built, so the call is added as a
        // raw node with the index the next function will receive. This relies on functions being
        // numbered in the order they begin.
        k.g.returnValue(int32_t(next < 0 ? x : k.node(NodeKind::FunctionCall, Type::Float, next, {x})));
        k.g.endFunction();
    }
    // Calls function 0, which is f0 as long as the kernel held no functions before the loop.
    k.g.storeBuffer(k.out, {k.gid}, {k.g.callFunction(0, {k.g.floatLiteral(1.0f)})});
}

// Calls are followed once per function: following each call into its callee anew took seconds for a few
// thousand functions.
TEST(GraphValidationTest, CallCyclesAreFoundInTimeLinearInTheFunctions)
{
    struct Case
    {
        const char* name;
        int count;
        int back;
        // The first diagnostics, and how many there are (a broken graph's list stops at a bound).
        std::vector<std::string> cyclic;
        size_t diagnosed;
    };
    // In the third case f19998 calls f19999 and f19999 calls f19998, so these two are on the
    // cycle. The 19998 functions before them lead into it without being part of it and must not be
    // reported. In the second case all 20000 are on the cycle, and the list ends at its bound.
    const Case cases[] = {
        {"a long chain", 20000, -1, {}, 0},
        {"a long cycle", 20000, 0, {"f0", "f1", "f2"}, ShaderEmission::kMaximumDiagnostics},
        {"a cycle at the end of a chain", 20000, 19998, {"f19998", "f19999"}, 2},
        {"two functions calling each other", 2, 0, {"f0", "f1"}, 2},
        {"a function calling itself", 1, 0, {"f0"}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Kernel k;
        addCallChain(k, c.count, c.back);
        // The clock starts after the graph is built, and the validation is called directly, so
        // neither building nor printing counts towards the limit.
        const auto start = std::chrono::steady_clock::now();
        ShaderDiagnostics diagnostics;
        ShaderEmission::validateGraph(k.g, diagnostics);
        // Generous: the quadratic walk took minutes here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // An exact count, so a function reported twice or one merely leading into a cycle fails
        // here. It also guards the indexing in the loop below.
        ASSERT_EQ(diagnostics.entries.size(), c.diagnosed);
        for (size_t i = 0; i < c.cyclic.size(); ++i)
            EXPECT_EQ(diagnostics.entries[i].message, "function " + c.cyclic[i] + " calls itself");
    }
}

// Printing that recursed once per operand would need a stack as deep as this chain. The test emits
// it for the three targets, then runs the GLSL version to show that no step was lost or repeated.
TEST(GraphValidationTest, HundredThousandNodeChainEmitsAndRuns)
{
    Kernel k;
    uint32_t x = k.g.floatLiteral(0.0f);
    const uint32_t one = k.g.floatLiteral(1.0f);
    // Each pass adds a multiplication and an addition on top of the previous value, while the
    // literal one is shared, so the graph is a single deep chain.
    while (k.g.nodes.size() < 100000)
        x = k.g.binary(Type::Float, '+', k.g.binary(Type::Float, '*', x, one), one);
    k.g.storeBuffer(k.out, {k.gid}, {x});
    // Three nodes exist before the loop: the thread id and the literals 0 and 1. The size then
    // goes 3, 5, 7 and so on and stops at 100001, so (100001 - 3) / 2 = 49999 additions of one. A
    // float holds whole numbers of this size exactly, hence the exact comparison below.
    const float expected = float((k.g.nodes.size() - 3) / 2);
    for (const uint32_t target : {0u, 1u, 2u})
    {
        const ShaderSource source = ShaderEmission::emit(k.g, target);
        EXPECT_TRUE(source.diagnostics.entries.empty()) << "target " << target;
        // Every node is printed: at least a few bytes each.
        EXPECT_GT(source.text.size(), 400000u) << "target " << target;
    }
    const ShaderSource glsl = ShaderEmission::emit(k.g, 2);
    const std::string spirv = Testing::compileGlsl(glsl.text, "comp", "chain");
    // The output has room for 64 floats of 4 bytes and starts as zeros, so a shader that stores
    // nothing cannot match. The second buffer holds the number 64 as a little-endian 32-bit
    // integer.
    std::vector<Testing::HarnessBuffer> buffers{{0, false, std::vector<uint8_t>(256, 0)},
                                                {16, true, {64, 0, 0, 0}}};
    Testing::VulkanHarness harness;
    harness.runCompute(spirv, buffers, 1);
    float first = 0.0f;
    // The harness leaves the results in the same byte vectors. Every thread stores the same value,
    // so the first float is enough.
    std::memcpy(&first, buffers[0].bytes.data(), 4);
    EXPECT_EQ(first, expected);
}

// Explicit host layouts in GLSL: gaps become uint pads in a scalar block, layouts GLSL cannot keep are
// refused for GLSL only.
TEST(GraphValidationTest, GlslKeepsExplicitHostLayoutsOrRefusesThem)
{
    struct Case
    {
        const char* name;
        // The last number of each member is its byte offset in the host struct, and size below is
        // the host's full size including any gap at the end.
        std::vector<ShaderStructMember> members;
        uint32_t size;
        const char* glsl; // expected declaration, or nullptr when refused
        const char* refusal;
    };
    // In the second case a ends at byte 4 and b starts at 16, so 12 bytes become three uints; b
    // ends at 28 of 32, which leaves one more. In the third, scalar layout itself moves the float
    // from 2 to 4, so no pad is printed. Two halves at 0 and 4 leave 2 bytes that alignment does
    // not skip and a uint cannot fill. The matrix takes 48 bytes, 16 per column, where scalar
    // layout packs three floats into 12.
    const Case cases[] = {
        {"packed vector after a float", {{"a", Type::Float, -1, 0}, {"b", Type::Float3, -1, 4}, {"c", Type::UInt, -1, 16}},
         20, "struct S\n{\n    float a;\n    vec3 b;\n    uint c;\n};\n", nullptr},
        {"gaps before a member and at the end", {{"a", Type::Float, -1, 0}, {"b", Type::Float3, -1, 16}}, 32,
         "struct S\n{\n    float a;\n    uint kespPad0[3];\n    vec3 b;\n    uint kespPad1[1];\n};\n", nullptr},
        {"half then float at its natural place", {{"h", Type::Half, -1, 0}, {"f", Type::Float, -1, 4}}, 8,
         "struct S\n{\n    float16_t h;\n    float f;\n};\n", nullptr},
        {"three-row matrix", {{"m", Type::Float3x3, -1, 0}}, 48, nullptr, "three-row columns"},
        {"misaligned member", {{"a", Type::Float, -1, 0}, {"b", Type::Float, -1, 2}}, 8, nullptr, "misaligned"},
        {"gap of half a word", {{"h", Type::Half, -1, 0}, {"f", Type::Half, -1, 4}}, 6, nullptr,
         "not whole 32-bit words"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Kernel k;
        // A second visitor on the same graph adds its buffer after the output, which is why the
        // expected declaration below has binding 1.
        ShaderBuildVisitor visitor(k.g);
        ShaderHandle handle;
        const std::vector<ShaderStructMember> members = c.members;
        const uint32_t size = c.size;
        // The struct is declared through a callback that receives the graph, so the member list
        // and size must stay alive during this call; the local copies do.
        visitor.visitStructBuffer("items", 1, handle,
                                  [&](ShaderGraph& g) { return g.declareStruct("S", members, size, true); }, nullptr);
        // Reading the first member makes the kernel use the struct buffer, so the printed shader
        // does more than declare it.
        k.g.storeBuffer(k.out, {k.gid}, {k.g.readBufferMember(handle.number, k.gid, 0)});
        const ShaderSource glsl = ShaderEmission::emit(k.g, 2);
        if (c.glsl)
        {
            ASSERT_TRUE(glsl.diagnostics.entries.empty()) << glsl.diagnostics.entries[0].message;
            EXPECT_NE(glsl.text.find(c.glsl), std::string::npos) << glsl.text;
            EXPECT_NE(glsl.text.find("layout(scalar, set = 0, binding = 1) buffer Buffer1"), std::string::npos);
            // Matching text does not prove that the language accepts it, so the shader also goes
            // through the real compiler.
            EXPECT_NO_THROW(Testing::compileGlsl(glsl.text, "comp", "layout")) << glsl.text;
        }
        else
        {
            EXPECT_TRUE(glsl.text.empty());
            ASSERT_FALSE(glsl.diagnostics.entries.empty());
            EXPECT_NE(glsl.diagnostics.entries[0].message.find(c.refusal), std::string::npos)
                << glsl.diagnostics.entries[0].message;
            // The same graph still prints for target 0, which shows that the layout was refused
            // for GLSL and not for the graph as a whole.
            EXPECT_FALSE(ShaderEmission::emit(k.g, 0).text.empty());
        }
    }
}

// A loop whose condition is itself a deep chain keeps testing it on every pass.
TEST(GraphValidationTest, DeepLoopConditionIsTestedOnEveryPass)
{
    // The condition is a long chain over the counter. If its parts were computed once ahead of the
    // loop, the test would stay at 0 < 5 and the loop would never end.
    Kernel k;
    const int32_t counter = k.g.declareVariable(Type::Float);
    k.g.declare(counter, k.g.floatLiteral(0.0f));
    uint32_t bound = k.g.readVariable(counter);
    const uint32_t one = k.g.floatLiteral(1.0f);
    // Multiplying by one 200 times makes the expression deep without changing its value, so the
    // bound still equals the counter.
    for (int i = 0; i < 200; ++i)
        bound = k.g.binary(Type::Float, '*', bound, one);
    k.g.beginLoop(k.g.compare(Type::Bool, "<", bound, k.g.floatLiteral(5.0f)));
    // The counter goes 0, 1, 2, 3, 4, 5; the test fails at 5, so the body runs five times and 5 is
    // stored.
    k.g.assign(counter, k.g.binary(Type::Float, '+', k.g.readVariable(counter), one));
    k.g.endLoop();
    k.g.storeBuffer(k.out, {k.gid}, {k.g.readVariable(counter)});
    const ShaderSource glsl = ShaderEmission::emit(k.g, 2);
    ASSERT_TRUE(glsl.diagnostics.entries.empty());
    const std::string spirv = Testing::compileGlsl(glsl.text, "comp", "deep_loop");
    std::vector<Testing::HarnessBuffer> buffers{{0, false, std::vector<uint8_t>(256, 0)},
                                                {16, true, {64, 0, 0, 0}}};
    Testing::VulkanHarness harness;
    harness.runCompute(spirv, buffers, 1);
    float stored = 0.0f;
    // Reads the last of the 64 floats, at byte 252, so the check covers a thread other than the
    // first.
    std::memcpy(&stored, buffers[0].bytes.data() + 4 * 63, 4);
    EXPECT_EQ(stored, 5.0f);
}
} // namespace
} // namespace kesp::GPU
