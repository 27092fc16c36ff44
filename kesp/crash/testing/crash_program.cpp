// The crashing application of the crash reporter's tests, and its own crash handler. Usage:
//   crash_program <database> <what> [hang threshold ms] [heartbeat ms]
// It starts crash reporting on that database, prints "started" and does <what>: one of the crashes below,
// "hang" (blocks the message thread twice, then prints "survived"), "idle", "busy" or "stop".
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/crash/crash_reporting.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

volatile int* volatile nowhere = nullptr;
std::atomic<bool> keepSpinning{true};

// The sanitizer would report the null store itself instead of letting it fault.
[[gnu::noipa, gnu::no_sanitize("undefined")]] void crashByNullWrite()
{
    *nowhere = 42;
    asm volatile("");
}

[[gnu::noipa]] void crashOnSecondThread()
{
    std::thread([] { crashByNullWrite(); }).join();
}

[[gnu::noipa]] void crashByAbort()
{
    std::abort();
}

[[gnu::noipa]] void throwRuntimeError()
{
    throw std::runtime_error("the widget broke");
}

struct NotStandard
{
    int code;
};

[[gnu::noipa]] void throwNonStandard()
{
    throw NotStandard{7};
}

[[gnu::noipa]] void crashByTerminate()
{
    std::terminate();
}

volatile bool recurse = true;

[[gnu::noipa]] int overflowStack(int depth)
{
    volatile char pad[1024];
    pad[0] = char(depth);
    return (recurse ? overflowStack(depth + 1) : 0) + pad[0];
}

[[gnu::noipa]] void crashByTrap()
{
    std::raise(SIGTRAP);
    // Keeps the call from becoming a jump, so this function stays on the stack.
    asm volatile("");
}

// Spins on the message thread without calling anything, so the stalled instruction pointer is always
// inside this function; another thread ends the spin.
[[gnu::noipa]] void blockMessageThread(std::chrono::milliseconds duration)
{
    keepSpinning.store(true);
    std::thread(
        [duration]
        {
            std::this_thread::sleep_for(duration);
            keepSpinning.store(false);
        })
        .detach();
    while (keepSpinning.load(std::memory_order_relaxed))
        asm volatile("");
}

void say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (auto code = kesp::CrashReporting::runHandlerIfRequested(argc, argv))
        return *code;
    if (argc < 3)
        return 2;
    const std::string what = argv[2];
    kesp::CrashReporting::Options options;
    options.databaseDirectory = kesp::FilePath(argv[1]);
    if (argc > 3)
        options.hangThreshold = std::chrono::milliseconds(std::atoll(argv[3]));
    if (argc > 4)
        options.heartbeatInterval = std::chrono::milliseconds(std::atoll(argv[4]));
    const char* attachment = std::getenv("CRASH_PROGRAM_ATTACHMENT");
    if (attachment != nullptr)
        options.attachments.push_back(kesp::FilePath(attachment));

    int result = 0;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            if (!kesp::CrashReporting::start(options))
            {
                say("no handler");
                result = 3;
                kesp::Threads::stopRootMessageLoop();
                return;
            }
            kesp::CrashReporting::setTag("channel", "beta");
            kesp::CrashReporting::setUser({"u-1", "ann@example.com", "ann"});
            say("started");
            if (what == "null-write")
                crashByNullWrite();
            else if (what == "thread-write")
                crashOnSecondThread();
            else if (what == "abort")
                crashByAbort();
            else if (what == "runtime-error")
                throwRuntimeError();
            else if (what == "non-standard")
                throwNonStandard();
            else if (what == "terminate")
                crashByTerminate();
            else if (what == "stack-overflow")
                overflowStack(0);
            else if (what == "trap")
                crashByTrap();
            else if (what == "hang")
            {
                // Two silent periods with activity between them, then an orderly end.
                const auto threshold = options.hangThreshold;
                kesp::Threads::callAfterDelay(threshold, [threshold] {
                    blockMessageThread(threshold * 4);
                    kesp::Threads::callAfterDelay(threshold, [threshold] {
                        blockMessageThread(threshold * 4);
                        kesp::Threads::callAfterDelay(threshold, [] {
                            say("survived");
                            kesp::CrashReporting::stop();
                            kesp::Threads::stopRootMessageLoop();
                        });
                    });
                });
            }
            else if (what == "idle" || what == "busy")
            {
                const bool busy = what == "busy";
                const auto until = std::chrono::steady_clock::now() + options.hangThreshold * 6;
                auto step = std::make_shared<std::function<void()>>();
                *step = [step, busy, until]
                {
                    if (std::chrono::steady_clock::now() >= until)
                    {
                        say("done");
                        kesp::CrashReporting::stop();
                        kesp::Threads::stopRootMessageLoop();
                        return;
                    }
                    // Busy: the loop never sleeps, each turn short; idle: it sleeps between turns.
                    if (busy)
                        kesp::Threads::MessageLoop::post(*step);
                    else
                        kesp::Threads::callAfterDelay(std::chrono::milliseconds(20), *step);
                };
                (*step)();
            }
            else if (what == "stop")
            {
                kesp::CrashReporting::stop();
                say("stopped");
                kesp::Threads::stopRootMessageLoop();
            }
            else
            {
                say("unknown");
                result = 2;
                kesp::Threads::stopRootMessageLoop();
            }
        });
    return result;
}
