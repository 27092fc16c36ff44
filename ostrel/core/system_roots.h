// The machine-wide folders the product installs into, all under one prefix so that a developer can
// run a whole install inside a scratch folder: in developer mode a non-empty absolute
// OSTREL_SYSTEM_PREFIX replaces "/", outside it the variable is ignored. Every caller that needs a
// machine-wide folder asks here; none spells "/opt" or "/etc" itself.
//
//     ostrel::systemRoot(ostrel::SystemRoot::applications);  // "/opt/Ostrel/Applications"
//     // with OSTREL_SYSTEM_PREFIX=/tmp/sys in developer mode: "/tmp/sys/opt/Ostrel/Applications"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel
{

enum class SystemRoot : int32_t
{
    applications,   // "/opt/Ostrel/Applications": application bundles
    vst3Plugins,    // "/usr/local/lib/vst3"
    clapPlugins,    // "/usr/local/lib/clap"
    helperPrograms, // "/usr/local/libexec/ostrel": the privileged helpers
    serviceUnits,   // "/etc/systemd/system": the system service's unit files
    configuration,  // "/etc/ostrel": machine-wide settings
};

// Any thread; the prefix and developer mode are read afresh on every call. Never touches the folder.
std::filesystem::path systemRoot(SystemRoot root);

// The prefix in force: OSTREL_SYSTEM_PREFIX in developer mode when it is an absolute path, else "/".
std::filesystem::path systemPrefix();

namespace detail
{
// The prefix rule on explicit inputs (`variable`: the variable's value, empty optional when unset).
std::filesystem::path systemPrefixFor(bool developerMode, const std::optional<std::string>& variable);
// The root below a given prefix.
std::filesystem::path systemRootUnder(const std::filesystem::path& prefix, SystemRoot root);
} // namespace detail

} // namespace ostrel
