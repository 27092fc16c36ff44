// Runs a piece of a test as an ordinary user, for behaviour that differs when a process may not write
// the machine's folders. Tests often run as root, so the piece runs in a forked child that drops to
// the "nobody" account first; a test already running as a user keeps its own ids.
#pragma once

#include <cerrno>
#include <functional>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Ostrel::Testing
{

inline constexpr uid_t nobodyId = 65534;

// The child's exit code: what `body` returned (0..255), 120 when the ids could not be dropped, or -1
// when the child did not exit normally. `body` must not use the test framework's assertions.
inline int runAsOrdinaryUser(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0))
            ::_exit(120);
        ::_exit(body());
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace Ostrel::Testing
