// Waiting in tests while the message loop runs, so that servers, clients, timers and windows in the test
// process keep working while the test waits on an outcome instead of sleeping. Message thread.
#pragma once

#include "kesp/core/time.h"

#include <chrono>
#include <functional>

namespace kesp::Testing
{

// Runs short nested loops until done() holds or the time-out passes; returns whether done() held.
// Generous by default: a loaded machine can take seconds to start a peer process.
bool pumpUntil(const std::function<bool()>& done, Time::MS timeout = std::chrono::seconds(30));

// Runs the message loop for about the given time.
void pumpFor(Time::MS duration);

} // namespace kesp::Testing
