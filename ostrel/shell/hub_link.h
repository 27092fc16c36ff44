// The client end of the hub's control channel: whether a hub serves it, asking the hub to come forward,
// handing it a link, and asking it to quit so that its files can be replaced. Used by the start-up
// shell before it swaps a hub component, and by a second hub that defers to the first.
//
//     if (!ostrel::gate_ipc::sendUrlToHub("ostrel://apps/synth"))
//         ostrel::gate_ipc::surfaceHub();
//
// Every call runs on the message thread, opens its own connection, waits by pumping nested message
// loops and returns only when its exchange is over. None logs and none lets an exception out.
#pragma once

#include "quor/reflector.h"

#include <string>

namespace ostrel::gate_ipc
{

// The reply of "surface", "openUrl" and "shutdownForUpdate": no fields, the empty object on the wire.
struct GateAck
{
};

struct DeepLinkRequest
{
    std::string url;
};

QUOR_RECORD(GateAck)
QUOR_RECORD(DeepLinkRequest, url)

// OSTREL_HUB_GATE_CHANNEL when set and not empty, else "local.ostrel.hub.gate". The hub serves here too.
std::string channelName();

// True when a connection comes up within 500 ms; false at once when nothing listens on the channel.
bool hubIsServing();
// True when the hub answered "surface" within a second of connecting (a second to connect).
bool surfaceHub();
// As surfaceHub with "openUrl"; false at once, without a connection, for an empty URL.
bool sendUrlToHub(const std::string& url);
// Asks a serving hub to shut down, then polls the channel for 5 s; true when, on return, nothing serves
// it. At once when no hub serves; at most about 10 s.
bool closeServingHubForUpdate();

// Processes are not hunted down by folder here: a hub asked to shut down leaves on its own. Always false
// (nothing terminated); no caller reads it.
bool terminateProcessesRunningUnder(const std::string& folder);

} // namespace ostrel::gate_ipc
