// Animation at the display's refresh rate: each refresh becomes at most one call of a callback on the
// message thread, limited to an optional lower frame rate and handed the frame's timing. GPU views and
// the component host own one through Zu::OwningPointer and set its target rate.
//
//   auto link = std::make_unique<DisplayLink>([this](FrameTime frame) { step(frame.delta); }, window);
//   link->pacer->setTargetFps(30);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kesp::Threads
{

struct FrameTime
{
    // Seconds since the first delivered frame.
    double time = 0.0;
    // Seconds since the previous delivered frame, at most 0.1.
    double delta = 0.0;
};

// The target rate, shared between a display link and its owner. fps and interval may be set from any
// thread; accumulator and primed belong to the deliveries on the message thread.
struct FramePacer
{
    // Below 1 means unlimited (every refresh).
    void setTargetFps(int target);

    std::atomic<std::int32_t> fps{0};
    std::atomic<double> interval{0.0}; // seconds, 0 when unlimited
    double accumulator = 0.0;
    bool primed = false;
};

class DisplayLink
{
public:
    // Steady-clock nanoseconds; replaceable so that the pacing can be checked against a known clock.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t steadyNanoseconds();

    // The window a display link follows, opaque here: on Linux a GtkWidget* (a window or a widget in one).
    using NativeWindow = void*;

    // Message thread. Starts the display link. While the window is mapped, frames follow its toplevel's
    // frame clock; while it is unmapped, after it is destroyed and without a window, a steady 60 Hz timer
    // thread drives them. Mapping the window again returns to its frame clock.
    explicit DisplayLink(std::function<void(FrameTime)> callback, NativeWindow window = nullptr);
    // After destruction the callback is never called, also not by a delivery already queued.
    ~DisplayLink();
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // A callable that calls fn at most at the pacer's rate; after a stall no catch-up frames follow.
    static std::function<void()> rateLimited(std::shared_ptr<FramePacer> pacer, std::function<void()> fn,
                                             Clock clock = steadyNanoseconds);
    // A callable that hands fn the timing of each call; the first call gets {0, 0}.
    static std::function<void()> timedTick(std::function<void(FrameTime)> fn,
                                           Clock clock = steadyNanoseconds);

    // Declared first: destroyed last, after the native link and the tick.
    std::shared_ptr<FramePacer> pacer;

    // The state one refresh shares with its queued delivery.
    struct TickState
    {
        std::function<void()> tick;
        std::atomic<bool> active{true};
        std::atomic<bool> pending{false};
    };
    // Called once per timer refresh on any thread: queues at most one delivery to the message thread,
    // which calls the tick only while active.
    static void onRefresh(const std::shared_ptr<TickState>& state);

    struct Native;

private:
    std::function<void()> tick;
    std::shared_ptr<Native> native;
};

} // namespace kesp::Threads
