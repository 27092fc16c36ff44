/*
 * Turns a developer's request for a test scenario into messages added to or cleared from the
 * provider, then publishes the provider's state to the store and returns the refusal, empty on
 * success.
 */
#include "ostrel/marketing/developer_push.h"

#include "kesp/core/log.h"

namespace ostrel::marketing
{

std::string pushTestMessages(const PushMessagesRequest& request, ManualProvider& provider, MarketingStore& store)
{
    // The request's texts come from whatever peer reached the channel: escaped and cut in the log and the
    // answer alike.
    std::string refused;
    const auto scenario = pushScenarioFrom(request.scenario);
    if (!scenario)
        refused = "unknown modal scenario: " + kesp::textForLog(request.scenario);
    else if (*scenario == PushScenario::clear)
        provider.clearPushedMessages();
    else if (auto messages = pushedMessagesFor(*scenario, request.app); messages.empty())
        refused = "no modals for scenario " + kesp::textForLog(request.scenario) + " app=" +
                  kesp::textForLog(request.app);
    else
        provider.addPushedMessages(describePushedMessages(*scenario, request.app), std::move(messages));
    if (!refused.empty())
        kesp::log("[marketing] ", refused);
    // Runs after a refusal too: the provider is then unchanged, and the store simply receives its
    // present state again.
    store.setSimulation(simulationStatusOf(provider));
    return refused;
}

SimulationStatus simulationStatusOf(const ManualProvider& provider)
{
    auto pushed = provider.pushedMessagesScenario();
    // Read before the move below, which leaves the string's contents unspecified.
    const bool simulated = !pushed.empty();
    return {simulated, std::move(pushed)};
}

} // namespace ostrel::marketing
