// The install helper daemon's entry point. Without arguments, or with any first argument that is not an
// option, it serves install requests on its socket until stopped. By hand:
//
//     local.ostrel.installhelper --version                      prints the label
//     local.ostrel.installhelper --install clap Echo.clap ./Echo.clap
//
// "--install" sends one request to the running daemon and prints its result as compact JSON; exit status
// 0 on success, 1 on failure, 2 for a usage error or an unknown root.
#pragma once

namespace ostrel::install
{

int runPrivilegedHelper(int argc, char** argv);

} // namespace ostrel::install
