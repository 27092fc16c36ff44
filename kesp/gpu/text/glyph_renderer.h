// Draws text on the GPU from two glyph atlases: runs are shaped once per (face, style, text), glyphs
// rasterised once per key, phase and colour class, packed on shelves into a coverage atlas (R8) and a
// colour atlas (RGBA8), snapped to whole pixels vertically and quarter pixels horizontally, and drawn as
// instanced quads, one draw per atlas and frame. Coordinates are points, y down; atlases are in pixels.
//
//   kesp::Text::GlyphRenderer text("DejaVu Sans", 13);
//   text.viewportSize = {800, 600};
//   text.backingScale = 2;
//   text.beginFrame();
//   float width = text.layoutText("Hello", 5, {1, 1, 1, 1}, {"DejaVu Sans", 13}, true, {10, 20}, nullptr);
//   text.draw(pass);   // uploads what the atlases gained, then draws the queued glyphs
//
// Used on the message thread only; nothing is locked.
#pragma once

#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/text/glyph_rasterizer.h"
#include "kesp/gpu/texture.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesp::Text
{
// A glyph's place in its atlas (pixels) and its metrics (points). An invalid entry is all zero; an empty
// one is valid without pixels (a space).
struct GlyphEntry
{
    float atlasX = 0, atlasY = 0, width = 0, height = 0;
    float offsetX = 0, offsetY = 0; // the bitmap's top-left relative to the pen, y down
    float advance = 0;
    // Points a quad covers per atlas pixel, times the backing scale: 1, or more for a glyph rasterised
    // at a smaller size than it is drawn.
    float drawScale = 1;
    bool isColor = false;
    bool valid = false;
    bool empty = false;
};

// One glyph of a cached run.
struct RunGlyph
{
    GlyphEntry entry; // at phase 0, dark text
    GlyphKey key;
    float x = 0, y = 0; // pen position relative to the run origin, points, y down
    int32_t byteOffset = 0;
};

// What layoutText hands back instead of queuing: enough to queue the glyph later with drawRun.
struct GlyphPlacement
{
    float penX = 0, penY = 0;
    float quadX = 0, quadY = 0;
    float quadWidth = 0, quadHeight = 0;
    GlyphKey key;
    FontStyle style;
    int face = 0;
    bool isColor = false;
    int32_t byteOffset = 0; // of the first byte of the text it shapes
};

// One instance of a glyph program.
struct GlyphQuad
{
    float x, y, width, height;                     // points, top-left
    float atlasX, atlasY, atlasWidth, atlasHeight; // pixels
    float r, g, b, a;
};
static_assert(sizeof(GlyphQuad) == 48);

// Fills shelves left to right, opening a shelf below the last when no shelf of a close height has room.
class ShelfPacker
{
public:
    struct Shelf
    {
        int y = 0, height = 0, nextX = 0;
    };
    struct Position
    {
        int x = 0, y = 0;
    };

    // The top-left of a w x h rectangle with `gap` free pixels around it; nothing when it does not fit.
    std::optional<Position> pack(int w, int h);
    void reset();

    int width = 512, height = 512;
    int gap = 1;
    int nextShelfY = 1;
    int64_t usedArea = 0;
    std::vector<Shelf> shelves;
};

// The CPU copy of an atlas, what of it the texture lacks, and the texture.
class GlyphAtlas
{
public:
    GlyphAtlas(int size, int bytesPerPixel);

    void grow(int newSize);
    void clear();
    void copyIn(int x, int y, const GlyphBitmap& bitmap);
    // Makes the texture, or uploads everything or the dirty rectangle.
    void flush(GPU::PixelFormat format);
    // Makes the CPU copy, cleared, when it is not made yet.
    void ensurePixels();

    int size;
    int bytesPerPixel;
    std::vector<uint8_t> pixels; // empty until the first glyph or flush
    std::optional<GPU::Texture> texture;
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool dirty = false;
    bool needsFullUpload = true;
};

class GlyphCache
{
public:
    struct Face
    {
        std::string family;
        float size = 0;
        Zu::OwningPointer<GlyphSource> source;
        int rasterFace = -1; // see `rasterFace`; -1 until looked up
    };
    struct Run
    {
        std::vector<RunGlyph> glyphs;
        float width = 0;
    };

    GlyphCache(FaceFactory factory, float scale);

    // The face for (family, size), made on first use; 0 when the factory gives none.
    int faceIndex(const std::string& family, float size);
    // The face that shapes and rasterises for `face`: itself, or for a face above `maximumRasterPixels`
    // the same family at that size, whose glyphs are drawn scaled up (a glyph that large would fill the
    // atlas with a few bitmaps). -1 when there is none.
    int rasterFace(int face);
    // The glyph at a quarter-pixel phase (0 to 3) for dark or light text, rasterised and packed on first
    // use. `mayClear`: a full atlas at the largest size is cleared and refilled, else the glyph is refused.
    GlyphEntry glyph(GlyphKey key, const FontStyle& style, int face, int phase, bool lightText, bool mayClear = true);
    // Empties packers, maps and atlases; the generation goes up by one.
    void clear();
    // Re-creates every face's source at a new scale, then clears.
    void rescale(float newScale);

    static uint64_t glyphKey(GlyphKey key, const FontStyle& style, int face, int phase, bool lightText);

    FaceFactory factory;
    std::vector<Face> faces;
    float scale = 1;
    int atlasSize = 512;
    int maximumAtlasSize = 4096;
    int generation = 0;
    ShelfPacker maskPacker, colourPacker;
    std::unordered_map<uint64_t, GlyphEntry> glyphs;
    std::unordered_map<std::string, Run> runs;
    GlyphAtlas maskAtlas{512, 1};
    GlyphAtlas colourAtlas{512, 4};

    static constexpr size_t maximumRuns = 16384;
    // Pixels a glyph's em is rasterised at, at most.
    static constexpr float maximumRasterPixels = 256;
};

class GlyphRenderer
{
public:
    class Program : public GPU::ShaderProgram
    {
    public:
        explicit Program(bool isColor);
        void visitParameters(GPU::ShaderVisitor& visitor) override;
        void buildBody() override;

        GPU::UniformParameter screenSize;
        GPU::UniformParameter atlasSize;
        GPU::TextureParameter atlas;
        const bool isColor;
    };

    // A queued quad and what it was looked up by, so a clear of the atlas can look it up again.
    struct Queued
    {
        GlyphKey key;
        FontStyle style;
        int face = 0;
        int phase = 0;
        bool lightText = false;
        std::array<float, 2> origin{};
        std::array<float, 4> colour{};
    };

    struct Programs
    {
        std::unique_ptr<Program> mask;
        std::unique_ptr<Program> colour;
        std::vector<GlyphQuad> maskQuads;
        std::vector<GlyphQuad> colourQuads;
        std::vector<Queued> maskQueued;   // beside maskQuads, one for one
        std::vector<Queued> colourQueued; // beside colourQuads
        std::array<float, 2> screenSize{1, 1};
        int sampleCount = 1;
        bool built = false;

        // Draws and empties the queued quads.
        static void draw(Programs& programs, GPU::RenderPass& pass, GlyphCache& cache);
    };

    GlyphRenderer(const std::string& family, float size, FaceFactory factory = rasterizerFaceFactory());

    // Brings the cache up to date, makes the programs on first use, sets their screen size to the
    // viewport and empties the queues. Once per frame, before laying out or drawing.
    void beginFrame();
    // Lays out UTF-8 text at `origin` (the pen on the baseline, points) and returns its width in points.
    // With `emit` the glyphs are queued in `colour`, or appended to `placements` when given.
    float layoutText(const char* text, int length, const std::array<float, 4>& colour, const FontSpec& font,
                     bool emit, std::array<float, 2> origin, std::vector<GlyphPlacement>* placements);
    // Queues the glyph of one placement in `colour`.
    void drawRun(const GlyphPlacement& placement, const std::array<float, 4>& colour);
    // Flushes both atlases and draws the queued glyphs into the pass.
    void draw(GPU::RenderPass& pass);

    GlyphCache* glyphCache() { return cache.get(); }
    Programs* glyphPrograms() { return programs ? &*programs : nullptr; }

    FontSpec defaultFont;
    float scale = 0;
    std::array<float, 2> viewportSize{0, 0};
    float backingScale = 1;
    int sampleCount = 1;

private:
    void updateCache();
    void makePrograms();
    void ensureDefaultFace();
    void queueGlyph(GlyphKey key, const FontStyle& style, int face, float penX, float penY,
                    const std::array<float, 4>& colour);
    void requeueAfterClear();

    FaceFactory factory;
    std::unique_ptr<GlyphCache> cache;
    std::optional<Programs> programs;
};
} // namespace kesp::Text
