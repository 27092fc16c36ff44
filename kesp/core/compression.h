// gzip compression of a byte range; the crash reporter compresses its uploads with it.
#pragma once

#include <cstdint>

#include "zu/span.h"
#include "zu/vector.h"

namespace kesp::Compression
{
// Chooses the deflate level: 0 -> 0 (stored), 1 -> 1, 2 -> 6, 3 -> 9, any other -> 6.
using Level = unsigned int;

// A complete gzip member (RFC 1952: modification time 0, operating system "unknown"), or an empty
// vector when compression fails. Any thread.
Zu::Vector<std::uint8_t> gzip(Zu::Span<> bytes, Level level);
} // namespace kesp::Compression
