// Render and compute programs built from the shader language and run on lavapipe: what the shader
// computes reaches the pixels and buffers, refusals name the device query, overrides specialise.
#include "kesp/gpu/compute_program.h"
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

// Packs the values as consecutive 4-byte floats in host byte order, the form in which a
// UniformParameter here carries its initial value.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// A quad over the whole target in one uniform colour. Building and filling the vertex buffer
// happen in the constructor, so a test only has to request a pipeline before it draws; without
// that request nothing is drawn.
class SolidQuad : public ShaderProgram
{
public:
    SolidQuad()
    {
        // The default initialiser of colour has run by now, so build() sees its type and value.
        // Virtual calls made from here reach SolidQuad's own overrides, even while a derived
        // object is being constructed.
        build();
        // Two triangles in clip space, (-1,1) (1,1) (1,-1) and (-1,1) (1,-1) (-1,-1): six vertices
        // of two floats, 48 bytes. They cover every pixel, so reading back one pixel is enough.
        const float corners[] = {-1, 1, 1, 1, 1, -1, -1, 1, 1, -1, -1, -1};
        vertexBufferStorage.emplace(Device::shared(), corners, int64_t(sizeof corners));
        vertexCount = 6;
    }
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUniform("colour", colour); }
    void buildBody() override
    {
        const Expr p = ShaderGraph::vertexInput(graph, Type::Float2);
        // With z 0 and w 1 the corner reaches clip space unchanged.
        setPosition(graph.expr(graph.construct(Type::Float4, {p.node, graph.floatLiteral(0), graph.floatLiteral(1)})));
        setColour(colour.expr());
    }
    UniformParameter colour{{}, Type::Float4, floatBytes({1, 0, 0, 0.5f})};
};

Texture target(int32_t size)
{
    TextureDescriptor d;
    d.width = d.height = size;
    d.renderTarget = true;
    return Texture(Device::shared(), d, nullptr);
}

// Clears a fresh 4x4 image, draws the program over it and returns the four bytes of the first
// pixel. The pipeline must have been requested beforehand, as nothing here asks for one.
std::vector<uint8_t> drawOver(SolidQuad& program, const std::array<float, 4>& clear)
{
    Texture image = target(4);
    {
        // The braces end the pass first and then the frame, in reverse order of declaration,
        // before the pixels are read back.
        Frame frame(Device::shared(), OffscreenTarget{image, {}, {}}, 1.0f);
        RenderPassDescriptor d;
        d.clearColour = clear;
        auto pass = frame.beginRenderPass(d);
        ShaderProgram::draw(pass, program);
    }
    const auto pixels = image.readPixels();
    return {pixels.begin(), pixels.begin() + 4};
}

class ShaderProgramTest : public GpuTest
{
};

TEST_F(ShaderProgramTest, BlendModesFollowTheirFormulas)
{
    // Source (1, 0, 0, 0.5) over destination (0, 0, 1, 1).
    struct Case
    {
        int blendMode;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, {255, 0, 0, 128}},   // off: the source as it is
        {1, {128, 0, 128, 191}}, // alpha: 0.5 * 0.5 + 1 * 0.5
        {2, {128, 0, 128, 255}}, // alpha: 0.5 * 1 + 1 * 0.5
        {3, {128, 0, 255, 255}}, // additive: source alpha times source, plus the destination
    };
    SolidQuad program;
    // The colour is used only in setColour, so the fragment stage has to be reported as a reader
    // of the uniform block.
    EXPECT_TRUE(program.fragmentReadsUniforms());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.blendMode);
        // The same program serves every row: each request replaces its current pipeline, and
        // drawOver then uses that one.
        ASSERT_TRUE(program.pipeline(1, false, 0, c.blendMode, TargetFormat::RGBA8Unorm));
        const auto pixel = drawOver(program, {0, 0, 1, 1});
        // A tolerance of 1 is needed because 0.5 * 255 = 127.5 may round either way, as may 0.75 *
        // 255 = 191.25 after an intermediate rounding.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(pixel[size_t(i)], c.expected[size_t(i)], 1) << "channel " << i;
    }
}

