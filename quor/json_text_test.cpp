/*
 * Checks JSON reading and writing through parse, parseOrNull, stringify and writeValue. Most tests
 * run a table of inputs against an exact value, text or error message, so wording, byte positions
 * and key order are part of what is fixed here. Others build text next to an expected Value, or
 * feed written text back through the parser and require the same text again. The tests share
 * parseErrorOf, which turns a refusal into a string. The locale test alone changes process-wide
 * state, and it puts that state back before it ends.
 */
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <unistd.h>

using namespace Quor::Json;
using namespace std::string_literals;

namespace
{

// Accepted text gives "(parsed)", which matches no expected message, so a case that should have
// been refused fails its comparison. Just ParseError is caught; another exception type escapes and
// fails the calling test.
std::string parseErrorOf(std::string_view text)
{
    try
    {
        parse(text);
    }
    catch (const ParseError& e)
    {
        return e.what();
    }
    return "(parsed)";
}

} // namespace

TEST(JsonReader, EveryErrorNamesItsReasonAndPosition)
{
    struct Case
    {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "JSON parse error at position 0: unexpected end of input"},
        {"  // note\n", "JSON parse error at position 10: unexpected end of input"},
        {"  //12345", "JSON parse error at position 9: unexpected end of input"},
        {"[1,]", "JSON parse error at position 3: unexpected character ']'"},
        {"  @", "JSON parse error at position 2: unexpected character '@'"},
        {"{\"a\":1,}", "JSON parse error at position 7: expected '\"' but got '}'"},
        {"{\"a\" 1}", "JSON parse error at position 5: expected ':' but got '1'"},
        {"{\"a\":1", "JSON parse error at position 6: expected '}' but reached end of input"},
        {"[1 2]", "JSON parse error at position 3: expected ']' but got '2'"},
        {"[1", "JSON parse error at position 2: expected ']' but reached end of input"},
        {"01", "JSON parse error at position 1: unexpected trailing content"},
        {"[01]", "JSON parse error at position 2: expected ']' but got '1'"},
        {"tru", "JSON parse error at position 0: expected 'true'"},
        {"[fals]", "JSON parse error at position 1: expected 'false'"},
        {"nul", "JSON parse error at position 0: expected 'null'"},
        {"-", "JSON parse error at position 1: unexpected end of number"},
        {"-a", "JSON parse error at position 1: invalid number"},
        {"1.", "JSON parse error at position 2: expected digit after decimal point"},
        {"1.e5", "JSON parse error at position 2: expected digit after decimal point"},
        {"1e+", "JSON parse error at position 3: expected digit in exponent"},
        {"1Ex", "JSON parse error at position 2: expected digit in exponent"},
        {"\"abc", "JSON parse error at position 4: expected '\"' but reached end of input"},
        {"\"ab\\", "JSON parse error at position 4: unexpected end of string escape"},
        {"\"a\\x\"", "JSON parse error at position 3: invalid escape character 'x'"},
        {"\"\\u12\"", "JSON parse error at position 3: unexpected end of unicode escape"},
        {"\"\\u12g4\"", "JSON parse error at position 7: invalid unicode escape"},
        {"\"\\uDE00\"", "JSON parse error at position 7: unpaired low surrogate in unicode escape"},
        {"\"\\uD83Dx\"",
         "JSON parse error at position 7: expected a low surrogate escape after a high surrogate"},
        {"\"\\uD83D\\u0041\"",
         "JSON parse error at position 13: expected a low surrogate after a high surrogate"},
        {"1 /* open", "JSON parse error at position 2: unterminated block comment"},
        {"1 /*/", "JSON parse error at position 2: unterminated block comment"},
        {"1 /x", "JSON parse error at position 2: unexpected character '/'"},
        {"1 /", "JSON parse error at position 2: unexpected character '/'"},
        {"{} x", "JSON parse error at position 3: unexpected trailing content"},
        {std::string(513, '[') + std::string(513, ']'), "JSON parse error at position 512: nesting too deep"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseErrorOf(c.text), c.error) << c.text;
}

