/*
 * Routes lifecycle requests through the message loop around one shared state. A terminate request
 * consults the quit handler, unless a power-off was flagged, and then posts a quit; a termination
 * signal goes straight to that post. Reopen requests are posted too, so their handler runs from
 * the loop and not inside the caller.
 */
#include "kesp/core/apps.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"

#include <atomic>
#include <mutex>

namespace kesp::Apps
{
namespace
{

struct AppState
{
    // Both handlers start out callable, and the setters swap an empty one for a default, because
    // calling an empty std::function throws.
    std::function<void()> reopenHandler = [] {};
    std::function<bool()> quitHandler = [] { return true; };
    std::atomic<bool> poweringOff{false};
    std::atomic<int> runResult{0};
};

AppState& state()
{
    static AppState apps;
    return apps;
}

} // namespace

LaunchEnvironment& getLaunchEnvironment()
{
    static LaunchEnvironment environment = []
    {
        LaunchEnvironment built;
        built.headless = detail::isHeadlessValue(getEnvironmentVariableOrEmpty("KESP_HEADLESS"));
        return built;
    }();
    return environment;
}

void setCommandLine(int argc, const char* const* argv)
{
    auto& arguments = getLaunchEnvironment().arguments;
    arguments.clear();
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i] ? std::string(argv[i]) : std::string());
}

int run(const std::function<void()>& fn)
{
    auto& apps = state();
    apps.runResult.store(0);
    Threads::callAsync(
        [fn]
        {
            fn();
            // Posted only once fn has returned, so messages that fn itself posted are queued ahead
            // of the stop.
            Threads::callAsync([] { Threads::MessageLoop::stop(); });
        });
    Threads::MessageLoop::runRootLoop();
    return apps.runResult.load();
}

void quit()
{
    Threads::callAsync([] { Threads::MessageLoop::requestQuit(); });
}

void setQuitHandler(std::function<bool()> handler)
{
    if (!handler)
        handler = [] { return true; };
    state().quitHandler = std::move(handler);
}

void setReopenHandler(const std::function<void()>& handler)
{
    state().reopenHandler = handler ? handler : [] {};
}

std::function<void()>& getReopenHandler()
{
    return state().reopenHandler;
}

void handleTerminateRequest()
{
    auto& apps = state();
    // The flag is tested first: during a power-off the handler is not called and cannot hold the
    // quit back.
    if (!apps.poweringOff.load() && !apps.quitHandler())
        return;
    quit();
}

void handleReopenRequest()
{
    Threads::callAsync([] { getReopenHandler()(); });
}

bool isPoweringOff()
{
    return state().poweringOff.load();
}

bool isDistributionSigned()
{
    return OSTREL_DISTRIBUTION_BUILD != 0;
}

namespace detail
{
bool isHeadlessValue(const std::string& value)
{
    return value == "1";
}

void handlePowerOff()
{
    // Must come before the terminate path, which reads the flag to skip the handler.
    state().poweringOff.store(true);
    handleTerminateRequest();
}

void handleTerminateSignal()
{
    // The user or the system asked the process to end; nobody is there to answer a question.
    quit();
}
} // namespace detail

} // namespace kesp::Apps
