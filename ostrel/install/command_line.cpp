/*
 * Picks a mode from the first argument and turns its outcome into printed text and an exit status.
 * The two install modes share one parser and differ in the route: one asks the running daemon, the
 * other goes through the administrator prompt. Repair sets the helper up again, and whatever is
 * not a known option ends in the serving loop.
 */
#include "ostrel/install/command_line.h"

#include "kesp/core/log.h"
#include "ostrel/install/client.h"
#include "ostrel/install/elevated_install.h"
#include "ostrel/install/helper_repair.h"
#include "ostrel/install/service.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::install
{

namespace
{

int serve()
{
    // Before the first connection is served, so that no request meets a half-recovered install.
    recoverInterruptedInstalls();
    // A negative value means that there is no socket to serve, and the process ends with 1.
    const int socket = openHelperSocket();
    if (socket < 0)
        return 1;
    // The loop wants a stop flag, but nothing here ever sets this one, so a stop has to come from
    // outside, such as a signal.
    static const std::atomic<bool> never{false};
    serveInstallHelper(socket, never);
    ::close(socket);
    return 0;
}

// The request of the install options, or the exit status of a usage or root error.
std::optional<PrivilegedInstall> parseRequest(int argc, char** argv, int& status)
{
    // Set up front for both error returns below; callers read it only when no request comes back.
    status = 2;
    // Program, option, root, name and payload make five, so argv[4] exists from argc 5 on; further
    // arguments are ignored.
    if (argc <= 4)
    {
        std::printf("usage: %s <applications|vst3|audioUnits|clap> <name> <payload path>\n", argv[0]);
        return std::nullopt;
    }
    const std::string_view rootName = argv[2];
    PrivilegedInstall request;
    if (rootName == "applications")
        request.root = PrivilegedRoot::applications;
    else if (rootName == "vst3")
        request.root = PrivilegedRoot::vst3;
    else if (rootName == "audioUnits")
        request.root = PrivilegedRoot::audioUnits;
    else if (rootName == "clap")
        request.root = PrivilegedRoot::clap;
    else
    {
        std::printf("unknown root '%s'\n", argv[2]);
        return std::nullopt;
    }
    request.name = argv[3];
    // The daemon takes absolute paths only; a path typed by hand is relative to where it was typed.
    std::error_code error;
    auto payload = std::filesystem::path(argv[4]);
    // "./Echo.clap" typed in /tmp becomes "/tmp/./Echo.clap": the path is joined, not tidied, and
    // need not exist. If the current folder cannot be read, this overload gives an empty path
    // instead of throwing.
    request.payloadPath = payload.is_absolute() ? payload.string() : std::filesystem::absolute(payload, error).string();
    return request;
}

int install(int argc, char** argv)
{
    int status = 0;
    const auto request = parseRequest(argc, argv, status);
    if (!request)
        return status;
    // No cancel flag is passed, so the command waits for as long as the daemon takes to answer.
    const auto result = installPrivileged(*request);
    std::printf("%s\n", Quor::toJsonText(result).c_str());
    return result.ok ? 0 : 1;
}

int installWithPrompt(int argc, char** argv)
{
    int status = 0;
    const auto request = parseRequest(argc, argv, status);
    if (!request)
        return status;
    PrivilegedResult result;
    try
    {
        result = installWithAdminPrompt(*request);
    }
    catch (const std::exception& e)
    {
        kesp::writeToStandardError(e.what());
        return 1;
    }
    std::printf("%s\n", Quor::toJsonText(result).c_str());
    if (result.ok)
        return 0;
    // A closed prompt gets 2, so a script can tell the user's refusal from a failed install.
    return result.failure == PrivilegedFailure::declined ? 2 : 1;
}

int repair()
{
    // Has to be read before installHelper, which may put the missing file in place and so change
    // the answer.
    const auto before = helperState();
    HelperInstallResult result;
    try
    {
        result = installHelper();
    }
    catch (const std::exception& e)
    {
        kesp::writeToStandardError(e.what());
        return 1;
    }
    // The state before is printed only now, so that both lines reach a reader together.
    std::printf("before: %s\n", before == HelperState::ready ? "ready" : "missing");
    switch (result.status)
    {
    case HelperInstallStatus::installed:
        std::printf("installed\n");
        return 0;
    case HelperInstallStatus::declined:
        std::printf("declined\n");
        return 2;
    // Leaves the switch for the shared failure ending below, which prints the message and returns
    // 1.
    case HelperInstallStatus::failed:
        break;
    }
    std::printf("failed: %s\n", result.message.c_str());
    return 1;
}

} // namespace

int runPrivilegedHelper(int argc, char** argv)
{
    // Without arguments the mode is empty, matches no option and falls through to serving.
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--version")
    {
        std::printf("%s\n", std::string(helperLabel).c_str());
        return 0;
    }
    if (mode == "--install")
        return install(argc, argv);
    if (mode == "--install-prompt")
        return installWithPrompt(argc, argv);
    if (mode == "--repair")
        return repair();
    return serve();
}

} // namespace ostrel::install