TEST(JsonReader, ParseErrorCarriesPositionAndReason)
{
    try
    {
        parse("[1,]");
        FAIL();
    }
    catch (const Error& e)
    {
        // Caught as the base Error on purpose: the cast shows that callers who handle just Error
        // still receive the full ParseError, with its position and its reason as separate values.
        auto* parseError = dynamic_cast<const ParseError*>(&e);
        ASSERT_NE(parseError, nullptr);
        EXPECT_EQ(parseError->position(), 3u);
        EXPECT_EQ(parseError->reason(), "unexpected character ']'");
    }
    // parseOrNull reports bad input as a default Value, the one the writer prints as null, instead
    // of throwing.
    EXPECT_EQ(parseOrNull("[1,]"), Value());
    EXPECT_EQ(parseOrNull("[1]"), Value(Array{1}));
}

TEST(JsonReader, NestingUpToTheLimitIsRead)
{
    // 512 levels pass here and 513 fail in the error table above, which together pin the limit to
    // the exact level.
    const std::string deepest = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(parse(deepest).isArray());
    // The limit counts open brackets, not all brackets ever seen.
    std::string wide = "[";
    // Each element opens two brackets and closes both, so 2001 are opened in all while at most
    // three are open at once. A reader that did not lower its depth on closing would refuse this
    // text.
    for (int i = 0; i < 1000; ++i)
        wide += "{\"a\":[]},";
    // The final 0 follows the last comma, since a trailing comma is an error, and it brings the
    // count to 1001.
    wide += "0]";
    EXPECT_EQ(parse(wide).asArray().size(), 1001u);
}

