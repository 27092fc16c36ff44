// Arranges its own relaunch, then lingers briefly and exits, so that a test can see the relaunched program
// start only after this process is gone.
//
//     relaunch_parent <application> [argument...]
#include "ostrel/install/process_utilities.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    ::setenv("RELAUNCH_PARENT_PID", std::to_string(::getpid()).c_str(), 1);
    Zu::Vector<std::string> arguments(argv + 2, argv + argc);
    ostrel::install::relaunchAfterExit(argv[1], arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}
