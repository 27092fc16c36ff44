/*
 * Keeps the catalogue's apps and their companions installed and current, opens them, and updates
 * the hub through a downloaded installer. configure takes a catalogue and starts a sweep:
 * updateOutdatedProducts picks one product, installProduct copies what the pass needs and runs
 * runInstallPass on the worker thread, and a successful pass posts the next sweep to the message
 * thread. The installer update shares that one worker, so an install is refused while it runs, and
 * it is queued while an install runs. The mutex guards the catalogue and the phases getState
 * reports, and is released before the worker is joined.
 */
#include "ostrel/apphub/app_hub.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/apphub/events.h"
#include "ostrel/apphub/hub_pin.h"
#include "ostrel/apphub/installer_index.h"
#include "ostrel/apphub/manifest_feed.h"
#include "ostrel/apphub/self_update.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "ostrel/core/global_config.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/publisher/publisher.h"
#include "ostrel/install/records.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/sha256/sha256.h"
#include "ostrel/packager/stage.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ostrel
{

using Ostrel::Packager::ComponentInfo;
using Ostrel::Packager::DownloadFailureKind;
using Ostrel::Packager::Paths;

// Everything a pass needs, copied under the lock, so that configure can replace the catalogue
// while the pass runs. The raw hub pointer serves the worker, which the destructor joins; weakHub
// serves the callback posted to the message thread, which may run after the hub is gone.
struct AppHubApi::InstallRequest
{
    AppHubApi* hub = nullptr;
    kesp::WeakPointer<AppHubApi> weakHub;
    std::string productId;
    // The app first, then its companions in catalogue order.
    std::vector<ComponentInfo> components;
    Paths paths;
    bool wasInstalled = false;
    // The installed build is the published one: the pass only repairs missing companions.
    bool sameBuild = false;
    std::string fromVersion;
    std::string toVersion;
};

namespace
{

constexpr const char* retryHint = "Retry, or check for updates if it keeps failing.";
constexpr const char* catalogueHint = "Check for updates, then try again.";

// The shared layout with its two plug-in folders replaced by the privileged roots, so that lookups
// and installs both use those.
Paths sharedLayout()
{
    auto paths = Paths::forSharedComponents();
    paths.pluginDir = install::privilegedRootPath(install::PrivilegedRoot::vst3);
    paths.clapDir = install::privilegedRootPath(install::PrivilegedRoot::clap);
    return paths;
}

bool launchDetached(kesp::Processes::ProcessOptions options)
{
    // A detached child outlives its handle: releasing it neither waits for nor kills the product.
    const kesp::Processes::Process process(std::move(options));
    return process.wasStarted();
}

// The name a component's files go by on disk; marker and folder lookups must use this same
// fallback, or an installed component would look missing.
const std::string& payloadName(const ComponentInfo& component)
{
    return component.executableName.empty() ? component.name : component.executableName;
}

const std::string& shownName(const ComponentInfo& component)
{
    return component.displayName.empty() ? component.name : component.displayName;
}

// Twelve characters are enough to tell builds apart in a log line; a shorter or empty digest comes
// back whole.
std::string shortDigest(const std::string& digest)
{
    return digest.substr(0, 12);
}

// "Name: status, Name: status" for the log line of a pass that installed nothing.
std::string describeOutcomes(const Zu::Vector<Ostrel::Packager::StageOutcome>& outcomes)
{
    std::string text;
    for (const auto& outcome : outcomes)
        text += (text.empty() ? "" : ", ") + outcome.name + ": " + outcome.status;
    return text;
}

// The app's own entry planned as "unavailable" installs no bundle: the pass fails with why, rather than
// reading as a success with a launcher entry for an app that is not there.
std::optional<Ostrel::Packager::StageOutcome>
appNotInstallable(const Zu::Vector<Ostrel::Packager::StageOutcome>& outcomes, const ComponentInfo& app)
{
    // The first outcome is taken as the app's own, which relies on the app being the first
    // component of the request. An empty list counts as not installable too.
    if (!outcomes.empty() && outcomes.front().status != "unavailable")
        return std::nullopt;
    const auto* variant = Ostrel::Packager::selectVariant(app, Ostrel::Packager::currentTarget());
    const bool noBuild = !variant || variant->version.empty();
    return Ostrel::Packager::StageOutcome{app.name, "failed",
                                          noBuild ? "This app isn't available for this computer"
                                                  : "This app's catalog entry can't be installed",
                                          DownloadFailureKind::notFound, catalogueHint, false};
}

// The last segment of the installer's URL, kept as it is (a query string included).
std::string installerFileName(const std::string& url)
{
    // For example "files/setup.run" gives "setup.run", while "files/" and a text with no slash
    // give the fallback name, so the download path never ends in an empty segment.
    const auto slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size())
        return "Ostrel-Setup";
    return url.substr(slash + 1);
}

} // namespace

AppHubApi::AppHubApi() : AppHubApi(sharedLayout()) {}

