/*
 * Decides whether a component may be installed, by its names, its target folder, its payload type
 * and its checksum. Catalogue entries are filtered with a logged reason, while a build about to be
 * installed is refused with an exception. Both ways share one length limit and one test for single
 * path components. The last two functions compare the archive's hash and the recorded marker with
 * the wanted build.
 */
#include "ostrel/packager/install_checks.h"

#include "kesp/core/log.h"
#include "ostrel/core/log.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/sha256/sha256.h"
#include "ostrel/packager/swap.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Ostrel::Packager::detail
{

namespace fs = std::filesystem;

namespace
{

bool usableInFileNames(const std::string& text)
{
    return isSafePathComponent(text) && text.size() <= longestName;
}

} // namespace

// Unlike the catalogue tests further down, this one also puts an empty version through the path
// component test. The texts come from the catalogue, so they pass through textForLog before they
// enter a message.
void checkBuild(const ResolvedComponent& component, bool developerMode)
{
    if (!usableInFileNames(component.name) || !usableInFileNames(component.version))
        throw std::runtime_error("Refused to install '" + kesp::textForLog(component.name) + "' version '" +
                                 kesp::textForLog(component.version) +
                                 "': names and versions must be single path components of at most " +
                                 std::to_string(longestName) + " bytes");
    if (component.sha256.empty() && !developerMode)
        throw std::runtime_error("No checksum for " + kesp::textForLog(component.name) +
                                 ": an archive without a SHA-256 is installed only in developer mode");
}

// The comparison works on normalised text, so "/a/apps/x/../Foo.app" has the parent "/a/apps" and
// matches that folder. Only a direct child matches: "/a/apps/x/Foo.app" has the parent "/a/apps/x"
// and is refused.
void checkInLayout(const ResolvedComponent& component, const fs::path& componentDir, const Paths& paths)
{
    const fs::path parent = componentDir.lexically_normal().parent_path();
    // Folders that are not set are skipped, because a bare "Foo" has an empty parent and would
    // match them. The last name is tested on the path as given: "/a/apps/x/.." normalises to
    // "/a/apps/", whose parent is "/a/apps", so the parent test alone would accept it.
    for (const auto& folder :
         {paths.componentsDir(), paths.appsDir, paths.pluginDir, paths.audioUnitDir, paths.clapDir})
        if (!folder.empty() && parent == folder.lexically_normal() &&
            isSafePathComponent(componentDir.filename().string()))
            return;
    throw std::runtime_error("Refused to install " + kesp::textForLog(component.name) + " into " +
                             kesp::textForLog(componentDir.string()) +
                             ": the folder lies outside the install layout");
}

void refuseAudioUnits(const fs::path& payload, const fs::path& componentDir)
{
    bool audioUnit = componentDir.extension() == ".component" || payload.extension() == ".component";
    std::error_code ec;
    // Only the payload's direct entries are looked at, and the first match ends the loop. A
    // payload that is not a folder sets the error code, which leaves the verdict to the two names
    // tested above.
    for (auto it = fs::directory_iterator(payload, ec); !audioUnit && !ec && it != fs::directory_iterator();
         it.increment(ec))
        audioUnit = it->path().extension() == ".component";
    if (audioUnit)
        throw std::runtime_error("Audio Unit plug-ins (.component) cannot be installed on Linux");
}

namespace
{
bool tooLong(const std::string& text)
{
    return text.size() > longestName;
}

// An empty payload name or version means none was given and passes; the component name is tested
// in every case.
bool notOneFileName(const std::string& name, const std::string& executableName, const std::string& version)
{
    return !isSafePathComponent(name) || (!executableName.empty() && !isSafePathComponent(executableName)) ||
           (!version.empty() && !isSafePathComponent(version));
}
} // namespace

bool hasUnusableName(const std::string& name, const std::string& executableName, const std::string& version)
{
    return tooLong(name) || tooLong(executableName) || tooLong(version) ||
           notOneFileName(name, executableName, version);
}

// The length test comes first, so the later messages can print the name in full. A name of 130
// bytes is logged as its first 100 followed by "..."; when only the version is too long, the name
// appears without the dots.
std::string whyNotInstallable(const std::string& name, const std::string& executableName,
                              const std::string& version)
{
    if (tooLong(name) || tooLong(executableName) || tooLong(version))
        return "Component '" + kesp::textForLog(name.substr(0, longestName)) + (tooLong(name) ? "...'" : "'") +
               " has a name or version longer than " + std::to_string(longestName) + " bytes; skipping";
    if (notOneFileName(name, executableName, version))
        return "Component '" + kesp::textForLog(name) +
               "' has a name or version that cannot be used as a file name; skipping";
    // hasUnusableName leaves this case out, because such an entry is refused for the platform and
    // not for its names.
    if (fs::path(executableName).extension() == ".component")
        return "Component '" + kesp::textForLog(name) +
               "' is an Audio Unit plug-in, which cannot be installed on Linux; skipping";
    return {};
}

bool isInstallableHere(const std::string& name, const std::string& executableName, const std::string& version)
{
    const std::string why = whyNotInstallable(name, executableName, version);
    if (!why.empty())
        Ostrel::log(why);
    return why.empty();
}

// A new name starts at zero in the map, so the first offer counts to 1 and returns true. The
// second counts to 2 and returns false, and the total stays for logDuplicates.
bool FirstOfEachName::take(const std::string& name)
{
    return ++timesOffered[name] == 1;
}

void FirstOfEachName::logDuplicates() const
{
    // In name order, whatever order the names were offered in.
    std::vector<std::pair<std::string_view, int>> repeated;
    // The views point at the map's own keys, which stay valid here because the map is not changed
    // while they are in use.
    for (const auto& [name, times] : timesOffered)
        if (times > 1)
            repeated.emplace_back(name, times);
    std::sort(repeated.begin(), repeated.end());
    for (const auto& [name, times] : repeated)
        Ostrel::log("Component '" + kesp::textForLog(name) + "' is listed " + std::to_string(times) +
                    " times; only its first entry is used");
}

void logFolderTaken(const std::string& name, const fs::path& folder)
{
    Ostrel::log("Component '" + kesp::textForLog(name) + "' would install into " + kesp::textForLog(folder.string()) +
                " like an earlier one; skipping");
}

std::optional<std::string> checksumMismatch(const fs::path& archive, const std::string& expected)
{
    const std::string actual = sha256File(archive);
    // Equal lengths are needed before the loop, which indexes both texts with one counter. An
    // expected text of another length is a mismatch at once.
    if (actual.size() != expected.size())
        return actual;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        // Folding by hand touches only A to Z and does not depend on the locale, so "AB12" equals
        // "ab12".
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(actual[i]) != lower(expected[i]))
            return actual;
    }
    return std::nullopt;
}

// Version, checksum and archive address must all equal the record exactly, so a build that differs
// only in its address is installed again. A missing folder or an unreadable marker counts as not
// installed.
bool alreadyInstalled(const ResolvedComponent& component, const fs::path& componentDir,
                      const fs::path& markerPath)
{
    std::error_code ec;
    if (!fs::exists(componentDir, ec))
        return false;
    const auto record = loadComponentMarker(markerPath.empty() ? componentDir / markerFileName : markerPath);
    return record && record->version == component.version && record->sha256 == component.sha256 &&
           record->archiveUrl == component.archiveUrl;
}

} // namespace Ostrel::Packager::detail
