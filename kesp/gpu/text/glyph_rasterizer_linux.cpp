/*
 * Turns a font request into shaped runs and glyph bitmaps, and adds fonts from memory to the
 * process. Construction settles a base font and lists the faces of its family; each call then has
 * `resolve` choose and cache a pair of fonts for the style, one that measures and one that draws.
 * `shape` splits text into stretches of one font and numbers each substitute font in `fallbacks`;
 * `rasterize` turns that number back into the font. A glyph key with a non-zero fallback therefore
 * means something only to the rasterizer whose `shape` produced it.
 */
#include "kesp/gpu/text/glyph_rasterizer.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/file_path.h"
#include "kesp/core/files.h"
#include "kesp/core/hash.h"
#include "kesp/core/strings.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include <hb-ft.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace kesp::Text
{
namespace
{
// Compared with the padded size: ink 4094 pixels wide becomes 4096 and passes, 4095 becomes 4097
// and is refused.
constexpr int maximumBitmapSide = 4096;
// Fallback numbers run from 1 up to this, as 0 stands for the style's own face.
constexpr size_t maximumFallbacks = 255;
constexpr double obliqueDegrees = 14.0;

struct FcPatternFree
{
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcFontSetFree
{
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct FcObjectSetFree
{
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
// A face must be closed before its library, because FT_Done_FreeType destroys the faces still open
// in it.
struct FtFaceFree
{
    void operator()(FT_Face f) const { FT_Done_Face(f); }
};
struct HbFontFree
{
    void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};
struct HbBufferFree
{
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternFree>;
using FcFontSetPtr = std::unique_ptr<FcFontSet, FcFontSetFree>;
using FcObjectSetPtr = std::unique_ptr<FcObjectSet, FcObjectSetFree>;
using FtFacePtr = std::unique_ptr<FT_FaceRec_, FtFaceFree>;
using HbFontPtr = std::unique_ptr<hb_font_t, HbFontFree>;
using HbBufferPtr = std::unique_ptr<hb_buffer_t, HbBufferFree>;

// Owns one FreeType library. A failed start leaves `get()` null, which callers test before use;
// copying is deleted because two owners would release the same library twice.
class FtLibrary
{
public:
    FtLibrary()
    {
        if (FT_Init_FreeType(&library) != 0)
            library = nullptr;
    }
    ~FtLibrary()
    {
        if (library)
            FT_Done_FreeType(library);
    }
    FtLibrary(const FtLibrary&) = delete;
    FtLibrary& operator=(const FtLibrary&) = delete;
    FT_Library get() const { return library; }

private:
    FT_Library library = nullptr;
};

// A font file and the face within it; two fonts are the same font when both agree.
struct FontFile
{
    std::string path;
    // Passed unchanged to both FreeType and HarfBuzz, so that they open the same face of a
    // collection.
    int index = 0;
    bool operator==(const FontFile&) const = default;
};

// The pattern owns the text it hands out, so the first value is copied. A missing property gives
// an empty string.
std::string patternString(FcPattern* pattern, const char* object)
{
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value)
        return {};
    return reinterpret_cast<const char*>(value);
}

FontFile patternFile(FcPattern* pattern)
{
    FontFile file{patternString(pattern, FC_FILE), 0};
    // A failed lookup leaves the index at 0, the first face.
    FcPatternGetInteger(pattern, FC_INDEX, 0, &file.index);
    return file;
}

using AxisValues = std::vector<std::pair<hb_tag_t, float>>;

// One face at one pixel size with its variations, synthetic bold and slant: the FreeType face that
// rasterises and the HarfBuzz font that shapes and measures.
struct Font
{
    FontFile file;
    // The shaper reads the font file itself instead of borrowing this face, so size and variations
    // have to be set on both or measured and drawn glyphs disagree.
    FtFacePtr face;
    HbFontPtr shaper;
    float pixelSize = 0;
    float bitmapScale = 1; // strike pixels to requested pixels for bitmap-only fonts
    // Applied to the outline in `rasterize` only; advances stay those of the unemboldened face.
    bool embolden = false;
    bool oblique = false;
    // What FreeType's style flag says of the face itself; a synthetic slant sets `oblique` and
    // leaves this alone.
    bool italic = false;
    std::map<hb_tag_t, std::pair<float, float>> axes; // tag -> (minimum, maximum)

    // Glyph 0 is the missing-glyph shape, so it counts as not having the character.
    bool hasCharacter(char32_t c) const { return FT_Get_Char_Index(face.get(), c) != 0; }
    float advance(uint32_t glyph) const
    {
        // `openFont` scales the shaper to 64 units per pixel: an advance of 416 units is 6.5
        // pixels.
        return float(hb_font_get_glyph_h_advance(shaper.get(), glyph)) / 64.0f;
    }
};
using FontPtr = std::shared_ptr<Font>;

// Opens the file twice, for FreeType and for HarfBuzz, and brings both to the same size and axis
// values. Gives null when either fails; what was opened so far is released with `font`. `points`
// is the size before scaling and feeds only the optical size axis.
FontPtr openFont(FT_Library library, const FontFile& file, float pixelSize, float points, const AxisValues& values,
                 bool embolden, bool oblique)
{
    if (!library || file.path.empty() || !std::isfinite(pixelSize) || pixelSize <= 0)
        return nullptr;
    FT_Face raw = nullptr;
    if (FT_New_Face(library, file.path.c_str(), file.index, &raw) != 0)
        return nullptr;
    auto font = std::make_shared<Font>();
    font->file = file;
    font->face.reset(raw);
    font->pixelSize = pixelSize;
    font->embolden = embolden;
    font->oblique = oblique;
    font->italic = (raw->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    if (FT_IS_SCALABLE(raw))
    {
        // At 72 dots per inch a point is a pixel, so the size in 64ths of a point is the pixel
        // size; the zero width means the same as the height.
        if (FT_Set_Char_Size(raw, 0, FT_F26Dot6(std::lround(pixelSize * 64)), 72, 72) != 0)
            return nullptr;
    }
    else
    {
        if (raw->num_fixed_sizes < 1)
            return nullptr;
        // The smallest strike at least as large as asked, else the largest; scaled when drawn.
        int best = 0;
        // With strikes of 20, 40 and 109 and 26 asked, 20 is too small and gives way to 40; 109 is
        // also large enough but not smaller than 40, so 40 stays.
        for (int i = 1; i < raw->num_fixed_sizes; ++i)
        {
            const float size = float(raw->available_sizes[i].y_ppem) / 64.0f;
            const float bestSize = float(raw->available_sizes[best].y_ppem) / 64.0f;
            if ((bestSize < pixelSize && size > bestSize) || (size >= pixelSize && size < bestSize))
                best = i;
        }
        if (FT_Select_Size(raw, best) != 0)
            return nullptr;
        // 26 pixels from a strike of 40 gives 0.65.
        font->bitmapScale = pixelSize / (float(raw->available_sizes[best].y_ppem) / 64.0f);
    }

    std::vector<hb_variation_t> variations;
    FT_MM_Var* mm = nullptr;
    if (FT_HAS_MULTIPLE_MASTERS(raw) && FT_Get_MM_Var(raw, &mm) == 0)
    {
        std::vector<FT_Fixed> coords(mm->num_axis);
        // Stays false when the face has no optical size axis and none of the requested ones; both
        // fonts are then left as opened.
        bool set = false;
        for (FT_UInt i = 0; i < mm->num_axis; ++i)
        {
            const auto& axis = mm->axis[i];
            const auto tag = hb_tag_t(axis.tag);
            // FreeType gives axis values in 16.16 fixed point, hence the division by 65536.
            const float minimum = float(axis.minimum) / 65536.0f, maximum = float(axis.maximum) / 65536.0f;
            font->axes[tag] = {minimum, maximum};
            float value = float(axis.def) / 65536.0f;
            // Optical size follows the requested size and not the pixels: 13 at scale 2 asks for
            // 13, not 26. A value in `values` for the same axis comes later and wins.
            if (tag == HB_TAG('o', 'p', 's', 'z'))
                value = points, set = true;
            for (const auto& [t, v] : values)
                if (t == tag)
                    value = v, set = true;
            // A weight of 900 on an axis ending at 700 becomes 700; FreeType and HarfBuzz both get
            // the clamped value.
            value = std::clamp(value, minimum, maximum);
            coords[i] = FT_Fixed(std::lround(value * 65536.0f));
            variations.push_back({tag, value});
        }
        FT_Done_MM_Var(library, mm);
        if (set)
            FT_Set_Var_Design_Coordinates(raw, FT_UInt(coords.size()), coords.data());
        else
            variations.clear();
    }

    hb_blob_t* blob = hb_blob_create_from_file_or_fail(file.path.c_str());
    if (!blob)
        return nullptr;
    hb_face_t* hbFace = hb_face_create(blob, unsigned(file.index));
    // The HarfBuzz face holds its own reference to the blob, and the font below holds one to the
    // face, so the local references are dropped at once.
    hb_blob_destroy(blob);
    font->shaper.reset(hb_font_create(hbFace));
    hb_face_destroy(hbFace);
    const int scale = int(std::lround(pixelSize * 64));
    // Makes HarfBuzz report positions in 64ths of a pixel, which `advance` and `shape` divide out
    // again.
    hb_font_set_scale(font->shaper.get(), scale, scale);
    if (!variations.empty())
        hb_font_set_variations(font->shaper.get(), variations.data(), unsigned(variations.size()));
    return font;
}

// The same face drawn with a 14-degree slant to the right.
FontPtr slantedCopy(FT_Library library, const Font& font, float points)
{
    AxisValues values;
    // Passes no axis values, because the coordinates are copied from the original face below,
    // including a weight chosen by `resolve`.
    auto copy = openFont(library, font.file, font.pixelSize, points, values, font.embolden, true);
    if (!copy)
        return nullptr;
    // Keep the variation coordinates of the original.
    FT_MM_Var* mm = nullptr;
    if (FT_HAS_MULTIPLE_MASTERS(font.face.get()) && FT_Get_MM_Var(font.face.get(), &mm) == 0)
    {
        std::vector<FT_Fixed> coords(mm->num_axis);
        if (FT_Get_Var_Design_Coordinates(font.face.get(), mm->num_axis, coords.data()) == 0)
            FT_Set_Var_Design_Coordinates(copy->face.get(), mm->num_axis, coords.data());
        FT_Done_MM_Var(library, mm);
        // Both fonts share one reference-counted shaper, so the slanted copy has exactly the
        // advances of the original.
        copy->shaper.reset(hb_font_reference(font.shaper.get()));
    }
    return copy;
}

struct FaceEntry
{
    FontFile file;
    int weight = 400;
    // Distance from normal width as a fraction: fontconfig's 75 becomes -0.25, and 0 is normal.
    float width = 0;
    bool italic = false;
};

// Text is laid out with `shaping` and painted with `drawing`. They are one pointer unless a
// synthetic slant was made, which is what `slanted` tests, so a slant never changes advances.
struct FacePair
{
    FontPtr shaping;
    FontPtr drawing;
    bool slanted() const { return shaping != drawing; }
};

// Converts fontconfig's weight scale to hundreds from 100 to 900. A weight that reads as neither a
// double nor an integer, such as the range of a variable font, counts as 400.
int faceWeight(FcPattern* pattern)
{
    double weight = 0;
    if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) != FcResultMatch)
    {
        int integer = 0;
        if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &integer) != FcResultMatch)
            return 400;
        weight = integer;
    }
    // An OpenType weight of 650 gives ceil(6.0), so 600, while 651 gives 700.
    const double open = FcWeightToOpenTypeDouble(weight);
    // The nearest hundred, ties going to the lighter.
    return std::clamp(int(std::ceil((open - 50.0) / 100.0)) * 100, 100, 900);
}

// Lower is better. Up to 500 lighter faces are preferred, above it heavier ones, and the wrong
// direction costs 1000 more: for 600, a 700 face scores 102 and a 500 face 1100. 400 and 500 stand
// in for each other at a distance of 1.
int weightDistance(int requested, int face)
{
    if (requested == face)
        return 0;
    if (requested <= 500)
    {
        if ((requested == 400 && face == 500) || (requested == 500 && face == 400))
            return 1;
        return face > requested ? face - requested + 1000 : requested - face + 2;
    }
    return face > requested ? face - requested + 2 : requested - face + 1000;
}

// Moves each point right by tan(14°), about 0.249, of its height: a point 20 pixels above the
// baseline shifts about 5 pixels, and the baseline stays put. Entries are 16.16 fixed point.
FT_Matrix obliqueMatrix()
{
    const double shear = std::tan(obliqueDegrees * 3.141592653589793 / 180.0);
    return FT_Matrix{0x10000, FT_Fixed(std::lround(shear * 65536.0)), 0, 0x10000};
}

// Premultiplied BGRA to straight RGBA: a colour c of alpha a becomes min(255, c * 255 / a).
void unpremultiply(std::vector<uint8_t>& rgba)
{
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    {
        // Alpha 0 would divide by zero and 255 changes nothing. Otherwise 64 at alpha 128 becomes
        // 127; the cap keeps a colour larger than its alpha from wrapping in the byte.
        const unsigned a = rgba[i + 3];
        if (a == 0 || a == 255)
            continue;
        for (size_t c = 0; c < 3; ++c)
            rgba[i + c] = uint8_t(std::min(255u, rgba[i + c] * 255u / a));
    }
}
} // namespace

struct GlyphRasterizer::Native
{
    std::string name;
    float size = 0;
    float scale = 1;
    // Declared before every font below, because members are destroyed in reverse order and the
    // faces must go before their library.
    FtLibrary library;
    FontPtr base;
    // Set once the base font is open. While false, `resolve` gives null and the public calls
    // return empty results.
    bool made = false;
    FcPatternPtr pattern; // the substituted request, for fallback sorting
    std::vector<FaceEntry> faces;
    // `resolve` hands out pointers into this map; a std::map keeps them valid while further styles
    // are added.
    std::map<int, FacePair> styles;
    // A glyph's fallback number is its font's position here plus one. Fonts are only appended,
    // since removing or reordering them would make numbers already handed out point to other
    // fonts.
    std::vector<FontPtr> fallbacks;
    // Keyed by position in `fallbacks`; filled when a slanted style first draws from that font.
    std::map<size_t, FontPtr> slantedFallbacks;
    std::string family;
    FcFontSetPtr sorted;
    // Separate from `sorted`, so that a sort that gave nothing is not repeated for each new
    // character.
    bool sortedMade = false;
    // Also remembers characters that no font could supply, with a null pointer.
    std::map<char32_t, FontPtr> fallbackFor;

    float pixelSize() const { return size * scale; }
    const FacePair* resolve(const FontStyle& style);
    FontPtr fallbackFont(char32_t c);
    uint32_t fallbackIndex(const FontPtr& font, const FacePair& pair);
    void measuringAndDrawing(GlyphKey key, const FacePair& pair, FontPtr& measuring, FontPtr& drawing);
};

// Tries the name as a PostScript name, then as a family, opens the base font, and lists the faces
// `resolve` may choose from. An early return leaves `made` false and the object usable but without
// a font.
GlyphRasterizer::GlyphRasterizer(const FontRequest& request) : native(std::make_shared<Native>())
{
    auto& n = *native;
    n.name = request.family;
    n.size = request.size;
    n.scale = request.scale;
    if (!FcInit() || !n.library.get())
        return;

    FontFile baseFile;
    bool postScript = false;
    // Listed patterns carry only the properties named here, so one that `patternFile`,
    // `patternString` or `faceWeight` reads must be in this set.
    const FcObjectSetPtr objects(FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_WIDTH, FC_SLANT,
                                                  FC_POSTSCRIPT_NAME, nullptr));
    {
        // FcFontList filters exactly, whereas the match below substitutes another family for an
        // unknown name, so a PostScript name has to be looked for first.
        const FcPatternPtr byName(FcPatternCreate());
        FcPatternAddString(byName.get(), FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(n.name.c_str()));
        const FcFontSetPtr list(FcFontList(nullptr, byName.get(), objects.get()));
        if (list && list->nfont > 0)
        {
            baseFile = patternFile(list->fonts[0]);
            n.family = patternString(list->fonts[0], FC_FAMILY);
            // "DejaVuSerif" differs from its family "DejaVu Serif" and is kept to that one face; a
            // name equal to its family is treated as a family, so that its bold and italic faces
            // are found too.
            postScript = n.family != n.name;
        }
    }
    n.pattern.reset(FcPatternCreate());
    FcPatternAddString(n.pattern.get(), FC_FAMILY,
                       reinterpret_cast<const FcChar8*>((postScript ? n.family : n.name).c_str()));
    // Fontconfig needs both substitutions done before FcFontMatch here and FcFontSort in
    // `fallbackFont`.
    FcConfigSubstitute(nullptr, n.pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(n.pattern.get());
    if (baseFile.path.empty())
    {
        FcResult result = FcResultNoMatch;
        const FcPatternPtr match(FcFontMatch(nullptr, n.pattern.get(), &result));
        if (!match)
            return;
        baseFile = patternFile(match.get());
        n.family = patternString(match.get(), FC_FAMILY);
    }
    n.base = openFont(n.library.get(), baseFile, n.pixelSize(), n.size, {}, false, false);
    if (!n.base)
        return;
    n.made = true;

    const FcPatternPtr query(FcPatternCreate());
    // Lists by the resolved family and not the requested name, which may not be installed. An
    // empty list is allowed: `resolve` then works from the base font.
    FcPatternAddString(query.get(), postScript ? FC_POSTSCRIPT_NAME : FC_FAMILY,
                       reinterpret_cast<const FcChar8*>((postScript ? n.name : n.family).c_str()));
    const FcFontSetPtr list(FcFontList(nullptr, query.get(), objects.get()));
    for (int i = 0; list && i < list->nfont; ++i)
    {
        FcPattern* p = list->fonts[i];
        FaceEntry entry;
        entry.file = patternFile(p);
        entry.weight = faceWeight(p);
        int width = 100;
        if (FcPatternGetInteger(p, FC_WIDTH, 0, &width) == FcResultMatch)
            entry.width = float(width - 100) / 100.0f;
        int slant = 0;
        // Fontconfig gives upright faces slant 0 and both italic and oblique ones a positive
        // value, so either counts as italic.
        entry.italic = FcPatternGetInteger(p, FC_SLANT, 0, &slant) == FcResultMatch && slant > 0;
        n.faces.push_back(std::move(entry));
    }
    // fontconfig lists in no stable order; the first of equal scores must be the same every run.
    std::sort(n.faces.begin(), n.faces.end(), [](const FaceEntry& a, const FaceEntry& b) {
        return std::tie(a.file.path, a.file.index) < std::tie(b.file.path, b.file.index);
    });
}

GlyphRasterizer::~GlyphRasterizer() = default;

float GlyphRasterizer::scale() const
{
    return native->scale;
}

std::string GlyphRasterizer::resolvedFamily() const
{
    return native->family;
}

// Chooses the nearest listed face, meets what it lacks first with variation axes and then
// synthetically, and caches the pair. Null only when the rasterizer has no font.
const FacePair* GlyphRasterizer::Native::resolve(const FontStyle& style)
{
    if (!made)
        return nullptr;
    const int weight = normaliseWeight(style.weight);
    // The weight sits above two flag bits: 700 upright is 2800, italic 2801, and italic without
    // synthetic slant 2803. For upright text the slant permission changes nothing and so leaves
    // the key alone.
    const int key = (style.italic ? 1 : 0) + 4 * weight + (style.italic && !style.allowSyntheticOblique ? 2 : 0);
    if (auto found = styles.find(key); found != styles.end())
        return &found->second;

    FontPtr font;
    bool wantItalic = false;
    const FaceEntry* chosen = nullptr;
    long bestScore = 0;
    for (const auto& face : faces)
    {
        // Width outranks slant and slant outranks weight. Asking for bold italic, a regular italic
        // face scores 1300 and an upright bold one 10000, so the italic is taken and made bold
        // afterwards. A width off by 0.25 costs 250000.
        const long score = long(std::fabs(face.width) * 1000000.0f) + (face.italic != style.italic ? 10000 : 0) +
                           weightDistance(weight, face.weight);
        if (!chosen || score < bestScore)
            chosen = &face, bestScore = score;
    }
    if (chosen)
    {
        // The axes are known only after opening, so the face is opened plainly first and again
        // below if axis values or bold are needed.
        auto plain = openFont(library.get(), chosen->file, pixelSize(), size, {}, false, false);
        if (plain)
        {
            AxisValues values;
            bool weightMet = false, italicMet = false;
            if (plain->axes.count(HB_TAG('w', 'g', 'h', 't')) && weight != chosen->weight)
                values.push_back({HB_TAG('w', 'g', 'h', 't'), float(weight)}), weightMet = true;
            // A real italic axis is preferred to a slant axis. Slant angles count anticlockwise,
            // so -14 leans right; `openFont` clamps it to what the axis allows.
            if (style.italic && !chosen->italic)
            {
                if (plain->axes.count(HB_TAG('i', 't', 'a', 'l')))
                    values.push_back({HB_TAG('i', 't', 'a', 'l'), 1.0f}), italicMet = true;
                else if (plain->axes.count(HB_TAG('s', 'l', 'n', 't')))
                    values.push_back({HB_TAG('s', 'l', 'n', 't'), -14.0f}), italicMet = true;
            }
            // Only a face lighter than 600 with no weight axis is thickened: 900 asked of a 700
            // face leaves it as it is.
            const bool syntheticBold = weight >= 600 && !weightMet && chosen->weight < 600;
            if (values.empty() && !syntheticBold)
                font = plain;
            else
                font = openFont(library.get(), chosen->file, pixelSize(), size, values, syntheticBold, false);
            if (!font)
                font = plain;
            wantItalic = style.italic && !italicMet && !chosen->italic;
        }
    }
    if (!font)
    {
        // No face list, or the face would not open: the base font, emboldened when bold is asked.
        font = weight >= 600 ? openFont(library.get(), base->file, pixelSize(), size, {}, true, false) : base;
        if (!font)
            font = base;
        wantItalic = style.italic && !base->italic;
    }

    FacePair pair{font, font};
    // The font's own flag is tested as well, so a face that FreeType calls italic is not slanted a
    // second time.
    if (wantItalic && !font->italic && style.allowSyntheticOblique)
    {
        // If the copy cannot be made, the upright font goes on drawing.
        if (auto slanted = slantedCopy(library.get(), *font, size))
            pair.drawing = slanted;
    }
    return &styles.emplace(key, std::move(pair)).first->second;
}

// Finds the first font in fontconfig's order that has the character and opens, and caches the
// answer, null included.
FontPtr GlyphRasterizer::Native::fallbackFont(char32_t c)
{
    if (auto found = fallbackFor.find(c); found != fallbackFor.end())
        return found->second;
    if (!sortedMade)
    {
        sortedMade = true;
        FcResult result = FcResultNoMatch;
        // Sorting covers the installed fonts, so it is put off until a character is missing. The
        // trim flag drops fonts that add no characters to those before them.
        sorted.reset(FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
    }
    FontPtr font;
    for (int i = 0; sorted && i < sorted->nfont; ++i)
    {
        FcCharSet* charset = nullptr;
        // The character set comes from fontconfig's pattern, so fonts without the character are
        // passed over unopened.
        if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
            !FcCharSetHasChar(charset, c))
            continue;
        const FontFile file = patternFile(sorted->fonts[i]);
        // `shape` joins neighbours by comparing font pointers, so one file must give one Font. The
        // second loop finds fonts that were opened but have no fallback number yet.
        for (const auto& known : fallbacks)
            if (known->file == file)
                font = known;
        for (const auto& [unused, known] : fallbackFor)
            if (!font && known && known->file == file)
                font = known;
        if (!font)
            font = openFont(library.get(), file, pixelSize(), size, {}, false, false);
        if (font)
            break;
    }
    fallbackFor.emplace(c, font);
    return font;
}

// Gives the number stored in shaped glyphs, adding the font on first use: the first substitute is
// 1. A font from the style's own file gets 0, as glyph numbers are the same within one face.
uint32_t GlyphRasterizer::Native::fallbackIndex(const FontPtr& font, const FacePair& pair)
{
    if (!font || font == pair.shaping || font->file == pair.shaping->file)
        return 0;
    for (size_t i = 0; i < fallbacks.size(); ++i)
        if (fallbacks[i]->file == font->file)
            return uint32_t(i + 1);
    if (fallbacks.size() >= maximumFallbacks)
        return 0;
    fallbacks.push_back(font);
    return uint32_t(fallbacks.size());
}

// The reverse of `fallbackIndex`. A number not handed out leaves both fonts null, which makes
// `rasterize` return an invalid bitmap.
void GlyphRasterizer::Native::measuringAndDrawing(GlyphKey key, const FacePair& pair, FontPtr& measuring,
                                                  FontPtr& drawing)
{
    if (key.fallback == 0)
    {
        measuring = pair.shaping;
        drawing = pair.drawing;
        return;
    }
    if (key.fallback > fallbacks.size())
        return;
    const size_t position = key.fallback - 1;
    measuring = drawing = fallbacks[position];
    // A substitute follows the style's synthetic slant unless it is italic already. Only the
    // drawing font changes, so its advance still matches the one `shape` used.
    if (!measuring->italic && pair.slanted())
    {
        auto& slanted = slantedFallbacks[position];
        if (!slanted)
            slanted = slantedCopy(library.get(), *measuring, size);
        if (slanted)
            drawing = slanted;
    }
}

// Uses the shaping font, so synthetic slant has no effect. With 1000 units per em at 20 pixels, an
// ascender of 900, descender of -250 and height of 1200 give ascent 18, descent 5 and leading 1.
FontMetrics GlyphRasterizer::metrics(const FontStyle& style)
{
    const FacePair* pair = native->resolve(style);
    if (!pair)
        return {};
    const Font& font = *pair->shaping;
    const FT_Face face = font.face.get();
    FontMetrics metrics;
    if (face->units_per_EM > 0)
    {
        const float perUnit = font.pixelSize / float(face->units_per_EM);
        metrics.ascent = float(face->ascender) * perUnit;
        // FreeType's descender is negative below the baseline; the sign is turned so that descent
        // is a positive distance.
        metrics.descent = -float(face->descender) * perUnit;
        metrics.leading = std::max(0.0f, float(face->height) * perUnit - metrics.ascent - metrics.descent);
    }
    if (const FT_UInt m = FT_Get_Char_Index(face, 'M'))
        metrics.mAdvance = font.advance(m);
    return metrics;
}

// Gives each character a font, shapes each stretch of one font by itself, and lays the stretches
// end to end from one pen position. Null or empty text, or no font, gives an empty run.
ShapedRun GlyphRasterizer::shape(const char* utf8, int length, const FontStyle& style)
{
    ShapedRun run;
    if (!utf8 || length <= 0)
        return run;
    const FacePair* pair = native->resolve(style);
    if (!pair)
        return run;
    const auto characters = Strings::decodeUtf8(std::string_view(utf8, size_t(length)));
    std::vector<uint32_t> codePoints;
    codePoints.reserve(characters.size());
    for (const auto& c : characters)
        codePoints.push_back(c.codePoint);

    // Each character takes the style's face when it has the character, else a fallback; a mark stays with
    // the font of the character before it when that font has it too.
    std::vector<FontPtr> fonts(characters.size());
    for (size_t i = 0; i < characters.size(); ++i)
    {
        const char32_t c = characters[i].codePoint;
        if (pair->shaping->hasCharacter(c))
            fonts[i] = pair->shaping;
        else
        {
            const auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
            const bool mark = category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
                              category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK ||
                              category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK;
            // The previous entry is never null here, because each pass ends by falling back to the
            // style's face. Keeping a mark with its base lets one font position the two together.
            if (mark && i > 0 && fonts[i - 1]->hasCharacter(c))
                fonts[i] = fonts[i - 1];
            else
                fonts[i] = native->fallbackFont(c);
            // No font has the character, so the style's face shows its missing-glyph shape.
            if (!fonts[i])
                fonts[i] = pair->shaping;
        }
    }

    const HbBufferPtr buffer(hb_buffer_create());
    float pen = 0;
    for (size_t start = 0; start < characters.size();)
    {
        size_t end = start + 1;
        while (end < characters.size() && fonts[end] == fonts[start])
            ++end;
        const Font& font = *fonts[start];
        const uint32_t fallback = native->fallbackIndex(fonts[start], *pair);

        // Also clears the script and direction, so they are guessed afresh for each stretch.
        hb_buffer_clear_contents(buffer.get());
        // The whole text is passed with the stretch marked inside it. HarfBuzz then sees the
        // neighbouring characters for joining, and clusters count from the start of the text and
        // not of the stretch.
        hb_buffer_add_codepoints(buffer.get(), codePoints.data(), int(codePoints.size()), unsigned(start),
                                 int(end - start));
        hb_buffer_guess_segment_properties(buffer.get());
        hb_shape(font.shaper.get(), buffer.get(), nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), &count);
        for (unsigned i = 0; i < count; ++i)
        {
            ShapedGlyph glyph;
            // After shaping this field holds a glyph number, no longer a character.
            glyph.glyph = infos[i].codepoint;
            glyph.fallback = fallback;
            glyph.x = pen + float(positions[i].x_offset) / 64.0f;
            glyph.y = float(positions[i].y_offset) / 64.0f;
            // The cluster is a character index, so it has to be turned into bytes: in "éa" the
            // second character has cluster 1 and byte offset 2. A ligature takes the offset of its
            // first character.
            const size_t cluster = std::min<size_t>(infos[i].cluster, characters.size() - 1);
            glyph.byteOffset = characters[cluster].byteOffset;
            run.glyphs.push_back(glyph);
            pen += float(positions[i].x_advance) / 64.0f;
        }
        start = end;
    }
    run.width = pen;
    return run;
}

