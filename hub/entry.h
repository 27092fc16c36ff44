// The hub process from its command line to its exit code: the command-line tool's sub-commands (with the
// hub's own update pass after `shell`), or the hub itself behind its start-up shell. Main thread.
//
//     int main(int argc, char** argv) { return ostrel::hub::runHubProcess(argc, argv); }
#pragma once

#include <optional>

namespace ostrel::hub
{

// Exit codes: the tool's own for its sub-commands; for a `shell` pass of 0 or 1 the larger of it and the
// self-update pass's; for a normal run 0, or 1 after the fatal start-up line. A `shell` run that ends
// with 3 (a pass timed out) leaves through _exit, so no static destructor runs under a worker still
// stopping.
int runHubProcess(int argc, char** argv);

namespace detail
{
// After the tool handled the command line with `toolCode`: the code to exit with, running the hub's own
// update pass when the command word is "shell", the pass was 0 or 1 and help was not asked for. The
// arguments are the stored command line without the executable.
int afterShellCommand(int toolCode);
} // namespace detail

} // namespace ostrel::hub
