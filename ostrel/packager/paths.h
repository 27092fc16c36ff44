// The install layout: the install root and its work folders, the folder of a component of each kind,
// launch paths, marker files, older locations of applications, and the cache and staging places of
// one build. Used by planning, markers, staging, the job runners, the app hub and the start-up shell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Packager
{

struct ComponentInfo;
struct ResolvedComponent;

// Computes paths only; apart from ensureExists and cleanScratch it never touches the disk.
struct Paths
{
    std::filesystem::path root;
    std::filesystem::path appsDir;      // application bundles; empty: the components folder
    std::filesystem::path pluginDir;    // VST3 and other plug-ins; empty: each plug-in's own component folder
    std::filesystem::path audioUnitDir; // ".component" plug-ins; empty: each plug-in's own component folder
    std::filesystem::path clapDir;      // ".clap" plug-ins; empty: each plug-in's own component folder

    // The shared layout: the product's install root, the applications folder (under the system prefix,
    // ostrel/core/system_roots.h), no plug-in folders.
    static Paths forSharedComponents();

    std::filesystem::path componentsDir() const { return root / "components"; }
    std::filesystem::path cacheDir() const { return root / "cache"; }
    std::filesystem::path stagingDir() const { return root / "staging"; }
    std::filesystem::path installedDir() const { return root / "installed"; }

    std::filesystem::path componentDir(const std::string& name) const;
    std::filesystem::path hubComponentDir(const std::string& name) const;
    std::filesystem::path appComponentDir(const std::string& name, const std::string& payloadName) const;
    std::filesystem::path pluginComponentDir(const std::string& name, const std::string& payloadName) const;
    // By kind ("hub", "app", "plugin", anything else), compared exactly. An empty payload name means `name`.
    std::filesystem::path componentDirFor(const std::string& name, const std::string& kind,
                                          const std::string& payloadName) const;

    // What to open to launch an application or the hub.
    std::filesystem::path appLaunchPath(const ComponentInfo& component) const;

    // Inside the component's folder, or "installed/<name>.json" when the folder is itself a bundle.
    std::filesystem::path markerPathFor(const std::string& name, const std::string& kind,
                                        const std::string& payloadName) const;

    // Older locations of an application or hub; empty for other kinds. Existence is not looked at.
    std::vector<std::filesystem::path> retiredAppDirs(const std::string& name, const std::string& kind,
                                                      const std::string& payloadName) const;

    std::filesystem::path componentStagingDir(const ResolvedComponent& component) const;
    std::filesystem::path downloadCachePath(const ResolvedComponent& component) const;
    std::filesystem::path stagingMarker(const ResolvedComponent& component) const;

    // Creates the root, the four work folders and the applications folder; nothing is reported. A folder
    // this process may not create (a machine-wide one, for a user's process) is skipped.
    void ensureExists() const;
    // Empties the cache and staging folders and puts back components whose swap a crash cut short, in
    // the folders this process may write only. Skipped, with a log line, while another process of the
    // product family is installing.
    void cleanScratch() const;
};

// True for a text usable as one path component: not empty, not "." or "..", without "/", "\" or control
// characters (NUL, line breaks, DEL).
bool isSafePathComponent(std::string_view text);

// True when `path` lies lexically below `base` (or is `base`).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& base);

} // namespace Ostrel::Packager
