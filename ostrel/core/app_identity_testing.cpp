// The application identity hooks for this folder's test program, which is no application: both answer
// empty, so the product layer falls back to the embedded application information.
#include "ostrel/core/app_identity.h"

namespace Ostrel::Apps
{
std::string getName()
{
    return {};
}

std::string getVersion()
{
    return {};
}
} // namespace Ostrel::Apps