TEST(JsonReader, NumbersTakeTheIntegerKindWhenTheyFit)
{
    struct Case
    {
        std::string text;
        Value value;
    };
    // The first two rows are the ends of the 64-bit signed range and stay integers. One step
    // beyond either end falls back to the nearest double, so -9223372036854775809 reads as
    // -9223372036854775808.0. A fraction or an exponent makes a double even when the value is
    // whole, as with 1.0 and 1E2. Magnitudes too large become infinity and those too small become
    // zero; neither is an error.
    const Case cases[] = {
        {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Value(9223372036854775808.0)},
        {"-9223372036854775809", Value(-9223372036854775808.0)},
        {"123456789012345678901234", Value(1.2345678901234568e23)},
        {"1.0", Value(1.0)},
        {"-0", Value(0)},
        {"-0.0", Value(-0.0)},
        {"1E2", Value(100.0)},
        {"2.5e-3", Value(0.0025)},
        {"1e999", Value(HUGE_VAL)},
        {"-1e999", Value(-HUGE_VAL)},
        {"1e-999", Value(0.0)},
    };
    for (const auto& c : cases)
    {
        const Value v = parse(c.text);
        // The kind is compared on its own so that the integer or double choice is checked whatever
        // value equality makes of 1 and 1.0.
        EXPECT_EQ(v.kind(), c.value.kind()) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepRawBytes)
{
    struct Case
    {
        std::string text;
        std::string value;
    };
    // A surrogate pair joins into one code point: D83D gives 0x3D and DE00 gives 0x200, so 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. The s suffix keeps the zero byte in
    // the expected value, where a plain literal would end. The last two rows show that raw tabs,
    // newlines and bytes that are not UTF-8 pass through the reader unchanged.
    const Case cases[] = {
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("a\u0000b")", "a\0b"s},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"tab\there\nline\"", "tab\there\nline"},
        {"\"\xFF\xFE\"", "\xFF\xFE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), Value(c.value)) << c.text;
}

TEST(JsonReader, CommentsAndWhitespaceAroundTokens)
{
    const Value v = parse("/* head */ {\n\t\"a\" // why\n : [1 /**/, 2\r], \"b\":true} // tail");
    EXPECT_EQ(v, Value(Object{{"a", Array{1, 2}}, {"b", true}}));
    // A carriage return alone ends a line comment. Were it not so, the comment would swallow the 1
    // and the text would hold no value.
    EXPECT_EQ(parse("//x\r1"), Value(1));
}

TEST(JsonReader, RepeatedKeysKeepTheFirstAndKeysComeOutSorted)
{
    EXPECT_EQ(parse(R"({"a":1,"a":2})"), Value(Object{{"a", 1}}));
    const Value v = parse(R"({"b":1,"a":2,"b":3,"B":4,"a":5})");
    // Order is by byte value, so "B" (0x42) comes before "a" (0x61).
    EXPECT_EQ(stringify(v), R"({"B":4,"a":2,"b":1})");
}

TEST(JsonReader, ObjectsInAnyKeyOrderComeOutSortedWithTheFirstOfRepeatedKeys)
{
    // Written backwards, then every key again: small objects and ones well past a handful of members.
    for (int count : {2, 16, 17, 300})
    {
        SCOPED_TRACE(count);
        std::string text = "{";
        Object expected;
        // The second pass repeats each key with -1. Any -1 in the result means that a later
        // duplicate replaced the first value.
        for (int pass = 0; pass < 2; ++pass)
        {
            for (int i = count - 1; i >= 0; --i)
            {
                std::string key = "k";
                key += std::to_string(i);
                const int value = pass == 0 ? i : -1;
                text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
                // try_emplace leaves an existing key alone, which is the rule the reader must
                // follow, so the second pass changes nothing in the expected object.
                expected.try_emplace(key, value);
            }
        }
        text += "}";
        const Value v = parse(text);
        EXPECT_EQ(v, Value(expected));
        // ASSERT rather than EXPECT, because at() on the next line has no key to find if the
        // object came out empty.
        ASSERT_EQ(v.asObject().size(), std::size_t(count));
        EXPECT_EQ(v.asObject().at("k0"), Value(0));
    }
}

// Keys that share their first bytes, end inside them, hold zero bytes or bytes of 0x80 and above: written in
// several orders, they come out in plain byte order, and the first of a repeated key stays.
TEST(JsonReader, KeysSharingTheirFirstBytesComeOutInByteOrder)
{
    // Lengths are given where a key holds a zero byte, since a plain literal would stop there. The
    // set targets comparisons made on a fixed number of leading bytes: "abcdefgh" and the same key
    // plus a zero byte tie if short keys are padded with zeros, and the two long z keys differ
    // only in their thirteenth byte.
    const std::vector<std::string> keys = {
        "",          "a",          std::string("a\0", 2), std::string("a\0b", 3), "abcdefgh",
        "abcdefgg",  "abcdefghi",  "abcdefgha",           std::string("abcdefgh\0", 9),
        "B",         "\xC3\xA9",   "\x7F",                "zzzzzzzzzzzz1",        "zzzzzzzzzzzz0",
    };
    // Writes a key as a JSON string. Only zero bytes need escaping, as no key holds a quote or a
    // backslash; the other bytes go in raw and the reader keeps them.
    auto escaped = [](const std::string& key)
    {
        std::string text = "\"";
        for (char c : key)
            text += c == 0 ? std::string("\\u0000") : std::string(1, c);
        return text + "\"";
    };
    std::vector<std::string> sorted = keys;
    // std::string compares its characters as unsigned bytes, so the key starting with 0xC3 sorts
    // last, after the z keys.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t rotation = 0; rotation < keys.size(); rotation += 3)
    {
        SCOPED_TRACE(rotation);
        std::string text = "{";
        for (int pass = 0; pass < 2; ++pass)
        {
            for (std::size_t i = 0; i < keys.size(); ++i)
            {
                // Walks the keys backwards from a shifted start, wrapping around. With 14 keys and
                // rotation 3 the indexes run 2, 1, 0, 13, 12 and so on. Adding the rotation after
                // the subtraction keeps the unsigned value from going below zero, as i is at most
                // 13.
                const std::size_t at = (keys.size() - 1 - i + rotation) % keys.size();
                text += (text.size() > 1 ? "," : "") + escaped(keys[at]) + ":" +
                        std::to_string(pass == 0 ? int(at) : -1);
            }
        }
        text += "}";
        const Value object = parse(text);
        std::vector<std::string> read;
        for (const auto& [key, value] : object.asObject())
        {
            read.push_back(key);
            // A key's value in the first pass was its index in keys, so looking that index up
            // again proves both that the value stayed with its key and that the -1 of the second
            // pass was dropped.
            const auto at = std::find(keys.begin(), keys.end(), key) - keys.begin();
            EXPECT_EQ(value, Value(int(at)));
        }
        EXPECT_EQ(read, sorted);
    }
}

TEST(JsonReader, LongArraysReadWholeWhateverTheirElementsHold)
{
    // Elements whose text holds commas and brackets inside strings and comments, and nested containers,
    // around the length at which an array is counted ahead.
    struct Element
    {
        std::string text;
        Value value;
    };
    // Each text hides a comma or bracket where it does not separate elements: in a string, after
    // an escaped quote, in a nested container or in a comment. Counting commas without following
    // the syntax would give the wrong number. The newline in the last row ends its comment, so
    // null is still read.
    const std::vector<Element> kinds = {
        {"7", 7},
        {R"("a,]}b")", "a,]}b"},
        {R"("q\",[")", "q\",["},
        {"[1,[2,3]]", Array{1, Array{2, 3}}},
        {R"({"x":[",",{}]})", Object{{"x", Array{",", Object{}}}}},
        {"/* ,] */ true", true},
        {"// ,]\nnull", nullptr},
    };
    for (std::size_t length : {8191u, 8192u, 8193u, 20000u})
    {
        SCOPED_TRACE(length);
        std::string text = "[";
        Array expected;
        for (std::size_t i = 0; i < length; ++i)
        {
            // Cycling through the kinds spreads the awkward texts over the whole array, not just
            // one end.
            const Element& element = kinds[i % kinds.size()];
            text += (i ? "," : "") + element.text;
            expected.push_back(element.value);
        }
        text += "]";
        EXPECT_EQ(parse(text), Value(expected));
        // The same array nested in another long one, and followed by a sibling.
        EXPECT_EQ(parse("[" + text + ",0," + text + "]"), Value(Array{expected, 0, expected}));
    }
}

