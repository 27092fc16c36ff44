/*
 * Builds a new mail link from recognised parts instead of cutting pieces out of the old one, so an
 * unknown field is dropped by default. The scheme is not examined: what precedes the first colon
 * is replaced by "mailto:", and a text without a colon gives just that.
 */
#include "kesp/http/mail_link.h"

#include "kesp/core/strings.h"
#include "kesp/http/request.h"

#include <array>

namespace kesp::HTTP
{

std::string mailLinkForSystem(std::string_view url)
{
    static constexpr std::array<std::string_view, 5> kept{"subject", "body", "to", "cc", "bcc"};
    const auto colon = url.find(':');
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
    // The fragment goes first, so that a '?' or '&' behind the '#' can't bring in fields.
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
        // Decoded, so that "%61ttach" is known for "attach".
        const std::string name = Strings::toLowerCase(percentDecode(field.substr(0, field.find('='))));
        for (const auto& allowed : kept)
            if (name == allowed)
            {
                // The field is copied still encoded; decoding served only the comparison of names.
                link += separator;
                link += field;
                separator = '&';
                break;
            }
    }
    return link;
}

} // namespace kesp::HTTP