// Takes any layout, so the hub can work on folders other than the shared ones; the launcher is a
// replaceable function for the same kind of use.
AppHubApi::AppHubApi(Paths layout) : launchDetachedProcess(launchDetached), paths(std::move(layout)) {}

// The order matters. The worker holds a plain pointer or reference to this hub, so it is cancelled
// and waited for first; the opener's launch is waited for next. Callbacks already posted to the
// message thread hold weak pointers and find nothing once weakThis is invalidated.
AppHubApi::~AppHubApi()
{
    joinWorker();
    opener.join();
    weakThis.invalidate();
}

// Builds the page's snapshot from the catalogue and from what is on disk at this moment, so an app
// removed by other means shows as not installed at the next call. The lock is held through the
// disk reads, which keeps the products and the phases consistent with one catalogue.
HubState AppHubApi::getState()
{
    const std::lock_guard lock(mutex);
    const auto target = Ostrel::Packager::currentTarget();
    HubState state;
    state.operation = operation;
    state.hubUpdate = hubUpdate;
    state.manualUpdate = manualUpdate;
    for (const auto& entry : catalogue)
    {
        // Companions are not products of their own; they show up only as missing plug-ins of the
        // app they install with.
        if (entry.kind != "app")
            continue;
        HubProduct product;
        product.id = entry.name;
        if (const auto* variant = Ostrel::Packager::selectVariant(entry, target))
        {
            product.availableVersion = variant->version;
            product.sizeBytes = variant->sizeBytes;
            product.publishedAt = variant->publishedAt;
        }
        if (const auto installed = Ostrel::Packager::loadInstalledApp(paths, entry))
        {
            product.state = "installed";
            product.version = installed->version;
            // Only absence is reported here. A companion that is present but of an older build is
            // left to nextOutdatedProduct.
            for (const auto& companion : catalogue)
                if (companion.installsWith == entry.name && isComponentMissing(paths, companion, target))
                    product.missingPlugins.push_back(shownName(companion));
        }
        else
        {
            product.state = "notInstalled";
            // With nothing installed the page still gets a version to show, the one an install
            // would bring. It stays empty when no variant fits this computer.
            product.version = product.availableVersion;
        }
        state.products.push_back(std::move(product));
    }
    return state;
}

// Replaces the whole record, so an error and hint of an earlier pass vanish when a new phase is
// set. It takes the mutex itself, hence a caller that holds the lock lets go of it first. Called
// from both the message thread and the worker.
void AppHubApi::setOperation(const std::string& productId, const std::string& phase, const std::string& error,
                             DownloadFailureKind errorKind, const std::string& errorHint, bool retryable)
{
    const std::lock_guard lock(mutex);
    operation = {productId, phase, error, errorKind, errorHint, retryable};
}

void AppHubApi::setHubUpdatePhase(HubUpdatePhase phase)
{
    const std::lock_guard lock(mutex);
    hubUpdate = phase;
}

// Changes only phase and error; whether an update is required, and its headline, belong to
// setManualUpdate.
void AppHubApi::setManualPhase(const std::string& phase, const std::string& error)
{
    const std::lock_guard lock(mutex);
    manualUpdate.phase = phase;
    manualUpdate.error = error;
}

// Installs a new catalogue, moves existing installs where the packager wants them, then starts the
// sweep. It is also what frees a parked sweep, since the pass count starts again here.
void AppHubApi::configure(std::vector<ComponentInfo> components)
{
    assert(kesp::Threads::isMessageThread());
    // Two entries of one name would be two products with one id, each flagged by the sweep in turn; the
    // first is kept, as the packager keeps it.
    std::map<std::string, int> timesListed;
    // The count is raised before it is compared, so for the names A, B, A the third entry sees 2
    // and is dropped, and the map is left with A at 2 for the log below.
    std::erase_if(components, [&](const ComponentInfo& component) { return ++timesListed[component.name] > 1; });
    for (const auto& [name, times] : timesListed)
        if (times > 1)
            kesp::log("[app-hub] '" + kesp::textForLog(name) + "' is listed " + std::to_string(times) +
                      " times in the catalog; only its first entry is used");
    {
        const std::lock_guard lock(mutex);
        catalogue = std::move(components);
        // A new catalogue may cure what kept a product flagged, so the earlier passes no longer
        // count against it.
        sweepProduct.clear();
        sweepPasses = 0;
        // Held through the move, administrator prompt included: the page's polls wait meanwhile.
        const auto moved =
            Ostrel::Packager::migrateInstalledApps(paths, catalogue, install::privilegedPublisher(nullptr));
        // A migrated app has a new launch path, so its shortcuts are written again. A failure is
        // ignored here; the app itself is in place.
        for (const auto& name : moved)
            if (const auto* entry = appNamed(name))
                (void)install::installAppShortcuts(shownName(*entry), paths.appLaunchPath(*entry));
    }
    // Called after the lock's block ends, because the sweep takes the same mutex.
    updateOutdatedProducts();
}

void AppHubApi::refreshCatalog() const
{
    onCheckForUpdates();
}