// Two programs with equal source and equal state must get the same native pipeline, while a change
// of sample count, blend mode or format alone must give a different one. Rows two to four each
// change one value of the first row.
TEST_F(ShaderProgramTest, ProgramsOfOneSourceShareAPipelineOnlyForTheSameState)
{
    struct Case
    {
        int sampleCount, blendMode, format;
    };
    const Case cases[] = {
        {1, 1, TargetFormat::RGBA8Unorm},
        {1, 0, TargetFormat::RGBA8Unorm},
        {4, 1, TargetFormat::RGBA8Unorm},
        {1, 1, TargetFormat::BGRA8Unorm},
    };
    // Native pipelines of the earlier rows, kept as bare addresses for comparison.
    std::vector<const void*> natives;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sampleCount << " " << c.blendMode << " " << c.format);
        SolidQuad first, second;
        ASSERT_TRUE(first.pipeline(c.sampleCount, false, 0, c.blendMode, c.format));
        ASSERT_TRUE(second.pipeline(c.sampleCount, false, 0, c.blendMode, c.format));
        const void* native = first.renderPipeline()->nativePart().get();
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(second.renderPipeline()->nativePart().get(), native);
        // The programs of earlier rows are already destroyed here, so this comparison relies on
        // their native pipelines still being alive: a freed address could be handed out again.
        EXPECT_EQ(std::count(natives.begin(), natives.end(), native), 0);
        natives.push_back(native);
    }
    // A program asking for another blend after one was shared draws with its own.
    SolidQuad blended, plain;
    // Both requests come before either draw, so a pipeline wrongly shared between the two would
    // show in the pixels. Blending off leaves blue 0 and alpha 128; alpha blending gives blue 0.5
    // * 1 = 128 and alpha 0.75 = 191.
    ASSERT_TRUE(blended.pipeline(1, false, 0, 1, TargetFormat::RGBA8Unorm));
    ASSERT_TRUE(plain.pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm));
    const auto plainPixel = drawOver(plain, {0, 0, 1, 1}), blendedPixel = drawOver(blended, {0, 0, 1, 1});
    EXPECT_NEAR(plainPixel[2], 0, 1);
    EXPECT_NEAR(plainPixel[3], 128, 1);
    EXPECT_NEAR(blendedPixel[2], 128, 1);
    EXPECT_NEAR(blendedPixel[3], 191, 1);
}

TEST_F(ShaderProgramTest, DrawBeforeAnyPipelineRequestDrawsNothing)
{
    SolidQuad program;
    // No pipeline() call precedes this draw, so the clear colour must survive. The comparison can
    // be exact because 0 and 1 convert to 0 and 255 without rounding.
    const auto pixel = drawOver(program, {0, 1, 0, 1});
    EXPECT_EQ(pixel, (std::vector<uint8_t>{0, 255, 0, 255}));
}

// One uniform of each layout class, each read by the fragment stage so none is optimised away.
class ManyUniforms : public ShaderProgram
{
public:
    // A member's type and the byte offset it must have in the uniform block.
    struct Member
    {
        ShaderType type;
        uint32_t offset; // by the packing rule, halves widened to floats for this target
    };
    // Float3 aligns to 16, Float2 to 8, and matrix columns take 16 bytes each: Float3x3 at 64
    // fills 48 bytes, so Float2x2 starts at 112 and ends at 144. A three-component vector takes a
    // full 16 bytes, which is why the Float after Half3 at 160 sits at 176 and not 172. The order
    // is significant, since the tests derive both names and values from the index.
    static inline const std::vector<Member> members = {
        {Type::Float, 0},     {Type::Float3, 16}, {Type::Float2, 32},   {Type::Int, 40},    {Type::Half, 44},
        {Type::Float4, 48},   {Type::Float3x3, 64}, {Type::Float2x2, 112}, {Type::UInt, 144}, {Type::Half3, 160},
        {Type::Float, 176},   {Type::Bool, 180},  {Type::Float4x2, 192}, {Type::Half2, 256},
    };

