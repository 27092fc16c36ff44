// The device's answers and the format and sampler tables, on lavapipe.
#include "kesp/gpu/buffer.h"
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/pipeline.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"
#include "kesp/gpu/shader_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;
using P = PixelFormat;

// Checks the row arithmetic at its edges: widths and heights that don't fill a block, plain
// formats that count single pixels, and a value past the table.
TEST(PixelFormatTest, RowSizesCountBlocksForCompressedFormats)
{
    struct Case
    {
        PixelFormat format;
        int32_t width, height;
        int64_t row;
        int32_t rows;
    };
    // BC1_RGBA at width 5 takes (5 + 3) / 4 = 2 blocks of 8 bytes, so 16; BC7_RGBAUnorm at height
    // 9 takes (9 + 3) / 4 = 3 block rows. The value 49 lies just past the last enumerator: its row
    // size is 0, but its height still counts as plain rows.
    const Case cases[] = {
        {P::BC1_RGBA, 5, 1, 16, 1},  {P::RGBA16Float, 5, 3, 40, 3}, {P::BC3_RGBA, 8, 1, 32, 1},
        {P::R8Unorm, 3, 7, 3, 7},    {P::BC7_RGBAUnorm, 4, 9, 16, 3}, {PixelFormat(49), 5, 5, 0, 5},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.format));
        EXPECT_EQ(bytesPerRow(c.format, c.width), c.row);
        EXPECT_EQ(blockRows(c.format, c.height), c.rows);
    }
    EXPECT_FALSE(isRenderable(P::RGB9E5Float));
    EXPECT_FALSE(isRenderable(P::BC4_RUnorm));
    // Only the named exceptions are refused, so a value past the table still answers true.
    EXPECT_TRUE(isRenderable(PixelFormat(60)));
    // These two formats are neighbours in the enum, so the pair pins where the compressed sRGB
    // formats end.
    EXPECT_TRUE(isSRGB(P::BC7_RGBAUnorm_sRGB));
    EXPECT_FALSE(isSRGB(P::BC4_RUnorm));
}

TEST(SamplerTest, EverySamplerMapsToOneOfEightStates)
{
    struct Case
    {
        Sampler sampler;
        int state;
    };
    // A first value of 0 with a second of 1 gives 1 + 2 = 3, and a third of 1 adds 4. The values
    // 7, 2, 2 match none of the conditions and land on state 0 instead of indexing past the eight
    // states.
    const Case cases[] = {{{0, 1, 0}, 3}, {{1, 0, 1}, 4}, {{7, 2, 2}, 0}, {{0, 1, 1}, 7}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sampler.filter << " " << c.sampler.addressMode << " "
                                        << c.sampler.compareFunction);
        EXPECT_EQ(samplerStateIndex(c.sampler), c.state);
    }
}

class DeviceTest : public GpuTest
{
};

TEST_F(DeviceTest, AnswersTheCapabilitiesOfLavapipe)
{
    EXPECT_TRUE(device.supportsTextureSampleCount(1));
    EXPECT_TRUE(device.supportsTextureSampleCount(4));
    // Vulkan sample counts are powers of two, so 3 can't be supported on any device.
    EXPECT_FALSE(device.supportsTextureSampleCount(3));
    EXPECT_TRUE(device.supportsComputeWrite(P::R8Unorm));
    EXPECT_FALSE(device.supportsComputeWrite(P::BGRA8Unorm));
    EXPECT_FALSE(device.supportsComputeWrite(P::RGBA8Unorm_sRGB));
    EXPECT_FALSE(device.supportsComputeReadWrite(P::RG16Float));
    EXPECT_TRUE(device.supportsComputeReadWrite(P::R32Float));
    EXPECT_FALSE(device.supportsHalfSimdMatrix());
    // These bounds equal the minimums Vulkan requires for compute shared memory and 2D image size.
    EXPECT_GE(device.maxThreadgroupMemory(), 16384u);
    EXPECT_GE(device.maxTextureSize(), 4096);
}

TEST_F(DeviceTest, UploadRingOffsetsAndChunks)
{
    UploadRing ring(0);
    std::vector<uint8_t> bytes(300000, 7);
    Frame frame(device, OffscreenTarget{}, 1.0f);
    const BufferSlice a = ring.upload(bytes.data(), 10);
    const BufferSlice b = ring.upload(bytes.data(), 300);
    const BufferSlice c = ring.upload(bytes.data(), 1);
    // Slices start at multiples of 256: b ends at 256 + 300 = 556, so c moves up to 768.
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(b.offset, 256);
    EXPECT_EQ(c.offset, 768);
    EXPECT_EQ(b.size, 300);
    EXPECT_EQ(a.buffer->size(), 65536);
    EXPECT_EQ(static_cast<const uint8_t*>(b.buffer->contents())[256 + 299], 7);

    UploadRing big(0);
    const BufferSlice first = big.upload(bytes.data(), 200000);
    const BufferSlice second = big.upload(bytes.data(), 100000);
    // 200000 bytes outgrow the 65536 of a first chunk, which doubles to 262144. The next slice
    // would start at 200192 and end at 300192, past that chunk, so it opens a new one of twice the
    // size at offset 0.
    EXPECT_EQ(first.buffer->size(), 262144);
    EXPECT_EQ(second.buffer->size(), 524288);
    EXPECT_EQ(second.offset, 0);
    // A null source yields an empty slice, still placed at the next aligned position: 100000
    // rounds up to 391 * 256 = 100096.
    const BufferSlice empty = big.upload(nullptr, 5);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.offset, 100096);
}

