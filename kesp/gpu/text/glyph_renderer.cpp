/*
 * Draws text as instanced quads that read from two atlases, one of coverage masks and one of
 * colour glyphs. A run is shaped or found in the cache, each glyph is snapped to a pixel and a
 * quarter phase, and the cache rasterises, packs and copies what it lacks. beginFrame comes first,
 * text is queued after it, and draw uploads the changed pixels before it issues the quads. Cache
 * entries, cached runs and queued quads all hold atlas positions, so they live and die together:
 * clearing the cache raises a generation number, which tells the renderer to rebuild its queue.
 */
#include "kesp/gpu/text/glyph_renderer.h"

#include "kesp/gpu/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kesp::Text
{
namespace
{
// Copies the floats as they lie in memory, which is the form a uniform's value is kept in; two
// floats give eight bytes.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

void setFloats(GPU::UniformParameter& parameter, float x, float y)
{
    parameter.value = floatBytes({x, y});
}

// Gives 1 to 9, with ties going up: 449 is 4 and 650 is 7. The result has to fit in four bits,
// because both the glyph key and the run key place flags directly above it.
int weightClass(int weight)
{
    return (std::clamp(weight, 100, 900) + 50) / 100;
}
} // namespace

// ---- Shelf packing ---------------------------------------------------------------------------------

std::optional<ShelfPacker::Position> ShelfPacker::pack(int w, int h)
{
    // A glyph needs a gap on both sides even when alone. The sums are made in 64 bits so that a
    // huge size cannot wrap round and pass the test.
    if (w <= 0 || h <= 0 || int64_t(w) + 2 * gap > width || int64_t(h) + 2 * gap > height)
        return std::nullopt;
    // The padding lies to the right and below; the left and top gaps come from the previous
    // neighbour or the atlas edge.
    const int paddedWidth = w + gap, paddedHeight = h + gap;
    // Large glyphs of nearby sizes share shelves, a new one made an eighth taller than its first glyph:
    // text that grows a little at a time would otherwise open a shelf for each size, and fill the atlas
    // with empty rows long before its pixels.
    const int slack = std::max(2, h / 8);
    for (auto& shelf : shelves)
    {
        // Takes the first shelf that fits, not the tightest. A glyph 40 high accepts shelves of 40
        // to 45, and one 10 high accepts 10 to 12, so small glyphs do not waste the rows of tall
        // shelves.
        if (shelf.height >= h && shelf.height <= h + slack && int64_t(shelf.nextX) + paddedWidth <= width)
        {
            const Position at{shelf.nextX, shelf.y};
            shelf.nextX += paddedWidth;
            // Counts padded glyphs only, not the rows left empty above the shorter ones on a
            // shelf.
            usedArea += int64_t(paddedWidth) * paddedHeight;
            return at;
        }
    }
    // A first glyph 40 high opens a shelf of 45. When the extra rows do not fit at the bottom of
    // the atlas, the exact height is tried before giving up, and a refusal leaves the packer
    // unchanged.
    int shelfHeight = h >= 16 ? h + h / 8 : h;
    if (int64_t(nextShelfY) + shelfHeight + gap > height)
        shelfHeight = h;
    if (int64_t(nextShelfY) + shelfHeight + gap > height)
        return std::nullopt;
    const Position at{gap, nextShelfY};
    shelves.push_back({nextShelfY, shelfHeight, gap + paddedWidth});
    nextShelfY += shelfHeight + gap;
    usedArea += int64_t(paddedWidth) * paddedHeight;
    return at;
}

// Width and height are kept, so a packer enlarged together with its atlas stays at the larger
// size.
void ShelfPacker::reset()
{
    shelves.clear();
    nextShelfY = gap;
    usedArea = 0;
}

// ---- Atlases ---------------------------------------------------------------------------------------

GlyphAtlas::GlyphAtlas(int size, int bytesPerPixel)
    : size(size), bytesPerPixel(bytesPerPixel)
{
}

void GlyphAtlas::ensurePixels()
{
    // Made with the first glyph: most renderers of a page or an icon never draw a colour glyph, many no glyph.
    if (pixels.empty())
        pixels.assign(size_t(size) * size_t(size) * size_t(bytesPerPixel), 0);
}

// Glyphs keep their x and y, so cached entries and queued quads stay right after growth. Rows are
// copied one by one because the row length changes; newSize must not be below the present size.
void GlyphAtlas::grow(int newSize)
{
    ensurePixels();
    std::vector<uint8_t> grown(size_t(newSize) * size_t(newSize) * size_t(bytesPerPixel), 0);
    const size_t oldRow = size_t(size) * size_t(bytesPerPixel), newRow = size_t(newSize) * size_t(bytesPerPixel);
    for (int row = 0; row < size; ++row)
        std::memcpy(grown.data() + size_t(row) * newRow, pixels.data() + size_t(row) * oldRow, oldRow);
    pixels = std::move(grown);
    size = newSize;
    // The texture is made again at the next flush, at the new size.
    texture.reset();
    // The changed rectangle is dropped because the new texture takes all the pixels anyway.
    minX = minY = maxX = maxY = 0;
    dirty = false;
    needsFullUpload = true;
}

// The storage is kept and zeroed, so that remains of old glyphs do not show in the gaps between
// new ones when the texture is filtered.
void GlyphAtlas::clear()
{
    std::fill(pixels.begin(), pixels.end(), uint8_t(0)); // nothing to do while none are made
    minX = minY = maxX = maxY = 0;
    dirty = false;
    needsFullUpload = true;
}

// The place must already have been reserved by the packer, and the bitmap must have as many bytes
// a pixel as the atlas; neither is checked here.
void GlyphAtlas::copyIn(int x, int y, const GlyphBitmap& bitmap)
{
    ensurePixels();
    const size_t row = size_t(bitmap.width) * size_t(bytesPerPixel);
    for (int r = 0; r < bitmap.height; ++r)
        std::memcpy(pixels.data() + (size_t(y + r) * size_t(size) + size_t(x)) * size_t(bytesPerPixel),
                    bitmap.pixels.data() + size_t(r) * row, row);
    // The first change sets the rectangle outright, as merging with the zeros would stretch it to
    // the corner. Its maximum edges are exclusive: 8 by 10 at (1, 1) gives 1 to 9 and 1 to 11, and
    // adding 5 by 12 at (10, 1) widens that to 1 to 15 and 1 to 13.
    if (!dirty)
    {
        minX = x, minY = y, maxX = x + bitmap.width, maxY = y + bitmap.height;
        dirty = true;
        return;
    }
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x + bitmap.width);
    maxY = std::max(maxY, y + bitmap.height);
}