// Long arrays nested in long arrays cost about what the same bytes cost as one flat array: no part of the
// text is read again for every level it is nested in.
TEST(JsonReader, NestedLongArraysReadInTimeLinearInTheirLength)
{
    // Stays below the depth limit of 512, so the nested text is accepted.
    constexpr int levels = 500;
    constexpr int perLevel = 8192;
    std::string ones;
    for (int i = 0; i < perLevel; ++i)
        ones += "1,";
    std::string nested;
    for (int level = 0; level < levels; ++level)
        nested += "[" + ones;
    // Each level is 8192 ones followed by the next level as its last element; the innermost level
    // ends in a plain 1 instead. That makes 8193 elements on each level.
    nested += "1" + std::string(levels, ']');
    std::string flat = "[";
    for (int level = 0; level < levels; ++level)
        flat += ones;
    // The nested text has 499 more opening and 499 more closing brackets than the flat one. Spaces
    // make up for these 998 bytes, so both parses cover the same length.
    flat += "1" + std::string(2 * (levels - 1), ' ') + "]";
    ASSERT_EQ(flat.size(), nested.size());

    // Takes the best of three runs, which drops delays caused by other work on the machine. The
    // clock is read before the value is destroyed, so freeing the tree is not counted.
    auto fastest = [](const std::string& text)
    {
        auto best = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 3; ++run)
        {
            const auto start = std::chrono::steady_clock::now();
            const Value value = parse(text);
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(value.isArray());
        }
        return best;
    };
    const auto flatTime = fastest(flat);
    const auto nestedTime = fastest(nested);
    // Generous: re-reading each level's rest made the nested text about thirty times slower.
    EXPECT_LT(nestedTime, 6 * flatTime + std::chrono::milliseconds(50))
        << std::chrono::duration_cast<std::chrono::milliseconds>(nestedTime).count() << " ms nested, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(flatTime).count() << " ms flat";

    // Timing alone would not notice a wrong tree, so the nested text is parsed once more and
    // walked down level by level.
    Value value = parse(nested);
    for (int level = 0; level < levels - 1; ++level)
    {
        ASSERT_EQ(value.asArray().size(), size_t(perLevel + 1)) << "level " << level;
        // The inner array is moved to a local first because it lives inside value. Assigning it
        // straight to value would overwrite the container that owns the source.
        Value inner = std::move(value.asArray().back());
        value = std::move(inner);
    }
}

