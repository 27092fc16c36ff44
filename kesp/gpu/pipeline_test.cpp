// Pipelines on lavapipe: depth compare functions, stencil operations, vertex-only pipelines and indexed
// draws at index offsets, each read back from the pixels they leave.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader_library.h"
#include "kesp/gpu/shader_program.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

// Vertices carry x, y and depth; the colour is a uniform.
class DepthQuad : public ShaderProgram
{
public:
    // The body runs after colour has been initialised, so its 16-byte value is already in place
    // when build() runs.
    DepthQuad() { build(); }
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUniform("colour", colour); }
    void buildBody() override
    {
        // The vertex's three floats become x, y and z, and w is fixed at 1. The perspective divide
        // therefore leaves z unchanged, and the depths the tests pass in are the depths compared.
        const Expr p = ShaderGraph::vertexInput(graph, Type::Float3);
        setPosition(graph.expr(graph.construct(Type::Float4, {p.node, graph.floatLiteral(1)})));
        setColour(colour.expr());
    }
    void setColour4(float r, float g, float b, float a)
    {
        // Four floats are exactly the 16 bytes colour.value was created with. The copy does not
        // resize the vector, so the two sizes must stay equal.
        const float c[] = {r, g, b, a};
        std::memcpy(colour.value.data(), c, sizeof c);
    }
    UniformParameter colour{{}, Type::Float4, std::vector<uint8_t>(16)};
};

// Six vertices of a rectangle from x0 to x1 across the whole height, at one depth.
std::vector<float> rectangle(float x0, float x1, float z)
{
    // Two triangles share the diagonal from top left to bottom right: top left, top right, bottom
    // right, then top left, bottom right, bottom left. Each vertex is three floats, which is why
    // draw() divides the length by 3.
    return {x0, 1, z, x1, 1, z, x1, -1, z, x0, 1, z, x1, -1, z, x0, -1, z};
}

class PipelineTest : public GpuTest
{
protected:
    // A target two pixels wide with a depth (and stencil) texture.
    Texture target(bool stencil, int32_t width = 2)
    {
        // With the default width of 2 the pixel centres lie at x = -0.5 and 0.5, so rectangle(-1,
        // 0, z) covers only the left pixel and rectangle(-1, 1, z) covers both.
        TextureDescriptor d;
        d.width = width;
        d.height = 1;
        d.renderTarget = true;
        d.depthAttachment = true;
        d.stencil = stencil;
        return Texture(device, d, nullptr);
    }

    PipelineDescription describe(const ShaderLibrary& library, const ShaderProgram& program)
    {
        PipelineDescription d;
        // Only the address is stored, so the library has to outlive the description and its copies
        // for as long as pipelines are built from them.
        d.library = &library;
        d.attributes = program.source.vertexLayout.attributes;
        d.layouts = program.source.vertexLayout.buffers;
        d.vertexStride = int32_t(program.source.vertexLayout.stride);
        d.format = TargetFormat::RGBA8Unorm;
        return d;
    }

    void draw(RenderPass& pass, const RenderPipeline& pipeline, DepthQuad& program, const std::vector<float>& vertices)
    {
        buffers.emplace_back(device, vertices.data(), int64_t(vertices.size() * sizeof(float)));
        pass.setPipeline(pipeline);
        pass.setVertexBuffer(buffers.back(), 0);
        ShaderProgram::bindUniforms(pass, program, 0);
        pass.draw(int32_t(vertices.size() / 3), 0);
    }

    // The red channel of each pixel, and the green channel of each pixel.
    static std::pair<std::vector<int>, std::vector<int>> channels(const Texture& texture)
    {
        const auto pixels = texture.readPixels();
        std::vector<int> red, green;
        // Four bytes make a pixel, red first and green second. Testing i + 3 rather than size() -
        // 3 keeps the unsigned arithmetic from wrapping when nothing was read back; the lists are
        // then empty.
        for (size_t i = 0; i + 3 < pixels.size(); i += 4)
        {
            red.push_back(pixels[i]);
            green.push_back(pixels[i + 1]);
        }
        return {red, green};
    }

    // Vertex buffers made by draw() are kept here until the fixture is destroyed, so they outlast
    // the pass and frame that draw from them.
    std::vector<Buffer> buffers;
};

