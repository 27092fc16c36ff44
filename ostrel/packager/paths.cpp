/*
 * Derives each location from the root, the optional target folders and a component's name, kind
 * and payload name, and looks after the work folders at start-up. Lookups by kind go through
 * componentDirFor, on which launch paths, markers and retired locations build, so a change there
 * moves them all together. Cleaning runs under the packager lock, empties the scratch folders,
 * repairs interrupted swaps and then creates the folders again.
 */
#include "ostrel/packager/paths.h"

#include "kesp/core/log.h"
#include "ostrel/core/files.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/packager_lock.h"
#include "ostrel/packager/swap.h"

#include <algorithm>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const std::string& orName(const std::string& payloadName, const std::string& name)
{
    return payloadName.empty() ? name : payloadName;
}

} // namespace

Paths Paths::forSharedComponents()
{
    Paths paths;
    paths.root = Ostrel::Files::getInstallRootDir();
    paths.appsDir = Ostrel::Files::getAppComponentsDir();
    return paths;
}

fs::path Paths::componentDir(const std::string& name) const
{
    return componentsDir() / name;
}

fs::path Paths::hubComponentDir(const std::string& name) const
{
    return componentDir(name + ".noindex");
}

fs::path Paths::appComponentDir(const std::string& name, const std::string& payloadName) const
{
    const fs::path base = appsDir.empty() ? componentsDir() : appsDir;
    return base / (orName(payloadName, name) + ".app");
}

fs::path Paths::pluginComponentDir(const std::string& name, const std::string& payloadName) const
{
    const fs::path fileName = orName(payloadName, name);
    const auto extension = fileName.extension();
    // The extension is compared exactly, and any other than these two goes to `pluginDir`.
    // "Echo.clap" lands in `clapDir` under that file name, or in components/<name> when `clapDir`
    // is empty.
    const fs::path& folder = extension == ".component" ? audioUnitDir
                             : extension == ".clap"    ? clapDir
                                                       : pluginDir;
    return folder.empty() ? componentDir(name) : folder / fileName;
}

fs::path Paths::componentDirFor(const std::string& name, const std::string& kind,
                                const std::string& payloadName) const
{
    if (kind == "hub")
        return hubComponentDir(name);
    if (kind == "app")
        return appComponentDir(name, payloadName);
    if (kind == "plugin")
        return pluginComponentDir(name, payloadName);
    return componentDir(name);
}

fs::path Paths::appLaunchPath(const ComponentInfo& component) const
{
    const std::string& fileName = orName(component.executableName, component.name);
    const fs::path folder = componentDirFor(component.name, component.kind, fileName);
    // An application's folder is the bundle itself and is returned as it is. A hub named "panel"
    // with no executable name lives in components/panel.noindex, so the result is panel.app inside
    // that folder.
    return folder.extension() == ".app" ? folder : folder / (fileName + ".app");
}

fs::path Paths::markerPathFor(const std::string& name, const std::string& kind,
                              const std::string& payloadName) const
{
    const fs::path folder = componentDirFor(name, kind, payloadName);
    // A bundle's marker is filed under the component's name, not the payload's, so it stays put
    // when the payload name changes.
    return isPayloadBundle(folder) ? installedDir() / (name + ".json") : folder / markerFileName;
}

std::vector<fs::path> Paths::retiredAppDirs(const std::string& name, const std::string& kind,
                                            const std::string& payloadName) const
{
    if (kind != "app" && kind != "hub")
        return {};
    const fs::path current = componentDirFor(name, kind, payloadName);
    const std::string& fileName = orName(payloadName, name);
    const fs::path base = appsDir.empty() ? componentsDir() : appsDir;
    const fs::path legacy = Ostrel::Files::getLegacyAppComponentsDir();
    // For the app "mixer" with payload "Mixer" and `appsDir` /apps, the third candidate,
    // /apps/Mixer.app, is the current place and is dropped; the other four remain.
    const std::vector<fs::path> candidates = {componentDir(name), base / name, base / (fileName + ".app"),
                                              legacy / (fileName + ".app"), legacy / name};
    std::vector<fs::path> result;
    // The place in use must not be listed as retired. Duplicates arise when `appsDir` is empty,
    // since the first two candidates are then the same folder.
    for (const auto& candidate : candidates)
        if (candidate != current && std::find(result.begin(), result.end(), candidate) == result.end())
            result.push_back(candidate);
    return result;
}

fs::path Paths::componentStagingDir(const ResolvedComponent& component) const
{
    // The version is part of the name, so two versions of one component never share a staging
    // folder: staging/mixer-1.2 and staging/mixer-1.3.
    return stagingDir() / (component.name + "-" + component.version);
}

fs::path Paths::downloadCachePath(const ResolvedComponent& component) const
{
    return cacheDir() / (component.name + "-" + component.version + ".zip");
}

fs::path Paths::stagingMarker(const ResolvedComponent& component) const
{
    return componentStagingDir(component) / markerFileName;
}

void Paths::ensureExists() const
{
    // A user's process cannot make the machine-wide folders; it leaves them to the privileged install.
    std::error_code ec;
    for (const auto& folder : {root, componentsDir(), cacheDir(), stagingDir(), installedDir(),
                               appsDir.empty() ? componentsDir() : appsDir})
        if (Ostrel::Files::canWriteOrCreate(folder))
            fs::create_directories(folder, ec);
}

void Paths::cleanScratch() const
{
    // Never block the caller on another process's install: its scratch files are in use, so they stay.
    const PackagerLock lock(PackagerLock::Use::clean, kesp::Time::MS(200));
    // An install step of this same process also keeps the lock from being taken, so do not call
    // this while holding one.
    if (!lock.isHeld())
    {
        kesp::log("[packager] another process is installing; scratch folders left as they are");
        ensureExists();
        return;
    }
    std::error_code ec;
    fs::remove_all(cacheDir(), ec);
    fs::remove_all(stagingDir(), ec);
    // Done while the lock is held, so no install step that holds it is halfway through a swap in
    // these folders.
    for (const auto& folder : {componentsDir(), appsDir, pluginDir, audioUnitDir, clapDir})
        if (!folder.empty() && Ostrel::Files::canWriteOrCreate(folder))
            restoreInterruptedSwaps(folder);
    // The cache and staging folders were removed above and have to exist again for the next
    // install.
    ensureExists();
}

bool isSafePathComponent(std::string_view text)
{
    // Control characters would end up in file names and log lines (a line break splits a marker's name).
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    // Only the whole texts "." and ".." are refused, so "1..2" passes. Without the cast in
    // `control`, bytes from 0x80 up would be negative where char is signed, and UTF-8 names would
    // be refused as control characters.
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of(std::string_view("/\\", 2)) == std::string_view::npos &&
           std::none_of(text.begin(), text.end(), control);
}

bool isWithin(const fs::path& path, const fs::path& base)
{
    // Works on whole path elements: /r/components-old against /r/components gives
    // "../components-old", which is outside, and the base itself gives ".", which is inside. An
    // absolute path against a relative base gives an empty result and so false. Symbolic links are
    // not followed.
    const auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace Ostrel::Packager
