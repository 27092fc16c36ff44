// Swaps numbered versions of one component into place, over and over, so that a test can kill it at
// any moment and check that the component is never missing afterwards.
// usage: swap_helper FOLDER COUNT [--no-exchange] [--staging-in OTHER_FOLDER]
// With --staging-in the versions are staged in OTHER_FOLDER, which may be on another file system.
#include "ostrel/packager/swap.h"

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    if (argc < 3)
        return 2;
    const fs::path folder = argv[1];
    const int count = std::atoi(argv[2]);
    fs::path staging = folder / "staging";
    bool withoutExchange = false;
    for (int i = 3; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--no-exchange")
            withoutExchange = true;
        else if (arg == "--staging-in" && i + 1 < argc)
            staging = argv[++i];
        else
            return 2;
    }
    Ostrel::Packager::detail::forceSwapWithoutExchange(withoutExchange);
    for (int i = 1; i <= count; ++i)
    {
        const fs::path staged = staging / ("Comp-" + std::to_string(i));
        fs::create_directories(staged);
        for (int f = 0; f < 20; ++f)
            std::ofstream(staged / ("part" + std::to_string(f))) << i;
        if (!Ostrel::Packager::swapStagedIntoPlace(staged, folder / "Comp", {}))
            return 1;
    }
    return 0;
}
