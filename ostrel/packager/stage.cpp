/*
 * Decides for each component of a manifest whether it must be installed, then installs those
 * components one after another. planStage makes the decisions without installing anything and
 * stores them as a status with the folders needed; runStage acts only on entries marked "install"
 * and passes the others through. Each install goes through installEntry to the shared install
 * code, and its exceptions come back as outcomes with texts for the user. Both steps should get
 * the same Paths, since the entries hold folders derived from them and these are checked against
 * the layout again before an install.
 */
#include "ostrel/packager/stage.h"

#include "kesp/core/log.h"
#include "kesp/http/request.h"
#include "ostrel/core/log.h"
#include "ostrel/packager/install.h"
#include "ostrel/packager/install_checks.h"

#include <set>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

// Typed errors bring their own headline, hint and retry flag. Other exceptions are told apart by
// words in their message, so rewording those messages where they are thrown turns the outcome into
// the general "Install failed". Retryable starts as true, and only the typed branches can change
// it.
StageOutcome failedOutcome(const std::string& name, const std::exception& e)
{
    StageOutcome outcome{name, "failed", "", DownloadFailureKind::unknown, "", true};
    if (const auto* download = dynamic_cast<const DownloadError*>(&e))
    {
        outcome.error = download->headline;
        outcome.errorKind = download->kind;
        outcome.errorHint = download->hint;
        outcome.retryable = download->retryable;
    }
    else if (const auto* refused = dynamic_cast<const PublishRefused*>(&e))
    {
        outcome.error = refused->headline;
        outcome.errorKind = DownloadFailureKind::filesystem;
        outcome.errorHint = refused->hint;
        outcome.retryable = refused->retryable;
    }
    else if (const std::string message = e.what(); message.find("Checksum mismatch") != std::string::npos)
    {
        outcome.error = "The download was corrupted";
        outcome.errorKind = DownloadFailureKind::networkTransient;
        outcome.errorHint = "Retry to download a fresh copy.";
    }
    else if (message.find("close Ostrel apps") != std::string::npos)
    {
        // The message declared in the earlier condition is still in scope here.
        outcome.error = "Couldn't finish installing";
        outcome.errorKind = DownloadFailureKind::filesystem;
        outcome.errorHint = "Close other Ostrel apps and retry.";
    }
    else
    {
        outcome.error = "Install failed";
        outcome.errorHint = "Retry, or check for updates if it keeps failing.";
    }
    return outcome;
}

// There is no default case, so a compiler can warn when a step is added without a text.
const char* statusText(detail::InstallStep step)
{
    switch (step)
    {
    case detail::InstallStep::waiting:
        return "waiting";
    case detail::InstallStep::downloading:
        return "downloading";
    case detail::InstallStep::verifying:
        return "verifying";
    case detail::InstallStep::extracting:
        return "extracting";
    case detail::InstallStep::installed:
        break;
    }
    return "installed";
}

// Reports failure only by throwing. The layout check comes first, before the job is built or the
// install code is called.
void installEntry(const StageEntry& entry, const Paths& paths, const StageStatusCallback& status,
                  const Mover& mover, kesp::HTTP::DownloadProgress* progress)
{
    const auto& component = entry.component;
    detail::checkInLayout(component, entry.componentDir, paths);
    UpdateJob job{
        component,          paths.downloadCachePath(component), paths.componentStagingDir(component),
        entry.componentDir, paths.stagingMarker(component),     entry.markerPath,
        entry.retiredDirs};
    detail::InstallHooks hooks;
    // The hooks refer to this call's arguments, so they must not be used after it returns.
    hooks.onStep = [&](detail::InstallStep step) { status(entry.name, statusText(step)); };
    hooks.place = mover;
    // Without a progress object the wait for the lock cannot be cancelled from here.
    hooks.lockCancelled = [progress] { return progress && progress->cancel.load(); };
    hooks.progress = progress;
    // A stopped install is turned into an exception, so runStage records it like a failure, with
    // the kind "cancelled".
    if (detail::installBuild(job, paths.installedDir(), detail::InstallWording::stage, hooks) ==
        detail::InstallResult::stopped)
        throw DownloadError(DownloadFailureKind::cancelled, "cancelled");
}

} // namespace