TEST(JsonReader, LongArraysReportErrorsWhereShortOnesDo)
{
    // 10000 elements, above the lengths around 8192 tried earlier, so the errors arise while a
    // long array is being read.
    std::string elements = "0";
    for (int i = 1; i < 10000; ++i)
        elements += ",0";
    struct Case
    {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[" + elements + ",]", "unexpected character ']'"},
        {"[" + elements, "expected ']' but reached end of input"},
        {"[" + elements + ",\"open", "expected '\"' but reached end of input"},
        {"[" + elements + ",/* open", "unterminated block comment"},
        {"[" + elements + "}", "expected ']' but got '}'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        // Looks for the reason only, since the offset differs from case to case. An accepted text
        // yields "(parsed)", which contains none of the reasons.
        EXPECT_NE(parseErrorOf(c.text).find(c.error), std::string::npos) << parseErrorOf(c.text);
    }
}

TEST(JsonReader, LiteralsNeedNoSeparatorButTheNextReaderJudges)
{
    // A literal ends after its last letter without looking at what follows. In "truex" the check
    // for trailing content then rejects the x at 4, and in "[nullx]" the array does so at 5.
    EXPECT_EQ(parse("[true,false,null]"), Value(Array{true, false, nullptr}));
    EXPECT_EQ(parseErrorOf("truex"), "JSON parse error at position 4: unexpected trailing content");
    EXPECT_EQ(parseErrorOf("[nullx]"), "JSON parse error at position 5: expected ']' but got 'x'");
}

TEST(JsonWriter, ScalarsAndDoubles)
{
    struct Case
    {
        Value value;
        std::string text;
    };
    // Whole doubles inside the 64-bit signed range are written as integers, so 3.0 gives 3, -0.0
    // gives 0, and -9223372036854775808.0 keeps all its digits. Its positive counterpart is one
    // past the range and takes the exponent form. NaN and the infinities become null, as JSON has
    // no number for them.
    const Case cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(0.1), "0.1"},
        {Value(1e21), "1e+21"},
        {Value(1e300), "1e+300"},
        {Value(1.5e-7), "1.5e-07"},
        {Value(3.0), "3"},
        {Value(-0.0), "0"},
        {Value(-9223372036854775808.0), "-9223372036854775808"},
        {Value(9223372036854775808.0), "9.223372036854776e+18"},
        {Value(std::nan("")), "null"},
        {Value(HUGE_VAL), "null"},
        {Value(-HUGE_VAL), "null"},
        {Value(1.0 / 3.0), "0.3333333333333333"},  // needs 16 digits
        {Value(0.1 + 0.2), "0.30000000000000004"}, // needs 17
        {Value(2.5), "2.5"},
        {Value(123456.789), "123456.789"},
        {Value(5e-324), "4.94065645841247e-324"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringify(c.value), c.text);
}

