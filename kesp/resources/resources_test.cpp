/*
 * Checks the registry against resources registered by a generated source, then against groups the
 * tests make up themselves. The registry is shared by the whole process and slots stay once made,
 * so a group name made up by one test is not used by another.
 */
#include "kesp/resources/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace KespTestResources
{
const Zu::Vector<res_embed::Entry>& getResourceEntries();
}

namespace res_embed
{
namespace
{

// A file that cannot be opened reads as an empty string, which then differs from the embedded
// bytes, already checked to be non-empty.
std::string readSourceFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const std::string sourceFolder = KESP_SOURCE_DIR "/kesp/resources/testing/resources/";

TEST(Resources, EmbeddedBytesEqualTheSourceFiles)
{
    for (const char* name : {"text.txt", "all-bytes.bin", "assets/index.js"})
    {
        auto bytes = getResource(name, "KespTestResources");
        ASSERT_TRUE(bytes.isNotEmpty()) << name;
        EXPECT_EQ(bytes.asStringView(), readSourceFile(sourceFolder + name)) << name;
    }
    EXPECT_EQ(getResource("all-bytes.bin", "KespTestResources").size(), 768u);

    // The generated list keeps the order the build gave.
    std::vector<std::string> names;
    for (const auto& entry : KespTestResources::getResourceEntries())
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"text.txt", "all-bytes.bin", "empty", "assets/index.js"}));
    // Equal addresses show that the list is one lasting object, not a new one per call.
    EXPECT_EQ(&KespTestResources::getResourceEntries(), &KespTestResources::getResourceEntries());
}

TEST(Resources, MissingNamesGiveEmptySpansAndLeaveAnEmptySlot)
{
    EXPECT_TRUE(getResource("text.txt", "NeverRegistered").isEmpty());
    EXPECT_TRUE(getResource("missing.txt", "KespTestResources").isEmpty());
    EXPECT_EQ(getResource("missing.txt", "KespTestResources").data(), nullptr);
    // An empty file looks the same as a missing one.
    EXPECT_TRUE(getResource("empty", "KespTestResources").isEmpty());

    auto listed = getResources("NeverRegistered");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed.at("text.txt").isEmpty());

    auto group = getResourceNames("KespTestResources");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : group)
        names.push_back(name);
    // "missing.txt" is listed because the lookup above left its slot, and the order is the map's,
    // not the build's.
    EXPECT_EQ(names, (std::vector<std::string>{"all-bytes.bin", "assets/index.js", "empty", "missing.txt",
                                               "text.txt"}));
}

TEST(Resources, LaterRegistrationOfTheSameNameWins)
{
    static const char first[] = "first";
    static const char second[] = "second!";
    // The sizes leave out the closing zero. The arrays are static because the registry still
    // points at them after the test ends.
    registerEntries({{first, 5, "a.txt", "Replaced"}, {second, 7, "a.txt", "Replaced"}});
    EXPECT_EQ(getResource("a.txt", "Replaced").asStringView(), "second!");
    registerEntries({{first, 5, "a.txt", "Replaced"}});
    EXPECT_EQ(getResource("a.txt", "Replaced").asStringView(), "first");
}

} // namespace
} // namespace res_embed
