// Developer mode: whether this copy of the product may use what only its developers need (overrides
// files, unverified archives, simulated messages, alternative servers and system roots). A developer
// build is always in it; a distribution build only while the file "ostrel-dev.txt" sits on the
// user's Desktop.
//
//     if (ostrel::developerModeEnabled())
//         overrides = loadOverrides(path);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel
{

// Any thread. Evaluated afresh on every call: creating or removing the Desktop file takes effect for
// the next caller. Never fails; a Desktop folder that cannot be read holds no file.
bool developerModeEnabled();

// A built-in address that developers may move to a server of their own: in developer mode the environment
// variable named like the build setting, when set and not empty; otherwise the built-in value. Any thread.
//
//     developerSetting("OSTREL_MANIFESTS_BASE_URL", OSTREL_MANIFESTS_BASE_URL)
std::string developerSetting(std::string_view variable, std::string_view builtIn);

namespace detail
{
// The rule on explicit inputs: true for a build that is not distribution-signed, else exactly when
// `desktop` holds a regular file (or a link to one) named "ostrel-dev.txt".
bool developerModeFor(bool distributionSigned, const std::filesystem::path& desktop);
// The setting rule on explicit inputs (`variable`: the variable's value, empty optional when unset).
std::string developerSettingFor(bool developerMode, const std::optional<std::string>& variable,
                                std::string_view builtIn);
} // namespace detail

} // namespace ostrel
