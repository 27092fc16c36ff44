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
#include "ostrel/install/root_folder.h"
#include "ostrel/install/signature.h"
#include "ostrel/packager/sha256/sha256.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace detail
{

const std::string_view rootWalkFunctions = R"SCRIPT(
refuse() {
	echo "$1" >&2
	exit 1
}

# Whether only root can change the folder we stand in: root's, and writable by nobody else unless sticky.
rootsAlone() {
	HERE="$(/usr/bin/stat -c '%u %f' .)"
	MODE="0x${HERE#* }"
	[ "${HERE%% *}" = 0 ] && { [ $((MODE & 18)) -eq 0 ] || [ $((MODE & 512)) -ne 0 ]; }
}

# Steps into the folder named $1 below the one we stand in, made when missing. The working folder is root's
# handle on it: it is entered without following a link, and it must be the very entry that was checked.
enter() {
	if [ ! -e "$1" ] && [ ! -L "$1" ]; then
		/bin/mkdir -m 755 -- "$1" 2>/dev/null || true
	fi
	if [ -L "$1" ] || [ ! -d "$1" ]; then
		refuse "${REFUSAL}"
	fi
	cd -P -- "$1"
	if [ "$(/usr/bin/stat -c '%d:%i' .)" != "$(/usr/bin/stat -c '%d:%i' -- "../$1")" ] || ! rootsAlone; then
		refuse "${REFUSAL}"
	fi
}

walk() {
	cd /
	rootsAlone || refuse "${REFUSAL}"
	REST="${1#/}"
	while [ -n "${REST}" ]; do
		PART="${REST%%/*}"
		case "${REST}" in
		*/*) REST="${REST#*/}" ;;
		*) REST= ;;
		esac
		if [ -n "${PART}" ]; then
			enter "${PART}"
		fi
	done
}
)SCRIPT";

const std::string repairScript = R"SCRIPT(#!/bin/sh
set -e
LABEL="$1"
SRC="$2"
SIGNATURE="$3"
SRC_SHA256="$4"
SIGNATURE_SHA256="$5"
HELPERS="$6"
UNITS="$7"
LISTEN_STREAM="$8"
PREFIX="$9"
shift 9
EXEC_START="$1"
DST="${HELPERS}/${LABEL}"
SERVICE="${UNITS}/${LABEL}.service"
LISTENER="${UNITS}/${LABEL}.socket"
REFUSAL="the folders of the install helper are not root's alone"
)SCRIPT" + std::string(rootWalkFunctions) +
                                 R"SCRIPT(
# Every folder on the way is made and checked one name at a time; once each is root's alone, the names
# below cannot change under root's feet.
walk "${HELPERS}"
walk "${UNITS}"
cd /

# The daemon and its signature come sealed in memory, checked before the dialog opened. Root copies them into
# a private folder of its own and installs those copies only when they hold the bytes that were checked.
STAGE="$(/bin/mktemp -d "${HELPERS}/.${LABEL}-XXXXXX")"
trap '/bin/rm -rf -- "${STAGE}"' EXIT
/bin/cat -- "${SRC}" >"${STAGE}/helper"
/bin/cat -- "${SIGNATURE}" >"${STAGE}/helper.minisig"
if ! printf '%s  helper\n%s  helper.minisig\n' "${SRC_SHA256}" "${SIGNATURE_SHA256}" |
	(cd "${STAGE}" && /usr/bin/sha256sum --quiet --strict -c - >/dev/null 2>&1); then
	echo "the install helper changed after it was verified" >&2
	exit 1
fi
/bin/chown root:root "${STAGE}/helper" "${STAGE}/helper.minisig"
/bin/chmod 544 "${STAGE}/helper"
/bin/chmod 644 "${STAGE}/helper.minisig"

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

/bin/mv -f -T -- "${STAGE}/helper.minisig" "${DST}.minisig"
/bin/mv -f -T -- "${STAGE}/helper" "${DST}"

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

} // namespace

