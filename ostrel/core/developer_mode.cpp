#include "ostrel/core/developer_mode.h"

#include "kesp/core/apps.h"
#include "ostrel/core/files.h"

namespace ostrel
{

bool developerModeEnabled()
{
    // A developer build never needs to read the Desktop folder.
    if (!kesp::Apps::isDistributionSigned())
        return true;
    return detail::developerModeFor(true, Ostrel::Files::getDesktop());
}

namespace detail
{

bool developerModeFor(bool distributionSigned, const std::filesystem::path& desktop)
{
    return !distributionSigned || Ostrel::Files::existsAsFile(desktop / "ostrel-dev.txt");
}

} // namespace detail

} // namespace ostrel