    ManyUniforms()
    {
        // Component k of member i holds 100 i + k: floats and halves as numbers, the rest as integers.
        for (size_t i = 0; i < members.size(); ++i)
        {
            UniformParameter& u = uniforms.emplace_back();
            u.type = members[i].type;
            const int components = componentCount(u.type);
            for (int k = 0; k < components; ++k)
            {
                // No member has more than nine components, so the step of 100 keeps all values
                // distinct. The largest half is 1301, below 2048, so halves hold these numbers
                // exactly.
                const uint32_t n = uint32_t(100 * i + size_t(k));
                // The half test must come first, because isFloat is true for halves too.
                if (isHalf(u.type))
                    appendBytes(u.value, halfBits(n));
                else if (isFloat(u.type))
                    appendBytes(u.value, float(n));
                else
                    appendBytes(u.value, n);
            }
        }
        // Building waits until the last emplace_back, so the visitor sees the full set and no
        // later growth of the vector moves the parameters it was given.
        build();
    }
    void visitParameters(ShaderVisitor& visitor) override
    {
        // All members are passed as "u"; the offset test finds them in the compiled block as u0,
        // u1 and so on, in this visiting order.
        for (auto& u : uniforms)
            visitor.visitUniform("u", u);
    }
    void buildBody() override
    {
        const Expr p = ShaderGraph::vertexInput(graph, Type::Float2);
        setPosition(graph.expr(graph.construct(Type::Float4, {p.node, graph.floatLiteral(0), graph.floatLiteral(1)})));
        // The sum of one component of each member but the matrices, which stay in the block by its layout.
        uint32_t sum = graph.floatLiteral(0);
        for (auto& u : uniforms)
        {
            // A nonzero column count marks a matrix.
            if (columnCount(u.type) > 0)
                continue;
            uint32_t value = u.expr().node;
            // Only vectors have an "x" to select; a scalar is used directly.
            if (componentCount(u.type) > 1)
                value = graph.expr(value).member(scalarOf(u.type), "x").node;
            // Integers, the bool and halves are converted so that every term of the sum is a
            // Float.
            sum = graph.binary(Type::Float, '+', sum, graph.callBuiltin(Type::Float, "float", {value}));
        }
        setColour(graph.expr(graph.construct(Type::Float4, {sum, sum, sum, sum})));
    }

    // Both range checks depend on the order of the type codes: the float types come first, up to
    // Float4x3, and the half types form one run from Half to Half4x3.
    static bool isHalf(ShaderType t) { return t >= Type::Half && t <= Type::Half4x3; }
    static bool isFloat(ShaderType t) { return t <= Type::Float4x3 || isHalf(t); }
    static int columnCount(ShaderType t)
    {
        switch (t)
        {
        case Type::Float2x2: return 2;
        case Type::Float3x3: return 3;
        case Type::Float4x2: return 4;
        default: return 0;
        }
    }
    // Types not listed count as scalars, so a new vector or matrix type in members needs a case
    // here, and a matrix also one in columnCount.
    static int componentCount(ShaderType t)
    {
        switch (t)
        {
        case Type::Float2: case Type::Half2: return 2;
        case Type::Float3: case Type::Half3: return 3;
        case Type::Float4: return 4;
        case Type::Float2x2: return 4;
        case Type::Float3x3: return 9;
        case Type::Float4x2: return 8;
        default: return 1;
        }
    }
    static ShaderType scalarOf(ShaderType t) { return isHalf(t) ? Type::Half : isFloat(t) ? Type::Float : t; }
    // Encodes a whole number as a 16-bit float: exponent biased by 15, then the ten bits below the
    // leading one. For 900, e is 9, the exponent field is 24 and the fraction is 1800 & 0x3ff =
    // 776, giving 0x6308. From 2048 upwards low bits may be cut off.
    static uint16_t halfBits(uint32_t n)
    {
        if (n == 0)
            return 0;
        int e = 0;
        // Finds the position of the highest set bit; zero has none and was answered above.
        while ((n >> (e + 1)) != 0)
            ++e;
        return uint16_t(((e + 15) << 10) | (((n << 10) >> e) & 0x3ff));
    }
    // Appends the value's bytes as they lie in memory, so a half adds only two bytes and the
    // widening to a float is left to the upload.
    template <typename T> static void appendBytes(std::vector<uint8_t>& out, T value)
    {
        const auto* b = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), b, b + sizeof value);
    }

    std::vector<UniformParameter> uniforms;
};

