// The emission driver: the compute test, entry names and sizes, the vertex layout, the reflection of
// bindings and uniforms, the bounds guard, and the graphs it refuses.
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <gtest/gtest.h>

namespace kesp::GPU
{
namespace
{
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sets the two outputs without which emit refuses a render graph. The appended 1.0 completes a
// Float3 position to four components.
void renderOutputs(ShaderGraph& g, uint32_t position)
{
    g.positionOutput = int32_t(g.construct(Type::Float4, {position, g.floatLiteral(1.0f)}));
    g.colourOutput = int32_t(g.construct(Type::Float4, {g.floatLiteral(1.0f), g.floatLiteral(0.0f),
                                                        g.floatLiteral(0.0f), g.floatLiteral(1.0f)}));
}

// A one- or more-dimensional kernel that stores its thread position.
ShaderGraph kernel(int32_t dims, ThreadgroupSize size = {0, 1, 1})
{
    ShaderGraph g;
    // The visitor writes its declarations straight into g and hands back the buffer's number
    // through out.
    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitUIntBufferRW("out", out, nullptr);
    g.threadgroupSize = size;
    // Besides making the node, this call records dims in the graph, and that choice drives the
    // default group size and the bounds guard checked below. The store that follows is what makes
    // the graph a compute graph.
    const uint32_t x = g.computeBuiltin(NodeKind::GlobalId, dims, 0);
    g.storeBuffer(out.number, {x}, {x});
    return g;
}

// Target 7 is clamped to 2. The vertex entry name is set even for a kernel, so its presence says
// nothing about the kind of shader.
TEST(ShaderEmissionTest, UnknownTargetsEmitVulkanGlsl)
{
    const ShaderGraph g = kernel(0);
    const ShaderSource source = ShaderEmission::emit(g, 7);
    EXPECT_EQ(source.target, 2u);
    EXPECT_TRUE(contains(source.text, "#version 450"));
    EXPECT_EQ(source.computeEntry, "computeMain");
    EXPECT_EQ(source.vertexEntry, "vertexMain");
}

// A graph counts as compute through its writes, atomics or SIMD group use. Reading a thread
// position without storing anything therefore still prints the vertex and fragment entries.
TEST(ShaderEmissionTest, ThreadPositionAloneDoesNotMakeAKernel)
{
    ShaderGraph g;
    const uint32_t position = g.addVertexInput(Type::Float3);
    renderOutputs(g, position);
    g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    const ShaderSource source = ShaderEmission::emit(g, 0);
    EXPECT_FALSE(source.reflection.isCompute);
    EXPECT_TRUE(source.computeEntry.empty());
    EXPECT_TRUE(contains(source.text, "vertexMain"));
    EXPECT_TRUE(contains(source.text, "fragmentMain"));
}

// The undeclared defaults come to 64 threads in each dimensionality: 64, 8 * 8 and 4 * 4 * 4.
TEST(ShaderEmissionTest, ThreadgroupSizeFollowsTheDimensionality)
{
    struct Case
    {
        int32_t dims;
        ThreadgroupSize declared;
        ThreadgroupSize expected;
    };
    // An x of 0 means no size was declared, so the 9s in {0, 9, 9} are ignored and the default 8,
    // 8, 1 is used.
    const Case cases[] = {
        {0, {0, 1, 1}, {64, 1, 1}}, {1, {0, 1, 1}, {8, 8, 1}}, {1, {16, 4, 1}, {16, 4, 1}},
        {1, {0, 9, 9}, {8, 8, 1}},  {2, {0, 1, 1}, {4, 4, 4}},
    };
    for (const auto& c : cases)
    {
        const ShaderSource source = ShaderEmission::emit(kernel(c.dims, c.declared), 2);
        EXPECT_EQ(source.threadgroupSize.x, c.expected.x);
        EXPECT_EQ(source.threadgroupSize.y, c.expected.y);
        EXPECT_EQ(source.threadgroupSize.z, c.expected.z);
        EXPECT_TRUE(contains(source.text, "layout(local_size_x = " + std::to_string(c.expected.x) +
                                              ", local_size_y = " + std::to_string(c.expected.y) +
                                              ", local_size_z = " + std::to_string(c.expected.z)));
    }
}

// The guard compares a scalar position with count in one dimension and joins one test per axis in
// two or three. Each dimensionality is checked on a different target.
TEST(ShaderEmissionTest, BoundsGuardCoversEveryDimension)
{
    EXPECT_TRUE(contains(ShaderEmission::emit(kernel(0), 1).text,
                         "    if (gid >= uniforms.count)\n        return;\n"));
    EXPECT_TRUE(contains(ShaderEmission::emit(kernel(1), 2).text,
                         "    if (gid.x >= uniforms.width || gid.y >= uniforms.height)\n        return;\n"));
    EXPECT_TRUE(contains(
        ShaderEmission::emit(kernel(2), 0).text,
        "    if (gid.x >= uniforms.width || gid.y >= uniforms.height || gid.z >= uniforms.depth)\n"));
    // A barrier must be reached by the whole group, so threads beyond the grid may not return
    // early and the guard has to disappear.
    ShaderGraph withBarrier = kernel(0);
    withBarrier.barrier();
    EXPECT_FALSE(contains(ShaderEmission::emit(withBarrier, 2).text, "return;"));
}

// Each row builds a render graph from its inputs and checks packed offsets, per-buffer strides and
// step rates. The single stride is set when no input is per instance; otherwise it is 0 and the
// buffer list is filled.
TEST(ShaderEmissionTest, VertexLayoutFromTheInputs)
{
    struct Input
    {
        ShaderType type;
        bool perInstance;
        int32_t buffer;
    };
    struct Case
    {
        std::vector<Input> inputs;
        std::vector<VertexAttribute> attributes;
        std::vector<VertexBufferLayout> buffers;
        uint32_t stride;
    };
    // Attributes read format, offset, buffer, and buffers read stride, step. In the third row both
    // inputs start at offset 0 because they lie in different buffers; in the fourth, the unused
    // buffers 0 and 1 appear as empty entries.
    const Case cases[] = {
        {{{Type::Float2, false, 0}, {Type::Float4, false, 0}}, {{1, 0, 0}, {3, 8, 0}}, {}, 24},
        {{{Type::Half2, false, 0}, {Type::Int2, false, 0}}, {{5, 0, 0}, {37, 4, 0}}, {}, 12},
        {{{Type::Float2, false, 0}, {Type::Float4, true, 1}}, {{1, 0, 0}, {3, 0, 1}}, {{8, 0}, {16, 1}}, 0},
        {{{Type::UInt, true, 2}}, {{32, 0, 2}}, {{0, 0}, {0, 0}, {4, 1}}, 0},
        {{}, {}, {}, 0},
    };
    for (const auto& c : cases)
    {
        ShaderGraph g;
        uint32_t first = 0;
        for (const auto& input : c.inputs)
        {
            const uint32_t node = input.perInstance ? g.addInstanceInput(input.type, input.buffer)
                                                    : g.addVertexInput(input.type);
            first = first ? first : node;
        }
        renderOutputs(g, g.floatLiteral(0.0f));
        const ShaderSource source = ShaderEmission::emit(g, 2);
        ASSERT_EQ(source.vertexLayout.attributes.size(), c.attributes.size());
        for (size_t i = 0; i < c.attributes.size(); ++i)
        {
            EXPECT_EQ(source.vertexLayout.attributes[i].format, c.attributes[i].format);
            EXPECT_EQ(source.vertexLayout.attributes[i].offset, c.attributes[i].offset);
            EXPECT_EQ(source.vertexLayout.attributes[i].buffer, c.attributes[i].buffer);
        }
        ASSERT_EQ(source.vertexLayout.buffers.size(), c.buffers.size());
        for (size_t i = 0; i < c.buffers.size(); ++i)
        {
            EXPECT_EQ(source.vertexLayout.buffers[i].stride, c.buffers[i].stride);
            EXPECT_EQ(source.vertexLayout.buffers[i].step, c.buffers[i].step);
        }
        EXPECT_EQ(source.vertexLayout.stride, c.stride);
    }
}

// Half3 is a valid graph type without a vertex format. Both outputs are set so that the format
// error comes first in the list, and the text has to stay empty.
TEST(ShaderEmissionTest, InputsWithoutAVertexFormatAreRefused)
{
    ShaderGraph g;
    g.addVertexInput(Type::Half3);
    renderOutputs(g, g.floatLiteral(0.0f));
    const ShaderSource source = ShaderEmission::emit(g, 2);
    ASSERT_TRUE(source.diagnostics.hasErrors());
    EXPECT_EQ(source.diagnostics.entries[0].message,
              "vertex input 0 has type half3, which no vertex format carries");
    EXPECT_TRUE(source.text.empty());
}

// The colour output is left unset, so its message is the first entry; the position output is there
// to keep its own message out.
TEST(ShaderEmissionTest, RenderShadersNeedBothOutputs)
{
    ShaderGraph g;
    g.positionOutput = int32_t(g.construct(Type::Float4, {g.floatLiteral(0.0f)}));
    const ShaderSource source = ShaderEmission::emit(g, 0);
    ASSERT_TRUE(source.diagnostics.hasErrors());
    EXPECT_EQ(source.diagnostics.entries[0].message, "a render shader needs a colour output");
}

TEST(ShaderEmissionTest, CollidingBindingsAreRefused)
{
    // GLSL kernels put texture 8 on the uniform block's binding 16, and buffer 8 and texture 9 on 17.
    ShaderGraph g = kernel(0);
    // A second visitor on the same graph continues the numbering: the kernel's own buffer is 0, so
    // eight more reach buffer 8, and ten textures reach texture 9.
    ShaderBuildVisitor visitor(g);
    for (int i = 0; i < 8; ++i)
    {
        ShaderHandle b;
        visitor.visitInputBuffer(nullptr, b, nullptr);
    }
    for (int i = 0; i < 10; ++i)
    {
        ShaderHandle t;
        visitor.visitTexture2D(nullptr, t, nullptr, Sampler{});
    }
    const ShaderSource glsl = ShaderEmission::emit(g, 2);
    // The uniform block is claimed first, then buffers, then textures, which fixes both the order
    // of the messages and which resource each one names first.
    ASSERT_EQ(glsl.diagnostics.entries.size(), 2u);
    EXPECT_EQ(glsl.diagnostics.entries[0].message, "the uniform block and texture 8 would share binding 16");
    EXPECT_EQ(glsl.diagnostics.entries[1].message, "buffer 8 and texture 9 would share binding 17");
    EXPECT_TRUE(glsl.text.empty());
    // HLSL read-only buffers 8 and up meet the texture registers.
    EXPECT_TRUE(ShaderEmission::emit(g, 1).diagnostics.hasErrors());
    // For target 0 textures claim no slot, and buffers 0 to 8 stay below the uniform block at 16.
    EXPECT_FALSE(ShaderEmission::emit(g, 0).diagnostics.hasErrors());
    EXPECT_FALSE(ShaderEmission::emit(kernel(0), 2).diagnostics.hasErrors());
}

// Grid members follow the declared uniforms. A one-dimensional kernel gets count at offset 0; with
// a Float declared, a two-dimensional one gets width at 4 and height at 8, for a block of 12
// bytes.
TEST(ShaderEmissionTest, ReflectionOfUniformBlocks)
{
    ShaderGraph none = kernel(0);
    const ShaderReflection oneDimensional = ShaderEmission::emit(none, 2).reflection;
    ASSERT_EQ(oneDimensional.uniformMembers.size(), 1u);
    EXPECT_EQ(oneDimensional.uniformMembers[0].name, "count");
    EXPECT_EQ(oneDimensional.uniformMembers[0].offset, 0u);
    EXPECT_TRUE(oneDimensional.uniformMembers[0].gridMember);
    EXPECT_EQ(oneDimensional.uniformBlockSize, 4u);
    // Kind 0 is the uniform block, listed first although the graph declares no uniforms itself.
    EXPECT_EQ(oneDimensional.bindings[0].kind, 0);
    EXPECT_TRUE(oneDimensional.bindings[0].usedByCompute);

    ShaderGraph g = kernel(1);
    ShaderBuildVisitor visitor(g);
    ShaderHandle scale;
    visitor.visitUniform("scale", Type::Float, scale, nullptr);
    const ShaderReflection twoDimensional = ShaderEmission::emit(g, 2).reflection;
    ASSERT_EQ(twoDimensional.uniformMembers.size(), 3u);
    EXPECT_EQ(twoDimensional.uniformMembers[0].name, "scale");
    EXPECT_EQ(twoDimensional.uniformMembers[1].name, "width");
    EXPECT_EQ(twoDimensional.uniformMembers[1].offset, 4u);
    EXPECT_EQ(twoDimensional.uniformMembers[2].name, "height");
    EXPECT_EQ(twoDimensional.uniformMembers[2].offset, 8u);
    EXPECT_EQ(twoDimensional.uniformBlockSize, 12u);
}

// Stage flags follow what each output reaches: the buffer read feeds only the position and the
// sampled texture only the colour. Bindings come in the order buffers, then textures and samplers.
TEST(ShaderEmissionTest, ReflectionOfRenderBindingsAndStages)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle values, image, shadow;
    visitor.visitInputBuffer("values", values, nullptr);
    visitor.visitTexture2D("image", image, nullptr, Sampler{});
    visitor.visitSampler("shadow", shadow, 2, Sampler{});
    const uint32_t position = g.addVertexInput(Type::Float2);
    const uint32_t lifted =
        g.binary(Type::Float2, '*', position, g.readBuffer(values.number, g.uintLiteral(0)));
    g.positionOutput =
        int32_t(g.construct(Type::Float4, {lifted, g.floatLiteral(0.0f), g.floatLiteral(1.0f)}));
    // The coordinate passes through a varying, so the fragment stage does not read the vertex
    // input directly.
    g.colourOutput = int32_t(g.sampleTexture(image.number, g.addVarying(Type::Float2, position, 0)));

