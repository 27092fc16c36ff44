// A second hub for the two-process tests: serves the marketing channel that OSTREL_HUB_MARKETING_CHANNEL
// names, with an empty store. Prints "serving" (or "not serving" when another hub holds the channel) and
// ends when its input closes.
#include "kesp/core/message_loop.h"
#include "kesp/testing/driven_program.h"
#include "ostrel/marketing/server.h"

#include <memory>
#include <string>

int main()
{
    ostrel::marketing::MarketingStore store;
    std::unique_ptr<ostrel::marketing::MarketingServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            server = std::make_unique<ostrel::marketing::MarketingServer>(store, nullptr);
            kesp::Testing::say(server->isServing() ? "serving" : "not serving");
            kesp::Testing::readCommands([](const std::string&) {}, [] { kesp::Threads::MessageLoop::stop(); })
                .detach();
        });
    server.reset();
    return 0;
}
