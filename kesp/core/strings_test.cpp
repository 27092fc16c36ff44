/*
 * Runs the text helpers through tables of inputs and expected results, with most rows placed at an
 * edge: overlong or cut UTF-8, part limits, misplaced Base64 filler. The UTF-8 tests use similar
 * malformed samples for decoding, checking and repairing, so a change to what counts as one bad
 * sequence should show in several of them. The last test repeats number handling under a locale
 * with a decimal comma.
 */
#include "kesp/core/strings.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kesp/core/format.h"
#include "kesp/testing/comma_locale.h"

namespace
{
using namespace kesp::Strings;

TEST(ToUtf32, DecodesValidSequencesAndReplacesBadOnes)
{
    constexpr wchar_t bad = 0xFFFD;
    struct Case
    {
        // A std::string, not a char pointer, so that a row can hold a zero byte with an explicit
        // length.
        std::string bytes;
        std::wstring want;
    } cases[] = {
        {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {L'A', 0xE9, 0x20AC, 0x1F600}},
        {"", {}},
        {"\xC0\x80", {bad}},              // overlong zero
        {"\xE0\x9F\xBF", {bad}},          // overlong three-byte form of U+07FF
        {"\xF0\x8F\xBF\xBF", {bad}},      // overlong four-byte form of U+FFFF
        {"\xED\xA0\x80", {bad}},          // surrogate
        {"\xF4\x90\x80\x80", {bad}},      // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}}, // the last code point
        {"\xE2\x82", {bad, bad}},         // truncated: the lead, then the stray continuation
        {"\xE2\x82X", {bad, bad, L'X'}},  // broken by a non-continuation byte
        {"\xFF", {bad}},
        {"\x80x", {bad, L'x'}},
        {"\xF8\x88\x80\x80\x80", {bad, bad, bad, bad, bad}},
        {std::string("a\0b", 3), {L'a', 0, L'b'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUtf32(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(DecodeUtf8, KeepsByteOffsetsAndTheCodePointsOfToUtf32)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        // Where each decoded character starts; a gap above 1 shows that several bytes became one
        // character.
        std::vector<int32_t> offsets;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // without the split, the "b" after \xff would become part of the escape.
    const Case cases[] = {
        {"ascii", "ab", {0, 1}},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x8az", {0, 2, 5, 9}},
        {"stray 0xFF resumes with the next byte", "a\xff" "b", {0, 1, 2}},
        {"stray continuation", "\x80" "a", {0, 1}},
        {"three-byte lead in the last two bytes", "a\xe2\x82", {0, 1, 2}},
        {"broken sequence takes its lead alone", "\xe2" "ab", {0, 1, 2}},
        {"surrogate is one replacement", "\xed\xa0\x80" "a", {0, 3}},
        {"past U+10FFFF is one replacement", "\xf4\x90\x80\x80" "a", {0, 4}},
        {"lead from 0xF8", "\xf8" "a", {0, 1}},
        {"overlong form", "\xc0\x80" "a", {0, 2}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeUtf8(c.bytes);
        const std::wstring expected = toUtf32(c.bytes);
        // Stops the case on a size mismatch, since the loop below indexes both results with one
        // counter.
        ASSERT_EQ(decoded.size(), expected.size());
        std::vector<int32_t> offsets;
        for (size_t i = 0; i < decoded.size(); ++i)
        {
            // The two results use different character types, so both are converted to one unsigned
            // type before comparing.
            EXPECT_EQ(uint32_t(decoded[i].codePoint), uint32_t(expected[i])) << "character " << i;
            offsets.push_back(decoded[i].byteOffset);
        }
        EXPECT_EQ(offsets, c.offsets);
    }
}

TEST(IsValidUtf8, RefusesEverySequenceDecodingWouldReplace)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // A replacement character already written in the input is well-formed, so validity cannot be
    // judged by searching decoded text for U+FFFD.
    const Case cases[] = {
        {"empty", "", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x8az", true},
        {"a written replacement character", "\xef\xbf\xbd", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"stray 0xFF", "a\xff", false},
        {"stray continuation", "\x80", false},
        {"cut at the end", "a\xe2\x82", false},
        {"broken sequence", "\xe2" "ab", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"overlong form", "\xc0\x80", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    }
}

TEST(ToValidUtf8, ReplacesWhatDecodingWouldReplaceAndKeepsEveryOtherByte)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string repaired;
    };
    // A cut or broken sequence loses only its lead, so "ab" after E2 survives, while a surrogate's
    // three bytes turn into a single replacement. A lone C3 grows from one byte to three.
    const Case cases[] = {
        {"empty", "", ""},
        {"well-formed", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"stray 0xFF", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"cut at the end", "\xc3", "\xef\xbf\xbd"},
        {"broken sequence: its lead alone", "\xe2" "ab", "\xef\xbf\xbd" "ab"},
        {"surrogate: the whole sequence", "x\xed\xa0\x80y", "x\xef\xbf\xbdy"},
        {"overlong form", "\xc0\x80", "\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd"},
        {"good after bad", "\x80\xc3\xa9\x80", "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string repaired = toValidUtf8(c.bytes);
        EXPECT_EQ(repaired, c.repaired);
        // Holds for each row, so repairing a repaired text changes nothing.
        EXPECT_TRUE(isValidUtf8(repaired));
    }
    // Well-formed text keeps its buffer.
    std::string large(1 << 20, 'a');
    // A text of 1 << 20 characters is far too long for storage inside the string object, so its
    // characters are on the heap and moves hand over the same pointer. A copy anywhere on the way
    // would change the address.
    const char* buffer = large.data();
    EXPECT_EQ(toValidUtf8(std::move(large)).data(), buffer);
}

TEST(Trim, RemovesOnlyTheFourWhiteSpaceBytes)
{
    struct Case
    {
        const char* text;
        const char* want;
    } cases[] = {
        {"\t a b \r\n", "a b"}, {" \t\r\n", ""}, {"", ""}, {"\vx\f", "\vx\f"}, {"x", "x"},
    };
    // Vertical tab and form feed stay in place, although std::isspace would count them as white
    // space.
    for (const auto& c : cases)
    {
        EXPECT_EQ(trim(c.text), c.want);
        EXPECT_EQ(trimView(c.text), c.want);
    }
}

TEST(CaseFolding, AsciiOnly)
{
    // The bytes C3 89 and C3 A9 are the upper and lower case of one accented letter; neither
    // direction may change them.
    EXPECT_EQ(toLowerCase("Content-Type \xC3\x89"), "content-type \xC3\x89");
    EXPECT_EQ(toUpperCase("abc-Z9 \xC3\xA9"), "ABC-Z9 \xC3\xA9");

    // The accented pair differs only in case, yet must compare unequal, because folding works on
    // single ASCII bytes.
    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"ab", "abc", false},
        {"", "", true},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Split, PartsAndLimits)
{
    using Parts = Zu::Vector<std::string>;
    // Limits of 0 and -1 both mean no limit. A limit equal to or above the number of parts, 3 or 9
    // for "a,b,c", cuts at each separator and adds no padding.
    struct Case
    {
        const char* text;
        int maxParts;
        Parts want;
    } cases[] = {
        {"a,b,", 0, {"a", "b", ""}},
        {"", 0, {""}},
        {",", 0, {"", ""}},
        {"a,b,c", 2, {"a", "b,c"}},
        {"a,b,c", 1, {"a,b,c"}},
        {"a,b,c", -1, {"a", "b", "c"}},
        {"a,b,c", 3, {"a", "b", "c"}},
        {"a,b,c", 9, {"a", "b", "c"}},
        {"abc", 0, {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text, ',', c.maxParts), c.want) << c.text << " max " << c.maxParts;

    // The empty last part still gets a separator before it, hence the trailing ", ".
    EXPECT_EQ(join({"a", "b", ""}, ", "), "a, b, ");
    EXPECT_EQ(join({}, ","), "");
    // Joining with the separator used for splitting restores the text.
    EXPECT_EQ(join(split("x;y;z", ';'), ";"), "x;y;z");
}

TEST(ParseFloat, LeadingNumberOrDefault)
{
    struct Case
    {
        const char* text;
        float want;
    } cases[] = {
        {"2.5px", 2.5f}, {"  -1e3", -1000.0f}, {"px", 7.0f}, {"", 7.0f}, {"1e99", 7.0f}, {".5", 0.5f},
    };
    // The default is 7, a value none of the texts contain, so a fallback cannot be mistaken for a
    // parsed number. "1e99" falls back because it exceeds the float range.
    for (const auto& c : cases)
        EXPECT_EQ(parseFloat(c.text, 7.0f), c.want) << c.text;
}

TEST(FromBase64, DecodesWholeQuartetsOrNothing)
{
    // An empty text is a success with an empty string, distinct from no value. "AP8A" decodes to
    // 00 FF 00, so its expected string needs an explicit length. "Zg==Zm9v" fails because filler
    // is accepted only in the last quartet, and "Zm-_" because those two characters belong to the
    // URL variant of the alphabet.
    struct Case
    {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"", std::string()},
        {"Zm9v", std::string("foo")},
        {"Zm8=", std::string("fo")},
        {"Zg==", std::string("f")},
        {"Zm9vYmFy", std::string("foobar")},
        {"Zm9vYg==", std::string("foob")},
        {"AP8A", std::string("\x00\xFF\x00", 3)},
        {"+/+/", std::string("\xFB\xFF\xBF", 3)},
        {"Zm9", std::nullopt},
        {"Zm=v", std::nullopt},
        {"Zg=a", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zm9v", std::nullopt},
        {"Zm9v====", std::nullopt},
        {"Zm 9", std::nullopt},
        {"Zm-_", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromBase64(c.text), c.want) << c.text;
}
// GTK switches the process to the user's locale; numbers must still read and print with a point.
using kesp::Testing::CommaLocaleTest;

TEST_F(CommaLocaleTest, FloatsKeepTheDecimalPoint)
{
    // Proves the fixture's locale is active: plain strtof stops at the point and reads 2. Without
    // this check the lines below could pass under a locale that already uses a point.
    ASSERT_EQ(std::strtof("2.5", nullptr), 2.0f) << "the locale must use a decimal comma";
    // The same text keeps its fraction here because parseFloat converts in the "C" locale,
    // whatever the process has set.
    EXPECT_EQ(parseFloat("2.5px", 0), 2.5f);
    EXPECT_EQ(kesp::Strings::floatToString(0.1f), "0.1");
    EXPECT_EQ(kesp::Strings::floatToString(3.14159265358979f), "3.1415927");
}
} // namespace
