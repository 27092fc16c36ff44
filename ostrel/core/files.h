// The product's folders and small file operations on standard-library paths, for the packager, the
// privileged install and the daemon. Nothing here throws: failures come back as false or an empty value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Ostrel::Files
{

using Path = std::filesystem::path;

// The path's text unchanged (both forms are UTF-8 on this platform).
std::string toUtf8(const Path& path);
std::string toNativeUtf8(const Path& path);
Path fromUtf8(std::string_view text);

// These follow links.
bool existsAsFile(const Path& path);
bool isDirectory(const Path& path);
// True when this process (by its effective ids) may write in the folder, or, when the folder does not
// exist, create it: the nearest existing ancestor is a folder it may write in. False for a file.
bool canWriteOrCreate(const Path& folder);
// The folder itself when it exists, else its nearest existing ancestor: where creating it would start.
// Empty when nothing along the path exists.
Path nearestExisting(const Path& folder);

// An existing folder is no error.
bool createDirectories(const Path& path);
// Removes one file or empty folder; true only when something was removed.
bool remove(const Path& path);
// Removes a tree; a missing path is no error.
bool removeRecursive(const Path& path);
bool rename(const Path& from, const Path& to);

// Removes a file or empty folder at the path, creates the parent folders and an empty file; errors ignored.
void recreateFile(const Path& path);
// recreateFile, then the text appended; errors ignored.
void writeText(const Path& path, std::string_view text);
// The whole file; empty when it cannot be opened.
std::string loadAsString(const Path& path);

// HOME, else the account's home folder, else empty.
Path getUserHome();
// The user's Desktop folder (the XDG user directory, by default home / "Desktop").
Path getDesktop();
// The user's Music folder (the XDG user directory, by default home / "Music").
Path getMusic();
// Application Support / "Ostrel": the product's data folder and install root (not created here).
Path getSharedAppDataDir();
Path getInstallRootDir();
Path getComponentsDir();
// Where applications are installed: ostrel::systemRoot(SystemRoot::applications).
Path getAppComponentsDir();
// The older per-user install folder, read when migrating: home / "Applications" / "Ostrel".
Path getLegacyAppComponentsDir();
// The program users start, canonical when possible; empty when unknown: the launcher that ran this
// program when takeLauncherFromEnvironment found one, else the running executable.
Path getCurrentExecutable();
// For main, before any thread starts: when OSTREL_HUB_LAUNCHER names an executable file by an absolute path
// (the launcher that ran this program), getCurrentExecutable names it from now on. The variable is taken
// out of the environment either way, so that programs started from here do not inherit it.
void takeLauncherFromEnvironment();
// The nearest enclosing ".app" folder of the executable, else the executable itself.
Path getCurrentApplicationFile();

namespace detail
{
// The ".app" walk of getCurrentApplicationFile for a given executable path.
Path findEnclosingApplication(const Path& executable);
// The launcher takeLauncherFromEnvironment adopts for a value of the variable (null when unset): an
// executable file named by an absolute path, canonical when possible; empty otherwise.
Path launcherNamed(const char* value);
// Reads one entry ("DESKTOP", "MUSIC") of an XDG user-dirs.dirs text; empty when absent.
Path readUserDirectory(std::string_view userDirsText, std::string_view name, const Path& home);
} // namespace detail

} // namespace Ostrel::Files
