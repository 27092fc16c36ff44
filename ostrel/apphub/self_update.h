// The hub replacing itself with the build its channel publishes: its own entry in the embedded manifest
// (the pin), the facts about the running copy, the verdict, staging the new bundle over the running one,
// and the pass that `ostrel shell` runs after the component pass. Versions compare by their release part
// for equality only: the hub moves to whatever release its channel publishes, older or newer, and a build
// suffix ("2.2.0-9d41a7c") is neither.
//
//     const auto context = ostrel::hub::currentSelfUpdateContext();
//     ostrel::hub::decideSelfUpdate(context.hub, context).verdict;   // notInstalledHub: a development build
//     return ostrel::hub::runShellSelfUpdate(Ostrel::ShellPass::check, kesp::Time::MS(30000), context);
#pragma once

#include "kesp/core/time.h"
#include "ostrel/apphub/hub_pin.h"
#include "ostrel/core/shell_pass.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"
#include "quor/reflector.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kesp::HTTP
{
struct DownloadProgress;
}

namespace ostrel::hub
{

struct SelfUpdateContext
{
    std::string runningVersion;
    // The running application bundle.
    std::filesystem::path runningApp;
    std::optional<std::filesystem::path> installedHub;
    // The pin.
    Ostrel::Packager::ComponentInfo hub;
    std::string manifestUrl;
    Ostrel::Packager::Paths paths;
};

enum class SelfUpdateVerdict : int32_t
{
    notInstalledHub, // this copy never updates itself
    noBakedVersion,  // the build carries no version to compare
    noVariant,       // nothing, or nothing with a version, published for this platform
    upToDate,
    updateAvailable,
};

struct SelfUpdateDecision
{
    SelfUpdateVerdict verdict = SelfUpdateVerdict::notInstalledHub;
    // Only with updateAvailable: what to install.
    Ostrel::Packager::ResolvedComponent component;
    // With upToDate and updateAvailable: the installed version the decision was taken against.
    std::string fromVersion;
};

// The last update the running hub restarted into, kept so that a restart that came back to the same
// decision does not stage and restart again. It stops counting once a start runs the release it was for.
struct SelfUpdateAttempt
{
    std::string fromVersion;
    std::string toVersion;
    std::string sha256;

    friend bool operator==(const SelfUpdateAttempt&, const SelfUpdateAttempt&) = default;
};
QUOR_RECORD(SelfUpdateAttempt, fromVersion, toVersion, sha256)

// The running version and bundle, the installed hub's path, the pin, the manifest URL of the pin's
// channel (logged) and the shared install layout. Any thread.
SelfUpdateContext currentSelfUpdateContext();

// Keeps no state; touches the disk only to ask whether the bundle and the installed path are the same file
// and to read the bundle's own version. The running copy is the installed hub when its stem is "OstrelHub",
// or when it is the installed path or the same file. The installed version is the one the bundle names,
// else the running one: a bundle replaced under a running hub is not staged again. Any thread.
//
//     decideSelfUpdate(pinWithPublished, context)   // {updateAvailable, {"Ostrel", "2.3.0-1", url, sha}}
SelfUpdateDecision decideSelfUpdate(const Ostrel::Packager::ComponentInfo& hub,
                                    const SelfUpdateContext& context);

// Downloads, verifies and publishes `component` over the bundle at `target`, which must lie directly in a
// folder of `paths`; work files go to root/"self-update", emptied afterwards, the marker to
// root/"installed". A marker there never stands in for the bundle: the bundle is published whatever the
// marker claims, and checked afterwards to name the component's release when it names one. A downloaded
// bundle naming another release is refused before it replaces anything: one log line, and wasRefused
// answers true for the component from then on. Reports (name, "downloading" / "verifying" / "extracting" / "installed") to `onStatus`
// (may be empty); `progress` (may be null) is updated and its cancel flag honoured. True when installed.
// Blocks its (worker) thread.
bool stageSelf(const Ostrel::Packager::ResolvedComponent& component, const std::filesystem::path& target,
               const Ostrel::Packager::Paths& paths,
               const std::function<void(const std::string&, const std::string&)>& onStatus,
               kesp::HTTP::DownloadProgress* progress);

// The version a bundle's "Contents/Info.json" names; empty when it names none. Any thread.
std::string bundleVersionOf(const std::filesystem::path& bundle);

// The release part of a version: without a build suffix, that is "+" and what follows it, or a final "-"
// and seven to forty hexadecimal digits with at least one letter (the build's commit). Any other suffix is
// a pre-release and part of the release. "2.2.0-9d41a7c" -> "2.2.0"; "2.3.0-1" and "2.3.0-20261217" stay.
std::string releaseOf(const std::string& version);
// Whether two versions name the same release, builds aside: how the hub compares its own version and an
// application's with what is published.
bool sameRelease(const std::string& a, const std::string& b);

// The attempt recorded in root/"self-update-attempt.json" of `paths`; nothing when none is.
std::optional<SelfUpdateAttempt> lastSelfUpdateAttempt(const Ostrel::Packager::Paths& paths);
// Replaces it; false when it cannot be written.
[[nodiscard]] bool recordSelfUpdateAttempt(const Ostrel::Packager::Paths& paths, const SelfUpdateAttempt& attempt);
// Whether `component`, exactly as published now, was refused by stageSelf because its bundle named another
// version. A build published anew (another version or digest) is tried again. Any thread.
bool wasRefused(const Ostrel::Packager::Paths& paths, const Ostrel::Packager::ResolvedComponent& component);
// Removes it; a missing record is fine.
void clearSelfUpdateAttempt(const Ostrel::Packager::Paths& paths);
// Removes it when the installed bundle (else the running build) is of the release it was for: that restart
// took, and a later return to the older version is a new update. Any thread.
void settleSelfUpdateAttempt(const SelfUpdateContext& context);

// The command-line pass: decides, then fetches the channel manifest and checks or stages on a worker while
// this thread turns the message loop in 50 ms slices. Prints its lines on standard output, its errors on
// standard error. Returns 0 (not the installed hub, up to date, updated), 1 (check: update available), 2
// (no version, nothing published, staging failed, any error) or 3 ("timed out after Ns"; the work is
// cancelled and joined first). A timeout of 0 or less waits without limit. Main thread, loop not running.
int runShellSelfUpdate(Ostrel::ShellPass pass, kesp::Time::MS timeout, const SelfUpdateContext& context);

} // namespace ostrel::hub
