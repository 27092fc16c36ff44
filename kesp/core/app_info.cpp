#include "kesp/core/app_info.h"

#include "kesp/core/files.h"
#include "kesp/core/resources.h"

namespace kesp::Platform
{

const AppInfo& getAppInfo()
{
    static const AppInfo info = []
    {
        auto bytes = res_embed::getResource("AppInfo.json", "AppInfo");
        if (bytes.isEmpty())
            return AppInfo{};
        return detail::parseAppInfo(bytes.asStringView());
    }();
    return info;
}

std::string_view getAppInfoName()
{
    return getAppInfo().name;
}

std::string_view getApplicationVersion()
{
    return getAppInfo().version;
}

std::string getApplicationName()
{
    if (!getAppInfo().name.empty())
        return getAppInfo().name;
    auto name = Files::getExecutablePath().getFileNameWithoutExtension();
    return name.empty() ? std::string("kesp") : name;
}

namespace detail
{

AppInfo parseAppInfo(std::string_view json)
{
    (void)json;
    return {};
}

} // namespace detail

} // namespace kesp::Platform