namespace detail
{

int sealedMemoryFile(std::string_view fileName, std::string_view bytes)
{
    const std::string name(fileName);
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw std::runtime_error("cannot hold " + name + ": " + std::strerror(errno));
    Descriptor file(fd);
    std::size_t written = 0;
    while (written < bytes.size())
    {
        const auto count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error("cannot hold " + name + ": " + std::strerror(errno));
        written += std::size_t(count);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        throw std::runtime_error("cannot seal " + name + ": " + std::strerror(errno));
    return file.release();
}

std::string procPathOf(int fd)
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

} // namespace detail

namespace
{

// A regular file's bytes, read through one descriptor that follows no link at the path's end; nullopt when it
// is missing, a link, not a regular file or larger than `limit`.
std::optional<std::string> readRegularFile(const fs::path& path, std::size_t limit)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status{};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        std::uint64_t(status.st_size) > limit)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;)
    {
        const auto count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return bytes;
        // The file may grow after fstat; the limit holds for what is read.
        if (bytes.size() + std::size_t(count) > limit)
            return std::nullopt;
        bytes.append(buffer, std::size_t(count));
    }
}

// A copy of the daemon held in sealed memory, and its signature, once the signature was found to be by a
// trusted key for the daemon's own name.
struct GenuineHelper
{
    Descriptor program;
    Descriptor signature;
    std::string programSha256;
    std::string signatureSha256;
};

constexpr std::size_t helperSizeLimit = std::size_t(256) << 20;
constexpr std::size_t helperSignatureLimit = 64 * 1024;

std::optional<GenuineHelper> genuineHelperAt(const fs::path& candidate)
{
    const std::string label(helperLabel);
    auto program = readRegularFile(candidate, helperSizeLimit);
    auto signature = readRegularFile(candidate.string() + ".minisig", helperSignatureLimit);
    if (!program || !signature)
        return std::nullopt;
    GenuineHelper helper{Descriptor(detail::sealedMemoryFile(label, *program)),
                         Descriptor(detail::sealedMemoryFile(label + ".minisig", *signature)), {}, {}};
    // The check reads the sealed copy, the very bytes root will be handed.
    const auto signer =
        signedIdentityOf("/proc/self/fd/" + std::to_string(helper.program.get()), *signature, trustedKeys(), true);
    if (signer.team.empty() || signer.name != label)
        return std::nullopt;
    helper.programSha256 = signer.contents.at("");
    Ostrel::Packager::Sha256 sha;
    sha.add(reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size());
    helper.signatureSha256 = Ostrel::Packager::Sha256::toHex(sha.finish());
    return helper;
}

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
    Descriptor script(detail::sealedMemoryFile(fileName, text));
    return runElevatedScript(detail::procPathOf(script.get()), arguments, cancel);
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
    // Only a daemon signed for its own name by a trusted key is installed: the bundle is the user's to write,
    // so anything may lie there.
    std::optional<GenuineHelper> helper;
    bool found = false;
    for (const auto& candidate : helperCandidates())
    {
        struct stat status{};
        if (::lstat(candidate.c_str(), &status) != 0)
            continue;
        found = true;
        if (auto genuine = genuineHelperAt(candidate))
        {
            helper.emplace(std::move(*genuine));
            break;
        }
    }
    if (!found)
        return {HelperInstallStatus::failed,
                "Ostrel's install helper is missing from the app bundle — reinstall Ostrel."};
    if (!helper)
        return {HelperInstallStatus::failed,
                "Ostrel's install helper in the app bundle is not signed by Ostrel — reinstall Ostrel."};

    const auto helpers = ostrel::systemRoot(ostrel::SystemRoot::helperPrograms);
    const auto execStart = detail::unitCommandWord((helpers / std::string(helperLabel)).string());
    const auto listenStream = detail::unitPathValue(helperSocketPath());
    if (!execStart || !listenStream)
        return {HelperInstallStatus::failed, "Could not set up Ostrel's install helper: its paths cannot be written "
                                             "into a unit file"};
    // The daemon's folder rule, here before the prompt and again as root on its walk.
    const auto units = ostrel::systemRoot(ostrel::SystemRoot::serviceUnits);
    if (!onlyRootCanChange(helpers) || !onlyRootCanChange(units))
        return {HelperInstallStatus::failed,
                "Could not set up Ostrel's install helper: the folders of the install helper are not root's alone"};
    const auto run = runPrivateElevatedScript(
        std::string(helperLabel) + "-repair.sh", detail::repairScript,
        {std::string(helperLabel), detail::procPathOf(helper->program.get()), detail::procPathOf(helper->signature.get()),
         helper->programSha256, helper->signatureSha256, helpers.string(), units.string(), *listenStream,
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