// The phase is set before the hooks run, so that whatever phase they set is not overwritten by
// "checking". The lock is gone by then, which lets a hook call back into the hub.
void AppHubApi::checkForUpdates()
{
    {
        const std::lock_guard lock(mutex);
        hubUpdate = HubUpdatePhase::checking;
    }
    onCheckForUpdates();
    onUpdateHub();
}

// The pointer leads into the catalogue: the caller must hold the mutex, and must copy the entry
// before releasing it, as configure can replace the vector. A companion with the same name does
// not match.
const ComponentInfo* AppHubApi::appNamed(const std::string& id) const
{
    for (const auto& entry : catalogue)
        if (entry.name == id && entry.kind == "app")
            return &entry;
    return nullptr;
}

// Checks and copies under the lock, then starts the pass with the lock released. A request during
// another run is dropped without touching the operation on show, while an unknown id is shown as a
// failure. Only the message thread starts runs, so no other can slip in between the check and the
// new phase.
void AppHubApi::installProduct(const HubProductRequest& request)
{
    assert(kesp::Threads::isMessageThread());
    const std::string& id = request.id;
    InstallRequest pass;
    {
        std::unique_lock lock(mutex);
        // The manual phases count as well, since the installer update uses the same worker and
        // joining it below would cancel its download.
        if (isRunningPhase(operation.phase) || manualUpdate.phase == "launching" ||
            manualUpdate.phase == "downloading")
        {
            kesp::log("[app-hub] install of '" + kesp::textForLog(id) +
                      "' ignored — an install is already running");
            return;
        }
        const auto* entry = appNamed(id);
        if (!entry)
        {
            // setOperation locks the mutex itself.
            lock.unlock();
            kesp::log("[app-hub] unknown product '" + kesp::textForLog(id) + "'");
            setOperation(id, "failed", "This app isn't in the catalog", DownloadFailureKind::notFound,
                         catalogueHint, false);
            return;
        }
        pass.components.push_back(*entry);
        // The app was pushed first and stays at the front; runInstallPass reads its names and
        // launch path from there.
        for (const auto& companion : catalogue)
            if (companion.installsWith == entry->name)
                pass.components.push_back(companion);
        const auto installed = Ostrel::Packager::loadInstalledApp(paths, *entry);
        const auto* variant = Ostrel::Packager::selectVariant(*entry, Ostrel::Packager::currentTarget());
        pass.hub = this;
        pass.weakHub = weakThis.getWeakPointer();
        pass.productId = id;
        pass.paths = paths;
        pass.wasInstalled = installed.has_value();
        pass.fromVersion = installed ? installed->version : "";
        pass.toVersion = variant ? variant->version : "";
        // Same version and same digest. A catalogue without a digest is judged by version alone,
        // but 2.1.0 republished with another digest is an update, not a repair.
        pass.sameBuild = installed && variant && installed->version == variant->version &&
                         (variant->sha256.empty() || variant->sha256 == installed->sha256);
    }
    // Assigning to a thread that is still joinable would end the process. The phase check has
    // shown the earlier run to be past its work, so this waits only for its last steps.
    joinWorker();
    setOperation(id, "downloading", "", DownloadFailureKind::unknown, "", false);
    // First installs and repairs send neither event; only a change of build counts as an update.
    if (pass.wasInstalled && !pass.sameBuild)
    {
        analytics::sendEvent(ApplicationUpdateAvailable{id, pass.fromVersion, pass.toVersion});
        analytics::sendEvent(ApplicationUpdateStarted{id, pass.fromVersion, pass.toVersion});
    }
    // The id refers to the caller's request and not to the pass, so the handler can still use it
    // after the pass has been moved from.
    try
    {
        worker = std::thread(&AppHubApi::runInstallPass, std::move(pass));
    }
    catch (const std::system_error&)
    {
        // Left at "downloading" the page would wait for ever and every later install would be refused.
        setOperation(id, "failed", "Install failed", DownloadFailureKind::unknown, retryHint, true);
        throw;
    }
}

