/*
 * Both waits run the message loop in slices against a deadline.
 */
#include "kesp/testing/pump.h"

#include "kesp/core/message_loop.h"

#include <algorithm>

namespace kesp::Testing
{

bool pumpUntil(const std::function<bool()>& done, Time::MS timeout)
{
    const Time::Deadline deadline(timeout);
    while (!done())
    {
        if (deadline.hasPassed())
            return false;
        // Slices of at most 5 ms, so that a condition no message announces is still noticed soon.
        Threads::MessageLoop::runFor(std::min(deadline.remaining(), Time::MS(5)));
    }
    return true;
}

void pumpFor(Time::MS duration)
{
    const Time::Deadline deadline(duration);
    while (!deadline.hasPassed())
        Threads::MessageLoop::runFor(deadline.remaining());
}

} // namespace kesp::Testing
