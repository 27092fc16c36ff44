/*
 * Checks the order in which the API base is chosen, first through chooseApiBase with explicit
 * inputs and made-up bases, then through getApiString with a private home folder and the real
 * environment variable. The table tests run each row in both modes, because an override has to win
 * in either while the fallback depends on the mode.
 */
#include "ostrel/core/api_string.h"

#include "ostrel/core/environment_testing.h"
#include "ostrel/core/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;

// Differ from each other and from the override hosts, so a result shows which source it came from.
const detail::ApiBases bases{"https://dev.test", "https://prod.test"};

TEST(ApiString, EnvironmentWinsAndLosesItsTrailingSlashes)
{
    kesp::Testing::TemporaryFolder folder;
    const auto config = folder.path() / "config.json";
    // Present for each row, so the variable is seen to win over a usable file and not merely over
    // a missing one.
    Ostrel::Files::writeText(config, R"({"api": "https://file.test"})");
    struct Case
    {
        std::optional<std::string> variable;
        std::string expected;
    };
    const Case cases[] = {
        {"https://env.test", "https://env.test"},
        {"https://env.test/", "https://env.test"},
        {"https://env.test///", "https://env.test"},
        {"https://env.test/v1/", "https://env.test/v1"},
        {"/", ""}, // taken before trimming, so nothing is left
        {"///", ""},
        {"", "https://file.test"}, // set but empty counts as unset
        {std::nullopt, "https://file.test"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        for (bool developerMode : {false, true})
            EXPECT_EQ(detail::chooseApiBase(c.variable, config, developerMode, bases), c.expected);
    }
}

TEST(ApiString, ConfigFileOrTheBuiltInBaseOfTheMode)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // none: no file at all
        std::string expected;               // empty: the built-in base of the mode
    };
    // In the comments row the slashes inside the string must survive as text while the real
    // comments are skipped. In the array of records the "api" key is one level too deep and is not
    // searched for.
    const Case cases[] = {
        {"plain", R"({"api": "https://file.test"})", "https://file.test"},
        {"trailing slash", R"({"api": "https://file.test/"})", "https://file.test"},
        {"comments", "// mine\n{ /* staging */ \"api\": \"https://file.test//\", // note\n \"x\": 1 }\n",
         "https://file.test"},
        {"number", R"({"api": 42})", ""},
        {"empty string", R"({"api": ""})", ""},
        {"null", R"({"api": null})", ""},
        {"other keys only", R"({"server": "https://other.test"})", ""},
        {"array", "[]", ""},
        {"array of records", R"([{"api": "https://file.test"}])", ""},
        {"not JSON", "api = https://file.test", ""},
        {"cut short", R"({"api": "https://file.te)", ""},
        {"empty file", "", ""},
        {"no file", std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new folder per row, or "no file" would find the config.json of the row before.
        kesp::Testing::TemporaryFolder folder;
        const auto config = folder.path() / "config.json";
        if (c.content)
            Ostrel::Files::writeText(config, *c.content);
        EXPECT_EQ(detail::chooseApiBase(std::nullopt, config, true, bases),
                  c.expected.empty() ? bases.development : c.expected);
        EXPECT_EQ(detail::chooseApiBase(std::nullopt, config, false, bases),
                  c.expected.empty() ? bases.production : c.expected);
    }

    kesp::Testing::TemporaryFolder folder;
    // A folder in the file's place cannot be read as text, so it too falls through to the built-in
    // base.
    fs::create_directory(folder.path() / "config.json");
    EXPECT_EQ(detail::chooseApiBase(std::nullopt, folder.path() / "config.json", false, bases), bases.production);
}

TEST(ApiString, BuiltInBasesAreSchemeAndHostOnly)
{
    const auto builtIn = detail::builtInApiBases();
    for (const auto& base : {builtIn.development, builtIn.production})
    {
        SCOPED_TRACE(base);
        ASSERT_EQ(base.rfind("https://", 0), 0u);
        const auto host = base.substr(8);
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(host.find_first_of("/?#"), std::string::npos);
    }
    EXPECT_NE(builtIn.development, builtIn.production);
}

TEST(ApiString, ReadsTheUsersMusicFolderAndEnvironment)
{
    Ostrel::Testing::PrivateHome home;
    // Otherwise a value set in the shell that runs the tests would win over the files.
    Ostrel::Testing::ScopedVariable unset("OSTREL_API", std::nullopt);
    const auto builtIn = detail::builtInApiBases();
    // With no override the result follows the developer mode, expected to be on unless this is a
    // distribution build.
    EXPECT_EQ(getApiString(), OSTREL_DISTRIBUTION_BUILD == 0 ? builtIn.development : builtIn.production);

    Ostrel::Files::writeText(home.music() / "Ostrel/config.json", R"({"api": "https://music.test/"})");
    EXPECT_EQ(getApiString(), "https://music.test");

    // The Music folder is the one the user's XDG folders name.
    Ostrel::Files::writeText(home.folder.path() / "config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    Ostrel::Files::writeText(home.home() / "Musik/Ostrel/config.json", R"({"api": "https://musik.test"})");
    // The first file still says music.test, so this answer shows that the folder is looked up
    // again on each call.
    EXPECT_EQ(getApiString(), "https://musik.test");

    // Both config files are still in place, so the variable is seen to beat them.
    Ostrel::Testing::ScopedVariable set("OSTREL_API", "https://env.test/");
    EXPECT_EQ(getApiString(), "https://env.test");
}

} // namespace
} // namespace ostrel
