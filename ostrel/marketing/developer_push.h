// A developer's test push over the marketing channel, as the hub and the demo's stand-in hub take it:
//
//     simulation.onPushModals = [&](const auto& r) { pushTestMessages(r, manualProvider, marketingStore); };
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
// else only logs ("[marketing] unknown modal scenario: <scenario>", "[marketing] no modals for scenario
// <scenario> app=<app>"). Every call ends by giving the store the provider's simulation status. True when
// the scenario was known.
bool pushTestMessages(const PushMessagesRequest& request, ManualProvider& provider, MarketingStore& store);

// The pushed scenarios, joined with ", ", and whether there are any.
SimulationStatus simulationStatusOf(const ManualProvider& provider);

} // namespace ostrel::marketing
