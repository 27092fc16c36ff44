// Which computer a request to the maker's API comes from: the session request, account registration and
// the page's machine-identity command all send this record.
#pragma once

#include "quor/reflector.h"

#include <string>

namespace ostrel
{

// `id` and `uuid` carry the same text, as do `description` and `computerName`. Every field is always
// written, empty or not.
struct MachineIdResponse
{
    std::string id;
    std::string description;
    std::string uuid;
    std::string serialNumber;
    std::string macAddress;
    std::string osVersion;
    std::string computerName;
    std::string machineModel;
    std::string localHostname;

    friend bool operator==(const MachineIdResponse&, const MachineIdResponse&) = default;
};
QUOR_RECORD(MachineIdResponse, id, description, uuid, serialNumber, macAddress, osVersion, computerName,
            machineModel, localHostname)

// Asked afresh on every call. The id is the machine id mixed with this application's own id, the same one
// analytics sends, because the raw machine id must not leave the machine.
MachineIdResponse machineIdResponse();

} // namespace ostrel
