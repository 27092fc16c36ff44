#include "ostrel/packager/job_runner.h"

#include "ostrel/core/developer_mode.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/packager_lock.h"
#include "ostrel/packager/swap.h"
#include "ostrel/packager/unzip.h"

namespace Ostrel::Packager
{

namespace fs = std::filesystem;

JobRunner::JobRunner(UpdateJob job, Callbacks callbacks)
    : Ostrel::Threads::Thread("JobRunner"), job(std::move(job)), callbacks(std::move(callbacks))
{
}

JobRunner::~JobRunner()
{
    progress.cancel.exchange(true);
    // The body uses this object's members, so it must have ended before they go.
    stopThread(-1);
}

void JobRunner::cancel()
{
    progress.cancel.exchange(true);
    signalThreadShouldExit();
}

void JobRunner::run()
{
    try
    {
        install();
    }
    catch (const std::exception& e)
    {
        callbacks.onFailed(job.component, e.what());
    }
    std::error_code ec;
    fs::remove(job.cachePath, ec);
    callbacks.onDone();
}

void JobRunner::install()
{
    const auto& component = job.component;
    progress.downloaded = 0;
    progress.total = -1;
    progress.finished = false;
    detail::checkBuild(component, ostrel::developerModeEnabled());

    const PackagerLock lock(PackagerLock::Use::install, kesp::Time::MS(-1),
                            [this] { return progress.cancel.load() || threadShouldExit(); });
    if (!lock.isHeld())
        return;
    if (detail::alreadyInstalled(component, job.componentDir, job.markerPath))
    {
        callbacks.onInstalled(component);
        return;
    }

    callbacks.onDownloading(component);
    downloadTo(component.archiveUrl, job.cachePath, &progress);
    if (threadShouldExit())
        return;

    if (!component.sha256.empty())
        if (const auto actual = detail::checksumMismatch(job.cachePath, component.sha256))
            throw std::runtime_error("Checksum mismatch for " + component.name + ": expected " +
                                     component.sha256 + ", got " + *actual);

    callbacks.onExtracting(component);
    std::error_code ec;
    fs::remove_all(job.stagingDir, ec);
    unzip(job.cachePath, job.stagingDir);
    if (threadShouldExit())
        return;

    if (job.markerPath.empty())
        saveComponentMarker(component, job.stagingMarkerPath);
    const fs::path payload = stagedPayloadFor(job.stagingDir, job.componentDir);
    if (payload.empty())
        throw std::runtime_error("Archive for " + component.name + " contains no application bundle");
    detail::refuseAudioUnits(payload, job.componentDir);
    if (!swapStagedIntoPlace(payload, job.componentDir, [&] { callbacks.beforeSwap(component); }))
        throw std::runtime_error("Failed to move staged component into place: " + job.componentDir.string() +
                                 " (close Ostrel apps and retry)");
    if (!job.markerPath.empty())
        saveComponentMarker(component, job.markerPath);

    // Retired folders hold older copies; the layout is known here only through the job's paths.
    Paths paths;
    paths.root = job.stagingDir.parent_path().parent_path();
    removeRetiredDirs(paths, component.name, {job.retiredDirs.begin(), job.retiredDirs.end()});
    callbacks.onInstalled(component);
}

UpdateWorker::UpdateWorker(Zu::Vector<UpdateJob> jobs, Callbacks callbacks) : callbacks(std::move(callbacks))
{
    remaining = int32_t(jobs.size());
    for (auto& job : jobs)
    {
        JobRunner::Callbacks forRunner;
        forRunner.onDownloading = this->callbacks.onComponentDownloading;
        forRunner.onExtracting = this->callbacks.onComponentExtracting;
        forRunner.beforeSwap = this->callbacks.beforeComponentSwap;
        forRunner.onInstalled = this->callbacks.onComponentInstalled;
        forRunner.onFailed = this->callbacks.onComponentFailed;
        forRunner.onDone = [this]
        {
            if (remaining.fetch_sub(1) == 1)
                this->callbacks.onAllDone();
        };
        runners.add(std::make_unique<JobRunner>(std::move(job), std::move(forRunner)));
    }
}

UpdateWorker::~UpdateWorker()
{
    for (auto* runner : runners)
        runner->cancel();
    runners.clear();
}

void UpdateWorker::startAll()
{
    for (auto* runner : runners)
        runner->startThread();
}

} // namespace Ostrel::Packager