// Checks the layout three ways: the offsets in members, those the GLSL compiler assigned, and the
// places where uploadUniforms puts the values. It runs glslc and spirv-cross as child processes,
// so both must be installed.
TEST_F(ShaderProgramTest, UniformOffsetsMatchTheCompiledBlockAndTheUpload)
{
    // Compiled without optimisation, so the reflection keeps the members' names.
    ManyUniforms program;
    kesp::Testing::TemporaryFolder folder;
    Files::writeFile(FilePath(folder / "many.frag"),
                     Zu::Span<>(reinterpret_cast<const uint8_t*>(program.source.text.data()), program.source.text.size()));
    kesp::Testing::ChildProcess glslc({"glslc", "--target-env=vulkan1.2", "-fshader-stage=frag", "-DKESP_FRAGMENT",
                                       "-o", folder / "many.spv", folder / "many.frag"});
    // The compiler has to finish before spirv-cross opens the file it writes.
    ASSERT_EQ(glslc.wait(), 0);
    kesp::Testing::ChildProcess cross({"spirv-cross", folder / "many.spv", "--reflect"});
    std::string text;
    // Reads the whole output before waiting, so the child cannot block on a full pipe. An empty
    // line ends the loop, so the reflection must not contain one.
    for (std::string line = cross.readLine(60000); !line.empty(); line = cross.readLine(60000))
        text += line + "\n";
    ASSERT_EQ(cross.wait(), 0);
    const auto reflection = Quor::Json::parse(text);
    // The block entry only names its type; the members and their offsets are listed under that key
    // in "types".
    const auto& ubo = reflection.asObject().at("ubos").asArray().at(0).asObject();
    const auto& type = reflection.asObject().at("types").asObject().at(ubo.at("type").asString()).asObject();
    std::map<std::string, uint32_t> reflected;
    for (const auto& m : type.at("members").asArray())
        reflected[m.asObject().at("name").asString()] = uint32_t(m.asObject().at("offset").asInt64());

    const uint8_t* uploaded = program.uploadUniforms();
    for (size_t i = 0; i < ManyUniforms::members.size(); ++i)
    {
        const auto member = ManyUniforms::members[i];
        const std::string name = "u" + std::to_string(i);
        SCOPED_TRACE(name);
        ASSERT_EQ(reflected.count(name), 1u);
        EXPECT_EQ(reflected[name], member.offset);
        // Guards the 4-byte copy below against reading past the uploaded block.
        ASSERT_LE(member.offset + 4, uint32_t(program.uniformSize()));
        // The first component lands at the member's offset, widened to a float where it is a half.
        uint32_t word;
        // Copied instead of dereferenced, as the byte pointer carries no promise of alignment. For
        // member 9, a Half3, the word at 160 must be the float 900.
        std::memcpy(&word, uploaded + member.offset, 4);
        const uint32_t n = uint32_t(100 * i);
        if (ManyUniforms::isFloat(member.type))
        {
            float value;
            std::memcpy(&value, &word, 4);
            EXPECT_EQ(value, float(n));
        }
        else
            EXPECT_EQ(word, n);
        // Matrix columns sit 16 bytes apart.
        const int columns = ManyUniforms::columnCount(member.type);
        if (columns > 1)
        {
            // Components are stored column by column, so the second column begins with component
            // number `rows`. For the Float3x3, member 6 at 64, the float at 80 must be 603; for
            // the Float4x2, member 12 at 192, the one at 208 must be 1202.
            const int rows = ManyUniforms::componentCount(member.type) / columns;
            float second;
            std::memcpy(&second, uploaded + member.offset + 16, 4);
            EXPECT_EQ(second, float(n + uint32_t(rows)));
        }
    }
}

// A SolidQuad whose colour comes from a 16-bit literal, which makes the graph need f16 support in
// the device.
class HalfQuad : public SolidQuad
{
public:
    void buildBody() override
    {
        // Run for its position; the colour it sets is followed by the one below.
        SolidQuad::buildBody();
        const Expr half = graph.expr(graph.halfLiteral(0.5f));
        // The colour output is a Float4, so the half must be widened before it goes in.
        const Expr widened = graph.expr(graph.callBuiltin(Type::Float, "float", {half.node}));
        setColour(graph.expr(graph.construct(Type::Float4, {widened.node, widened.node, widened.node, widened.node})));
    }
};

