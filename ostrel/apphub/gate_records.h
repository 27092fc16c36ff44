// What an application asks the hub over the control channel before it opens, and the hub's answer when
// an update stands in the way. The app hub decides (AppHubApi::updateDecision); the control service
// carries both records.
//
//     ostrel::gate_ipc::AccessRequest request{"com.example.synth", "1.2", "Synth"};
//     if (auto decision = hub.updateDecision(request))
//         decision->state;   // GateState::Booting, decision->message "Updating Synth to 1.3"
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

QUOR_RECORD(AccessRequest, appId, appVersion, component)
QUOR_RECORD(UpdateDecision, state, message)

} // namespace ostrel::gate_ipc
