/*
 * Folds a byte range into one running 64-bit value.
 */
#include "kesp/core/hash.h"

namespace kesp
{
std::uint64_t hashBytes(const void* data, std::size_t length)
{
    constexpr std::uint64_t offsetBasis = 0xcbf29ce484222325ULL;
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t hash = offsetBasis;
    for (std::size_t i = 0; i < length; ++i)
    {
        // Xor before multiply makes this FNV-1a; the reverse order, FNV-1, gives different hashes.
        hash ^= bytes[i];
        hash *= prime;
    }
    return hash;
}
} // namespace kesp
