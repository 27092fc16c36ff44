// Asks the app hub for an install in a process that may not start another thread, and prints whether the
// request threw and the operation the page then reads. Run as root, it first becomes "nobody", since the
// thread limit does not bind root.
//
//     thread_refused <folder>   prints "threw" or "started", then the operation as JSON
#include "ostrel/apphub/app_hub.h"
#include "quor/json_reflector.h"

#include <iostream>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: thread_refused <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
    {
        std::cerr << "cannot become nobody\n";
        return 2;
    }

    ostrel::AppHubApi hub({folder / "root", folder / "apps", folder / "vst3", "", folder / "clap"});
    Ostrel::Packager::ComponentInfo synth;
    synth.name = "Synth";
    synth.kind = "app";
    synth.variants = {{"linux", "x64", "1.0", "http://127.0.0.1:9/synth.zip", "", 1, ""}};
    hub.configure({synth});

    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0)
    {
        std::cerr << "cannot limit threads\n";
        return 2;
    }
    try
    {
        hub.installProduct({"Synth"});
        std::cout << "started\n";
    }
    catch (const std::system_error&)
    {
        std::cout << "threw\n";
    }
    std::cout << Quor::toJsonText(hub.getState().operation) << std::endl;
    return 0;
}
