// The public JSONTestSuite parsing files: y_ must parse, n_ must be refused, i_ must merely not crash.
#include "quor/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(JsonConformance, ImplementationDefinedFilesDoNotCrash)
{
    const auto files = filesStartingWith('i');
    ASSERT_GT(files.size(), 30u);
    for (const auto& file : files)
    {
        try
        {
            const Value value = parse(readFile(file));
            parse(stringify(value));
        }
        catch (const ParseError&)
        {
        }
    }
}
