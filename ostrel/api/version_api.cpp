/*
 * Answers the page's single version command with whatever currentVersionInfo() returns, keeping no
 * state.
 */
#include "ostrel/api/version_api.h"

namespace ostrel
{

VersionInfo VersionApi::getVersionInfo()
{
    return currentVersionInfo();
}

void reflectApi(Quor::ApiReflector& r, VersionApi&)
{
    r.command<&VersionApi::getVersionInfo>();
}

} // namespace ostrel