// Gives one entry per distinct name, in manifest order; later entries of a name already taken are
// skipped.
Zu::Vector<StageEntry> planStage(const Manifest& manifest, const Paths& paths, const Target& target)
{
    const InstalledState installed = loadInstalled(paths);
    Zu::Vector<StageEntry> entries;
    detail::FirstOfEachName firstOfEach;
    std::set<fs::path> claimed;
    for (const auto& component : manifest.components)
    {
        if (!firstOfEach.take(component.name))
            continue;
        // Without an executable name, the component's own name stands in when the folders are
        // worked out.
        const std::string& executable =
            component.executableName.empty() ? component.name : component.executableName;
        StageEntry entry;
        entry.name = component.name;
        entry.componentDir = paths.componentDirFor(component.name, component.kind, executable);
        const ComponentVariant* variant = selectVariant(component, target);
        // The null test must come first, because the second test reads the variant's version.
        if (!variant ||
            !detail::isInstallableHere(component.name, component.executableName, variant->version))
        {
            entry.status = "unavailable";
            entries.push_back(std::move(entry));
            continue;
        }
        // Two components whose payloads share a name would be swapped into one folder.
        if (!claimed.insert(entry.componentDir).second)
        {
            // The earlier component in the manifest keeps the folder. Unavailable ones never get
            // as far as claiming one, so they cannot block a later component.
            detail::logFolderTaken(component.name, entry.componentDir);
            entry.status = "unavailable";
            entries.push_back(std::move(entry));
            continue;
        }
        const auto retired = paths.retiredAppDirs(component.name, component.kind, executable);
        entry.retiredDirs.assign(retired.begin(), retired.end());
        // For a payload that is not a bundle, the marker path stays empty.
        if (isPayloadBundle(entry.componentDir))
            entry.markerPath = paths.markerPathFor(component.name, component.kind, executable);
        entry.component = {component.name, variant->version, variant->archiveUrl, variant->sha256};
        entry.platform = variant->platform;
        entry.arch = variant->arch;

        const ResolvedComponent* record = installed.get(component.name);
        std::error_code ec;
        // A record of 1.0 with another checksum than the manifest's 1.0 is installed again. If the
        // manifest gives no checksum, the version alone decides. A deleted folder also leads to an
        // install, whatever the record says.
        const bool upToDate = record && record->version == variant->version &&
                              (variant->sha256.empty() || variant->sha256 == record->sha256) &&
                              fs::exists(entry.componentDir, ec);
        entry.status = upToDate ? "up-to-date" : "install";
        entries.push_back(std::move(entry));
    }
    firstOfEach.logDuplicates();
    return entries;
}

// The result can be shorter than the entries, because a cancellation or AfterFailure::stop ends
// the loop early. Match outcomes by name, not by index.
Zu::Vector<StageOutcome> runStage(const Zu::Vector<StageEntry>& entries, const Paths& paths,
                                  StageStatusCallback status, Mover mover,
                                  kesp::HTTP::DownloadProgress* progress, AfterFailure afterFailure)
{
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    if (!status)
        status = [](const std::string&, const std::string&) {};
    paths.ensureExists();
    Zu::Vector<StageOutcome> outcomes;
    for (const auto& entry : entries)
    {
        if (entry.status != "install")
        {
            outcomes.push_back({entry.name, entry.status, "", DownloadFailureKind::unknown, "", false});
            continue;
        }
        try
        {
            installEntry(entry, paths, status, mover, progress);
            outcomes.push_back({entry.name, "installed", "", DownloadFailureKind::unknown, "", false});
        }
        catch (const std::exception& e)
        {
            // The outcome speaks to the user in a few fixed texts; the log keeps what actually happened.
            // A download failure's own text may carry the URL's query, so only its kind is logged.
            const auto* download = dynamic_cast<const DownloadError*>(&e);
            Ostrel::log("Component '" + kesp::textForLog(entry.name) + "' failed to install: " +
                        (download ? toString(download->kind) + " (" + download->headline + ")"
                                  : kesp::textForLog(e.what())));
            // Added before the loop may stop, so the caller still learns which component failed.
            outcomes.push_back(failedOutcome(entry.name, e));
            if (afterFailure == AfterFailure::stop)
                break;
        }
        // Checked after a success as well: an install that finished despite the cancellation keeps
        // its "installed" outcome, and the next one is not begun.
        if (progress && progress->cancel.load())
            break;
    }
    return outcomes;
}

} // namespace Ostrel::Packager
