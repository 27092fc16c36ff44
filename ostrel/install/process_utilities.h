// Small platform helpers beside the privileged install, used by it and by the app hub: running a system
// tool to its end, the rule for a final install name, the running executable, opening a document,
// relaunching the hub after it quit, and the launcher entries of installed applications.
#pragma once

#include "zu/vector.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::install
{

struct ToolResult
{
    // The tool started, ran to its end and exited with status 0.
    bool ok = false;
    // Its standard output followed by its standard error.
    std::string output;
};

// Blocks until the tool ends; never throws for a tool that fails or cannot be started.
[[nodiscard]] ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments);

// False for "", ".", "..", and any name holding '/', '\' or "..": the name must stay one entry of its folder.
bool isValidInstallName(const std::string& name);

// The running executable as the system reports it (/proc/self/exe); empty when unknown.
std::filesystem::path currentExecutablePath();

// Opens the file with the desktop's default application (xdg-open, detached); true when it was started.
bool openDocument(const std::filesystem::path& path);

// Starts a detached waiter that runs the application, with these arguments, once this process has exited.
// A ".app" bundle runs its Contents/Linux/<name>. Logs "[install] could not spawn the relaunch waiter" when
// the waiter cannot start.
void relaunchAfterExit(const std::filesystem::path& application, const Zu::Vector<std::string>& arguments);

// The launcher entry through which the user starts an installed application: a desktop entry in
// $XDG_DATA_HOME/applications named after `name`. True on success; removing a missing entry succeeds.
bool installAppShortcuts(const std::string& name, const std::filesystem::path& application);
bool removeAppShortcuts(const std::string& name);

// The folder of the user's desktop entries: $XDG_DATA_HOME/applications when that is absolute, else
// ~/.local/share/applications.
std::filesystem::path desktopEntriesFolder();
// Whether a program's path must be quoted in a desktop entry's Exec line.
bool execProgramNeedsQuoting(std::string_view program);
// An executable as a desktop entry's Exec program: bare when it needs no quoting, else quoted and escaped by
// the format's rules.
std::string desktopExecProgram(const std::filesystem::path& executable);
// A shell script that runs `executable` with the script's own arguments.
std::string launcherScript(const std::filesystem::path& executable);

namespace detail
{
// The shell command of the relaunch waiter for a process id.
std::string relaunchCommand(int processId, const std::filesystem::path& executable,
                            const Zu::Vector<std::string>& arguments);
// The launcher entry's file for a name.
std::filesystem::path shortcutPath(const std::string& name);
} // namespace detail

} // namespace ostrel::install
