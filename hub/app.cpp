#include "hub/app.h"

#include "hub/deep_link.h"
#include "hub/link_router.h"
#include "hub/sign_in_wiring.h"
#include "hub/tray_logo.h"
#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/graphics/window.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/core/api_string.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "ostrel/core/threads.h"
#include "ostrel/apphub/hub_pin.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/marketing/developer_push.h"
#include "ostrel/shell/hub_link.h"

#include "kesp/ipc/channel.h"
#include "kesp/ipc/named_lock.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ostrel
{

kesp::FilePath jsonFileIn(const kesp::FilePath& directory, const std::string& name)
{
    return directory.getChild(name + ".json");
}

Zu::Vector<std::string> relaunchArguments(bool hadWindow)
{
    Zu::Vector<std::string> arguments;
    if (!hadWindow)
        arguments.push_back("--headless");
    return arguments;
}

} // namespace ostrel

namespace ostrel::hub
{

namespace
{

constexpr const char* hubAppId = "local.ostrel.hub";
constexpr kesp::Time::MS flushLimit{2000};

kesp::FilePath ostrelSupportFolder()
{
    return kesp::Files::getApplicationSupportDirectory().getChild("Ostrel");
}

template <class Record> Record versionChange(const Ostrel::Packager::ResolvedComponent& component)
{
    Record record;
    record.from_version = Ostrel::Apps::getVersion();
    record.to_version = component.version;
    return record;
}

} // namespace

// One claim for every launch of the hub by this user, whatever its environment: a lock in the home folder the
// user database names, not where XDG_RUNTIME_DIR, XDG_DATA_HOME or HOME point, which differ between a login
// shell, su and a service, and which another user cannot make first as it can a folder in /tmp. Named after
// the control channel, so hubs of tests on channels of their own keep apart.
class HubClaim
{
  public:
    HubClaim()
    {
        try
        {
            const auto* user = ::getpwuid(::getuid());
            if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/')
                throw std::runtime_error("the user has no home folder");
            const auto folder = std::filesystem::path(user->pw_dir) / ".local/share/kesp/Locks";
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (!kesp::IPC::checkPrivateFolder(folder.string(), true))
                throw std::runtime_error("cannot make " + folder.string());
            lock.emplace("ostrel-hub." + gate_ipc::channelName(), folder.string());
            guard.emplace(*lock, kesp::Time::MS(0));
            if (!guard->isHeld())
                why = "another launch of the hub holds its claim";
        }
        catch (const std::exception& error)
        {
            guard.reset();
            why = std::string("the hub's claim cannot be made: ") + error.what();
        }
    }

    bool isHeld() const { return guard && guard->isHeld(); }
    // Why it is not held.
    const std::string& failure() const { return why; }