namespace
{
struct Bounds
{
    double x = 0, y = 0, width = 0, height = 0; // pixels, y upwards
};

// `left` is where the ink begins, while `width` already includes an empty column on each side; the
// bitmap therefore starts at `left` - 1.
struct Placement
{
    int left = 0, bottom = 0, width = 0, height = 0, top = 0;
};

// Rounds ink bounds, shifted right by `s`, out to whole pixels. For x 1.2, width 5.5 and s 0.5 the
// ink covers columns 1 up to 8, so the width is 7 + 2 = 9.
std::optional<Placement> place(const Bounds& bounds, double s)
{
    if (!std::isfinite(bounds.x) || !std::isfinite(bounds.y) || !std::isfinite(bounds.width) ||
        !std::isfinite(bounds.height))
        return std::nullopt;
    const double left = std::floor(bounds.x + s), bottom = std::floor(bounds.y);
    const double right = std::ceil(bounds.x + s + bounds.width), top = std::ceil(bounds.y + bounds.height);
    double width = right - left + 2, height = top - bottom;
    if (width < 2)
        width = 1;
    // Ink without height still gets one row.
    if (height < 2)
        height = 1;
    // Checked while the sizes are still doubles, so a huge glyph cannot overflow the conversion to
    // int.
    if (width > maximumBitmapSide || height > maximumBitmapSide)
        return std::nullopt;
    return Placement{int(left), int(bottom), int(width), int(height), int(top)};
}

// Area-averages a premultiplied BGRA strike bitmap, placed at `origin` (pixels, y upwards, its top-left)
// and scaled by k, into premultiplied RGBA rows of the target whose bottom-left is (x0, y0).
void resampleColour(const FT_Bitmap& source, double originX, double originTop, double k, int x0, int top,
                    int width, int height, std::vector<uint8_t>& out)
{
    for (int row = 0; row < height; ++row)
    {
        // Target pixel row spans [top - row - 1, top - row) upwards; source rows run downwards from originTop.
        const double sy0 = (originTop - (top - row)) / k, sy1 = (originTop - (top - row - 1)) / k;
        for (int column = 0; column < width; ++column)
        {
            // The target pixel's edges in strike pixels: at k 0.65 each target pixel spans about
            // 1.54 of them.
            const double sx0 = (x0 + column - originX) / k, sx1 = (x0 + column + 1 - originX) / k;
            double sum[4] = {0, 0, 0, 0};
            // Limits the loops to rows and columns that exist. Parts of the target pixel outside
            // the strike add nothing but still count in `area`, so the edges fade out.
            const int r0 = std::max(0, int(std::floor(sy0))), r1 = std::min(int(source.rows), int(std::ceil(sy1)));
            const int c0 = std::max(0, int(std::floor(sx0))), c1 = std::min(int(source.width), int(std::ceil(sx1)));
            for (int r = r0; r < r1; ++r)
            {
                // The share of this source row that the target pixel covers; with the column's
                // share it weights the source pixel by overlapping area.
                const double wy = std::min(sy1, double(r + 1)) - std::max(sy0, double(r));
                const uint8_t* line = source.buffer + ptrdiff_t(r) * source.pitch;
                for (int c = c0; c < c1; ++c)
                {
                    const double w = wy * (std::min(sx1, double(c + 1)) - std::max(sx0, double(c)));
                    const uint8_t* bgra = line + c * 4;
                    sum[0] += w * bgra[2];
                    sum[1] += w * bgra[1];
                    sum[2] += w * bgra[0];
                    sum[3] += w * bgra[3];
                }
            }
            const double area = (sx1 - sx0) * (sy1 - sy0);
            uint8_t* pixel = out.data() + (size_t(row) * size_t(width) + size_t(column)) * 4;
            for (int i = 0; i < 4; ++i)
                pixel[i] = uint8_t(std::clamp(std::lround(sum[i] / area), 0L, 255L));
        }
    }
}
} // namespace