void GlyphAtlas::flush(GPU::PixelFormat format)
{
    ensurePixels();
    // A new texture is made with all the pixels, so it needs no upload afterwards. Otherwise a
    // full upload outranks the rectangle, and with no change nothing is sent.
    if (!texture)
    {
        GPU::TextureDescriptor descriptor;
        descriptor.width = descriptor.height = size;
        descriptor.format = format;
        texture.emplace(GPU::Device::shared(), descriptor, pixels.data());
    }
    else if (needsFullUpload)
        texture->upload(pixels.data(), int64_t(size) * bytesPerPixel);
    else if (dirty)
    {
        // The pointer starts at the rectangle's corner but steps by whole atlas rows, so the
        // region needs no separate copy.
        const uint8_t* corner = pixels.data() + (size_t(minY) * size_t(size) + size_t(minX)) * size_t(bytesPerPixel);
        texture->uploadRegion(float(minX), float(minY), float(maxX - minX), float(maxY - minY), corner,
                              int64_t(size) * bytesPerPixel);
    }
    minX = minY = maxX = maxY = 0;
    dirty = false;
    needsFullUpload = false;
}

// ---- The cache -------------------------------------------------------------------------------------

GlyphCache::GlyphCache(FaceFactory factory, float scale) : factory(std::move(factory)), scale(scale) {}

// Indices stay fixed because faces are only appended; keys and placements depend on that. When the
// factory gives nothing the answer is 0 and nothing is recorded, so a later call asks again. Zero
// is returned even while the list is empty, which is why callers check the range.
int GlyphCache::faceIndex(const std::string& family, float size)
{
    // The squared difference makes sizes less than 0.01 apart the same face, so rounding in a
    // computed size does not open a second source.
    for (size_t i = 0; i < faces.size(); ++i)
        if (faces[i].family == family && (faces[i].size - size) * (faces[i].size - size) < 0.0001f)
            return int(i);
    FontRequest request;
    request.family = family;
    request.size = size;
    request.scale = scale;
    // A face above the raster size only lends its size: the face at the raster size shapes and
    // rasterises for it, so it needs no source of its own.
    Zu::OwningPointer<GlyphSource> source;
    if (size * scale <= maximumRasterPixels)
    {
        source = factory ? factory(request) : Zu::OwningPointer<GlyphSource>();
        if (!source)
            return 0;
    }
    faces.push_back({family, size, std::move(source)});
    return int(faces.size() - 1);
}

