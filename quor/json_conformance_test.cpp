// The public JSONTestSuite parsing files: y_ must parse, n_ must be refused, i_ are pinned one by one.
#include "quor/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace Quor::Json;

namespace
{

const std::filesystem::path suiteFolder = KESP_TEST_DATA_DIR "/JSONTestSuite/test_parsing";

// Invalid JSON that this reader accepts on purpose: comments are part of its grammar, and string contents
// are copied byte for byte, raw control bytes included.
const std::set<std::string> acceptedByDesign = {
    "n_object_trailing_comment.json",       "n_object_trailing_comment_slash_open.json",
    "n_structure_object_with_comment.json", "n_string_unescaped_ctrl_char.json",
    "n_string_unescaped_newline.json",      "n_string_unescaped_tab.json",
};

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::filesystem::path> filesStartingWith(char prefix)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(suiteFolder))
        if (entry.path().filename().string().front() == prefix)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

TEST(JsonConformance, AcceptedFilesParseAndRoundTripStably)
{
    const auto files = filesStartingWith('y');
    ASSERT_GT(files.size(), 90u);
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.filename().string());
        Value value;
        ASSERT_NO_THROW(value = parse(readFile(file)));
        for (int indent : {0, 2})
        {
            const std::string text = stringify(value, indent);
            const Value again = parse(text);
            EXPECT_EQ(again, value) << text;
            EXPECT_EQ(stringify(again, indent), text);
        }
    }
}

TEST(JsonConformance, InvalidFilesAreRefusedWithAParseError)
{
    const auto files = filesStartingWith('n');
    ASSERT_GT(files.size(), 180u);
    for (const auto& file : files)
    {
        const std::string name = file.filename().string();
        const std::string text = readFile(file);
        if (acceptedByDesign.count(name))
            EXPECT_NO_THROW(parse(text)) << name;
        else
            EXPECT_THROW(parse(text), ParseError) << name;
    }
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = std::uint8_t(text[i]);
        int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4                               ? 4
                                                                                                    : 0;
        if (length == 0 || i + std::size_t(length) > text.size())
            return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k)
        {
            const auto byte = std::uint8_t(text[i + std::size_t(k)]);
            if ((byte & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += std::size_t(length);
    }
    return true;
}

// The suite leaves these to the implementation; this reader's answers are pinned so that a change shows.
// Accepted: numbers beyond the double range (infinity, written as null) or below it (zero), raw bytes that
// are not UTF-8 (kept as read, written as U+FFFD), 500 levels of nesting and one leading byte-order mark.
// Refused: unpaired surrogate escapes and UTF-16 text.
TEST(JsonConformance, ImplementationDefinedFilesArePinned)
{
    const std::map<std::string, bool> accepted = {
        {"i_number_double_huge_neg_exp.json", true},
        {"i_number_huge_exp.json", true},
        {"i_number_neg_int_huge_exp.json", true},
        {"i_number_pos_double_huge_exp.json", true},
        {"i_number_real_neg_overflow.json", true},
        {"i_number_real_pos_overflow.json", true},
        {"i_number_real_underflow.json", true},
        {"i_number_too_big_neg_int.json", true},
        {"i_number_too_big_pos_int.json", true},
        {"i_number_very_big_negative_int.json", true},
        {"i_object_key_lone_2nd_surrogate.json", false},
        {"i_string_1st_surrogate_but_2nd_missing.json", false},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
        {"i_string_UTF-16LE_with_BOM.json", false},
        {"i_string_UTF-8_invalid_sequence.json", true},
        {"i_string_UTF8_surrogate_U+D800.json", true},
        {"i_string_incomplete_surrogate_and_escape_valid.json", false},
        {"i_string_incomplete_surrogate_pair.json", false},
        {"i_string_incomplete_surrogates_escape_valid.json", false},
        {"i_string_invalid_lonely_surrogate.json", false},
        {"i_string_invalid_surrogate.json", false},
        {"i_string_invalid_utf-8.json", true},
        {"i_string_inverted_surrogates_U+1D11E.json", false},
        {"i_string_iso_latin_1.json", true},
        {"i_string_lone_second_surrogate.json", false},
        {"i_string_lone_utf8_continuation_byte.json", true},
        {"i_string_not_in_unicode_range.json", true},
        {"i_string_overlong_sequence_2_bytes.json", true},
        {"i_string_overlong_sequence_6_bytes.json", true},
        {"i_string_overlong_sequence_6_bytes_null.json", true},
        {"i_string_truncated-utf-8.json", true},
        {"i_string_utf16BE_no_BOM.json", false},
        {"i_string_utf16LE_no_BOM.json", false},
        {"i_structure_500_nested_arrays.json", true},
        {"i_structure_UTF-8_BOM_empty_object.json", true},
    };
    const auto files = filesStartingWith('i');
    EXPECT_EQ(files.size(), accepted.size());
    for (const auto& file : files)
    {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        ASSERT_EQ(accepted.count(name), 1u) << "not pinned yet";
        const std::string text = readFile(file);
        if (!accepted.at(name))
        {
            EXPECT_THROW(parse(text), ParseError);
            continue;
        }
        Value value;
        ASSERT_NO_THROW(value = parse(text));
        // What the writer makes of it is valid UTF-8 text that reads back to itself.
        const std::string written = stringify(value);
        EXPECT_TRUE(isUtf8(written)) << written;
        EXPECT_EQ(stringify(parse(written)), written);
    }
}
