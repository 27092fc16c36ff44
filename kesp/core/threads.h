// The framework's small concurrency blocks: a restartable thread handle, an auto-reset event, a
// repeating timer on the message thread and delayed calls. Everything that produces a result for the
// application hands it back through the message thread (message_loop.h).
#pragma once

#include "kesp/core/time.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kesp::Threads
{

// A handle on one system thread that can be started again after a run. Any thread.
class Thread
{
public:
    Thread();
    // Joins a running thread first.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Joins the previous run if it is still joinable, then runs fn on a new thread. Throws
    // std::system_error "thread constructor failed" when the system refuses a thread. Exceptions thrown
    // by fn are not caught: they end the process.
    void start(std::function<void()> fn);
    // Waits for the thread when it is joinable and releases it.
    void join();
    bool joinable() const;
    // The running (or last) thread's getCurrentThreadId, 0 until it has begun.
    std::uint64_t getThreadId() const;

private:
    struct Native;
    std::shared_ptr<Native> native;
};

// An auto-reset event; signal and wait from any thread. Signals are not counted: two signals before a
// wait satisfy that one wait only.
class Event
{
public:
    void signal();
    void wait();
    // True (and the signal consumed) when signalled within the time-out, false on time-out.
    bool waitFor(Time::MS timeout);

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
};

// A repeating timer that calls its callback on the message thread every 1/rate seconds, also during
// nested loops, from one interval after construction until it is destroyed. Created and destroyed on
// the message thread. A rate of 0 or below is refused: an assertion in debug builds, a log line and a
// timer that never ticks otherwise.
class Timer
{
public:
    Timer(std::function<void()> callback, int rate);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    struct Native;

private:
    std::function<void()> callback;
    std::shared_ptr<Native> native;
};

// Any thread. Runs fn on the message thread after the delay: below 1 ms it is posted at once, otherwise
// one shared timer thread posts it when its deadline has passed; equal deadlines keep their order. Calls
// still pending at process exit are dropped without running. Throws std::system_error "thread
// constructor failed" when the timer thread cannot be started.
void callAfterDelay(Time::MS delay, std::function<void()> fn);

// Any thread: the standard library's hash of the calling thread's identifier.
std::uint64_t getCurrentThreadId();

} // namespace kesp::Threads
