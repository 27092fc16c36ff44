// Setting the install helper daemon up again, and the administrator prompt that it and the elevated install
// share. The publisher repairs the daemon when it does not answer; the daemon's "--repair" does the same by
// hand. Both block their thread until the user has answered polkit's dialog and the script has ended.
//
//     auto repair = installHelper(&closing);   // one prompt; the daemon copied, its units written and enabled
//     if (repair.status == HelperInstallStatus::declined) ...   // the user closed the password dialog
//
// Scripts never carry a path in their text: paths go as positional arguments, so no path can ever become a
// command run as root. Each script is handed to root sealed in memory, so nothing changes it meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::install
{

enum class HelperInstallStatus
{
    installed = 0,
    declined = 1,
    failed = 2,
};

struct HelperInstallResult
{
    HelperInstallStatus status = HelperInstallStatus::failed;
    // Empty unless failed.
    std::string message;
};

struct ElevatedRunResult
{
    // The script ran and exited with status 0.
    bool ok = false;
    // The user closed the password dialog, or it was closed because `cancel` turned true.
    bool declined = false;
    // What the failed run wrote to its standard error, or why it could not start.
    std::string message;
};

// Any thread; the dialog is polkit's, so nothing here needs the message thread. Runs
// "pkexec /bin/sh SCRIPT ARGUMENTS…" (in developer mode OSTREL_ELEVATED_RUNNER replaces "pkexec /bin/sh", for
// tests). Exit 0 is ok, 126 declined, anything else failed. A `cancel` that turns true while the runner still
// asks ends it with SIGTERM and reports declined; a script already running as root finishes.
[[nodiscard]] ElevatedRunResult runElevatedScript(const std::filesystem::path& script,
                                                  const std::vector<std::string>& arguments,
                                                  const std::atomic<bool>* cancel = nullptr);

// Holds `text` in a sealed memory file named `fileName` (a memfd, which not even its owner can change) and
// runs it with runElevatedScript through /proc/<pid>/fd. Throws std::runtime_error naming the script when it
// cannot be held.
[[nodiscard]] ElevatedRunResult runPrivateElevatedScript(std::string_view fileName, std::string_view text,
                                                         const std::vector<std::string>& arguments,
                                                         const std::atomic<bool>* cancel = nullptr);

// Copies the daemon that ships with the hub (see helperCandidates) and its signature into the helper folder,
// writes its systemd service and socket units and enables the socket, all in one prompt. Failed without a
// prompt when no copy exists. Throws only when the script cannot be written.
HelperInstallResult installHelper(const std::atomic<bool>* cancel = nullptr);

// Where a copy of the daemon may be found, in order: inside the installed hub's bundle in the applications
// folder, then inside the bundle of the running executable (two folders above it).
std::vector<std::filesystem::path> helperCandidates();

namespace detail
{
// The repair script. Arguments: label, source, helper folder, units folder, the socket path as the socket
// unit spells it, system prefix, the daemon's path as the service unit spells it.
extern const std::string repairScript;
// The shell functions both scripts walk with: `walk FOLDER` goes from / to the absolute folder one name at a
// time, making what is missing, and stays there; each folder must be root's, entered without following a
// link, the very entry that was looked at, and writable by nobody else unless sticky. Otherwise it prints
// $REFUSAL and exits with status 1.
extern const std::string_view rootWalkFunctions;
// A path as one word of a unit's command line (ExecStart=), quoted and escaped by systemd's rules; nullopt
// when it holds control characters, quotes or backslashes, which systemd refuses in an executable's name.
std::optional<std::string> unitCommandWord(std::string_view path);
// A path as a unit's plain value (ListenStream=); nullopt when it holds control characters or cannot survive
// the parser (surrounding blanks, a final backslash).
std::optional<std::string> unitPathValue(std::string_view path);
// `bytes` in a memory file that nobody, its owner included, can change any more; the caller closes it.
// Throws std::runtime_error naming it when it cannot be held.
int sealedMemoryFile(std::string_view fileName, std::string_view bytes);
// How root, in a process of its own, reads a descriptor of ours: "/proc/<our pid>/fd/<fd>".
std::string procPathOf(int fd);
} // namespace detail

} // namespace ostrel::install