// The worker's side of an install: plan, run the stages, judge the outcomes, then report. Every
// way out leaves the operation at "failed" or "idle", as a phase left running would make
// installProduct refuse all later requests. Only success posts another sweep, so a failing product
// does not restart itself.
void AppHubApi::runInstallPass(InstallRequest request)
{
    AppHubApi& hub = *request.hub;
    const std::string& id = request.productId;
    try
    {
        request.paths.ensureExists();
        Ostrel::Packager::Manifest manifest;
        // The manifest holds just this app and its companions, so the plan cannot touch other
        // products.
        manifest.components = request.components;
        const auto stages = Ostrel::Packager::planStage(manifest, request.paths, Ostrel::Packager::currentTarget());
        // The mover watches the same flag that joinWorker raises, so a shutdown reaches the
        // publishing step as well as the downloads.
        const auto mover = install::privilegedPublisher(&hub.progress.cancel);
        bool announced = false;
        // Passes running phases on to the page and ignores the rest, since the end of one
        // component is not the end of the pass; the final phase comes from the outcomes below.
        const auto status = [&](const std::string&, const std::string& phase)
        {
            if (!isRunningPhase(phase))
                return;
            // Once per pass, when the first archive has arrived; a repair downloads no build of the app.
            if (!request.sameBuild && phase != "downloading" && !announced)
            {
                announced = true;
                analytics::sendEventAsync(InstallerDownloaded{id, request.toVersion});
            }
            hub.setOperation(id, phase, "", DownloadFailureKind::unknown, "", false);
        };
        const auto outcomes = Ostrel::Packager::runStage(stages, request.paths, status, mover, &hub.progress,
                                                         Ostrel::Packager::AfterFailure::stop);
        // Done before the outcomes are judged, so a pass that failed cleans up too.
        request.paths.cleanScratch();

        // An app that cannot be installed outranks other failures; otherwise the first failed
        // outcome is the one reported. With the app "installed" and a companion "failed", the
        // whole pass counts as failed and shows the companion's error.
        auto failure = appNotInstallable(outcomes, request.components.front());
        for (const auto& outcome : outcomes)
            if (!failure && outcome.status == "failed")
                failure = outcome;
        if (failure)
        {
            kesp::log("[app-hub] install of '" + kesp::textForLog(id) +
                      "' failed: " + kesp::textForLog(failure->error) + " (" +
                      Ostrel::Packager::toString(failure->errorKind) + ")");
            hub.setOperation(id, "failed", failure->error, failure->errorKind, failure->errorHint,
                             failure->retryable);
            // The branches mirror the start of the pass: a repair, an update, or a first install,
            // which matches neither and sends no failure event.
            if (request.sameBuild)
                analytics::sendEventAsync(PluginRepairFailed{id, failure->errorKind, failure->retryable});
            else if (request.wasInstalled)
                analytics::sendEventAsync(ApplicationUpdateFailed{id, request.fromVersion, request.toVersion,
                                                                  failure->errorKind, failure->retryable});
            return;
        }

        // An empty list is still a success: each component was already in place or had nothing to
        // install. Only the log line and the repair event depend on it.
        std::vector<std::string> installed;
        for (const auto& outcome : outcomes)
            if (outcome.status == "installed")
                installed.push_back(outcome.name);
        if (!installed.empty())
            kesp::log("[app-hub] installed '" + kesp::textForLog(id) + "'");
        else
            kesp::log("[app-hub] pass for '" + kesp::textForLog(id) + "' changed nothing (" +
                      kesp::textForLog(describeOutcomes(outcomes)) + ")");

        const auto& app = request.components.front();
        // Written even when nothing was installed, so a repair also restores lost shortcuts.
        // Failing here is logged and does not fail the pass.
        if (!install::installAppShortcuts(shownName(app), request.paths.appLaunchPath(app)))
            kesp::log("[app-hub] could not create shortcuts for '" + kesp::textForLog(id) + "'");

        if (request.sameBuild)
        {
            // A repair that installed nothing repaired nothing, so no event is sent.
            if (!installed.empty())
                analytics::sendEventAsync(PluginRepairCompleted{id, installed});
        }
        else if (request.wasInstalled)
            analytics::sendEventAsync(ApplicationUpdateCompleted{id, request.fromVersion, request.toVersion});
        else
            analytics::sendEventAsync(ApplicationInstalled{id, request.toVersion});

        // Must come before the callback is posted: the sweep returns at once while a running phase
        // is set.
        hub.setOperation("", "idle", "", DownloadFailureKind::unknown, "", false);
        // The sweep may start the next install, which joins this very thread, so it cannot be
        // called from here. It goes to the message thread, where a hub destroyed meanwhile is seen
        // as null.
        kesp::Threads::callAsync(
            [weakHub = request.weakHub]
            {
                if (auto* live = weakHub.get())
                    live->updateOutdatedProducts();
            });
    }
    catch (const std::exception& e)
    {
        // runStage turns an entry's failure into an outcome; this is the rest of the pass going wrong.
        kesp::log("[app-hub] install of '" + kesp::textForLog(id) +
                  "' failed: " + kesp::textForLog(e.what()));
        hub.setOperation(id, "failed", "Install failed", DownloadFailureKind::unknown, retryHint, true);
    }
    catch (...)
    {
        kesp::log("[app-hub] install of '" + kesp::textForLog(id) + "' failed");
        hub.setOperation(id, "failed", "Install failed", DownloadFailureKind::unknown, retryHint, true);
    }
}

// Cancels whatever the worker is doing and waits for it. It must not be called on the worker,
// which cannot join itself, nor with the mutex held, since the worker needs the mutex to set its
// last phase and both would wait for ever.
void AppHubApi::joinWorker()
{
    if (!worker.joinable())
        return;
    progress.cancel.exchange(true);
    worker.join();
    // Lowered again only after the join; raised, it would cancel the next run from its start.
    progress.cancel.exchange(false);
}

