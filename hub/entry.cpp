#include "hub/entry.h"

#include "hub/app.h"
#include "hub/app_with_shell.h"
#include "hub/deep_link.h"
#include "hub/tray_logo.h"
#include "hub/ui.h"
#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/gpu/device.h"
#include "kesp/graphics/window.h"
#include "ostrel/apphub/self_update.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/strings.h"
#include "ostrel/shell/command_line.h"
#include "ostrel/shell/hub_link.h"
#include "ostrel/shell/loader_window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace ostrel::hub
{

namespace detail
{

int afterShellCommand(int toolCode)
{
    const Ostrel::Apps::CommandLine commandLine(Ostrel::Apps::getCommandLineParameters());
    if (!Ostrel::Strings::equalsIgnoreCase(commandLine.command, "shell"))
        return toolCode;
    if ((toolCode != 0 && toolCode != 1) || commandLine.flags.count("help") > 0)
        return toolCode;
    const int timeoutSeconds = Ostrel::Strings::parseInt(commandLine.getString("timeout"), 30);
    const auto pass = commandLine.flags.count("check") > 0 ? Ostrel::ShellPass::check : Ostrel::ShellPass::ensure;
    const int selfUpdateCode = runShellSelfUpdate(pass, kesp::Time::MS(std::int64_t(timeoutSeconds) * 1000),
                                                  currentSelfUpdateContext());
    return std::max(toolCode, selfUpdateCode);
}

// The length of a session that the launcher ended by handing over itself (OSTREL_HUB_HANDED_OVER_MS, taken
// out of the environment): this process only reports it.
std::optional<std::int64_t> sessionHandedOverByLauncher()
{
    const char* text = std::getenv("OSTREL_HUB_HANDED_OVER_MS");
    if (text == nullptr)
        return std::nullopt;
    const std::int64_t milliseconds = std::max<std::int64_t>(0, std::strtoll(text, nullptr, 10));
    ::unsetenv("OSTREL_HUB_HANDED_OVER_MS");
    return milliseconds;
}

// A launch that finds a hub serving hands its links over and leaves before anything heavy is made: no
// start-up pass, web view, GPU device or window. Its short session is still reported.
bool handedOverToServingHub()
{
    const auto handedOver = sessionHandedOverByLauncher();
    if (!handedOver && !ostrel::gate_ipc::hubIsServing())
        return false;
    Ostrel::Apps::run(
        [&handedOver] {
            ostrel::analytics::configure();
            ostrel::analytics::sendEvent(ostrel::analytics::AppOpened{});
            if (handedOver)
                kesp::Threads::MessageLoop::post([] { kesp::Apps::quit(); });
            else
                deferToServingHub();
        },
        false);
    ostrel::analytics::sendEvent(
        ostrel::analytics::AppClosed{handedOver.value_or(ostrel::analytics::sessionDuration())});
    ostrel::analytics::flush(kesp::Time::MS(2000));
    return true;
}

} // namespace detail

int runHubProcess(int argc, char** argv)
{
    kesp::setLogFile(
        kesp::Files::getApplicationSupportDirectory().getChild("Ostrel").getChild("hub-native.log").toString());
    deeplink::primeUrlHandling("ostrel", argc, argv);
    // The start-up shell shows this loader while a pass runs long, from the command line or at start. It is
    // the hub's first window, so the logo becomes every window's icon before it opens.
    Ostrel::setLoaderWindowMaker([](Ostrel::LoaderWindowOptions options) -> std::unique_ptr<Ostrel::LoaderWindow> {
        kesp::Graphics::setDefaultWindowIcon(Ostrel::Graphics::makeLogoTrayIcon());
        return std::make_unique<Ostrel::AnimatedLoaderWindow>(std::move(options));
    });
    if (const auto toolCode = Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none))
    {
        const int code = detail::afterShellCommand(*toolCode);
        if (code == 3)
        {
            // A timed-out pass may leave a worker that is still stopping: static destructors must not run
            // under it.
            std::cout.flush();
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(3);
        }
        return code;
    }

    using Hub = Ostrel::AppWithShell<App, Ostrel::HubBootstrap::none>;
    Ostrel::Apps::setCommandLine(argc, argv);
    if (detail::handedOverToServingHub())
        return 0;
    Hub::Holder hub;
    {
        std::function<void()> start = [&hub] {
            // The window's page and the GPU device start beside the start-up pass, not after it.
            if (Ostrel::Apps::CommandLine(Ostrel::Apps::getCommandLineParameters()).flags.count("headless") == 0)
                prepareFirstPage();
            Hub::start(hub);
        };
        Ostrel::Apps::run(std::move(start), false);
    }
    const bool failed = hub && hub->failedToStart();
    dropPreparedPage();
    hub.reset();
    // A device still being made when the hub quits early must not meet the driver's exit handlers.
    if (!kesp::GPU::Device::waitUntilReady(kesp::Time::MS(10000)))
        kesp::log("[hub] the GPU device was still being made at exit");
    return failed ? 1 : 0;
}

} // namespace ostrel::hub
