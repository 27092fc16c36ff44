// Checks shared by the two install paths (the app hub's stage runner and the start-up pass's job
// runners): what may be installed here at all, the archive's checksum, and whether another process
// already put the same build in place. Internal to the packager.
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"

#include <filesystem>
#include <optional>
#include <string>

namespace Ostrel::Packager::detail
{

// Throws std::runtime_error when the build must not be installed: a name or version that is not a
// single path component, or an archive without a checksum outside developer mode (callers pass
// ostrel::developerModeEnabled()).
void checkBuild(const ResolvedComponent& component, bool developerMode);

// Throws std::runtime_error when the folder is not directly inside one of the layout's folders.
void checkInLayout(const ResolvedComponent& component, const std::filesystem::path& componentDir,
                   const Paths& paths);

// Throws std::runtime_error for an Audio Unit payload, which this platform cannot load.
void refuseAudioUnits(const std::filesystem::path& payload, const std::filesystem::path& componentDir);

// True when a catalogue entry's name, payload name and version can be used in paths and its payload is
// not an Audio Unit; false, with a log line saying why, otherwise.
bool isInstallableHere(const std::string& name, const std::string& executableName,
                       const std::string& version);

// The archive's actual SHA-256 when it differs from the expected one (compared ignoring ASCII case).
std::optional<std::string> checksumMismatch(const std::filesystem::path& archive,
                                            const std::string& expected);

// True when the component's folder exists and its marker records exactly this build: another process
// installed it while this one waited for the packager lock.
bool alreadyInstalled(const ResolvedComponent& component, const std::filesystem::path& componentDir,
                      const std::filesystem::path& markerPath);

} // namespace Ostrel::Packager::detail
