// Test helpers that wait while the message loop runs, so that a server or client in the test process
// keeps working while the test waits for it or for a peer process.
#pragma once

#include "kesp/ipc/ipc_testing.h"

#include <functional>
#include <string>

namespace kesp::IPC::Testing
{

// Runs the message loop until the condition holds or the time-out passes; returns the condition.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// Runs the message loop for about the given time.
void pumpFor(int milliseconds);

// The child's next line of output, read while the message loop runs.
std::string pumpLine(ChildProcess& child, int timeoutMs = 30000);

} // namespace kesp::IPC::Testing