// Gives the face whose source does the shaping and rasterising, or -1 for none. A face within the
// pixel limit serves itself; a larger one uses the same family at the limit. Success is remembered
// in the face, failure is not.
int GlyphCache::rasterFace(int face)
{
    if (face < 0 || size_t(face) >= faces.size())
        return -1;
    if (faces[size_t(face)].rasterFace >= 0)
        return faces[size_t(face)].rasterFace;
    int found = face;
    if (faces[size_t(face)].size * scale > maximumRasterPixels)
    {
        // The limit is in pixels and sizes are in points, hence the division: at scale 2 the face
        // opened has half as many points as the limit has pixels.
        found = faceIndex(faces[size_t(face)].family, maximumRasterPixels / scale);
        // The factory gave nothing (faceIndex falls back to face 0): no glyph is drawn at this size.
        if (size_t(found) >= faces.size() || faces[size_t(found)].family != faces[size_t(face)].family ||
            faces[size_t(found)].size * scale > maximumRasterPixels * 1.001f)
            return -1;
    }
    // The face is indexed afresh because faceIndex may have appended to the vector and moved its
    // elements.
    faces[size_t(face)].rasterFace = found;
    return found;
}

// From the low end: 16 bits of glyph, 8 of fallback, 4 of weight class, then italic, two bits of
// phase, light text, 31 bits of face and the last flag. Glyph 36 of fallback 1 at weight 400 in
// face 2 gives 0x204010024. Fallbacks from 255 up share one value.
uint64_t GlyphCache::glyphKey(GlyphKey key, const FontStyle& style, int face, int phase, bool lightText)
{
    // Recorded only for italic styles. An upright glyph looks the same either way and would
    // otherwise be cached twice.
    const bool noOblique = style.italic && !style.allowSyntheticOblique;
    return uint64_t(key.glyph & 0xFFFF) | uint64_t(std::min<uint32_t>(key.fallback, 255)) << 16 |
           uint64_t(weightClass(style.weight)) << 24 | uint64_t(style.italic ? 1 : 0) << 28 |
           uint64_t(phase & 3) << 29 | uint64_t(lightText ? 1 : 0) << 31 | (uint64_t(face) & 0x7FFFFFFF) << 32 |
           uint64_t(noOblique ? 1 : 0) << 63;
}

// Everything that holds atlas positions goes at once, including runs, which carry copies of
// entries. Faces stay, so their indices keep their meaning. The new generation is how a caller
// learns that its quads are stale.
void GlyphCache::clear()
{
    maskPacker.reset();
    colourPacker.reset();
    glyphs.clear();
    runs.clear();
    maskAtlas.clear();
    colourAtlas.clear();
    ++generation;
}

void GlyphCache::rescale(float newScale)
{
    scale = newScale;
    for (auto& face : faces)
    {
        // The pixel limit falls at another point size under the new scale, so the choice of raster
        // face has to be made again.
        face.rasterFace = -1;
        FontRequest request;
        request.family = face.family;
        request.size = face.size;
        request.scale = newScale;
        // A face now over the limit gives up its source, and one that has come under it gets its
        // own. Index, family and size do not change, so placements made earlier still name the
        // right face.
        face.source = face.size * newScale <= maximumRasterPixels ? factory(request) : Zu::OwningPointer<GlyphSource>();
    }
    clear();
}

