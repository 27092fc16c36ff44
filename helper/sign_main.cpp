// Signs build outputs with the build's secret key: writes "<file>.minisig" beside each file (its trusted
// comment names the file, so it installs under that name only), and lists and signs each bundle folder (its Contents/_CodeSignature/CodeResources.json and that file's ".minisig").
//
//     ostrel-sign <secret key file> <file or bundle folder>...
#include "kesp/core/files.h"
#include "ostrel/install/signature.h"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s <secret key file> <file or bundle folder>...\n", argv[0]);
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
        {
            if (std::filesystem::is_directory(std::filesystem::symlink_status(argv[i])))
                ostrel::install::signBundle(argv[i], *key);
            else
                ostrel::install::signFile(argv[i], *key);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
