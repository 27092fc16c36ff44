// Signs build outputs with the build's secret key: writes "<file>.minisig" beside each file.
//
//     ostrel-sign <secret key file> <file>...
#include "kesp/core/files.h"
#include "ostrel/install/signature.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s <secret key file> <file>...\n", argv[0]);
        return 2;
    }
    const auto key = ostrel::install::parseSecretKey(kesp::Files::readFile(argv[1]));
    if (!key)
    {
        std::fprintf(stderr, "%s is not an unencrypted signing key\n", argv[1]);
        return 1;
    }
    try
    {
        for (int i = 2; i < argc; ++i)
            ostrel::install::signFile(argv[i], *key, "ostrel build");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
