// Runs one start-up component pass over a catalogue URL and an install root, then prints each
// component's final status; a test starts two at once on the same root.
// usage: pass_helper MANIFEST_URL ROOT
#include "ostrel/core/apps.h"
#include "ostrel/packager/shell.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string url = argv[1];
    const std::filesystem::path root = argv[2];
    int exitCode = 1;
    std::unique_ptr<Ostrel::Packager::Shell> shell;
    Ostrel::Apps::run(
        [&]
        {
            Ostrel::Packager::ShellConfig config;
            config.manifestProducer = [url] { return Ostrel::Packager::fetchManifest(url); };
            config.paths = {root, root / "apps", "", "", ""};
            shell = std::make_unique<Ostrel::Packager::Shell>(std::move(config));
            shell->onAllDone = [&]
            {
                const auto& progress = shell->getProgress();
                for (const auto& line : progress.components)
                    std::printf("%s %s %s\n", line.name.c_str(), line.status.c_str(), line.message.c_str());
                exitCode = progress.phase == "done" ? 0 : 1;
                Ostrel::Apps::quit();
            };
            shell->start();
        },
        false);
    shell.reset();
    return exitCode;
}
