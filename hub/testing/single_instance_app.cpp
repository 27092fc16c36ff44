// An application behind the hub's runner that keeps one running copy per user, as the maker's
// single-window applications do; its start-up pass is the hub's. It prints "[test] opened <pid>" once it
// is created and "[test] brought forward" each time it is asked to come to the front; "[test] runner
// started" once the runner's start has returned.
#include "hub/app_with_shell.h"
#include "ostrel/core/apps.h"
#include "ostrel/shell/command_line.h"

#include <cstdio>
#include <functional>
#include <string>

namespace
{

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class InstanceApp
{
  public:
    static std::string singleInstanceName() { return "OstrelTestInstanceApp"; }

    // Headless it has no window: coming forward is its reopen handler's work.
    InstanceApp()
    {
        Ostrel::Apps::installReopenHandler([] { say("[test] brought forward"); });
        say("[test] opened " + std::to_string(Ostrel::Apps::currentProcessId()));
    }
    ~InstanceApp() { Ostrel::Apps::installReopenHandler({}); }
    InstanceApp(const InstanceApp&) = delete;
    InstanceApp& operator=(const InstanceApp&) = delete;
};

} // namespace

int main(int argc, char** argv)
{
    // The crash handler is this program started again: it must not become a second application.
    if (const auto code = Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none))
        return *code;
    using Runner = Ostrel::AppWithShell<InstanceApp, Ostrel::HubBootstrap::none>;
    Ostrel::Apps::setCommandLine(argc, argv);
    Runner::Holder runner;
    {
        std::function<void()> start = [&runner] {
            Runner::start(runner);
            say("[test] runner started");
        };
        Ostrel::Apps::run(std::move(start), false);
    }
    runner.reset();
    return 0;
}
