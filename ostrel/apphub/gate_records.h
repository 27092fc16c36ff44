// What an application asks the hub over the control channel before it opens, and the hub's answer when
// an update stands in the way. The app hub decides (AppHubApi::updateDecision); the control service
// carries the records, the decision inside its reply to the application's token request.
//
//     ostrel::gate_ipc::AccessRequest request{"com.example.synth", "1.2", "Synth"};
//     if (auto decision = hub.updateDecision(request))
//         decision->state;   // GateState::Booting, decision->message "Updating Synth to 1.3"
//     // On the channel: {"token": "...", "expiresAtUnixSeconds": 1800000000,
//     //                  "update": {"state": "Booting", "message": "Updating Synth to 1.3"}}
#pragma once

#include "quor/reflector.h"

#include <cstdint>
#include <string>

namespace ostrel::gate_ipc
{

struct AccessRequest
{
    std::string appId;
    std::string appVersion; // the version the asking application runs
    std::string component;  // its catalogue name
};

enum class GateState : int32_t
{
    // The hub is installing the published build: wait.
    Booting = 0,
    // The published build is already installed: relaunch into it.
    MustUpdate = 1,
};

struct UpdateDecision
{
    GateState state = GateState::Booting;
    std::string message;
};

// The reply to requestAuthToken: the sign-in token, and the update decision when the asking application
// may not open as it is. Without a decision the key "update" is left out, so the reply reads as before to
// applications that know only the token.
struct AccessReply
{
    std::string token;
    std::int64_t expiresAtUnixSeconds = 0;
    Quor::OmitWhenEmpty<UpdateDecision> update;
};

QUOR_RECORD(AccessRequest, appId, appVersion, component)
QUOR_RECORD(UpdateDecision, state, message)
QUOR_RECORD(AccessReply, token, expiresAtUnixSeconds, update)

} // namespace ostrel::gate_ipc
