#include "ostrel/install/elevated_install.h"

#include "kesp/core/strings.h"
#include "ostrel/install/helper_repair.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/service.h"

#include <filesystem>
#include <system_error>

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

/bin/mkdir -p "$(/usr/bin/dirname -- "${DST}")"
/bin/rm -rf -- "${ROLLBACK}"

if [ -e "${DST}" ]; then
	/bin/mv -- "${DST}" "${ROLLBACK}"
fi

if ! /bin/mv -T -- "${SRC}" "${DST}" 2>/dev/null; then
	if ! /bin/cp -a -T --reflink=auto -- "${SRC}" "${DST}"; then
		/bin/rm -rf -- "${DST}"
		if [ -e "${ROLLBACK}" ]; then
			/bin/mv -- "${ROLLBACK}" "${DST}"
		fi
		exit 1
	fi
fi

/bin/rm -rf -- "${ROLLBACK}"
/bin/chown -R -P root:root -- "${DST}"
/bin/chmod -R go-w -- "${DST}"
)SCRIPT";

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

    const auto run = runPrivateElevatedScript(std::string(helperLabel) + "-install.sh", detail::installScript,
                                              {payload.string(), (folder / request.name).string()}, cancel);
    if (run.ok)
        return privilegedSuccess();
    if (run.declined)
        return privilegedFailure(PrivilegedFailure::declined, "the password prompt was closed");
    return privilegedFailure(PrivilegedFailure::failed, "elevated install failed: " + kesp::Strings::trim(run.message));
}

} // namespace ostrel::install