  private:
    std::optional<kesp::IPC::NamedLock> lock;
    std::optional<kesp::IPC::NamedLock::Guard> guard;
    std::string why;
};

namespace
{

// Commands of both channels run on the message thread, where App is built: none is executed before the
// constructor has filled every slot.
Zu::OwningPointer<kesp::IPC::RpcServer> serveControlChannel(gate_ipc::GateApi& gate, Quor::Bridge& bridge)
{
    return gate_ipc::serve(gate, bridge, gate_ipc::channelName());
}

} // namespace

void relaunchHub(const Ui* ui, const kesp::FilePath& application, const RelaunchAfterExit& relaunch)
{
    relaunch(application.toStdPath(), relaunchArguments(ui != nullptr));
    kesp::Apps::quit();
}

App::App(SelfUpdateSteps steps)
    : selfUpdateSteps(std::move(steps)),
      api(jsonFileIn(ostrelSupportFolder().getChild("Ostrel"), "storage")),
      claim(std::make_unique<HubClaim>()),
      gateServer(claim->isHeld() ? serveControlChannel(gate, gateBridge) : nullptr),
      marketingServer(marketingStore, developerModeEnabled() ? &simulation : nullptr)
{
    if (!gateServer)
    {
        // A hub that answers on the channel is deferred to. Otherwise this launch cannot serve: a second hub
        // serving beside the first (in another channel folder, or with no channel at all) would split the
        // user's applications and updates between two.
        if (gate_ipc::hubIsServing())
        {
            createController();
            deferToServingHub();
            return;
        }
        const auto why = claim->isHeld() ? std::string("its control channel cannot be served") : claim->failure();
        kesp::log("[hub] cannot serve: ", why);
        throw std::runtime_error("the hub cannot serve: " + why);
    }
    createController();
    const Ostrel::Apps::CommandLine commandLine(Ostrel::Apps::getCommandLineParameters());
    wire(commandLine.flags.count("headless") > 0);
}

void App::createController()
{
    AuthControllerConfig config;
    config.apiBaseUrl = getApiString();
    config.firebaseApiKey = defaultFirebaseApiKey();
    const char* stateFile = std::getenv("OSTREL_AUTH_STATE_FILE");
    if (stateFile && *stateFile && developerModeEnabled())
        config.stateFilePath = kesp::FilePath(stateFile);
    else
        config.stateFilePath = ostrelSupportFolder().getChild("hub-auth.json");
    authController = api.auth.createController(
        std::move(config), snapshotHandler(alive(), {api.auth, manualProvider, marketingStore, api.appHub, gate}));
}

std::function<bool()> App::alive() const
{
    return [app = weakThis.getWeakPointer()] { return app.get() != nullptr; };
}

bool deferToServingHub()
{
    kesp::log("[hub] gate channel taken — deferring to the serving hub");
    bool forwarded = false;
    // Installing the forwarder hands it the links queued since start, in order.
    deeplink::installUrlHandler([&forwarded](std::string url) {
        if (gate_ipc::sendUrlToHub(url))
            forwarded = true;
    });
    // Links that arrive later have no hub here to go to.
    deeplink::installUrlHandler({});
    if (!forwarded)
        gate_ipc::surfaceHub();
    kesp::Threads::MessageLoop::post([] { kesp::Apps::quit(); });
    return forwarded;
}

void App::deferToServingHub()
{
    linkForwarded = hub::deferToServingHub();
}

void App::wire(bool headless)
{
    api.appHub.onCloseUI = [this] {
        if (ui)
            ui->residency.putAway();
        else
            kesp::Apps::setDockIconVisible(false);
    };
    marketingStore.setFetchTriggers(marketing::fetchTriggersFor(hubAppId));
    marketingStore.registerProvider(manualProvider);
    api.marketing.startLocal(hubAppId, marketingStore);
    api.marketing.openUrl = [this](const std::string& url) {
        // Calls to action may name web pages too; only the hub's own links are routed here.
        if (url.rfind("https://", 0) == 0)
            kesp::Apps::openURL(url);
        else
            openLink(url);
    };
    marketingStore.fire(marketing::FetchTrigger::startup);
    marketingServer.clientConnected = [this] { marketingStore.fire(marketing::FetchTrigger::appConnected); };
    simulation.onPushModals = [this](const marketing::PushMessagesRequest& request) {
        return marketing::pushTestMessages(request, manualProvider, marketingStore);
    };
    marketingServer.statusApi.onStatus = [this] { return marketing::simulationStatusOf(manualProvider); };
    wakeObserver.emplace([this] { marketingStore.fire(marketing::FetchTrigger::systemWake); });

    tray.emplace();
    tray->setTemplate(true);
    tray->setTooltip("Ostrel");
    tray->setMenu(makeTrayMenu());
    tray->setOnClick([this] { surfaceWindow(analytics::MainWindowSource::tray); });

    gate.onAuthTokenRequested = freshTokenProvider(*authController, alive());
    // An application behind the published build learns it as it asks to open, and its update starts.
    gate.onAccessRequested = [this](const gate_ipc::AccessRequest& request) {
        return api.appHub.updateDecision(request);
    };

    kesp::Apps::setDockIconVisible(!headless);
    if (!headless)
    {
        kesp::Graphics::expectDefaultWindowIcon();
        surfaceWindow(analytics::MainWindowSource::startup);
    }
    // The logo is drawn on the GPU on this thread, where the window's page is served while it loads.
    if (ui)
        ui->root.afterFirstLoad([app = weakThis.getWeakPointer()] {
            if (auto* self = app.get())
                self->showLogo();
        });
    else
        showLogo();

    // A scheme left unregistered only keeps links from reaching this copy; the hub serves all the same. The
    // desktop's tools that take the entry in run for tens of milliseconds, so not on the way to the window.
    try
    {
        Ostrel::Threads::TaskOptions options;
        options.name = "UrlScheme";
        Ostrel::Threads::runOnThread([] { (void)deeplink::registerUrlScheme("ostrel"); }, [] {}, std::move(options));
    }
    catch (const std::system_error& error)
    {
        kesp::log("[hub] the ostrel: scheme is not registered: ", kesp::textForLog(error.what()));
    }
    deeplink::installUrlHandler([this](std::string url) { openLink(url); });
    // The caller gives up after a second, and routing may build the window: the link is answered as taken
    // and routed afterwards, so a slow window never makes a delivered link look lost. The reply is settled
    // by a task the server posts once this handler has returned; posting twice queues the routing behind it.
    gate.onUrlRequested = [this](const std::string& url) {
        kesp::Threads::MessageLoop::post([app = weakThis.getWeakPointer(), url] {
            kesp::Threads::MessageLoop::post([app, url] {
                if (auto* self = app.get())
                    self->openLink(url);
            });
        });
    };
    gate.onSurfaceRequested = [this] {
        kesp::log("[hub] surface requested");
        surfaceWindow(analytics::MainWindowSource::relaunch);
    };
    gate.onShutdownRequested = [] {
        kesp::log("[hub] exiting for a component update");
        // Posted, so the reply to the command goes out first.
        kesp::Threads::MessageLoop::post([] { kesp::Apps::quit(); });
    };
    Ostrel::Apps::installReopenHandler([this] {
        if (ui)
            ui->window.toFront();
        else
            surfaceWindow(analytics::MainWindowSource::dock);
    });
    authController->bootstrap();

    // Before any manifest arrives: a start into the release that was staged ends the record's cycle, even
    // when this start never gets to decide.
    settleSelfUpdateAttempt(selfUpdateSteps.context());
    hubPin = bakedHubPin();
    manifestFeed = Zu::makeOwning<RemoteManifestFeed>(
        hubManifestUrl(hubPin.channel), [app = weakThis.getWeakPointer()](Ostrel::Packager::Manifest manifest) {
            kesp::Threads::callAsync([app, manifest = std::move(manifest)]() mutable {
                if (auto* self = app.get())
                    self->takeManifest(std::move(manifest));
            });
        });
    if (const auto indexUrl = installerIndexUrl())
        manualUpdateWatch = Zu::makeOwning<ManualUpdateWatch>(
            *indexUrl, [app = weakThis.getWeakPointer()](std::optional<InstallerRelease> release) {
                kesp::Threads::callAsync([app, release = std::move(release)]() mutable {
                    if (auto* self = app.get())
                        self->api.appHub.setManualUpdate(std::move(release));
                });
            });
    api.appHub.onCheckForUpdates = [this] {
        if (manifestFeed)
            manifestFeed->refreshNow();
        if (manualUpdateWatch)
            manualUpdateWatch->refreshNow();
    };
    api.appHub.onChannelChanged = [this] {
        kesp::Threads::MessageLoop::post([app = weakThis.getWeakPointer()] {
            if (!app.get())
                return;
            analytics::flushThenCall(
                [app] {
                    if (auto* self = app.get())
                        relaunchHub(self->ui.get(), Ostrel::Files::getCurrentApplicationFile(),
                                    self->selfUpdateSteps.relaunchAfterExit);
                },
                flushLimit);
        });
    };
    kesp::log(headless ? "[hub] started (headless)" : "[hub] started");
}

App::~App()
{
    // The links that arrive from now on wait for the next handler, as at start-up.
    deeplink::installUrlHandler({});
    // Nothing posted earlier may reach the members from here on.
    weakThis.invalidate();
    selfUpdateProgress.cancel.exchange(true);
    if (selfUpdateThread.joinable())
        selfUpdateThread.join();
}

void App::showLogo()
{
    // The logo is also every window's icon in the taskbar and the window switcher.
    const auto logo = Ostrel::Graphics::makeLogoTrayIcon();
    if (tray)
        tray->setImage(logo);
    kesp::Graphics::setDefaultWindowIcon(logo);
}

kesp::Graphics::Menu App::makeTrayMenu()
{
    kesp::Graphics::Menu menu;
    menu.add(kesp::Graphics::MenuItem::withAction("Open Ostrel",
                                                  [this] { surfaceWindow(analytics::MainWindowSource::tray); }));
    menu.addSeparator();
    menu.add(kesp::Graphics::MenuItem::withAction("Quit Ostrel", [] { kesp::Apps::quit(); }));
    return menu;
}

void App::surfaceWindow(analytics::MainWindowSource source)
{
    const bool existed = static_cast<bool>(ui);
    analytics::sendEvent(analytics::MainWindowOpened{
        source, existed ? analytics::MainWindowTransition::foregrounded : analytics::MainWindowTransition::opened});
    kesp::Apps::setDockIconVisible(true);
    if (!existed)
    {
        kesp::log("[hub] building the window");
        ui = Zu::makeOwning<Ui>(api, [this] {
            kesp::log("[hub] put away — back to the tray");
            dropUiWhenHidden();
        });
        ui->onActivationChanged = [this](bool active) {
            if (active)
                marketingStore.fire(marketing::FetchTrigger::windowActivated);
        };
    }
    ui->residency.surface();
}

void App::dropUiWhenHidden()
{
    kesp::Threads::MessageLoop::post([app = weakThis.getWeakPointer()] {
        auto* self = app.get();
        // A window surfaced again between the put-away and this task is the user's: it stays.
        if (self && self->ui && !self->ui->window.isVisible())
            self->ui.reset();
    });
}

void App::openLink(const std::string& url)
{
    hub::openLink(url, api.deepLink,
                  {.surfaceWindow = [this] { surfaceWindow(analytics::MainWindowSource::deepLink); },
                   .refreshSession = [this] { api.auth.refreshSession(); }});
}

void App::takeManifest(Ostrel::Packager::Manifest manifest)
{
    for (const auto& component : manifest.components)
        if (component.name == hubPin.name)
        {
            hubPin.variants = component.variants;
            break;
        }
    std::vector<Ostrel::Packager::ComponentInfo> catalogue;
    for (auto& component : manifest.components)
        if (component.kind == "app" || component.kind == "plugin")
            catalogue.push_back(std::move(component));
    api.appHub.configure(std::move(catalogue));
    updateSelf();
}

void App::updateSelf()
{
    // The bundle is being replaced already: a second staging over it would race the first.
    if (staging)
    {
        kesp::log("[hub] the last update is still being staged — no new decision");
        return;
    }
    const auto context = selfUpdateSteps.context();
    auto decision = decideSelfUpdate(hubPin, context);
    switch (decision.verdict)
    {
    case SelfUpdateVerdict::notInstalledHub:
        kesp::log("[hub] not the installed hub — skipping self-update");
        api.appHub.setHubUpdatePhase(HubUpdatePhase::idle);
        return;
    case SelfUpdateVerdict::noBakedVersion:
        kesp::log("[hub] this build bakes no version — refusing to self-update");
        api.appHub.setHubUpdatePhase(HubUpdatePhase::idle);
        return;
    case SelfUpdateVerdict::upToDate:
        // Whatever restart the record was for, this copy is current: a later return to an older
        // version is a new update.
        clearSelfUpdateAttempt(context.paths);
        api.appHub.setHubUpdatePhase(HubUpdatePhase::idle);
        return;
    case SelfUpdateVerdict::noVariant:
        api.appHub.setHubUpdatePhase(HubUpdatePhase::idle);
        return;
    case SelfUpdateVerdict::updateAvailable:
        break;
    }
    const auto component = decision.component;
    // Refused once, with its line then: nothing more until the channel publishes another build.
    if (wasRefused(context.paths, component))
    {
        api.appHub.setHubUpdatePhase(HubUpdatePhase::idle);
        return;
    }
    const SelfUpdateAttempt attempt{decision.fromVersion, component.version, component.sha256};
    // The last restart was into this very update and this copy came back: a second one would loop.
    if (lastSelfUpdateAttempt(context.paths) == attempt)
    {
        kesp::log("[hub] already restarted once to update ", kesp::textForLog(attempt.fromVersion), " -> ",
                  kesp::textForLog(attempt.toVersion), " — not again");
        api.appHub.setHubUpdatePhase(HubUpdatePhase::failed);
        return;
    }
    kesp::log("[hub] updating self to ", kesp::textForLog(component.version));
    api.appHub.setHubUpdatePhase(HubUpdatePhase::downloading);
    analytics::sendEvent(versionChange<HubUpdateStarted>(component));
    staging = true;
    if (selfUpdateThread.joinable())
        selfUpdateThread.join();
    const kesp::FilePath application(context.runningApp);
    try
    {
        selfUpdateThread = std::thread([this, component, attempt, application, paths = context.paths,
                                        app = weakThis.getWeakPointer()] {
            bool staged = false;
            try
            {
                staged = selfUpdateSteps.stage(component, application.toStdPath(), paths, &selfUpdateProgress);
            }
            catch (const std::exception& e)
            {
                kesp::log("[hub] self-update failed: ", kesp::textForLog(e.what()));
            }
            catch (...)
            {
                kesp::log("[hub] self-update failed");
            }
            try
            {
                kesp::Threads::callAsync([app, staged, component, attempt, paths, application] {
                    if (auto* self = app.get())
                        self->finishStaging(staged, component, application, {attempt, paths});
                });
            }
            catch (...)
            {
                // Out of memory: the outcome is lost and the next start decides again.
            }
        });
    }
    catch (const std::system_error& e)
    {
        kesp::log("[hub] self-update failed: ", kesp::textForLog(e.what()));
        finishStaging(false, component, application, {});
    }
}

void App::finishStaging(bool staged, const Ostrel::Packager::ResolvedComponent& component,
                        const kesp::FilePath& application, const StagedAttempt& attempt)
{
    staging = false;
    if (!staged)
    {
        analytics::sendEvent(versionChange<HubUpdateFailed>(component));
        api.appHub.setHubUpdatePhase(HubUpdatePhase::failed);
        return;
    }
    if (!recordSelfUpdateAttempt(attempt.paths, attempt.attempt))
        kesp::log("[hub] could not record the update attempt — restarting all the same");
    analytics::sendEvent(versionChange<HubUpdateStaged>(component));
    api.appHub.setHubUpdatePhase(HubUpdatePhase::restarting);
    analytics::flushThenCall(
        [app = weakThis.getWeakPointer(), application] {
            if (auto* self = app.get())
                relaunchHub(self->ui.get(), application, self->selfUpdateSteps.relaunchAfterExit);
        },
        flushLimit);
}

} // namespace ostrel::hub
