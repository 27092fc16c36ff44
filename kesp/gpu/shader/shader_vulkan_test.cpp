// Emitted Vulkan GLSL run for real: corpus kernels and a textured quad on lavapipe, each compared with a
// reference computed on the CPU.
#include "kesp/gpu/shader/compute_kernel.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"
#include "kesp/gpu/shader/vulkan_harness_testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::HarnessBuffer;

// Copies the values as they lie in host memory, so T must be trivially copyable and laid out as
// the shader declares its buffer elements.
template <typename T> std::vector<uint8_t> bytesOf(const std::vector<T>& values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Reverse of bytesOf. The integer division drops trailing bytes too few to fill a T, so 10 bytes
// read as float give two values.
template <typename T> std::vector<T> valuesOf(const std::vector<uint8_t>& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

struct Kernel
{
    ShaderGraph graph;
    ShaderSource source;
    std::string spirv;
};

// Emits the named corpus graph for target 2 and compiles it as a compute stage. A name that
// matches no entry is not caught here: the graph stays empty and is emitted all the same.
std::unique_ptr<Kernel> compileEntry(const char* name)
{
    auto kernel = std::make_unique<Kernel>();
    for (const auto& entry : Corpus::entries())
        if (std::string(entry.name) == name)
            entry.build(kernel->graph);
    kernel->source = ShaderEmission::emit(kernel->graph, 2);
    kernel->spirv = Testing::compileGlsl(kernel->source.text, "comp", name);
    return kernel;
}

// The grid-size words behind the declared uniforms, packed as the GPU runtime packs them.
HarnessBuffer gridUniforms(std::vector<uint32_t> words)
{
    // Binding 16 with the flag set is where the kernels expect their uniform block;
    // PackedUniformsReadBackInTheShader binds its packed bytes the same way.
    return {16, true, bytesOf(words)};
}

TEST(VulkanTest, DeviceIsLavapipe)
{
    Testing::VulkanHarness harness;
    // Lavapipe reports its device under the name of llvmpipe, the Mesa rasteriser beneath it,
    // hence this substring.
    EXPECT_NE(harness.deviceName().find("llvmpipe"), std::string::npos) << harness.deviceName();
}

TEST(VulkanTest, GroupSumMatchesTheCpu)
{
    const auto kernel = compileEntry("reduction");
    std::vector<float> values(256);
    // The values are whole numbers from -11 to 11, so a sum of 64 of them is exact in float
    // whatever order the shader adds in, and EXPECT_EQ needs no tolerance.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(int(i * 7 % 23) - 11);
    std::vector<HarnessBuffer> buffers{
        {0, false, bytesOf(values)}, {1, false, bytesOf(std::vector<float>(4, -1.0f))}, gridUniforms({256})};
    Testing::VulkanHarness harness;
    // Four groups of 64 threads cover the 256 values. The results come back in the same buffers
    // vector, which is read straight afterwards.
    harness.runCompute(kernel->spirv, buffers, 4);
    const auto sums = valuesOf<float>(buffers[1].bytes);
    for (size_t group = 0; group < 4; ++group)
    {
        float expected = 0.0f;
        for (size_t i = 0; i < 64; ++i)
            expected += values[group * 64 + i];
        EXPECT_EQ(sums[group], expected) << "group " << group;
    }
}

TEST(VulkanTest, SimdAndGroupReductionsMatchTheCpu)
{
    const auto kernel = compileEntry("simd_reduction");
    std::vector<uint32_t> values(128);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint32_t((i * 37 + 11) % 101);
    // The twelve result slots are three per SIMD group (sum, maximum, minimum) for the four groups
    // of 32 lanes among 128 threads.
    std::vector<HarnessBuffer> buffers{
        {0, false, bytesOf(values)}, {1, false, bytesOf(std::vector<uint32_t>(12, 0))}, gridUniforms({128})};
    Testing::VulkanHarness harness;
    harness.runCompute(kernel->spirv, buffers, 2);
    const auto results = valuesOf<uint32_t>(buffers[1].bytes);
    for (size_t simd = 0; simd < 4; ++simd)
    {
        uint32_t sum = 0, maximum = 0, minimum = UINT32_MAX;
        for (size_t i = 0; i < 32; ++i)
        {
            sum += values[simd * 32 + i];
            maximum = std::max(maximum, values[simd * 32 + i]);
        }
        // The minimum spans the whole 64-thread group, while sum and maximum span one SIMD group.
        // SIMD groups 2 and 3 therefore both expect the minimum of values 64 to 127.
        for (size_t i = 0; i < 64; ++i)
            minimum = std::min(minimum, values[simd / 2 * 64 + i]);
        EXPECT_EQ(results[simd * 3], sum) << "SIMD group " << simd;
        EXPECT_EQ(results[simd * 3 + 1], maximum) << "SIMD group " << simd;
        EXPECT_EQ(results[simd * 3 + 2], minimum) << "SIMD group " << simd;
    }
}

TEST(VulkanTest, SimdMatrixMultiplyAccumulateMatchesTheCpu)
{
    const auto kernel = compileEntry("matrix_multiply");
    std::vector<float> a(64), b(64), c(64);
    // Entries of a and c are small whole numbers and those of b are multiples of 0.5 from -2.5 to
    // 2.5. They fit binary16 exactly and no result exceeds 63 in magnitude, so packing and summing
    // lose nothing and the comparison can be exact.
    for (int i = 0; i < 64; ++i)
    {
        a[size_t(i)] = float((i * 5) % 7 - 3);
        b[size_t(i)] = float((i * 3) % 11 - 5) * 0.5f;
        c[size_t(i)] = float(i % 4);
    }
    // Two halves share a word, the even-numbered element in the low 16 bits: b[6] and b[7] both
    // land in packed[3]. The emitted load picks them out again with index / 2 and index % 2.
    std::vector<uint32_t> packed(32);
    for (int i = 0; i < 32; ++i)
        packed[size_t(i)] = uint32_t(floatToHalfBits(b[size_t(2 * i)])) |
                            (uint32_t(floatToHalfBits(b[size_t(2 * i + 1)])) << 16);
    std::vector<HarnessBuffer> buffers{{0, false, bytesOf(a)},
                                       {1, false, bytesOf(packed)},
                                       {2, false, bytesOf(c)},
                                       {3, false, bytesOf(std::vector<float>(64, 0.0f))},
                                       gridUniforms({32})};
    Testing::VulkanHarness harness;
    harness.runCompute(kernel->spirv, buffers, 1);
    const auto d = valuesOf<float>(buffers[3].bytes);
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
        {
            // Row-major reference for d = a * b + c, started from c just as the shader accumulates
            // into a loaded matrix.
            float expected = c[size_t(row * 8 + column)];
            for (int k = 0; k < 8; ++k)
                expected += a[size_t(row * 8 + k)] * b[size_t(k * 8 + column)];
            EXPECT_EQ(d[size_t(row * 8 + column)], expected) << "row " << row << " column " << column;
        }
}

// Every binary16 value, its neighbouring floats and the exact midpoints (ties) between adjacent values,
// subnormals and the overflow threshold included.
std::vector<float> denseHalfSample()
{
    std::vector<float> sample;
    // 0x7c00 is infinity in binary16, so the loop covers the finite values of both signs. At
    // 0x7bff the next value is infinite and so is the computed midpoint; the real overflow tie is
    // added below.
    for (uint32_t h = 0; h < 0x7c00; ++h)
        for (const uint16_t sign : {uint16_t(0), uint16_t(0x8000)})
        {
            const float value = halfBitsToFloat(uint16_t(h | sign));
            const float next = halfBitsToFloat(uint16_t((h + 1) | sign));
            sample.push_back(value);
            // The targets lie beyond the largest finite half, 65504, so this steps one float up
            // and the next line one float down for either sign.
            sample.push_back(std::nextafter(value, 1e30f));
            sample.push_back(std::nextafter(value, -1e30f));
            sample.push_back(value + (next - value) * 0.5f);
        }
    // 65520 is the tie between 65504 and the overflow to infinity, and 65519 lies just below it.
    // 2.98023224e-8 is the tie between zero and 5.96046448e-8, the smallest subnormal half, and
    // goes to zero because zero is even.
    for (const float extra : {65519.0f, 65520.0f, 1e9f, 1e-8f, 2.98023224e-8f, 5.96046448e-8f})
        sample.push_back(extra);
    return sample;
}

TEST(VulkanTest, QuantizeToHalfRoundsTiesToEvenLikeTheCpu)
{
    const auto kernel = compileEntry("quantize");
    const std::vector<float> sample = denseHalfSample();
    const uint32_t count = uint32_t(sample.size());
    std::vector<HarnessBuffer> buffers{{0, false, bytesOf(sample)},
                                       {1, false, bytesOf(std::vector<float>(count, 0.0f))},
                                       gridUniforms({count})};
    Testing::VulkanHarness harness;
    // Rounds up to whole groups: the sample holds 31744 * 2 * 4 + 6 = 253958 values, which takes
    // 3969 groups of 64. The count in the uniforms tells the kernel where the data ends.
    harness.runCompute(kernel->spirv, buffers, (count + 63) / 64);
    const auto quantized = valuesOf<float>(buffers[1].bytes);
    int mismatches = 0;
    // Stops after ten mismatches, since a systematic rounding error would otherwise print
    // thousands of lines.
    for (size_t i = 0; i < sample.size() && mismatches < 10; ++i)
    {
        const float cpu = roundToHalf(sample[i]);
        // A third opinion from the compiler's own conversion, so an error shared by the shader and
        // roundToHalf still shows.
        const float compiler = float(static_cast<_Float16>(sample[i]));
        uint32_t gpuBits, cpuBits, compilerBits;
        std::memcpy(&gpuBits, &quantized[i], 4);
        std::memcpy(&cpuBits, &cpu, 4);
        std::memcpy(&compilerBits, &compiler, 4);
        // Bits are compared instead of values because -0 equals +0 as a float, which would hide a
        // lost sign.
        if (gpuBits != cpuBits || cpuBits != compilerBits)
        {
            ++mismatches;
            ADD_FAILURE() << "input " << sample[i] << " (bits " << std::hex
                          << std::bit_cast<uint32_t>(sample[i]) << "): shader " << gpuBits << ", CPU "
                          << cpuBits << ", compiler " << compilerBits;
        }
    }
}

// The control-flow kernel, written again in C++.
int32_t controlFlowReference(int32_t n)
{
    int32_t acc = 0;
    int32_t table[4] = {1, 1, 5, 1};
    // Runs 3 to 11 times for the n used here. For n = 2 the loop adds 1 at i = 0 and stops at i =
    // 1; three doublings then give 8.
    for (int32_t i = 0; i < n % 9 + 3; ++i)
    {
        bool stop = false;
        switch (i % 4)
        {
        case 0:
            acc += 1;
            // Goes straight to the next iteration, past the stop test after the switch.
            continue;
        case 1:
            if (n % 3 == 2)
                stop = true;
            else
                acc += i * 10;
            break;
        case 2:
            acc += table[2];
            // Reached for n = 7, where acc is 65 after i = 5 and becomes 70 at i = 6.
            if (acc > 40)
                stop = true;
            break;
        default:
            acc -= 2;
            break;
        }
        // A break inside the switch leaves only the switch, so the cases raise a flag and the loop
        // is left here.
        if (stop)
            break;
    }
    for (int32_t j = 0; j < 3; ++j)
        acc = n % 2 == 0 ? acc * 2 : acc + (n >> 1);
    return n > 60 ? -acc : acc;
}

TEST(VulkanTest, LoweredControlFlowMatchesTheCpu)
{
    const auto kernel = compileEntry("control_flow");
    // Two groups run 128 threads over a grid of 100, so threads 100 to 127 must leave the 12345
    // they find untouched.
    std::vector<HarnessBuffer> buffers{{0, false, bytesOf(std::vector<int32_t>(128, 12345))},
                                       gridUniforms({100})};
    Testing::VulkanHarness harness;
    harness.runCompute(kernel->spirv, buffers, 2);
    const auto out = valuesOf<int32_t>(buffers[0].bytes);
    for (int32_t n = 0; n < 128; ++n)
        EXPECT_EQ(out[size_t(n)], n < 100 ? controlFlowReference(n) : 12345) << "thread " << n;
}

// Uniforms of mixed types packed for the GLSL target are read back exactly by the shader, so the packer
// and the std140 declaration agree on every offset.
TEST(VulkanTest, PackedUniformsReadBackInTheShader)
{
    // Presents the parameters under fixed names given by position, so uniforms may hold at most
    // eight entries and their order matters.
    struct LayoutKernel : ComputeKernel
    {
        std::vector<UniformParameter> uniforms;
        void visitParameters(ShaderVisitor& visitor) override
        {
            static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "h", "k"};
            for (size_t i = 0; i < uniforms.size(); ++i)
                visitor.visitUniform(kNames[i], uniforms[i]);
        }
        // Stays empty because the graph is filled from the corpus entry instead.
        void buildBody() override {}
    } kernel;
    // Stores the components back to back without padding, two bytes each for halves and four for
    // floats. Any gaps std140 needs must therefore come from packUniforms.
    auto value = [](ShaderType type, std::vector<float> floats, bool half = false)
    {
        UniformParameter p;
        p.type = type;
        for (const float f : floats)
        {
            if (half)
            {
                const uint16_t h = floatToHalfBits(f);
                p.value.insert(p.value.end(), reinterpret_cast<const uint8_t*>(&h),
                               reinterpret_cast<const uint8_t*>(&h) + 2);
            }
            else
                p.value.insert(p.value.end(), reinterpret_cast<const uint8_t*>(&f),
                               reinterpret_cast<const uint8_t*>(&f) + 4);
        }
        return p;
    };
    // Built by hand because the lambda stores float bits, while this uniform needs the integer 7.
    // The shader hands it back as 7.0f.
    UniformParameter count;
    count.type = Type::UInt;
    const uint32_t seven = 7;
    count.value.assign(reinterpret_cast<const uint8_t*>(&seven),
                       reinterpret_cast<const uint8_t*>(&seven) + 4);
    kernel.uniforms = {value(Type::Float, {1.5f}),
                       value(Type::Half, {-2.25f}, true),
                       value(Type::Float3, {3.0f, 4.0f, 5.0f}),
                       value(Type::Float, {6.5f}),
                       value(Type::Half2, {0.125f, 1024.0f}, true),
                       value(Type::Float2x3, {7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f}),
                       count,
                       value(Type::Float2, {13.0f, 14.0f})};
    const std::vector<float> expected{1.5f, -2.25f, 3.0f,  4.0f,  5.0f,  6.5f, 0.125f, 1024.0f, 7.0f,
                                      8.0f, 9.0f,   10.0f, 11.0f, 12.0f, 7.0f, 13.0f,  14.0f};

    for (const auto& entry : Corpus::entries())
        if (std::string(entry.name) == "uniform_layout")
            entry.build(kernel.graph);
    kernel.source = ShaderEmission::emit(kernel.graph, 2);
    const std::string spirv = Testing::compileGlsl(kernel.source.text, "comp", "uniform_layout");
    const uint32_t grid = 1;
    kernel.packUniforms(&grid, 1);
    // The packed size must equal the size the emitter reports for the declared block, before any
    // single offset is looked at.
    EXPECT_EQ(kernel.uniformBytes.size(), kernel.source.reflection.uniformBlockSize);

    // The output starts as zeros and no expected value is zero, so a slot left unwritten fails the
    // comparison.
    std::vector<HarnessBuffer> buffers{{0, false, bytesOf(std::vector<float>(expected.size(), 0.0f))},
                                       {16, true, kernel.uniformBytes}};
    Testing::VulkanHarness harness;
    harness.runCompute(spirv, buffers, 1);
    EXPECT_EQ(valuesOf<float>(buffers[0].bytes), expected);
}

TEST(VulkanTest, TexturedQuadMatchesTheGoldenImage)
{
    ShaderGraph graph;
    Corpus::texturedQuad(graph);
    const ShaderSource source = ShaderEmission::emit(graph, 2);
    // The vertices below supply two attributes, position and texture coordinate, so any other
    // count must end the test here.
    ASSERT_EQ(source.vertexLayout.attributes.size(), 2u);

    Testing::RenderRequest request;
    request.vertexSpirv = Testing::compileGlsl(source.text, "vert", "textured_quad", "KESP_VERTEX");
    request.fragmentSpirv = Testing::compileGlsl(source.text, "frag", "textured_quad", "KESP_FRAGMENT");
    request.vertexStride = source.vertexLayout.stride;
    for (uint32_t i = 0; i < source.vertexLayout.attributes.size(); ++i)
    {
        const auto& a = source.vertexLayout.attributes[i];
        request.attributes.push_back({i, a.format + 1, a.offset});
    }
    // Two triangles over the whole target; Vulkan's y axis points down, as texture rows do.
    request.vertices = {-1, -1, 0, 0, 1, -1, 1, 0, 1, 1, 1, 1, -1, -1, 0, 0, 1, 1, 1, 1, -1, 1, 0, 1};
    // Each vertex is four floats, x, y, u and v, which makes the 24 numbers above six vertices.
    request.vertexCount = 6;
    const float tint[4] = {1.0f, 0.5f, 1.0f, 1.0f};
    request.uniforms.assign(reinterpret_cast<const uint8_t*>(tint),
                            reinterpret_cast<const uint8_t*>(tint) + 16);
    // With target and texture both 8 by 8, pixel centres fall on texel centres, so each pixel
    // shows one texel unblended.
    request.width = request.height = request.textureWidth = request.textureHeight = 8;
    // Red grows with x, green with y and blue is a checkerboard, so a flipped, swapped or shifted
    // axis changes the image.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            request.texturePixels.insert(request.texturePixels.end(), {uint8_t(x * 32), uint8_t(y * 32),
                                                                       uint8_t((x ^ y) & 1 ? 255 : 0), 255});

    Testing::VulkanHarness harness;
    const std::vector<uint8_t> pixels = harness.render(request);
    ASSERT_EQ(pixels.size(), request.texturePixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
    {
        // Byte 1 of each pixel is green, which the tint halves: row 3 holds 96 and should come out
        // as 48. The tolerance of 1 allows for rounding in the 8-bit conversions.
        const int expected =
            i % 4 == 1 ? int(std::lround(request.texturePixels[i] * 0.5)) : request.texturePixels[i];
        EXPECT_NEAR(pixels[i], expected, 1) << "byte " << i;
    }
    // A PAM header followed by the raw RGBA bytes, so the golden file opens in ordinary image
    // tools.
    std::string image = "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    image.append(pixels.begin(), pixels.end());
    std::string message;
    EXPECT_TRUE(Testing::matchesGolden("textured_quad.pam", image, message)) << message;
}
} // namespace
} // namespace kesp::GPU
