/*
 * Turns a caller's font spec into a style whose weight is a whole hundred.
 */
#include "kesp/gpu/text/glyph_source.h"

#include <algorithm>

namespace kesp::Text
{
int normaliseWeight(int weight)
{
    // Halves round up: 449 gives 400, 450 gives 500.
    return (std::clamp(weight, 100, 900) + 50) / 100 * 100;
}

FontStyle FontSpec::style() const
{
    FontStyle style;
    style.weight = weight <= 0 ? ((flags & bold) ? 700 : 400) : normaliseWeight(weight);
    style.italic = (flags & italic) != 0;
    style.allowSyntheticOblique = allowSyntheticOblique;
    return style;
}

} // namespace kesp::Text
