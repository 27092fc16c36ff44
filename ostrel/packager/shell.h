// The start-up component pass: before an application built on the framework runs, its components must
// be on disk. The Shell produces the manifest on a worker thread, plans every component against the
// overrides and what is installed, installs the missing and outdated ones in parallel and publishes its
// progress for the start-up shell's loader window or command line. Lives on the message thread.
#pragma once

#include "kesp/core/threads.h"
#include "ostrel/packager/job_runner.h"
#include "ostrel/packager/plan.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Ostrel::Packager
{

struct ShellConfig
{
    std::function<Manifest()> manifestProducer; // runs on the "ManifestProducer" thread; throws on failure
    std::filesystem::path overridesPath;        // honoured only in developer mode
    Paths paths;
    // Before every swap attempt of every component, on that component's runner thread.
    std::function<void(const ResolvedComponent&)> beforeComponentSwap = [](const ResolvedComponent&) {};
    int32_t pass = 0; // 1: check only (plan and report, install nothing)
};

struct ComponentProgress
{
    std::string name;
    std::string version; // empty for local and unavailable components
    // "pending", "local", "unavailable", "up-to-date", "downloading", "extracting", "installed", "failed"
    std::string status;
    // The failure text of a failed component; for a pending one, why it waits.
    std::string message;
    int64_t bytesDone = 0;
    int64_t bytesTotal = -1;
};

struct UpdateProgress
{
    std::string phase = "idle"; // "idle", "fetching-manifest", "installing", "done", "failed"
    Zu::Vector<ComponentProgress> components;
    int32_t activeIndex = -1;
    std::string message; // the user-facing text of a failed manifest
};

QUOR_RECORD(ComponentProgress, name, version, status, message, bytesDone, bytesTotal)
QUOR_RECORD(UpdateProgress, phase, components, activeIndex, message)

// The component a pass names among its parallel jobs: the one named at `current` for as long as it is
// downloading or extracting, else the first in order that is, else `current` (between jobs, the one just
// installed or failed). Staying with one job keeps the named line from going back to a job it left.
int32_t componentUnderWay(const Zu::Vector<ComponentProgress>& components, int32_t current);

class Shell
{
public:
    explicit Shell(ShellConfig config);
    // Ends the poll timer, then the worker (cancelling and waiting for its runners).
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void start();
    // Ends whatever runs and begins a new pass.
    void rerun();

    // After every change of `progress`, and once per pass when it has settled (after the change that
    // published the final phase). Message thread.
    std::function<void()> onProgressChanged = [] {};
    std::function<void()> onAllDone = [] {};

    const UpdateProgress& getProgress() const { return progress; }
    const InstalledState& getInstalled() const { return installed; }
    const std::map<std::string, std::filesystem::path>& getLocalDirs() const { return localDirs; }

private:
    // What the planning worker hands back to the message thread: the plans, one progress line per plan
    // (those with nothing to install already "up-to-date"), the local folders and the install jobs.
    struct PassPlan
    {
        Zu::Vector<ComponentPlan> plans;
        std::map<std::string, std::filesystem::path> localDirs;
        Zu::Vector<ComponentProgress> lines;
        Zu::Vector<UpdateJob> jobs;
    };

    void beginManifestProduction();
    // Planning thread: linear in the number of components, so a catalogue of any size plans in one sweep.
    static PassPlan buildPlans(const Manifest& manifest, const ShellConfig& config,
                               const InstalledState& installed);
    // Message thread: takes the plan and settles the pass or starts its installs.
    void planAndStartInstalls(PassPlan plan);
    void startInstalls(Zu::Vector<UpdateJob> jobs);
    void onManifestFailure(const std::string& text);
    void onInstallPassSettled();
    void pollDownloadProgress();
    void markComponent(const std::string& name, const std::string& status, const std::string& message = {});
    void markComponentFailed(const std::string& name, const std::string& message);
    // Points activeIndex at the component under way (componentUnderWay).
    void updateActiveIndex();
    void endWork();

    // Calls posted by workers carry the pass they belong to; calls of an older pass, or reaching a
    // destroyed shell, are dropped.
    template <typename... Args, typename Fn> std::function<void(Args...)> forThisPass(Fn fn);

    ShellConfig config;
    Zu::Vector<ComponentPlan> plans;
    std::map<std::string, std::filesystem::path> localDirs;
    InstalledState installed;
    UpdateProgress progress;
    std::unique_ptr<UpdateWorker> worker;
    std::unique_ptr<kesp::Threads::Timer> pollTimer;
    uint64_t generation = 0;
    bool settled = false;
    std::shared_ptr<Shell*> self;
};

} // namespace Ostrel::Packager
