/*
 * Runs an update pass from manifest to finished installs and keeps the progress that observers are
 * shown. start loads the installed state and has the manifest and plans made on another thread;
 * planAndStartInstalls then either settles the pass or hands the jobs to an UpdateWorker, whose
 * callbacks update the component lines. A pass ends in onInstallPassSettled or onManifestFailure,
 * and the settled flag lets one of them report the end once. Callbacks are bound to a pass through
 * generation, so those left from an earlier pass do nothing.
 */
#include "ostrel/packager/shell.h"

#include "kesp/core/log.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/log.h"
#include "ostrel/core/threads.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/install_checks.h"

#include <string_view>
#include <unordered_set>

namespace Ostrel::Packager
{

// Wraps fn so that it runs only while the shell exists and is still in the pass that made the
// wrapper. The weak pointer leads to a shared cell holding the shell's address, which the
// destructor clears. If a wrapper was made in pass 4 and rerun has moved on to 5, the late call is
// dropped. Wrappers must therefore be made after start has raised generation.
template <typename... Args, typename Fn> std::function<void(Args...)> Shell::forThisPass(Fn fn)
{
    return [weak = std::weak_ptr<Shell*>(self), pass = generation, fn = std::move(fn)](Args... args)
    {
        const auto alive = weak.lock();
        if (alive && *alive && (*alive)->generation == pass)
            fn(**alive, args...);
    };
}

Shell::Shell(ShellConfig config) : config(std::move(config)), self(std::make_shared<Shell*>(this)) {}

// The cell is cleared first, so callbacks that arrive while the timer and worker are being
// destroyed find no shell.
Shell::~Shell()
{
    *self = nullptr;
    pollTimer.reset();
    worker.reset();
}

void Shell::start()
{
    // Raised before anything else, so callbacks of the previous pass are already stale when this
    // one resets the shared state.
    ++generation;
    settled = false;
    config.paths.cleanScratch();
    installed = loadInstalled(config.paths);
    progress.phase = "fetching-manifest";
    onProgressChanged();
    beginManifestProduction();
}

void Shell::beginManifestProduction()
{
    Ostrel::log("Producing the component manifest");
    // Carries the result between threads: the task fills it, and the completion callback moves it
    // out afterwards. The task also gets its own copies of config and installed, so it does not
    // read the shell's members while they may change.
    auto holder = std::make_shared<PassPlan>();
    Ostrel::Threads::TaskOptions options;
    options.name = "ManifestProducer";
    options.onError = forThisPass<const std::string&>([](Shell& shell, const std::string& text)
                                                      { shell.onManifestFailure(text); });
    // Planning runs beside the producer, not on the message thread: a catalogue of many thousand components
    // must not stall the loader's drawing or the command line's time-out.
    Ostrel::Threads::runOnThread(
        [config = config, installed = installed, holder]
        { *holder = buildPlans(config.manifestProducer(), config, installed); },
        forThisPass([holder](Shell& shell) { shell.planAndStartInstalls(std::move(*holder)); }),
        std::move(options));
}

Shell::PassPlan Shell::buildPlans(const Manifest& manifest, const ShellConfig& config,
                                  const InstalledState& installed)
{
    // Outside developer mode this stays as constructed, and the overrides file is not read.
    Overrides overrides;
    if (ostrel::developerModeEnabled())
        overrides = loadOverrides(config.overridesPath);
    PassPlan pass;
    pass.plans = resolvePlans(manifest, overrides, currentTarget());
    // A check installs nothing, so it needs only which plans would be installed, not their jobs' paths.
    std::vector<bool> toInstall(pass.plans.size(), false);
    if (config.pass == 1)
        for (const auto& planned : plansToInstall(pass.plans, installed, config.paths))
            toInstall[planned.index] = true;
    else
    {
        pass.jobs = computeUpdates(pass.plans, installed, config.paths);
        // The views point into the names in pass.jobs, which must not change while the set is in
        // use. Matching by name is enough because resolvePlans makes one plan per name.
        std::unordered_set<std::string_view> withJob;
        for (const auto& job : pass.jobs)
            withJob.insert(job.component.name);
        for (size_t i = 0; i < pass.plans.size(); ++i)
            toInstall[i] = withJob.count(pass.plans[i].name) > 0;
    }
    pass.lines.reserve(pass.plans.size());
    for (size_t i = 0; i < pass.plans.size(); ++i)
    {
        const auto& plan = pass.plans[i];
        ComponentProgress line;
        line.name = plan.name;
        switch (plan.source)
        {
        case PlanSource::variant:
        case PlanSource::overrideArchive:
            // toInstall separates the two cases: a downloadable plan that was not selected for
            // installing is shown as up to date.
            line.status = toInstall[i] ? "pending" : "up-to-date";
            line.version = plan.component.version;
            break;
        case PlanSource::localDir:
            line.status = "local";
            pass.localDirs[plan.name] = plan.localDir;
            Ostrel::log("Component '" + kesp::textForLog(plan.name) + "' sourced from local override " +
                        kesp::textForLog(plan.localDir.string()));
            break;
        case PlanSource::unavailable:
            // A name that cannot be a file name is a broken catalogue, not a build missing for this platform:
            // the pass cannot put the component in place, so it fails.
            if (plan.refusedName)
            {
                // This status alone makes onInstallPassSettled end the pass as failed, even if no
                // job runs.
                line.status = "failed";
                line.message = "Its name or version cannot be used as a file name";
                break;
            }
            line.status = "unavailable";
            // A refused build was logged with its reason when it was planned.
            if (plan.refusal.empty())
                Ostrel::log("Component '" + kesp::textForLog(plan.name) +
                            "' has no variant for this platform; skipping");
            break;
        }
        pass.lines.push_back(std::move(line));
    }
    return pass;
}

void Shell::planAndStartInstalls(PassPlan plan)
{
    plans = std::move(plan.plans);
    localDirs = std::move(plan.localDirs);
    progress.components = std::move(plan.lines);
    onProgressChanged();
    // Without jobs no worker would ever report completion, so the pass is settled here.
    if (plan.jobs.empty() || config.pass == 1)
    {
        onInstallPassSettled();
        return;
    }
    progress.phase = "installing";
    onProgressChanged();
    startInstalls(std::move(plan.jobs));
}

void Shell::startInstalls(Zu::Vector<UpdateJob> jobs)
{
    // The callbacks are wrapped twice: onMessageThread moves the call to the message thread, and
    // forThisPass then checks there, when the call actually runs, that the pass is still current.
    UpdateWorker::Callbacks callbacks;
    callbacks.onComponentDownloading = Ostrel::Threads::onMessageThread(forThisPass<const ResolvedComponent&>(
        [](Shell& shell, const ResolvedComponent& c) { shell.markComponent(c.name, "downloading"); }));
    callbacks.onComponentExtracting = Ostrel::Threads::onMessageThread(forThisPass<const ResolvedComponent&>(
        [](Shell& shell, const ResolvedComponent& c) { shell.markComponent(c.name, "extracting"); }));
    callbacks.onComponentInstalled = Ostrel::Threads::onMessageThread(forThisPass<const ResolvedComponent&>(
        [](Shell& shell, const ResolvedComponent& c)
        {
            // Keeps the state in memory in step with the install, so it is not tied to the list
            // loaded by start.
            shell.installed.set(c);
            shell.markComponent(c.name, "installed");
        }));
    callbacks.onComponentFailed =
        Ostrel::Threads::onMessageThread(forThisPass<const ResolvedComponent&, const std::string&>(
            [](Shell& shell, const ResolvedComponent& c, const std::string& message)
            { shell.markComponentFailed(c.name, message); }));
    callbacks.onAllDone = Ostrel::Threads::onMessageThread(forThisPass(
        [](Shell& shell)
        {
            // No component is active any more. componentUnderWay would keep the old index, so it
            // is cleared here, and polling stops before the end is reported.
            shell.progress.activeIndex = -1;
            shell.pollTimer.reset();
            shell.onInstallPassSettled();
        }));
    callbacks.onComponentWaiting = Ostrel::Threads::onMessageThread(forThisPass<const ResolvedComponent&>(
        [](Shell& shell, const ResolvedComponent& c)
        { shell.markComponent(c.name, "pending", "Waiting for another Ostrel app to finish installing"); }));
    // Passed on unwrapped, unlike the others: it runs on whichever thread the worker calls it
    // from, and a newer pass does not silence it.
    callbacks.beforeComponentSwap = config.beforeComponentSwap;

    worker = std::make_unique<UpdateWorker>(std::move(jobs), std::move(callbacks));
    worker->startAll();
    pollTimer = std::make_unique<kesp::Threads::Timer>(
        forThisPass([](Shell& shell) { shell.pollDownloadProgress(); }), 10);
}

void Shell::markComponent(const std::string& name, const std::string& status, const std::string& message)
{
    for (auto& line : progress.components)
        if (line.name == name)
        {
            line.status = status;
            line.message = message;
            // Updated before observers are told, so the index they see matches the new status. A
            // name without a line changes nothing and sends no notice.
            updateActiveIndex();
            onProgressChanged();
            return;
        }
}

void Shell::markComponentFailed(const std::string& name, const std::string& message)
{
    for (auto& line : progress.components)
        if (line.name == name)
        {
            line.status = "failed";
            line.message = message;
            // The log gets the name and message through textForLog, while the progress line keeps
            // the message as it came.
            Ostrel::log("Component " + kesp::textForLog(name) + " failed: " + kesp::textForLog(message));
            updateActiveIndex();
            onProgressChanged();
            return;
        }
}

// Keeps the shown component steady while several run at once. With 0 extracting, 2 downloading and
// current 2, the answer stays 2; once 2 is installed it becomes 0; when nothing is under way the
// old index remains.
int32_t componentUnderWay(const Zu::Vector<ComponentProgress>& components, int32_t current)
{
    const auto underWay = [&](size_t i)
    { return components[i].status == "downloading" || components[i].status == "extracting"; };
    // The sign is tested before the cast, because -1 would become a huge size_t.
    if (current >= 0 && size_t(current) < components.size() && underWay(size_t(current)))
        return current;
    for (size_t i = 0; i < components.size(); ++i)
        if (underWay(i))
            return int32_t(i);
    return current;
}

void Shell::updateActiveIndex()
{
    progress.activeIndex = componentUnderWay(progress.components, progress.activeIndex);
}

void Shell::pollDownloadProgress()
{
    if (!worker)
        return;
    bool changed = false;
    for (auto& line : progress.components)
    {
        // Other lines keep their last byte counts, such as those of a download that is now
        // extracting.
        if (line.status != "downloading")
            continue;
        for (auto* runner : worker->getRunners())
        {
            if (runner->getJob().component.name != line.name)
                continue;
            // The counters are read with load because they can change while the runner downloads.
            // Observers are told at most once per poll, and not at all if no count moved.
            const int64_t done = runner->getProgress().downloaded.load();
            const int64_t total = runner->getProgress().total.load();
            if (done != line.bytesDone || total != line.bytesTotal)
            {
                line.bytesDone = done;
                line.bytesTotal = total;
                changed = true;
            }
            break;
        }
    }
    if (changed)
        onProgressChanged();
}

void Shell::onInstallPassSettled()
{
    if (settled)
        return;
    // Set before observers are called, so a nested call to this method returns at once.
    settled = true;
    const bool failed = std::any_of(progress.components.begin(), progress.components.end(),
                                    [](const ComponentProgress& line) { return line.status == "failed"; });
    progress.phase = failed ? "failed" : "done";
    onProgressChanged();
    // Comes last, when the phase is final and observers have been told of it.
    onAllDone();
}

void Shell::onManifestFailure(const std::string& text)
{
    if (settled)
        return;
    settled = true;
    progress.phase = "failed";
    // Observers get the text rewritten by userFacingFailure, while the log below keeps the
    // original for diagnosis.
    progress.message = userFacingFailure(text);
    Ostrel::log("Manifest production failed: " + text);
    onProgressChanged();
    onAllDone();
}

void Shell::endWork()
{
    // The timer goes before the worker, since its callback reads the worker's runners.
    pollTimer.reset();
    worker.reset();
}

void Shell::rerun()
{
    // The old work is stopped before progress is cleared and start begins the next pass. Callbacks
    // still queued from the old pass are then dropped by their generation and cannot mark the new
    // lines.
    endWork();
    progress = UpdateProgress{};
    start();
}

} // namespace Ostrel::Packager
