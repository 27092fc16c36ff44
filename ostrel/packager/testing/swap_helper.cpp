// Swaps numbered versions of one component into place, over and over, so that a test can kill it at
// any moment and check that the component is never missing afterwards.
// usage: swap_helper FOLDER COUNT [--no-exchange]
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
    Ostrel::Packager::detail::forceSwapWithoutExchange(argc > 3 && std::string(argv[3]) == "--no-exchange");
    for (int i = 1; i <= count; ++i)
    {
        const fs::path staged = folder / "staging" / ("Comp-" + std::to_string(i));
        fs::create_directories(staged);
        for (int f = 0; f < 20; ++f)
            std::ofstream(staged / ("part" + std::to_string(f))) << i;
        if (!Ostrel::Packager::swapStagedIntoPlace(staged, folder / "Comp", {}))
            return 1;
    }
    return 0;
}
