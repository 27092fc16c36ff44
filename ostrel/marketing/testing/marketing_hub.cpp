// A second hub for the two-process tests: serves the marketing channel that OSTREL_HUB_MARKETING_CHANNEL
// names, with an empty store. Prints "serving" (or "not serving" when another hub holds the channel) and
// ends when its input closes.
#include "ostrel/marketing/server.h"
#include "kesp/core/message_loop.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

int main()
{
    ostrel::marketing::MarketingStore store;
    std::unique_ptr<ostrel::marketing::MarketingServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            server = std::make_unique<ostrel::marketing::MarketingServer>(store, nullptr);
            std::printf("%s\n", server->isServing() ? "serving" : "not serving");
            std::fflush(stdout);
            std::thread(
                []
                {
                    std::string line;
                    while (std::getline(std::cin, line))
                    {
                    }
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                })
                .detach();
        });
    server.reset();
    return 0;
}
