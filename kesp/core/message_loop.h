// The process's message thread: every completion in the application runs here, in posting order.
// Workers, timers, IPC readers and HTTP callbacks hand work over with callAsync; the application runs
// the root loop for its whole life and nested loops where a wait must keep the interface alive.
#pragma once

#include "kesp/core/time.h"

#include <functional>

namespace kesp::Threads
{

// Set to "1" while the root loop runs and "0" after it; child processes never inherit it, since no
// loop of theirs runs.
inline constexpr const char* rootLoopVariable = "KESP_ROOT_LOOP";

// One process-wide loop on the main thread; every member acts on that single loop.
class MessageLoop
{
public:
    MessageLoop() = delete;

    // Any thread. The callable runs once on the message thread in a later turn of the loop, never inside
    // the caller; closures posted from one thread run in the order they were posted, also inside nested
    // loops and modal loops of the toolkit.
    static void post(std::function<void()> fn);

    // Main thread only. Returns when the loop has been stopped (or a quit was requested).
    static void runRootLoop();

    // Message thread. Runs a nested loop; true when it ended by a stop (or a quit), false when the
    // time-out passed. A time-out of 0 or less returns false without servicing anything.
    static bool runFor(Time::MS timeout);

    // Message thread. A nested loop that also ends, returning true, as soon as `done` answers true; it is
    // asked before the first turn and after every one. Waits nested in each other use it, so each ends on
    // its own condition and no stop meant for one level is taken by another.
    static bool runUntil(Time::MS timeout, const std::function<bool()>& done);

    // Message thread. Ends the innermost running loop; with no loop running it does nothing.
    static void stop();

    // Message thread. A sticky quit: every running nested loop returns at once, and the root loop ends
    // once they have unwound. With no loop running it does nothing. Cleared when the root loop ends
    // (or, without a root loop, when the outermost nested loop returns).
    static void requestQuit();
    static bool isQuitRequested();
};

// Any thread: MessageLoop::post.
void callAsync(std::function<void()> fn);

// Main thread only: posts start, then runs the root loop, so start is the first work of the loop among
// the work posted by the main thread.
void runRootLoopWith(std::function<void()> start);

// Message thread: posts fn, then runs a nested loop for the time-out; the result of MessageLoop::runFor.
bool runMessageLoopFor(Time::MS timeout, std::function<void()> fn);

// Message thread: MessageLoop::stop (despite the name it ends the innermost loop).
void stopRootMessageLoop();

// Any thread: a root or nested loop runs in this process, here or in another copy of the framework
// (which announces itself with KESP_ROOT_LOOP="1").
bool isMessageLoopRunning();

// Any thread: true on the main thread, the one that runs the message loop.
bool isMessageThread();

} // namespace kesp::Threads
