// What text drawing needs from a font: the records a glyph source hands out and the `GlyphSource`
// interface through which the glyph renderer measures, shapes and rasterises one family at one size and
// scale. The fontconfig, FreeType and HarfBuzz implementation is `GlyphRasterizer` (glyph_rasterizer.h).
//
//   auto source = kesp::Text::rasterizerFaceFactory()({"DejaVu Sans", 13, 2});
//   kesp::Text::FontStyle bold{700, false, true};
//   auto run = source->shape("Hi", 2, bold);          // run.glyphs[1].byteOffset == 1
//   auto bitmap = source->rasterize({run.glyphs[0].glyph, 0}, bold, {0.25f, false});
//
// A source is used on the message thread only. Missing fonts never throw: they give zero metrics, empty
// runs and invalid bitmaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesp::Text
{
// Makes a glyph source. `family` may also be a PostScript name; size in points, scale in pixels a point.
struct FontRequest
{
    std::string family = "Menlo";
    float size = 13;
    float scale = 1;
};

// 100 to 900 in steps of 100 after `normaliseWeight`.
int normaliseWeight(int weight);

struct FontStyle
{
    int weight = 400;
    bool italic = false;
    // An italic request may be met by slanting an upright face.
    bool allowSyntheticOblique = true;

    bool operator==(const FontStyle&) const = default;
};

// The font text callers hold: its family and size pick the glyph source, the rest the style.
struct FontSpec
{
    static constexpr uint8_t bold = 1;
    static constexpr uint8_t italic = 2;

    std::string family;
    float size = 13;
    uint8_t flags = 0;
    int weight = 0; // 0 or below: 700 with the bold flag, else 400
    bool allowSyntheticOblique = true;

    FontStyle style() const;
};

// Names a glyph within a source: the glyph number, and which font of the source has it (0 the style's
// own face, 1 to 255 the fallback fonts in the order shaping met them).
struct GlyphKey
{
    uint32_t glyph = 0;
    uint32_t fallback = 0;

    uint64_t bits() const { return uint64_t(fallback) << 32 | glyph; }
    bool operator==(const GlyphKey&) const = default;
};

// Pixels (size times scale). All 0 without a face; `mAdvance` 0 when the face lacks "M".
struct FontMetrics
{
    float ascent = 0;
    float descent = 0;
    float leading = 0;
    float mAdvance = 0;
};

struct ShapedGlyph
{
    uint32_t glyph = 0;
    uint32_t fallback = 0;
    float x = 0; // pixels, relative to the line origin
    float y = 0; // pixels, upwards
    int32_t byteOffset = 0; // of the glyph's first character in the UTF-8 text
};

// Glyphs in visual order and the line's width in pixels.
struct ShapedRun
{
    std::vector<ShapedGlyph> glyphs;
    float width = 0;
};

struct RasterOptions
{
    float subpixelOffset = 0; // clamped to 0..1
    bool lightText = false;   // drawn light on dark
};

// Rows top to bottom; a mask glyph is 1 byte a pixel (coverage), a colour glyph 4 (R, G, B and straight
// alpha). Bearings in pixels: the left edge relative to the pen, the top edge above the baseline. A valid
// bitmap may be empty (a space).
struct GlyphBitmap
{
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    bool isColor = false;
    float bearingX = 0;
    float bearingY = 0;
    float advance = 0;
    bool valid = false;
};

struct RegisteredFont
{
    std::string family;
    std::string postScriptName;

    bool operator==(const RegisteredFont&) const = default;
};

class GlyphSource
{
public:
    virtual ~GlyphSource() = default;
    virtual FontMetrics metrics(const FontStyle& style) = 0;
    virtual ShapedRun shape(const char* utf8, int length, const FontStyle& style) = 0;
    virtual GlyphBitmap rasterize(GlyphKey key, const FontStyle& style, const RasterOptions& options) = 0;
    virtual float scale() const = 0;
};

} // namespace kesp::Text
