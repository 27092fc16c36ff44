// The one install sequence of the packager: download, checksum, extraction, marker, swap (or the
// caller's mover), marker outside a bundle, older locations, under the packager lock. The app hub's
// stage runner and the start-up pass's job runners both run it and differ only in their hooks and in
// the wording of their failures. Internal to the packager.
#pragma once

#include "ostrel/packager/plan.h"

#include <filesystem>
#include <functional>

namespace kesp::HTTP
{
struct DownloadProgress;
}

namespace Ostrel::Packager::detail
{

enum class InstallStep
{
    waiting, // another process holds the packager lock
    downloading,
    verifying, // only when the build has a SHA-256
    extracting,
    installed,
};

// Each install path keeps the failure texts its callers know.
enum class InstallWording
{
    stage,
    startUpPass,
};

struct InstallHooks
{
    std::function<void(InstallStep)> onStep;
    // Puts the payload at the component's folder; true on success. May throw.
    std::function<bool(const std::filesystem::path& payload, const std::filesystem::path& componentDir)>
        place;
    std::function<bool()> lockCancelled; // ends the wait for the packager lock (may be empty)
    std::function<bool()> stopRequested; // checked after the download and the extraction (may be empty)
    kesp::HTTP::DownloadProgress* progress = nullptr;
};

enum class InstallResult
{
    installed, // also when another process had already put the same build in place
    stopped,   // the lock wait was cancelled or a stop was requested between steps
};

// Runs on the caller's thread and throws on failure: DownloadError, UnzipError, CatalogError, or a
// standard runtime error whose text follows `wording`. `installedDir` holds the markers of bundles.
// The downloaded archive is removed after a successful install only.
InstallResult installBuild(const UpdateJob& job, const std::filesystem::path& installedDir,
                           InstallWording wording, const InstallHooks& hooks);

} // namespace Ostrel::Packager::detail
