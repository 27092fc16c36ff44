/*
 * Works on single bytes without allocating, except in join; the case-insensitive functions and
 * parseBool all rest on one lowering helper.
 */
#include "ostrel/core/strings.h"

#include <cctype>
#include <limits>

namespace Ostrel::Strings
{

namespace
{

signed char lowered(char c)
{
    // tolower is undefined for negative values other than EOF, so the byte is made unsigned first;
    // the cast back to signed gives compareIgnoreCase its order.
    return static_cast<signed char>(std::tolower(static_cast<unsigned char>(c)));
}

} // namespace

int compareIgnoreCase(std::string_view a, std::string_view b)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i)
    {
        auto x = lowered(a[i]);
        auto y = lowered(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    // Different lengths can never be equal, so the size test spares the byte comparison.
    return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}

std::int32_t parseInt(std::string_view text, std::int32_t defaultValue)
{
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++at;
    // A lone "-" ends here too and gives the default.
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return defaultValue;
    std::int64_t value = 0;
    // The negative range reaches one further: "-2147483648" is accepted, while "2147483648" gives
    // the default.
    const std::int64_t limit = negative ? -std::int64_t(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
    {
        value = value * 10 + (text[at] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is.
        if (value > limit)
            return defaultValue;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

bool parseBool(std::string_view text, bool defaultValue)
{
    if (text.empty())
        return defaultValue;
    for (const char* no : {"0", "false", "no", "off"})
        if (equalsIgnoreCase(text, no))
            return false;
    return true;
}

std::string join(const std::vector<std::string>& elements, std::string_view separator)
{
    std::string joined;
    for (const auto& element : elements)
    {
        // Leading empty elements leave no trace: "", "a", "", "b" joined with "," give "a,,b".
        if (!joined.empty())
            joined += separator;
        joined += element;
    }
    return joined;
}

} // namespace Ostrel::Strings