TEST_F(PipelineTest, DepthCompareFunctionsFollowTheirCodes)
{
    // Red is drawn at depth 0.5; green follows at another depth with the compare function under test.
    struct Case
    {
        int32_t compare;
        float depth;
        bool greenWins;
    };
    // The new depth is the left operand and red's 0.5 the right one. Code 1 at 0.3 tests 0.3 < 0.5
    // and green wins; at 0.5 the test is false and red stays.
    const Case cases[] = {
        {0, 0.3f, false}, // never
        {1, 0.3f, true},  {1, 0.5f, false}, // less
        {2, 0.5f, true},  {2, 0.7f, false}, // less or equal
        {3, 0.5f, true},  {3, 0.3f, false}, // equal
        {4, 0.3f, true},  {4, 0.5f, false}, // not equal
        {5, 0.5f, true},  {5, 0.3f, false}, // greater or equal
        {6, 0.7f, true},  {6, 0.5f, false}, // greater
        {7, 0.9f, true},  // always
        {42, 0.5f, true}, // past the table: less or equal
    };
    DepthQuad red, green;
    red.setColour4(1, 0, 0, 1);
    green.setColour4(0, 1, 0, 1);
    // Both programs are generated by the same code and differ only in the value of their uniform,
    // so one library built from red serves both pipelines.
    ShaderLibrary library(device, red.source);
    PipelineDescription first = describe(library, red);
    first.depthTest = true;
    RenderPipeline redPipeline(device, first);
    ASSERT_TRUE(redPipeline.isValid());
    for (const auto& c : cases)
    {
        SCOPED_TRACE("compare " + std::to_string(c.compare) + " at " + std::to_string(c.depth));
        // Copying red's description leaves the compare function as the only difference between the
        // two pipelines. Depth writes stay on by default, which is how red's 0.5 comes to be there
        // for green to meet.
        PipelineDescription second = first;
        second.depthCompare = c.compare;
        RenderPipeline greenPipeline(device, second);
        // A new target for each case keeps the depth of one case out of the next.
        Texture image = target(false);
        {
            // The same texture is passed for colour and for depth. The inner scope destroys the
            // pass, then the frame, before the pixels are read.
            Frame frame(device, OffscreenTarget{image, {}, image}, 1.0f);
            auto pass = frame.beginRenderPass({});
            draw(pass, redPipeline, red, rectangle(-1, 1, 0.5f));
            draw(pass, greenPipeline, green, rectangle(-1, 1, c.depth));
        }
        const auto [r, g] = channels(image);
        EXPECT_EQ(g[0], c.greenWins ? 255 : 0);
        EXPECT_EQ(r[0], c.greenWins ? 0 : 255);
    }
}

TEST_F(PipelineTest, StencilOperationsMaskLaterDraws)
{
    // An invisible draw over the left pixel increments its stencil value; green then draws where its
    // stencil test against the reference 0 passes.
    struct Case
    {
        const char* name;
        int32_t compare;
        uint8_t writeMask;
        std::vector<int> green;
    };
    // After the marker the left pixel holds 1 and the right one 0. Equal to 0 therefore lights
    // only the right pixel, and not equal only the left. With write mask 0 the left pixel stays at
    // 0, so equal lights both.
    const Case cases[] = {
        {"equal: only where nothing was drawn", 3, 0xff, {0, 255}},
        {"not equal: only where the stencil was raised", 4, 0xff, {255, 0}},
        {"a zero write mask keeps the stencil", 3, 0x00, {255, 255}},
    };
    DepthQuad marker, green;
    green.setColour4(0, 1, 0, 1);
    ShaderLibrary library(device, marker.source);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipelineDescription mark = describe(library, marker);
        mark.stencil = true;
        mark.writeMask = {false, false, false, false};
        // Both faces get the same operation, so the result does not depend on the winding of the
        // triangles. Their compare stays at the default 7, so the marker itself is not masked.
        mark.frontStencil.pass = mark.backStencil.pass = 3; // increment and clamp
        mark.stencilWriteMask = c.writeMask;
        PipelineDescription test = describe(library, green);
        test.stencil = true;
        test.frontStencil.compare = test.backStencil.compare = c.compare;
        RenderPipeline markPipeline(device, mark), testPipeline(device, test);
        Texture image = target(true);
        {
            Frame frame(device, OffscreenTarget{image, {}, image}, 1.0f);
            auto pass = frame.beginRenderPass({});
            draw(pass, markPipeline, marker, rectangle(-1, 0, 0.5f));
            draw(pass, testPipeline, green, rectangle(-1, 1, 0.5f));
        }
        EXPECT_EQ(channels(image).second, c.green);
    }
}

