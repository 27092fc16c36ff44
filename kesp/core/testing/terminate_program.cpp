// Runs the root loop with a quit handler that refuses, says when it runs, and waits for a signal to end
// it; after the loop it says whether the quit handler was asked. Its test sends SIGTERM or SIGINT.
#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main()
{
    bool asked = false;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            kesp::Apps::setQuitHandler(
                [&]
                {
                    asked = true;
                    return false;
                });
            // Never hang the test when the signal does not end the loop.
            kesp::Threads::callAfterDelay(std::chrono::seconds(30),
                                          []
                                          {
                                              std::printf("still running\n");
                                              std::exit(3);
                                          });
            std::printf("running\n");
            std::fflush(stdout);
        });
    std::printf(asked ? "ended after asking\n" : "ended\n");
    return 0;
}