TEST(JsonWriter, DoublesMatchTheShortestOfThePrintfPrecisions)
{
    // The text must be what "%.15g", "%.16g" or "%.17g" gives, the first that reads back exactly.
    std::vector<double> samples = {0.1,
                                   1.0 / 3,
                                   2.0 / 3,
                                   1e-5,
                                   1.25e-10,
                                   6.02214076e23,
                                   299792.458,
                                   M_PI,
                                   M_E,
                                   std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::denorm_min(),
                                   1e22,
                                   123.456e-300};
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        // The random bits are taken as a double as they are, which spreads the samples over very
        // small and very large exponents. Patterns that are infinite or NaN are left out, as the
        // writer turns those into null.
        std::memcpy(&d, &state, sizeof d);
        if (std::isfinite(d))
            samples.push_back(d);
    }
    for (double d : samples)
    {
        if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
            continue; // written as integers
        std::string expected;
        // Seventeen significant digits are enough to bring back any double exactly, so the loop
        // ends with a text that round-trips. snprintf and strtod follow the process locale, so
        // this comparison needs a point as decimal separator; the locale test must restore what it
        // changes.
        for (int precision = 15; precision <= 17; ++precision)
        {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.*g", precision, d);
            expected = buffer;
            if (std::strtod(buffer, nullptr) == d)
                break;
        }
        EXPECT_EQ(stringify(Value(d)), expected);
    }
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlBytes)
{
    struct Case
    {
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"plain/text", R"("plain/text")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x1F\x01"s + '\0', R"("\u001f\u0001\u0000")"},
        {"\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(stringify(Value(c.value)), c.text);
        EXPECT_EQ(parse(c.text), Value(c.value));
    }
}

