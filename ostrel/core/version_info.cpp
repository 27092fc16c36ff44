#include "ostrel/core/version_info.h"

#include "kesp/core/app_info.h"
#include "ostrel/core/app_identity.h"

namespace ostrel
{

const VersionInfo& currentVersionInfo()
{
    static const VersionInfo info =
        detail::makeVersionInfo(Ostrel::Apps::getName(), Ostrel::Apps::getVersion());
    return info;
}

namespace detail
{

VersionInfo makeVersionInfo(std::string hookName, std::string hookVersion)
{
    VersionInfo info;
    info.appName = hookName.empty() ? std::string(kesp::Platform::getAppInfoName()) : std::move(hookName);
    info.version =
        hookVersion.empty() ? std::string(kesp::Platform::getApplicationVersion()) : std::move(hookVersion);
    info.build = OSTREL_BUILD_ID;
    return info;
}

} // namespace detail

} // namespace ostrel