// Looks the app up on the message thread and leaves the launch to the opener, so a slow start does
// not hold up the page. Refusals are only logged; the operation on show does not change.
void AppHubApi::openProduct(const HubProductRequest& request) const
{
    assert(kesp::Threads::isMessageThread());
    const std::string& id = request.id;
    std::optional<ComponentInfo> entry;
    {
        const std::lock_guard lock(mutex);
        // Copied, so that the disk reads and path building below need no lock.
        if (const auto* found = appNamed(id))
            entry = *found;
    }
    if (!entry)
    {
        kesp::log("[app-hub] cannot open '" + kesp::textForLog(id) + "' — not in the catalog");
        return;
    }
    const auto installed = Ostrel::Packager::loadInstalledApp(paths, *entry);
    if (!installed)
    {
        kesp::log("[app-hub] cannot open '" + kesp::textForLog(id) + "' — not installed");
        return;
    }
    const auto bundle = paths.appLaunchPath(*entry);
    kesp::Processes::ProcessOptions options;
    // The executable is named after the bundle: "Tuner.app" gives
    // "Tuner.app/Contents/Linux/Tuner".
    options.executable = Ostrel::Files::toUtf8(bundle / "Contents/Linux" / bundle.stem());
    options.detached = true;
    // The task captures copies and never the hub itself. It is mutable because the options are
    // moved into the launcher and the strings into the callback.
    opener.start(
        [launcher = launchDetachedProcess, options = std::move(options), closeUi = onCloseUI, productId = id,
         version = installed->version, pathText = Ostrel::Files::toUtf8(bundle)]() mutable
        {
            // Stays false when the launcher throws, so an exception and a plain refusal end in the
            // same log line and leave the window open.
            bool launched = false;
            try
            {
                launched = launcher(std::move(options));
            }
            catch (const std::exception& e)
            {
                kesp::log("[app-hub] launching '" + kesp::textForLog(productId) +
                          "' threw: " + kesp::textForLog(e.what()));
            }
            catch (...)
            {
            }
            if (!launched)
            {
                kesp::log("[app-hub] could not open '" + kesp::textForLog(productId) + "' (" +
                          kesp::textForLog(pathText) + ")");
                return;
            }
            // The window closes only once the product has started, and on the message thread,
            // where the event is sent as well.
            kesp::Threads::callAsync(
                [closeUi = std::move(closeUi), productId = std::move(productId), version = std::move(version)]
                {
                    closeUi();
                    analytics::sendEvent(ApplicationOpened{productId, version});
                });
        });
}

// Finds the first app that needs a pass and logs why. The tests run from cheap to detailed: not
// installed but due in the background, another build published, a companion missing, a companion
// stale. One name is enough, as the sweep after a successful pass looks again. The caller holds
// the mutex.
std::string AppHubApi::nextOutdatedProduct() const
{
    const auto target = Ostrel::Packager::currentTarget();
    for (const auto& product : catalogue)
    {
        if (product.kind != "app")
            continue;
        const auto installed = Ostrel::Packager::loadInstalledApp(paths, product);
        const auto* variant = Ostrel::Packager::selectVariant(product, target);
        // An app that is not installed is normally the user's choice and is left alone; only an
        // entry marked for background installation, with a build for this computer, is picked.
        if (!installed)
        {
            if (product.installsInBackground && variant && !variant->version.empty())
            {
                kesp::log("[app-hub] '" + kesp::textForLog(product.name) +
                          "' installs in the background on this channel");
                return product.name;
            }
            continue;
        }
        // With no published build there is nothing to compare with or install, so the companions
        // are not looked at either.
        if (!variant || variant->version.empty())
            continue;
        // Any difference counts, not only a higher number: with 2.3.0 installed and 2.2.0
        // published, the app is taken back to 2.2.0. This is how a withdrawn release or a change
        // to a slower channel takes effect.
        if (installed->version != variant->version ||
            (!variant->sha256.empty() && variant->sha256 != installed->sha256))
        {
            kesp::log("[app-hub] '" + kesp::textForLog(product.name) + "' outdated: installed " +
                      kesp::textForLog(installed->version) + " (" +
                      kesp::textForLog(shortDigest(installed->sha256)) + ") vs catalog " +
                      kesp::textForLog(variant->version) + " (" +
                      kesp::textForLog(shortDigest(variant->sha256)) + ")");
            return product.name;
        }
        for (const auto& companion : catalogue)
        {
            if (companion.installsWith != product.name)
                continue;
            // A pass installs companions together with their app, so a companion's fault is
            // reported under the app's name.
            if (isComponentMissing(paths, companion, target))
            {
                kesp::log("[app-hub] '" + kesp::textForLog(product.name) + "' flagged: companion '" +
                          kesp::textForLog(companion.name) + "' missing from " +
                          kesp::textForLog(Ostrel::Files::toUtf8(paths.componentDirFor(
                              companion.name, companion.kind, payloadName(companion)))));
                return product.name;
            }
            const auto* published = Ostrel::Packager::selectVariant(companion, target);
            // A companion without a build for this computer cannot be brought up to date, so it
            // must not flag the app.
            if (!published || published->version.empty())
                continue;
            const auto marker = Ostrel::Packager::loadComponentMarker(
                paths.markerPathFor(companion.name, companion.kind, payloadName(companion)));
            // The same rule as for the app: versions equal, and digests equal where the catalogue
            // gives one.
            if (marker && marker->version == published->version &&
                (published->sha256.empty() || published->sha256 == marker->sha256))
                continue;
            // Not missing, so its payload is there; without a marker nobody knows which build it is.
            const std::string detail =
                marker ? marker->version + " (" + shortDigest(marker->sha256) + ")" : "payload with no marker";
            kesp::log("[app-hub] '" + kesp::textForLog(product.name) + "' flagged: companion '" +
                      kesp::textForLog(companion.name) + "' stale (" + kesp::textForLog(detail) + ")");
            return product.name;
        }
    }
    return {};
}