TEST_F(DeviceTest, BufferWriteStopsAtTheEnd)
{
    Buffer buffer(device, nullptr, 16);
    const uint32_t words[4] = {1, 2, 3, 4};
    // Only 4 of the 16 bytes fit behind offset 12, so the first word, 1, becomes the last word of
    // the buffer. The words before it keep the zeros of a buffer made without data.
    buffer.write(words, 16, 12);
    buffer.write(words, 16, 16); // at the end: nothing
    uint32_t read[4];
    std::memcpy(read, buffer.contents(), 16);
    EXPECT_EQ(read[0], 0u);
    EXPECT_EQ(read[3], 1u);
    EXPECT_FALSE(Buffer(device, nullptr, 0).isValid());
}

TEST_F(DeviceTest, ComputeReductionBindsBuffersAndBytesByTheirSlots)
{
    ShaderGraph graph;
    for (const auto& entry : Corpus::entries())
        if (std::string(entry.name) == "reduction")
            entry.build(graph);
    const ShaderSource source = ShaderEmission::emit(graph, 2);
    ShaderLibrary library(device, source);
    ASSERT_TRUE(library.isValid());
    ComputePipeline pipeline(device, library);
    ASSERT_TRUE(pipeline.isValid());
    EXPECT_GT(pipeline.threadExecutionWidth(), 0);

    std::vector<float> values(256);
    // Whole numbers from -11 to 11 keep every float sum exact, so the results can be compared for
    // equality.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(int(i * 7 % 23) - 11);
    Buffer input(device, values.data(), int64_t(values.size() * 4));
    Buffer sums(device, nullptr, 16);
    const uint32_t count = 256;
    {
        Frame frame(device, OffscreenTarget{}, 1.0f);
        auto pass = frame.beginComputePass();
        pass.setPipeline(pipeline);
        pass.setBuffer(input, 0);
        pass.setBuffer(sums, 1);
        // Bytes have their own slot numbers: slot 0 here doesn't replace the input bound as buffer
        // 0.
        pass.setBytes(&count, 4, 0);
        pass.dispatch(256);
        EXPECT_EQ(pass.dispatchCount(), 1);
        EXPECT_EQ(pass.pipelineChangeCount(), 1);
    }
    // The pass and then the frame have been destroyed by now; the sums are read only after that
    // scope closes.
    float results[4];
    std::memcpy(results, sums.contents(), 16);
    for (size_t group = 0; group < 4; ++group)
    {
        float expected = 0.0f;
        for (size_t i = 0; i < 64; ++i)
            expected += values[group * 64 + i];
        EXPECT_EQ(results[group], expected) << "group " << group;
    }
}
TEST_F(DeviceTest, StorageSlicesAtUnalignedOffsetsAreRefusedAndTheirDispatchesSkipped)
{
    ShaderGraph graph;
    for (const auto& entry : Corpus::entries())
        if (std::string(entry.name) == "reduction")
            entry.build(graph);
    ShaderLibrary library(device, ShaderEmission::emit(graph, 2));
    ComputePipeline pipeline(device, library);
    ASSERT_TRUE(pipeline.isValid());

    // 64 leading floats, then 256 summed by four groups of 64.
    std::vector<float> values(320);
    // The leading 1000s expose a wrong offset: the first group sums to 127 from byte 256, but to
    // 64000 from the start.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i < 64 ? 1000.0f : float(i % 5);
    Buffer input(device, values.data(), int64_t(values.size() * 4));
    const uint32_t count = 256;
    struct Case
    {
        int64_t offset;
        bool bound;
    };
    // The first three offsets aren't multiples of 16; 256 is, and it skips exactly the 64 leading
    // floats of 4 bytes.
    const Case cases[] = {{4, false}, {18, false}, {100, false}, {256, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.offset);
        // The real sums can't be negative, so a remaining -1 proves that no dispatch wrote there.
        const float untouched[4] = {-1, -1, -1, -1};
        Buffer sums(device, untouched, 16);
        const size_t linesBefore = logLines().size();
        {
            Frame frame(device, OffscreenTarget{}, 1.0f);
            auto pass = frame.beginComputePass();
            pass.setPipeline(pipeline);
            // A valid buffer is bound first, so a refused slice must also stop the dispatch from
            // running with this earlier binding.
            pass.setBuffer(input, 0);
            pass.setBuffer(BufferSlice{&input, c.offset, int64_t(values.size() * 4) - c.offset}, 0);
            pass.setBuffer(sums, 1);
            pass.setBytes(&count, 4, 0);
            pass.dispatch(256);
            EXPECT_EQ(pass.dispatchCount(), c.bound ? 1 : 0);
        }
        const auto lines = logLines();
        if (c.bound)
        {
            EXPECT_EQ(lines.size(), linesBefore);
        }
        else
        {
            // The refusal logs one line and the skipped dispatch adds none. Asserting the count
            // first also keeps back() off an empty log.
            ASSERT_EQ(lines.size(), linesBefore + 1);
            EXPECT_NE(lines.back().find("offset " + std::to_string(c.offset) + " cannot be bound"), std::string::npos)
                << lines.back();
            EXPECT_NE(lines.back().find("multiples of 16 bytes"), std::string::npos) << lines.back();
        }
        float results[4];
        std::memcpy(results, sums.contents(), 16);
        for (size_t group = 0; group < 4; ++group)
        {
            float expected = -1.0f;
            if (c.bound)
            {
                expected = 0.0f;
                for (size_t i = 0; i < 64; ++i)
                    expected += values[64 + group * 64 + i];
            }
            EXPECT_EQ(results[group], expected) << "group " << group;
        }
    }
}
} // namespace
} // namespace kesp::GPU
