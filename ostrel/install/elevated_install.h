// The hub's own install into a system folder, for when the install helper daemon cannot be used or repaired:
// the daemon's checks run here, in the hub, and one script moves the payload into place as root through the
// administrator prompt. The publisher falls back to it; the daemon's "--install-prompt" calls it by hand.
//
//     auto result = installWithAdminPrompt(request, &closing);
//     // {"ok":false,"failure":"declined","error":"the password prompt was closed"} when the user said no
#pragma once

#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::install
{

// Any thread; blocks until the user has answered and the script has ended. The request's siblings are
// ignored. Name, root, payload and its signature (by the running executable's own team) are checked before
// any prompt; as root, the script copies the payload into a private folder and installs the copy only when
// it holds exactly the bytes that were checked ("elevated install failed: the payload changed after it was
// verified" otherwise). The previous install is kept aside as "<destination>.rollback" and put back when the
// move fails. Throws only when the script cannot be held (std::runtime_error).
PrivilegedResult installWithAdminPrompt(const PrivilegedInstall& request, const std::atomic<bool>* cancel = nullptr);

namespace detail
{
// The install script. Arguments: the payload, the destination. %SUMS% and %ENTRIES% stand for what the
// payload must hold, filled in by scriptFor.
extern const std::string_view installScript;
// The install script holding the private copy to what a signature check read: sha256sum's check lines and
// every file and link as find lists them, in byte order. nullopt when a name holds a control character.
std::optional<std::string> scriptFor(const SignedIdentity& verified);
} // namespace detail

} // namespace ostrel::install
