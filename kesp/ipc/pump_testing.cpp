/*
 * Waits by running the message loop against a deadline; pumpLine is pumpUntil with a read of the
 * child's output as its condition.
 */
#include "kesp/ipc/pump_testing.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/time.h"

#include <algorithm>

namespace kesp::IPC::Testing
{

bool pumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    kesp::Time::Deadline deadline{kesp::Time::MS(timeoutMs)};
    // Tested before the deadline, so a zero time-out still checks once.
    while (!condition())
    {
        if (deadline.hasPassed())
            return false;
        // The 10 ms cap has the condition checked again even when nothing wakes the loop.
        kesp::Threads::runMessageLoopFor(std::min(deadline.remaining(), kesp::Time::MS(10)), [] {});
    }
    return true;
}

void pumpFor(int milliseconds)
{
    kesp::Time::Deadline deadline{kesp::Time::MS(milliseconds)};
    while (!deadline.hasPassed())
        kesp::Threads::runMessageLoopFor(deadline.remaining(), [] {});
}

std::string pumpLine(ChildProcess& child, int timeoutMs)
{
    std::string line;
    pumpUntil(
        [&]
        {
            line = child.readLine(0);
            // readLine(0) gives "" both for "nothing yet" and for an empty line; peers never print empty
            // lines.
            return !line.empty();
        },
        timeoutMs);
    // Empty when the time-out passed first.
    return line;
}

} // namespace kesp::IPC::Testing
