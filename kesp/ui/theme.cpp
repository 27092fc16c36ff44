#include "kesp/ui/theme.h"

namespace kesp::UI
{
namespace
{
Theme buildDefaultTheme()
{
    Theme theme;
    theme.max_load_factor(1.0f);
    const auto colour = [&](const char* key, Colour value) { theme.emplace(key, value); };
    const auto length = [&](const char* key, float value) { theme.emplace(key, value); };
    colour("background", {0.11f, 0.12f, 0.15f, 1.0f});
    colour("panel", {0.16f, 0.17f, 0.21f, 1.0f});
    colour("outline", {1.0f, 1.0f, 1.0f, 0.1f});
    colour("text", {0.92f, 0.93f, 0.96f, 1.0f});
    colour("dimText", {0.6f, 0.63f, 0.7f, 1.0f});
    colour("accent", {0.35f, 0.62f, 0.95f, 1.0f});
    colour("accentDim", {0.35f, 0.62f, 0.95f, 0.35f});
    colour("accentText", {0.08f, 0.09f, 0.12f, 1.0f});
    colour("hover", {1.0f, 1.0f, 1.0f, 0.07f});
    colour("pressed", {1.0f, 1.0f, 1.0f, 0.14f});
    theme.emplace("font", Text::FontSpec{"Helvetica Neue", 13.0f, 0, 0, true});
    length("button.cornerRadius", 5);
    length("checkbox.cornerRadius", 4);
    length("comboBox.cornerRadius", 5);
    length("slider.cornerRadius", 4);
    length("tabs.cornerRadius", 5);
    length("textEditor.cornerRadius", 4);
    return theme;
}
} // namespace

const Theme& defaultTheme()
{
    static const Theme theme = buildDefaultTheme();
    return theme;
}
} // namespace kesp::UI