    const ShaderReflection r = ShaderEmission::emit(g, 0).reflection;
    ASSERT_EQ(r.bindings.size(), 3u) << "no uniform block without uniforms";
    EXPECT_EQ(r.bindings[0].kind, 1);
    EXPECT_EQ(r.bindings[0].name, "values");
    EXPECT_TRUE(r.bindings[0].usedByVertex);
    EXPECT_FALSE(r.bindings[0].usedByFragment);
    EXPECT_EQ(r.bindings[1].kind, 2);
    EXPECT_FALSE(r.bindings[1].usedByVertex);
    EXPECT_TRUE(r.bindings[1].usedByFragment);
    EXPECT_EQ(r.bindings[2].kind, 5) << "a compare function other than 1 still makes a comparison sampler";
    ASSERT_EQ(r.vertexInputs.size(), 1u);
    ASSERT_EQ(r.interfaceVaryings.size(), 1u);
}

// The fragment stage cannot read vertex inputs, so emission has to carry them across. colour
// already has a varying and reuses vary0; id has none and gets a new vary1, which must be flat
// because integers are not interpolated.
TEST(ShaderEmissionTest, FragmentReadOfAVertexInputTravelsAsAFlatVarying)
{
    ShaderGraph g;
    const uint32_t position = g.addVertexInput(Type::Float2);
    const uint32_t colour = g.addVertexInput(Type::Float4);
    const uint32_t id = g.addVertexInput(Type::UInt);
    g.addVarying(Type::Float4, colour, 0);
    g.positionOutput =
        int32_t(g.construct(Type::Float4, {position, g.floatLiteral(0.0f), g.floatLiteral(1.0f)}));
    const uint32_t shade = g.callBuiltin(Type::Float, "float", {id});
    g.colourOutput = int32_t(g.binary(Type::Float4, '*', colour, shade));
    const ShaderSource source = ShaderEmission::emit(g, 2);
    EXPECT_TRUE(contains(source.text, "layout(location = 1) flat out uint vary1;")) << source.text;
    EXPECT_TRUE(contains(source.text, "    vary1 = attr2;\n"));
    EXPECT_TRUE(contains(source.text, "fragColor = (vary0 * float(vary1));"));
    const ShaderSource metal = ShaderEmission::emit(g, 0);
    EXPECT_TRUE(contains(metal.text, "    uint v1 [[flat]];\n"));
}

// The second, identical store finds its literals, product and sums in the graph's lookup tables.
// Member reads have no such table, so those four are appended again.
TEST(ShaderEmissionTest, StoreFloat4SharesItsIndexExpressions)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitFloatBufferRW("out", out, nullptr);
    const Expr i = g.expr(g.computeBuiltin(NodeKind::GlobalId, 0, 0));
    const Expr value = g.expr(g.construct(Type::Float4, {g.floatLiteral(1.0f)}));
    storeFloat4(g, out.number, i, value);
    const size_t nodes = g.nodes.size();
    storeFloat4(g, out.number, i, value);
    // Two calls with four scalar stores each. Within a call remaining counts down 3, 2, 1, 0, so
    // statement 3 closes the first group.
    EXPECT_EQ(g.bufferWrites.size(), 8u);
    EXPECT_EQ(g.nodes.size(), nodes + 4) << "only the four member reads are new";
    EXPECT_EQ(g.statements[3].remaining, 0);
    EXPECT_EQ(g.statements[0].sourceVector, int32_t(value.node));
}
} // namespace
} // namespace kesp::GPU
