// The hub's command-line self-update as `ostrel shell` runs it after its component pass, for the tests to
// check exit codes and the exact bytes on standard output and standard error. The embedded manifest comes
// from the file named by SELF_UPDATE_DRIVER_MANIFEST, the running version from SELF_UPDATE_DRIVER_VERSION
// (none when unset); the manifest URL and the install root are the process's own.
//
//     self_update_driver <check|ensure> <timeout ms> <running bundle>
//
// The bundle's folder stands for the applications folder, so the update may be published there.
#include "kesp/core/files.h"
#include "kesp/resources/resources.h"
#include "ostrel/apphub/self_update.h"
#include "ostrel/core/app_identity.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Ostrel::Apps
{
std::string getName()
{
    return "Driver";
}

std::string getVersion()
{
    const char* version = std::getenv("SELF_UPDATE_DRIVER_VERSION");
    return version ? version : "";
}
} // namespace Ostrel::Apps

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: self_update_driver <check|ensure> <timeout ms> <running bundle>\n", stderr);
        return 64;
    }
    static std::string manifest;
    if (const char* path = std::getenv("SELF_UPDATE_DRIVER_MANIFEST"))
    {
        manifest = kesp::Files::readFile(path);
        res_embed::registerEntries({{manifest.data(), manifest.size(), "manifest.json", "OstrelManifest"}});
    }
    auto context = ostrel::hub::currentSelfUpdateContext();
    context.runningApp = argv[3];
    context.paths.appsDir = context.runningApp.parent_path();
    const auto pass = std::string(argv[1]) == "check" ? Ostrel::ShellPass::check : Ostrel::ShellPass::ensure;
    return ostrel::hub::runShellSelfUpdate(pass, kesp::Time::MS(std::atoll(argv[2])), context);
}