// Starts at most one run: a queued installer update first, otherwise the next product that needs a
// pass. It is called after each new catalogue and after each successful pass, which makes it a
// loop that ends when nothing is flagged or when one product stays flagged too long.
void AppHubApi::updateOutdatedProducts()
{
    assert(kesp::Threads::isMessageThread());
    std::string name;
    bool installerQueued = false;
    {
        const std::lock_guard lock(mutex);
        if (isRunningPhase(operation.phase))
            return;
        // Reads and clears the request in one step, so one queueing leads to one start. The
        // catalogue is not searched in that case, since the installer takes the worker.
        installerQueued = std::exchange(installerUpdateQueued, false);
        if (!installerQueued)
            name = nextOutdatedProduct();
        if (name.empty() && !installerQueued)
            return;
        if (!name.empty())
        {
                // Counts sweeps in a row that name the same product; another name starts again at
                // 1. Counts 1, 2 and 3 each start a pass, and the fourth parks the sweep with
                // "after 3 passes" in the log, so a pass that never cures its product cannot
                // repeat for ever.
                sweepPasses = name == sweepProduct ? sweepPasses + 1 : 1;
            sweepProduct = name;
            if (sweepPasses > 3)
            {
                kesp::log("[app-hub] '" + kesp::textForLog(name) + "' still flagged after " +
                          std::to_string(sweepPasses - 1) +
                          " passes that changed nothing — sweep parked until the next catalog refresh");
                return;
            }
        }
    }
    // Both ways out of here lock the mutex themselves, so they wait until the block above has
    // released it.
    if (installerQueued)
    {
        runInstallerUpdate();
        return;
    }
    kesp::log("[app-hub] '" + kesp::textForLog(name) + "' is outdated or missing a plug-in — reinstalling");
    installProduct({name});
}

// Records the installer release the hub needs, or withdraws it when given none. A release that
// arrives again during a download changes the headline but not the phase, so progress on the page
// is not reset.
void AppHubApi::setManualUpdate(std::optional<InstallerRelease> release)
{
    assert(kesp::Threads::isMessageThread());
    std::optional<std::pair<int, int32_t>> announcement;
    {
        const std::lock_guard lock(mutex);
        pendingInstallerRelease = release;
        if (!release)
        {
            manualUpdate.required = false;
            manualUpdate.headline.clear();
            manualUpdate.error.clear();
            manualUpdate.phase = "idle";
            return;
        }
        // Announced once in this hub's life. The flag is not cleared when a release is withdrawn,
        // so one that comes back is shown again but not announced again.
        if (!manualUpdate.required && !manualUpdateAnnounced)
        {
            manualUpdateAnnounced = true;
            // Filled under the lock and used after it: first the generation in place, then the one
            // required.
            announcement.emplace(effectiveInstallerGeneration(), release->generation);
        }
        manualUpdate.required = true;
        manualUpdate.headline = release->headline;
    }
    if (!announcement)
        return;
    kesp::log("[app-hub] manual update required — installer generation " + std::to_string(announcement->second));
    analytics::sendEvent(ManualUpdateRequired{announcement->first, announcement->second});
}

// Starts the download of the pending installer. With no update required, or one already running,
// it does nothing; during an install it only leaves a mark, which the sweep after that install
// picks up.
void AppHubApi::runInstallerUpdate()
{
    assert(kesp::Threads::isMessageThread());
    InstallerRelease release;
    {
        const std::lock_guard lock(mutex);
        if (!manualUpdate.required || !pendingInstallerRelease)
            return;
        if (manualUpdate.phase == "downloading" || manualUpdate.phase == "launching")
            return;
        if (isRunningPhase(operation.phase))
        {
            installerUpdateQueued = true;
            kesp::log("[app-hub] installer update queued behind '" + kesp::textForLog(operation.productId) + "'");
            return;
        }
        // Copied, so that a later setManualUpdate cannot change what the worker downloads. The
        // phase is set under the same lock, so no reader sees the release taken but the phase
        // still idle.
        release = *pendingInstallerRelease;
        manualUpdate.phase = "downloading";
        manualUpdate.error.clear();
    }
    analytics::sendEvent(ManualUpdateStarted{effectiveInstallerGeneration(), release.generation});
    // The install phase was seen not to be running, so a worker still joinable here is only
    // finishing.
    joinWorker();
    try
    {
        // A thread copies its arguments, so the hub goes in as a reference wrapper; the release
        // and the paths become the worker's own.
        worker = std::thread(&AppHubApi::runInstallerWorker, std::ref(*this), std::move(release), paths);
    }
    catch (const std::system_error& error)
    {
        // Left at "downloading" the page would wait for ever and every install would be refused.
        setManualPhase("failed", error.what());
        throw;
    }
}

