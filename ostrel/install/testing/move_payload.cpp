// Moves one payload into place and prints the result, so a test can run the move with fewer privileges
// than the test itself has.
//
//     move_payload <payload> <destination>
#include "ostrel/install/service.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::printf("%s\n", Quor::toJsonText(ostrel::install::moveIntoPlace(argv[1], argv[2])).c_str());
    return 0;
}
