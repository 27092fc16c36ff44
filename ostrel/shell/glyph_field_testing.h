// A double-precision port of the glyph field's program pieces (hash, row scrolling, glyph choice,
// orientation and atlas lookup), the oracle of the pixels of every view that draws the field. Tests only.
//
//   const auto glyph = Ostrel::Testing::glyphAt(atlas, cellX, cellY, time, slack);
//   // glyph.mask is the stroke coverage 0..1, glyph.localX the position inside the cell
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/resources/resources.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Ostrel::Testing
{
inline double smoothstep(double a, double b, double x)
{
    const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

inline double fract(double x)
{
    return x - std::floor(x);
}

// What the program's hash, scrolling and atlas lookups may differ by on the device (its single precision,
// its sine of large arguments, its filtering): a point counts only where the reference barely moves when
// they do.
struct Slack
{
    double hash = 0;
    double cells = 0;
    double distance = 0;
    // How the hash's sine argument is rounded: 0 as written, 1 or 2 with one of its products fused.
    int rounding = 0;
};

// The slacks a point must be steady under before its pixel is compared.
inline constexpr Slack steadinessSlacks[] = {{0.01, 0, 0},  {-0.01, 0, 0},  {0, 0.03, 0}, {0, -0.03, 0},
                                             {0, 0, 0.006}, {0, 0, -0.006}, {0, 0, 0, 1}, {0, 0, 0, 2}};

// fract(sin(x * 12.9898 + y * 78.233) * 43758.5453) with the single-precision constants the program uses.
inline double glyphHash(double x, double y, Slack slack)
{
    const float a = slack.rounding == 1   ? std::fma(float(x), 12.9898f, float(y) * 78.233f)
                    : slack.rounding == 2 ? std::fma(float(y), 78.233f, float(x) * 12.9898f)
                                          : float(x) * 12.9898f + float(y) * 78.233f;
    const float h = std::sin(a) * 43758.5469f;
    return fract(double(h - std::floor(h)) + slack.hash);
}

// The embedded atlas "ostrel-glyphs-sdf.png" of the group, decoded; invalid with the reason in `error`.
inline kesp::Graphics::Image atlasImage(const char* group, std::string& error)
{
    const auto png = res_embed::getResource("ostrel-glyphs-sdf.png", group);
    return kesp::Graphics::Image::decode(png.data(), int(png.size()), &error);
}

// The atlas's alpha at a texture coordinate (top-left origin), filtered linearly with clamped edges.
inline double atlasAlpha(const kesp::Graphics::Image& atlas, double u, double v)
{
    const int w = atlas.getWidth(), h = atlas.getHeight();
    const double x = u * w - 0.5, y = v * h - 0.5;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int i, int j)
    {
        i = std::clamp(i, 0, w - 1);
        j = std::clamp(j, 0, h - 1);
        return atlas.getPixels()[(size_t(j) * size_t(w) + size_t(i)) * 4 + 3] / 255.0;
    };
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

struct GlyphSample
{
    double mask = 0; // 1 on a stroke, 0 off it
    double localX = 0, localY = 0;
    double row = 0;
};

// The glyph under field position (gx, gy) (in cells, y up) at `time` seconds: each row scrolls left at
// 10 to 20 cells a second, each cell cycles through six choices of three atlas glyphs and orientations.
inline GlyphSample glyphAt(const kesp::Graphics::Image& atlas, double gx, double gy, double time, Slack slack)
{
    GlyphSample glyph;
    glyph.row = std::floor(gy);
    const double s = -10 * glyphHash(glyph.row, 0, slack);
    const double speed = s + 10 * ((s >= 0 ? 1 : 0) - (-s >= 0 ? 1 : 0));
    const double x = gx - time * speed + slack.cells;
    const double column = std::floor(x);
    glyph.localX = fract(x);
    glyph.localY = fract(gy);
    const double n = std::floor(fract(glyphHash(column, glyph.row, slack) + 0.2 * time) * 6 +
                                (column - 2 * std::floor(column / 2)));
    const int variant = int(n - 6 * std::floor(n / 6));
    const double qx = glyph.localX - 0.5, qy = glyph.localY - 0.5;
    const double positions[6][2] = {{qx, qy}, {qx, -qy}, {qx, qy}, {qx, -qy}, {qy, -qx}, {-qy, qx}};
    const double origins[6][2] = {{0, 0}, {0, 0}, {1 / 3.0, 0}, {1 / 3.0, 0}, {0, 1 / 3.0}, {0, 1 / 3.0}};
    const double atlasU = origins[variant][0] + (positions[variant][0] * 0.65 + 0.5) / 3;
    const double atlasV = origins[variant][1] + (positions[variant][1] * 0.65 + 0.5) / 3;
    glyph.mask = 1 - smoothstep(0.38, 0.42, atlasAlpha(atlas, atlasU, atlasV) + slack.distance);
    return glyph;
}
} // namespace Ostrel::Testing
