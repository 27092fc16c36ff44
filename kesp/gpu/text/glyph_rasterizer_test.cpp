// Fonts, shaping and rasterising against the tools a user would trust: fc-match picks the faces,
// hb-shape shapes the same text and FreeType renders the same outlines.
#include "kesp/gpu/text/glyph_rasterizer.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/core/strings.h"
#include "kesp/testing/temporary_folder.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace kesp::Text
{
namespace
{
// A non-zero exit is recorded as a failure but the captured output is still returned, so the
// caller goes on. Trimming matters to hbShape, which takes the last character to be the closing
// bracket and not a newline.
std::string run(const std::string& program, const std::vector<std::string>& arguments)
{
    const auto result = Processes::runAndCapture(program, arguments);
    EXPECT_EQ(result.exitCode, 0) << program << ": " << result.errorOutput;
    return Strings::trim(result.output);
}

// The %{file} format makes fc-match print only the path of the matched face. Fontconfig answers
// with its nearest substitute when a family is absent, which is what the Menlo case relies on.
std::string fcMatchFile(const std::string& pattern)
{
    return run("fc-match", {"-f", "%{file}", pattern});
}

std::string fontPath(const std::string& name)
{
    return KESP_SOURCE_DIR "/kesp/gpu/text/testing/fonts/" + name;
}

// One glyph rendered straight by FreeType, unhinted, its outline moved right by `shift` pixels and
// optionally slanted 14 degrees: coverage by absolute pixel (x right, y up from the baseline).
struct Oracle
{
    // Grey glyphs use the plain column as x. Colour glyphs use x * 4 + channel, so the column left
    // of the origin holds keys -4 to -1 and column 0 holds 0 to 3. Grey pixels of zero coverage
    // are left out, while colour zeros are kept.
    std::map<std::pair<int, int>, uint8_t> coverage;
    bool colour = false;
};

// The expectations here do not stop the function; only a missing face returns early, with an empty
// oracle that then fails the caller's comparison. Face index 0 of the file is used throughout.
Oracle renderWithFreeType(const std::string& file, uint32_t glyph, float pixels, float shift, bool slant)
{
    Oracle oracle;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0) << file;
    if (!face)
        return oracle;
    // At 72 dots an inch a point is a pixel, so 20 pixels become 1280 in 26.6 units. A face with
    // only bitmap strikes cannot be sized this way: its first strike is taken and `pixels` has no
    // effect.
    if (FT_IS_SCALABLE(face))
        FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(pixels * 64)), 72, 72);
    else
        FT_Select_Size(face, 0);
    // A 16.16 matrix: 0x10000 is one, and the xy term is tan 14 degrees, about 0.2493, or 16340.
    // It moves points right in proportion to their height, leaving the baseline in place.
    FT_Matrix shear{0x10000, FT_Fixed(std::lround(std::tan(14.0 * M_PI / 180.0) * 65536.0)), 0, 0x10000};
    // FreeType applies the transform while loading a glyph, so it has to be set before
    // FT_Load_Glyph. A null matrix means identity.
    FT_Set_Transform(face, slant ? &shear : nullptr, nullptr);
    EXPECT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | (FT_HAS_COLOR(face) ? FT_LOAD_COLOR : 0)), 0);
    // A strike is already a bitmap after loading, so only outlines are shifted and rendered. The
    // shift must come before rendering: 0.25 pixels is 16 units of 1/64, which changes the edge
    // coverage itself.
    if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
    {
        FT_Outline_Translate(&face->glyph->outline, FT_Pos(std::lround(shift * 64)), 0);
        EXPECT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    }
    // This refers to memory in the face's glyph slot, so the pixels must be copied out before
    // FT_Done_Face.
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    oracle.colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    for (unsigned r = 0; r < bitmap.rows; ++r)
        for (unsigned c = 0; c < bitmap.width; ++c)
        {
            // The row step is signed because FreeType's pitch may be negative. A BGRA pixel takes
            // four bytes, a grey one a single byte.
            const uint8_t* pixel = bitmap.buffer + ptrdiff_t(r) * bitmap.pitch + (oracle.colour ? c * 4 : c);
            if (oracle.colour)
            {
                // Straight RGBA packed into one key per channel: the un-premultiplied red, green, blue, alpha.
                const unsigned a = pixel[3];
                // Undoes FreeType's premultiplied alpha: 64 at alpha 128 becomes 64 * 255 / 128 =
                // 127. Alpha 0 is passed through to avoid dividing by zero, and the result is
                // capped at 255.
                const auto straight = [&](unsigned v) { return a == 0 || a == 255 ? v : std::min(255u, v * 255u / a); };
                const int x = face->glyph->bitmap_left + int(c), y = face->glyph->bitmap_top - int(r);
                // The buffer's order is blue, green, red, alpha, so index 2 goes to channel 0 to
                // give the RGBA order byPixel uses.
                oracle.coverage[{x * 4 + 0, y}] = uint8_t(straight(pixel[2]));
                oracle.coverage[{x * 4 + 1, y}] = uint8_t(straight(pixel[1]));
                oracle.coverage[{x * 4 + 2, y}] = uint8_t(straight(pixel[0]));
                oracle.coverage[{x * 4 + 3, y}] = uint8_t(a);
            }
            else if (*pixel)
                oracle.coverage[{face->glyph->bitmap_left + int(c), face->glyph->bitmap_top - int(r)}] = *pixel;
        }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return oracle;
}

