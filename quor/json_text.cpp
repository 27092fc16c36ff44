// JSON text to Value and back. The reader works on the caller's bytes in place and copies a string without
// escapes in one piece; the writer appends everything to one output string.
#include "quor/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace Quor::Json
{

namespace
{

// Reads a whole byte range as a double, whatever the process locale. A range beyond the double range reads
// as an infinity of its sign and one below it as zero, as the C library does.
bool readDouble(const char* begin, const char* end, double& out)
{
    auto [ptr, ec] = std::from_chars(begin, end, out);
    if (ec == std::errc() && ptr == end)
        return true;
    if (ec != std::errc::result_out_of_range)
        return false;
    // from_chars reports over- and underflow without a value; the C conversion in the "C" locale gives
    // the saturated result.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char small[64];
    std::string large;
    const std::size_t length = std::size_t(end - begin);
    char* text = small;
    if (length >= sizeof small)
    {
        large.assign(begin, end);
        text = large.data();
    }
    else
    {
        std::memcpy(small, begin, length);
        small[length] = 0;
    }
    char* stop = nullptr;
    out = strtod_l(text, &stop, cLocale);
    return stop == text + length;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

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

void appendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80)
    {
        out += char(code);
    }
    else if (code < 0x800)
    {
        const char bytes[] = {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
        out.append(bytes, 2);
    }
    else if (code < 0x10000)
    {
        const char bytes[] = {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)),
                              char(0x80 | (code & 0x3F))};
        out.append(bytes, 3);
    }
    else
    {
        const char bytes[] = {char(0xF0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3F)),
                              char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
        out.append(bytes, 4);
    }
}

std::string quoted(char c)
{
    std::string text = "'";
    text += c;
    text += "'";
    return text;
}

} // namespace

class Reader
{
public:
    explicit Reader(std::string_view text)
        : begin(text.data()), cur(text.data()), end(text.data() + text.size())
    {
    }

    Value document()
    {
        Value result = value();
        skip();
        if (cur != end)
            fail(cur, "unexpected trailing content");
        return result;
    }

private:
    [[noreturn]] void fail(const char* at, std::string_view reason) const
    {
        throw ParseError(std::size_t(at - begin), reason);
    }

    void skip()
    {
        for (;;)
        {
            while (cur != end && (*cur == ' ' || *cur == '\n' || *cur == '\r' || *cur == '\t'))
                ++cur;
            if (cur == end || *cur != '/')
                return;
            if (end - cur >= 2 && cur[1] == '/')
            {
                cur += 2;
                while (cur != end && *cur != '\n' && *cur != '\r')
                    ++cur;
            }
            else if (end - cur >= 2 && cur[1] == '*')
            {
                // The search starts after "/*", so its "*" cannot close the comment ("/*/" stays open).
                const std::string_view rest(cur + 2, std::size_t(end - cur - 2));
                const auto close = rest.find("*/");
                if (close == std::string_view::npos)
                    fail(cur, "unterminated block comment");
                cur = rest.data() + close + 2;
            }
            else
            {
                fail(cur, "unexpected character '/'");
            }
        }
    }

    void expect(char c)
    {
        if (cur == end)
            fail(cur, "expected " + quoted(c) + " but reached end of input");
        if (*cur != c)
            fail(cur, "expected " + quoted(c) + " but got " + quoted(*cur));
        ++cur;
    }

    Value value()
    {
        skip();
        if (cur == end)
            fail(cur, "unexpected end of input");
        switch (*cur)
        {
        case '"':
            return string();
        case '[':
            return array();
        case '{':
            return object();
        case 't':
            literal("true");
            return Value(true);
        case 'f':
            literal("false");
            return Value(false);
        case 'n':
            literal("null");
            return Value();
        default:
            if (*cur == '-' || isDigit(*cur))
                return number();
            fail(cur, "unexpected character " + quoted(*cur));
        }
    }

    void literal(std::string_view word)
    {
        if (std::size_t(end - cur) < word.size() || std::memcmp(cur, word.data(), word.size()) != 0)
            fail(cur, "expected '" + std::string(word) + "'");
        cur += word.size();
    }

