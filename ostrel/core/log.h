// The product's plain log: a line on standard output without time stamp, not written to the log file.
// The packager's channel lines and the start-up component pass use it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "kesp/core/format.h"

namespace Ostrel
{
// Writes the text and a line feed to standard output and flushes. Takes no lock: lines from several
// threads may interleave.
void logImpl(std::string_view text);

// Joins the texts of the arguments into one string and hands it to logImpl.
template <typename... Args> void log(const Args&... args)
{
    if constexpr (sizeof...(Args) == 1 && (std::is_convertible_v<const Args&, std::string_view> && ...))
        logImpl(std::string_view(args...));
    else
        logImpl(kesp::Strings::concat(args...));
}
} // namespace Ostrel
