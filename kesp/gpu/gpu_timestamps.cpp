/*
 * Measures passes with timestamp queries and turns the raw ticks into milliseconds some frames
 * later. The calls run in the order beginFrame, beginTimedPass and writeSample for each pass,
 * endFrame, then closeFrame, which marks the slot pending under its submission serial. A later
 * beginFrame resolves slots whose serial has completed: samples become intervals in passIntervals,
 * and attributeTime turns those into the published results. The shared state is currentSlot; while
 * it is -1 the other hooks do nothing, so an untimed frame can call them all the same.
 */
#include "kesp/gpu/gpu_timestamps.h"

#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
#include <limits>

namespace kesp::GPU
{
namespace
{
// A command buffer is a dispatchable handle, which is a pointer, so it can travel as void* and
// keep Vulkan types out of the public header.
VkCommandBuffer commands(void* commandBuffer)
{
    return static_cast<VkCommandBuffer>(commandBuffer);
}

// Made once, on the first timed frame; any failure leaves timing off for the life of the process.
void initialise(GpuTimestamps::Native& n)
{
    // Set before the checks, so that an early return also counts as done and is not retried each
    // frame.
    n.initialised = true;
    const auto& d = n.device;
    if (!d || !d->isValid() || !d->properties.limits.timestampComputeAndGraphics ||
        d->properties.limits.timestampPeriod <= 0)
        return;
    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &familyCount, families.data());
    // Zero valid bits means that this queue family cannot write timestamps.
    const uint32_t bits = d->family < familyCount ? families[d->family].timestampValidBits : 0;
    if (bits == 0)
        return;
    // Shifting a 64-bit value by 64 is undefined, so full width has its own case. With 36 valid
    // bits the mask is 2^36 - 1.
    n.validMask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    // timestampPeriod is in nanoseconds per tick: a period of 10 gives 0.00001 ms.
    n.msPerTick = double(d->properties.limits.timestampPeriod) * 1e-6;
    // If one creation fails, the pools made so far stay in the array for the destructor, and
    // `available` remains false.
    for (VkQueryPool& pool : n.pools)
    {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = GpuTimestamps::Native::queryCount;
        if (vkCreateQueryPool(d->device, &info, nullptr, &pool) != VK_SUCCESS)
            return;
    }
    n.available = true;
}

// Raw samples of the pool into values[0, count); a query the GPU never wrote reads 0, which counts as
// invalid. Read into the stack: every frame reads its start and end.
void readSamples(const GpuTimestamps::Native& n, VkQueryPool pool, uint32_t first, uint32_t count, uint64_t* values)
{
    // Clamps the range to the pool, which also keeps the read within the stack array; a `first`
    // past the end gives a count of 0.
    count = std::min(count, GpuTimestamps::Native::queryCount - std::min(first, GpuTimestamps::Native::queryCount));
    std::fill(values, values + count, 0);
    if (count == 0)
        return;
    std::array<uint64_t, 2 * GpuTimestamps::Native::queryCount> pairs{};
    // Each query yields 16 bytes, its value and then its availability. Without the wait flag the
    // call returns at once, and VK_NOT_READY is accepted because the queries that are ready have
    // still been written.
    const VkResult r = vkGetQueryPoolResults(n.device->device, pool, first, count, size_t(count) * 16, pairs.data(), 16,
                                             VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (r != VK_SUCCESS && r != VK_NOT_READY)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (pairs[2 * i + 1] != 0)
            values[i] = pairs[2 * i] & n.validMask;
}

bool validSample(uint64_t raw)
{
    return raw != 0 && raw != ~uint64_t(0);
}
} // namespace

GpuTimestamps::Native::~Native()
{
    // Entries are null when timing was never initialised or stopped partway.
    for (VkQueryPool pool : pools)
        if (pool)
            vkDestroyQueryPool(device->device, pool, nullptr);
}

// Stays false until beginFrame has first found a free slot and run initialise.
bool GpuTimestamps::isAvailable() const
{
    return native && native->available;
}

void GpuTimestamps::beginFrame(uint64_t frameIndex, void* commandBuffer)
{
    // Cleared first, so that each early return below leaves this frame untimed instead of writing
    // into an earlier frame's slot.
    currentSlot = -1;
    passesThisFrame = 0;
    if (!native || !native->device || !native->device->isValid())
        return;
    // Resolving comes before the slot is tested, so a slot that has just finished can be reused at
    // once. Frame 9 takes slot 9 % 4 = 1, last used by frame 5.
    resolve(native->device->completedSerial());
    const int index = int(frameIndex % slotCount);
    Slot& slot = slots[size_t(index)];
    if (slot.pending)
        return;
    if (!native->initialised)
        initialise(*native);
    if (!native->available || !commandBuffer)
        return;
    currentSlot = index;
    slot.frameIndex = frameIndex;
    slot.passCount = 0;
    slot.labels.clear();
    slot.serial = 0;
    VkQueryPool pool = native->pools[size_t(index)];
    // Queries must be reset before they are written again, and Vulkan allows the reset only
    // outside a render pass, so this has to run before the frame's first pass.
    vkCmdResetQueryPool(commands(commandBuffer), pool, 0, Native::queryCount);
    vkCmdWriteTimestamp(commands(commandBuffer), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, Native::frameStartQuery);
}

void GpuTimestamps::endFrame(void* commandBuffer)
{
    if (currentSlot < 0 || !commandBuffer)
        return;
    // The bottom-of-pipe stage records the time once the commands before it have finished. The
    // slot stays current, since its serial is known only after submission.
    vkCmdWriteTimestamp(commands(commandBuffer), VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        native->pools[size_t(currentSlot)], Native::frameStartQuery + 1);
}

void GpuTimestamps::closeFrame(uint64_t serial)
{
    if (currentSlot < 0)
        return;
    Slot& slot = slots[size_t(currentSlot)];
    slot.passCount = passesThisFrame;
    slot.serial = serial;
    // A failed submission owes no samples; its slot is resolved (empty) at the next frame.
    slot.pending = true;
    currentSlot = -1;
}

int32_t GpuTimestamps::beginTimedPass(const std::string& label)
{
    if (currentSlot < 0 || label.empty() || !isAvailable() || passesThisFrame >= passesPerFrame)
        return -1;
    // Pass i owns queries 4i to 4i + 3: the third pass gets 8 to 11, and the last of 128 gets 508
    // to 511.
    const int32_t index = passesThisFrame++;
    Slot& slot = slots[size_t(currentSlot)];
    slot.labels.resize(size_t(index) + 1);
    slot.labels[size_t(index)] = label;
    return 4 * index;
}

void GpuTimestamps::writeSample(void* commandBuffer, int32_t query, bool top)
{
    // A negative query is beginTimedPass's answer for an untimed pass, so callers may pass it on
    // unchecked.
    if (currentSlot < 0 || query < 0 || !commandBuffer)
        return;
    vkCmdWriteTimestamp(commands(commandBuffer),
                        top ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        native->pools[size_t(currentSlot)], uint32_t(query));
}

void GpuTimestamps::resolve(uint64_t completedSerial)
{
    for (size_t s = 0; s < slots.size(); ++s)
    {
        Slot& slot = slots[s];
        // Serial 0 marks a failed submission, which has nothing to wait for and is resolved at
        // once.
        if (!slot.pending || (slot.serial != 0 && slot.serial > completedSerial))
            continue;
        std::vector<std::array<uint64_t, 4>> samples(size_t(slot.passCount), {0, 0, 0, 0});
        double frameMs = 0;
        // After a failed submission the samples stay zero, so its passes are published with their
        // labels and 0 ms.
        if (slot.serial != 0)
        {
            static_assert(sizeof(std::array<uint64_t, 4>) == 4 * sizeof(uint64_t));
            // The arrays lie back to back without padding, so one read fills them all: three
            // passes take queries 0 to 11.
            if (!samples.empty())
                readSamples(*native, native->pools[s], 0, uint32_t(4 * samples.size()), samples.front().data());
            uint64_t frame[2];
            readSamples(*native, native->pools[s], Native::frameStartQuery, 2, frame);
            if (validSample(frame[0]) && validSample(frame[1]) && frame[1] > frame[0])
                frameMs = double(frame[1] - frame[0]) * native->msPerTick;
        }
        // Freed before the age test, so that a slot with outdated results can be used again too.
        slot.pending = false;
        // Slots are visited by index, not by age. If frame 8 (slot 0) and frame 7 (slot 3) are
        // both ready, 8 is published first and 7 must not replace it.
        if (slot.frameIndex < resultFrame)
            continue;
        const auto intervals = detail::passIntervals(samples, native->msPerTick);
        const auto times = detail::attributeTime(intervals);
        results.clear();
        for (size_t i = 0; i < times.size(); ++i)
            results.push_back({i < slot.labels.size() ? slot.labels[i] : std::string(), times[i].first,
                               times[i].second});
        resultFrame = slot.frameIndex;
        frameGpuMs = frameMs;
    }
}

namespace detail
{
std::vector<std::vector<Interval>> passIntervals(const std::vector<std::array<uint64_t, 4>>& samples, double msPerTick)
{
    // Times count from the earliest valid start, which keeps the doubles small and precise. Every
    // sample converted below is at or after its pass's start, so the unsigned subtraction cannot
    // wrap.
    uint64_t origin = std::numeric_limits<uint64_t>::max();
    for (const auto& s : samples)
        if (validSample(s[0]))
            origin = std::min(origin, s[0]);
    std::vector<std::vector<Interval>> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto& s = samples[i];
        // A skipped pass keeps an empty list, so indices still match the slot's labels.
        if (!validSample(s[0]) || !validSample(s[3]) || s[3] < s[0])
            continue;
        auto at = [&](uint64_t raw) { return double(raw - origin) * msPerTick; };
        auto within = [&](uint64_t raw) { return validSample(raw) && raw >= s[0] && raw <= s[3]; };
        std::vector<Interval> candidates;
        // At 0.01 ms per tick, {100, 150, 180, 250} gives 0 to 0.5 and 0.8 to 1.5 ms; with the
        // second sample missing it gives 0 to 1.5.
        if (within(s[1]) && within(s[2]))
            candidates = {{at(s[0]), at(s[1])}, {at(s[2]), at(s[3])}};
        else
            candidates = {{at(s[0]), at(s[3])}};
        for (const auto& c : candidates)
            if (c.first <= c.second)
                out[i].push_back(c);
    }
    return out;
}

// Sweeps over the sorted interval bounds. With A at 0 to 4 and B at 2 to 6, A gets 2 alone plus
// half of the shared 2, so 3, and so does B; both spans are 4.
std::vector<std::pair<double, double>> attributeTime(const std::vector<std::vector<Interval>>& intervals)
{
    std::vector<std::pair<double, double>> out(intervals.size(), {0.0, 0.0});
    struct Event
    {
        double time;
        int delta; // +1 start, -1 end
        size_t pass;
    };
    std::vector<Event> events;
    for (size_t p = 0; p < intervals.size(); ++p)
    {
        if (intervals[p].empty())
            continue;
        double first = intervals[p][0].first, last = intervals[p][0].second;
        for (const auto& [start, end] : intervals[p])
        {
            events.push_back({start, +1, p});
            events.push_back({end, -1, p});
            first = std::min(first, start);
            last = std::max(last, end);
        }
        // The span includes gaps between a pass's own intervals, which the attributed time leaves
        // out.
        out[p].second = last - first;
    }
    // At equal times starts come first, so touching intervals of one pass do not close it in between.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b)
                     { return a.time != b.time ? a.time < b.time : a.delta > b.delta; });
    std::vector<int> open(intervals.size(), 0);
    int running = 0;
    for (size_t e = 0; e < events.size(); ++e)
    {
        // Time in which no pass runs is charged to none, and the test also prevents a division by
        // zero.
        if (e > 0 && running > 0)
        {
            const double share = (events[e].time - events[e - 1].time) / running;
            for (size_t p = 0; p < open.size(); ++p)
                if (open[p] > 0)
                    out[p].first += share;
        }
        const Event& ev = events[e];
        const bool wasOpen = open[ev.pass] > 0;
        open[ev.pass] += ev.delta;
        const bool isOpen = open[ev.pass] > 0;
        // `running` counts passes, not intervals: it changes only when a pass's open count leaves
        // or reaches zero, so overlapping intervals of one pass take a single share.
        running += int(isOpen) - int(wasOpen);
    }
    return out;
}
} // namespace detail
} // namespace kesp::GPU
