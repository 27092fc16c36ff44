// The hub's marketing side for the demo tests, as a developer-mode hub has it: a store fed by the manual
// provider, served on the marketing channel that OSTREL_HUB_MARKETING_CHANNEL names, with test pushes
// ("manuallyPush") turned into messages. Prints "serving" (or "not serving") and "pushed <scenario> <app>"
// per push; ends when its input closes.
#include "kesp/core/message_loop.h"
#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/server.h"
#include "ostrel/marketing/store.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace
{

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main()
{
    ostrel::marketing::ManualProvider provider;
    ostrel::marketing::MarketingStore store;
    ostrel::marketing::SimulationApi simulation;
    std::unique_ptr<ostrel::marketing::MarketingServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            store.registerProvider(provider);
            auto identity = ostrel::analytics::anonymousIdentity();
            identity.auth = ostrel::analytics::AuthState::signedOut;
            identity.marketing = ostrel::analytics::ConsentState::granted;
            store.setIdentity(identity);
            server = std::make_unique<ostrel::marketing::MarketingServer>(store, &simulation);
            simulation.onPushModals = [&](const ostrel::marketing::PushMessagesRequest& request)
            {
                const auto scenario = ostrel::marketing::pushScenarioFrom(request.scenario);
                if (!scenario)
                    return say("unknown " + request.scenario);
                if (*scenario == ostrel::marketing::PushScenario::clear)
                    provider.clearPushedMessages();
                else
                    provider.addPushedMessages(ostrel::marketing::describePushedMessages(*scenario, request.app),
                                               ostrel::marketing::pushedMessagesFor(*scenario, request.app));
                say("pushed " + request.scenario + " " + request.app);
            };
            say(server->isServing() ? "serving" : "not serving");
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
