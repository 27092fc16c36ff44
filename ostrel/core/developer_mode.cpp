#include "ostrel/core/developer_mode.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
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

std::string developerSetting(std::string_view variable, std::string_view builtIn)
{
    // The environment is read only in developer mode, so a distribution build cannot be redirected.
    const bool developerMode = developerModeEnabled();
    return detail::developerSettingFor(
        developerMode, developerMode ? kesp::getEnvironmentVariable(variable) : std::nullopt, builtIn);
}

namespace detail
{

bool developerModeFor(bool distributionSigned, const std::filesystem::path& desktop)
{
    return !distributionSigned || Ostrel::Files::existsAsFile(desktop / "ostrel-dev.txt");
}

std::string developerSettingFor(bool developerMode, const std::optional<std::string>& variable,
                                std::string_view builtIn)
{
    if (developerMode && variable && !variable->empty())
        return *variable;
    return std::string(builtIn);
}

} // namespace detail

} // namespace ostrel
