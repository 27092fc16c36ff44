// The GPU prefix sum on lavapipe against std::exclusive_scan: every level count, wrapping sums, and the
// counts it leaves at zero.
#include "kesp/svg/gpuwidgets/prefix_sum.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

namespace kesp::GPUWidgets
{
namespace
{
using GPU::Testing::GpuTest;

// Keeps one PrefixSum for all scans of a test, so later scans meet the level buffers and counters
// that earlier ones left.
class PrefixSumTest : public GpuTest
{
protected:
    // Runs the scan over the first n of `counts` (the buffers hold `counts.size()` words) and reads back.
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> scan(const std::vector<uint32_t>& counts,
                                                                 int32_t n)
    {
        const int64_t bytes = int64_t(counts.size()) * 4;
        GPU::Buffer countBuffer(device, counts.data(), bytes);
        // A marker fill shows which offsets the scan never wrote.
        std::vector<uint32_t> marked(counts.size(), 0xdeadbeefu);
        GPU::Buffer offsetBuffer(device, marked.data(), bytes);
        {
            // The inner scope ends the pass and the frame before the buffers are read back.
            GPU::Frame frame(device, GPU::OffscreenTarget{}, 1.0f);
            auto pass = frame.beginComputePass();
            prefixSum.run(pass, countBuffer, offsetBuffer, n);
            // Taken from the pass itself, as an independent check on the count PrefixSum keeps.
            dispatches = pass.dispatchCount();
        }
        std::vector<uint32_t> offsets(counts.size()), after(counts.size());
        std::memcpy(offsets.data(), offsetBuffer.contents(), size_t(bytes));
        std::memcpy(after.data(), countBuffer.contents(), size_t(bytes));
        return {offsets, after};
    }

    PrefixSum prefixSum;
    int32_t dispatches = 0;
};

TEST_F(PrefixSumTest, OffsetsAreExclusiveSumsAtEveryLevelCount)
{
    struct Case
    {
        const char* name;
        int32_t n;
        int32_t levels;
        int32_t dispatches;
        uint32_t maxCount;
    };
    // Dispatches are 2 × levels − 1: a scan for each level and an add for each but the top.
    // 1,048,577 is 1,024 × 1,024 + 1, the smallest n that needs three levels. The last case
    // follows the largest, so it runs with level buffers bigger than it needs.
    const Case cases[] = {
        {"one element", 1, 1, 1, 9},
        {"one full group", 1024, 1, 1, 9},
        {"one past a group", 1025, 2, 3, 9},
        {"three levels", 1048577, 3, 5, 3},
        {"wrapping sums", 3000, 2, 3, 0xffffffffu},
    };
    // A fixed seed makes every run use the same counts.
    std::mt19937 random(7);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Five spare words past n reveal writes beyond the end.
        std::vector<uint32_t> counts(size_t(c.n) + 5);
        std::uniform_int_distribution<uint32_t> value(0, c.maxCount);
        for (auto& v : counts)
            v = value(random);
        const auto [offsets, after] = scan(counts, c.n);
        std::vector<uint32_t> expected(size_t(c.n));
        // The 0u start keeps the reference sum in 32 bits, so it wraps just as the kernels do.
        std::exclusive_scan(counts.begin(), counts.begin() + c.n, expected.begin(), 0u);
        // Asserting stops at the first mismatch instead of reporting up to a million.
        for (int32_t i = 0; i < c.n; ++i)
            ASSERT_EQ(offsets[size_t(i)], expected[size_t(i)]) << "element " << i;
        for (int32_t i = 0; i < c.n; ++i)
            ASSERT_EQ(after[size_t(i)], 0u) << "count " << i << " was left";
        for (size_t i = size_t(c.n); i < counts.size(); ++i) // beyond n nothing is touched
        {
            EXPECT_EQ(after[i], counts[i]);
            EXPECT_EQ(offsets[i], 0xdeadbeefu);
        }
        EXPECT_EQ(prefixSum.levelCount, c.levels);
        EXPECT_EQ(prefixSum.dispatchCount, c.dispatches);
        EXPECT_EQ(dispatches, c.dispatches);
    }
}

TEST_F(PrefixSumTest, AllOnesCountUpAndNothingRunsForNoElements)
{
    // 5,000 ones make five groups on two levels. Element 4,999 is number 903 of group 4, so its
    // offset is 4,096 + 903.
    const std::vector<uint32_t> ones(5000, 1);
    const auto [offsets, after] = scan(ones, 5000);
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(offsets[i], i);

    // The earlier scan left two levels recorded, so the zero expected below also shows that an
    // empty run resets the counter.
    const auto [untouched, counts] = scan(ones, 0);
    EXPECT_EQ(untouched[0], 0xdeadbeefu);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(prefixSum.levelCount, 0);
    EXPECT_EQ(dispatches, 0);
}
} // namespace
} // namespace kesp::GPUWidgets
