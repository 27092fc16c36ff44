// The 64-bit FNV-1a hash of a byte range; the GPU runtime's shader cache keys on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesp
{
// An empty range gives the offset basis 0xcbf29ce484222325.
std::uint64_t hashBytes(const void* data, std::size_t length);
} // namespace kesp
