// The product's small text helpers: case-insensitive comparison and tolerant parsing of settings and
// command-line values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Strings
{

// -1, 0 or 1, comparing bytes after the C library's tolower, as signed 8-bit values (so bytes from 0x80 sort
// before ASCII); a proper prefix sorts first.
int compareIgnoreCase(std::string_view a, std::string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A decimal number at the start of the text (optional '-', then digits; no spaces, no '+'); trailing text is
// ignored. The default when no digit comes first or the value does not fit.
std::int32_t parseInt(std::string_view text, std::int32_t defaultValue);

// Empty text gives the default; "0", "false", "no" and "off" (any case) give false; anything else true.
bool parseBool(std::string_view text, bool defaultValue);

// The elements in order, the separator put before an element only once the result is non-empty.
std::string join(const std::vector<std::string>& elements, std::string_view separator);

} // namespace Ostrel::Strings
