/*
 * Decodes, checks and repairs UTF-8 through one reader, readSequence, so decodeUtf8, isValidUtf8
 * and toValidUtf8 agree on what is malformed and how many bytes it spans. The reader reports a
 * length of at least 1 even for bad input, and their loops rely on that to reach the end. The
 * other helpers work on plain bytes: trimming, case mapping, splitting, joining, number parsing in
 * a fixed locale and Base64 decoding that gives up at the first wrong character.
 */
#include "kesp/core/strings.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include <locale.h>

namespace kesp::Strings
{
namespace
{
constexpr char32_t replacementCharacter = 0xFFFD;

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// One character at i: its code point and length, or invalid with the bytes it spans. A stray
// continuation, a lead from 0xF8 or a cut or broken sequence spans its lead byte alone; an overlong form,
// a surrogate or a value past U+10FFFF spans the whole sequence.
struct Sequence
{
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Needs i below utf8.size(). The lead byte selects the length, the first payload bits and the
// smallest value that length may encode; each continuation byte then adds six bits. For E2 82 AC
// the value goes 0x2, 0x82, 0x20AC.
Sequence readSequence(std::string_view utf8, std::size_t i)
{
    // Without the cast, bytes from 0x80 would be negative where char is signed, and the range
    // tests below would fail.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC0 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF7)
        length = 4, value = lead & 0x07, minimum = 0x10000;
    else
        return {};
    // Must come before the loop, which reads up to length - 1 bytes past the lead.
    if (i + length > utf8.size())
        return {};
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto byte = static_cast<unsigned char>(utf8[i + k]);
        if (!isContinuation(byte))
            return {};
        value = (value << 6) | (byte & 0x3F);
    }
    // The length is returned even when the value is refused, so callers step over the whole
    // sequence. E0 9F BF gives 0x7FF, below the three-byte minimum 0x800, and is skipped as three
    // bytes.
    const bool invalid = value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value < minimum;
    return {value, length, !invalid};
}

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

template <int (*Fold)(int)> std::string mapBytes(std::string_view text)
{
    std::string out(text);
    // The character functions of the C library accept only unsigned char values and EOF, so a
    // negative char must be converted first.
    for (char& c : out)
        c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
    return out;
}

// The six-bit value of a Base64 character, or -1 for others, including "=", so filler in a wrong
// place is refused like any foreign character.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::vector<DecodedCharacter> decodeUtf8(std::string_view utf8)
{
    std::vector<DecodedCharacter> out;
    // A character takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto offset = static_cast<std::int32_t>(i);
        const Sequence sequence = readSequence(utf8, i);
        out.push_back({sequence.valid ? sequence.codePoint : replacementCharacter, offset});
        i += sequence.length;
    }
    return out;
}

bool isValidUtf8(std::string_view utf8)
{
    for (std::size_t i = 0; i < utf8.size();)
    {
        const Sequence sequence = readSequence(utf8, i);
        if (!sequence.valid)
            return false;
        i += sequence.length;
    }
    return true;
}

std::string toValidUtf8(std::string utf8)
{
    const std::string_view text = utf8;
    std::size_t i = 0;
    // The first pass only looks for a bad sequence. If it finds one, i marks the end of the good
    // prefix, which is copied in one piece before the second pass goes on from there.
    while (i < text.size())
    {
        const Sequence sequence = readSequence(text, i);
        if (!sequence.valid)
            break;
        i += sequence.length;
    }
    // Returning the parameter itself moves its buffer out to the caller.
    if (i == text.size())
        return utf8;
    std::string out;
    // A replacement takes three bytes and may stand for a single one, so the result can outgrow
    // the input. The 16 spare bytes cover eight such cases before a reallocation.
    out.reserve(text.size() + 16);
    out.append(text.substr(0, i));
    while (i < text.size())
    {
        const Sequence sequence = readSequence(text, i);
        if (sequence.valid)
            out.append(text.substr(i, sequence.length));
        else
            out.append("\xEF\xBF\xBD");
        i += sequence.length;
    }
    return out;
}

std::wstring toUtf32(std::string_view utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    // The cast keeps a code point such as 0x1F600 whole only where wchar_t has 32 bits.
    for (const auto& character : decodeUtf8(utf8))
        out.push_back(static_cast<wchar_t>(character.codePoint));
    return out;
}

std::string_view trimView(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    // Comparing with begin stops this loop on text that is all white space, which gives an empty
    // view.
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text)
{
    return std::string(trimView(text));
}

std::string toLowerCase(std::string_view text)
{
    return mapBytes<std::tolower>(text);
}

std::string toUpperCase(std::string_view text)
{
    return mapBytes<std::toupper>(text);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Zu::Vector<std::string> split(std::string_view text, char separator, int maxParts)
{
    Zu::Vector<std::string> parts;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator))
    {
        // Stops while one part is still to be added: with "a,b,c" and a limit of 2, "a" is stored,
        // then 1 + 1 reaches 2 and "b,c" stays whole. A limit of 1 stops before the first cut.
        if (maxParts >= 1 && static_cast<int>(parts.size()) + 1 >= maxParts)
            break;
        parts.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    // Runs even when nothing is left, which is why a trailing separator or an empty text yields an
    // empty last part.
    parts.emplace_back(text);
    return parts;
}

std::string join(const Zu::Vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

namespace detail
{
float strtofClassic(const char* text, char** end)
{
    // Created on the first call, with thread-safe initialization, and kept until the process ends.
    static const locale_t classic = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtof_l(text, end, classic);
}
} // namespace detail

float parseFloat(std::string_view text, float defaultValue)
{
    // The checks of the standard conversion (std::stof), without its exceptions and its locale.
    const std::string copy(text);
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const float value = detail::strtofClassic(copy.c_str(), &end);
    // An end pointer that has not moved means no number was found. The copy above supplies the
    // terminating zero that strtof needs and a view may lack.
    if (end == copy.c_str() || errno == ERANGE)
        return defaultValue;
    return value;
}

std::optional<std::string> fromBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t filler = 0;
    // Looks at the last two characters only. In "Z===" the filler counts as 2, so the second
    // character is still decoded, found to be "=" and refused.
    if (text.size() >= 4 && text.back() == '=')
        filler = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t quartet = 0; quartet < text.size(); quartet += 4)
    {
        const bool last = quartet + 4 == text.size();
        const std::size_t used = last ? 4 - filler : 4;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k)
        {
            int value = 0;
            if (k < used)
            {
                value = base64Value(text[quartet + k]);
                if (value < 0)
                    return std::nullopt;
            }
            // Filler positions add six zero bits, so a quartet always fills 24 bits. "Zm8=" gives
            // 25, 38, 60 and 0, which is 0x666F00, and with three used characters the bytes 66 and
            // 6F are written: "fo".
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (used >= 3)
            out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (used == 4)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}
} // namespace kesp::Strings
