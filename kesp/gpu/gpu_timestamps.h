// GPU timestamps of labelled passes: a render or compute pass opened with a label in an outermost frame is
// timed when the device can write timestamps; a few frames later, once the GPU has finished that frame,
// the device's `timestamps` hold per pass its label, its span and its share of the frame's GPU time.
//
//   RenderPassDescriptor d;
//   d.timestampLabel = "ui";
//   ... frames later:
//   for (const auto& r : Device::shared().timestamps.results) log(r.label, ": ", r.attributedMs, " ms");
//
// Timing never waits for the GPU: a frame whose slot has not been read back yet is simply not timed. Used
// on the drawing thread; failures mean no timing, never a log line.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesp::GPU
{
struct GpuTimestampResult
{
    std::string label;
    double attributedMs = 0; // the pass's share of the time it ran, overlaps split evenly
    double spanMs = 0;       // from its first start to its last end
};

class GpuTimestamps
{
public:
    struct Native;

    static constexpr int slotCount = 4;       // frames in flight that can be timed
    static constexpr int passesPerFrame = 128; // timed passes per frame, four samples each

    // Per timed pass of the last resolved frame, in pass order.
    std::vector<GpuTimestampResult> results;
    double frameGpuMs = 0;  // the GPU time of that frame's command buffers
    uint64_t resultFrame = 0; // its frame index; readers compare it to see new results

    bool isAvailable() const;

    // ---- Frame and pass hooks (kesp/gpu only) ----
    // An outermost frame begins: read back finished slots, then take the frame's slot if it is free.
    void beginFrame(uint64_t frameIndex, void* commandBuffer);
    // The frame's last command buffer is about to be submitted: its end sample.
    void endFrame(void* commandBuffer);
    // It was submitted as `serial` (0: the submission failed).
    void closeFrame(uint64_t serial);
    // The query index of the first sample of a newly timed pass (4i), or -1 when the pass is not timed.
    int32_t beginTimedPass(const std::string& label);
    // Writes sample `query` into the current slot's pool, at the top or the bottom of the pipeline.
    void writeSample(void* commandBuffer, int32_t query, bool top);

    int32_t currentSlot = -1;
    int32_t passesThisFrame = 0;

    struct Slot
    {
        std::vector<std::string> labels;
        uint64_t frameIndex = 0;
        int32_t passCount = 0;
        bool pending = false;
        uint64_t serial = 0;
    };
    std::array<Slot, slotCount> slots;

    std::shared_ptr<Native> native;

private:
    void resolve(uint64_t completedSerial);
};

namespace detail
{
using Interval = std::pair<double, double>;
// A pass's intervals in milliseconds from its four raw samples (0 or all ones: not written): [s0, s1] and
// [s2, s3] when both middle samples lie within [s0, s3], else [s0, s3]; none without valid s0 <= s3.
std::vector<std::vector<Interval>> passIntervals(const std::vector<std::array<uint64_t, 4>>& samples, double msPerTick);
// Per pass {attributedMs, spanMs}: between consecutive interval bounds the elapsed time is split evenly
// among the passes running then; the span runs from a pass's earliest start to its latest end.
std::vector<std::pair<double, double>> attributeTime(const std::vector<std::vector<Interval>>& intervals);
} // namespace detail
} // namespace kesp::GPU