TEST(JsonWriter, CompactAndIndentedLayouts)
{
    const Value v(Object{{"b", Array{1, 2}}, {"a", Object{}}});
    EXPECT_EQ(stringify(v), R"({"a":{},"b":[1,2]})");
    // A negative indent gives the same compact layout as leaving the argument out.
    EXPECT_EQ(stringify(v, -1), R"({"a":{},"b":[1,2]})");
    EXPECT_EQ(stringify(v, 2), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(stringify(Value(Array{}), 4), "[]");
    EXPECT_EQ(stringify(Value(Array{Array{}, Object{{"k", "v"}}}), 1), "[\n [],"
                                                                       "\n {\n  \"k\": \"v\"\n }\n]");

    std::string out = "x";
    // writeValue appends, so the x already in out stays. The last two arguments are the width 2
    // and the starting level 1: elements sit at level 2, four spaces in, and the closing bracket
    // at level 1, two spaces in. The opening bracket gets no indent of its own.
    writeValue(out, Value(Array{1}), 2, 1);
    EXPECT_EQ(out, "x[\n    1\n  ]");
}

// A real locale whose decimal separator is a comma, compiled into a private folder.
TEST(JsonText, NumbersIgnoreTheProcessLocale)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("quor-locale-" + std::to_string(getpid()));
    // Whatever happens below, later tests get the process's locale, LOCPATH and temporary folder back.
    struct Restore
    {
        std::filesystem::path folder;
        std::string locale = std::setlocale(LC_ALL, nullptr);
        const char* previous = std::getenv("LOCPATH");
        std::optional<std::string> locpath = previous ? std::optional<std::string>(previous) : std::nullopt;
        ~Restore()
        {
            std::setlocale(LC_ALL, locale.c_str());
            if (locpath)
                setenv("LOCPATH", locpath->c_str(), 1);
            else
                unsetenv("LOCPATH");
            // Taking an error code keeps remove_all from throwing on a file system error, which
            // would end the program inside a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } restore{folder};
    std::filesystem::create_directories(folder);
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + (folder / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    const int built = std::system(command.c_str());
    setenv("LOCPATH", folder.c_str(), 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    // localedef or its source data may be absent on a machine. That says nothing about the JSON
    // code, so the test is skipped, not failed.
    if (built != 0 || set == nullptr)
        GTEST_SKIP() << "cannot build a comma locale here";
    // Without a comma as separator the checks below would pass even for code that follows the
    // locale.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    EXPECT_EQ(stringify(Value(2.5)), "2.5");
    EXPECT_EQ(stringify(Value(0.30000000000000004)), "0.30000000000000004");
    EXPECT_EQ(parse("2.5"), Value(2.5));
    EXPECT_EQ(parse("1e999"), Value(HUGE_VAL));
}

// Strings are scanned a word or a block at a time; a special byte must be found wherever it falls in a
// string of any length, and bytes of 0x80 and above (which look negative) must not be mistaken for control
// bytes.
TEST(JsonText, SpecialBytesAreFoundAtEveryOffset)
{
    for (char special : {'"', '\\', '\n', '\x01', '\x1F'})
    {
        for (std::size_t at = 0; at < 20; ++at)
        {
            // A two-byte character before or after the special byte, at every offset.
            std::string value = std::string(at % 2 ? "\xC3\xA9" : "") + std::string(at, 'a') + special +
                                "\xC3\xA9" + std::string(20 - at, 'b');
            const std::string text = stringify(Value(value));
            // A raw control byte in the output means the scan missed it. Quotes and backslashes
            // appear in correct output too, so a missed one shows up only in the round trip on the
            // next line.
            EXPECT_EQ(text.find_first_of(std::string("\n\x01\x1F", 3)), std::string::npos) << text;
            EXPECT_EQ(parse(text), Value(value)) << text;
        }
        // Trying each position in each length up to 40 covers full blocks as well as the shorter
        // remainder at the end of a string.
        for (std::size_t length = 1; length <= 40; ++length)
        {
            for (std::size_t at = 0; at < length; ++at)
            {
                std::string value(length, 'a');
                value[at] = special;
                const std::string text = stringify(Value(value));
                EXPECT_EQ(text.find_first_of(std::string("\n\x01\x1F", 3)), std::string::npos) << text;
                EXPECT_EQ(parse(text), Value(value)) << text;
            }
        }
    }
    for (std::size_t length = 0; length <= 40; ++length)
    {
        const std::string value = std::string(length, 'p') + "\xC3\xA9";
        // With nothing to escape, the output must be the same bytes between quotes, even when the
        // run ends in bytes that are negative as signed char.
        EXPECT_EQ(stringify(Value(value)), "\"" + value + "\"");
    }
}

// Peers read JSON text as UTF-8: whatever bytes a string holds, the writer's text is valid UTF-8, with each
// ill-formed sequence replaced by U+FFFD and every well-formed one kept.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        std::string value;
        std::string written; // between the quotes
    };
    // One replacement stands for the longest start of a valid sequence, and a byte that cannot
    // continue such a start gets its own. E2 82 is a valid start cut short, hence one U+FFFD;
    // after E0 the byte 80 is not allowed, so E0 80 AF gives three. The literal "a\x80" "b" is
    // split because b is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", fffd},
        {"a\x80" "b", "a" + fffd + "b"},                    // a lone continuation byte
        {"\xC3", fffd},                                     // cut at the end
        {"\xC3(", fffd + "("},                              // lead byte without its continuation
        {"\xC0\xAF", fffd + fffd},                          // overlong "/"
        {"\xE0\x80\xAF", fffd + fffd + fffd},               // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},               // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // above U+10FFFF
        {"\xE2\x82", fffd},                                 // a truncated sequence is one replacement
        {"\xF0\x9F\x98" + std::string(30, 'x'), fffd + std::string(30, 'x')}, // found by the word scan
        {std::string(30, 'y') + "\xFE\xC3\xA9", std::string(30, 'y') + fffd + "\xC3\xA9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.written);
        const std::string text = stringify(Value(c.value));
        EXPECT_EQ(text, "\"" + c.written + "\"");
        // Written text reads back and writes again unchanged.
        EXPECT_EQ(stringify(parse(text)), text);
        // Keys go through the same writer.
        EXPECT_EQ(stringify(Value(Object{{c.value, Value(1)}})), "{\"" + c.written + "\":1}");
    }
}

// Keys whose ill-formed bytes the writer replaces come out in the order of the text written for them, and
// of keys that become the same text the first stays: what was written reads back to the same text.
TEST(JsonWriter, KeysAreOrderedByTheTextWrittenForThem)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        Object object;
        std::string written;
    };
    // A std::string on the left makes + join the pieces below. The letter a stands in a literal of
    // its own after a hex escape, which would otherwise absorb it.
    const std::string m = "m";
    // "First" means first in the object's byte order, not in the order listed here. In the first
    // row A6 sorts before F7, so 3 is kept and 2 is dropped when both keys become the same text.
    // In the second row the two keys that end up equal have another key between them, so comparing
    // neighbours before sorting by written text would miss the repeat.
    const Case cases[] = {
        {Object{{m + "\xA6z", Value(1)}, {m + "\xF7" + "a", Value(2)}, {m + "\xA6" + "a", Value(3)}},
         "{\"m" + fffd + "a\":3,\"m" + fffd + "z\":1}"},
        {Object{{"a\xFF", Value(1)}, {"a" + fffd + "\x01", Value(2)}, {"a" + fffd, Value(3)}},
         "{\"a" + fffd + "\":3,\"a" + fffd + "\\u0001\":2}"},
        {Object{{"b", Value(1)}, {"\xC3\xA9", Value(2)}, {"a", Value(3)}},
         "{\"a\":3,\"b\":1,\"\xC3\xA9\":2}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.written);
        for (int indent : {0, 2})
        {
            const std::string text = stringify(Value(c.object), indent);
            if (indent == 0)
            {
                EXPECT_EQ(text, c.written);
            }
            EXPECT_EQ(stringify(parse(text), indent), text);
        }
    }
}

// Inputs the fuzzer once found unstable: each parses or is refused, and what parses is written stably.
TEST(JsonText, FuzzFindingsWriteStably)
{
    const std::filesystem::path folder = KESP_TEST_DATA_DIR "/fuzz";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ++files;
        std::optional<Value> value;
        // ParseError is the one accepted way to refuse a file; any other exception leaves the loop
        // and fails the test.
        try
        {
            value = parse(text);
        }
        catch (const ParseError&)
        {
            continue;
        }
        for (int indent : {0, 2})
        {
            const std::string written = stringify(*value, indent);
            // The first output is the reference, not the file's text, which may hold comments,
            // spacing or unsorted keys that writing does not keep.
            EXPECT_EQ(stringify(parse(written), indent), written);
        }
    }
    // An empty folder would otherwise let the test pass without having checked anything.
    EXPECT_GT(files, 0);
}

