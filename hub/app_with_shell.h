// The application behind its start-up shell: crash reporting first, then the component pass behind the
// loader, and the application itself once the pass is ready. Destroying it tears the application down,
// reports how long the session lasted and stops crash reporting last.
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
#include "ostrel/shell/startup_shell.h"
#include "quor/reflector.h"
#include "zu/owning_pointer.h"

#include <cstdint>
#include <chrono>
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
    }
    AppWithShell(const AppWithShell&) = delete;
    AppWithShell& operator=(const AppWithShell&) = delete;

    // The start function's body: fills `holder` and starts the pass. False (after the fatal line and a
    // quit) when the pass could not start.
    static bool start(Holder& holder)
    {
        holder.reset();
        holder = std::make_unique<AppWithShell>();
        auto& self = *holder;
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
        ostrel::analytics::sendEvent(ostrel::analytics::AppOpened{});
        opened = true;
    }

    std::optional<ostrel::crash_reporting::Session> crashSession;
    Zu::OwningPointer<Application> app;
    Zu::OwningPointer<OstrelShell> shell;
    bool opened = false;
    bool failed = false;
};

} // namespace Ostrel
