// A command-line program on the runtime alone: it runs the root loop, posts through it and quits. Its
// tests check that it runs without a display and that its link carries no windowing toolkit.
#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"

#include <cstdio>

int main(int argc, char** argv)
{
    kesp::Apps::setCommandLine(argc, argv);
    int posted = 0;
    const int result = kesp::Apps::run(
        [&]
        {
            kesp::Threads::callAsync([&] { ++posted; });
            kesp::Threads::callAsync([&] { std::printf("posted %d\n", posted); });
        });
    return result;
}
