/*
 * Checks how malformed or partial JSON text turns into a record, then the fallback names used when
 * no information is embedded. The first test calls the parser directly, so it does not touch the
 * cached record that the second one reads.
 */
#include "kesp/core/app_info.h"

#include "kesp/core/files.h"

#include <gtest/gtest.h>

namespace
{

TEST(AppInfo, FieldsAreReadLeniently)
{
    struct Case
    {
        const char* json;
        kesp::Platform::AppInfo expected;
    };
    // A wrong type costs just its own field: the name 42 reads as empty while the version "1.0"
    // beside it survives.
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
    // The data folder takes its last part from the same fallback name.
    EXPECT_EQ(kesp::Files::getAppDataDirectory(),
              kesp::Files::getApplicationSupportDirectory().getChild("kesp_core_test"));
}

} // namespace
