// The glyph source of this platform: fontconfig resolves names and fallbacks, FreeType rasterises and
// HarfBuzz shapes. The glyph renderer makes one per (family, size) through `rasterizerFaceFactory`; the
// loader registers its embedded fonts with `registerFontData`.
//
//   auto make = kesp::Text::rasterizerFaceFactory();
//   auto source = make({"Menlo", 13, 2});        // whatever `fc-match Menlo` names, at 26 pixels
//   auto names = kesp::Text::registerFontData(bytes.data(), int(bytes.size()));
//   // names->family == "DejaVu Serif", names->postScriptName == "DejaVuSerif"
//
// A rasterizer is used on the message thread only.
#pragma once

#include "kesp/gpu/text/glyph_source.h"
#include "zu/owning_pointer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kesp::Text
{
class GlyphRasterizer : public GlyphSource
{
public:
    struct Native;

    explicit GlyphRasterizer(const FontRequest& request);
    ~GlyphRasterizer() override;

    FontMetrics metrics(const FontStyle& style) override;
    // Shapes the code points of `kesp::Strings::decodeUtf8`; characters the style's face lacks come from the first font
    // of fontconfig's sorted list that has them.
    ShapedRun shape(const char* utf8, int length, const FontStyle& style) override;
    // Invalid when the font is missing, the size is not finite or the bitmap would pass 4096 pixels a side.
    GlyphBitmap rasterize(GlyphKey key, const FontStyle& style, const RasterOptions& options) override;
    float scale() const override;

    // The family the request resolved to ("Menlo" becomes fontconfig's substitute); empty without a font.
    std::string resolvedFamily() const;

private:
    std::shared_ptr<Native> native;
};

using FaceFactory = std::function<Zu::OwningPointer<GlyphSource>(const FontRequest&)>;

// Makes a GlyphRasterizer per request; never gives none (fontconfig substitutes an unknown family).
FaceFactory rasterizerFaceFactory();

// Registers font file bytes for this process: fontconfig, the glyph sources made afterwards and Pango
// find the family. The bytes are kept once per content in a private file of the runtime folder. Returns
// the family and PostScript names, also for bytes registered before; nothing for a null pointer, a count
// below 1 or bytes FreeType cannot read. Any thread; Pango's default font map is per thread, so the
// message thread's map learns of the font when called there.
std::optional<RegisteredFont> registerFontData(const void* bytes, int count);
} // namespace kesp::Text
