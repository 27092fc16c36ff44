/*
 * Writes the text by its length, so it needs no terminating null.
 */
#include "ostrel/core/log.h"

#include <cstdio>

namespace Ostrel
{
void logImpl(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace Ostrel