// Looks the glyph up and rasterises it on a miss. Glyphs that cannot be drawn are cached as
// invalid entries too, which spares another attempt every frame. With mayClear false the atlas may
// still grow but is not emptied.
GlyphEntry GlyphCache::glyph(GlyphKey key, const FontStyle& style, int face, int phase, bool lightText, bool mayClear)
{
    if (face < 0 || size_t(face) >= faces.size())
        return {};
    const int raster = rasterFace(face);
    // Scaled up glyphs gain nothing from quarter pixels; one bitmap serves every phase.
    phase = raster == face ? std::clamp(phase, 0, 3) : 0;
    const uint64_t cacheKey = glyphKey(key, style, face, phase, lightText);
    if (auto found = glyphs.find(cacheKey); found != glyphs.end())
        return found->second;
    if (raster < 0 || !faces[size_t(raster)].source)
        return glyphs[cacheKey] = GlyphEntry{};
    if (raster != face)
    {
        // Goes one level deep, because a raster face is its own raster face. From size 200 to 600
        // the ratio is 3: offsets, advance and drawScale are tripled, while width and height
        // remain the texels to read from the atlas.
        GlyphEntry entry = glyph(key, style, raster, 0, lightText, mayClear);
        const float ratio = faces[size_t(face)].size / faces[size_t(raster)].size;
        entry.offsetX *= ratio;
        entry.offsetY *= ratio;
        entry.advance *= ratio;
        entry.drawScale *= ratio;
        // Not kept when refused for want of room: a later try may find it.
        if (!entry.valid && !mayClear)
            return entry;
        return glyphs[cacheKey] = entry;
    }

    GlyphSource& source = *faces[size_t(face)].source;
    // From here the face rasterises for itself, so the phase becomes a real shift: phase 3 is 0.75
    // of a pixel.
    const GlyphBitmap bitmap = source.rasterize(key, style, {float(phase) * 0.25f, lightText});
    if (!bitmap.valid)
        return glyphs[cacheKey] = GlyphEntry{};
    // Colour glyphs ignore phase and light text: one bitmap serves them all.
    if (bitmap.isColor && (phase > 0 || lightText))
    {
        // The plain variant does not meet this condition again, so the recursion ends. Its entry
        // is stored under both keys, and the pixels are packed once.
        const GlyphEntry plain = glyph(key, style, face, 0, false, mayClear);
        return glyphs[cacheKey] = plain;
    }

    // The source works in device pixels and entries are in points. A scale that is not positive
    // counts as one.
    const float sourceScale = source.scale() > 0 ? source.scale() : 1.0f;
    GlyphEntry entry;
    entry.offsetX = bitmap.bearingX / sourceScale;
    // The bearing is measured up from the baseline while the screen's y runs down, hence the sign.
    entry.offsetY = -bitmap.bearingY / sourceScale;
    entry.advance = bitmap.advance / sourceScale;
    entry.isColor = bitmap.isColor;
    entry.valid = true;
    // A blank glyph such as a space keeps its advance and takes no room in the atlas.
    if (bitmap.width < 1 || bitmap.height < 1)
    {
        entry.empty = true;
        return glyphs[cacheKey] = entry;
    }

    // Made a function because packing is tried again after the packer has been enlarged or reset.
    auto tryPack = [&]() { return (bitmap.isColor ? colourPacker : maskPacker).pack(bitmap.width, bitmap.height); };
    auto at = tryPack();
    if (!at)
    {
        // Growing comes before clearing because it keeps every entry valid. Both atlases grow
        // although only one is full, as they share atlasSize; the generation does not change,
        // since no position moves.
        if (atlasSize < maximumAtlasSize)
        {
            atlasSize = std::min(atlasSize * 2, maximumAtlasSize);
            for (auto* atlas : {&maskAtlas, &colourAtlas})
                atlas->grow(atlasSize);
            // Existing shelves gain the new width on their right, and new shelves can open below.
            for (auto* packer : {&maskPacker, &colourPacker})
            {
                packer->width = std::max(packer->width, atlasSize);
                packer->height = std::max(packer->height, atlasSize);
            }
        }
        else if (mayClear)
            clear();
        else
            return GlyphEntry{};
        at = tryPack();
        // Still no room after one try at growing or clearing: the glyph is remembered as not
        // drawable until the cache is next cleared.
        if (!at)
            return glyphs[cacheKey] = GlyphEntry{};
    }
    (bitmap.isColor ? colourAtlas : maskAtlas).copyIn(at->x, at->y, bitmap);
    entry.atlasX = float(at->x);
    entry.atlasY = float(at->y);
    entry.width = float(bitmap.width);
    entry.height = float(bitmap.height);
    // Stored only now because clear() may have emptied the map in between; a reference taken
    // earlier would be dangling.
    return glyphs[cacheKey] = entry;
}

// ---- The program -----------------------------------------------------------------------------------

GlyphRenderer::Program::Program(bool isColor) : isColor(isColor)
{
    // Both sizes are divided by in the shader, so they start at one and not zero. Real values are
    // set before each draw.
    screenSize.type = GPU::Type::Float2;
    screenSize.value = floatBytes({1, 1});
    atlasSize.type = GPU::Type::Float2;
    atlasSize.value = floatBytes({1, 1});
    // Filtered, for glyphs drawn larger than rasterised; a glyph at its own size lands texel on pixel,
    // where filtering reads each texel unchanged.
    atlas.sampler = GPU::Sampler{0, 0, 0};
}

