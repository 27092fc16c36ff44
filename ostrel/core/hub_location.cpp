/*
 * Checks the environment variable first and the disk second, and looks at the folder again on each
 * call, so a hub installed meanwhile is found by the next call.
 */
#include "ostrel/core/hub_location.h"

#include "kesp/core/environment.h"
#include "ostrel/core/files.h"
#include "ostrel/core/system_roots.h"

namespace ostrel::gate_ipc
{

std::optional<std::filesystem::path> installedHubPath()
{
    auto hub = systemRoot(SystemRoot::applications) / "Ostrel.app";
    if (!Ostrel::Files::isDirectory(hub))
        return std::nullopt;
    return hub;
}

std::optional<std::filesystem::path> resolvedHubPath()
{
    const auto named = kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_PATH");
    if (!named.empty())
        return Ostrel::Files::fromUtf8(named);
    return installedHubPath();
}

} // namespace ostrel::gate_ipc
