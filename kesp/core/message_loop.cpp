#include "kesp/core/message_loop.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop_native.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kesp::Threads
{
namespace
{

struct LoopState
{
    std::atomic<bool> rootRunning{false};
    std::atomic<std::int32_t> nesting{0};
    // Written and read on the message thread only: one flag shared by the root loop and all nested loops.
    bool stopRequested = false;
    // Atomic because isMessageLoopRunning-style queries may come from other threads.
    std::atomic<bool> quitRequested{false};
    std::once_flag setUp;
};

// Never destroyed: closures may still be posted by other threads while the process exits.
LoopState& state()
{
    static LoopState* loop = new LoopState;
    return *loop;
}

bool anyLoopRunning(const LoopState& loop)
{
    return loop.rootRunning.load() || loop.nesting.load() > 0;
}

// Leaving a nested loop: the outermost one, when no root loop runs, also consumes a quit request, so a
// later wait is not cut short by a quit that nothing is left to honour.
void leaveNested(LoopState& loop)
{
    if (loop.nesting.fetch_sub(1) == 1 && !loop.rootRunning.load())
        loop.quitRequested.store(false);
}

} // namespace

void MessageLoop::post(std::function<void()> fn)
{
    native::post(std::move(fn));
}

void MessageLoop::runRootLoop()
{
    auto& loop = state();
    loop.rootRunning.store(true);
    loop.stopRequested = false;
    loop.quitRequested.store(false);
    // Announced before the set-up, which may start the toolkit's and the bus's threads: writing the
    // environment while other threads read it is what must be avoided.
    setEnvironmentVariable(rootLoopVariable, "1");
    std::call_once(loop.setUp, [] { native::setUpApplication(); });
    native::rootLoopStarting();

    for (;;)
    {
        if (loop.stopRequested)
        {
            loop.stopRequested = false;
            break;
        }
        if (loop.quitRequested.load() && loop.nesting.load() == 0)
            break;
        native::iterate();
    }

    native::rootLoopEnded();
    loop.quitRequested.store(false);
    setEnvironmentVariable(rootLoopVariable, "0");
    loop.rootRunning.store(false);
}

bool MessageLoop::runFor(Time::MS timeout)
{
    return runUntil(timeout, nullptr);
}

bool MessageLoop::runUntil(Time::MS timeout, const std::function<bool()>& done)
{
    auto& loop = state();
    loop.nesting.fetch_add(1);
    loop.stopRequested = false;
    const Time::Deadline deadline(timeout);

    auto finishStopped = [&loop]
    {
        loop.stopRequested = false;
        leaveNested(loop);
        return true;
    };
    if (loop.quitRequested.load())
        return finishStopped();

    std::optional<native::DeadlineWake> wake;
    for (;;)
    {
        if (deadline.hasPassed())
        {
            leaveNested(loop);
            return false;
        }
        if (loop.stopRequested || loop.quitRequested.load())
            return finishStopped();
        if (done && done())
        {
            leaveNested(loop);
            return true;
        }
        if (!wake)
            wake.emplace(deadline.atMs());
        native::iterate();
    }
}

void MessageLoop::stop()
{
    auto& loop = state();
    if (!anyLoopRunning(loop))
        return;
    loop.stopRequested = true;
    native::wake();
}

void MessageLoop::requestQuit()
{
    auto& loop = state();
    if (!anyLoopRunning(loop))
        return;
    loop.quitRequested.store(true);
    native::wake();
}

bool MessageLoop::isQuitRequested()
{
    return state().quitRequested.load();
}

void callAsync(std::function<void()> fn)
{
    MessageLoop::post(std::move(fn));
}

void runRootLoopWith(std::function<void()> start)
{
    callAsync(std::move(start));
    MessageLoop::runRootLoop();
}

bool runMessageLoopFor(Time::MS timeout, std::function<void()> fn)
{
    callAsync(std::move(fn));
    return MessageLoop::runFor(timeout);
}

void stopRootMessageLoop()
{
    MessageLoop::stop();
}

bool isMessageLoopRunning()
{
    return anyLoopRunning(state()) || getEnvironmentVariableOrEmpty(rootLoopVariable) == "1";
}

bool isMessageThread()
{
    return native::isMainThread();
}

} // namespace kesp::Threads
