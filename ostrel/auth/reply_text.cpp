#include "ostrel/auth/reply_text.h"

namespace ostrel::detail
{

std::string cleanReplyText(std::string_view text)
{
    constexpr std::size_t limit = 300;
    if (text.size() > limit)
    {
        std::size_t end = limit;
        // Step back over continuation bytes so no character is split.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text = text.substr(0, end);
    }
    std::string cleaned(text);
    for (auto& c : cleaned)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return cleaned;
}

} // namespace ostrel::detail
