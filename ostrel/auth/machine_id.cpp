/*
 * Fills the record from the platform's machine details, except for the id.
 */
#include "ostrel/auth/machine_id.h"

#include "ostrel/analytics/context.h"
#include "ostrel/core/platform.h"

namespace ostrel
{

MachineIdResponse machineIdResponse()
{
    const auto machine = Ostrel::Platform::getMachineId();
    // One value serves both `id` and `uuid`. Taking either from the platform's details instead
    // would send an id that is not mixed for this application.
    const auto uuid = analytics::detail::appSpecificMachineId();
    MachineIdResponse response;
    response.id = uuid;
    response.description = machine.computerName;
    response.uuid = uuid;
    response.serialNumber = machine.serialNumber;
    response.macAddress = machine.macAddress;
    response.osVersion = machine.osVersion;
    response.computerName = machine.computerName;
    response.machineModel = machine.machineModel;
    response.localHostname = machine.localHostname;
    return response;
}

} // namespace ostrel
