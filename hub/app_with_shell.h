// The application behind its start-up shell: crash reporting first, then the component pass behind the
// loader, and the application itself once the pass is ready. Destroying it tears the application down,
// reports how long the session lasted and stops crash reporting last.
//
// An application that keeps one running copy per user declares the name of its instance channel,
//     static std::string singleInstanceName();
// and a launch that finds a copy running brings that one forward and quits before anything else starts.
// The hub declares none: a second hub defers to the first over its control channel instead.
//
//     Ostrel::AppWithShell<ostrel::hub::App, Ostrel::HubBootstrap::none>::Holder hub;
//     Ostrel::Apps::run([&] { Ostrel::AppWithShell<...>::start(hub); }, false);
//     hub.reset();
//
// Message thread only.
#pragma once

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/context.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/log.h"
#include "ostrel/crash/session.h"
#include "ostrel/shell/dxc_lookup.h"
#include "ostrel/shell/single_instance.h"
#include "ostrel/shell/startup_shell.h"
#include "quor/reflector.h"
#include "zu/owning_pointer.h"

#include <cstdint>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::analytics
{

struct AppOpened
{
    static constexpr const char* eventName = "app_opened";
};
QUOR_RECORD(AppOpened)

struct AppClosed
{
    static constexpr const char* eventName = "app_closed";
    std::int64_t session_duration_ms = 0;
};
QUOR_RECORD(AppClosed, session_duration_ms)

} // namespace ostrel::analytics

namespace Ostrel
{

// The line a start that cannot go on writes before it quits.
inline void reportFatalStartupError(const std::string& message)
{
    Ostrel::log("[Ostrel] Fatal error during startup: ", message);
}

template <class Application>
concept DeclaresSingleInstance = requires {
    { Application::singleInstanceName() } -> std::convertible_to<std::string>;
};

template <class Application, HubBootstrap bootstrap> class AppWithShell
{
  public:
    using Holder = std::unique_ptr<AppWithShell>;

    AppWithShell() = default;
    ~AppWithShell()
    {
        if (opened)
        {
            app.reset();
            ostrel::analytics::sendEvent(ostrel::analytics::AppClosed{ostrel::analytics::sessionDuration()});
            ostrel::analytics::flush(kesp::Time::MS(2000));
        }
        shell.reset();
        app.reset();
        crashSession.reset();
        // The claim goes last, so a next launch never finds this copy's channel free while it still runs.
        instance.reset();
    }
    AppWithShell(const AppWithShell&) = delete;
    AppWithShell& operator=(const AppWithShell&) = delete;

    // The start function's body: fills `holder` and starts the pass. False (after the fatal line and a
    // quit) when the pass could not start; true without starting it when a running copy of a
    // single-instance application came forward instead (the loop is quit). Nests the message loop while
    // it asks a running copy (a few dial time-outs at most) or waits up to 2 s for its claim.
    static bool start(Holder& holder)
    {
        holder.reset();
        holder = std::make_unique<AppWithShell>();
        auto& self = *holder;
        if (self.deferToRunningInstance())
            return true;
        self.crashSession.emplace();
        try
        {
            ShellOptions options;
            options.manifestName = "manifest.json";
            options.manifestCategory = "OstrelManifest";
            options.pass = ShellPass::ensure;
            options.hubBootstrap = bootstrap;
            options.scope = ShellScope::all;
            options.showLoaderAtStart = false;
            options.headless = false;
            options.quitOnCancel = true;
            // The open step never runs inside the shell's own callback: it destroys the shell.
            options.onReady = [&holder] {
                kesp::Threads::MessageLoop::post([&holder] {
                    if (holder)
                        holder->open();
                });
            };
            self.shell = Zu::makeOwning<OstrelShell>(std::move(options));
        }
        catch (const std::exception& e)
        {
            self.fail(e.what());
            return false;
        }
        return true;
    }

    // Whether the start ended in the fatal line.
    bool failedToStart() const { return failed; }
    bool isOpened() const { return opened; }
    Application* application() const { return app.get(); }

  private:
    // True when a running copy came forward and this launch is to start nothing.
    bool deferToRunningInstance()
    {
        if constexpr (DeclaresSingleInstance<Application>)
        {
            if (!isSingleInstanceEnforced())
                return false;
            const std::string name = Application::singleInstanceName();
            instance.emplace(name);
            if (instance->isTheRunningInstance())
                return false;
            if (surfaceRunningInstance(name))
            {
                kesp::log("[instance] ", name, " is already running — surfaced it");
                Ostrel::Apps::quit();
                return true;
            }
            // The holder may be leaving or too busy to answer; a copy that cannot claim still opens, since
            // refusing to start would leave the user with nothing.
            if (!instance->claimWhenFree(kesp::Time::MS(2000)))
                kesp::log("[instance] ", name, " opened without the claim");
        }
        return false;
    }

    void fail(const std::string& message)
    {
        failed = true;
        reportFatalStartupError(message);
        Ostrel::Apps::quit();
    }

    void open()
    {
        if (opened || !shell)
            return;
        shell.reset();
        try
        {
            Ostrel::enableDxcShaderCompiler();
            ostrel::analytics::configure();
            ostrel::crash_reporting::attachUserIdToCrashReports();
            app = Zu::makeOwning<Application>();
        }
        catch (const std::exception& e)
        {
            // A half-built application has released what it built; the process cannot serve.
            fail(e.what());
            return;
        }
        // A second launch that asked for the window before it existed is answered now.
        if (instance)
            instance->appIsReady();
        ostrel::analytics::sendEvent(ostrel::analytics::AppOpened{});
        opened = true;
    }

    std::optional<SingleInstance> instance;
    std::optional<ostrel::crash_reporting::Session> crashSession;
    Zu::OwningPointer<Application> app;
    Zu::OwningPointer<OstrelShell> shell;
    bool opened = false;
    bool failed = false;
};

} // namespace Ostrel
