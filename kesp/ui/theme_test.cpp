#include "kesp/ui/theme.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace kesp::UI
{
namespace
{
TEST(ThemeTest, LookupsGiveTheValueOfTheRightKindElseTheFallback)
{
    const Theme& theme = defaultTheme();
    EXPECT_EQ(themeValue<Colour>(theme, "background", {0, 0, 0, 1}), (Colour{0.11f, 0.12f, 0.15f, 1}));
    EXPECT_EQ(themeValue<Colour>(theme, "accentDim", {}), (Colour{0.35f, 0.62f, 0.95f, 0.35f}));
    EXPECT_EQ(themeValue<float>(theme, "slider.cornerRadius", -1), 4);
    EXPECT_EQ(themeValue<float>(theme, "button.cornerRadius", -1), 5);
    const auto font = themeValue<Text::FontSpec>(theme, "font", {"Menlo", 10, 0, 0, true});
    EXPECT_EQ(font.family, "Helvetica Neue");
    EXPECT_EQ(font.size, 13);

    for (const char* key : {"background", "font", "slider.thumbSize", ""})
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(themeValue<float>(theme, key, -7), -7); // a colour, a font, unknown keys
    }
    EXPECT_EQ(themeValue<Colour>(theme, "font", {1, 2, 3, 4}), (Colour{1, 2, 3, 4}));
    EXPECT_EQ(themeValue<Text::FontSpec>(theme, "button.cornerRadius", {"Menlo", 9, 0, 0, true}).family, "Menlo");
    EXPECT_EQ(theme.size(), 17u);
}

// The table is built on first use, which in this process an earlier test may already have made: the race
// runs again in a fresh copy of this program, where nothing has used the theme yet.
TEST(ThemeTest, ThreadsRacingToFirstUseShareOneWholeTable)
{
    if (std::getenv("KESP_THEME_RACE") == nullptr)
    {
        // In this process's environment, which holds the sanitizer build's options.
        std::vector<std::string> environment{"KESP_THEME_RACE=1"};
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        const auto run = kesp::Testing::runToEnd(
            {std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=ThemeTest.ThreadsRacingToFirstUseShareOneWholeTable"},
            environment);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        return;
    }
    struct Seen
    {
        const Theme* table = nullptr;
        size_t size = 0;
        float radius = 0;
    };
    std::vector<Seen> seen(8);
    std::latch start(int(seen.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, &start, i] {
            start.arrive_and_wait();
            const Theme& theme = defaultTheme();
            seen[i] = {&theme, theme.size(), themeValue<float>(theme, "textEditor.cornerRadius", -1)};
        });
    for (auto& t : threads)
        t.join();
    for (const Seen& s : seen)
    {
        EXPECT_EQ(s.table, seen[0].table);
        EXPECT_EQ(s.size, 17u);
        EXPECT_EQ(s.radius, 4);
    }
}
} // namespace
} // namespace kesp::UI
