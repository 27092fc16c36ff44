#include "ostrel/core/system_roots.h"

#include "kesp/core/environment.h"
#include "ostrel/core/developer_mode.h"

namespace ostrel
{
namespace
{

// Relative to the prefix, so that "/" gives the real system folders.
const char* relativeRoot(SystemRoot root)
{
    switch (root)
    {
    case SystemRoot::applications:
        return "opt/Ostrel/Applications";
    case SystemRoot::vst3Plugins:
        return "usr/local/lib/vst3";
    case SystemRoot::clapPlugins:
        return "usr/local/lib/clap";
    case SystemRoot::helperPrograms:
        return "usr/local/libexec/ostrel";
    case SystemRoot::serviceUnits:
        return "etc/systemd/system";
    case SystemRoot::configuration:
        return "etc/ostrel";
    }
    return "";
}

} // namespace

std::filesystem::path systemRoot(SystemRoot root)
{
    return detail::systemRootUnder(systemPrefix(), root);
}

std::filesystem::path systemPrefix()
{
    // Developer mode is asked first so that a distribution build never reads the variable.
    if (!developerModeEnabled())
        return "/";
    return detail::systemPrefixFor(true, kesp::getEnvironmentVariable("OSTREL_SYSTEM_PREFIX"));
}

namespace detail
{

std::filesystem::path systemPrefixFor(bool developerMode, const std::optional<std::string>& variable)
{
    // A relative prefix would put system folders wherever the process happens to run.
    if (!developerMode || !variable || variable->empty() || variable->front() != '/')
        return "/";
    return std::filesystem::path(*variable).lexically_normal();
}

std::filesystem::path systemRootUnder(const std::filesystem::path& prefix, SystemRoot root)
{
    return prefix / relativeRoot(root);
}

} // namespace detail

} // namespace ostrel
