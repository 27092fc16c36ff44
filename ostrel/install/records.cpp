#include "ostrel/install/records.h"

#include "kesp/core/environment.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"

namespace ostrel::install
{

PrivilegedResult privilegedSuccess()
{
    return {true, PrivilegedFailure::none, {}};
}

PrivilegedResult privilegedFailure(PrivilegedFailure failure, std::string error)
{
    return {false, failure, std::move(error)};
}

std::filesystem::path systemPath(const std::filesystem::path& absolute)
{
    const auto prefix = kesp::getEnvironmentVariableOrEmpty("OSTREL_SYSTEM_PREFIX");
    if (!prefix.empty() && ostrel::developerModeEnabled())
        return std::filesystem::path(prefix) / absolute.relative_path();
    return absolute;
}

std::filesystem::path privilegedRootFolder(PrivilegedRoot root)
{
    switch (root)
    {
    case PrivilegedRoot::applications:
        return systemPath(Ostrel::Files::getAppComponentsDir());
    case PrivilegedRoot::vst3:
        return systemPath("/usr/local/lib/vst3");
    case PrivilegedRoot::clap:
        return systemPath("/usr/local/lib/clap");
    case PrivilegedRoot::audioUnits:
        break;
    }
    return {};
}

std::string privilegedRootPath(PrivilegedRoot root)
{
    return privilegedRootFolder(root).string();
}

std::filesystem::path helperExecutablePath()
{
    return systemPath("/usr/local/libexec/ostrel") / std::string(helperLabel);
}

std::string helperSocketPath()
{
    if (auto path = kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLHELPER_SOCKET"); !path.empty())
        return path;
    return "/run/" + std::string(helperLabel) + ".sock";
}

} // namespace ostrel::install
