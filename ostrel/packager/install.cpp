/*
 * Carries one update job from archive to installed component while holding the packager lock. The
 * archive goes to the cache path, is compared with its checksum, unpacked into the staging folder,
 * and its payload is then put at the component's folder by the caller's hook or the default swap.
 * Failures leave as exceptions, while a cancelled lock wait or a requested stop is returned as a
 * result. Older installs and the cached archive are removed last, once the new build and its
 * marker are in place.
 */
#include "ostrel/packager/install.h"

#include "kesp/http/request.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/packager_lock.h"
#include "ostrel/packager/swap.h"
#include "ostrel/packager/unzip.h"

#include <stdexcept>

namespace Ostrel::Packager::detail
{

namespace fs = std::filesystem;

namespace
{

// With the stage wording the text starts "Checksum mismatch: expected"; otherwise the component is
// named, as in "Checksum mismatch for Foo: expected".
std::string checksumText(InstallWording wording, const ResolvedComponent& component,
                         const std::string& actual)
{
    const std::string about = wording == InstallWording::stage ? "" : " for " + component.name;
    return "Checksum mismatch" + about + ": expected " + component.sha256 + ", got " + actual;
}

std::string noPayloadText(InstallWording wording, const ResolvedComponent& component)
{
    return "Archive for " + component.name +
           (wording == InstallWording::stage ? " contains no installable payload"
                                             : " contains no application bundle");
}

std::string notPlacedText(InstallWording wording, const fs::path& componentDir)
{
    return (wording == InstallWording::stage ? "Failed to move staged component into "
                                             : "Failed to move staged component into place: ") +
           componentDir.string() + " (close Ostrel apps and retry)";
}

} // namespace

// Refused builds throw before the lock is taken, so they neither wait nor write anything. A stop
// is looked for only after the download and after the extraction; from the payload search on, the
// install runs to its end or throws.
InstallResult installBuild(const UpdateJob& job, const fs::path& installedDir, InstallWording wording,
                           const InstallHooks& hooks)
{
    const auto& component = job.component;
    const auto step = [&](InstallStep s)
    {
        if (hooks.onStep)
            hooks.onStep(s);
    };
    const auto stopping = [&] { return hooks.stopRequested && hooks.stopRequested(); };
    checkBuild(component, ostrel::developerModeEnabled());

    const PackagerLock lock(PackagerLock::Use::install, kesp::Time::MS(-1), hooks.lockCancelled,
                            [&] { step(InstallStep::waiting); });
    if (!lock.isHeld())
        return InstallResult::stopped;
    // This test has to follow the lock: another process may have finished the same build during
    // the wait, and a result taken earlier would be out of date. On a match nothing is downloaded
    // and the retired locations are left as they are.
    if (alreadyInstalled(component, job.componentDir, job.markerPath))
    {
        step(InstallStep::installed);
        return InstallResult::installed;
    }
    // Before anything of this install is written: its marker would make older bundles look ours.
    const auto retired =
        findRetiredInstalls(installedDir, component.name, {job.retiredDirs.begin(), job.retiredDirs.end()});

    step(InstallStep::downloading);
    downloadTo(component.archiveUrl, job.cachePath, hooks.progress);
    if (stopping())
        return InstallResult::stopped;

    // checkBuild lets an empty checksum through only in developer mode, so the verification is
    // skipped there alone.
    if (!component.sha256.empty())
    {
        step(InstallStep::verifying);
        if (const auto actual = checksumMismatch(job.cachePath, component.sha256))
            throw std::runtime_error(checksumText(wording, component, *actual));
    }

    step(InstallStep::extracting);
    std::error_code ec;
    // Files left by an earlier try that stopped or threw would otherwise mix with the new
    // archive's contents and could be taken for its payload.
    fs::remove_all(job.stagingDir, ec);
    unzip(job.cachePath, job.stagingDir);
    if (stopping())
        return InstallResult::stopped;

    // An empty marker path means the marker belongs inside the component's folder, where
    // alreadyInstalled looks for it. It is written while the build is still staged, so that it
    // arrives together with the payload.
    if (job.markerPath.empty())
        saveComponentMarker(component, job.stagingMarkerPath);
    const fs::path payload = stagedPayloadFor(job.stagingDir, job.componentDir);
    if (payload.empty())
        throw std::runtime_error(noPayloadText(wording, component));
    refuseAudioUnits(payload, job.componentDir);
    const bool placed = hooks.place ? hooks.place(payload, job.componentDir)
                                    : swapStagedIntoPlace(payload, job.componentDir, {});
    if (!placed)
    {
        // A folder that cannot be written (read-only) fails every try alike and no app holds it: the user is
        // told which folder, as for the download's.
        const auto folder = job.componentDir.parent_path();
        throw std::runtime_error(Ostrel::Files::canWriteOrCreate(folder)
                                     ? notPlacedText(wording, job.componentDir)
                                     : cannotWriteHint(Ostrel::Files::nearestExisting(folder)));
    }
    // A marker kept outside the component's folder is written only after the payload is placed.
    // Written sooner, it would record the new build even when the move failed.
    if (!job.markerPath.empty())
        saveComponentMarker(component, job.markerPath);

    removeRetiredInstalls(retired);
    // Each earlier exit, whether a stop or an exception, skips this removal. The error code is
    // ignored because the component is already installed.
    fs::remove(job.cachePath, ec);
    step(InstallStep::installed);
    return InstallResult::installed;
}

} // namespace Ostrel::Packager::detail
