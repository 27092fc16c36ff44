// The product's folders on Linux: applications under /opt, the Desktop from the XDG user directories,
// the executable from /proc.
#include "ostrel/core/files.h"

#include "kesp/core/environment.h"
#include "kesp/core/files.h"
#include "ostrel/core/system_roots.h"

#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Ostrel::Files
{

Path getUserHome()
{
    // The environment comes first, so a test or a caller that sets HOME moves every folder derived
    // from it; the kesp lookup is asked only when the variable gives nothing.
    if (auto home = kesp::getEnvironmentVariable("HOME"))
        return Path(*home);
    return kesp::Files::getHomeDirectory().toStdPath();
}

namespace
{

// Read afresh on every call, unlike GLib's cached copy, so a changed user-dirs file or HOME takes effect.
Path userDirectory(std::string_view name, std::string_view fallback)
{
    const auto home = getUserHome();
    auto config = kesp::getEnvironmentVariableOrEmpty("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and
    // ".config" in the home folder is used.
    Path configFolder = !config.empty() && config.front() == '/' ? Path(config) : home / ".config";
    // A missing user-dirs file loads as empty text, which holds no entry, so the result is empty
    // and the fallback name below the home folder is used.
    auto folder = detail::readUserDirectory(loadAsString(configFolder / "user-dirs.dirs"), name, home);
    return folder.empty() ? home / fallback : folder;
}

} // namespace

Path getDesktop()
{
    return userDirectory("DESKTOP", "Desktop");
}

Path getMusic()
{
    return userDirectory("MUSIC", "Music");
}

Path getAppComponentsDir()
{
    return ostrel::systemRoot(ostrel::SystemRoot::applications);
}

Path nearestExisting(const Path& folder)
{
    // The walk below works on the text of the path, so "." and ".." parts are folded away first:
    // "/srv/a/../new" starts as "/srv/new".
    Path existing = folder.empty() ? Path(".") : folder.lexically_normal();
    std::error_code error;
    while (!fs::exists(fs::status(existing, error)))
    {
        // With only "/srv" on disk, "/srv/new/deep" goes to "/srv/new" and then "/srv". A bare
        // name such as "build" has no parent part and goes on to ".".
        Path parent = existing.has_parent_path() ? existing.parent_path() : Path(".");
        // The root is its own parent, and "." leads back to itself, so this ends the loop when
        // nothing on the way exists.
        if (parent == existing)
            return {};
        existing = std::move(parent);
    }
    return existing;
}

bool canWriteOrCreate(const Path& folder)
{
    // Creating the missing part of the path needs write access where it starts.
    const Path existing = nearestExisting(folder);
    // Adding an entry to a folder needs both write and search permission. AT_EACCESS tests the
    // effective user, the one that file creation is checked against.
    return !existing.empty() && isDirectory(existing) &&
           ::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

namespace
{

// Empty until takeLauncherFromEnvironment stores a path. No lock guards it, so that call belongs
// before other threads ask for getCurrentExecutable.
Path& launcher()
{
    static Path path;
    return path;
}

} // namespace

void takeLauncherFromEnvironment()
{
    const char* named = std::getenv("OSTREL_HUB_LAUNCHER");
    if (named == nullptr)
        return;
    // The value is copied into a path before unsetenv, which may invalidate the pointer. A refused
    // value stores an empty path, so getCurrentExecutable falls back to the running binary; the
    // variable goes either way and child processes do not inherit it.
    launcher() = detail::launcherNamed(named);
    ::unsetenv("OSTREL_HUB_LAUNCHER");
}

Path getCurrentExecutable()
{
    if (!launcher().empty())
        return launcher();
    auto executable = kesp::Files::getExecutablePath();
    if (executable.isEmpty())
        return {};
    std::error_code error;
    auto canonical = fs::canonical(executable.toStdPath(), error);
    return error ? executable.toStdPath() : canonical;
}

namespace detail
{

Path launcherNamed(const char* value)
{
    if (value == nullptr)
        return {};
    const Path path(value);
    std::error_code error;
    // The regular-file test is needed beside access, because X_OK also succeeds on a folder that
    // may be searched. Links are followed, and an empty value fails as not absolute.
    if (!path.is_absolute() || !fs::is_regular_file(path, error) || ::access(value, X_OK) != 0)
        return {};
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// Lines look like XDG_DESKTOP_DIR="$HOME/Desktop"; only "$HOME/..." and absolute values are valid.
Path readUserDirectory(std::string_view userDirsText, std::string_view name, const Path& home)
{
    // The "=" is part of the key, so a longer variable name with the same beginning does not
    // match.
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    size_t start = 0;
    while (start < userDirsText.size())
    {
        auto end = userDirsText.find('\n', start);
        if (end == std::string_view::npos)
            end = userDirsText.size();
        auto line = userDirsText.substr(start, end - start);
        start = end + 1;
        auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line.substr(first, key.size()) != key)
            continue;
        auto value = line.substr(first + key.size());
        if (value.size() < 2 || value.front() != '"')
            continue;
        auto closing = value.find('"', 1);
        if (closing == std::string_view::npos)
            continue;
        value = value.substr(1, closing - 1);
        if (value == "$HOME")
            return home;
        if (value.substr(0, 6) == "$HOME/")
            return home / Path(value.substr(6));
        // Any other value, such as a relative one, is passed over and the search goes on, so the
        // first valid entry for the name wins.
        if (!value.empty() && value.front() == '/')
            return Path(value);
    }
    return {};
}

} // namespace detail

} // namespace Ostrel::Files
