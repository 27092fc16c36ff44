// Test helper: pumps the message loop with short nested loops until a condition holds, so tests wait on
// the outcome instead of sleeping.
#pragma once

#include "kesp/core/message_loop.h"
#include "kesp/core/time.h"

#include <chrono>
#include <functional>

namespace kesp::Threads::testing
{

// Message thread. True when done() held before the time-out.
inline bool pumpUntil(const std::function<bool()>& done, Time::MS timeout = std::chrono::seconds(10))
{
    const Time::Deadline deadline(timeout);
    while (!done())
    {
        if (deadline.hasPassed())
            return false;
        MessageLoop::runFor(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kesp::Threads::testing
