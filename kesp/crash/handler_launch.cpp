/*
 * Starts the crash handler as a child process, waits for its ready byte and later reaps it.
 * spawnHandler creates the event socket and the ready pipe, gives the child its ends and returns
 * the others; awaitHandlerReady reads the answer; launchHandler chains the two and cleans up when
 * none comes. After a successful launch the caller owns the pid and the event descriptor, and must
 * end the child through finishHandler or killAndReapHandler so that no zombie stays behind.
 */
#include "kesp/crash/handler_launch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesp::CrashReporting::Detail
{
namespace
{

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SpawnedHandler spawnHandler(const Zu::Vector<std::string>& argv, int blockFd)
{
    SpawnedHandler handler;
    if (blockFd < 0 || argv.empty())
        return handler;
    int events[2] = {-1, -1};
    int ready[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events) != 0)
        return handler;
    if (::pipe2(ready, O_CLOEXEC) != 0)
    {
        closeIfOpen(events[0]);
        closeIfOpen(events[1]);
        return handler;
    }
    // Above 5, so mapping them to 3, 4 and 5 never overwrites one still to be mapped.
    int childBlock = ::fcntl(blockFd, F_DUPFD_CLOEXEC, 6);
    int childEvents = ::fcntl(events[1], F_DUPFD_CLOEXEC, 6);
    int childReady = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 6);
    // The duplicates stand in for these from here on. This process must keep no write end of the
    // ready pipe, or a handler that dies early would not show up as end of file in
    // awaitHandlerReady.
    closeIfOpen(events[1]);
    closeIfOpen(ready[1]);

    pid_t pid = -1;
    int spawned = -1;
    if (childBlock >= 0 && childEvents >= 0 && childReady >= 0)
    {
        // dup2 leaves close-on-exec off on 3, 4 and 5, so they survive the exec, while everything
        // from 6 up is closed.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, childBlock, 3);
        ::posix_spawn_file_actions_adddup2(&actions, childEvents, 4);
        ::posix_spawn_file_actions_adddup2(&actions, childReady, 5);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 6);
        std::vector<char*> arguments;
        for (const auto& argument : argv)
            arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        spawned = ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    closeIfOpen(childBlock);
    closeIfOpen(childEvents);
    closeIfOpen(childReady);
    // Still -1 when a duplication failed, so that case and a failed spawn share this cleanup and
    // return the default values.
    if (spawned != 0)
    {
        closeIfOpen(events[0]);
        closeIfOpen(ready[0]);
        return handler;
    }
    handler.pid = pid;
    handler.eventFd = events[0];
    handler.readyFd = ready[0];
    return handler;
}

Readiness awaitHandlerReady(int readyFd, Time::MS budget, int cancelFd)
{
    // poll ignores negative descriptors, so a cancelFd of -1 never wakes it.
    struct pollfd waitFor[2] = {{readyFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const Time::Deadline deadline(budget);
    for (;;)
    {
        // The remaining time is taken anew after EINTR, so signals do not restart the budget; the
        // cap keeps the value within int.
        const int polled =
            ::poll(waitFor, 2, int(std::min<std::int64_t>(deadline.remaining().count(), 1 << 30)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return Readiness::failed;
        if (polled == 0)
            return Readiness::timedOut;
        // A cancellation wins even when the answer has arrived as well.
        if (waitFor[1].revents != 0)
            return Readiness::cancelled;
        // A closed pipe wakes the poll too; read then returns 0 and the result is failed.
        char answer = 0;
        ssize_t got;
        do
            got = ::read(readyFd, &answer, 1);
        while (got < 0 && errno == EINTR);
        return got == 1 && answer == 'R' ? Readiness::ready : Readiness::failed;
    }
}

HandlerLaunch launchHandler(const Zu::Vector<std::string>& argv, int blockFd, Time::MS readyTimeout)
{
    HandlerLaunch launch;
    SpawnedHandler handler = spawnHandler(argv, blockFd);
    if (handler.pid < 0)
        return launch;
    const bool answered = awaitHandlerReady(handler.readyFd, readyTimeout, -1) == Readiness::ready;
    closeIfOpen(handler.readyFd);
    if (!answered)
    {
        closeIfOpen(handler.eventFd);
        killAndReapHandler(handler.pid);
        return launch;
    }
    launch.pid = handler.pid;
    launch.eventFd = handler.eventFd;
    return launch;
}

void killAndReapHandler(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

int finishHandler(pid_t pid, Time::MS timeout)
{
    int status = 0;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0)
    {
        struct pollfd exited{pidfd, POLLIN, 0};
        const Time::Deadline deadline(timeout);
        int polled = 0;
        do
            polled = ::poll(&exited, 1, int(deadline.remaining().count()));
        while (polled < 0 && errno == EINTR && !deadline.hasPassed());
        ::close(pidfd);
        // The poll returns 1 once the process has ended. The pid cannot be reused before waitpid
        // below reaps the child, so the signal cannot reach another process.
        if (polled != 1)
            ::kill(pid, SIGKILL);
    }
    else
        ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

} // namespace kesp::CrashReporting::Detail
