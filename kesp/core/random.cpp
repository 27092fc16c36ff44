/*
 * Seeds a default-constructed generator from the kernel's random device, with std::random_device
 * as the fallback when opening or reading fails; the shared pointer makes copies advance one
 * engine.
 */
#include "kesp/core/random.h"

#include <cstdio>

namespace kesp
{
namespace
{
std::uint32_t seedFromSystem()
{
    std::uint32_t seed = 0;
    if (std::FILE* device = std::fopen("/dev/urandom", "rb"))
    {
        if (std::fread(&seed, sizeof seed, 1, device) != 1)
            seed = std::random_device{}();
        std::fclose(device);
    }
    else
        seed = std::random_device{}();
    return seed;
}
} // namespace

Random::Random() : Random(seedFromSystem()) {}

Random::Random(std::uint32_t seed) : generator(std::make_shared<std::mt19937>(seed)) {}
} // namespace kesp
