/*
 * Holds the text parsing for the machine identity, kept apart from file access so that it works on
 * plain strings.
 */
#include "ostrel/core/platform.h"

#include <cstdio>
#include <cstdlib>

namespace Ostrel::Platform
{

namespace detail
{

std::string formatOsVersion(const std::string& versionId)
{
    long parts[3] = {0, 0, 0};
    const char* at = versionId.c_str();
    int count = 0;
    while (count < 3 && *at != '\0')
    {
        char* end = nullptr;
        long part = std::strtol(at, &end, 10);
        if (end == at)
            break;
        // Reading as a decimal number drops leading zeros: "22.04" gives 22 and 4, printed as
        // "22.4".
        parts[count++] = part;
        if (*end != '.')
            break;
        at = end + 1;
    }
    // Text that does not start with a number, such as "rolling", gives an empty version instead of
    // "0.0".
    if (count == 0)
        return {};
    char buffer[64];
    if (parts[2] != 0)
        std::snprintf(buffer, sizeof buffer, "%ld.%ld.%ld", parts[0], parts[1], parts[2]);
    else
        std::snprintf(buffer, sizeof buffer, "%ld.%ld", parts[0], parts[1]);
    return buffer;
}

std::string readShellVariable(const std::string& text, const std::string& key)
{
    size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        // The key must start the line and be followed directly by "=", so asking for VERSION does
        // not match VERSION_ID.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        auto value = line.substr(key.size() + 1);
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace detail

bool isWindows()
{
    return false;
}

} // namespace Ostrel::Platform