TEST_F(PipelineTest, VertexOnlyPipelineWritesDepthAlone)
{
    DepthQuad occluder, green;
    green.setColour4(0, 1, 0, 1);
    // Clearing the entry on a copy leaves the occluder's own source whole; its vertex layout is
    // still needed by describe().
    ShaderSource depthOnly = occluder.source;
    depthOnly.fragmentEntry.clear();
    ShaderLibrary depthLibrary(device, depthOnly);
    ASSERT_TRUE(depthLibrary.isValid());
    EXPECT_FALSE(depthLibrary.hasStage(ShaderStage::fragment));
    PipelineDescription prepass = describe(depthLibrary, occluder);
    prepass.depthTest = true;
    prepass.writeMask = {false, false, false, false};
    RenderPipeline prepassPipeline(device, prepass);
    ASSERT_TRUE(prepassPipeline.isValid());

    ShaderLibrary library(device, green.source);
    PipelineDescription colour = describe(library, green);
    colour.depthTest = true;
    RenderPipeline colourPipeline(device, colour);
    Texture image = target(false);
    {
        Frame frame(device, OffscreenTarget{image, {}, image}, 1.0f);
        auto pass = frame.beginRenderPass({});
        // The prepass leaves 0.3 in the left pixel only. Green at 0.5 then fails the default
        // less-or-equal test there and passes on the right, giving 0 and 255.
        draw(pass, prepassPipeline, occluder, rectangle(-1, 0, 0.3f));
        draw(pass, colourPipeline, green, rectangle(-1, 1, 0.5f));
    }
    EXPECT_EQ(channels(image).second, (std::vector<int>{0, 255}));
}

TEST_F(PipelineTest, IndexedDrawsStartAtTheirOffsets)
{
    // Four rectangles, one per pixel column; indices 0-23 name them absolutely, 24-29 relatively.
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    for (uint32_t q = 0; q < 4; ++q)
    {
        // The four pixels split -1 to 1 into columns 0.5 wide; q = 2 runs from 0 to 0.5, the third
        // pixel.
        const float x0 = -1 + 0.5f * float(q), x1 = x0 + 0.5f;
        vertices.insert(vertices.end(), {x0, 1, 0.5f, x1, 1, 0.5f, x0, -1, 0.5f, x1, -1, 0.5f});
        indices.insert(indices.end(), {4 * q, 4 * q + 1, 4 * q + 2, 4 * q + 2, 4 * q + 1, 4 * q + 3});
    }
    // These six name vertices 0-3, so alone they would draw column 0. A base vertex of 8 moves
    // them to vertices 8-11, column 2.
    indices.insert(indices.end(), {0, 1, 2, 2, 1, 3});
    // The largest index is 15, so narrowing to 16 bits loses nothing.
    const std::vector<uint16_t> shortIndices(indices.begin(), indices.end());
    Buffer vertexBuffer(device, vertices.data(), int64_t(vertices.size() * 4));
    Buffer wide(device, indices.data(), int64_t(indices.size() * 4));
    Buffer narrow(device, shortIndices.data(), int64_t(shortIndices.size() * 2));

    struct Case
    {
        const char* name;
        bool uint32Indices;
        int64_t sliceOffset; // bytes
        int32_t firstIndex, count, baseVertex;
        std::vector<int> lit;
    };
    // Each column owns six indices, and firstIndex counts indices from the start of the slice. A
    // 24-byte offset skips 6 wide indices, and 12 more reach index 18, column 3. A 12-byte offset
    // skips 6 narrow ones, so 12 indices cover columns 1 and 2.
    const Case cases[] = {
        {"16-bit from index 6", false, 0, 6, 6, 0, {0, 255, 0, 0}},
        {"32-bit from index 12", true, 0, 12, 6, 0, {0, 0, 255, 0}},
        {"relative indices with a base vertex", false, 0, 24, 6, 8, {0, 0, 255, 0}},
        {"a slice offset adds to the first index", true, 24, 12, 6, 0, {0, 0, 0, 255}},
        {"a 16-bit slice offset, two rectangles", false, 12, 0, 12, 0, {0, 255, 255, 0}},
    };
    DepthQuad white;
    white.setColour4(1, 1, 1, 1);
    // The loop dereferences white.renderPipeline(), so a failed build has to end the test here.
    ASSERT_TRUE(white.pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TextureDescriptor d;
        d.width = 4;
        d.height = 1;
        d.renderTarget = true;
        Texture image(device, d, nullptr);
        const Buffer& indexBuffer = c.uint32Indices ? wide : narrow;
        {
            Frame frame(device, OffscreenTarget{image, {}, {}}, 1.0f);
            auto pass = frame.beginRenderPass({});
            pass.setPipeline(*white.renderPipeline());
            pass.setVertexBuffer(vertexBuffer, 0);
            ShaderProgram::bindUniforms(pass, white, 0);
            // The slice length shrinks by its offset so that it ends with the buffer: 120 bytes
            // less 24 leaves 96.
            pass.drawIndexed(BufferSlice(&indexBuffer, c.sliceOffset, indexBuffer.size() - c.sliceOffset), c.count,
                             c.uint32Indices, c.firstIndex, c.baseVertex);
        }
        EXPECT_EQ(channels(image).second, c.lit);
    }
}
} // namespace
} // namespace kesp::GPU
