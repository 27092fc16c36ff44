// Publishes one staged payload with the privileged publisher and prints "ok" or why not, so the benchmark
// can run the publisher in a process signed like the hub (the daemon serves signed peers only).
//
//     publish_once <from> <to>
#include "ostrel/install/publisher/publisher.h"
#include "ostrel/packager/swap.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    try
    {
        if (!ostrel::install::privilegedPublisher(nullptr)(argv[1], argv[2]))
            return 1;
    }
    catch (const Ostrel::Packager::PublishRefused& refused)
    {
        std::printf("%s\n", refused.headline.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
