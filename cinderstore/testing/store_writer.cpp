// Test helper: rewrites one target through the atomic store for ever, each version a whole block of one
// repeated letter, so a reader can tell a whole version from a torn one. Killed by the test at random.
#include "cinderstore/cinderstore.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: store_writer TARGET SIZE\n");
        return 2;
    }
    const size_t size = std::strtoul(argv[2], nullptr, 10);
    for (unsigned version = 0;; ++version)
    {
        std::string data(size, static_cast<char>('a' + version % 26));
        auto durability = version % 2 ? cinderstore::Durability::Synced : cinderstore::Durability::Buffered;
        if (!cinderstore::writeFileAtomically(kesp::FilePath(argv[1]), data, durability))
            return 1;
        if (version == 0)
        {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
