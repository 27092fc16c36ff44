/*
 * Checks the text formatting against literal results, and against {fmt} itself where the wanted
 * text depends on the library or on an address. Most tests fill a table of cases and compare in a
 * loop, so one failing row does not hide the others. The float tests pair chosen values with a
 * broad sweep of bit patterns, and a byte hash is checked at the end.
 */
#include "kesp/core/format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kesp/core/hash.h"

namespace
{
using kesp::Strings::format;

TEST(Format, FormatsEveryArgumentKind)
{
    const std::string owned = "owned";
    const std::string_view viewed = "viewed";
    int value = 0;
    // The rows also pin the conversions: a signed char prints as the number -1, not as a
    // character, and 0.1f stays a float, since widened to double it would print as
    // 0.10000000149011612.
    struct Case
    {
        std::string got;
        std::string want;
    } cases[] = {
        {format("{} {}", true, false), "true false"},
        {format("[{}]", 'x'), "[x]"},
        {format("{} {} {}", static_cast<short>(-3), -4000000000LL, static_cast<signed char>(-1)),
         "-3 -4000000000 -1"},
        {format("{} {}", 42u, std::numeric_limits<std::uint64_t>::max()), "42 18446744073709551615"},
        {format("{}", 0.1f), "0.1"},
        {format("{:.9g}", 0.1f), "0.100000001"},
        {format("{:.{}g}", 3.14159265, 3), "3.14"},
        {format("{} {} {}", owned, viewed, "literal"), "owned viewed literal"},
        {format("{1}{0}", "a", "b"), "ba"},
        {format("{:>5}|{:<3}|", 7, "x"), "    7|x  |"},
        {format("{}", static_cast<const void*>(nullptr)), "0x0"},
        {format("no arguments {{}}"), "no arguments {}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
    // The address differs from run to run, so the wanted text comes from {fmt}.
    EXPECT_EQ(format("{}", &value), fmt::format("{}", static_cast<const void*>(&value)));
}

TEST(Format, BadPatternGivesTheFallbackText)
{
    // Asks {fmt} for its own message, so the test does not depend on the wording of the library's
    // errors.
    auto fmtMessage = [](auto&&... args) -> std::string
    {
        try
        {
            (void)fmt::vformat(args...);
        }
        catch (const fmt::format_error& error)
        {
            return error.what();
        }
        return "no error";
    };
    const std::string text = "text";
    struct Case
    {
        std::string got;
        std::string pattern;
        std::string message;
    } cases[] = {
        {format("{} and {}", 1), "{} and {}", fmtMessage("{} and {}", fmt::make_format_args(1))},
        {format("{:.3f}", text), "{:.3f}", fmtMessage("{:.3f}", fmt::make_format_args(text))},
        {format("unmatched {", 1), "unmatched {", fmtMessage("unmatched {", fmt::make_format_args(1))},
        {format("{5}", 1), "{5}", fmtMessage("{5}", fmt::make_format_args(1))},
    };
    for (const auto& c : cases)
    {
        // Guards the table itself: a pattern that {fmt} accepts would prove nothing about the
        // fallback.
        EXPECT_NE(c.message, "no error") << c.pattern;
        EXPECT_EQ(c.got, "[format error: " + c.message + "] " + c.pattern);
    }
}

TEST(Format, ManyArgumentsBeyondTheInlineBuffer)
{
    // 40 arguments exceed the 16 inline slots, so the heap buffer is used. Each element holds the
    // widened value of i, not a reference to the loop variable.
    std::vector<kesp::Strings::FormatArg> args;
    std::string pattern, want;
    for (int i = 0; i < 40; ++i)
    {
        args.emplace_back(i);
        pattern += "{},";
        want += std::to_string(i) + ",";
    }
    EXPECT_EQ(format(pattern, args.data(), args.size()), want);
}

TEST(Format, ConcatJoinsTextsWithNothingBetween)
{
    const std::string s = "s";
    EXPECT_EQ(kesp::Strings::concat("a", s, 1, '-', 2.5, true, std::string_view("v")), "as1-2.5truev");
    // An empty pack appends nothing and leaves the string empty.
    EXPECT_EQ(kesp::Strings::concat(), "");
}

TEST(FloatToString, ShortestTextThatReadsBack)
{
    const float pi = 3.14159265358979f;
    struct Case
    {
        float value;
        // 16777216 needs eight digits: six read back as 16777200 and seven as 16777220.
        const char* want;
    } cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1"},
        {16777216.0f, "16777216"},
        {1e-10f, "1e-10"},
        {0.3f, "0.3"},
        {pi, "3.1415927"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kesp::Strings::floatToString(c.value), c.want) << c.want;
}

TEST(FloatToString, EveryFiniteFloatReadsBackExactly)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int i = 0; i < 20000; ++i)
    {
        // Random bits rather than random values spread the samples over the whole exponent range,
        // including very small numbers. Infinities and NaNs are skipped, as NaN would fail the
        // equality even with correct text.
        std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const std::string text = kesp::Strings::floatToString(value);
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    }
}

TEST(HashBytes, PublishedFnv1aVectors)
{
    // The wanted values are written out instead of computed, so a change to the hash's constants
    // or byte order shows up here.
    struct Case
    {
        std::string_view bytes;
        std::uint64_t want;
    } cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"abc", 0xe71fa2190541574bULL},
        {"foobar", 0x85944171f73967e8ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kesp::hashBytes(c.bytes.data(), c.bytes.size()), c.want) << c.bytes;
}
} // namespace
