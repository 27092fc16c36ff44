// JSON text to Value and back. The reader works on the caller's bytes in place and copies a string without
// escapes in one piece; the writer appends everything to one output string.
#include "quor/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// A byte a JSON string carries as it is.
inline bool plainByte(char c)
{
    const auto byte = std::uint8_t(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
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

// Word-at-a-time scans: strings are mostly long runs of plain bytes. Each finds the first byte of interest
// exactly; the bit tricks may also flag bytes after it, which the lowest set bit ignores.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t loadWord(const char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline std::uint64_t zeroBytes(std::uint64_t word)
{
    return (word - ones) & ~word & highs;
}

// The first '"' or '\\' in [p, end), or end.
const char* findQuoteOrBackslash(const char* p, const char* end)
{
#ifdef __SSE2__
    for (; end - p >= 16; p += 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned hits = unsigned(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')))));
        if (hits != 0)
            return p + std::countr_zero(hits);
    }
#endif
    if constexpr (std::endian::native == std::endian::little)
    {
        for (; end - p >= 8; p += 8)
        {
            const std::uint64_t word = loadWord(p);
            const std::uint64_t hits = zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\'));
            if (hits != 0)
                return p + (std::countr_zero(hits) >> 3);
        }
    }
    while (p != end && *p != '"' && *p != '\\')
        ++p;
    return p;
}

#ifdef __SSE2__
// One bit per byte of the block that a JSON string must escape or check: a signed compare below 0x20 takes
// both the control bytes and those of 0x80 and above.
inline unsigned escapeMask(__m128i block)
{
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    const __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#endif

// The high bit of each byte of the word that a JSON string must escape or check; the lowest one is exact.
inline std::uint64_t escapeBytes(std::uint64_t word)
{
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return control | (word & highs) | zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\'));
}

// The first byte that a JSON string must escape (a control byte, '"' or '\\') or check (0x80 and above, the
// start of a sequence that must be valid UTF-8) in [p, end), or end.
const char* findEscape(const char* p, const char* end)
{
    if constexpr (std::endian::native == std::endian::little)
    {
        for (; end - p >= 8; p += 8)
        {
            const std::uint64_t hits = escapeBytes(loadWord(p));
            if (hits != 0)
                return p + (std::countr_zero(hits) >> 3);
        }
    }
    while (p != end && plainByte(*p))
        ++p;
    return p;
}

// The length of the well-formed UTF-8 sequence at p (a byte of 0x80 or above), or, negated, the length of
// the longest start of one that is there, which is replaced as a whole.
int utf8SequenceLength(const char* p, const char* end)
{
    const auto lead = std::uint8_t(*p);
    int length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    }
    else
        return -1;
    for (int i = 1; i < length; ++i)
    {
        if (end - p <= i)
            return -i;
        const auto byte = std::uint8_t(p[i]);
        if (byte < low || byte > high)
            return -i;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// A byte as it appears in an error text: printable ASCII as itself, anything else as \xNN, so that the
// text stays valid UTF-8 wherever it is sent on.
std::string quoted(char c)
{
    const auto byte = std::uint8_t(c);
    std::string text = "'";
    if (byte >= 0x20 && byte < 0x7F)
        text += c;
    else
    {
        static constexpr char hex[] = "0123456789ABCDEF";
        text += "\\x";
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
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
        // Editors may save a byte-order mark; positions still count from the first byte of the text.
        if (end - cur >= 3 && std::memcmp(cur, "\xEF\xBB\xBF", 3) == 0)
            cur += 3;
        ScratchReset reset;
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
            cur = findQuoteOrBackslash(cur, end);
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

    // Elements and members gather on stacks shared by all levels and move into containers of their exact
    // size at the closing bracket: one allocation per array or object instead of one per growth step.
    // An array too long for that is counted ahead and filled in place, so that its elements are never held
    // twice: a huge array then costs its own size and no more.
    Value array()
    {
        const char* opening = cur;
        enter();
        const std::size_t base = elementStack.size();
        Array elements;
        if (cur == end || *cur != ']')
        {
            for (;;)
            {
                if (elements.capacity() != 0)
                    elements.push_back(value());
                else
                    elementStack.push_back(value());
                skip();
                if (cur == end || *cur != ',')
                    break;
                ++cur;
                if (elements.capacity() == 0 && elementStack.size() - base == longArray)
                {
                    elements.reserve(std::max(longArray + 1, elementsOf(opening)));
                    moveStacked(elements, base);
                }
            }
        }
        expect(']');
        --depth;
        if (elements.capacity() == 0)
            moveStacked(elements, base);
        return elements;
    }

    static constexpr std::size_t longArray = 8192;

    void moveStacked(Array& elements, std::size_t base)
    {
        const auto first = elementStack.begin() + std::ptrdiff_t(base);
        if (elements.capacity() == 0)
            elements.reserve(elementStack.size() - base);
        elements.insert(elements.end(), std::make_move_iterator(first),
                        std::make_move_iterator(elementStack.end()));
        elementStack.resize(base);
    }

    // The number of elements of the long array that opens at `opening`, the cursor standing inside it. The
    // light scan that counts them passes over the long arrays nested in it and notes their counts too, so
    // no part of the text is scanned again for each level it is nested in.
    std::size_t elementsOf(const char* opening)
    {
        if (const auto noted = scratch.counted.find(opening); noted != scratch.counted.end())
            return noted->second;
        return longArray + countElementsAhead();
    }

    // The number of elements from the cursor to the end of the array it stands in, found by a light scan
    // that only tracks nesting, strings and comments; long arrays nested in it are noted by their opening.
    // Text that is not well formed yields a count that is merely wrong: the parse itself reports the error.
    std::size_t countElementsAhead()
    {
        struct Open
        {
            const char* at;
            std::size_t count;
            bool array;
        };
        std::vector<Open> open;
        std::size_t count = 1;
        std::size_t nesting = 0;
        for (const char* p = cur; p != end; ++p)
        {
            switch (*p)
            {
            case '[':
            case '{':
                // Deeper than the reader goes, the text is refused anyway; only the nesting is tracked.
                if (++nesting <= std::size_t(maxNestingDepth))
                    open.push_back({p, 1, *p == '['});
                break;
            case ']':
            case '}':
                if (nesting == 0)
                    return count;
                if (nesting-- <= std::size_t(maxNestingDepth))
                {
                    const Open closed = open.back();
                    open.pop_back();
                    if (closed.array && closed.count >= longArray)
                        scratch.counted.emplace(closed.at, closed.count);
                }
                break;
            case ',':
                if (nesting == 0)
                    ++count;
                else if (nesting <= std::size_t(maxNestingDepth))
                    ++open.back().count;
                break;
            case '"':
                for (++p; p != end && *p != '"'; ++p)
                    if (*p == '\\' && p + 1 != end)
                        ++p;
                if (p == end)
                    return count;
                break;
            case '/':
                if (p + 1 != end && p[1] == '/')
                {
                    while (p != end && *p != '\n' && *p != '\r')
                        ++p;
                    if (p == end)
                        return count;
                }
                else if (p + 1 != end && p[1] == '*')
                {
                    const std::string_view rest(p + 2, std::size_t(end - p - 2));
                    const auto close = rest.find("*/");
                    if (close == std::string_view::npos)
                        return count;
                    p = rest.data() + close + 1;
                }
                break;
            default:
                break;
            }
        }
        return count;
    }

    Value object()
    {
        enter();
        const std::size_t base = memberStack.size();
        bool ordered = true;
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
                    memberStack.emplace_back(std::move(key), value());
                    const std::size_t count = memberStack.size() - base;
                    if (ordered && count > 1 &&
                        !(memberStack[base + count - 2].first < memberStack.back().first))
                        ordered = false;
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
        Object result;
        const auto first = memberStack.begin() + std::ptrdiff_t(base);
        if (ordered)
            result.members.assign(std::make_move_iterator(first), std::make_move_iterator(memberStack.end()));
        else
            takeSorted(result.members, base);
        memberStack.resize(base);
        return result;
    }

    static std::uint64_t keyPrefix(const std::string& key)
    {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
        std::uint64_t prefix = 0;
        for (unsigned char byte : bytes)
            prefix = prefix << 8 | byte;
        return prefix;
    }

    // Text written by us is already in key order; anything else is put in order here. Only indices are
    // sorted, so no member moves more than once, into its place in the object; of repeated keys the first
    // occurrence stays.
    void takeSorted(std::vector<Object::value_type>& members, std::size_t base)
    {
        const auto count = std::uint32_t(memberStack.size() - base);
        const Object::value_type* stack = memberStack.data() + base;
        // The first eight bytes of each key as a big-endian number (zero after a short key's end) order most
        // keys with one integer comparison; only keys that share them are compared whole.
        std::vector<std::uint64_t>& prefixes = scratch.prefixes;
        prefixes.resize(count);
        for (std::uint32_t i = 0; i < count; ++i)
            prefixes[i] = keyPrefix(stack[i].first);
        const std::uint64_t* prefix = prefixes.data();
        auto before = [stack, prefix](std::uint32_t a, std::uint32_t b)
        {
            if (prefix[a] != prefix[b])
                return prefix[a] < prefix[b];
            const int order = stack[a].first.compare(stack[b].first);
            return order < 0 || (order == 0 && a < b);
        };
        std::vector<std::uint32_t>& order = scratch.order;
        order.resize(count);
        for (std::uint32_t i = 0; i < count; ++i)
            order[i] = i;
        if (count <= 16)
        {
            // Objects are mostly small: an insertion sort beats the library's set-up.
            for (std::uint32_t i = 1; i < count; ++i)
            {
                const std::uint32_t index = order[i];
                std::uint32_t j = i;
                for (; j > 0 && before(index, order[j - 1]); --j)
                    order[j] = order[j - 1];
                order[j] = index;
            }
        }
        else
        {
            std::sort(order.begin(), order.end(), before);
        }
        members.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            auto& member = memberStack[base + order[i]];
            if (i > 0 && member.first == members.back().first)
                continue;
            members.push_back(std::move(member));
        }
    }

    const char* begin;
    const char* cur;
    const char* end;
    int depth = 0;
    std::vector<Value>& elementStack = scratch.elements;
    std::vector<Object::value_type>& memberStack = scratch.members;

    // Kept per thread so that parsing many small messages does not grow fresh stacks each time; emptied
    // after each document, and released when a huge one made them large.
    struct Scratch
    {
        std::vector<Value> elements;
        std::vector<Object::value_type> members;
        std::vector<std::uint32_t> order;
        std::vector<std::uint64_t> prefixes;
        // Element counts of long arrays found while counting ahead, by their opening bracket.
        std::unordered_map<const char*, std::size_t> counted;
    };
    static thread_local Scratch scratch;

    struct ScratchReset
    {
        ~ScratchReset()
        {
            // Up to about a megabyte each is kept: a catalogue-sized document then parses without
            // growing the stacks again, and an array long enough to pass them never reaches them.
            constexpr std::size_t keepBytes = 1 << 20;
            scratch.elements.clear();
            scratch.members.clear();
            scratch.counted.clear();
            if (scratch.order.capacity() * sizeof(std::uint32_t) > keepBytes)
                std::vector<std::uint32_t>().swap(scratch.order);
            if (scratch.prefixes.capacity() * sizeof(std::uint64_t) > keepBytes)
                std::vector<std::uint64_t>().swap(scratch.prefixes);
            if (scratch.elements.capacity() * sizeof(Value) > keepBytes)
                std::vector<Value>().swap(scratch.elements);
            if (scratch.members.capacity() * sizeof(Object::value_type) > keepBytes)
                std::vector<Object::value_type>().swap(scratch.members);
        }
    };
};

thread_local Reader::Scratch Reader::scratch;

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

// Appends through a raw cursor into a buffer of its own, which starts on the stack and grows with realloc
// (large blocks move by remapping pages, neither copied nor cleared); finish() hands the text to the output
// string in one piece, so the string is allocated once, at its exact size.
class Sink
{
public:
    Sink() = default;
    ~Sink()
    {
        if (data != local)
            std::free(data);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Room for at least n more bytes; write them at the returned cursor, then advance.
    char* room(std::size_t n)
    {
        if (capacity - written < n) [[unlikely]]
            grow(n);
        return data + written;
    }
    void advance(char* cursor) { written = std::size_t(cursor - data); }

    void put(char c)
    {
        room(1)[0] = c;
        ++written;
    }
    void put(std::string_view text)
    {
        std::memcpy(room(text.size()), text.data(), text.size());
        written += text.size();
    }
    void spaces(std::size_t n)
    {
        std::memset(room(n), ' ', n);
        written += n;
    }

    void finish(std::string& out) const { out.append(data, written); }

private:
    [[gnu::noinline]] void grow(std::size_t n)
    {
        const std::size_t wanted = std::max(written + n, capacity * 2);
        char* grown = nullptr;
        if (data == local)
        {
            grown = static_cast<char*>(std::malloc(wanted));
            if (grown)
                std::memcpy(grown, local, written);
        }
        else
        {
            grown = static_cast<char*>(std::realloc(data, wanted));
        }
        if (!grown)
            throw std::bad_alloc();
        data = grown;
        capacity = wanted;
    }

    char local[512];
    char* data = local;
    std::size_t capacity = sizeof local;
    std::size_t written = 0;
};

// Copies the bytes of [p, end) that need no escape to the cursor and returns where the copy stopped. The
// output must have room for the whole range plus 16 bytes: whole blocks are stored before they are checked.
inline const char* copyPlain(const char* p, const char* end, char*& cursor)
{
#ifdef __SSE2__
    if (end - p >= 16)
    {
        for (; end - p >= 16; p += 16, cursor += 16)
        {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor), block);
            if (const unsigned mask = escapeMask(block))
            {
                const int stop = std::countr_zero(mask);
                cursor += stop;
                return p + stop;
            }
        }
        if (p == end)
            return p;
        // The last partial block is read as the final 16 bytes of the range; the bytes before p in it were
        // checked already and are stored again unchanged.
        const int behind = int(16 - (end - p));
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor - behind), block);
        const unsigned mask = escapeMask(block) >> behind;
        const std::ptrdiff_t stop = mask ? std::countr_zero(mask) : end - p;
        cursor += stop;
        return p + stop;
    }
#endif
    if (end - p >= 8)
    {
        // Keys and short values: two overlapping words cover the whole range.
        const std::size_t length = std::size_t(end - p);
        const std::uint64_t head = loadWord(p);
        const std::uint64_t tail = loadWord(end - 8);
        if (length <= 16 && escapeBytes(head) == 0 && escapeBytes(tail) == 0)
        {
            std::memcpy(cursor, &head, 8);
            std::memcpy(cursor + length - 8, &tail, 8);
            cursor += length;
            return end;
        }
    }
    while (p != end && plainByte(*p))
        *cursor++ = *p++;
    return p;
}

void writeString(Sink& sink, std::string_view s)
{
    const char* p = s.data();
    const char* end = p + s.size();
    char* cursor = sink.room(s.size() + 18);
    *cursor++ = '"';
    p = copyPlain(p, end, cursor);
    if (p == end)
    {
        *cursor++ = '"';
        sink.advance(cursor);
        return;
    }
    sink.advance(cursor);
    while (p != end)
    {
        const char* run = p;
        p = findEscape(p, end);
        // The run, plus room for one escape and the closing quote.
        char* cursor = sink.room(std::size_t(p - run) + 8);
        std::memcpy(cursor, run, std::size_t(p - run));
        cursor += p - run;
        if (p != end && std::uint8_t(*p) >= 0x80)
        {
            // Peers read the text as UTF-8: a sequence that is not becomes U+FFFD.
            const int length = utf8SequenceLength(p, end);
            if (length > 0)
            {
                std::memcpy(cursor, p, std::size_t(length));
                cursor += length;
                p += length;
            }
            else
            {
                std::memcpy(cursor, "\xEF\xBF\xBD", 3);
                cursor += 3;
                p -= length;
            }
        }
        else if (p != end)
        {
            const auto byte = std::uint8_t(*p++);
            *cursor++ = '\\';
            switch (byte)
            {
            case '"':
            case '\\':
                *cursor++ = char(byte);
                break;
            case '\b':
                *cursor++ = 'b';
                break;
            case '\t':
                *cursor++ = 't';
                break;
            case '\n':
                *cursor++ = 'n';
                break;
            case '\f':
                *cursor++ = 'f';
                break;
            case '\r':
                *cursor++ = 'r';
                break;
            default:
            {
                static constexpr char hex[] = "0123456789abcdef";
                const char escape[] = {'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
                std::memcpy(cursor, escape, sizeof escape);
                cursor += sizeof escape;
            }
            }
        }
        sink.advance(cursor);
    }
    sink.put('"');
}

bool wellFormedUtf8(std::string_view text)
{
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p != end;)
    {
        if (std::uint8_t(*p) < 0x80)
        {
            ++p;
            continue;
        }
        const int length = utf8SequenceLength(p, end);
        if (length < 0)
            return false;
        p += length;
    }
    return true;
}

std::string replaceIllFormedUtf8(std::string_view text)
{
    std::string out;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p != end;)
    {
        const int length = std::uint8_t(*p) < 0x80 ? 1 : utf8SequenceLength(p, end);
        if (length > 0)
            out.append(p, std::size_t(length));
        else
            out += "\xEF\xBF\xBD";
        p += length > 0 ? length : -length;
    }
    return out;
}

// An object's keys as the writer puts them, when some hold ill-formed UTF-8: each such sequence becomes
// U+FFFD, which changes their order, and keys that become one text keep only the first. Ordered by that
// text, the written object reads back to the same keys in the same order.
std::vector<std::pair<std::string, const Value*>> keysAsWritten(const Object& members)
{
    std::vector<std::pair<std::string, const Value*>> keys;
    keys.reserve(members.size());
    for (const auto& [key, content] : members)
        keys.emplace_back(replaceIllFormedUtf8(key), &content);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               keys.end());
    return keys;
}