void GlyphRenderer::Program::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("atlasSize", atlasSize);
    visitor.visitTexture("atlas", atlas);
}

// The three instance inputs are read in the order in which GlyphQuad is filled: position and size,
// atlas rectangle, colour. Changing one side without the other would scramble every glyph.
void GlyphRenderer::Program::buildBody()
{
    namespace Type = GPU::Type;
    auto& g = graph;
    const uint32_t corner = g.addVertexInput(Type::Float2);
    const uint32_t a = g.addInstanceInput(Type::Float4, 1); // position and size
    const uint32_t r = g.addInstanceInput(Type::Float4, 1); // atlas rectangle
    const uint32_t c = g.addInstanceInput(Type::Float4, 1); // colour
    const uint32_t screen = screenSize.expr().node;
    const uint32_t atlasExtent = atlasSize.expr().node;

    // The unit corner picks a vertex of the quad: (0, 0) gives the position itself, (1, 1) adds
    // the full size.
    const uint32_t p = g.binary(Type::Float2, '+', g.member(Type::Float2, a, "xy"),
                                g.binary(Type::Float2, '*', corner, g.member(Type::Float2, a, "zw")));
    const uint32_t px = g.member(Type::Float, p, "x"), py = g.member(Type::Float, p, "y");
    const uint32_t sx = g.member(Type::Float, screen, "x"), sy = g.member(Type::Float, screen, "y");
    const uint32_t two = g.floatLiteral(2), one = g.floatLiteral(1);
    // Maps 0 to the width onto -1 to 1: at x 400 of 800 this is 0. The y below is turned over, so
    // 0 gives 1, the top.
    const uint32_t clipX = g.binary(Type::Float, '-', g.binary(Type::Float, '*', g.binary(Type::Float, '/', px, sx), two), one);
    const uint32_t clipY = g.binary(Type::Float, '-', one, g.binary(Type::Float, '*', g.binary(Type::Float, '/', py, sy), two));
    setPosition(g.expr(g.construct(Type::Float4, {clipX, clipY, g.floatLiteral(0), one})));

    const uint32_t texel = g.binary(Type::Float2, '+', g.member(Type::Float2, r, "xy"),
                                    g.binary(Type::Float2, '*', corner, g.member(Type::Float2, r, "zw")));
    // Dividing by the atlas size here, and not when queuing, lets quads queued before the atlas
    // grew be drawn unchanged.
    const uint32_t uv = g.addVarying(Type::Float2, g.binary(Type::Float2, '/', texel, atlasExtent), 0);
    const uint32_t colour = g.addVarying(Type::Float4, c, 0);
    const uint32_t t = g.sampleTexture(atlas.handle.number, uv);
    const uint32_t alpha = g.member(Type::Float, colour, "w");
    // A colour glyph keeps its own red, green and blue; the text colour contributes only its
    // alpha.
    if (isColor)
        setColour(g.expr(g.construct(Type::Float4, {g.member(Type::Float3, t, "xyz"),
                                                    g.binary(Type::Float, '*', g.member(Type::Float, t, "w"), alpha)})));
    else
    {
        // A glyph drawn larger than rasterised is its bitmap stretched: filtering alone spreads each edge
        // over as many pixels as a texel covers, and glyphs drawn over one another thicken by half of
        // that. Coverage is steepened by the stretch about its half, which keeps the outline where it
        // was with an edge about a point wide; at its own size (a stretch of one or less) it is unchanged.
        const uint32_t stretch = g.addVarying(
            Type::Float,
            g.callBuiltin(Type::Float, "max", {one, g.binary(Type::Float, '/', g.member(Type::Float, a, "z"), g.member(Type::Float, r, "z"))}),
            0);
        const uint32_t half = g.floatLiteral(0.5f);
        // With a stretch of 3, a sample of 0.4 becomes 0.2 and one of 0.7 becomes 1.1, which the
        // clamp takes to 1. A sample of exactly 0.5 does not move.
        const uint32_t steep = g.binary(Type::Float, '+', g.binary(Type::Float, '*', g.binary(Type::Float, '-', g.member(Type::Float, t, "x"), half), stretch), half);
        const uint32_t coverage = g.callBuiltin(Type::Float, "clamp", {steep, g.floatLiteral(0), one});
        setColour(g.expr(g.construct(Type::Float4, {g.member(Type::Float3, colour, "xyz"),
                                                    g.binary(Type::Float, '*', alpha, coverage)})));
    }
}

