// A developer's test push over the marketing channel, as the hub and the demo's stand-in hub take it:
//
//     simulation.onPushModals = [&](const auto& r) { return pushTestMessages(r, manualProvider, marketingStore); };
//     marketingServer.statusApi.onStatus = [&] { return simulationStatusOf(manualProvider); };
//
// Message thread.
#pragma once

#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/server.h"
#include "ostrel/marketing/store.h"

namespace ostrel::marketing
{

// "clear" removes the pushed messages, a known scenario adds its messages for the request's app, anything
// else is refused: logged ("[marketing] unknown modal scenario: <scenario>", "[marketing] no modals for
// scenario <scenario> app=<app>", both texts escaped and cut) and returned without the tag, for the channel
// to answer as an error. Empty when the push was taken. Every call ends by giving the store the provider's
// simulation status.
std::string pushTestMessages(const PushMessagesRequest& request, ManualProvider& provider, MarketingStore& store);

// The pushed scenarios, joined with ", ", and whether there are any.
SimulationStatus simulationStatusOf(const ManualProvider& provider);

} // namespace ostrel::marketing