TEST(JsonReader, OneLeadingByteOrderMarkIsSkipped)
{
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(parse(bom + R"({"channel":"beta"})"), Value(Object{{"channel", Value("beta")}}));
    EXPECT_EQ(parse(bom + " [1]"), Value(Array{1}));
    EXPECT_EQ(parseOrNull(bom + R"({"a":1})"), Value(Object{{"a", Value(1)}}));
    // Only one, only at the start; positions still count its bytes.
    EXPECT_THROW(parse(bom + bom + "{}"), ParseError);
    EXPECT_THROW(parse(" " + bom + "{}"), ParseError);
    try
    {
        parse(bom + "[1,]");
        FAIL();
    }
    catch (const ParseError& e)
    {
        // The comma error sits at offset 3 of "[1,]", and the three bytes of the mark move it to
        // 6.
        EXPECT_EQ(e.position(), 6u);
    }
    try
    {
        parse(bom);
        FAIL();
    }
    catch (const ParseError& e)
    {
        EXPECT_STREQ(e.what(), "JSON parse error at position 3: unexpected end of input");
    }
}

// Error texts travel in RPC replies and logs as JSON strings; a raw byte of the input would make them
// invalid UTF-8.
TEST(JsonReader, ErrorTextsShowUnprintableBytesAsHex)
{
    struct Case
    {
        std::string text;
        std::string error;
    };
    // Just the single byte at the error position is shown, as \x and two uppercase hex digits,
    // even when it begins a valid character: é is reported as its first byte C3. Printable
    // characters such as x appear as themselves. The third text is pieced together from raw
    // literals around one real E9 byte, which follows the backslash at offset 2.
    const Case cases[] = {
        {"\xC3\xA9", "JSON parse error at position 0: unexpected character '\\xC3'"},
        {"[\xFF]", "JSON parse error at position 1: unexpected character '\\xFF'"},
        {R"("\)" "\xE9" R"(")", "JSON parse error at position 2: invalid escape character '\\xE9'"},
        {"[1\x01]", "JSON parse error at position 2: expected ']' but got '\\x01'"},
        {"[1 x]", "JSON parse error at position 3: expected ']' but got 'x'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        try
        {
            parse(c.text);
            FAIL();
        }
        catch (const ParseError& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}
