// The product's worker threads: a named thread base class with a cooperative exit flag (the packager's
// job runner derives from it), task threads whose completion or failure comes back on the message
// thread, and a wrapper that turns a call into a post to the message thread.
#pragma once

#include "kesp/core/message_loop.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace Ostrel::Threads
{

class Thread
{
public:
    explicit Thread(std::string name);
    // Stops and joins the thread, however long run takes to return. A subclass whose run uses its own
    // members calls stopThread in its own destructor, before those members go.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts a thread running run, unless one is held (running, or finished and not yet stopped).
    // The priority is accepted and not used. Throws std::system_error "thread constructor failed".
    void startThread();
    void startThread(int priority);
    // Sets the exit flag and wakes a run that waits on the condition variable.
    void signalThreadShouldExit();
    bool threadShouldExit() const;
    // Signals, then joins the thread if one is held; the time-out does not bound the wait.
    void stopThread(int timeoutMs);

    const std::string& getThreadName() const { return name; }

protected:
    // The thread's body; polls threadShouldExit.
    virtual void run() = 0;

    // Held while the exit flag is published; a run may wait on the condition for it.
    std::mutex exitMutex;
    std::condition_variable exitCondition;

private:
    std::thread thread;
    std::atomic<bool> shouldExit{false};
    std::string name;
};

struct TaskOptions
{
    std::string name = "TaskThread";
    // Called on the message thread with the failure text of a task whose work threw.
    std::function<void(const std::string&)> onError = [](const std::string&) {};
    // Called on the exiting thread when the process ends while the work still runs, so that blocking work
    // (a transfer) returns early. Empty: the work is only waited for.
    std::function<void()> cancel;
};

// Message thread. Runs work on a new thread named by the options; done (or onError with the exception's
// text) is then posted to the message thread, and the thread is reaped there after it. At exit every task
// still running is cancelled and waited for, at most 5 s in all; one still running then is left to the end
// of the process. Throws std::system_error "thread constructor failed".
void runOnThread(
    std::function<void()> work, std::function<void()> done = [] {}, TaskOptions options = {});

namespace detail
{

template <typename Member> struct CallSignature;
template <typename C, typename R, typename... A> struct CallSignature<R (C::*)(A...) const>
{
    using Wrapper = std::function<void(A...)>;
};
template <typename C, typename R, typename... A> struct CallSignature<R (C::*)(A...)>
{
    using Wrapper = std::function<void(A...)>;
};

template <typename Fn, typename... A>
std::function<void(A...)> postingWrapper(Fn fn, std::function<void(A...)>*)
{
    auto shared = std::make_shared<Fn>(std::move(fn));
    return [shared](A... args)
    {
        auto arguments = std::make_shared<std::tuple<std::decay_t<A>...>>(std::forward<A>(args)...);
        kesp::Threads::callAsync([shared, arguments] { std::apply(*shared, *arguments); });
    };
}

} // namespace detail

// Wraps fn (a std::function or a lambda): each call of the result copies its arguments and posts the
// call of fn with them to the message thread.
template <typename Fn> auto onMessageThread(Fn fn)
{
    using Wrapper = typename detail::CallSignature<decltype(&Fn::operator())>::Wrapper;
    return detail::postingWrapper(std::move(fn), static_cast<Wrapper*>(nullptr));
}

} // namespace Ostrel::Threads
