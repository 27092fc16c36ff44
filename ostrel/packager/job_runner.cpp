/*
 * Runs update jobs on one thread per job. UpdateWorker hands its callbacks to one JobRunner per
 * job and counts the runners down; a runner turns the steps of detail::installBuild into
 * callbacks, reports an exception as a failure, deletes the cached download and then reports done.
 * The worker must outlive its runners, because their onDone uses its counter and callbacks.
 */
#include "ostrel/packager/job_runner.h"

#include "ostrel/packager/install.h"
#include "ostrel/packager/swap.h"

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
    // Two flags, because the download shares the progress flag while stopRequested reads the
    // thread's own.
    progress.cancel.exchange(true);
    signalThreadShouldExit();
}

void JobRunner::run()
{
    // A failure must not skip the lines after the catch: without onDone the worker's count would
    // never reach zero.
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
    // The cancel flag is not reset here, so a cancel that came before the thread started still
    // counts.
    progress.downloaded = 0;
    progress.total = -1;
    progress.finished = false;

    detail::InstallHooks hooks;
    hooks.onStep = [this](detail::InstallStep step)
    {
        switch (step)
        {
        case detail::InstallStep::waiting:
            callbacks.onWaiting(job.component);
            break;
        case detail::InstallStep::downloading:
            callbacks.onDownloading(job.component);
            break;
        case detail::InstallStep::verifying:
            break;
        case detail::InstallStep::extracting:
            callbacks.onExtracting(job.component);
            break;
        case detail::InstallStep::installed:
            callbacks.onInstalled(job.component);
            break;
        }
    };
    hooks.place = [this](const fs::path& payload, const fs::path& componentDir)
    { return swapStagedIntoPlace(payload, componentDir, [this] { callbacks.beforeSwap(job.component); }); };
    hooks.lockCancelled = [this] { return progress.cancel.load() || threadShouldExit(); };
    hooks.stopRequested = [this] { return threadShouldExit(); };
    hooks.progress = &progress;
    // The job's paths all lie in one layout; its staging folder sits two levels below the root.
    Paths layout;
    // For the staging folder /r/staging/A-1.2 the root is /r and the installed folder
    // /r/installed.
    layout.root = job.stagingDir.parent_path().parent_path();
    detail::installBuild(job, layout.installedDir(), detail::InstallWording::startUpPass, hooks);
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
        forRunner.onWaiting = this->callbacks.onComponentWaiting;
        forRunner.onDone = [this]
        {
            // fetch_sub returns the count before the subtraction: three runners see 3, 2 and 1,
            // and the one that sees 1 reports.
            if (remaining.fetch_sub(1) == 1)
                this->callbacks.onAllDone();
        };
        runners.add(std::make_unique<JobRunner>(std::move(job), std::move(forRunner)));
    }
}

UpdateWorker::~UpdateWorker()
{
    // Cancelling them together lets them wind down at the same time; clear alone would cancel and
    // await them one by one.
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
