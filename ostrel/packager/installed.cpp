/*
 * Keeps track of what is installed through JSON markers, which lie either inside a component's
 * folder or as "<name>.json" in the installed folder. Loading merges both kinds into one state,
 * with the name taken from the folder or file and not from the record. Migration moves marked
 * installs from retired places to the current one and rewrites their markers. Clean-up works in
 * two phases: one sorts retired locations by who owns them, and the other deletes or moves aside
 * what the first has listed.
 */
#include "ostrel/packager/installed.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/log.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/swap.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

// Folders without a readable marker are passed over, and a folder that does not exist adds
// nothing.
void enterScan(InstalledState& state, const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
    {
        // Each entry has an error code of its own, since the shared one is part of the loop
        // condition and a single unreadable entry would end the scan.
        std::error_code entryError;
        if (!it->is_directory(entryError))
            continue;
        auto record = loadComponentMarker(it->path() / markerFileName);
        if (!record)
            continue;
        const fs::path fileName = it->path().filename();
        // The name recorded in the marker is replaced by the folder's. "Foo.noindex" becomes
        // "Foo", while other extensions stay, so "Foo.app" keeps its full name.
        record->name = (fileName.extension() == ".noindex" ? fileName.stem() : fileName).string();
        state.set(*record);
    }
}

fs::path runningExecutable()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

bool holdsOwnMarker(const fs::path& location)
{
    return loadComponentMarker(location / markerFileName).has_value();
}

// A bundle that holds no marker of its own, while the installed folder holds the component's marker: an
// older install of ours, or the user's own copy at that place once any install of the component wrote
// that marker.
bool claimedByInstalledMarker(const fs::path& installedDir, const std::string& name, const fs::path& location)
{
    if (location.extension() != ".app")
        return false;
    // The file name alone is not enough: the record inside must carry the same component name.
    const auto record = loadComponentMarker(installedDir / (name + ".json"));
    return record && record->name == name;
}

