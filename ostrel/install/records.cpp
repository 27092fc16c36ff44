/*
 * Builds the shared result values and resolves the places the hub and the daemon must agree on:
 * the root folders, the daemon's file and its socket. Folders come from the system roots, while
 * the socket path passes through a rule on explicit inputs that can be tested without touching the
 * environment.
 */
#include "ostrel/install/records.h"

#include "kesp/core/environment.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/system_roots.h"

#include <algorithm>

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
    // The leading slash is dropped first, because joining an absolute path would discard the
    // prefix: "/usr/local" below "/tmp/prefix" becomes "/tmp/prefix/usr/local".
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
    // Reached by audioUnits and by numbers without a name, which a leniently read request can
    // carry. Callers must treat the empty path as no folder.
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
    return detail::helperSocketPathFor(ostrel::developerModeEnabled(),
                                       kesp::getEnvironmentVariable("OSTREL_INSTALLHELPER_SOCKET"));
}

namespace detail
{

std::string helperSocketPathFor(bool developerMode, const std::optional<std::string>& variable)
{
    const auto builtIn = "/run/" + std::string(helperLabel) + ".sock";
    const auto path = ostrel::detail::developerSettingFor(developerMode, variable, builtIn);
    // The path goes into a unit file as root writes it: one line, absolute, nothing a parser would bend.
    const bool plain = path.front() == '/' && std::none_of(path.begin(), path.end(),
                                                           [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    // An unsuitable override is replaced without an error: "tmp/x.sock" or a path with a newline
    // gives the built-in one. The test above takes unsigned characters, so UTF-8 bytes from 0x80
    // up are not mistaken for control characters.
    return plain ? path : builtIn;
}

} // namespace detail

} // namespace ostrel::install