// Advances come from the measuring font, pixels from the drawing one. A glyph with no ink, such as
// a space, is valid with an advance and no pixels; one that is too large returns an entirely empty
// result, without the advance.
GlyphBitmap GlyphRasterizer::rasterize(GlyphKey key, const FontStyle& style, const RasterOptions& options)
{
    GlyphBitmap bitmap;
    auto& n = *native;
    if (!std::isfinite(n.pixelSize()))
        return bitmap;
    const FacePair* pair = n.resolve(style);
    if (!pair)
        return bitmap;
    FontPtr measuring, drawing;
    n.measuringAndDrawing(key, *pair, measuring, drawing);
    if (!measuring || !drawing)
        return bitmap;

    const FT_Face face = drawing->face.get();
    const float s = std::clamp(std::isfinite(options.subpixelOffset) ? options.subpixelOffset : 0.0f, 0.0f, 1.0f);
    bitmap.advance = measuring->advance(key.glyph);
    bitmap.isColor = FT_HAS_COLOR(face);

    FT_Matrix shear = obliqueMatrix();
    // FreeType keeps the transform on the face, so it is set before each load; null clears an
    // earlier one.
    FT_Set_Transform(face, drawing->oblique ? &shear : nullptr, nullptr);
    // Hinting would move outlines to the pixel grid, against the unhinted advances and the
    // subpixel offset.
    FT_Int32 flags = FT_LOAD_NO_HINTING;
    // Without the no-bitmap flag a scalable face could return an embedded strike in place of its
    // outline.
    if (bitmap.isColor)
        flags |= FT_LOAD_COLOR;
    else
        flags |= FT_LOAD_NO_BITMAP;
    if (FT_Load_Glyph(face, key.glyph, flags) != 0)
        return bitmap;
    FT_GlyphSlot slot = face->glyph;

    if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
    {
        FT_Outline& outline = slot->outline;
        // The strength is a 24th of the em: at 26 pixels, 1664 / 24 = 69 units, or about 1.08
        // pixels. It must come before the box is measured, or the thickened edges would be cut
        // off.
        if (drawing->embolden)
            FT_Outline_Embolden(&outline, FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24);
        bitmap.valid = true;
        if (outline.n_points == 0)
            return bitmap;
        FT_BBox box;
        // The control box may be larger than the ink but never smaller, so nothing drawn falls
        // outside the bitmap.
        FT_Outline_Get_CBox(&outline, &box);
        const Bounds bounds{box.xMin / 64.0, box.yMin / 64.0, (box.xMax - box.xMin) / 64.0,
                            (box.yMax - box.yMin) / 64.0};
        if (bounds.width <= 0 && bounds.height <= 0)
            return bitmap;
        const auto at = place(bounds, s);
        if (!at)
            return GlyphBitmap{};
        // A colour font's outline glyph (no colour layers) is drawn in the text's fill, white or black.
        std::vector<uint8_t> coverage(size_t(at->width) * size_t(at->height));
        // Moves the ink to the bitmap's origin, leaving the empty first column. With x 1.2, s 0.5
        // and `left` 1 the shift is 0.5, putting the edge at 1.7, inside column 1.
        FT_Outline_Translate(&outline, FT_Pos(std::lround((s + 1 - at->left) * 64)), FT_Pos(-at->bottom) * 64);
        FT_Bitmap target;
        FT_Bitmap_Init(&target);
        target.rows = unsigned(at->height);
        target.width = unsigned(at->width);
        // A positive pitch makes FreeType write the top row first. The buffer belongs to
        // `coverage`, so the FT_Bitmap needs no release.
        target.pitch = at->width;
        target.buffer = coverage.data();
        target.pixel_mode = FT_PIXEL_MODE_GRAY;
        target.num_grays = 256;
        if (FT_Outline_Get_Bitmap(n.library.get(), &outline, &target) != 0)
            return GlyphBitmap{};
        if (bitmap.isColor)
        {
            const uint8_t fill = options.lightText ? 255 : 0;
            bitmap.pixels.resize(coverage.size() * 4);
            for (size_t i = 0; i < coverage.size(); ++i)
            {
                // Colour is not multiplied by coverage, matching the straight alpha that
                // `unpremultiply` leaves in strike glyphs.
                bitmap.pixels[i * 4] = bitmap.pixels[i * 4 + 1] = bitmap.pixels[i * 4 + 2] = coverage[i] ? fill : 0;
                bitmap.pixels[i * 4 + 3] = coverage[i];
            }
        }
        else
            bitmap.pixels = std::move(coverage);
        bitmap.width = at->width;
        bitmap.height = at->height;
        bitmap.bearingX = float(at->left - 1);
        bitmap.bearingY = float(at->top);
        return bitmap;
    }

    if (slot->format != FT_GLYPH_FORMAT_BITMAP)
        return bitmap;
    const FT_Bitmap& source = slot->bitmap;
    bitmap.valid = true;
    if (source.rows == 0 || source.width == 0)
        return bitmap;
    const double k = drawing->bitmapScale;
    // Strike measures are scaled to requested pixels: a top of 30 with 36 rows at k 0.65 gives a
    // bottom of -3.9 and a height of 23.4.
    const Bounds bounds{slot->bitmap_left * k, (slot->bitmap_top - double(source.rows)) * k, source.width * k,
                        source.rows * k};
    const auto at = place(bounds, s);
    if (!at)
        return GlyphBitmap{};
    bitmap.width = at->width;
    bitmap.height = at->height;
    bitmap.bearingX = float(at->left - 1);
    bitmap.bearingY = float(at->top);
    if (source.pixel_mode == FT_PIXEL_MODE_BGRA)
    {
        bitmap.isColor = true;
        bitmap.pixels.assign(size_t(at->width) * size_t(at->height) * 4, 0);
        resampleColour(source, bounds.x + s, bounds.y + bounds.height, k, at->left - 1, at->top, at->width,
                       at->height, bitmap.pixels);
        // Averaging has to happen on premultiplied colours, so that transparent pixels do not tint
        // the edges; the division by alpha comes afterwards.
        unpremultiply(bitmap.pixels);
        return bitmap;
    }
    // A bitmap-only mask font: its strike, unscaled, as coverage.
    bitmap.isColor = false;
    bitmap.pixels.assign(size_t(at->width) * size_t(at->height), 0);
    // The target is sized from the scaled bounds while strike pixels are copied one for one, so
    // both limits are needed to stay inside it. Column 0 is left empty as the margin.
    for (unsigned r = 0; r < source.rows && int(r) < at->height; ++r)
        for (unsigned c = 0; c < source.width && int(c) + 1 < at->width; ++c)
        {
            const uint8_t* line = source.buffer + ptrdiff_t(r) * source.pitch;
            // One-bit strikes store the leftmost pixel in the highest bit: column 10 is bit 5 of
            // byte 1. Formats other than one-bit and grey leave the pixel at 0.
            const uint8_t value = source.pixel_mode == FT_PIXEL_MODE_MONO
                                      ? ((line[c / 8] >> (7 - c % 8)) & 1 ? 255 : 0)
                                      : (source.pixel_mode == FT_PIXEL_MODE_GRAY ? line[c] : 0);
            bitmap.pixels[size_t(r) * size_t(at->width) + c + 1] = value;
        }
    return bitmap;
}

