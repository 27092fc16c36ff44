#include "kesp/webview/mail_link.h"

#include "kesp/core/strings.h"

#include <array>

namespace kesp::Graphics
{

namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decoded, so that "%61ttach" is known for "attach".
std::string decodedName(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        else
            out += text[i];
    }
    return Strings::toLowerCase(out);
}
} // namespace

std::string mailLinkForSystem(std::string_view url)
{
    static constexpr std::array<std::string_view, 5> kept{"subject", "body", "to", "cc", "bcc"};
    const auto colon = url.find(':');
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    std::string link = "mailto:" + std::string(rest.substr(0, question));
    if (question == std::string_view::npos)
        return link;
    std::string_view query = rest.substr(question + 1);
    char separator = '?';
    while (!query.empty())
    {
        const auto amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::string name = decodedName(field.substr(0, field.find('=')));
        for (const auto& allowed : kept)
            if (name == allowed)
            {
                link += separator;
                link += field;
                separator = '&';
                break;
            }
    }
    return link;
}

} // namespace kesp::Graphics
