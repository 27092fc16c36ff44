// GPU timestamps: raw samples to intervals, the even split of overlapping passes, and labelled passes of
// real frames on lavapipe.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/gpu_timestamps.h"
#include "kesp/gpu/testing/precompiled_programs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;
using detail::Interval;

// Two table-driven tests feed plain numbers to detail::passIntervals and detail::attributeTime and
// need no device; the fixture's tests open real frames on one. The interval lists that the first
// function returns, one per pass, have the shape the second takes. In the frame tests the braces
// matter: a frame ends when its scope closes, and only then are timings or buffer contents read.
TEST(GpuTimestampIntervalsTest, SamplesBecomeIntervalsFromTheEarliestStart)
{
    // A start of 0 or an end of all ones leaves the pass without intervals, while either value in
    // the middle only loses the split into stages.
    constexpr uint64_t unset = 0, ones = ~uint64_t(0);
    struct Case
    {
        const char* name;
        // In time order: pass start, end of the first stage, start of the second, pass end. With
        // {100, 110, 120, 140} at 0.5 ms, 110 becomes (110 - 100) x 0.5 = 5, 120 becomes 10 and
        // 140 becomes 20.
        std::vector<std::array<uint64_t, 4>> samples;
        std::vector<std::vector<Interval>> expected; // at 0.5 ms per tick
    };
    // All passes share one origin. In the last row it is 80, so the first pass runs from (100 -
    // 80) x 0.5 = 10 to 30 although it is listed first.
    const Case cases[] = {
        {"start and end only", {{100, unset, unset, 140}}, {{{0, 20}}}},
        {"both stages within the pass", {{100, 110, 120, 140}}, {{{0, 5}, {10, 20}}}},
        {"a middle sample outside", {{100, 150, 120, 140}}, {{{0, 20}}}},
        {"an all-ones middle sample", {{100, ones, 120, 140}}, {{{0, 20}}}},
        {"no start", {{unset, 110, 120, 140}}, {{}}},
        {"an all-ones end", {{100, 110, 120, ones}}, {{}}},
        {"end before start", {{140, unset, unset, 100}}, {{}}},
        {"origin from the earliest pass", {{100, unset, unset, 140}, {80, unset, unset, 90}}, {{{10, 30}}, {{0, 5}}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::passIntervals(c.samples, 0.5), c.expected);
    }
}

TEST(GpuTimestampAttributionTest, OverlapsAreSplitEvenlyAmongRunningPasses)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<Interval>> intervals;
        // The span runs from a pass's first start to its last end, gaps included, so it can exceed
        // the attributed time even when nothing overlaps.
        std::vector<std::pair<double, double>> expected; // {attributed, span}
    };
    // Each moment is divided by the number of passes running in it. For two stages beside a long
    // pass, 0 to 1 and 3 to 4 are halved and 1 to 3 goes wholly to the long one: 0.5 + 0.5 = 1
    // against 0.5 + 2 + 0.5 = 3.
    const Case cases[] = {
        {"one pass", {{{0, 4}}}, {{4, 4}}},
        {"two overlapping", {{{0, 4}}, {{2, 6}}}, {{3, 4}, {3, 4}}},
        {"one inside another", {{{0, 10}}, {{2, 4}}}, {{9, 10}, {1, 2}}},
        {"two stages beside a long pass", {{{0, 1}, {3, 4}}, {{0, 4}}}, {{1, 4}, {3, 4}}},
        {"touching intervals of one pass", {{{0, 2}, {2, 4}}}, {{4, 4}}},
        {"a pass without intervals", {{}, {{1, 3}}}, {{0, 0}, {2, 2}}},
        {"three at once, then one", {{{0, 3}}, {{0, 3}}, {{0, 6}}}, {{1, 3}, {1, 3}, {4, 6}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto times = detail::attributeTime(c.intervals);
        // Stops here on a mismatch, since the loop indexes both lists by the same i.
        ASSERT_EQ(times.size(), c.expected.size());
        for (size_t i = 0; i < times.size(); ++i)
        {
            EXPECT_DOUBLE_EQ(times[i].first, c.expected[i].first) << "pass " << i;
            EXPECT_DOUBLE_EQ(times[i].second, c.expected[i].second) << "pass " << i;
        }
    }
}

class GpuTimestampsTest : public GpuTest
{
protected:
    Texture target()
    {
        TextureDescriptor d;
        d.width = d.height = 4;
        d.renderTarget = true;
        return Texture(device, d, nullptr);
    }
};

TEST_F(GpuTimestampsTest, LabelledPassesOfOutermostFramesAreTimed)
{
    Texture outerTarget = target(), innerTarget = target();
    uint64_t timedFrame = 0;
    {
        Frame frame(device, OffscreenTarget{outerTarget, {}, {}}, 1.0f);
        // Taken while the outer frame is open, before the inner and the next frame begin.
        timedFrame = device.frameIndex;
        RenderPassDescriptor d;
        d.timestampLabel = "draw";
        frame.beginRenderPass(d);
        frame.beginRenderPass({}); // no label: not timed
        {
            // An inner frame's labelled pass is not timed, and the outer frame's slot carries on after it.
            Frame inner(device, OffscreenTarget{innerTarget, {}, {}}, 1.0f);
            RenderPassDescriptor innerPass;
            innerPass.timestampLabel = "inner";
            inner.beginRenderPass(innerPass);
        }
        frame.beginComputePass("kernel");
    }
    ASSERT_TRUE(device.timestamps.isAvailable());
    // Offscreen frames wait for their work, so the next outermost frame reads the samples back.
    { Frame next(device, OffscreenTarget{}, 1.0f); }
    const GpuTimestamps& t = device.timestamps;
    EXPECT_EQ(t.resultFrame, timedFrame);
    ASSERT_EQ(t.results.size(), 2u);
    EXPECT_EQ(t.results[0].label, "draw");
    EXPECT_EQ(t.results[1].label, "kernel");
    double attributed = 0;
    for (const auto& r : t.results)
    {
        EXPECT_GE(r.attributedMs, 0);
        // A pass that runs alone has equal span and attributed time, so the margin absorbs
        // rounding.
        EXPECT_GE(r.spanMs + 1e-9, r.attributedMs) << r.label;
        // Attributed times can be summed against the frame, spans cannot: passes over 0 to 4 and 2
        // to 6 have spans adding up to 8, but shares adding up to 6.
        attributed += r.attributedMs;
    }
    EXPECT_GT(t.frameGpuMs, 0);
    EXPECT_LE(attributed, t.frameGpuMs + 1e-9); // the passes ran inside the frame
}

TEST_F(GpuTimestampsTest, DispatchesAfterAnInnerFrameStillLand)
{
    // An inner frame begun while a compute pass is open must leave the pass's command buffer unsubmitted.
    Testing::GroupIdKernel kernel;
    kernel.buildKernel();
    ASSERT_TRUE(kernel.pipeline(device, {{"bias", OverrideValue::unsignedInteger(3)}}));
    // Zeros differ from the expected 3s, so a dispatch that never ran cannot pass.
    const uint32_t initial[4] = {0, 0, 0, 0};
    Buffer out(device, initial, sizeof initial);
    kernel.out.buffer = out;
    Texture innerTarget = target();
    {
        Frame frame(device, OffscreenTarget{}, 1.0f);
        // Held in a variable declared after the frame, so the pass stays open across the inner
        // frame and is destroyed before its own frame.
        auto pass = frame.beginComputePass();
        pass.setPipeline(*kernel.current());
        ComputeBindVisitor bind(pass);
        kernel.visitParameters(bind);
        {
            Frame inner(device, OffscreenTarget{innerTarget, {}, {}}, 1.0f);
            inner.beginRenderPass({});
        }
        // Pipeline and bindings were set before the inner frame and are not set again, so the
        // dispatch also relies on them surviving it.
        const uint32_t grid[1] = {4};
        const uint8_t* bytes = kernel.packUniforms(grid, 1);
        pass.setBytes(bytes, int64_t(kernel.uniformBytes.size()), 0);
        pass.dispatch(4);
    }
    uint32_t values[4];
    std::memcpy(values, out.contents(), sizeof values);
    EXPECT_EQ(std::vector<uint32_t>(values, values + 4), (std::vector<uint32_t>{3, 3, 3, 3}));
}
} // namespace
} // namespace kesp::GPU
