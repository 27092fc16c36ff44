// Parameter declaration and the uniform layout shared by the packer and the emitted declarations.
#include "kesp/gpu/shader/compute_kernel.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesp::GPU
{
namespace
{
// Checks the uniform layout, the bytes the upload visitor writes, the numbers the build visitor
// hands out and the packing done by a kernel. The visitors are called directly with small
// hand-made parameters, and a minimal kernel covers the packing. Expected offsets and sizes are
// written out as literals, so a change to the type table or the rounding shows up here.
TEST(ShaderVisitorTest, UniformOffsetsFollowTheBlockLayout)
{
    struct Case
    {
        std::vector<ShaderType> types;
        uint32_t target;
        std::vector<uint32_t> offsets;
        uint32_t size;
    };
    // The pair Float, Half shows both layouts. On target 0 the half is aligned to 16 and ends at
    // 18, so the block is 32 bytes; on target 2 it is a float at 4 and the block is 8.
    const Case cases[] = {
        {{Type::Float, Type::Float2, Type::Float3}, 0, {0, 8, 16}, 32},
        {{Type::Float, Type::Half}, 0, {0, 16}, 32},
        {{Type::Float3, Type::Float}, 0, {0, 16}, 32},
        {{Type::Float2x3, Type::Float}, 0, {0, 32}, 48},
        // Outside Metal a half uniform is a 32-bit float and is laid out as one.
        {{Type::Float, Type::Half}, 2, {0, 4}, 8},
        {{Type::Half3, Type::Half}, 1, {0, 16}, 32},
        {{}, 0, {}, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(uniformOffsets(c.types, c.target), c.offsets);
        EXPECT_EQ(uniformBlockSize(c.types, c.target), c.size);
    }
}

// The input holds six tight floats, 2 columns of 3 rows. The zeros expected at positions 3 and 7
// are the padding that fills each column to 16 bytes.
TEST(ShaderVisitorTest, UploadWritesMatrixColumnsIntoTheirOwnSlots)
{
    std::vector<uint8_t> bytes;
    ShaderUploadVisitor upload(bytes);
    ShaderHandle handle;
    const float columns[6] = {1, 2, 3, 4, 5, 6};
    upload.visitUniform("m", Type::Float2x3, handle, columns);
    ASSERT_EQ(bytes.size(), 32u);
    float read[8];
    std::memcpy(read, bytes.data(), 32);
    EXPECT_EQ(std::vector<float>(read, read + 8), (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
}

// -2.5 has an exact half representation, so the widened value can be compared for equality.
TEST(ShaderVisitorTest, UploadWidensHalfValuesOutsideMetal)
{
    const uint16_t half = floatToHalfBits(-2.5f);
    for (const uint32_t target : {0u, 2u})
    {
        std::vector<uint8_t> bytes;
        ShaderUploadVisitor upload(bytes, target);
        ShaderHandle handle;
        upload.visitUniform("h", Type::Half, handle, &half);
        if (target == 0)
        {
            // finish() isn't called, so the size is that of the bare value without end padding.
            ASSERT_EQ(bytes.size(), 2u);
            EXPECT_EQ(bytes[0] | (bytes[1] << 8), half);
        }
        else
        {
            ASSERT_EQ(bytes.size(), 4u);
            float f;
            std::memcpy(&f, bytes.data(), 4);
            EXPECT_EQ(f, -2.5f);
        }
    }
}

// The sampler gets number 2 because it shares the texture lists, while the first buffer starts
// again at 0.
TEST(ShaderVisitorTest, BuildVisitorNumbersResourcesPerList)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle t0, t1, s2, b0;
    // The missing name must leave an empty entry, so that the later names still line up with their
    // numbers.
    visitor.visitTexture2D(nullptr, t0, nullptr, Sampler{0, 1, 0});
    visitor.visitTextureCube("cube", t1, nullptr, Sampler{});
    visitor.visitSampler("shadow", s2, 2, Sampler{});
    visitor.visitUIntBufferRW("out", b0, nullptr);
    EXPECT_EQ(t0.number, 0);
    EXPECT_EQ(t1.number, 1);
    EXPECT_EQ(s2.number, 2);
    EXPECT_EQ(b0.number, 0);
    EXPECT_EQ(g.textureNames, (std::vector<std::string>{"", "cube", "shadow"}));
    EXPECT_EQ(g.textureKinds, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(g.textureAccess, (std::vector<int32_t>{0, 0, 4}));
    // The 2 comes from the compare argument, not from the default Sampler passed beside it.
    EXPECT_EQ(g.textureSamplers[2].compareFunction, 2u);
    EXPECT_EQ(g.bufferAccess[0], 1);
    EXPECT_EQ(g.bufferElementTypes[0], Type::UInt);
}

// The declare flag switches the only parameter off, which gives a kernel without uniforms from the
// same class.
struct OneUniformKernel : ComputeKernel
{
    UniformParameter scale;
    bool declare = true;
    void visitParameters(ShaderVisitor& visitor) override
    {
        if (declare)
            visitor.visitUniform("scale", scale);
    }
    void buildBody() override {}
};

TEST(ShaderVisitorTest, PackUniformsAppendsTheGridWords)
{
    OneUniformKernel kernel;
    kernel.declare = false;
    // With neither uniforms nor grid words, the result is still the kernel's own byte storage, and
    // it stays empty.
    EXPECT_EQ(kernel.packUniforms(nullptr, 0), kernel.uniformBytes.data());
    EXPECT_TRUE(kernel.uniformBytes.empty());

    OneUniformKernel withValue;
    withValue.scale.type = Type::Float3;
    // Three floats are 12 bytes, though the slot in the block takes 16.
    withValue.scale.value.assign(12, 0);
    const uint32_t words[2] = {640, 480};
    withValue.packUniforms(words, 2);
    // The grid words follow the Float3 slot at byte 16 and end at 24, which is padded to 32.
    ASSERT_EQ(withValue.uniformBytes.size(), 32u);
    uint32_t read[2];
    std::memcpy(read, withValue.uniformBytes.data() + 16, 8);
    EXPECT_EQ(read[0], 640u);
    EXPECT_EQ(read[1], 480u);
}
} // namespace
} // namespace kesp::GPU