void writeInteger(Sink& sink, std::int64_t i)
{
    char* cursor = sink.room(24);
    sink.advance(std::to_chars(cursor, cursor + 24, i).ptr);
}

void writeDouble(Sink& sink, double d)
{
    if (!std::isfinite(d))
    {
        sink.put("null");
        return;
    }
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    {
        writeInteger(sink, std::int64_t(d));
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
            sink.put(std::string_view(buffer, std::size_t(result.ptr - buffer)));
            return;
        }
    }
}

void newline(Sink& sink, int indent, int depth)
{
    sink.put('\n');
    sink.spaces(std::size_t(indent) * std::size_t(depth));
}

void write(Sink& sink, const Value& value, int indent, int depth)
{
    switch (value.kind())
    {
    case Value::Kind::Null:
        sink.put("null");
        return;
    case Value::Kind::Bool:
        sink.put(value.asBool() ? std::string_view("true") : std::string_view("false"));
        return;
    case Value::Kind::Integer:
        writeInteger(sink, value.asInt64());
        return;
    case Value::Kind::Double:
        writeDouble(sink, value.asDouble());
        return;
    case Value::Kind::String:
        writeString(sink, value.asString());
        return;
    case Value::Kind::Array:
    {
        const Array& elements = value.asArray();
        sink.put('[');
        bool first = true;
        for (const Value& element : elements)
        {
            if (!first)
                sink.put(',');
            first = false;
            if (indent > 0)
                newline(sink, indent, depth + 1);
            write(sink, element, indent, depth + 1);
        }
        if (indent > 0 && !elements.empty())
            newline(sink, indent, depth);
        sink.put(']');
        return;
    }
    case Value::Kind::Object:
    {
        const Object& members = value.asObject();
        sink.put('{');
        bool first = true;
        auto member = [&](const std::string& key, const Value& content)
        {
            if (!first)
                sink.put(',');
            first = false;
            if (indent > 0)
                newline(sink, indent, depth + 1);
            writeString(sink, key);
            sink.put(indent > 0 ? std::string_view(": ") : std::string_view(":"));
            write(sink, content, indent, depth + 1);
        };
        if (std::all_of(members.begin(), members.end(),
                        [](const auto& m) { return wellFormedUtf8(m.first); }))
            for (const auto& [key, content] : members)
                member(key, content);
        else
            for (const auto& [key, content] : keysAsWritten(members))
                member(key, *content);
        if (indent > 0 && !members.empty())
            newline(sink, indent, depth);
        sink.put('}');
        return;
    }
    }
}

} // namespace

void writeValue(std::string& out, const Value& value, int indent, int depth)
{
    Sink sink;
    write(sink, value, indent, depth);
    sink.finish(out);
}

std::string stringify(const Value& value, int indent)
{
    std::string out;
    writeValue(out, value, indent, 0);
    return out;
}

} // namespace Quor::Json
