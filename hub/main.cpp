// The hub's entry point, run by the program users start: the command-line tool first, otherwise the hub
// itself.
#include "hub/entry.h"
#include "ostrel/core/files.h"

int main(int argc, char** argv)
{
    Ostrel::Files::takeLauncherFromEnvironment();
    return ostrel::hub::runHubProcess(argc, argv);
}