TEST_F(ShaderProgramTest, HalfShaderIsRefusedWhereTheDeviceLacksF16)
{
    HalfQuad program;
    // The constructor's build() could only reach SolidQuad's body; from here the virtual call can
    // reach HalfQuad's.
    program.build();
    ASSERT_TRUE(program.graph.usesFloat16());
    device.maskFeaturesForTesting = true;
    const bool built = program.pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm);
    // Unmasked before the assertions, as a failing ASSERT returns at once and would leave the
    // device masked.
    device.maskFeaturesForTesting = false;
    EXPECT_FALSE(built);
    // A refusal still leaves a pipeline object installed, an invalid one, which tells it apart
    // from a program that was never asked for one.
    ASSERT_NE(program.renderPipeline(), nullptr);
    EXPECT_FALSE(program.renderPipeline()->isValid());
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "kesp: this shader computes in f16 and Device::supportsShaderFloat16 answers no, so no "
                              "pipeline was built for it. Ask that query first, and where it answers no build the "
                              "Float shader instead."});
    // The same request succeeds once the feature is visible again, so a refusal must not be
    // remembered. The test device itself has to support f16.
    EXPECT_TRUE(program.pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm));
}

// Writes, per thread, its group's id (x + 10 y) plus an override constant.
class GroupIds : public ComputeProgram
{
public:
    // dims is 0 for a one-dimensional kernel and 1 for a two-dimensional one. It is initialised
    // before buildKernel() runs, since buildBody branches on it.
    explicit GroupIds(int dims) : dims(dims) { buildKernel(); }
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUIntBufferRW("out", out.handle, &out.buffer); }
    void buildBody() override
    {
        // The default of 0 holds when a pipeline request names no "bias".
        const int32_t bias = graph.declareOverride("bias", Type::UInt, 0);
        const Expr gx = graph.expr(graph.computeBuiltin(NodeKind::GlobalId, dims, 0));
        const Expr groupX = graph.expr(graph.computeBuiltin(NodeKind::GroupId, dims, 0));
        Expr index = gx;
        Expr value = groupX;
        if (dims == 1)
        {
            const Expr gy = graph.expr(graph.computeBuiltin(NodeKind::GlobalId, dims, 1));
            const Expr groupY = graph.expr(graph.computeBuiltin(NodeKind::GroupId, dims, 1));
            // The row length 17 is the grid width used by the planar test; the two must change
            // together, or threads of different rows would write to the same words.
            index = graph.expr(graph.binary(Type::UInt, '+', gx.node,
                                            graph.binary(Type::UInt, '*', gy.node, graph.uintLiteral(17))));
            value = graph.expr(graph.binary(Type::UInt, '+', groupX.node,
                                            graph.binary(Type::UInt, '*', groupY.node, graph.uintLiteral(10))));
        }
        value = graph.expr(graph.binary(Type::UInt, '+', value.node, graph.overrideRef(bias)));
        graph.storeBuffer(out.handle.number, {index.node}, {value.node});
    }
    int dims;
    BufferParameter out;
};

// Runs the kernel once over the grid and returns all 256 words of its buffer. The grid needs one
// entry for a kernel with dims 0 and two for dims 1, and at most 256 threads in all.
std::vector<uint32_t> runGroupIds(GroupIds& kernel, std::vector<uint32_t> grid, uint32_t bias)
{
    Device& device = Device::shared();
    EXPECT_TRUE(kernel.pipeline(device, {{"bias", OverrideValue::unsignedInteger(bias)}}));
    // The fill value is one that no thread here writes, so an untouched word can be recognised.
    std::vector<uint32_t> initial(256, 0xffffffffu);
    Buffer out(device, initial.data(), 1024);
    // Set before visitParameters below, which hands this buffer to the bind visitor.
    kernel.out.buffer = out;
    {
        // Pass and frame end with this scope, before the contents are read.
        Frame frame(device, OffscreenTarget{}, 1.0f);
        auto pass = frame.beginComputePass();
        pass.setPipeline(*kernel.current());
        ComputeBindVisitor bind(pass);
        kernel.visitParameters(bind);
        // The grid size is packed along with the uniforms, and the packing comes before
        // uniformBytes.size() is read for the binding.
        const uint8_t* bytes = kernel.packUniforms(grid.data(), int(grid.size()));
        pass.setBytes(bytes, int64_t(kernel.uniformBytes.size()), 0);
        if (grid.size() == 1)
            pass.dispatch(int32_t(grid[0]));
        else
            pass.dispatch(int32_t(grid[0]), int32_t(grid[1]));
    }
    std::vector<uint32_t> result(256);
    std::memcpy(result.data(), out.contents(), 1024);
    return result;
}

