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
// any prompt, and so is the daemon's folder rule ("the install folder is not root's alone"). As root, the
// script walks to the install folder one name at a time under the same rule, copies the payload into a
// private folder and installs the copy only when its entries and bytes are exactly those that were checked
// ("elevated install failed: the payload changed after it was verified" otherwise). The previous install is kept aside as "<destination>.rollback" and put back when the
// move fails. Throws only when the script cannot be held (std::runtime_error).
PrivilegedResult installWithAdminPrompt(const PrivilegedInstall& request, const std::atomic<bool>* cancel = nullptr);

namespace detail
{
// The install script. Arguments: the payload, the install folder, the name, then the sealed copy record's
// entries and sums (see CopyRecord), each as a path root can read.
extern const std::string installScript;
// What root holds its private copy to: every file and link of the payload as `find` prints them there
// ("f", tab, path; "l", tab, path, tab, target), each ended by a NUL, in byte order; and sha256sum's check
// lines for the files. Paths start with "payload".
struct CopyRecord
{
    std::string entries;
    std::string sums;
};
// nullopt when a name or target holds a control character, or nothing was read.
std::optional<CopyRecord> copyRecordFor(const SignedIdentity& verified);
} // namespace detail

} // namespace ostrel::install
