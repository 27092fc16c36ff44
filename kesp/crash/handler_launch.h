// Starting and ending the crash handler process: a posix_spawn that hands it the shared block as
// descriptor 3, the event socket's read end as 4 and the ready pipe's write end as 5 and closes every
// other descriptor, and the wait for its 'R'. Start spawns and waits on a thread of its own; launchHandler
// does both in one call for tests that stand in for an application.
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

struct SpawnedHandler
{
    // -1 when it could not be spawned; then both descriptors are -1 too.
    pid_t pid = -1;
    // The write end of the event socket (close-on-exec). Bytes sent before the handler is ready wait in
    // the socket until it reads them.
    int eventFd = -1;
    // The read end of the ready pipe (close-on-exec), for awaitHandlerReady.
    int readyFd = -1;
};

SpawnedHandler spawnHandler(const Zu::Vector<std::string>& argv, int blockFd);

enum class Readiness
{
    ready,
    // It ended, closed the pipe or answered something else before it was ready.
    failed,
    timedOut,
    // cancelFd became readable first.
    cancelled,
};

// Waits for the handler's 'R' on readyFd for at most `budget`, or until cancelFd (when not -1) becomes
// readable. Closes nothing.
Readiness awaitHandlerReady(int readyFd, Time::MS budget, int cancelFd);

// Waits for the handler to end for at most `timeout`, then kills it; reaps it either way. Returns its
// wait status.
int finishHandler(pid_t pid, Time::MS timeout);
// Kills the handler and reaps it at once.
void killAndReapHandler(pid_t pid);

} // namespace kesp::CrashReporting::Detail
