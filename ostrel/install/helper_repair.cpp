#include "ostrel/install/helper_repair.h"

#include "kesp/core/environment.h"
#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/core/strings.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/system_roots.h"
#include "ostrel/install/client.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace detail
{

const std::string_view repairScript = R"SCRIPT(#!/bin/sh
set -e
LABEL="$1"
SRC="$2"
HELPERS="$3"
UNITS="$4"
LISTEN_STREAM="$5"
PREFIX="$6"
EXEC_START="$7"
DST="${HELPERS}/${LABEL}"
SERVICE="${UNITS}/${LABEL}.service"
LISTENER="${UNITS}/${LABEL}.socket"

/bin/mkdir -p "${HELPERS}" "${UNITS}"

# Only a system booted with systemd, installing into its own root, has units to stop and start; anywhere
# else the socket is enabled offline for the next boot.
LIVE=
if [ -d /run/systemd/system ] && [ "${PREFIX}" = / ]; then
	LIVE=1
fi

# Stop before replacing: systemd would go on serving connections with the old binary.
if [ -n "${LIVE}" ]; then
	/bin/systemctl stop "${LABEL}.socket" "${LABEL}.service" >/dev/null 2>&1 || true
fi

/bin/cp -f "${SRC}" "${DST}"
/bin/chown root:root "${DST}"
/bin/chmod 544 "${DST}"
/bin/cp -f "${SRC}.minisig" "${DST}.minisig"
/bin/chown root:root "${DST}.minisig"
/bin/chmod 644 "${DST}.minisig"

/bin/cat >"${SERVICE}" <<UNITEOF
[Unit]
Description=Ostrel install helper

[Service]
ExecStart=${EXEC_START}
UNITEOF
/bin/chown root:root "${SERVICE}"
/bin/chmod 644 "${SERVICE}"

/bin/cat >"${LISTENER}" <<UNITEOF
[Unit]
Description=Ostrel install helper socket

[Socket]
ListenStream=${LISTEN_STREAM}
SocketMode=0666

[Install]
WantedBy=sockets.target
UNITEOF
/bin/chown root:root "${LISTENER}"
/bin/chmod 644 "${LISTENER}"

if [ -n "${LIVE}" ]; then
	/bin/systemctl daemon-reload
	/bin/systemctl enable --now "${LABEL}.socket"
else
	/bin/systemctl --root="${PREFIX}" enable "${LABEL}.socket"
fi
)SCRIPT";