// A rasterizer that found no font is returned all the same and answers with empty results.
FaceFactory rasterizerFaceFactory()
{
    return [](const FontRequest& request) -> Zu::OwningPointer<GlyphSource> {
        return Zu::OwningPointer<GlyphSource>(new GlyphRasterizer(request));
    };
}

// Reads the names first, then under a lock stores the bytes in a file named by their hash and adds
// that file to fontconfig, which takes fonts by path.
std::optional<RegisteredFont> registerFontData(const void* bytes, int count)
{
    if (!bytes || count < 1)
        return std::nullopt;
    RegisteredFont names;
    {
        // A library of its own keeps this call independent of the rasterizers' libraries on other
        // threads. The face is declared after it and so closes first, when the block ends.
        FtLibrary library;
        FT_Face raw = nullptr;
        if (!library.get() ||
            FT_New_Memory_Face(library.get(), static_cast<const FT_Byte*>(bytes), FT_Long(count), 0, &raw) != 0)
            return std::nullopt;
        const FtFacePtr face(raw);
        if (face->family_name)
            names.family = face->family_name;
        if (const char* postScript = FT_Get_Postscript_Name(raw))
            names.postScriptName = postScript;
    }
    // Both names are required, as callers look the font up by them and the check after a refused
    // file uses the PostScript name.
    if (names.family.empty() || names.postScriptName.empty())
        return std::nullopt;

    // Held to the end of the call, so two threads with the same bytes cannot both write the file
    // and add it.
    static std::mutex mutex;
    static std::set<uint64_t> registered;
    const std::lock_guard lock(mutex);
    const uint64_t hash = kesp::hashBytes(bytes, size_t(count));
    if (registered.count(hash))
        return names;

    char name[40];
    std::snprintf(name, sizeof name, "kesp-font-%016llx", static_cast<unsigned long long>(hash));
    const FilePath path = Files::getTemporaryDirectory().getChild(name);
    const std::string_view data(static_cast<const char*>(bytes), size_t(count));
    // A file left by an earlier run is used only when it holds these very bytes.
    const auto existing = Files::readFile(path);
    if (existing != data)
    {
        if (!cinderstore::writeFileAtomically(path, data, cinderstore::Durability::Buffered,
                                              cinderstore::Access::Private))
            return std::nullopt;
    }
    if (!FcInit())
        return std::nullopt;
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str())))
    {
        // A refused file still counts as registered when fontconfig already lists a font of this
        // PostScript name.
        const FcPatternPtr byName(FcPatternCreate());
        FcPatternAddString(byName.get(), FC_POSTSCRIPT_NAME,
                           reinterpret_cast<const FcChar8*>(names.postScriptName.c_str()));
        const FcObjectSetPtr objects(FcObjectSetBuild(FC_FILE, nullptr));
        const FcFontSetPtr list(FcFontList(nullptr, byName.get(), objects.get()));
        if (!list || list->nfont == 0)
            return std::nullopt;
    }
    // Recorded only after success, so a call that failed can be tried again with the same bytes.
    registered.insert(hash);
    // Pango caches its font list; it must look again to see the new family.
    if (PangoFontMap* map = pango_cairo_font_map_get_default(); PANGO_IS_FC_FONT_MAP(map))
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    return names;
}
} // namespace kesp::Text
