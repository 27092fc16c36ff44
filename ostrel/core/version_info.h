// The version record shown by the page and sent with analytics and crash reports: the application's
// name and version and the build identifier fixed when the program was built.
#pragma once

#include "quor/reflector.h"

#include <string>

namespace ostrel
{

struct VersionInfo
{
    std::string appName;
    std::string version;
    // 12 lower-case hexadecimal digits; the version text carries the first seven.
    std::string build;
};
QUOR_RECORD(VersionInfo, appName, version, build)

// Built on first use from the application's identity hooks, falling back to the embedded application
// information; never changed afterwards. Any thread.
const VersionInfo& currentVersionInfo();

namespace detail
{
// The record for the given hook answers, each falling back to the embedded application information.
VersionInfo makeVersionInfo(std::string hookName, std::string hookVersion);
} // namespace detail

} // namespace ostrel
