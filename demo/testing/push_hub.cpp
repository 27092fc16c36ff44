// The hub's marketing side for the demo tests, as a developer-mode hub has it: a store fed by the manual
// provider, served on the marketing channel that OSTREL_HUB_MARKETING_CHANNEL names, with test pushes
// ("manuallyPush") turned into messages. Prints "serving" (or "not serving") and "pushed <scenario> <app>"
// per push; ends when its input closes.
#include "kesp/core/message_loop.h"
#include "kesp/testing/driven_program.h"
#include "ostrel/marketing/developer_push.h"
#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/server.h"
#include "ostrel/marketing/store.h"

#include <memory>
#include <string>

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
                auto refused = ostrel::marketing::pushTestMessages(request, provider, store);
                kesp::Testing::say(refused.empty() ? "pushed " + request.scenario + " " + request.app
                                                   : "refused " + refused);
                return refused;
            };
            kesp::Testing::say(server->isServing() ? "serving" : "not serving");
            kesp::Testing::readCommands([](const std::string&) {}, [] { kesp::Threads::MessageLoop::stop(); })
                .detach();
        });
    server.reset();
    return 0;
}
