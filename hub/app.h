// The running hub: every long-lived service, created in a fixed order, connected through their handler
// slots and destroyed in the reverse order. One per process, created by the start-up runner once the
// component pass is ready, on the message thread. When another hub already serves the control channel,
// this one hands it the links it was opened with (or asks it to come forward) and quits.
//
//     ostrel::hub::App app;        // serving: tray, window (unless --headless), feeds, sign-in
//     app.surfaceWindow(ostrel::analytics::MainWindowSource::tray);
//
// Work that arrives on other threads is posted to the message thread with a weak pointer to the App, so a
// task that runs after teardown finds nothing and does nothing.
#pragma once

#include "hub/gate_api.h"
#include "hub/ui.h"
#include "kesp/core/file_path.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/graphics/menu.h"
#include "kesp/http/request.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/api/hub_api.h"
#include "ostrel/apphub/installer_index.h"
#include "ostrel/apphub/manifest_feed.h"
#include "ostrel/apphub/self_update.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/server.h"
#include "ostrel/marketing/store.h"
#include "ostrel/marketing/wake_observer.h"
#include "ostrel/packager/catalog.h"
#include "quor/bridge.h"
#include "zu/owning_pointer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::analytics
{

// Why the main window came forward.
enum class MainWindowSource : std::int32_t
{
    startup = 0,
    dock = 1,
    tray = 2,
    menu = 3,
    miniPanel = 4,
    deepLink = 5,
    relaunch = 6,
};

enum class MainWindowTransition : std::int32_t
{
    // No window existed; one was built.
    opened = 0,
    // The window existed and was brought forward.
    foregrounded = 1,
};

struct MainWindowOpened
{
    static constexpr const char* eventName = "main_window_opened";
    MainWindowSource source = MainWindowSource::startup;
    MainWindowTransition transition = MainWindowTransition::opened;
};
QUOR_RECORD(MainWindowOpened, source, transition)

} // namespace ostrel::analytics

namespace ostrel
{

struct HubUpdateStarted
{
    static constexpr const char* eventName = "hub_update_started";
    std::string from_version;
    std::string to_version;
};
QUOR_RECORD(HubUpdateStarted, from_version, to_version)

struct HubUpdateStaged
{
    static constexpr const char* eventName = "hub_update_staged";
    std::string from_version;
    std::string to_version;
};
QUOR_RECORD(HubUpdateStaged, from_version, to_version)

struct HubUpdateFailed
{
    static constexpr const char* eventName = "hub_update_failed";
    std::string from_version;
    std::string to_version;
};
QUOR_RECORD(HubUpdateFailed, from_version, to_version)

// `directory`/<name>.json.
kesp::FilePath jsonFileIn(const kesp::FilePath& directory, const std::string& name);

// The arguments the hub restarts with: none when it had a window, "--headless" alone when it had none.
Zu::Vector<std::string> relaunchArguments(bool hadWindow);

} // namespace ostrel

namespace ostrel::hub
{

// What starts a program, with its arguments, once this process has exited.
using RelaunchAfterExit = std::function<void(const std::filesystem::path&, const Zu::Vector<std::string>&)>;

// Starts the hub at `application` once this process has exited (headless when `ui` is null) and posts
// the quit.
void relaunchHub(const Ui* ui, const kesp::FilePath& application, const RelaunchAfterExit& relaunch);

// Hands the serving hub the links this launch was opened with, or asks it to come forward when none
// reached it, and posts the quit. True when a link reached it. Message thread.
bool deferToServingHub();

// The steps of the hub's own update that reach outside the process: which copy runs, staging the new one
// over it and starting it after the exit. The defaults are the real ones; a test stages into a bundle of
// its own and records the restart instead of waiting for its own exit.
struct SelfUpdateSteps
{
    std::function<SelfUpdateContext()> context = currentSelfUpdateContext;
    // True when the component is in place. Runs on the update thread; throwing counts as false.
    std::function<bool(const Ostrel::Packager::ResolvedComponent&, const std::filesystem::path& target,
                       const Ostrel::Packager::Paths&, kesp::HTTP::DownloadProgress*)>
        stage = [](const auto& component, const auto& target, const auto& paths, auto* progress) {
            return stageSelf(component, target, paths, {}, progress);
        };
    RelaunchAfterExit relaunchAfterExit = install::relaunchAfterExit;
};

class HubClaim;

class App
{
  public:
    explicit App(SelfUpdateSteps steps = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Records why the window came forward, builds it when there is none and brings it to the front.
    void surfaceWindow(analytics::MainWindowSource source);
    // Posts the destruction of a put-away window.
    void dropUiWhenHidden();
    // The router of the hub's own links.
    void openLink(const std::string& url);
    // Decides on the hub's own update and, when one is due, stages it on the update thread.
    void updateSelf();
    kesp::Graphics::Menu makeTrayMenu();

    // Throws, saying why, when this launch can neither serve nor reach a hub that serves: every launch of
    // the user meets at one claim, whatever its environment, and only its holder serves the channels.
    // Whether this process serves the control channel (false: it deferred to another hub and quits).
    bool isServing() const { return static_cast<bool>(gateServer); }
    // The window, null while the hub lives in the tray.
    Ui* window() const { return ui.get(); }
    // The page's API objects, for the hub's own tests.
    HubApi& pageApi() { return api; }
    gate_ipc::GateApi& controlService() { return gate; }

  private:
    void createController();
    // False once the App is being destroyed; asked on the message thread by the tasks it posts.
    std::function<bool()> alive() const;
    void deferToServingHub();
    void wire(bool headless);
    // The logo on the tray icon and as every window's icon.
    void showLogo();
    void takeManifest(Ostrel::Packager::Manifest manifest);
    // The update a staging was for, recorded before the restart into it.
    struct StagedAttempt
    {
        SelfUpdateAttempt attempt;
        Ostrel::Packager::Paths paths;
    };
    void finishStaging(bool staged, const Ostrel::Packager::ResolvedComponent& component,
                       const kesp::FilePath& application, const StagedAttempt& attempt);

    SelfUpdateSteps selfUpdateSteps;
    marketing::ManualProvider manualProvider;
    marketing::MarketingStore marketingStore;
    HubApi api;
    Zu::OwningPointer<RemoteManifestFeed> manifestFeed;
    Zu::OwningPointer<ManualUpdateWatch> manualUpdateWatch;
    kesp::HTTP::DownloadProgress selfUpdateProgress;
    Ostrel::Packager::ComponentInfo hubPin;
    Zu::OwningPointer<Ui> ui;
    std::optional<kesp::Graphics::TrayIcon> tray;
    gate_ipc::GateApi gate;
    Quor::Bridge gateBridge;
    // Held for as long as this hub serves; before the channels, which only the holder serves.
    std::unique_ptr<HubClaim> claim;
    Zu::OwningPointer<kesp::IPC::RpcServer> gateServer;
    marketing::SimulationApi simulation;
    marketing::MarketingServer marketingServer;
    std::optional<marketing::WakeObserver> wakeObserver;
    bool linkForwarded = false;
    AuthController* authController = nullptr;
    // The hub's own update download runs here, joined by the destructor after it has raised the cancel
    // flag: a detached worker would write into a destroyed progress record.
    std::thread selfUpdateThread;
    // Set while a staging runs: no second decision starts another one over the same bundle.
    bool staging = false;
    // Last: cleared first by the destructor, so no posted task reaches a half-destroyed App.
    kesp::WeakPointerFactory<App> weakThis{this};
};

} // namespace ostrel::hub
