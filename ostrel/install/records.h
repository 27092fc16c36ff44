// The vocabulary the hub and the install helper daemon share: one install request, its result, the system
// folders a payload may go to and the service's label. Both executables write these records as compact JSON
// and read them leniently:
//
//     PrivilegedInstall request;
//     request.root = PrivilegedRoot::vst3;
//     request.name = "Echo.vst3";
//     std::string text = Quor::toJsonText(request); // {"name":"Echo.vst3",...,"root":"vst3",...}
//     PrivilegedResult result = {false, PrivilegedFailure::helperUnavailable, "no reply"};
//     Quor::fromJsonText(replyText, result);        // fields missing from the reply keep these values
#pragma once

#include "quor/json_reflector.h"
#include "quor/reflector.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::install
{

// The service's one name: the daemon's file name, its socket's base name, its log tag and its "--version".
inline constexpr std::string_view helperLabel = "local.ostrel.installhelper";

enum class PrivilegedRoot : std::int32_t
{
    applications = 0,
    vst3 = 1,
    audioUnits = 2,
    clap = 3,
};

// A file staged beside a single-file payload.
struct PrivilegedFile
{
    std::string name;
    std::string payloadPath;
    std::string payloadSha256;
};
QUOR_RECORD(PrivilegedFile, name, payloadPath, payloadSha256)

struct PrivilegedInstall
{
    PrivilegedRoot root = PrivilegedRoot::applications;
    // The final name inside the root folder.
    std::string name;
    // Absolute path of the staged file or bundle folder.
    std::string payloadPath;
    // 64 lower-case hexadecimal digits for a file payload, empty for a bundle.
    std::string payloadSha256;
    std::vector<PrivilegedFile> siblings;
};
QUOR_RECORD(PrivilegedInstall, root, name, payloadPath, payloadSha256, siblings)

enum class PrivilegedFailure : std::int32_t
{
    // Also the kind of an unexpected error caught inside the daemon, which then reports ok false.
    none = 0,
    helperUnavailable = 1,
    rejected = 2,
    declined = 3,
    failed = 4,
};

struct PrivilegedResult
{
    bool ok = false;
    PrivilegedFailure failure = PrivilegedFailure::none;
    std::string error;
};
QUOR_RECORD(PrivilegedResult, ok, failure, error)

// The success result: ok, no failure, no text.
PrivilegedResult privilegedSuccess();
PrivilegedResult privilegedFailure(PrivilegedFailure failure, std::string error);

// The system folder of a root, below the system prefix; empty for audioUnits (no such folder here) and for
// values without a name. The daemon, the client and the command line all resolve roots here.
std::filesystem::path privilegedRootFolder(PrivilegedRoot root);
std::string privilegedRootPath(PrivilegedRoot root);

// A system path ("/usr/local/libexec/ostrel") below OSTREL_SYSTEM_PREFIX when that is set in developer mode,
// so that tests run against temporary roots; otherwise the path itself.
std::filesystem::path systemPath(const std::filesystem::path& absolute);

// Where the daemon is installed, and the socket it listens on: in developer mode an absolute
// OSTREL_INSTALLHELPER_SOCKET without control characters overrides it, outside it the variable is ignored.
std::filesystem::path helperExecutablePath();
std::string helperSocketPath();

namespace detail
{
// The socket rule on explicit inputs (`variable`: the variable's value, empty optional when unset).
std::string helperSocketPathFor(bool developerMode, const std::optional<std::string>& variable);
} // namespace detail

} // namespace ostrel::install
