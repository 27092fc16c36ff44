// The start-up pass's plans: where each component comes from (the catalogue's variant, a replacement
// archive or a local folder from the overrides, or nowhere), and the update jobs for the components
// that must be downloaded, with every path a job runner needs worked out.
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/overrides.h"
#include "ostrel/packager/paths.h"
#include "zu/vector.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Ostrel::Packager
{

enum class PlanSource : int32_t
{
    variant,
    overrideArchive,
    localDir,   // used where it is; no job
    unavailable // no variant for this build and no override
};

struct ComponentPlan
{
    std::string name;
    PlanSource source = PlanSource::unavailable;
    ResolvedComponent component; // empty for localDir and unavailable
    std::filesystem::path localDir;
    std::string kind;           // empty for a component only the overrides file names
    std::string executableName; // empty for a component only the overrides file names
    // Why a build that exists was refused here (already logged); empty when no build fits.
    std::string refusal;
    // The refusal is of the entry's names, which no platform could install, rather than of its payload.
    bool refusedName = false;
};

struct UpdateJob
{
    ResolvedComponent component;
    std::filesystem::path cachePath;
    std::filesystem::path stagingDir;
    std::filesystem::path componentDir;
    std::filesystem::path stagingMarkerPath;
    std::filesystem::path markerPath; // only when componentDir is a payload bundle
    Zu::Vector<std::filesystem::path> retiredDirs;
};

// One plan per manifest component in order, then one per overrides entry that names no component.
// Reads the per-component environment variables.
Zu::Vector<ComponentPlan> resolvePlans(const Manifest& manifest, const Overrides& overrides,
                                       const Target& target);

// A plan that must be installed: its index among the plans and the folder it installs into.
struct PlannedInstall
{
    size_t index = 0;
    std::filesystem::path componentDir;
};

// The plans computeUpdates makes jobs of, in order, without working out the jobs' other paths: a pass that
// only checks needs no more. Logs a plan whose folder an earlier plan already installs into.
std::vector<PlannedInstall> plansToInstall(const Zu::Vector<ComponentPlan>& plans,
                                           const InstalledState& installed, const Paths& paths);

// One job per plan that must be installed: not a local folder, available, and not installed at the
// same version (and SHA-256, when the plan has one) with its folder present.
Zu::Vector<UpdateJob> computeUpdates(const Zu::Vector<ComponentPlan>& plans, const InstalledState& installed,
                                     const Paths& paths);

} // namespace Ostrel::Packager
