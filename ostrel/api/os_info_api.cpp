/*
 * Answers the page's questions about the machine: the identity comes from machineIdResponse on
 * each call, while the low-power commands just log a stub line, the query also answering a fixed
 * false.
 */
#include "ostrel/api/os_info_api.h"

#include "ostrel/api/browser_api.h"

namespace ostrel
{

MachineIdResponse OperatingSystemInfoApi::getMachineId()
{
    return machineIdResponse();
}

BoolResponse OperatingSystemInfoApi::lowPowerModeIsOn()
{
    logStub("macLowPowerModeIsOn");
    return BoolResponse{false};
}

void OperatingSystemInfoApi::lowPowerModeOpenSettings()
{
    logStub("macLowPowerModeOpenSettings");
}

void reflectApi(Quor::ApiReflector& r, OperatingSystemInfoApi&)
{
    r.command<&OperatingSystemInfoApi::getMachineId>();
    r.command<&OperatingSystemInfoApi::lowPowerModeIsOn>();
    r.command<&OperatingSystemInfoApi::lowPowerModeOpenSettings>();
    r.event<&OperatingSystemInfoApi::lowPowerModeChanged>();
}

} // namespace ostrel