void GlyphRenderer::Programs::draw(Programs& programs, GPU::RenderPass& pass, GlyphCache& cache)
{
    if (!programs.built)
    {
        // The unit quad as two triangles.
        const float corners[] = {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1};
        for (Program* program : {programs.mask.get(), programs.colour.get()})
        {
            // Built with the first draw: a frame without text never needs the shaders.
            program->build();
            program->pipeline(programs.sampleCount, false, 0, 2, GPU::TargetFormat::BGRA8Unorm);
            program->vertexBufferStorage.emplace(GPU::Device::shared(), corners, int64_t(sizeof corners));
            program->vertexCount = 6;
        }
        programs.built = true;
    }
    // Growing drops a texture, so a missing one is made here before its size is read. That comes
    // before the test for empty quads, and both atlases are brought up to date together.
    auto drawQuads = [&](Program& program, std::vector<GlyphQuad>& quads, GlyphAtlas& atlas) {
        if (!atlas.texture)
        {
            cache.maskAtlas.flush(GPU::PixelFormat::R8Unorm);
            cache.colourAtlas.flush(GPU::PixelFormat::RGBA8Unorm);
        }
        if (quads.empty())
            return;
        setFloats(program.screenSize, programs.screenSize[0], programs.screenSize[1]);
        // The size is read from the texture itself, so the divisor in the shader matches what is
        // sampled.
        setFloats(program.atlasSize, float(atlas.texture->width()), float(atlas.texture->height()));
        program.atlas.texture = &*atlas.texture;
        program.setInstances(1, quads.data(), int(quads.size()));
        GPU::ShaderProgram::drawInstanced(pass, program, int(quads.size()), 0);
    };
    // Masks go first, so colour glyphs lie over mask glyphs whatever the order in which they were
    // queued.
    drawQuads(*programs.mask, programs.maskQuads, cache.maskAtlas);
    drawQuads(*programs.colour, programs.colourQuads, cache.colourAtlas);
    // Emptied so that another draw in the same frame does not repeat these glyphs. The quads and
    // their queued records must be cleared together, as they describe the same glyphs.
    programs.maskQuads.clear();
    programs.colourQuads.clear();
    programs.maskQueued.clear();
    programs.colourQueued.clear();
}

// ---- The renderer ----------------------------------------------------------------------------------

GlyphRenderer::GlyphRenderer(const std::string& family, float size, FaceFactory factory)
    : defaultFont{family, size, 0, 0, true}, factory(std::move(factory))
{
}

void GlyphRenderer::updateCache()
{
    // An unset or negative scale counts as one for the cache. Rescaling empties the atlases, so it
    // is done only when the value has really changed.
    const float s = backingScale > 0 ? backingScale : 1.0f;
    if (!cache)
    {
        cache = std::make_unique<GlyphCache>(factory, s);
    }
    else if (cache->scale != s)
        cache->rescale(s);
    scale = backingScale;
}

// Needs the cache to exist, so updateCache has to come first. It must also run before any other
// face is opened, or that face would take index 0.
void GlyphRenderer::ensureDefaultFace()
{
    // Face 0 is the default font, what a missing face falls back to; opened with the first text, as
    // opening a font costs more than a frame of a small icon.
    if (cache->faces.empty())
        cache->faceIndex(defaultFont.family, defaultFont.size);
}

// The sample count is taken at this first call and kept. Only the objects are made here; shaders
// are built when something is drawn.
void GlyphRenderer::makePrograms()
{
    if (programs)
        return;
    programs.emplace();
    programs->mask = std::make_unique<Program>(false);
    programs->colour = std::make_unique<Program>(true);
    programs->sampleCount = sampleCount > 1 ? sampleCount : 1;
}

// Quads queued but not drawn are thrown away. A viewport side that is not positive becomes one,
// since the vertex shader divides by it.
void GlyphRenderer::beginFrame()
{
    updateCache();
    makePrograms();
    programs->screenSize = {viewportSize[0] > 0 ? viewportSize[0] : 1.0f, viewportSize[1] > 0 ? viewportSize[1] : 1.0f};
    programs->maskQuads.clear();
    programs->colourQuads.clear();
    programs->maskQueued.clear();
    programs->colourQueued.clear();
}

