/*
 * Puts an application's components in place before it starts, driving a packager pass and turning
 * its progress into a loader window, status lines and a ready or failed callback. The constructor
 * picks the manifest text, works out which hub components are required, gives the packager a
 * producer for the boot list and a swap hook, then starts it. Progress and completion come back
 * through two callbacks into the private state, which opens, feeds and closes the window. The swap
 * hook runs on the install worker and shares a closing flag with the shell; teardown sets that
 * flag before it destroys the packager.
 */
#include "ostrel/shell/startup_shell.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/resources/resources.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/core/files.h"
#include "ostrel/core/log.h"
#include "ostrel/packager/embedded_manifest.h"
#include "ostrel/core/strings.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/installed.h"
#include "ostrel/shell/hub_link.h"

#include <atomic>
#include <cassert>
#include <map>
#include <stdexcept>

namespace Ostrel
{

namespace
{

using Packager::UpdateProgress;

constexpr const char* overridesFileName = "ostrel-overrides.json";
// Bounds how long the install worker can go without looking at the closing flag.
constexpr kesp::Time::MS swapWaitSlice{100};

// An unset or empty variable falls back to true, so booting the hub is the default and has to be
// switched off explicitly.
bool hubBootstrapEnabled()
{
    return Strings::parseBool(kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_BOOTSTRAP"), true);
}

std::string manifestText(const ShellOptions& options)
{
    if (!options.manifestJson.empty())
        return options.manifestJson;
    const auto bytes = res_embed::getResource(options.manifestName, options.manifestCategory);
    // A resource of zero bytes counts as absent and ends in the exception below, not in an empty
    // manifest.
    if (bytes.size() > 0)
        return Packager::embeddedManifestForThisRun(
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    throw std::runtime_error("no embedded component manifest '" + options.manifestName + "' (category '" +
                             options.manifestCategory +
                             "') — res_embed_add it to the app target, or pass ShellOptions::manifestJson");
}

std::vector<std::string> missingNames(const UpdateProgress& progress)
{
    std::vector<std::string> names;
    for (const auto& component : progress.components)
        if (component.status == "pending")
            names.push_back(component.name);
    return names;
}

// Shared by the shell and its swap hook, which runs on the install worker and may outlive a wait.
struct SwapGate
{
    // Goes from false to true once, in the destructor. The worker's wait loop and the task posted
    // to the message thread both read it.
    std::atomic<bool> closing = false;
};

} // namespace

struct OstrelShell::Impl
{
    explicit Impl(ShellOptions options) : options(std::move(options)) {}

    void progressChanged();
    void tellStatus(const UpdateProgress& progress);
    void settled();
    void reportFailure(const UpdateProgress& progress, const std::string& failure);
    void openWindow();
    std::string applicationName() const;

    ShellOptions options;
    std::unique_ptr<Packager::Shell> packager;
    std::unique_ptr<LoaderWindow> window;
    std::vector<Packager::ComponentInfo> required;
    std::vector<std::string> missing;
    // The phase of the previous progress call, kept so that the window opens on entering
    // "installing" and not on every later chunk. A window cancelled during the install therefore
    // stays closed unless the pass fails.
    std::string lastPhase = "idle";
    std::string lastStatus;
    // Outlives a rerun, so onReady is called at most once per shell.
    bool readyReported = false;
    std::shared_ptr<SwapGate> swapGate = std::make_shared<SwapGate>();
    // Last, so that window actions posted earlier find nothing once the shell has gone.
    kesp::WeakPointerFactory<Impl> weakThis{this};
};

std::vector<Packager::ComponentInfo> requiredComponents(const std::string& manifestJson, HubBootstrap bootstrap)
{
    // Returning before the parse means a malformed manifest is not noticed here when no hub is
    // wanted; it then surfaces when bootComponents parses the same text.
    if (bootstrap == HubBootstrap::none || !hubBootstrapEnabled())
        return {};
    std::vector<Packager::ComponentInfo> required;
    // The loop keeps the temporary manifest alive until it ends, so its components can be moved
    // from.
    for (auto& component : Packager::parseManifest(manifestJson).components)
        if (component.kind == "hub")
            required.push_back(std::move(component));
    return required;
}

Packager::Manifest bootComponents(const std::string& manifestJson, HubBootstrap bootstrap,
                                  const Packager::Paths& paths,
                                  const std::function<Packager::Manifest(const std::string&)>& fetcher,
                                  ShellScope scope)
{
    auto manifest = Packager::parseManifest(manifestJson);
    const bool bootHub = bootstrap != HubBootstrap::none && hubBootstrapEnabled();
    // The predicate answers true for what is dropped. Apps and plug-ins go first, whatever the
    // scope; hubs depend on the bootstrap alone; the scope decides about the rest. With hubOnly
    // and no hub boot, nothing is left.
    std::erase_if(manifest.components,
                  [&](const Packager::ComponentInfo& component)
                  {
                      if (component.kind == "app" || component.kind == "plugin")
                          return true;
                      if (component.kind == "hub")
                          return !bootHub;
                      return scope == ShellScope::hubOnly;
                  });
    // Checked after the filter, so a channel on a dropped component causes no resolving, and the
    // installed list is loaded only when a remaining component needs it.
    const bool pinned = std::any_of(manifest.components.begin(), manifest.components.end(),
                                    [](const auto& component) { return !component.channel.empty(); });
    if (pinned)
        Packager::resolveChannelComponents(manifest, Packager::loadInstalled(paths), fetcher);
    return manifest;
}

// The snapshot's own message wins, then the first failed component that has a text. A failed
// component without one is passed over, so the fixed sentence is the last resort.
std::string shellFailureText(const UpdateProgress& progress)
{
    if (!progress.message.empty())
        return progress.message;
    for (const auto& component : progress.components)
        if (component.status == "failed" && !component.message.empty())
            return component.name + ": " + component.message;
    return "the component pass failed";
}

std::string shellStatusText(const UpdateProgress& progress)
{
    if (progress.phase == "failed")
        return "failed: " + shellFailureText(progress);
    if (progress.phase == "done")
        return missingNames(progress).empty() ? "components ready" : "components missing";
    if (progress.phase == "idle" || progress.phase == "fetching-manifest")
        return "checking components…";
    // Made signed so that an activeIndex of -1 compares as less than zero and not as a huge
    // unsigned value.
    const auto count = static_cast<int64_t>(progress.components.size());
    if (progress.activeIndex < 0 || progress.activeIndex >= count)
        return "installing components…";
    const auto& component = progress.components[static_cast<size_t>(progress.activeIndex)];
    auto text = component.status + " " + component.name + " (" + std::to_string(progress.activeIndex + 1) + "/" +
                std::to_string(count) + ")";
    // Whole megabytes, rounded down: 1048575 bytes give 0 MB. This also keeps the line unchanged
    // between most chunks, which tellStatus relies on to stay quiet.
    if (component.status == "downloading" && component.bytesDone > 0)
        text += " — " + std::to_string(component.bytesDone / 1048576) + " MB";
    return text + "…";
}

std::string OstrelShell::Impl::applicationName() const
{
    if (!options.appName.empty())
        return options.appName;
    auto name = Apps::getName();
    return name.empty() ? "Ostrel" : name;
}

// Can be called repeatedly: a window already open is kept, and a headless shell never gets one.
// Callers must still test the pointer afterwards.
void OstrelShell::Impl::openWindow()
{
    if (options.headless || window)
        return;
    LoaderWindowOptions windowOptions;
    windowOptions.branding = options.branding;
    if (windowOptions.branding.name.empty())
        windowOptions.branding.name = applicationName();
    if (windowOptions.branding.version.empty())
        windowOptions.branding.version = Apps::getVersion();
    windowOptions.title = applicationName();
    // Cancel either quits the application or just drops the window, in which case the pass carries
    // on without it.
    if (options.quitOnCancel)
        windowOptions.onCancel = [] { kesp::Apps::quit(); };
    else
        windowOptions.onCancel = [weak = weakThis.getWeakPointer()]
        {
            // Posted: the window must not be destroyed inside its own button handler.
            kesp::Threads::callAsync(
                [weak]
                {
                    if (auto* impl = weak.get())
                        impl->window.reset();
                });
        };
    window = makeLoaderWindow(std::move(windowOptions));
    // No maker may be installed, or it may return null; the shell then runs as if it had no
    // window.
    if (!window)
        return;
    // Capturing this is enough because Impl owns the window. The phase test makes a press during a
    // running pass do nothing.
    window->onRetry = [this]
    {
        if (packager->getProgress().phase == "failed")
            packager->rerun();
    };
    // Without this a window opened between two progress calls would stay blank until the next one.
    window->setProgress(packager->getProgress());
}

// Progress changes with every chunk downloaded; a status line is told only when its text changes.
void OstrelShell::Impl::tellStatus(const UpdateProgress& progress)
{
    if (auto status = shellStatusText(progress); options.onProgress && status != lastStatus)
    {
        lastStatus = status;
        options.onProgress(lastStatus);
    }
}

void OstrelShell::Impl::progressChanged()
{
    const auto& progress = packager->getProgress();
    // Must come before lastPhase is overwritten, or the change into "installing" could not be
    // seen.
    if (progress.phase == "installing" && lastPhase != "installing")
        openWindow();
    lastPhase = progress.phase;
    if (window)
        window->setProgress(progress);
    tellStatus(progress);
}

// The window and the status line show the failure before onFailed runs. A window the user
// cancelled earlier is opened again here.
void OstrelShell::Impl::reportFailure(const UpdateProgress& progress, const std::string& failure)
{
    openWindow();
    if (window)
    {
        window->toFront();
        window->setProgress(progress);
    }
    tellStatus(progress);
    if (options.onFailed)
        options.onFailed(failure);
}

// Runs at the end of each pass, including one started by Retry. It ends in failure, in failure for
// a required component without a build, or in ready.
void OstrelShell::Impl::settled()
{
    const auto& progress = packager->getProgress();
    if (progress.phase == "failed")
    {
        const auto failure = shellFailureText(progress);
        Ostrel::log("Component install failed: ", kesp::textForLog(failure, 2000));
        reportFailure(progress, failure);
        return;
    }
    // Only required components can block the start. Another component that is "unavailable" does
    // not, and a required one absent from the progress list is passed over.
    for (const auto& component : required)
        for (const auto& entry : progress.components)
            if (entry.name == component.name && entry.status == "unavailable")
            {
                // The snapshot belongs to the packager, so a copy is rewritten as a failure for
                // the window and the status line.
                auto failed = progress;
                failed.phase = "failed";
                failed.message = component.name + " has no build for this platform — cannot start";
                Ostrel::log("Required component unavailable: ", kesp::textForLog(failed.message));
                reportFailure(failed, failed.message);
                return;
            }
    missing = missingNames(progress);
    // Applies to what this pass newly installed; a component that was already "up-to-date" keeps
    // its shortcuts untouched.
    for (const auto& component : required)
        for (const auto& entry : progress.components)
            if (entry.name == component.name && entry.status == "installed")
                ostrel::install::removeAppShortcuts(component.displayName.empty() ? component.name
                                                                                  : component.displayName);
    // Closed before onReady so that the application never starts with the loader still open.
    window.reset();
    if (readyReported)
        return;
    readyReported = true;
    if (options.onReady)
        options.onReady();
}

OstrelShell::OstrelShell(ShellOptions options) : impl(std::make_unique<Impl>(std::move(options)))
{
    assert(kesp::Threads::isMessageThread());
    // Read before anything is started, so a missing manifest throws with no pass running.
    const auto text = manifestText(impl->options);
    impl->required = requiredComponents(text, impl->options.hubBootstrap);

    const auto paths = Packager::Paths::forSharedComponents();
    Packager::migrateInstalledApps(paths, impl->required, nullptr);

    // Doubles as the list of components whose swap must wait for the hub. It is copied into the
    // hook, so the worker never reads Impl.
    std::map<std::string, std::string> swapFolders;
    for (const auto& component : impl->required)
        swapFolders[component.name] = Files::toUtf8(paths.componentDirFor(
            component.name, component.kind,
            component.executableName.empty() ? component.name : component.executableName));

    Packager::ShellConfig config;
    // Shared, not copied: the producer is copied with the configuration, and a catalogue can be megabytes.
    config.manifestProducer = [text = std::make_shared<const std::string>(text), paths,
                               bootstrap = impl->options.hubBootstrap, scope = impl->options.scope]
    { return bootComponents(*text, bootstrap, paths, {}, scope); };
    config.overridesPath = Files::getDesktop() / overridesFileName;
    config.paths = paths;
    config.pass = impl->options.pass == ShellPass::check ? 1 : 0;
    // Install worker: a running hub must let go of its files before a required component replaces them.
    // The wait is sliced so that a shell being destroyed never leaves the worker (and so the message
    // thread joining it) waiting for a task that will not run.
    config.beforeComponentSwap = [swapFolders, gate = impl->swapGate](const Packager::ResolvedComponent& component)
    {
        const auto found = swapFolders.find(component.name);
        if (found == swapFolders.end())
            return;
        // Shared by the worker and the posted task, since the worker may give up waiting before
        // the task has run.
        auto done = std::make_shared<kesp::Threads::Event>();
        kesp::Threads::callAsync(
            [gate, folder = found->second, done]
            {
                // Tested again on the message thread, because the shell may have begun closing
                // while the task was queued. The event is signalled either way.
                if (!gate->closing)
                {
                    ostrel::gate_ipc::closeServingHubForUpdate();
                    ostrel::gate_ipc::terminateProcessesRunningUnder(folder);
                }
                done->signal();
            });
        while (!gate->closing && !done->waitFor(swapWaitSlice))
        {
        }
    };

    impl->packager = std::make_unique<Packager::Shell>(std::move(config));
    // Raw pointers are enough: the destructor destroys the packager while Impl still exists. Both
    // callbacks are set before start() so that no progress is missed.
    impl->packager->onProgressChanged = [impl = impl.get()] { impl->progressChanged(); };
    impl->packager->onAllDone = [impl = impl.get()] { impl->settled(); };

    if (impl->options.showLoaderAtStart)
    {
        impl->openWindow();
        if (impl->window)
            impl->window->toFront();
    }
    impl->packager->start();
}

OstrelShell::~OstrelShell()
{
    // The order matters. The flag releases a worker waiting in the swap hook, the window goes
    // while the packager its Retry handler uses still exists, and destroying the packager comes
    // last because it waits for the worker.
    impl->swapGate->closing = true;
    impl->window.reset();
    impl->packager.reset();
}

std::vector<std::string> OstrelShell::getMissingComponents() const
{
    return impl->missing;
}

namespace
{
LoaderWindowMaker& loaderWindowMaker()
{
    // Built on first use, so setting a maker does not depend on the initialisation order of
    // globals. It starts empty.
    static LoaderWindowMaker maker;
    return maker;
}
} // namespace

void setLoaderWindowMaker(LoaderWindowMaker maker)
{
    // Affects windows made from now on; one already open is kept. Passing nullptr turns windows
    // off.
    loaderWindowMaker() = std::move(maker);
}

std::unique_ptr<LoaderWindow> makeLoaderWindow(LoaderWindowOptions options)
{
    auto& maker = loaderWindowMaker();
    return maker ? maker(std::move(options)) : nullptr;
}

} // namespace Ostrel
