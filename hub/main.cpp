// The hub's entry point. The command-line tool (crash handler, --version, `shell`) answers first; until the
// application exists, any other command line only reports the version.
#include "ostrel/core/app_identity.h"
#include "ostrel/core/log.h"
#include "ostrel/shell/command_line.h"

int main(int argc, char** argv)
{
    // The hub is the application its own components serve: it never bootstraps a hub.
    if (auto code = Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none))
        return *code;
    Ostrel::log(Ostrel::Apps::getVersion());
    return 0;
}