// Downloads, verifies and opens the installer, then asks the application to quit. Each failure is
// thrown as an exception whose text becomes the error on the page, so the messages here are
// written for the user.
void AppHubApi::runInstallerWorker(AppHubApi& hub, InstallerRelease release, Paths paths)
{
    try
    {
        // Downloaded code is run: without a digest it is only taken from a developer's own index.
        if (release.sha256.empty() && !developerModeEnabled())
            throw std::runtime_error("The downloaded installer failed verification");
        const auto folder = paths.root / "installer-updates";
        // Emptied before each download, so old installers do not pile up. The new one goes into a
        // subfolder named after the current time in milliseconds, and thus gets a path of its own.
        Ostrel::Files::removeRecursive(folder);
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const auto file = folder / std::to_string(milliseconds.count()) / installerFileName(release.url);
        Ostrel::Files::createDirectories(file.parent_path());
        // The hub's progress record, so that its destructor's cancel stops the download.
        Ostrel::Packager::downloadTo(release.url, file, &hub.progress);
        // The file is checked as it lies on disk, after the download and before anything opens it.
        // An empty digest gets this far only in developer mode.
        if (!release.sha256.empty() && Ostrel::Packager::sha256File(file) != release.sha256)
            throw std::runtime_error("The downloaded installer failed verification");
        // This phase stays after success, so installs are still refused while the application is
        // on its way out.
        hub.setManualPhase("launching", "");
        kesp::log("[app-hub] opening installer: " + kesp::textForLog(file.string()));
        if (!install::openDocument(file))
            throw std::runtime_error("Could not open the installer");
        kesp::log("[app-hub] installer opened — quitting for the update");
        // Quitting belongs to the message thread. If the hub has been destroyed by then, the
        // callback does nothing.
        kesp::Threads::callAsync(
            [live = hub.weakThis.getWeakPointer()]
            {
                if (live.get())
                    analytics::flushThenCall([] { kesp::Apps::quit(); }, std::chrono::milliseconds(2000));
            });
    }
    catch (const std::exception& error)
    {
        const std::string text = error.what();
        kesp::log("[app-hub] manual update failed: " + kesp::textForLog(text));
        hub.setManualPhase("failed", text);
        analytics::sendEventAsync(ManualUpdateFailed{effectiveInstallerGeneration(), release.generation, text});
    }
    catch (...)
    {
        kesp::log("[app-hub] manual update failed");
        hub.setManualPhase("failed", "The installer update failed");
    }
}

// Tells an app that announces itself whether to carry on, wait or relaunch. No value means the hub
// has nothing to say; Booting means an update is under way; MustUpdate means the published build
// is in place and a relaunch will run it. It may start an install as a side effect.
std::optional<gate_ipc::UpdateDecision> AppHubApi::updateDecision(const gate_ipc::AccessRequest& request)
{
    assert(kesp::Threads::isMessageThread());
    if (kesp::getEnvironmentVariable("OSTREL_HUB_UPDATES") == "0")
        return std::nullopt;
    // Without a name or a version there is nothing to compare.
    if (request.component.empty() || request.appVersion.empty())
        return std::nullopt;
    gate_ipc::UpdateDecision decision;
    bool startInstall = false;
    {
        const std::lock_guard lock(mutex);
        const auto* app = appNamed(request.component);
        if (!app)
            return std::nullopt;
        const auto* variant = Ostrel::Packager::selectVariant(*app, Ostrel::Packager::currentTarget());
        // A build of the published release is current, as the hub's own is.
        if (!variant || variant->version.empty() || hub::sameRelease(variant->version, request.appVersion))
            return std::nullopt;
        const auto installed = Ostrel::Packager::loadInstalledApp(paths, *app);
        // The marker says what was installed, the bundle what a relaunch runs: a bundle put back or
        // replaced since is not the published build, and telling the app to relaunch into it would loop.
        const auto bundleVersion = hub::bundleVersionOf(paths.appLaunchPath(*app));
        // A bundle whose version cannot be read gets the benefit of the doubt. With a marker of
        // 2.2.0 and a bundle of 2.1.0 this is false, so the app is not told to relaunch and the
        // bundle is installed again.
        const bool bundleIsMarked =
            bundleVersion.empty() || (installed && hub::sameRelease(bundleVersion, installed->version));
        if (installed && bundleIsMarked && installed->version == variant->version &&
            installed->sha256 == variant->sha256)
            return gate_ipc::UpdateDecision{gate_ipc::GateState::MustUpdate,
                                            app->name + " " + variant->version + " is installed — relaunching"};
        // Also the answer when nothing is started below, because a pass is running or one was
        // triggered a moment ago; the app just asks again.
        decision = {gate_ipc::GateState::Booting, "Updating " + app->name + " to " + variant->version};
        const auto now = steadyClock();
        // Apps may ask repeatedly while they wait. After a trigger at 0 s, requests at 10 s and at
        // exactly 30 s start nothing, and one at 31 s may start a pass if none is running. This
        // keeps a failing install from being retried at every question.
        if (!isRunningPhase(operation.phase) &&
            (!lastUpdateTrigger || now - *lastUpdateTrigger > std::chrono::seconds(30)))
        {
            lastUpdateTrigger = now;
            startInstall = true;
            // The pass would take the marker's word that the build is in place and publish nothing.
            if (installed && !bundleIsMarked)
            {
                const auto& fileName = app->executableName.empty() ? app->name : app->executableName;
                std::error_code error;
                // The error code form does not throw; a marker that cannot be removed must not
                // cost the app its answer.
                std::filesystem::remove(paths.markerPathFor(app->name, app->kind, fileName), error);
            }
        }
    }
    // Started after the lock is released, since installProduct takes it.
    if (startInstall)
    {
        kesp::log("[app-hub] '", kesp::textForLog(request.component), "' announced ",
                  kesp::textForLog(request.appVersion), " — updating to the published build");
        installProduct({request.component});
    }
    return decision;
}

