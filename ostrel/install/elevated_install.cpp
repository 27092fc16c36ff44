#include "ostrel/install/elevated_install.h"

#include "kesp/core/strings.h"
#include "ostrel/install/helper_repair.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/root_folder.h"
#include "ostrel/install/service.h"
#include "ostrel/install/signature.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace detail
{

const std::string installScript = R"SCRIPT(#!/bin/sh
set -e
SRC="$1"
FOLDER="$2"
NAME="$3"
EXPECTED="$4"
SUMS="$5"
REFUSAL="the install folder is not root's alone"
)SCRIPT" + std::string(rootWalkFunctions) +
                                  R"SCRIPT(
# Walks from / to the folder above the install folder, one name at a time.
walk "${FOLDER%/*}"

# Root copies the payload into a private folder of its own beside the install folder and holds the copy to
# what was verified before the password dialog opened: each entry's kind, name and link target, and each
# file's digest. Bytes or entries changed meanwhile are never installed.
STAGE="$(/bin/mktemp -d ".local.ostrel.installhelper-XXXXXX")"
STAGED="${PWD}/${STAGE}"
trap '/bin/rm -rf -- "${STAGED}"' EXIT
enter "${FOLDER##*/}"
/bin/cp -a -T --no-dereference -- "${SRC}" "../${STAGE}/payload"
if ! (cd "../${STAGE}" &&
	/usr/bin/find -P payload \( -type l -printf 'l\t%p\t%l\0' \) -o \( -type f -printf 'f\t%p\0' \) -o \
		\( ! -type d -printf '?\t%p\0' \) | LC_ALL=C /usr/bin/sort -z | /usr/bin/cmp -s - "${EXPECTED}" &&
	/usr/bin/sha256sum --quiet --strict -c "${SUMS}" >/dev/null 2>&1); then
	refuse "the payload changed after it was verified"
fi
/bin/chown -R -P root:root -- "../${STAGE}/payload"
/bin/chmod -R go-w,ug-s -- "../${STAGE}/payload"

/bin/rm -rf -- "${NAME}.rollback"

if [ -e "${NAME}" ] || [ -L "${NAME}" ]; then
	/bin/mv -T -- "${NAME}" "${NAME}.rollback"
fi

if ! /bin/mv -T -- "../${STAGE}/payload" "${NAME}" 2>/dev/null; then
	if ! /bin/cp -a -T --reflink=auto -- "../${STAGE}/payload" "${NAME}"; then
		/bin/rm -rf -- "${NAME}"
		if [ -e "${NAME}.rollback" ]; then
			/bin/mv -T -- "${NAME}.rollback" "${NAME}"
		fi
		exit 1
	fi
fi

/bin/rm -rf -- "${NAME}.rollback"
)SCRIPT";

std::optional<CopyRecord> copyRecordFor(const SignedIdentity& verified)
{
    std::vector<std::string> entries;
    std::string sums;
    for (const auto& [relative, value] : verified.contents)
    {
        // Names and targets travel between tabs and line ends, so one with a control character cannot be
        // listed, and is not installed.
        if (std::any_of(relative.begin(), relative.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
            std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return std::nullopt;
        const std::string name = relative.empty() ? "payload" : "payload/" + relative;
        if (value.starts_with("symlink:"))
        {
            entries.push_back("l\t" + name + "\t" + value.substr(std::strlen("symlink:")));
            continue;
        }
        entries.push_back("f\t" + name);
        // sha256sum's own form for a name with a backslash: the line starts with one, the name doubles them.
        std::string written;
        for (char c : name)
            written += c == '\\' ? std::string("\\\\") : std::string(1, c);
        sums += (written.size() != name.size() ? "\\" : "") + value + "  " + written + "\n";
    }
    if (entries.empty())
        return std::nullopt;
    // As LC_ALL=C sort -z orders them: byte by byte, each ended by a NUL.
    std::sort(entries.begin(), entries.end());
    CopyRecord record;
    for (const auto& entry : entries)
        record.entries += entry + '\0';
    record.sums = std::move(sums);
    return record;
}

} // namespace detail

PrivilegedResult installWithAdminPrompt(const PrivilegedInstall& request, const std::atomic<bool>* cancel)
{
    if (!isValidInstallName(request.name))
        return privilegedFailure(PrivilegedFailure::rejected, "invalid install name");
    const auto folder = privilegedRootFolder(request.root);
    if (folder.empty())
        return privilegedFailure(PrivilegedFailure::rejected, "unknown install root");
    std::error_code error;
    // The script runs elsewhere, so a relative path is fixed here, where it was meant.
    const auto payload = fs::absolute(fs::path(request.payloadPath), error);
    const auto status = fs::status(payload, error);
    if (request.payloadPath.empty() || !(fs::is_regular_file(status) || fs::is_directory(status)))
        return privilegedFailure(PrivilegedFailure::rejected, "payload does not exist");
    // The check takes down what it read: root installs only a copy that holds exactly those entries and bytes.
    SignedIdentity signer;
    if (auto verified = verifyPayload(request, payload, &signer); !verified.ok)
        return verified;
    const auto record = detail::copyRecordFor(signer);
    if (!record)
        return privilegedFailure(PrivilegedFailure::rejected, "payload code signature verification failed");
    // The daemon's folder rule, checked here before the prompt and by root again on its walk.
    if (!onlyRootCanChange(folder))
        return privilegedFailure(PrivilegedFailure::rejected, "the install folder is not root's alone");

    // What root holds its copy to travels sealed, as the script does.
    const std::string label(helperLabel);
    Descriptor entries(detail::sealedMemoryFile(label + "-entries", record->entries));
    Descriptor sums(detail::sealedMemoryFile(label + "-sums", record->sums));
    const auto run = runPrivateElevatedScript(label + "-install.sh", detail::installScript,
                                              {payload.string(), folder.string(), request.name,
                                               detail::procPathOf(entries.get()), detail::procPathOf(sums.get())},
                                              cancel);
    if (run.ok)
        return privilegedSuccess();
    if (run.declined)
        return privilegedFailure(PrivilegedFailure::declined, "the password prompt was closed");
    return privilegedFailure(PrivilegedFailure::failed, "elevated install failed: " + kesp::Strings::trim(run.message));
}

} // namespace ostrel::install