    Value number()
    {
        const char* start = cur;
        const bool negative = *cur == '-';
        if (negative)
        {
            ++cur;
            if (cur == end)
                fail(cur, "unexpected end of number");
        }
        if (!isDigit(*cur))
            fail(cur, "invalid number");
        const char* digits = cur;
        if (*cur == '0')
            ++cur;
        else
            while (cur != end && isDigit(*cur))
                ++cur;
        const char* digitsEnd = cur;
        bool integral = true;
        if (cur != end && *cur == '.')
        {
            ++cur;
            if (cur == end || !isDigit(*cur))
                fail(cur, "expected digit after decimal point");
            while (cur != end && isDigit(*cur))
                ++cur;
            integral = false;
        }
        if (cur != end && (*cur == 'e' || *cur == 'E'))
        {
            ++cur;
            if (cur != end && (*cur == '+' || *cur == '-'))
                ++cur;
            if (cur == end || !isDigit(*cur))
                fail(cur, "expected digit in exponent");
            while (cur != end && isDigit(*cur))
                ++cur;
            integral = false;
        }
        if (integral && digitsEnd - digits <= 19)
        {
            // 19 digits can exceed the int64 range only in the last step, checked here; longer tokens
            // always overflow and go to the double reader.
            std::uint64_t magnitude = 0;
            bool overflow = false;
            for (const char* p = digits; p != digitsEnd; ++p)
            {
                const std::uint64_t digit = std::uint64_t(*p - '0');
                if (magnitude > (UINT64_MAX - digit) / 10)
                {
                    overflow = true;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
            if (!overflow && magnitude <= limit)
                return negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
        }
        double d = 0;
        if (!readDouble(start, cur, d))
            fail(cur, "failed to parse number");
        return d;
    }

    std::uint32_t hex4()
    {
        if (end - cur < 4)
            fail(cur, "unexpected end of unicode escape");
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = hexValue(cur[i]);
            if (digit < 0)
                fail(cur + 4, "invalid unicode escape");
            code = code * 16 + std::uint32_t(digit);
        }
        cur += 4;
        return code;
    }

    void unicodeEscape(std::string& out)
    {
        std::uint32_t code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF)
            fail(cur, "unpaired low surrogate in unicode escape");
        if (code >= 0xD800 && code <= 0xDBFF)
        {
            if (end - cur < 2 || cur[0] != '\\' || cur[1] != 'u')
                fail(cur, "expected a low surrogate escape after a high surrogate");
            cur += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail(cur, "expected a low surrogate after a high surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
    }

    std::string string()
    {
        ++cur; // the opening quote
        std::string out;
        for (;;)
        {
            const char* run = cur;
            while (cur != end && *cur != '"' && *cur != '\\')
                ++cur;
            out.append(run, std::size_t(cur - run));
            if (cur == end)
                fail(cur, "expected '\"' but reached end of input");
            if (*cur == '"')
            {
                ++cur;
                return out;
            }
            ++cur; // the backslash
            if (cur == end)
                fail(cur, "unexpected end of string escape");
            const char c = *cur++;
            switch (c)
            {
            case '"':
            case '\\':
            case '/':
                out += c;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                unicodeEscape(out);
                break;
            default:
                fail(cur - 1, "invalid escape character " + quoted(c));
            }
        }
    }

    void enter()
    {
        if (++depth > maxNestingDepth)
            fail(cur, "nesting too deep");
        ++cur; // the opening bracket
        skip();
    }

    Value array()
    {
        enter();
        Array elements;
        elements.reserve(16);
        if (cur == end || *cur != ']')
        {
            for (;;)
            {
                elements.push_back(value());
                skip();
                if (cur == end || *cur != ',')
                    break;
                ++cur;
            }
        }
        expect(']');
        --depth;
        return elements;
    }

    Value object()
    {
        enter();
        Object result;
        auto& members = result.members;
        if (cur == end || *cur != '}')
        {
            for (;;)
            {
                skip();
                if (cur != end && *cur == '"')
                {
                    std::string key = string();
                    skip();
                    expect(':');
                    members.emplace_back(std::move(key), value());
                    skip();
                }
                else
                {
                    expect('"');
                }
                if (cur == end || *cur != ',')
                    break;
                ++cur;
            }
        }
        expect('}');
        --depth;
        sortMembers(members);
        return result;
    }

    // Text written by us is already in key order; anything else is sorted once, and of repeated keys the
    // first occurrence stays.
    static void sortMembers(std::vector<Object::value_type>& members)
    {
        auto byKey = [](const Object::value_type& a, const Object::value_type& b)
        { return a.first < b.first; };
        if (std::adjacent_find(members.begin(), members.end(),
                               [&](const auto& a, const auto& b) { return !byKey(a, b); }) == members.end())
            return;
        std::stable_sort(members.begin(), members.end(), byKey);
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      members.end());
    }

    const char* begin;
    const char* cur;
    const char* end;
    int depth = 0;
};

Value parse(std::string_view text)
{
    return Reader(text).document();
}

Value parseOrNull(std::string_view text) noexcept
{
    try
    {
        return parse(text);
    }
    catch (...)
    {
        return Value();
    }
}

// --- Writer -----------------------------------------------------------------------------------------------

namespace
{

// 0: copied unchanged; otherwise the letter of a short escape, or 'u' for \u00xx.
constexpr auto escapeTable = []
{
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[std::size_t(c)] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}();

void writeString(std::string& out, std::string_view s)
{
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p != end)
    {
        const char* run = p;
        while (p != end && escapeTable[std::uint8_t(*p)] == 0)
            ++p;
        out.append(run, std::size_t(p - run));
        if (p == end)
            break;
        const char e = escapeTable[std::uint8_t(*p)];
        if (e == 'u')
        {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[] = {
                '\\', 'u', '0', '0', hex[std::uint8_t(*p) >> 4], hex[std::uint8_t(*p) & 15]};
            out.append(escape, sizeof escape);
        }
        else
        {
            const char escape[] = {'\\', e};
            out.append(escape, sizeof escape);
        }
        ++p;
    }
    out += '"';
}

void writeInteger(std::string& out, std::int64_t i)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
    out.append(buffer, std::size_t(result.ptr - buffer));
}

