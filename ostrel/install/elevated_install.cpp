#include "ostrel/install/elevated_install.h"

#include "kesp/core/strings.h"
#include "ostrel/install/helper_repair.h"
#include "ostrel/install/process_utilities.h"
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

const std::string_view installScript = R"SCRIPT(#!/bin/sh
set -e
SRC="$1"
DST="$2"
ROLLBACK="${DST}.rollback"
PARENT="$(/usr/bin/dirname -- "${DST}")"

/bin/mkdir -p -- "${PARENT}"

# Root copies the payload into a private folder of its own and holds the copy to what was verified before
# the password dialog opened (listed below), so bytes changed meanwhile are never installed.
STAGE="$(/bin/mktemp -d "$(/usr/bin/dirname -- "${PARENT}")/.local.ostrel.installhelper-XXXXXX")"
trap '/bin/rm -rf -- "${STAGE}"' EXIT
/bin/cat >"${STAGE}/sums" <<'OSTREL_SUMS_END'
%SUMS%
OSTREL_SUMS_END
/bin/cat >"${STAGE}/entries" <<'OSTREL_ENTRIES_END'
%ENTRIES%
OSTREL_ENTRIES_END
/bin/cp -a -T --no-dereference -- "${SRC}" "${STAGE}/payload"
/bin/chown -R -P root:root -- "${STAGE}/payload"
/bin/chmod -R go-w -- "${STAGE}/payload"
cd "${STAGE}" || exit 1
/usr/bin/find payload \( -type f -printf '%p\n' \) -o \( -type l -printf '%p -> %l\n' \) -o \( ! -type d -printf '%p ?\n' \) | LC_ALL=C /usr/bin/sort >found
if ! /usr/bin/cmp -s found entries || ! /usr/bin/sha256sum --quiet --strict -c sums >/dev/null 2>&1; then
	echo "the payload changed after it was verified" >&2
	exit 1
fi

/bin/rm -rf -- "${ROLLBACK}"

if [ -e "${DST}" ] || [ -L "${DST}" ]; then
	/bin/mv -T -- "${DST}" "${ROLLBACK}"
fi

if ! /bin/mv -T -- payload "${DST}" 2>/dev/null; then
	if ! /bin/cp -a -T --reflink=auto -- payload "${DST}"; then
		/bin/rm -rf -- "${DST}"
		if [ -e "${ROLLBACK}" ]; then
			/bin/mv -T -- "${ROLLBACK}" "${DST}"
		fi
		exit 1
	fi
fi

/bin/rm -rf -- "${ROLLBACK}"
)SCRIPT";

std::optional<std::string> scriptFor(const SignedIdentity& verified)
{
    std::vector<std::string> entries;
    std::string sums;
    for (const auto& [relative, value] : verified.contents)
    {
        // One entry a line: a name with a control character cannot be listed, so it is not installed.
        if (std::any_of(relative.begin(), relative.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
            std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return std::nullopt;
        const std::string name = relative.empty() ? "payload" : "payload/" + relative;
        if (value.starts_with("symlink:"))
        {
            entries.push_back(name + " -> " + value.substr(std::strlen("symlink:")));
            continue;
        }
        entries.push_back(name);
        // sha256sum's own form for a name with a backslash: the line starts with one, the name doubles them.
        std::string written;
        for (char c : name)
            written += c == '\\' ? std::string("\\\\") : std::string(1, c);
        sums += (written.size() != name.size() ? "\\" : "") + value + "  " + written + "\n";
    }
    if (entries.empty())
        return std::nullopt;
    // As LC_ALL=C sort orders them: byte by byte.
    std::sort(entries.begin(), entries.end());
    std::string listed;
    for (const auto& entry : entries)
        listed += (listed.empty() ? "" : "\n") + entry;
    if (!sums.empty())
        sums.pop_back();
    std::string script(installScript);
    for (const auto& [placeholder, value] : {std::pair{std::string_view("%SUMS%"), sums},
                                             std::pair{std::string_view("%ENTRIES%"), listed}})
        script.replace(script.find(placeholder), placeholder.size(), value);
    return script;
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
    if (auto verified = verifyPayload(request, payload); !verified.ok)
        return verified;
    // One more read that both checks the signature and takes down what it read: root installs only a copy
    // that holds exactly those bytes.
    const auto signer = signedIdentityOf(payload, trustedKeys());
    const auto digest = signer.contents.find("");
    if (signer.team != ownTeamIdentifier() || signer.name != request.name ||
        (digest != signer.contents.end() && digest->second != request.payloadSha256))
        return privilegedFailure(PrivilegedFailure::rejected, "payload code signature verification failed");
    const auto script = detail::scriptFor(signer);
    if (!script)
        return privilegedFailure(PrivilegedFailure::rejected, "payload code signature verification failed");

    const auto run = runPrivateElevatedScript(std::string(helperLabel) + "-install.sh", *script,
                                              {payload.string(), (folder / request.name).string()}, cancel);
    if (run.ok)
        return privilegedSuccess();
    if (run.declined)
        return privilegedFailure(PrivilegedFailure::declined, "the password prompt was closed");
    return privilegedFailure(PrivilegedFailure::failed, "elevated install failed: " + kesp::Strings::trim(run.message));
}

} // namespace ostrel::install
