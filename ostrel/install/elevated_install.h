// The hub's own install into a system folder, for when the install helper daemon cannot be used or repaired:
// the daemon's checks run here, in the hub, and one script moves the payload into place as root through the
// administrator prompt. The publisher falls back to it; the daemon's "--install-prompt" calls it by hand.
//
//     auto result = installWithAdminPrompt(request, &closing);
//     // {"ok":false,"failure":"declined","error":"the password prompt was closed"} when the user said no
#pragma once

#include "ostrel/install/records.h"

#include <atomic>
#include <string_view>

namespace ostrel::install
{

// Any thread; blocks until the user has answered and the script has ended. The request's siblings are
// ignored. Name, root, payload and its signature (by the running executable's own team) are checked before
// any prompt. The previous install is kept aside as "<destination>.rollback" and put back when the copy
// fails. Throws only when the script cannot be written (std::runtime_error).
PrivilegedResult installWithAdminPrompt(const PrivilegedInstall& request, const std::atomic<bool>* cancel = nullptr);

namespace detail
{
// The install script. Arguments: the payload, the destination.
extern const std::string_view installScript;
} // namespace detail

} // namespace ostrel::install