void writeDouble(std::string& out, double d)
{
    if (!std::isfinite(d))
    {
        out += "null";
        return;
    }
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    {
        writeInteger(out, std::int64_t(d));
        return;
    }
    // The fewest of 15, 16 or 17 significant digits ("%.*g" in the C locale) that read back exactly.
    char buffer[64];
    for (int precision = 15; precision <= 17; ++precision)
    {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, precision);
        double back = 0;
        if (precision == 17 || (readDouble(buffer, result.ptr, back) && back == d))
        {
            out.append(buffer, std::size_t(result.ptr - buffer));
            return;
        }
    }
}

void newline(std::string& out, int indent, int depth)
{
    out += '\n';
    out.append(std::size_t(indent) * std::size_t(depth), ' ');
}

} // namespace

void writeValue(std::string& out, const Value& value, int indent, int depth)
{
    switch (value.kind())
    {
    case Value::Kind::Null:
        out += "null";
        return;
    case Value::Kind::Bool:
        out += value.asBool() ? "true" : "false";
        return;
    case Value::Kind::Integer:
        writeInteger(out, value.asInt64());
        return;
    case Value::Kind::Double:
        writeDouble(out, value.asDouble());
        return;
    case Value::Kind::String:
        writeString(out, value.asString());
        return;
    case Value::Kind::Array:
    {
        const Array& elements = value.asArray();
        out += '[';
        bool first = true;
        for (const Value& element : elements)
        {
            if (!first)
                out += ',';
            first = false;
            if (indent > 0)
                newline(out, indent, depth + 1);
            writeValue(out, element, indent, depth + 1);
        }
        if (indent > 0 && !elements.empty())
            newline(out, indent, depth);
        out += ']';
        return;
    }
    case Value::Kind::Object:
    {
        const Object& members = value.asObject();
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members)
        {
            if (!first)
                out += ',';
            first = false;
            if (indent > 0)
                newline(out, indent, depth + 1);
            writeString(out, key);
            out += indent > 0 ? ": " : ":";
            writeValue(out, member, indent, depth + 1);
        }
        if (indent > 0 && !members.empty())
            newline(out, indent, depth);
        out += '}';
        return;
    }
    }
}

std::string stringify(const Value& value, int indent)
{
    std::string out;
    out.reserve(64);
    writeValue(out, value, indent, 0);
    return out;
}

} // namespace Quor::Json
