#include "ostrel/packager/stage.h"

#include "kesp/http/request.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/packager_lock.h"

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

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

void installEntry(const StageEntry& entry, const Paths& paths, const StageStatusCallback& status,
                  const Mover& mover, kesp::HTTP::DownloadProgress* progress)
{
    const auto& component = entry.component;
    detail::checkBuild(component, ostrel::developerModeEnabled());
    detail::checkInLayout(component, entry.componentDir, paths);
    const PackagerLock lock(PackagerLock::Use::install, kesp::Time::MS(-1),
                            [progress] { return progress && progress->cancel.load(); });
    if (!lock.isHeld())
        throw DownloadError(DownloadFailureKind::cancelled, "cancelled");
    if (detail::alreadyInstalled(component, entry.componentDir, entry.markerPath))
    {
        status(entry.name, "installed");
        return;
    }

    const fs::path cacheFile = paths.downloadCachePath(component);
    status(entry.name, "downloading");
    downloadTo(component.archiveUrl, cacheFile, progress);

    if (!component.sha256.empty())
    {
        status(entry.name, "verifying");
        if (const auto actual = detail::checksumMismatch(cacheFile, component.sha256))
            throw std::runtime_error("Checksum mismatch: expected " + component.sha256 + ", got " + *actual);
    }

    status(entry.name, "extracting");
    const fs::path staging = paths.componentStagingDir(component);
    std::error_code ec;
    fs::remove_all(staging, ec);
    unzip(cacheFile, staging);

    if (entry.markerPath.empty())
        saveComponentMarker(component, paths.stagingMarker(component));
    const fs::path payload = stagedPayloadFor(staging, entry.componentDir);
    if (payload.empty())
        throw std::runtime_error("Archive for " + entry.name + " contains no installable payload");
    detail::refuseAudioUnits(payload, entry.componentDir);
    const bool placed =
        mover ? mover(payload, entry.componentDir) : swapStagedIntoPlace(payload, entry.componentDir, {});
    if (!placed)
        throw std::runtime_error("Failed to move staged component into " + entry.componentDir.string() +
                                 " (close Ostrel apps and retry)");
    if (!entry.markerPath.empty())
        saveComponentMarker(component, entry.markerPath);

    removeRetiredDirs(paths, entry.name, {entry.retiredDirs.begin(), entry.retiredDirs.end()});
    fs::remove(cacheFile, ec);
    status(entry.name, "installed");
}

} // namespace

Zu::Vector<StageEntry> planStage(const Manifest& manifest, const Paths& paths, const Target& target)
{
    const InstalledState installed = loadInstalled(paths);
    Zu::Vector<StageEntry> entries;
    for (const auto& component : manifest.components)
    {
        const std::string& executable =
            component.executableName.empty() ? component.name : component.executableName;
        StageEntry entry;
        entry.name = component.name;
        entry.componentDir = paths.componentDirFor(component.name, component.kind, executable);
        const ComponentVariant* variant = selectVariant(component, target);
        if (!variant ||
            !detail::isInstallableHere(component.name, component.executableName, variant->version))
        {
            entry.status = "unavailable";
            entries.push_back(std::move(entry));
            continue;
        }
        const auto retired = paths.retiredAppDirs(component.name, component.kind, executable);
        entry.retiredDirs.assign(retired.begin(), retired.end());
        if (isPayloadBundle(entry.componentDir))
            entry.markerPath = paths.markerPathFor(component.name, component.kind, executable);
        entry.component = {component.name, variant->version, variant->archiveUrl, variant->sha256};
        entry.platform = variant->platform;
        entry.arch = variant->arch;

        const ResolvedComponent* record = installed.get(component.name);
        std::error_code ec;
        const bool upToDate = record && record->version == variant->version &&
                              (variant->sha256.empty() || variant->sha256 == record->sha256) &&
                              fs::exists(entry.componentDir, ec);
        entry.status = upToDate ? "up-to-date" : "install";
        entries.push_back(std::move(entry));
    }
    return entries;
}

Zu::Vector<StageOutcome> runStage(const Zu::Vector<StageEntry>& entries, const Paths& paths,
                                  StageStatusCallback status, Mover mover,
                                  kesp::HTTP::DownloadProgress* progress)
{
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
            outcomes.push_back(failedOutcome(entry.name, e));
        }
        if (progress && progress->cancel.load())
            break;
    }
    return outcomes;
}

} // namespace Ostrel::Packager
