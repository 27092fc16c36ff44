// Where the hub application lives: the installed copy in the machine's applications folder, or the
// copy a developer names with OSTREL_HUB_PATH. Read by the hub's self-update, the installer update
// and the start-up shell.
//
//     if (auto hub = ostrel::gate_ipc::installedHubPath())
//         isInstalledCopy = *hub == Ostrel::Files::getCurrentApplicationFile();
#pragma once

#include <filesystem>
#include <optional>

namespace ostrel::gate_ipc
{

// "Ostrel.app" in the applications folder (ostrel::systemRoot(SystemRoot::applications)) when it is a
// folder, else nothing. Any thread.
std::optional<std::filesystem::path> installedHubPath();

// OSTREL_HUB_PATH when it is set and not empty, taken as it is (not looked up on disk); else
// installedHubPath(). Any thread.
std::optional<std::filesystem::path> resolvedHubPath();

} // namespace ostrel::gate_ipc
