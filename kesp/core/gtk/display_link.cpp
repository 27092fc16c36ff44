/*
 * Paces and times frames by wrapping callbacks, and carries refreshes over to the message thread.
 * A refresh posts a delivery, and the delivery runs the tick if its state is still active. The
 * wrappers keep their progress in shared state, so copies of one callable continue the same
 * schedule. The clock is passed in and read once per call.
 */
#include "kesp/core/gtk/display_link.h"

#include "kesp/core/message_loop.h"

#include <algorithm>
#include <chrono>

namespace kesp::Threads
{

void FramePacer::setTargetFps(int target)
{
    const int stored = target < 1 ? 0 : target;
    fps.store(stored);
    // The limiter reads only the interval; 30 fps is stored as about 0.0333 s.
    interval.store(stored == 0 ? 0.0 : 1.0 / stored);
}

std::int64_t DisplayLink::steadyNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::function<void()> DisplayLink::rateLimited(std::shared_ptr<FramePacer> pacer, std::function<void()> fn,
                                               Clock clock)
{
    auto previous = std::make_shared<std::int64_t>(clock());
    return [pacer = std::move(pacer), fn = std::move(fn), clock = std::move(clock), previous]
    {
        const std::int64_t now = clock();
        const double elapsed = static_cast<double>(now - *previous) / 1e9;
        *previous = now;

        const double interval = pacer->interval.load();
        if (interval <= 0.0)
        {
            // Makes the first refresh after a limit is set again draw at once, with no leftover
            // time.
            pacer->primed = false;
            fn();
            return;
        }
        if (!pacer->primed)
        {
            pacer->primed = true;
            pacer->accumulator = 0.0;
            fn();
            return;
        }
        // With 30 fps on 60 Hz, the refresh after a frame has 16.7 ms plus 8.3 ms of slack, short
        // of 33.3 ms, and is skipped. The next has 33.3 ms plus 8.3 ms and draws.
        pacer->accumulator += elapsed;
        // Half a refresh of slack, so a jittering 60 Hz display still serves 30 fps on every second refresh.
        if (interval > pacer->accumulator + elapsed / 2.0)
            return;
        // Capped at half an interval: after a long stall no run of catch-up frames follows.
        pacer->accumulator = std::min(interval / 2.0, pacer->accumulator - interval);
        fn();
    };
}

std::function<void()> DisplayLink::timedTick(std::function<void(FrameTime)> fn, Clock clock)
{
    struct Timing
    {
        std::int64_t start = 0;
        std::int64_t previous = 0;
        bool started = false;
    };
    auto timing = std::make_shared<Timing>();
    return [fn = std::move(fn), clock = std::move(clock), timing]
    {
        const std::int64_t now = clock();
        if (!timing->started)
        {
            timing->start = now;
            timing->previous = now;
            timing->started = true;
        }
        FrameTime frame;
        frame.time = static_cast<double>(now - timing->start) / 1e9;
        // Only the delta is capped; the time keeps the full length of a stall.
        frame.delta = std::min(0.1, static_cast<double>(now - timing->previous) / 1e9);
        timing->previous = now;
        fn(frame);
    };
}

void DisplayLink::onRefresh(const std::shared_ptr<TickState>& state)
{
    // Frames are coalesced, never queued up: while one delivery waits, further refreshes do nothing.
    if (state->pending.exchange(true))
        return;
    MessageLoop::post(
        [state]
        {
            // Cleared before the tick, so a refresh that arrives during a slow tick can queue the
            // next delivery. It is cleared for an inactive state too, or a later reactivation
            // would find refreshes blocked.
            state->pending.store(false);
            if (state->active.load())
                state->tick();
        });
}

} // namespace kesp::Threads
