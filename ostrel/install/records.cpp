#include "ostrel/install/records.h"

#include "kesp/core/environment.h"
#include "ostrel/core/system_roots.h"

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
    return ostrel::systemPrefix() / absolute.relative_path();
}

std::filesystem::path privilegedRootFolder(PrivilegedRoot root)
{
    switch (root)
    {
    case PrivilegedRoot::applications:
        return ostrel::systemRoot(ostrel::SystemRoot::applications);
    case PrivilegedRoot::vst3:
        return ostrel::systemRoot(ostrel::SystemRoot::vst3Plugins);
    case PrivilegedRoot::clap:
        return ostrel::systemRoot(ostrel::SystemRoot::clapPlugins);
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
    return ostrel::systemRoot(ostrel::SystemRoot::helperPrograms) / std::string(helperLabel);
}

std::string helperSocketPath()
{
    if (auto path = kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLHELPER_SOCKET"); !path.empty())
        return path;
    return "/run/" + std::string(helperLabel) + ".sock";
}

} // namespace ostrel::install
