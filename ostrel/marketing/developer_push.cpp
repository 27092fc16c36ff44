#include "ostrel/marketing/developer_push.h"

#include "kesp/core/log.h"

namespace ostrel::marketing
{

bool pushTestMessages(const PushMessagesRequest& request, ManualProvider& provider, MarketingStore& store)
{
    const auto scenario = pushScenarioFrom(request.scenario);
    if (!scenario)
        kesp::log("[marketing] unknown modal scenario: ", request.scenario);
    else if (*scenario == PushScenario::clear)
        provider.clearPushedMessages();
    else if (auto messages = pushedMessagesFor(*scenario, request.app); messages.empty())
        kesp::log("[marketing] no modals for scenario ", request.scenario, " app=", request.app);
    else
        provider.addPushedMessages(describePushedMessages(*scenario, request.app), std::move(messages));
    store.setSimulation(simulationStatusOf(provider));
    return scenario.has_value();
}

SimulationStatus simulationStatusOf(const ManualProvider& provider)
{
    auto pushed = provider.pushedMessagesScenario();
    const bool simulated = !pushed.empty();
    return {simulated, std::move(pushed)};
}

} // namespace ostrel::marketing