// The bitmap's pixels by the same absolute coordinates.
std::map<std::pair<int, int>, uint8_t> byPixel(const GlyphBitmap& bitmap)
{
    // Leaving out zero mask pixels lets bitmaps of different margins compare equal. Colour zeros
    // stay in, so a caller comparing colour glyphs has to allow for the margins itself.
    std::map<std::pair<int, int>, uint8_t> out;
    const int channels = bitmap.isColor ? 4 : 1;
    for (int r = 0; r < bitmap.height; ++r)
        for (int c = 0; c < bitmap.width; ++c)
            for (int k = 0; k < channels; ++k)
            {
                // Rows are packed without padding, so the index needs only the width and the
                // channel count.
                const uint8_t v = bitmap.pixels[size_t((r * bitmap.width + c) * channels + k)];
                const int x = int(bitmap.bearingX) + c, y = int(bitmap.bearingY) - r;
                if (bitmap.isColor)
                    out[{x * 4 + k, y}] = v;
                else if (v)
                    out[{x, y}] = v;
            }
    return out;
}

// The text must shape to a single glyph. With none it returns 0, the index fonts use for the
// missing glyph. The fallback number is dropped, so callers pass text the font itself covers.
uint32_t glyphOf(GlyphSource& source, const std::string& text, const FontStyle& style = {})
{
    const auto shaped = source.shape(text.data(), int(text.size()), style);
    EXPECT_EQ(shaped.glyphs.size(), 1u) << text;
    return shaped.glyphs.empty() ? 0 : shaped.glyphs[0].glyph;
}

TEST(FontStyles, WeightsAreClampedAndTakenToTheNearestHundred)
{
    struct Case
    {
        int weight;
        uint8_t flags;
        int expected;
    };
    // The rows fix the rules: a tie goes up (650 to 700), 449 goes down to 400, and values outside
    // 100 to 900 are clamped. Zero or less means no weight was given, so the bold flag chooses 700
    // or 400; a given weight of 300 outranks the flag.
    const Case cases[] = {{650, 0, 700}, {20, 0, 100}, {1000, 0, 900}, {449, 0, 400}, {0, FontSpec::bold, 700},
                          {0, 0, 400}, {-5, FontSpec::bold, 700}, {300, FontSpec::bold, 300}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.weight);
        FontSpec font{"DejaVu Sans", 13, c.flags, c.weight, true};
        EXPECT_EQ(font.style().weight, c.expected);
    }
    EXPECT_TRUE((FontSpec{"x", 1, FontSpec::italic, 0, false}.style().italic));
}

