// The hub's entry point: the command-line tool first, otherwise the hub itself.
#include "hub/entry.h"

int main(int argc, char** argv)
{
    return ostrel::hub::runHubProcess(argc, argv);
}
