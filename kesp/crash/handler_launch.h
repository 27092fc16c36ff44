// Starting and ending the crash handler process: a posix_spawn that hands it the shared block as
// descriptor 3, the event socket's read end as 4 and the ready pipe's write end as 5 and closes every
// other descriptor, then waits for its 'R'. Start uses it; tests use it to stand in for an application.
#pragma once

#include "kesp/core/time.h"
#include "zu/vector.h"

#include <string>
#include <sys/types.h>

namespace kesp::CrashReporting::Detail
{

struct HandlerLaunch
{
    // -1 when the handler did not come up; a handler that never answered is killed and reaped at once.
    pid_t pid = -1;
    // The write end of the event socket (close-on-exec); -1 when not started.
    int eventFd = -1;
};

HandlerLaunch launchHandler(const Zu::Vector<std::string>& argv, int blockFd, Time::MS readyTimeout);

// Waits for the handler to end for at most `timeout`, then kills it; reaps it either way. Returns its
// wait status.
int finishHandler(pid_t pid, Time::MS timeout);

} // namespace kesp::CrashReporting::Detail