// The face a style draws with shows in its pixels: they equal FreeType's rendering of the file fc-match
// names for the same family and style.
TEST(GlyphRasterizer, PicksTheFacesFcMatchPicks)
{
    struct Case
    {
        const char* family;
        FontStyle style;
        const char* pattern;
    };
    // Style fields are weight, italic and allowed synthetic oblique. Out-of-range weights are
    // paired with the face they should round to: 650 with bold, 20 with thin, 1000 with black. The
    // last row asks by a PostScript-style name instead of a family.
    const Case cases[] = {
        {"Menlo", {400, false, true}, "Menlo"},
        {"Helvetica Neue", {400, false, true}, "Helvetica Neue"},
        {"DejaVu Sans", {700, false, true}, "DejaVu Sans:bold"},
        {"DejaVu Sans", {500, false, true}, "DejaVu Sans:weight=medium"},
        {"JetBrains Mono", {650, false, true}, "JetBrains Mono:bold"},
        {"JetBrains Mono", {20, false, true}, "JetBrains Mono:thin"},
        {"JetBrains Mono", {1000, false, true}, "JetBrains Mono:black"},
        {"JetBrains Mono", {400, true, true}, "JetBrains Mono:italic"},
        {"JetBrains Mono", {300, true, false}, "JetBrains Mono:light:italic"},
        {"JetBrainsMono-Bold", {700, false, true}, "JetBrains Mono:bold"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.family) + " / " + c.pattern);
        GlyphRasterizer source({c.family, 20, 1});
        // The glyph number comes from the source's face but is rendered from fc-match's file
        // below, so a different choice of face shows as different coverage.
        const uint32_t glyph = glyphOf(source, "R", c.style);
        const auto bitmap = source.rasterize({glyph, 0}, c.style, {});
        ASSERT_TRUE(bitmap.valid);
        // No slant is asked for even in the italic rows, because those must resolve to real italic
        // files and not to a sheared upright.
        const auto oracle = renderWithFreeType(fcMatchFile(c.pattern), glyph, 20, 0, false);
        EXPECT_EQ(byPixel(bitmap), oracle.coverage);
    }
    EXPECT_EQ(GlyphRasterizer({"Menlo", 13, 1}).resolvedFamily(), "DejaVu Sans");
}

// Positions and advance are in pixels with y up, and the cluster is a byte offset into the UTF-8
// text, the same units as the shaped glyphs they are compared with.
struct HbGlyph
{
    uint32_t glyph;
    int32_t cluster;
    double x, y, advance;
};

// hb-shape at 64 units a pixel, so its integers are the 26.6 positions a shaper at that size gives.
std::vector<HbGlyph> hbShape(const std::string& file, const std::string& text, float pixels)
{
    // Glyph names are turned off so that the scan below can read numbers, and clusters count UTF-8
    // bytes to match byteOffset. A size of 26 pixels is passed as 1664.
    const std::string out = run("hb-shape", {"--no-glyph-names", "--utf8-clusters",
                                             "--font-size=" + std::to_string(std::lround(pixels * 64)), file, text});
    std::vector<HbGlyph> glyphs;
    // Drops the square brackets around the list, leaving items separated by bars.
    std::string body = out.substr(1, out.size() - 2);
    std::stringstream items(body);
    std::string item;
    double pen = 0;
    while (std::getline(items, item, '|'))
    {
        HbGlyph g{};
        double dx = 0, dy = 0, ax = 0;
        // glyph=cluster[@dx,dy]+ax
        unsigned glyph = 0;
        int cluster = 0;
        // Offsets are printed only when they are not zero. An item such as 36=0+1139 fills just
        // two fields of the long pattern, so the short one reads it again for the advance and dx
        // and dy stay 0.
        if (std::sscanf(item.c_str(), "%u=%d@%lf,%lf+%lf", &glyph, &cluster, &dx, &dy, &ax) != 5)
            std::sscanf(item.c_str(), "%u=%d+%lf", &glyph, &cluster, &ax);
        g.glyph = glyph;
        g.cluster = cluster;
        // Offsets move only this glyph; the pen advances by ax alone. With the pen at 640 and dx
        // of -32, x is 608 / 64 = 9.5, and the next glyph still starts from 640 + ax.
        g.x = (pen + dx) / 64;
        g.y = dy / 64;
        g.advance = ax / 64;
        pen += ax;
        glyphs.push_back(g);
    }
    return glyphs;
}

TEST(GlyphRasterizer, ShapesAsHbShapeDoes)
{
    struct Case
    {
        const char* name;
        std::string text;
    };
    // Each text exercises another part of shaping: kerning pairs, one glyph for several letters,
    // right-to-left joining forms, and marks stacked on a base letter.
    const Case cases[] = {
        {"latin", "Kerning AV"},
        {"ligature", "office"},
        {"arabic", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
        {"combining marks", "e\xcc\x81q\xcc\x83\xcc\x81"},
    };
    // Size 13 at scale 2 is 26 pixels, the size given to hb-shape. Shaped positions are in those
    // device pixels, so nothing is divided by the scale.
    GlyphRasterizer source({"DejaVu Sans", 13, 2});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto shaped = source.shape(c.text.data(), int(c.text.size()), {});
        const auto expected = hbShape(fontPath("DejaVuSans.ttf"), c.text, 26);
        // Fatal, because the loop indexes both lists by the expected count.
        ASSERT_EQ(shaped.glyphs.size(), expected.size());
        double width = 0;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(shaped.glyphs[i].glyph, expected[i].glyph);
            EXPECT_EQ(shaped.glyphs[i].fallback, 0u);
            EXPECT_EQ(shaped.glyphs[i].byteOffset, expected[i].cluster);
            EXPECT_FLOAT_EQ(shaped.glyphs[i].x, float(expected[i].x));
            EXPECT_FLOAT_EQ(shaped.glyphs[i].y, float(expected[i].y));
            width += expected[i].advance;
        }
        EXPECT_FLOAT_EQ(shaped.width, float(width));
    }
    // The ligature stands for "ffi" and keeps the offset of its first character.
    const auto office = source.shape("office", 6, {});
    // The glyphs are o, ffi, c and e with offsets 0, 1, 4 and 5, so the offset after the ligature
    // jumps by three.
    ASSERT_EQ(office.glyphs.size(), 4u);
    EXPECT_EQ(office.glyphs[1].byteOffset, 1);
    EXPECT_EQ(office.glyphs[2].byteOffset, 4);
}

