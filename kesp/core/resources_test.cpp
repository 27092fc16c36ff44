/*
 * Looks up resources embedded in this test program by name and group, and compares them with the
 * files they were built from. It then covers missing names, repeated registration and the
 * application information read from embedded JSON. The registry outlives a single test, and a
 * lookup can add to it, so the groups and the order of lookups matter to the listings checked
 * here.
 */
#include "kesp/core/resources.h"

#include "kesp/core/app_info.h"
#include "kesp/core/files.h"

#include <gtest/gtest.h>

namespace KespTestResources
{
const Zu::Vector<res_embed::Entry>& getResourceEntries();
}

namespace res_embed
{
namespace
{

// Joined at compile time from a build macro, so the source tree must still be there when the test
// runs.
const std::string sourceFolder = KESP_SOURCE_DIR "/kesp/core/testing/resources/";

TEST(Resources, EmbeddedBytesEqualTheSourceFiles)
{
    for (const char* name : {"text.txt", "all-bytes.bin", "assets/index.js"})
    {
        auto bytes = getResource(name, "KespTestResources");
        // An empty span could also mean a missing name, so this is checked before the contents.
        // The embedded file "empty" would fail here and is left out of the loop.
        ASSERT_TRUE(bytes.isNotEmpty()) << name;
        EXPECT_EQ(bytes.asStringView(), kesp::Files::readFile(kesp::FilePath(sourceFolder + name))) << name;
    }
    EXPECT_EQ(getResource("all-bytes.bin", "KespTestResources").size(), 768u);

    // The generated list keeps the order the build gave.
    std::vector<std::string> names;
    for (const auto& entry : KespTestResources::getResourceEntries())
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"text.txt", "all-bytes.bin", "empty", "assets/index.js"}));
    // Equal addresses show that repeated calls return one list, not a fresh copy.
    EXPECT_EQ(&KespTestResources::getResourceEntries(), &KespTestResources::getResourceEntries());
}

TEST(Resources, MissingNamesGiveEmptySpansAndLeaveAnEmptySlot)
{
    EXPECT_TRUE(getResource("text.txt", "NeverRegistered").isEmpty());
    EXPECT_TRUE(getResource("missing.txt", "KespTestResources").isEmpty());
    EXPECT_EQ(getResource("missing.txt", "KespTestResources").data(), nullptr);
    // An empty file looks the same as a missing one.
    EXPECT_TRUE(getResource("empty", "KespTestResources").isEmpty());

    // The group was never registered; its one slot comes from the failed lookup of "text.txt" at
    // the top of this test. Without that lookup the size would not be 1.
    auto listed = getResources("NeverRegistered");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed.at("text.txt").isEmpty());

    auto group = getResourceNames("KespTestResources");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : group)
        names.push_back(name);
    // The names come sorted, not in build order, and include "missing.txt", which only the lookups
    // above put there.
    EXPECT_EQ(names, (std::vector<std::string>{"all-bytes.bin", "assets/index.js", "empty", "missing.txt",
                                               "text.txt"}));
}

TEST(Resources, LaterRegistrationOfTheSameNameWins)
{
    static const char first[] = "first";
    static const char second[] = "second!";
    // The lengths 5 and 7 leave out the terminating zero. Both entries have the same name and
    // group, so the later one in a single call must win, and then the one from a later call.
    registerEntries({{first, 5, "a.txt", "Replaced"}, {second, 7, "a.txt", "Replaced"}});
    EXPECT_EQ(getResource("a.txt", "Replaced").asStringView(), "second!");
    registerEntries({{first, 5, "a.txt", "Replaced"}});
    EXPECT_EQ(getResource("a.txt", "Replaced").asStringView(), "first");
}

TEST(AppInfo, FieldsAreReadLeniently)
{
    struct Case
    {
        const char* json;
        kesp::Platform::AppInfo expected;
    };
    const Case cases[] = {
        {"{\n    \"name\": \"Ostrel\",\n    \"company\": \"\",\n    \"version\": \"2.2.0\"\n}\n",
         {"Ostrel", "", "2.2.0"}},
        {"{\"company\": \"Maker\", \"name\": \"Tool\", \"extra\": 1}", {"Tool", "Maker", ""}},
        {"not json at all", {"", "", ""}},
        {"{\"name\": 42, \"version\": \"1.0\"}", {"", "", "1.0"}},
        {"[\"name\"]", {"", "", ""}},
        {"", {"", "", ""}},
    };
    for (const auto& c : cases)
    {
        // A field that is absent or not a string comes back empty without spoiling the others: a
        // numeric name still leaves version "1.0" readable.
        auto info = kesp::Platform::detail::parseAppInfo(c.json);
        EXPECT_EQ(info.name, c.expected.name) << c.json;
        EXPECT_EQ(info.company, c.expected.company) << c.json;
        EXPECT_EQ(info.version, c.expected.version) << c.json;
    }
}

TEST(AppInfo, WithoutEmbeddedInformationTheExecutableNamesTheApplication)
{
    // This test program embeds no "AppInfo" group.
    EXPECT_EQ(kesp::Platform::getAppInfoName(), "");
    EXPECT_EQ(kesp::Platform::getApplicationVersion(), "");
    EXPECT_EQ(kesp::Platform::getApplicationName(), "kesp_core_test");
    EXPECT_EQ(kesp::Files::getAppDataDirectory(),
              kesp::Files::getApplicationSupportDirectory().getChild("kesp_core_test"));
}

} // namespace
} // namespace res_embed
