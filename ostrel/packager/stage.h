// The app hub's install path: plan a catalogue against what is installed, then run the planned
// installs one after another (download, checksum, extraction, marker, swap or the caller's mover) with
// one outcome per entry that a user can read. Called on the app hub's install thread; the hub's
// self-update calls runStage with a single entry of its own making.
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/paths.h"
#include "ostrel/packager/swap.h"
#include "ostrel/packager/unzip.h"
#include "zu/vector.h"

#include <filesystem>
#include <functional>
#include <string>

namespace kesp::HTTP
{
struct DownloadProgress;
}

namespace Ostrel::Packager
{

struct StageEntry
{
    std::string name;
    std::string status; // "install", "up-to-date" or "unavailable"
    ResolvedComponent component;
    std::string platform;
    std::string arch;
    std::filesystem::path componentDir;
    Zu::Vector<std::filesystem::path> retiredDirs; // removed after a successful install
    std::filesystem::path markerPath;              // only when componentDir is a payload bundle
};

struct StageOutcome
{
    std::string name;
    std::string status; // "installed", the entry's own status, or "failed"
    std::string error;  // the user-facing headline of a failure
    DownloadFailureKind errorKind = DownloadFailureKind::unknown;
    std::string errorHint;
    bool retryable = false;
};

QUOR_RECORD(StageOutcome, name, status, error, errorKind, errorHint, retryable)

// Called on the runner's thread with "waiting" (another process is installing; the entry goes on when it
// has finished), "downloading", "verifying", "extracting" or "installed".
using StageStatusCallback = std::function<void(const std::string& name, const std::string& status)>;

// One entry per catalogue component, in catalogue order. Worker thread.
Zu::Vector<StageEntry> planStage(const Manifest& manifest, const Paths& paths, const Target& target);

// What a run does with the entries after one that failed. The start-up pass installs what it can; the
// app hub never installs a companion whose application failed.
enum class AfterFailure
{
    goOn,
    stop,
};

// Installs the "install" entries in order; a failing entry becomes a failed outcome, its cause is
// logged with the entry's name, and the run goes on (unless `afterFailure` says stop), or ends when the
// progress record's cancel flag is set (remaining entries then get no outcome). The callback and the
// mover run on the calling thread; both may be empty, as may `progress`.
Zu::Vector<StageOutcome> runStage(const Zu::Vector<StageEntry>& entries, const Paths& paths,
                                  StageStatusCallback status, Mover mover,
                                  kesp::HTTP::DownloadProgress* progress,
                                  AfterFailure afterFailure = AfterFailure::goOn);

} // namespace Ostrel::Packager