TEST(GlyphRasterizer, EmojiComesFromTheFirstFallbackAndKeepsItsNumber)
{
    GlyphRasterizer source({"DejaVu Sans", 16, 1});
    // The literal is split because b is a hex digit and would be read as part of the last escape.
    // The text takes 1 + 4 + 1 + 4 bytes, which puts the second emoji at offset 6.
    const std::string text = "a\xf0\x9f\xa6\x8a" "b\xf0\x9f\xa6\x8a";
    const auto shaped = source.shape(text.data(), int(text.size()), {});
    ASSERT_EQ(shaped.glyphs.size(), 4u);
    const auto emoji = hbShape(fontPath("NotoColorEmoji.ttf"), "\xf0\x9f\xa6\x8a", 16);
    ASSERT_EQ(emoji.size(), 1u);
    const std::vector<uint32_t> fallbacks{shaped.glyphs[0].fallback, shaped.glyphs[1].fallback,
                                          shaped.glyphs[2].fallback, shaped.glyphs[3].fallback};
    // The second emoji has to reuse number 1. A new number for each use would give the same glyph
    // different cache keys.
    EXPECT_EQ(fallbacks, (std::vector<uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(shaped.glyphs[1].glyph, emoji[0].glyph);
    EXPECT_EQ(shaped.glyphs[1].byteOffset, 1);
    EXPECT_EQ(shaped.glyphs[3].byteOffset, 6);
    // The distance to the next letter shows that the emoji's advance is scaled to 16 pixels and
    // not left at the size of its strike.
    EXPECT_FLOAT_EQ(shaped.glyphs[2].x - shaped.glyphs[1].x, float(emoji[0].advance));
}

TEST(GlyphRasterizer, BitmapsEqualFreeTypesAtEachQuarterPhase)
{
    GlyphRasterizer source({"DejaVu Sans", 13, 2});
    const uint32_t glyph = glyphOf(source, "g");
    for (int phase = 0; phase < 4; ++phase)
    {
        SCOPED_TRACE(phase);
        for (bool light : {false, true})
        {
            // Phases 0 to 3 are shifts of 0, 0.25, 0.5 and 0.75 pixels. Light and dark text are
            // held to the same oracle, so the flag must not alter coverage here.
            const auto bitmap = source.rasterize({glyph, 0}, {}, {phase * 0.25f, light});
            ASSERT_TRUE(bitmap.valid);
            EXPECT_FALSE(bitmap.isColor);
            ASSERT_EQ(bitmap.pixels.size(), size_t(bitmap.width * bitmap.height));
            EXPECT_EQ(byPixel(bitmap), renderWithFreeType(fontPath("DejaVuSans.ttf"), glyph, 26, phase * 0.25f, false)
                                           .coverage);
            // One spare column each side.
            for (int r = 0; r < bitmap.height; ++r)
            {
                // Checked apart from the comparison above, since byPixel drops zeros and would not
                // notice a missing margin.
                EXPECT_EQ(bitmap.pixels[size_t(r * bitmap.width)], 0);
                EXPECT_EQ(bitmap.pixels[size_t(r * bitmap.width + bitmap.width - 1)], 0);
            }
        }
    }
}

TEST(GlyphRasterizer, SpaceIsValidAndEmptyWithItsAdvance)
{
    GlyphRasterizer source({"DejaVu Sans", 13, 2});
    const auto bitmap = source.rasterize({glyphOf(source, " "), 0}, {}, {});
    // Valid with no pixels tells a blank glyph from a refused one, and its advance still has to
    // move the pen.
    EXPECT_TRUE(bitmap.valid);
    EXPECT_EQ(bitmap.width, 0);
    EXPECT_EQ(bitmap.height, 0);
    EXPECT_TRUE(bitmap.pixels.empty());
    EXPECT_FLOAT_EQ(bitmap.advance, float(hbShape(fontPath("DejaVuSans.ttf"), " ", 26)[0].advance));
    EXPECT_GT(bitmap.advance, 0);
}

TEST(GlyphRasterizer, SyntheticObliqueSlantsFallbackGlyphsToo)
{
    // DejaVu Sans Mono has no italic face and no Hebrew; DejaVu Sans supplies the alef.
    GlyphRasterizer source({"DejaVu Sans Mono", 20, 1});
    const FontStyle italic{400, true, true};
    // Despite the name this style still asks for italic; it differs only in forbidding the
    // synthetic slant.
    const FontStyle upright{400, true, false};
    const auto shaped = source.shape("a\xd7\x90", 3, italic);
    ASSERT_EQ(shaped.glyphs.size(), 2u);
    EXPECT_EQ(shaped.glyphs[0].fallback, 0u);
    EXPECT_EQ(shaped.glyphs[1].fallback, 1u);
    struct Case
    {
        const char* name;
        ShapedGlyph glyph;
        std::string file;
    };
    const Case cases[] = {{"own face", shaped.glyphs[0], fontPath("DejaVuSansMono.ttf")},
                          {"fallback", shaped.glyphs[1], fontPath("DejaVuSans.ttf")}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fallback number is part of the key because glyph numbers mean something only within
        // one font file.
        const GlyphKey key{c.glyph.glyph, c.glyph.fallback};
        EXPECT_EQ(byPixel(source.rasterize(key, italic, {})),
                  renderWithFreeType(c.file, c.glyph.glyph, 20, 0, true).coverage);
        // Without synthetic oblique the same glyph stays upright.
        source.shape("a\xd7\x90", 3, upright);
        EXPECT_EQ(byPixel(source.rasterize(key, upright, {})),
                  renderWithFreeType(c.file, c.glyph.glyph, 20, 0, false).coverage);
    }
}

TEST(GlyphRasterizer, ColourEmojiIsStraightAlphaAtTheAskedSize)
{
    // At the font's own strike (109 pixels) the bitmap is FreeType's, made straight and RGBA.
    GlyphRasterizer strike({"DejaVu Sans", 109, 1});
    const auto shaped = strike.shape("\xf0\x9f\xa6\x8a", 4, {});
    ASSERT_EQ(shaped.glyphs.size(), 1u);
    const GlyphKey key{shaped.glyphs[0].glyph, shaped.glyphs[0].fallback};
    const auto full = strike.rasterize(key, {}, {});
    ASSERT_TRUE(full.valid);
    EXPECT_TRUE(full.isColor);
    ASSERT_EQ(full.pixels.size(), size_t(full.width * full.height * 4));
    const auto oracle = renderWithFreeType(fontPath("NotoColorEmoji.ttf"), key.glyph, 109, 0, false);
    ASSERT_TRUE(oracle.colour);
    auto ours = byPixel(full);
    // The bitmap may have transparent margins that the oracle lacks. Only zero values at positions
    // unknown to the oracle are erased, so a stray non-zero pixel still fails the comparison.
    for (auto it = ours.begin(); it != ours.end();)
        it = (it->second == 0 && !oracle.coverage.count(it->first)) ? ours.erase(it) : std::next(it);
    EXPECT_EQ(ours, oracle.coverage);

    // At 20 pixels it is scaled to about 20 pixels high, still colour.
    GlyphRasterizer small({"DejaVu Sans", 20, 1});
    const auto shapedSmall = small.shape("\xf0\x9f\xa6\x8a", 4, {});
    const auto bitmap = small.rasterize({shapedSmall.glyphs[0].glyph, shapedSmall.glyphs[0].fallback}, {}, {});
    ASSERT_TRUE(bitmap.valid);
    EXPECT_TRUE(bitmap.isColor);
    EXPECT_GE(bitmap.height, 20);
    EXPECT_LE(bitmap.height, 26);
    int opaque = 0;
    // Alpha is every fourth byte from index 3. Counting opaque pixels catches a bitmap of the
    // right size that is blank or nearly so.
    for (size_t i = 3; i < bitmap.pixels.size(); i += 4)
        opaque += bitmap.pixels[i] == 255;
    EXPECT_GT(opaque, 100);
}

TEST(GlyphRasterizer, HugeAndNonFiniteSizesAreRefused)
{
    struct Case
    {
        float size;
        float scale;
    };
    // The limit applies to size times scale: 1500 at scale 4 is refused like 6000 at scale 1.
    // Infinity and NaN are tried as well, since a plain "greater than" test lets NaN through.
    const Case cases[] = {{6000, 1}, {1500, 4}, {INFINITY, 1}, {NAN, 1}, {13, INFINITY}};
    GlyphRasterizer normal({"DejaVu Sans", 13, 1});
    // The glyph comes from a source of ordinary size and is shown to rasterise there, so the
    // refusals below can only be due to the size.
    const uint32_t glyph = glyphOf(normal, "M");
    EXPECT_TRUE(normal.rasterize({glyph, 0}, {}, {}).valid);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.scale));
        GlyphRasterizer source({"DejaVu Sans", c.size, c.scale});
        const auto bitmap = source.rasterize({glyph, 0}, {}, {});
        EXPECT_FALSE(bitmap.valid);
        EXPECT_TRUE(bitmap.pixels.empty());
    }
}

