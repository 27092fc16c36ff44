// Checks shared by the two install paths (the app hub's stage runner and the start-up pass's job
// runners): what may be installed here at all, the archive's checksum, and whether another process
// already put the same build in place. Internal to the packager.
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Ostrel::Packager::detail
{

// Names and versions become parts of file names ("<name>-<version>.zip", ".<name>.app.ostrel-incoming"),
// which the file system limits to 255 bytes.
inline constexpr size_t longestName = 100;

// Throws std::runtime_error when the build must not be installed: a name or version that is not a
// single path component of at most `longestName` bytes, or an archive without a checksum outside
// developer mode (callers pass ostrel::developerModeEnabled()).
void checkBuild(const ResolvedComponent& component, bool developerMode);

// Throws std::runtime_error when the folder is not directly inside one of the layout's folders.
void checkInLayout(const ResolvedComponent& component, const std::filesystem::path& componentDir,
                   const Paths& paths);

// Throws std::runtime_error for an Audio Unit payload, which this platform cannot load.
void refuseAudioUnits(const std::filesystem::path& payload, const std::filesystem::path& componentDir);

// Why a catalogue entry cannot be installed here: a name, payload name or version that cannot be used
// in file names, or an Audio Unit payload. Empty when it can be.
std::string whyNotInstallable(const std::string& name, const std::string& executableName,
                              const std::string& version);

// True when a name, payload name or version is too long or not a single path component: the catalogue
// entry is unusable anywhere, not only on this platform.
bool hasUnusableName(const std::string& name, const std::string& executableName, const std::string& version);

// whyNotInstallable, with a log line saying why when it cannot be installed.
bool isInstallableHere(const std::string& name, const std::string& executableName,
                       const std::string& version);

// Keeps the first entry of each component name: two entries of one name would install into one cache
// file, staging folder and component folder at once. Later entries are counted and logged once per name.
class FirstOfEachName
{
public:
    // `expected`: about how many names will be offered, so a long catalogue is counted without regrowing.
    explicit FirstOfEachName(size_t expected = 0) { timesOffered.reserve(expected); }

    // True the first time a name is offered.
    bool take(const std::string& name);
    // One line per name offered more than once.
    void logDuplicates() const;

private:
    std::unordered_map<std::string, int> timesOffered;
};

// Logs that a component is skipped because an earlier one installs into the same folder.
void logFolderTaken(const std::string& name, const std::filesystem::path& folder);

// The archive's actual SHA-256 when it differs from the expected one (compared ignoring ASCII case).
std::optional<std::string> checksumMismatch(const std::filesystem::path& archive,
                                            const std::string& expected);

// True when the component's folder exists and its marker records exactly this build: another process
// installed it while this one waited for the packager lock.
bool alreadyInstalled(const ResolvedComponent& component, const std::filesystem::path& componentDir,
                      const std::filesystem::path& markerPath);

} // namespace Ostrel::Packager::detail
