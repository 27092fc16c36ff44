// The machine's identity and platform flags, for the page's system information, the analytics context
// and crash reports. Every field is collected afresh on each call and is empty when the system does not
// provide it; nothing is hashed or combined here.
#pragma once

#include <string>

namespace Ostrel::Platform
{

struct MachineId
{
    std::string serialNumber;
    std::string uuid;
    // The first non-loopback interface with a hardware address, as "%02x:%02x:%02x:%02x:%02x:%02x".
    std::string macAddress;
    std::string computerName;
    std::string localHostname;
    std::string machineModel;
    // "major.minor.patch", or "major.minor" when the patch number is 0.
    std::string osVersion;
};

MachineId getMachineId();

bool isWindows();
bool isMac();

namespace detail
{
// The version of an os-release VERSION_ID ("12" -> "12.0", "22.04" -> "22.4", "3.18.2" -> "3.18.2").
std::string formatOsVersion(const std::string& versionId);
// A value of a shell-style KEY=value file (os-release, machine-info), quotes removed; empty when absent.
std::string readShellVariable(const std::string& text, const std::string& key);
} // namespace detail

} // namespace Ostrel::Platform