TEST(GlyphRasterizer, MetricsComeFromTheFace)
{
    GlyphRasterizer source({"DejaVu Sans", 10, 2});
    // Metrics are in device pixels, here 10 * 2 = 20 to the em: the ascent is about 18.564 and the
    // descent about 4.717, given as a positive distance although the font stores it as negative.
    const auto metrics = source.metrics({});
    // DejaVu Sans: ascender 1901, descender -483, 2048 units to the em.
    EXPECT_NEAR(metrics.ascent, 1901.0 * 20 / 2048, 1e-3);
    EXPECT_NEAR(metrics.descent, 483.0 * 20 / 2048, 1e-3);
    EXPECT_FLOAT_EQ(metrics.mAdvance, float(hbShape(fontPath("DejaVuSans.ttf"), "M", 20)[0].advance));
}

TEST(FontRegistration, RegisteringTwiceGivesTheNamesAndPangoFindsTheFamily)
{
    // DejaVu Serif is outside the tests' fonts until it is registered.
    Testing::TemporaryFolder runtime;
    // Set before registering, so that the private copy lands in this folder and can be counted
    // below.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string bytes = Files::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    ASSERT_FALSE(bytes.empty());
    // Shows that the family still resolves to a substitute, so the later matches can be credited
    // to the registration.
    EXPECT_NE(fcMatchFile("DejaVu Serif").find("DejaVuSans"), std::string::npos);

    const RegisteredFont expected{"DejaVu Serif", "DejaVuSerif"};
    // The second round must give the same names again, and the count of copies below shows that it
    // adds no further file.
    for (int time = 0; time < 2; ++time)
    {
        SCOPED_TRACE(time);
        const auto names = registerFontData(bytes.data(), int(bytes.size()));
        ASSERT_TRUE(names.has_value());
        EXPECT_EQ(*names, expected);
    }
    EXPECT_EQ(GlyphRasterizer({"DejaVu Serif", 13, 1}).resolvedFamily(), "DejaVu Serif");
    EXPECT_EQ(GlyphRasterizer({"DejaVuSerif", 13, 1}).resolvedFamily(), "DejaVu Serif");

    // The private copy is the bytes themselves, readable by this user only.
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path()))
    {
        ++copies;
        EXPECT_EQ(Files::readFile(entry.path().string()), bytes);
        // The mask leaves out the special mode bits and compares only the permissions for owner,
        // group and others, which must be 0600.
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(copies, 1);

    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &count);
    bool found = false;
    for (int i = 0; i < count; ++i)
        found = found || std::string(pango_font_family_get_name(families[i])) == "DejaVu Serif";
    // The caller owns only the array; the families in it belong to the font map.
    g_free(families);
    EXPECT_TRUE(found);
    // The environment is shared by the whole process and the folder goes away with this scope, so
    // later tests must not inherit the path.
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(FontRegistration, RefusesWhatIsNoFont)
{
    const std::string text = "not a font at all";
    // Covers a null pointer with a non-zero length, a real pointer with length zero, and 17 bytes
    // that are readable but not a font.
    EXPECT_FALSE(registerFontData(nullptr, 10).has_value());
    EXPECT_FALSE(registerFontData(text.data(), 0).has_value());
    EXPECT_FALSE(registerFontData(text.data(), int(text.size())).has_value());
}
} // namespace
} // namespace kesp::Text
