// The start-up pass's installs: one JobRunner thread carries one update job through download,
// checksum, extraction, marker and swap; the UpdateWorker owns the runners of one pass and reports
// once, when the last runner has finished. Used by the start-up pass (Shell).
#pragma once

#include "kesp/http/request.h"
#include "ostrel/core/threads.h"
#include "ostrel/packager/plan.h"
#include "zu/owned_vector.h"

#include <atomic>
#include <functional>
#include <string>

namespace Ostrel::Packager
{

class JobRunner : public Ostrel::Threads::Thread
{
public:
    // Every callback runs on the runner's thread.
    struct Callbacks
    {
        std::function<void(const ResolvedComponent&)> onDownloading = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&)> onExtracting = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&)> beforeSwap = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&)> onInstalled = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&, const std::string& message)> onFailed =
            [](const ResolvedComponent&, const std::string&) {};
        std::function<void()> onDone = [] {};
        // Before the download, while another process holds the packager lock.
        std::function<void(const ResolvedComponent&)> onWaiting = [](const ResolvedComponent&) {};
    };

    // Does not start the thread; the owner calls startThread.
    JobRunner(UpdateJob job, Callbacks callbacks);
    // Cancels, then waits for the thread to end.
    ~JobRunner() override;

    // Any thread: stops the download and makes the runner return at its next check.
    void cancel();

    const UpdateJob& getJob() const { return job; }
    // Written by the download; the pass reads `downloaded` and `total` to show progress.
    const kesp::HTTP::DownloadProgress& getProgress() const { return progress; }

    // The install steps; throws on failure.
    void install();

protected:
    void run() override;

private:
    UpdateJob job;
    Callbacks callbacks;
    kesp::HTTP::DownloadProgress progress;
};

class UpdateWorker
{
public:
    // Every callback runs on the thread of the runner that reports; onAllDone on the last one's.
    struct Callbacks
    {
        std::function<void(const ResolvedComponent&)> onComponentDownloading = [](const ResolvedComponent&) {
        };
        std::function<void(const ResolvedComponent&)> onComponentExtracting = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&)> beforeComponentSwap = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&)> onComponentInstalled = [](const ResolvedComponent&) {};
        std::function<void(const ResolvedComponent&, const std::string&)> onComponentFailed =
            [](const ResolvedComponent&, const std::string&) {};
        std::function<void()> onAllDone = [] {};
        std::function<void(const ResolvedComponent&)> onComponentWaiting = [](const ResolvedComponent&) {};
    };

    // One runner per job, none started. With no jobs onAllDone is never called.
    UpdateWorker(Zu::Vector<UpdateJob> jobs, Callbacks callbacks);
    // Cancels every runner first, then ends them last to first.
    ~UpdateWorker();
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    void startAll();
    Zu::OwnedVector<JobRunner>& getRunners() { return runners; }

private:
    Callbacks callbacks;
    Zu::OwnedVector<JobRunner> runners;
    std::atomic<int32_t> remaining{0};
};

} // namespace Ostrel::Packager