TEST_F(ShaderProgramTest, DispatchesCoverTheGridInWholeGroups)
{
    GroupIds linear(0);
    // Groups are 64 threads wide and 100 is no multiple of that: threads 0 to 63 report group 0,
    // threads 64 to 99 group 1.
    const auto ids = runGroupIds(linear, {100}, 0);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(ids[i], i / 64) << "thread " << i;

    GroupIds planar(1);
    // 17x9 goes one thread past a multiple of 8 both ways, so it takes 3x2 groups. Thread (16, 8)
    // is in group (2, 1) and writes 12.
    const auto grid = runGroupIds(planar, {17, 9}, 0);
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 17; ++x)
            ASSERT_EQ(grid[y * 17 + x], x / 8 + 10 * (y / 8)) << "thread " << x << ", " << y;
}

TEST_F(ShaderProgramTest, KernelWritesIntoItsSliceOnly)
{
    GroupIds kernel(0);
    ASSERT_TRUE(kernel.pipeline(device, {{"bias", OverrideValue::unsignedInteger(5)}}));
    std::vector<uint32_t> initial(256, 0xffffffffu);
    Buffer whole(device, initial.data(), 1024);
    // A slice of the second half: byte 512 is word 128, and the kernel's index 0 must land there.
    kernel.out.buffer = BufferSlice(&whole, 512, 512);
    {
        Frame frame(device, OffscreenTarget{}, 1.0f);
        auto pass = frame.beginComputePass();
        pass.setPipeline(*kernel.current());
        ComputeBindVisitor bind(pass);
        kernel.visitParameters(bind);
        // Two groups of 64 are needed for 70 threads; those past the grid must not store.
        const uint32_t grid[1] = {70};
        const uint8_t* bytes = kernel.packUniforms(grid, 1);
        pass.setBytes(bytes, int64_t(kernel.uniformBytes.size()), 0);
        pass.dispatch(70);
    }
    std::vector<uint32_t> words(256);
    std::memcpy(words.data(), whole.contents(), 1024);
    for (uint32_t i = 0; i < 256; ++i)
    {
        // Words 128 to 191 hold 0 + 5, words 192 to 197 hold 1 + 5, and the rest keep the fill
        // value. A store outside the slice or beyond thread 69 would show up here.
        const uint32_t expected = i < 128 || i >= 128 + 70 ? 0xffffffffu : (i - 128) / 64 + 5;
        ASSERT_EQ(words[i], expected) << "word " << i;
    }
}

TEST_F(ShaderProgramTest, OverrideValueSpecialisesTheKernel)
{
    GroupIds kernel(0);
    // 64 threads form a single group with id 0, so the first and the last word are both the bare
    // bias.
    const auto ids = runGroupIds(kernel, {64}, 1000);
    EXPECT_EQ(ids[0], 1000u);
    EXPECT_EQ(ids[63], 1000u);
}

TEST_F(ShaderProgramTest, OversizedThreadgroupIsRefusedWithTheDeviceLimit)
{
    struct Oversized : GroupIds
    {
        Oversized() : GroupIds(0) {}
    } kernel;
    // Changed after the constructor emitted the source but before the pipeline request, which is
    // where the size is checked. The device's limit must be below 2048 threads for the refusal to
    // occur.
    kernel.source.threadgroupSize = {1024, 2, 1};
    EXPECT_FALSE(kernel.pipeline(device, {}));
    const std::string limit = std::to_string(device.maxThreadgroupThreads());
    EXPECT_EQ(logLines(), std::vector<std::string>{"kesp: a threadgroup of 1024x2x1 is 2048 threads, and this "
                                                   "pipeline allows at most " + limit});
}
} // namespace
} // namespace kesp::GPU