// Returns the width in points whether or not it emits, so it also serves for measuring. When
// emitting, it either fills `placements` for a later drawRun or queues the glyphs at once. Null or
// empty text gives 0.
float GlyphRenderer::layoutText(const char* text, int length, const std::array<float, 4>& colour, const FontSpec& font,
                                bool emit, std::array<float, 2> origin, std::vector<GlyphPlacement>* placements)
{
    updateCache();
    ensureDefaultFace();
    const int face = cache->faceIndex(font.family, font.size);
    const FontStyle style = font.style();
    if (face < 0 || size_t(face) >= cache->faces.size() || length <= 0 || !text)
        return 0;

    // Face index in four bytes, low byte first, then the style, then the text.
    std::string runKey(4, '\0');
    for (int i = 0; i < 4; ++i)
        runKey[size_t(i)] = char((uint32_t(face) >> (8 * i)) & 0xFF);
    // Weight 700 in italic gives 7 + 16 = 23, or 55 when slanting is not allowed. The header is
    // five bytes long whatever the text, so text cannot be mistaken for it. Size needs no place of
    // its own, being part of the face.
    runKey.push_back(char(weightClass(style.weight) + 16 * (style.italic ? 1 : 0) +
                          32 * (style.italic && !style.allowSyntheticOblique ? 1 : 0)));
    runKey.append(text, size_t(length));

    const GlyphCache::Run* run = nullptr;
    if (auto found = cache->runs.find(runKey); found != cache->runs.end())
        run = &found->second;
    else
    {
        // Glyph keys name glyphs of the source that shaped them, so the face that rasterises also shapes.
        const int raster = cache->rasterFace(face);
        if (raster < 0 || !cache->faces[size_t(raster)].source)
            return 0;
        GlyphSource& source = *cache->faces[size_t(raster)].source;
        const ShapedRun shaped = source.shape(text, length, style);
        // Converts the raster face's pixels to points at the asked size. At scale 2, with a raster
        // size of 200 for a face of 600, this is 2 * 200 / 600, about 0.667, and a width of 400
        // pixels becomes 600 points.
        const float sourceScale = (source.scale() > 0 ? source.scale() : 1.0f) *
                                  cache->faces[size_t(raster)].size / cache->faces[size_t(face)].size;
        GlyphCache::Run made;
        made.width = shaped.width / sourceScale;
        for (const auto& g : shaped.glyphs)
        {
            RunGlyph runGlyph;
            runGlyph.key = {g.glyph, g.fallback};
            // Phase 0 and dark text are used only for the extents and to learn whether there is
            // anything to draw; queueGlyph picks the real variant from the pen and colour.
            runGlyph.entry = cache->glyph(runGlyph.key, style, face, 0, false);
            runGlyph.x = g.x / sourceScale;
            runGlyph.y = -g.y / sourceScale;
            runGlyph.byteOffset = g.byteOffset;
            made.glyphs.push_back(runGlyph);
        }
        // At the limit all the runs are dropped, not the oldest. This comes before the insertion
        // so that the pointer taken next refers to a run that is still there.
        if (cache->runs.size() > GlyphCache::maximumRuns - 1)
            cache->runs.clear();
        run = &(cache->runs[runKey] = std::move(made));
    }

    // Copied out first because queuing can destroy the run it comes from.
    const float width = run->width;
    if (emit)
    {
        // Queuing may clear the cache, and the run with it: walk a copy.
        const std::vector<RunGlyph> glyphs = run->glyphs;
        for (const auto& g : glyphs)
        {
            if (!g.entry.valid || g.entry.empty)
                continue;
            const float penX = origin[0] + g.x, penY = origin[1] + g.y;
            if (placements)
            {
                const float s = scale > 0 ? scale : 1.0f;
                // The pen is stored unsnapped, and drawRun snaps it later. Sizes are turned into
                // points: texels times drawScale, divided by the scale.
                placements->push_back({penX, penY, penX + g.entry.offsetX, penY + g.entry.offsetY,
                                       g.entry.width * g.entry.drawScale / s, g.entry.height * g.entry.drawScale / s,
                                       g.key, style, face, g.entry.isColor, g.byteOffset});
            }
            else
                queueGlyph(g.key, style, face, penX, penY, colour);
        }
    }
    return width;
}

// Usable without a beginFrame, as it makes the cache and programs if either is missing. The
// placement's face index must come from this renderer's cache.
void GlyphRenderer::drawRun(const GlyphPlacement& placement, const std::array<float, 4>& colour)
{
    if (!cache || !programs)
    {
        updateCache();
        makePrograms();
    }
    queueGlyph(placement.key, placement.style, placement.face, placement.penX, placement.penY, colour);
}

