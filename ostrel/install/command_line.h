// The install helper daemon's entry point. Without arguments, or with any first argument that is not an
// option, it serves install requests on its socket until stopped. By hand:
//
//     local.ostrel.installhelper --version                      prints the label
//     local.ostrel.installhelper --install clap Echo.clap ./Echo.clap
//     local.ostrel.installhelper --install-prompt clap Echo.clap ./Echo.clap
//     local.ostrel.installhelper --repair                        "before: missing", then "installed"
//
// "--install" sends one request to the running daemon, "--install-prompt" installs it through the
// administrator prompt; both print the result as compact JSON. Exit status 0 on success, 1 on failure, 2 for
// a usage error, an unknown root or a declined prompt. "--repair" sets the daemon up again and says how it
// went: "installed" (0), "declined" (2) or "failed: <why>" (1); a script that cannot be written is a line on
// standard error and 1.
#pragma once

namespace ostrel::install
{

int runPrivilegedHelper(int argc, char** argv);

} // namespace ostrel::install
