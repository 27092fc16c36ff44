// The hub's side of the conversation with the install helper daemon: whether it is installed, and one call
// that sends a single install request and turns every way the call can go wrong into a PrivilegedResult.
//
//     auto result = installPrivileged(request);            // blocks until the daemon replies
//     if (!result.ok && result.failure == PrivilegedFailure::helperUnavailable) ...
#pragma once

#include "ostrel/install/records.h"

#include <atomic>

namespace ostrel::install
{

enum class HelperState
{
    ready = 0,
    missing = 1,
};

// `ready` when the daemon's executable is a regular file at its installed place; nothing else is checked.
HelperState helperState();

// One request, one result; never throws for a failure of the daemon or of the connection. Blocks its thread
// with no time-out of its own; a `cancel` flag that turns true ends the wait with "the Ostrel install helper
// did not answer" (checked every 100 ms), so quitting never waits on a silent daemon.
PrivilegedResult installPrivileged(const PrivilegedInstall& request, const std::atomic<bool>* cancel = nullptr);

} // namespace ostrel::install
