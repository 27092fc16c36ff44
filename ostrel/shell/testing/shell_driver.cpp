// An application built on the shell layer, as a terminal runs it: the manifest it embeds comes from the
// file named by SHELL_DRIVER_MANIFEST (none when unset), then the command line is handed to the shell.
// Exit 99 with "not handled" when the command line is not the shell's.
#include "kesp/core/files.h"
#include "kesp/resources/resources.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/shell/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace Ostrel::Apps
{
std::string getName()
{
    return "Driver";
}

std::string getVersion()
{
    return "3.1.4-0a1b2c3";
}
} // namespace Ostrel::Apps

int main(int argc, char** argv)
{
    static std::string manifest;
    if (const char* path = std::getenv("SHELL_DRIVER_MANIFEST"))
    {
        manifest = kesp::Files::readFile(path);
        res_embed::registerEntries({{manifest.data(), manifest.size(), "manifest.json", "OstrelManifest"}});
    }
    const auto code = Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none);
    if (!code)
    {
        std::puts("not handled");
        return 99;
    }
    return *code;
}