void GlyphRenderer::queueGlyph(GlyphKey key, const FontStyle& style, int face, float penX, float penY,
                               const std::array<float, 4>& colour)
{
    if (!programs)
        makePrograms();
    const float s = scale > 0 ? scale : 1.0f;
    const float px = penX * s;
    // A pen past every float has no pixel: its phase would come from NaN.
    if (!std::isfinite(px) || !std::isfinite(penY * s))
        return;
    const float fx = std::floor(px);
    // Rounds to the nearest quarter. A pen at 10.3 gives 1, so phase 1 in column 10; at 10.9 it
    // gives 4, which is phase 0 of column 11.
    const int q = int(std::round((px - fx) * 4));
    const int phase = q == 4 ? 0 : q;
    // Brightness by the Rec. 709 weights, which add up to one: white gives 1 and counts as light,
    // pure green gives 0.7152 and just does, pure red gives 0.2126 and does not.
    const bool lightText = 0.2126f * colour[0] + 0.7152f * colour[1] + 0.0722f * colour[2] >= 0.7f;

    ensureDefaultFace();
    // Read before the lookup, since that is where the cache may be cleared. The older quads are
    // rebuilt before this glyph is added, so it is not looked up a second time.
    const int generation = cache->generation;
    const GlyphEntry entry = cache->glyph(key, style, face, phase, lightText);
    if (cache->generation != generation)
        requeueAfterClear();
    if (!entry.valid || entry.empty)
        return;
    const float column = q == 4 ? fx + 1 : fx;
    // Only x has quarter phases; the baseline is rounded to a whole pixel row.
    const float row = std::round(penY * s);
    const std::array<float, 2> origin{column / s, row / s};
    const float width = entry.width * entry.drawScale / s, height = entry.height * entry.drawScale / s;
    // Written as a negation so that NaN is refused along with zero and negative sizes.
    if (!(width > 0 && height > 0))
        return;
    const GlyphQuad quad{origin[0] + entry.offsetX, origin[1] + entry.offsetY, width, height, entry.atlasX,
                         entry.atlasY, entry.width, entry.height, colour[0], colour[1], colour[2], colour[3]};
    // Holds what is needed to make the quad again after a clear: the exact variant of the glyph
    // and the snapped origin, but no atlas position.
    const Queued queued{key, style, face, phase, lightText, origin, colour};
    if (entry.isColor)
    {
        programs->colourQuads.push_back(quad);
        programs->colourQueued.push_back(queued);
    }
    else
    {
        programs->maskQuads.push_back(quad);
        programs->maskQueued.push_back(queued);
    }
}

void GlyphRenderer::requeueAfterClear()
{
    // The atlases were emptied: the quads queued before point at pixels that are gone. Each is looked up
    // again (never clearing a second time); what no longer fits is left out of this frame.
    const float s = scale > 0 ? scale : 1.0f;
    // Both lists are taken out before they are emptied, since the loop below fills them again.
    // Masks come before colour glyphs, and the order within each kind is kept.
    std::vector<Queued> queued = std::move(programs->maskQueued);
    queued.insert(queued.end(), programs->colourQueued.begin(), programs->colourQueued.end());
    programs->maskQueued.clear();
    programs->colourQueued.clear();
    programs->maskQuads.clear();
    programs->colourQuads.clear();
    for (const auto& q : queued)
    {
        // Asking for the same phase and light flag brings back the same bitmap, so the glyph looks
        // no different at its new place.
        const GlyphEntry entry = cache->glyph(q.key, q.style, q.face, q.phase, q.lightText, false);
        if (!entry.valid || entry.empty)
            continue;
        const GlyphQuad quad{q.origin[0] + entry.offsetX, q.origin[1] + entry.offsetY, entry.width * entry.drawScale / s,
                             entry.height * entry.drawScale / s, entry.atlasX, entry.atlasY, entry.width, entry.height, q.colour[0], q.colour[1],
                             q.colour[2], q.colour[3]};
        (entry.isColor ? programs->colourQuads : programs->maskQuads).push_back(quad);
        (entry.isColor ? programs->colourQueued : programs->maskQueued).push_back(q);
    }
}

void GlyphRenderer::draw(GPU::RenderPass& pass)
{
    // Without a cache or programs there is nothing queued and no atlas to upload.
    if (!cache || !programs)
        return;
    // Uploading waits until all the text is queued, so glyphs rasterised during the frame reach
    // the textures before any quad samples them.
    cache->maskAtlas.flush(GPU::PixelFormat::R8Unorm);
    cache->colourAtlas.flush(GPU::PixelFormat::RGBA8Unorm);
    Programs::draw(*programs, pass, *cache);
}
} // namespace kesp::Text
