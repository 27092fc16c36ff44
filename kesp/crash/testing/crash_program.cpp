// The crashing application of the crash reporter's tests, and its own crash handler. Usage:
//   crash_program <database> <what> [hang threshold ms] [heartbeat ms]
// CRASH_PROGRAM_HANDLER names another handler executable, CRASH_PROGRAM_HANDLER_WAIT_MS the budget for its
// ready byte.
// It starts crash reporting on that database, prints "started" and does <what>: one of the crashes below,
// "log-then-null-write" (logs a burst of one error into the attachment, then faults), "hang" (blocks the
// message thread twice, then prints "survived"), "idle", "busy", "stop", "crash-on-line" (prints
// "handler <pid>", then faults once a line arrives on standard input), "stop-stopped-handler" (stops its
// ready handler with SIGSTOP, then crash reporting), "stop-unready-handler" (the same before the handler
// is ready) or "unavailable" (prints "handler <pid>", runs until the handler is reported unavailable,
// then stops).
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/crash/crash_reporting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <signal.h>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace
{

volatile int* volatile nowhere = nullptr;
std::atomic<bool> keepSpinning{true};
std::atomic<bool> endWhenUnavailable{false};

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

void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Prints every callback, so the tests see which ran and in what order. A report whose reason is
// "throw" makes pendingReportFound throw.
class PrintingHandler : public kesp::CrashReporting::CrashHandler
{
public:
    void reportCaptured(const kesp::CrashReporting::CrashReport& report) override
    {
        std::fprintf(stderr, "reportCaptured %s\n", report.reason.c_str());
    }
    void pendingReportFound(const kesp::CrashReporting::CrashReport& report) override
    {
        if (report.reason == "throw")
            throw std::runtime_error("refused " + report.id);
        say("pendingReportFound " + report.id);
    }
    void handlerUnavailable(const std::string& message) override
    {
        say("handlerUnavailable " + message);
        if (!endWhenUnavailable.load())
            return;
        kesp::CrashReporting::stop();
        kesp::Threads::stopRootMessageLoop();
    }
    void unreportedExit(const kesp::CrashReporting::AppSession& previous) override
    {
        say("unreportedExit " + std::to_string(previous.processId));
    }
};

const kesp::CrashReporting::Detail::CrashHandlerRegistration registration(
    [] { return Zu::OwningPointer<kesp::CrashReporting::CrashHandler>(new PrintingHandler); });

// The handler process, found among this process's children.
std::string handlerPid()
{
    std::FILE* children = std::fopen(("/proc/self/task/" + std::to_string(::gettid()) + "/children").c_str(), "r");
    if (children == nullptr)
        return "";
    char text[64] = {};
    const bool got = std::fgets(text, sizeof text, children) != nullptr;
    std::fclose(children);
    std::string pid = got ? text : "";
    return pid.substr(0, pid.find(' '));
}

void endLoopLater()
{
    // Posted after the start's own calls, so those run first.
    kesp::Threads::MessageLoop::post([] { kesp::Threads::stopRootMessageLoop(); });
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
    // Paths separated by ':'; the first is also the log of "log-then-null-write".
    const char* attachment = std::getenv("CRASH_PROGRAM_ATTACHMENT");
    std::vector<std::string> attachments;
    for (std::string_view rest = attachment != nullptr ? attachment : ""; !rest.empty();)
    {
        const auto colon = std::min(rest.find(':'), rest.size());
        attachments.emplace_back(rest.substr(0, colon));
        rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
    for (const auto& path : attachments)
        options.attachments.push_back(kesp::FilePath(path));
    if (const char* handler = std::getenv("CRASH_PROGRAM_HANDLER"))
        options.handlerExecutable = handler;
    if (const char* wait = std::getenv("CRASH_PROGRAM_HANDLER_WAIT_MS"))
        options.handlerStartTimeout = std::chrono::milliseconds(std::atoll(wait));
    if (what == "arguments")
        options.handlerArguments = {"first", "second"};
    endWhenUnavailable.store(what == "unavailable");

    int result = 0;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            if (what == "tags")
                say(std::string("before start ") + (kesp::CrashReporting::setTag("a", "b") ? "stored" : "refused"));
            if (!kesp::CrashReporting::start(options))
            {
                say("no handler");
                result = 3;
                endLoopLater();
                return;
            }
            kesp::CrashReporting::setTag("channel", "beta");
            kesp::CrashReporting::setUser({"u-1", "ann@example.com", "ann"});
            say("started");
            if (what == "null-write")
                crashByNullWrite();
            else if (what == "log-then-null-write")
            {
                // A burst of one error into the attached log, most of it held back, right before the fault.
                kesp::setLogFile(attachments.empty() ? "" : attachments.front());
                for (int i = 0; i < 100; ++i)
                    kesp::log("[gpu] device lost, code ", i);
                crashByNullWrite();
            }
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
            else if (what == "tags")
            {
                using kesp::CrashReporting::setTag;
                using kesp::CrashReporting::setUser;
                say(std::string("key of 63 ") + (setTag(std::string(63, 'k'), "v") ? "stored" : "refused"));
                say(std::string("key of 64 ") + (setTag(std::string(64, 'k'), "v") ? "stored" : "refused"));
                say(std::string("value of 512 ") + (setTag("k", std::string(512, 'v')) ? "stored" : "refused"));
                say(std::string("email of 256 ") +
                    (setUser({"u-2", std::string(256, 'e'), "bob"}) ? "stored" : "refused"));
                say(std::string("second start ") + (kesp::CrashReporting::start(options) ? "started" : "refused"));
                kesp::CrashReporting::stop();
                say(std::string("start after stop ") +
                    (kesp::CrashReporting::start(options) ? "started" : "refused"));
                endLoopLater();
            }
            else if (what == "callbacks")
            {
                say("handler " + handlerPid());
                endLoopLater();
            }
            else if (what == "arguments")
            {
                say("handler " + handlerPid());
                // Waits for the test to read the handler's command line and descriptors.
                char line[16];
                if (std::fgets(line, sizeof line, stdin) != nullptr)
                    kesp::CrashReporting::stop();
                endLoopLater();
            }
            else if (what == "stop-stopped-handler" || what == "stop-unready-handler")
            {
                const auto pid = handlerPid();
                // Ready once it has closed its end of the ready pipe (descriptor 5).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (what == "stop-stopped-handler" && ::access(("/proc/" + pid + "/fd/5").c_str(), F_OK) == 0 &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ::kill(std::atoi(pid.c_str()), SIGSTOP);
                kesp::CrashReporting::stop();
                // Reaped: no such process any more.
                say(std::string("handler ") + (::kill(std::atoi(pid.c_str()), 0) == 0 ? "alive" : "gone"));
                endLoopLater();
            }
            else if (what == "crash-on-line")
            {
                // The test learns the handler first, so it can end it while it writes the report.
                say("handler " + handlerPid());
                char line[16];
                if (std::fgets(line, sizeof line, stdin) != nullptr)
                    crashByNullWrite();
                endLoopLater();
            }
            else if (what == "threads" || what == "crash-threads")
            {
                // Sixteen more threads that wait, as a busy application's would; a line on standard input
                // then ends the program or makes it fault.
                static std::atomic<bool> release{false};
                static std::vector<std::thread> waiting;
                for (int i = 0; i < 16; ++i)
                    waiting.emplace_back([] {
                        while (!release.load())
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    });
                say("ready");
                char line[16];
                const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
                if (got && what == "crash-threads")
                    crashByNullWrite();
                release.store(true);
                for (auto& thread : waiting)
                    thread.join();
                kesp::CrashReporting::stop();
                endLoopLater();
            }
            else if (what == "unavailable")
                // The handler's callback ends the loop.
                say("handler " + handlerPid());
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