namespace
{

bool holdsControlCharacters(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// '%' starts a specifier in every unit file value.
std::string withSpecifiersEscaped(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

} // namespace

std::optional<std::string> unitCommandWord(std::string_view path)
{
    // systemd takes no executable whose name holds quotes or backslashes, however escaped.
    if (holdsControlCharacters(path) || path.find_first_of("\"'\\") != std::string_view::npos)
        return std::nullopt;
    // One double-quoted word. systemd expands no variables in the executable's own name, so '$' stays as it is.
    return "\"" + withSpecifiersEscaped(path) + "\"";
}

std::optional<std::string> unitPathValue(std::string_view path)
{
    // The value is the rest of its line with surrounding blanks dropped, and a final backslash would join the
    // next line to it: such a path cannot be written, so it is refused.
    if (path.empty() || holdsControlCharacters(path) || path.front() == ' ' || path.back() == ' ' ||
        path.back() == '\\')
        return std::nullopt;
    return withSpecifiersEscaped(path);
}

} // namespace detail

namespace
{

// What runs the script as root; tests stand in a shell or a script that plays the dialog.
std::vector<std::string> elevatedRunner()
{
    if (ostrel::developerModeEnabled())
        if (auto runner = kesp::getEnvironmentVariableOrEmpty("OSTREL_ELEVATED_RUNNER"); !runner.empty())
            return {runner};
    return {"/usr/bin/pkexec", "/bin/sh"};
}

// True while the runner has not yet become the shell: pkexec execs "/bin/sh" in place once the user has
// answered, so until then the process still carries the runner's name.
bool stillAsking(int processId)
{
    std::ifstream comm("/proc/" + std::to_string(processId) + "/comm");
    std::string name;
    return std::getline(comm, name) && name != "sh";
}

// Closes the sealed script once the run is over.
struct PrivateScript
{
    int fd = -1;
    ~PrivateScript()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

ElevatedRunResult runElevatedScript(const fs::path& script, const std::vector<std::string>& arguments,
                                    const std::atomic<bool>* cancel)
{
    auto words = elevatedRunner();
    kesp::Processes::ProcessOptions options;
    options.executable = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.arguments.push_back(script.string());
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Its own group, so a runner ended while asking takes whatever it started with it.
    options.newProcessGroup = true;
    kesp::Processes::Process runner(options);

    bool cancelled = false;
    while (!runner.waitForExit(std::chrono::milliseconds(100)))
    {
        if (cancelled || cancel == nullptr || !cancel->load())
            continue;
        const int processId = runner.getProcessId();
        if (stillAsking(processId))
        {
            // The child is not reaped before finish(), so its group id cannot have been reused.
            ::kill(-processId, SIGTERM);
            cancelled = true;
        }
    }
    const auto run = runner.finish();
    if (cancelled)
        return {false, true, {}};
    if (run.exitCode == 0)
        return {true, false, {}};
    if (run.exitCode == 126)
        return {false, true, {}};
    return {false, false, run.errorOutput};
}

ElevatedRunResult runPrivateElevatedScript(std::string_view fileName, std::string_view text,
                                           const std::vector<std::string>& arguments,
                                           const std::atomic<bool>* cancel)
{
    // The script is handed over sealed in memory and read by root through /proc: no file of the user's holds
    // it, so nothing can change what root runs while the dialog is open.
    const std::string name(fileName);
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw std::runtime_error("cannot hold the script " + name + ": " + std::strerror(errno));
    PrivateScript script{fd};
    std::size_t written = 0;
    while (written < text.size())
    {
        const auto count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error("cannot hold the script " + name + ": " + std::strerror(errno));
        written += std::size_t(count);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        throw std::runtime_error("cannot seal the script " + name + ": " + std::strerror(errno));
    return runElevatedScript("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd), arguments, cancel);
}

std::vector<fs::path> helperCandidates()
{
    const std::string label(helperLabel);
    const auto inBundle = fs::path("Library") / "LaunchServices" / label;
    std::vector<fs::path> candidates{ostrel::systemRoot(ostrel::SystemRoot::applications) / "Ostrel.app" /
                                     "Contents" / inBundle};
    if (const auto executable = currentExecutablePath(); !executable.empty())
        candidates.push_back(executable.parent_path().parent_path() / inBundle);
    return candidates;
}

HelperInstallResult installHelper(const std::atomic<bool>* cancel)
{
    fs::path source;
    for (const auto& candidate : helperCandidates())
    {
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
        {
            source = candidate;
            break;
        }
    }
    if (source.empty())
        return {HelperInstallStatus::failed,
                "Ostrel's install helper is missing from the app bundle — reinstall Ostrel."};

    const auto helpers = ostrel::systemRoot(ostrel::SystemRoot::helperPrograms);
    const auto execStart = detail::unitCommandWord((helpers / std::string(helperLabel)).string());
    const auto listenStream = detail::unitPathValue(helperSocketPath());
    if (!execStart || !listenStream)
        return {HelperInstallStatus::failed, "Could not set up Ostrel's install helper: its paths cannot be written "
                                             "into a unit file"};
    const auto run = runPrivateElevatedScript(
        std::string(helperLabel) + "-repair.sh", detail::repairScript,
        {std::string(helperLabel), source.string(), helpers.string(),
         ostrel::systemRoot(ostrel::SystemRoot::serviceUnits).string(), *listenStream,
         ostrel::systemPrefix().string(), *execStart},
        cancel);
    if (run.ok)
    {
        if (helperState() == HelperState::missing)
            return {HelperInstallStatus::failed, "Ostrel's install helper did not install."};
        return {HelperInstallStatus::installed, {}};
    }
    if (run.declined)
        return {HelperInstallStatus::declined, {}};
    return {HelperInstallStatus::failed, "Could not set up Ostrel's install helper: " + kesp::Strings::trim(run.message)};
}

} // namespace ostrel::install
