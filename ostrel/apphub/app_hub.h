// The object behind the page's appHub commands: the catalogue and the state of each product, one install
// or update pass at a time on its worker thread, launching installed applications, the background sweep
// that keeps products current, and the answer to an application that asks whether it must update first.
// Owned by the page's API aggregate and driven from the message thread.
//
//     ostrel::AppHubApi hub;                       // the shared install layout and the system plug-in folders
//     hub.configure(manifest.components);          // then the sweep starts on what is outdated
//     hub.installProduct({"Synth"});               // returns at once; poll getState() for the phases
//     hub.openProduct({"Synth"});                  // launches it detached, then onCloseUI()
//     hub.setChannel({"beta"});                    // stored; onChannelChanged() restarts the hub
//
// Every mutable member is guarded by one non-recursive mutex; hooks are called without it.
#pragma once

#include "kesp/core/processes.h"
#include "kesp/core/threads.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/http/request.h"
#include "ostrel/apphub/gate_records.h"
#include "ostrel/apphub/installer_release.h"
#include "ostrel/apphub/state.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel
{

class AppHubApi
{
public:
    // The shared install layout, with plug-ins going to the system VST3 and CLAP folders.
    AppHubApi();
    // Another layout (tests use a temporary root).
    explicit AppHubApi(Ostrel::Packager::Paths paths);
    // Cancels a running pass (its downloads and publishing) and joins it, then joins the opener thread.
    ~AppHubApi();
    AppHubApi(const AppHubApi&) = delete;
    AppHubApi& operator=(const AppHubApi&) = delete;

    // Hooks, set by the owner right after construction; called on the message thread.
    std::function<void()> onCloseUI = [] {};
    std::function<void()> onCheckForUpdates = [] {};
    std::function<void()> onUpdateHub = [] {};
    std::function<void()> onChannelChanged = [] {};
    // Called on the opener thread; true when the process was started. The default spawns it detached.
    std::function<bool(kesp::Processes::ProcessOptions)> launchDetachedProcess;

    // The page's snapshot, built from the catalogue and the markers on disk under the mutex. Message thread.
    HubState getState();
    // Replaces the whole operation at once. Any thread.
    void setOperation(const std::string& productId, const std::string& phase, const std::string& error,
                      Ostrel::Packager::DownloadFailureKind errorKind, const std::string& errorHint,
                      bool retryable);
    void setHubUpdatePhase(HubUpdatePhase phase);
    // The installer update's progress ("downloading", "launching", "failed") and its failure text. Any thread.
    void setManualPhase(const std::string& phase, const std::string& error);

    // Replaces the catalogue, moves apps found at older places, resets the sweep and runs it. Message thread.
    void configure(std::vector<Ostrel::Packager::ComponentInfo> catalogue);
    // appHub.refreshCatalog: onCheckForUpdates().
    void refreshCatalog() const;
    // appHub.checkForUpdates: hubUpdate "checking", then onCheckForUpdates() and onUpdateHub().
    void checkForUpdates();

    // appHub.installProduct: starts a pass for the app and its companions and returns at once; ignored
    // (with a log line) while a pass or the installer update runs. Message thread. When no thread can be
    // started the operation reads "failed" and the std::system_error propagates.
    void installProduct(const HubProductRequest& request);
    // appHub.openProduct: launches the installed app on the opener thread, waiting only for a previous
    // launch. Success puts the window away (onCloseUI) and sends "application_opened". Message thread.
    void openProduct(const HubProductRequest& request) const;

    // One sweep: starts a pass for the first product that needs work, unless a pass runs or the product
    // has been flagged by more than three sweeps in a row. Message thread.
    void updateOutdatedProducts();
    // The first app that needs work, with a log line saying why; empty when none does. Takes no lock: the
    // app hub calls it with the mutex held.
    std::string nextOutdatedProduct() const;
    // Whether an application asking to open must update first: nothing when it may open as it is;
    // MustUpdate when the published build is installed; else Booting, and an install of the published
    // build starts unless a pass runs or one was started here within the last 30 s. Message thread.
    std::optional<gate_ipc::UpdateDecision> updateDecision(const gate_ipc::AccessRequest& request);

    // The watch's latest answer: a release makes the manual update required (announced once per process,
    // with a log line and "manual_update_required"); none clears it. Message thread.
    void setManualUpdate(std::optional<InstallerRelease> release);
    // appHub.runInstallerUpdate: downloads the pending installer on the worker thread, checks its digest,
    // opens it and quits the hub. Queued behind a running pass (the sweep starts it); ignored while one
    // runs or when no update is required. Message thread.
    void runInstallerUpdate();

    // The channels the signed-in account may use, from each sign-in snapshot; none when unknown. Message thread.
    void setAvailableChannels(std::optional<std::vector<std::string>> channels);
    // appHub.getChannel: the effective channel of the pinned hub, where it came from, and channelOptions()
    // of it. Reads the environment and the settings file (creating it when missing). Message thread.
    HubChannel getChannel() const;
    // The account's valid channel names in its order (else "stable", "beta"), then `current` when it is a
    // channel name not listed yet.
    std::vector<std::string> channelOptions(const std::string& current) const;
    // appHub.setChannel: stores the channel in the settings file, logs, sends "hub_channel_changed" and calls
    // onChannelChanged(); the channel in effect changes nothing. Before touching anything it throws, in this
    // order: std::invalid_argument "Channel '<name>' is not available to this account." for a name outside
    // the options; std::runtime_error for a channel the environment fixes, or while the hub's own update
    // downloads or restarts; std::runtime_error "The channel could not be saved." when the write fails.
    // Message thread.
    void setChannel(const HubChannelRequest& request);

    // Tests only: the steady clock the open-time decision's rate limit reads.
    void setSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

private:
    struct InstallRequest;

    // The first "app" entry of that name, or null. Takes no lock: valid while the caller holds the mutex.
    const Ostrel::Packager::ComponentInfo* appNamed(const std::string& id) const;
    static void runInstallPass(InstallRequest request);
    static void runInstallerWorker(AppHubApi& hub, InstallerRelease release, Ostrel::Packager::Paths paths);
    // Cancels and joins a finished or finishing worker thread.
    void joinWorker();

    mutable std::mutex mutex;
    std::vector<Ostrel::Packager::ComponentInfo> catalogue;
    const Ostrel::Packager::Paths paths;
    HubOperation operation;
    HubUpdatePhase hubUpdate = HubUpdatePhase::idle;
    HubManualUpdate manualUpdate;
    std::optional<std::vector<std::string>> availableChannels;
    std::optional<InstallerRelease> pendingInstallerRelease;
    bool manualUpdateAnnounced = false;
    bool installerUpdateQueued = false;
    std::string sweepProduct;
    int32_t sweepPasses = 0;
    std::thread worker;
    mutable kesp::Threads::Thread opener;
    // Shared with every pass; its cancel flag is also the privileged publisher's, raised only around joins.
    kesp::HTTP::DownloadProgress progress;
    // Empty until the open-time decision first starts an install.
    std::optional<std::chrono::steady_clock::time_point> lastUpdateTrigger;
    std::function<std::chrono::steady_clock::time_point()> steadyClock = [] {
        return std::chrono::steady_clock::now();
    };
    // Last, so that completions posted by a pass find the hub gone before any member goes.
    kesp::WeakPointerFactory<AppHubApi> weakThis{this};
};

} // namespace ostrel
