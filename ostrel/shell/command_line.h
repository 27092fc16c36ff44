// The executable as a command-line tool: `<app> shell [--ensure | --check] [--headless [true|false]]
// [--timeout seconds]` runs one start-up component pass from a terminal and exits with its outcome, and a
// bare `--version` prints the version. The process entry calls it first thing, on the main thread.
//
//     if (auto code = Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none))
//         return *code;   // 0 ready, 1 missing (--check), 2 failed, 3 timed out, 4 usage
#pragma once

#include "ostrel/shell/startup_shell.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Ostrel
{

// Runs the crash handler when argv asks for it (its exit code comes back). Empty when the command line is
// not the tool's: the application is to start.
std::optional<int32_t> runShellCommandLine(int argc, char** argv, HubBootstrap bootstrap);

// Printed after "Usage: " and the executable's file name.
inline constexpr std::string_view shellUsageText =
    " shell [--ensure | --check] [options]\n"
    "\n"
    "  --ensure   download every component the app pins, then exit (the default)\n"
    "  --check    report what is missing; download nothing\n"
    "\n"
    "  --headless [true|false]  no window, no dock icon (default true)\n"
    "  --timeout  [seconds]     give up after this long, 0 to wait (default 30)\n"
    "\n"
    "Exit codes: 0 ready, 1 missing (--check), 2 failed, 3 timed out, 4 usage\n";

} // namespace Ostrel
