#include "kesp/ui/theme.h"

#include <gtest/gtest.h>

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

TEST(ThemeTest, ThreadsRacingToFirstUseShareOneTable)
{
    std::vector<const Theme*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &defaultTheme(); });
    for (auto& t : threads)
        t.join();
    for (const Theme* t : seen)
        EXPECT_EQ(t, &defaultTheme());
}
} // namespace
} // namespace kesp::UI
