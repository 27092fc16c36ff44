/*
 * Holds one process-wide atomic flag, initially on unless OSTREL_DISTRIBUTION_BUILD is nonzero.
 */
#include "ostrel/packager/developer_mode.h"

#include <atomic>

namespace Ostrel::Packager
{
namespace
{
std::atomic<bool> enabled = !OSTREL_DISTRIBUTION_BUILD;
}

bool developerMode()
{
    return enabled;
}
void setDeveloperMode(bool on)
{
    enabled = on;
}

} // namespace Ostrel::Packager
