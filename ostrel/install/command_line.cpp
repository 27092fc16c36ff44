#include "ostrel/install/command_line.h"

#include "kesp/core/log.h"
#include "ostrel/install/client.h"
#include "ostrel/install/service.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::install
{

namespace
{

int serve()
{
    const int socket = openHelperSocket();
    if (socket < 0)
        return 1;
    static const std::atomic<bool> never{false};
    serveInstallHelper(socket, never);
    ::close(socket);
    return 0;
}

int install(int argc, char** argv)
{
    if (argc <= 4)
    {
        std::printf("usage: %s <applications|vst3|audioUnits|clap> <name> <payload path>\n", argv[0]);
        return 2;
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
        return 2;
    }
    request.name = argv[3];
    // The daemon takes absolute paths only; a path typed by hand is relative to where it was typed.
    std::error_code error;
    auto payload = std::filesystem::path(argv[4]);
    request.payloadPath = payload.is_absolute() ? payload.string() : std::filesystem::absolute(payload, error).string();
    const auto result = installPrivileged(request);
    std::printf("%s\n", Quor::toJsonText(result).c_str());
    return result.ok ? 0 : 1;
}

} // namespace

int runPrivilegedHelper(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--version")
    {
        std::printf("%s\n", std::string(helperLabel).c_str());
        return 0;
    }
    if (mode == "--install")
        return install(argc, argv);
    if (mode == "--repair" || mode == "--install-prompt")
    {
        kesp::writeToStandardError(std::string(mode) + " is not available in this build\n");
        return 1;
    }
    return serve();
}

} // namespace ostrel::install
