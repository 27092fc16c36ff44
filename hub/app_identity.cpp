// The hub's definitions of the application identity hooks.
#include "ostrel/core/app_identity.h"

namespace Ostrel::Apps
{
// Empty, so the version information falls back to the name in the embedded application information.
std::string getName()
{
    return {};
}

std::string getVersion()
{
    return "2.2.0-9d41a7c";
}
} // namespace Ostrel::Apps
