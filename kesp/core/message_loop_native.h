// The platform half of the message loop, called by message_loop.cpp and the application set-up only.
// Linux: GLib's default main context on the main thread (message_loop_linux.cpp, apps_linux.cpp).
#pragma once

#include <cstdint>
#include <functional>

namespace kesp::Threads::native
{

// Any thread: queue fn for the message thread and wake the loop.
void post(std::function<void()> fn);

// Message thread: service one round of ready sources, waiting for one when nothing is ready.
void iterate();

// Message thread: while it lives, a waiting iterate returns no later than the steady-clock reading
// atSteadyMs (milliseconds), so a nested loop never sleeps past its deadline.
class DeadlineWake
{
public:
    explicit DeadlineWake(std::int64_t atSteadyMs);
    ~DeadlineWake();
    DeadlineWake(const DeadlineWake&) = delete;
    DeadlineWake& operator=(const DeadlineWake&) = delete;

private:
    void* source;
};

// Any thread: make a waiting iterate return.
void wake();

bool isMainThread();

// The one-time application set-up of the first root run, the start of every root run (after the set-up)
// and its end.
void setUpApplication();
void rootLoopStarting();
void rootLoopEnded();

} // namespace kesp::Threads::native
