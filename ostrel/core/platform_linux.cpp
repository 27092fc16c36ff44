// The machine identity on Linux: systemd's machine id, the DMI product fields when readable, the first
// hardware interface, the host names and os-release.
#include "ostrel/core/platform.h"

#include "kesp/core/files.h"
#include "kesp/core/strings.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

namespace Ostrel::Platform
{

namespace
{

std::string readTrimmed(const char* path)
{
    // Trimming removes the line feed that ends the text of these system files.
    return kesp::Strings::trim(kesp::Files::readFile(kesp::FilePath(path)));
}

std::string findHardwareAddress()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return {};
    std::string address;
    // Stops at the first address found, so the result depends on the order in which the system
    // lists the interfaces.
    for (auto* item = interfaces; item != nullptr && address.empty(); item = item->ifa_next)
    {
        // getifaddrs may list an interface without an address, so the null test must come first.
        // Only AF_PACKET entries carry the hardware address; the same interface appears again for
        // its IP addresses.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_PACKET ||
            (item->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
        // Other lengths, as on some tunnels, do not fit the six-byte form.
        if (link->sll_halen != 6)
            continue;
        // Six pairs of digits, five colons and the final null make 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0],
                      link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                      link->sll_addr[5]);
        address = text;
    }
    ::freeifaddrs(interfaces);
    return address;
}

} // namespace

MachineId getMachineId()
{
    MachineId id;
    id.serialNumber = readTrimmed("/sys/class/dmi/id/product_serial");
    id.uuid = readTrimmed("/etc/machine-id");
    id.macAddress = findHardwareAddress();

    // Zero-filled and passed with one byte less, so the name stays terminated even when it is cut
    // short.
    char hostname[256] = {};
    if (::gethostname(hostname, sizeof hostname - 1) == 0)
        id.localHostname = hostname;
    id.computerName = detail::readShellVariable(kesp::Files::readFile(kesp::FilePath("/etc/machine-info")),
                                                "PRETTY_HOSTNAME");
    // Many machines set no pretty name; the host name then serves for both fields.
    if (id.computerName.empty())
        id.computerName = id.localHostname;

    id.machineModel = readTrimmed("/sys/class/dmi/id/product_name");
    // A line VERSION_ID="22.04" is first stripped to 22.04 and then formatted as "22.4".
    id.osVersion = detail::formatOsVersion(
        detail::readShellVariable(kesp::Files::readFile(kesp::FilePath("/etc/os-release")), "VERSION_ID"));
    return id;
}

bool isMac()
{
    return false;
}

} // namespace Ostrel::Platform
