/*
 * Turns embedded JSON text into one process-wide record and hands out its fields. The string views
 * point into that static record, so callers may keep them while the program runs.
 */
#include "kesp/core/app_info.h"

#include "kesp/core/files.h"
#include "kesp/resources/resources.h"
#include "quor/json_reflector.h"

namespace kesp::Platform
{

QUOR_RECORD(AppInfo, name, company, version)

const AppInfo& getAppInfo()
{
    static const AppInfo info = []
    {
        auto bytes = res_embed::getResource("AppInfo.json", "AppInfo");
        // An empty resource gives empty fields, the case in which getApplicationName falls back to
        // the executable's name.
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
    AppInfo info;
    // Unparsable text becomes null, which leaves the fields empty.
    Quor::fromJson(Quor::Json::parseOrNull(json), info);
    return info;
}

} // namespace detail

} // namespace kesp::Platform
