// What is installed: one marker file per installed component holding the build that was installed,
// the installed state rebuilt from the markers on disk, the installed version of an application, and
// the move of applications found at older locations into their current folder.
// Markers are written by the stage runner and the job runners; planning, channel resolution, the
// start-up shell and the app hub read them.
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Packager
{

// Puts a staged payload at a target; true on success. Empty means a plain rename.
using Mover = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct InstalledState
{
    std::vector<ResolvedComponent> components; // names are unique

    const ResolvedComponent* get(const std::string& name) const;
    // Overwrites the record of the same name in place, or appends.
    void set(const ResolvedComponent& component);
};

// Writes the marker atomically and durably (parent folders created). Throws CatalogError.
void saveComponentMarker(const ResolvedComponent& component, const std::filesystem::path& path);

// No record for a missing, empty or unreadable file; never throws.
std::optional<ResolvedComponent> loadComponentMarker(const std::filesystem::path& path);

// Scans the components folder, the applications folder and the installed folder.
InstalledState loadInstalled(const Paths& paths);

// The installed build of an application, only when its launch path exists.
std::optional<ResolvedComponent> loadInstalledApp(const Paths& paths, const ComponentInfo& component);

// Moves applications and hubs found at older locations into their current folders and returns the
// names moved. Only locations that carry this product's marker are moved or removed, never the bundle
// of the running executable; a container folder left behind goes only when empty.
std::vector<std::string> migrateInstalledApps(const Paths& paths,
                                              const std::vector<ComponentInfo>& components, Mover mover);

// The older locations of one component that hold this product's install of it (and not the running
// program). Judge them before a new install writes its own marker: that marker would make every bundle
// at an older location look ours.
struct RetiredInstalls
{
    // Locations that hold our marker: removed once the new install is in place.
    std::vector<std::filesystem::path> locations;
    // Bundles without a marker of their own that the installed folder's marker claims: they may hold the
    // user's files, so they are moved aside (renamed with a suffix, and logged), never removed.
    std::vector<std::filesystem::path> unmarked;
    std::vector<std::string> bundleNames; // the component's bundle names, looked for inside containers
};
RetiredInstalls findRetiredInstalls(const std::filesystem::path& installedDir, const std::string& name,
                                    const std::vector<std::filesystem::path>& dirs);

// Removes them with the migration's rules: a bundle goes whole; a container loses our marker and the
// component's bundles, and goes itself only when nothing else is left in it. Unmarked bundles are moved
// aside with a log line.
void removeRetiredInstalls(const RetiredInstalls& retired);

} // namespace Ostrel::Packager
