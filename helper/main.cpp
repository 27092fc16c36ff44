// The install helper daemon, run as root by its systemd socket unit.
#include "ostrel/install/command_line.h"

int main(int argc, char** argv)
{
    return ostrel::install::runPrivilegedHelper(argc, argv);
}