// Renames an unmarked location beside itself with a suffix no other file there has; empty when it cannot.
fs::path moveAside(const fs::path& location)
{
    // For "/x/Foo.app" the first try is "/x/Foo.app.ostrel-moved", the second
    // "/x/Foo.app.ostrel-moved-2", and the last ends in "-100".
    for (int attempt = 1; attempt <= 100; ++attempt)
    {
        const fs::path aside =
            location.string() + ".ostrel-moved" + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        // With RENAME_NOREPLACE the kernel tests for an existing target and renames in one step,
        // so nothing can be overwritten in between. EEXIST leads to the next suffix; another error
        // would not be cured by a new name and ends the tries.
        if (::renameat2(AT_FDCWD, location.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            break;
    }
    return {};
}

// When the program's own path cannot be read the answer is false, so callers then treat the
// location as not in use.
bool holdsRunningExecutable(const fs::path& location)
{
    const fs::path executable = runningExecutable();
    return !executable.empty() && isWithin(executable, location);
}

} // namespace

// The pointer leads into the components vector, so a later set that adds a component can
// invalidate it.
const ResolvedComponent* InstalledState::get(const std::string& name) const
{
    const auto it =
        std::find_if(components.begin(), components.end(), [&](const auto& c) { return c.name == name; });
    return it == components.end() ? nullptr : &*it;
}

// Names stay unique: a known component is overwritten where it stands, so the last record set for
// a name wins and the order is kept.
void InstalledState::set(const ResolvedComponent& component)
{
    const auto it = std::find_if(components.begin(), components.end(),
                                 [&](const auto& c) { return c.name == component.name; });
    if (it == components.end())
        components.push_back(component);
    else
        *it = component;
}

void saveComponentMarker(const ResolvedComponent& component, const fs::path& path)
{
    try
    {
        const std::string text = Quor::Json::stringify(Quor::toJson(component), 2);
        // A false result is thrown here and caught just below, so that each failure reaches the
        // caller as a CatalogError with the path in it.
        if (!cinderstore::writeFileAtomically(kesp::FilePath(path.string()), text,
                                              cinderstore::Durability::Synced))
            throw std::runtime_error("the file could not be written");
    }
    catch (const std::exception& e)
    {
        throw CatalogError("Failed to write component marker " + path.string() + ": " + e.what());
    }
}

// A missing, empty or unreadable marker gives no value and does not throw, so callers treat a
// damaged marker like none at all.
std::optional<ResolvedComponent> loadComponentMarker(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    const auto text = cinderstore::readTextFile(kesp::FilePath(path.string()));
    if (!text || text->empty())
        return std::nullopt;
    try
    {
        ResolvedComponent record;
        Quor::fromJson(Quor::Json::parseOrNull(*text), record);
        return record;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

// The order sets the precedence: component folders first, then the apps folder, then the installed
// folder. As set overwrites by name, a marker in the installed folder replaces one found in a
// component's folder under the same name.
InstalledState loadInstalled(const Paths& paths)
{
    InstalledState state;
    enterScan(state, paths.componentsDir());
    // Without an apps folder the components folder stands in for it, and the comparison below
    // keeps it from being scanned twice.
    const fs::path apps = paths.appsDir.empty() ? paths.componentsDir() : paths.appsDir;
    if (apps != paths.componentsDir())
        enterScan(state, apps);

    std::error_code ec;
    const fs::path installed = paths.installedDir();
    if (!fs::is_directory(installed, ec))
        return state;
    for (auto it = fs::directory_iterator(installed, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
    {
        if (it->path().extension() != ".json")
            continue;
        if (auto record = loadComponentMarker(it->path()))
        {
            record->name = it->path().stem().string();
            state.set(*record);
        }
    }
    return state;
}

// The launch path is tested first because a marker kept outside the bundle survives when the user
// deletes the app. The marker alone would still report it as installed.
std::optional<ResolvedComponent> loadInstalledApp(const Paths& paths, const ComponentInfo& component)
{
    const std::string& fileName =
        component.executableName.empty() ? component.name : component.executableName;
    std::error_code ec;
    if (!fs::exists(paths.appLaunchPath(component), ec))
        return std::nullopt;
    return loadComponentMarker(paths.markerPathFor(component.name, component.kind, fileName));
}

// Handles apps and the hub only, and returns the names of the components it moved. A location that
// cannot be moved is logged and left, and the next retired one is tried; the first success ends
// the search for that component.
std::vector<std::string> migrateInstalledApps(const Paths& paths,
                                              const std::vector<ComponentInfo>& components, Mover mover)
{
    std::vector<std::string> moved;
    for (const auto& component : components)
    {
        if (component.kind != "app" && component.kind != "hub")
            continue;
        const std::string& fileName =
            component.executableName.empty() ? component.name : component.executableName;
        // Both names become parts of the paths built below, so this test has to come before them.
        if (!isSafePathComponent(component.name) || !isSafePathComponent(fileName))
            continue;
        const fs::path target = paths.componentDirFor(component.name, component.kind, fileName);
        std::error_code ec;
        // An existing target means the component already stands at its current place, and moving
        // an older copy there would collide with it.
        if (fs::is_directory(target, ec))
            continue;

        for (const auto& old : paths.retiredAppDirs(component.name, component.kind, fileName))
        {
            // A bundle and a plain folder holding one are converted into each other. If "/old/Foo"
            // is a folder and the target is "/apps/Foo.app", only "/old/Foo/Foo.app" moves. If
            // "/old/Foo.app" is a bundle and the target is the folder "/apps/Foo", it moves to
            // "/apps/Foo/Foo.app". When both are of one kind, the whole location moves.
            const bool oldIsBundle = old.extension() == ".app";
            const bool targetIsBundle = isPayloadBundle(target);
            const fs::path from = oldIsBundle || !targetIsBundle ? old : old / (fileName + ".app");
            const fs::path to = oldIsBundle && !targetIsBundle ? target / (fileName + ".app") : target;
            if (!fs::is_directory(from, ec))
                continue;
            // Only a marker inside what moves makes it ours: the installed folder's marker outlives a
            // removed bundle, and the user's own bundle of the same name may since stand at the old place.
            if (!holdsOwnMarker(old) && !holdsOwnMarker(from))
            {
                kesp::log("[migrate] leaving " + kesp::textForLog(from.string()) +
                          ": it holds no install marker");
                continue;
            }
            if (holdsRunningExecutable(from) || holdsRunningExecutable(old))
            {
                kesp::log("[migrate] leaving " + kesp::textForLog(from.string()) +
                          ": it holds the running program");
                continue;
            }

            // The record is read before the move, which can take the marker away with the old
            // folder. The marker in the old location is preferred to the one in the installed
            // folder.
            auto record = loadComponentMarker(old / markerFileName);
            if (!record)
                record = loadComponentMarker(paths.installedDir() / (component.name + ".json"));
            fs::create_directories(to.parent_path(), ec);
            // Without a mover this is a plain rename, which cannot cross file systems; the comma
            // expression then yields whether it left an error.
            const bool ok = mover ? mover(from, to) : (fs::rename(from, to, ec), !ec);
            if (!ok)
            {
                kesp::log("[migrate] could not move " + kesp::textForLog(from.string()) + " to " +
                          kesp::textForLog(to.string()));
                continue;
            }

            // A container that held the bundle goes only when nothing of the user's is left in it.
            if (from == old)
                fs::remove_all(old, ec);
            else
            {
                // fs::remove deletes a folder only when it is empty, so the marker has to go
                // first, and other files then keep the container in place.
                fs::remove(old / markerFileName, ec);
                fs::remove(old, ec);
            }
            const fs::path markerPath = paths.markerPathFor(component.name, component.kind, fileName);
            if (record)
                saveComponentMarker(*record, markerPath);
            // loadInstalled can read markers from both places, so the one not in use is deleted
            // lest it go on reporting an old record.
            for (const auto& stale : {to / markerFileName, paths.installedDir() / (component.name + ".json")})
                if (stale != markerPath)
                    fs::remove(stale, ec);
            moved.push_back(component.name);
            break;
        }
    }
    return moved;
}

// Only looks and sorts; nothing on disk changes here. A location with its own marker may be
// deleted later, and a bundle known only through the installed folder's marker may only be moved
// aside. Those that fit neither case, are missing or hold the running program are not listed and
// so stay untouched.
RetiredInstalls findRetiredInstalls(const fs::path& installedDir, const std::string& name,
                                    const std::vector<fs::path>& dirs)
{
    RetiredInstalls retired;
    for (const auto& dir : dirs)
    {
        // Bundle names are collected before the existence test, because a bundle gone from its own
        // retired place may still lie inside a retired container.
        if (dir.extension() == ".app")
            retired.bundleNames.push_back(dir.filename().string());
        std::error_code ec;
        if (!fs::exists(dir, ec) || holdsRunningExecutable(dir))
            continue;
        if (holdsOwnMarker(dir))
            retired.locations.push_back(dir);
        else if (claimedByInstalledMarker(installedDir, name, dir))
            retired.unmarked.push_back(dir);
    }
    return retired;
}

// Errors are logged or ignored and do not throw from the file calls, since the new build is
// already in place when installBuild gets here.
void removeRetiredInstalls(const RetiredInstalls& retired)
{
    // What holds no marker of its own may hold the user's files: it is moved aside, never deleted.
    for (const auto& location : retired.unmarked)
    {
        const fs::path aside = moveAside(location);
        if (aside.empty())
            kesp::log("[install] leaving " + kesp::textForLog(location.string()) +
                      ": it holds no install marker and cannot be moved aside");
        else
            kesp::log("[install] moved " + kesp::textForLog(location.string()) + " aside to " +
                      kesp::textForLog(aside.string()) + ": it holds no install marker");
    }
    for (const auto& location : retired.locations)
    {
        std::error_code ec;
        // A bundle goes as a whole. For a container "/a/Foo" with "Foo.app" among the bundle
        // names, "/a/Foo/Foo.app" and the marker are deleted, and "/a/Foo" itself only if that
        // leaves it empty.
        if (isPayloadBundle(location))
        {
            fs::remove_all(location, ec);
            continue;
        }
        // The user may keep files of their own beside our copy; those keep the container alive.
        for (const auto& bundle : retired.bundleNames)
            fs::remove_all(location / bundle, ec);
        fs::remove(location / markerFileName, ec);
        fs::remove(location, ec);
    }
}

} // namespace Ostrel::Packager