// No value means the account's channels are not known; channelOptions then offers its defaults.
void AppHubApi::setAvailableChannels(std::optional<std::vector<std::string>> channels)
{
    const std::lock_guard lock(mutex);
    availableChannels = std::move(channels);
}

HubChannel AppHubApi::getChannel() const
{
    auto resolved = hubChannel(hub::bakedHubPin().channel);
    // Worked out before the return, because the channel's text is moved away there.
    auto options = channelOptions(resolved.channel);
    return {std::move(resolved.channel), resolved.source, std::move(options)};
}

// Lists the channels the page may offer: the account's valid names, or "stable" and "beta" when
// none are left, and the current channel in any case. With only "stable" available and "beta" in
// use the result is "stable", "beta", so the page can show where it is.
std::vector<std::string> AppHubApi::channelOptions(const std::string& current) const
{
    std::vector<std::string> options;
    {
        const std::lock_guard lock(mutex);
        if (availableChannels)
            for (const auto& name : *availableChannels)
                if (Ostrel::Packager::isChannelName(name))
                    options.push_back(name);
    }
    if (options.empty())
        options = {"stable", "beta"};
    if (Ostrel::Packager::isChannelName(current) &&
        std::find(options.begin(), options.end(), current) == options.end())
        options.push_back(current);
    return options;
}

// Switches the hub to another channel. Every check comes before the file is written, so a refused
// request changes nothing, and each refusal is thrown with a text for the user.
void AppHubApi::setChannel(const HubChannelRequest& request)
{
    assert(kesp::Threads::isMessageThread());
    using Ostrel::Packager::ChannelSource;
    const auto current = getChannel();
    const auto& wanted = request.channel;
    if (!Ostrel::Packager::isChannelName(wanted) ||
        std::find(current.options.begin(), current.options.end(), wanted) == current.options.end())
        throw std::invalid_argument("Channel '" + wanted + "' is not available to this account.");
    // These settings outrank the saved file, so a choice stored now would have no effect in this
    // process.
    if (current.source == ChannelSource::manifestUrl || current.source == ChannelSource::environment)
        throw std::runtime_error("The channel is set by OSTREL_HUB_CHANNEL or OSTREL_HUB_MANIFEST_URL for this "
                                 "process. Unset it to choose one here.");
    {
        const std::lock_guard lock(mutex);
        // An update of the hub in progress belongs to the old channel; the switch has to wait
        // until it is through.
        if (hubUpdate == HubUpdatePhase::downloading || hubUpdate == HubUpdatePhase::restarting)
            throw std::runtime_error("Ostrel is updating. Switch channels once it restarts.");
    }
    if (wanted == current.channel)
        return;
    // The file is read afresh and only the channel is changed, so the other settings in it survive
    // the save.
    auto config = loadGlobalConfig(globalConfigPath());
    config.channel = wanted;
    // A restart that kept the old file would come back on the old channel while the page and analytics
    // had been told of the new one.
    if (!saveGlobalConfig(config, globalConfigPath()))
        throw std::runtime_error("The channel could not be saved.");
    kesp::log("[app-hub] channel " + kesp::textForLog(current.channel) + " -> " + kesp::textForLog(wanted));
    analytics::sendEvent(HubChannelChanged{current.channel, wanted});
    // Comes last, so the hook finds the new channel already saved, and runs without the lock.
    onChannelChanged();
}

// Lets a test move time past the 30 second pause in updateDecision without waiting. The lock is
// needed because the clock is read under it.
void AppHubApi::setSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock)
{
    const std::lock_guard lock(mutex);
    steadyClock = std::move(clock);
}

} // namespace ostrel
