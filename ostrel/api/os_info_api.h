// The page's view of the machine: its identity (read afresh on every call) and the low-power-mode query,
// settings opener and change event, which are placeholders on this system.
//
//     api.getMachineId();        // {"id": "...", "osVersion": "12.0", ...}
//     api.lowPowerModeIsOn();    // {"value": false}, with the placeholder log line
//
// Message thread.
#pragma once

#include "ostrel/auth/machine_id.h"
#include "quor/bridge.h"
#include "quor/reflector.h"

namespace ostrel
{

// Also the answer and the payload of the window API.
struct BoolResponse
{
    bool value = false;
};
QUOR_RECORD(BoolResponse, value)

class OperatingSystemInfoApi
{
public:
    MachineIdResponse getMachineId();
    // Always false; logs the placeholder line for "macLowPowerModeIsOn".
    BoolResponse lowPowerModeIsOn();
    // Only logs the placeholder line for "macLowPowerModeOpenSettings".
    void lowPowerModeOpenSettings();

    // Declared for the page; nothing raises it.
    Quor::Event<BoolResponse> lowPowerModeChanged;
};

void reflectApi(Quor::ApiReflector& r, OperatingSystemInfoApi& api);

} // namespace ostrel
