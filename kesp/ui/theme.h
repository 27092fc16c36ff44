// The UI's default look: one process-wide table from keys ("background", "font", "button.cornerRadius",
// widget name, dot, property) to colours, lengths and fonts. Readers name the kind they want and a
// fallback, which they get whenever the key is missing or holds another kind.
//
//   auto clear = themeValue<Colour>(defaultTheme(), "background", {0, 0, 0, 1});   // 0.11, 0.12, 0.15, 1
//   float radius = themeValue<float>(defaultTheme(), "slider.cornerRadius", 0);     // 4
#pragma once

#include "kesp/gpu/text/glyph_source.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace kesp::UI
{
using Colour = std::array<float, 4>; // r, g, b, a from 0 to 1

// A colour, a length in points or a font.
using ThemeValue = std::variant<Colour, float, Text::FontSpec>;

struct ThemeKeyHash
{
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using Theme = std::unordered_map<std::string, ThemeValue, ThemeKeyHash, std::equal_to<>>;

// Built on first use from any thread (once, however many race to it); never changes afterwards.
const Theme& defaultTheme();

// The value under `key` when it holds a T, else `fallback`.
template <typename T> T themeValue(const Theme& theme, std::string_view key, T fallback)
{
    const auto found = theme.find(key);
    if (found == theme.end())
        return fallback;
    if (const T* value = std::get_if<T>(&found->second))
        return *value;
    return fallback;
}
} // namespace kesp::UI
