/*
 * Keeps the current fill, font, offset and clip, and copies what applies into a record when
 * something is drawn. A draw call first rejects what it can't draw, then records a changed clip,
 * then appends its record, and last appends a command holding that record's index. The order
 * matters, because commands are found by position and a clip must come before what it clips.
 * Clips, masks and gradients take the offset in force when they are set, so changing the offset
 * later doesn't move them.
 */
#include "kesp/ui/graphics.h"

#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/image_texture.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kesp::UI
{
namespace
{
// Unordered compares as different: a NaN always counts as a change.
bool sameFloats(const float* a, const float* b, int count)
{
    // Both `<` and `>` are false for a NaN, so without the isnan tests it would pass as equal. 0
    // and -0 count as the same.
    for (int i = 0; i < count; ++i)
        if (a[i] < b[i] || a[i] > b[i] || std::isnan(a[i]) || std::isnan(b[i]))
            return false;
    return true;
}

bool sameState(const ClipState& a, const ClipState& b)
{
    return sameFloats(a.clip.data(), b.clip.data(), 4) && sameFloats(a.mask.rect.data(), b.mask.rect.data(), 4) &&
           sameFloats(a.mask.region.data(), b.mask.region.data(), 4) && a.mask.refill == b.mask.refill;
}
} // namespace

Graphics::Graphics(DrawList& list, GradientRamps* gradientRamps, Text::GlyphRenderer* glyphRenderer,
                   std::array<float, 4> clip)
    : list(&list), gradientRamps(gradientRamps), glyphRenderer(glyphRenderer), clip(clip)
{
    if (glyphRenderer)
        font = glyphRenderer->defaultFont;
    // The starting clip counts as already recorded, so drawing under it adds no clipState command.
    lastClipState.clip = clip;
}

void Graphics::saveState()
{
    // The values follow the order of State's members. fillColour and clip have the same type, so
    // swapping them would still compile.
    stateStack.push_back({fillColour, paint, font, offset, clip, mask});
}

void Graphics::restoreState()
{
    if (stateStack.empty())
        return;
    // lastClipState isn't restored, because it describes what the list already holds. The next
    // draw compares the restored clip with it and records the way back.
    const State& s = stateStack.back();
    fillColour = s.fillColour;
    paint = s.paint;
    font = s.font;
    offset = s.offset;
    clip = s.clip;
    mask = s.mask;
    stateStack.pop_back();
}

void Graphics::setSolidFill()
{
    paint = FillPaint{};
}

void Graphics::setFillGradient(const Gradient& g)
{
    // The row is looked up before the geometry is checked, so a degenerate gradient with new stops
    // still takes one.
    const float row = gradientRamps ? gradientRamps->rowCoordinate(g.stops) : -1.0f;
    const bool radial = g.type == 1;
    // u runs from the start to the end of a linear gradient and v is u turned by 90 degrees: (100,
    // 0) gives v = (0, 100). For a radial one both are the radius, along x and y.
    const double ux = radial ? g.radius : double(g.x1) - g.x0;
    const double uy = radial ? 0.0 : double(g.y1) - g.y0;
    const double vx = radial ? 0.0 : -uy;
    const double vy = radial ? g.radius : ux;
    const auto& m = g.matrix;
    const double u2x = m[0] * ux + m[2] * uy, u2y = m[1] * ux + m[3] * uy;
    const double v2x = m[0] * vx + m[2] * vy, v2y = m[1] * vx + m[3] * vy;
    const double px = m[0] * g.x0 + m[2] * g.y0 + g.translation[0] + offset[0];
    const double py = m[1] * g.x0 + m[3] * g.y0 + g.translation[1] + offset[1];
    // The determinant is 0 for coincident ends, a zero radius or a flattening matrix. The negated
    // comparison also turns away a NaN.
    const double det = u2x * v2y - u2y * v2x;
    if (row < 0 || !(std::abs(det) >= 1e-12))
    {
        setSolidFill();
        return;
    }
    // Inverts the mapping, so a point in list coordinates leads back to gradient space. With u2 =
    // (100, 0), v2 = (0, 200) and p = (10, 5), a is 0.01 and the x shift -0.1, so x = 60 gives
    // 0.5, halfway along.
    const double a = v2y / det, b = -u2y / det, c = -v2x / det, d = u2x / det;
    paint.kind = radial ? 2 : 1;
    paint.inverse = {float(a), float(b), float(c), float(d), float(-(a * px + c * py)), float(-(b * px + d * py))};
    paint.spreadMode = g.spreadMode;
    paint.rampRow = row;
}

void Graphics::clipToRect(const Geometry::Rectangle& r)
{
    // With a NaN as second argument, std::max and std::min return the first, so a NaN edge leaves
    // the clip's own edge in place.
    const float x = std::max(clip[0], r.x + offset[0]);
    const float y = std::max(clip[1], r.y + offset[1]);
    const float right = std::min(clip[0] + clip[2], r.x + offset[0] + r.width);
    const float bottom = std::min(clip[1] + clip[3], r.y + offset[1] + r.height);
    // Rectangles that don't overlap give a size of 0, never a negative one.
    clip = {x, y, std::max(0.0f, right - x), std::max(0.0f, bottom - y)};
}

void Graphics::setClipMask(std::array<float, 4> rect, std::array<float, 4> region, int32_t refill)
{
    // Tested before the offset is added; otherwise clearing under an offset of (10, 20) would set
    // a mask there.
    if (rect == std::array<float, 4>{} && region == std::array<float, 4>{})
    {
        mask = {};
        return;
    }
    mask = {{rect[0] + offset[0], rect[1] + offset[1], rect[2], rect[3]}, region, refill};
}

void Graphics::flushState()
{
    const ClipState current{clip, mask};
    // Runs just before a draw, so several clip changes in a row cost one entry, and changes that
    // cancel out cost none.
    if (sameState(current, lastClipState))
        return;
    list->clipStates.push_back(current);
    appendCommand(DrawKind::clipState, int32_t(list->clipStates.size()) - 1, false);
    lastClipState = current;
}

void Graphics::appendCommand(int32_t kind, int32_t index, bool merge)
{
    auto& commands = list->commands;
    if (merge && !commands.empty())
    {
        DrawCommand& last = commands.back();
        // Merges only when the new record directly follows the last command's range: {shapes, 0,
        // 1} and index 1 become {shapes, 0, 2}. A command of another kind in between ends the run,
        // which keeps the drawing order.
        if (last.kind == kind && last.first + last.count == index)
        {
            ++last.count;
            return;
        }
    }
    commands.push_back({kind, index, 1});
}

void Graphics::drawShape(const PathShape& shape)
{
    if (!shape.ready)
        return;
    flushState();
    const std::array<float, 4> destination{offset[0] + shape.bounds[0], offset[1] + shape.bounds[1], shape.bounds[2],
                                           shape.bounds[3]};
    if (!shape.mesh.empty())
    {
        list->meshes.push_back({shape.mesh, offset, destination, fillColour, paint});
        appendCommand(DrawKind::mesh, int32_t(list->meshes.size()) - 1, false);
        return;
    }
    ShapeRecord record;
    record.kind = ShapeKind::coverageMask;
    record.rect = destination;
    record.colour = fillColour;
    record.coverage = shape.uv;
    record.refill = shape.atlasRefill;
    record.paint = paint;
    list->shapes.push_back(record);
    appendCommand(DrawKind::shapes, int32_t(list->shapes.size()) - 1, true);
}

void Graphics::drawImage(const std::shared_ptr<ImageTexture>& texture, const Geometry::Rectangle& source,
                         const Geometry::Rectangle& destination, const Geometry::Rectangle& rounding,
                         std::array<float, 4> radii, float opacity)
{
    // Negated comparisons also reject NaN, and the size test keeps the divisions by w and h below
    // from dividing by 0.
    if (!texture || texture->size[0] <= 0 || texture->size[1] <= 0 || !(destination.width > 0) ||
        !(destination.height > 0) || !(opacity > 0))
        return;
    ImageDraw draw;
    const bool rounded = rounding.width > 0 && rounding.height > 0 &&
                         std::any_of(radii.begin(), radii.end(), [](float r) { return r > 0; });
    if (rounded)
    {
        draw.rounding = {rounding.x + offset[0], rounding.y + offset[1], rounding.width, rounding.height};
        draw.radii = radii;
    }
    flushState();
    const float w = float(texture->size[0]), h = float(texture->size[1]);
    draw.texture = texture;
    draw.destination = {destination.x + offset[0], destination.y + offset[1], destination.width, destination.height};
    draw.uv = {source.x / w, source.y / h, source.width / w, source.height / h};
    draw.opacity = std::min(1.0f, opacity);
    list->images.push_back(std::move(draw));
    appendCommand(DrawKind::images, int32_t(list->images.size()) - 1, true);
}

float Graphics::drawText(const char* text, int32_t length, Geometry::Point<float> position, int32_t drawnGlyphs)
{
    flushState();
    if (!glyphRenderer)
        return 0;
    const auto first = int32_t(list->glyphs.size());
    const float advance = glyphRenderer->layoutText(text, length, {1, 1, 1, 1}, font, true,
                                                    {offset[0] + position.x, offset[1] + position.y}, &list->glyphs);
    if (drawnGlyphs >= 0 && int32_t(list->glyphs.size()) - first > drawnGlyphs) {
        // Shaping hands glyphs back in visual order, and marks share their base's offset: text order is
        // the offset's, ties kept in shaping order.
        std::vector<Text::GlyphPlacement> run(list->glyphs.begin() + first, list->glyphs.end());
        // Sorts indexes, not glyphs. Byte offsets {4, 2, 2, 0} give the order 3, 1, 2, 0, so with
        // two drawn glyphs 3 and 1 are kept.
        std::vector<int32_t> order(run.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return run[size_t(a)].byteOffset < run[size_t(b)].byteOffset; });
        std::vector<bool> kept(run.size(), false);
        for (int32_t i = 0; i < drawnGlyphs; ++i)
            kept[size_t(order[size_t(i)])] = true;
        // The run was copied above, so it can be cut off here and the kept glyphs put back in
        // shaping order.
        list->glyphs.resize(size_t(first));
        for (size_t i = 0; i < run.size(); ++i)
            if (kept[i])
                list->glyphs.push_back(run[i]);
    }
    const auto added = int32_t(list->glyphs.size()) - first;
    if (added > 0)
    {
        list->textRuns.push_back({first, added, fillColour});
        appendCommand(DrawKind::textRun, int32_t(list->textRuns.size()) - 1, false);
    }
    return advance;
}

void Graphics::drawLayer(Layer& layer)
{
    flushState();
    // The list holds the layer's address, so the layer must outlive the playing of the list.
    list->layers.push_back({&layer, {offset[0] + layer.origin[0], offset[1] + layer.origin[1], layer.size[0],
                                     layer.size[1]}});
    appendCommand(DrawKind::layer, int32_t(list->layers.size()) - 1, false);
}
} // namespace kesp::UI
