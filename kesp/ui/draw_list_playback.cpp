/*
 * Plays recorded draw lists into the GPU batches and changes batch, scissor or mask only when a
 * draw needs it. play() walks a list's commands, moves each record to the list's origin and asks
 * prepare() before adding it to its batch. Two states drive this: `current` is what the list wants
 * and `applied` is what the pass and the batches have. prepare() brings them together lazily,
 * drawing pending work first. Draws can stay pending from one list to the next, so finish() has to
 * follow the last play().
 */
#include "kesp/ui/draw_list_playback.h"

#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/ui/image_batch.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/layer_renderer.h"
#include "kesp/ui/mesh_batch.h"
#include "kesp/ui/shape_batch.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
template <typename Batch> bool pending(const Batch* batch)
{
    return batch && !batch->instances.empty();
}

template <typename Batch> void drawPending(Batch* batch)
{
    if (batch)
        batch->drawPending();
}

// A gradient recorded in component coordinates, moved to the origin the list is played at.
FillPaint movedPaint(FillPaint paint, Geometry::Point<float> o)
{
    // The linear part stays and just the translation changes: e becomes e - a ox - c oy, and f
    // likewise. With the identity and an origin of {10, 20} the translation becomes {-10, -20}, so
    // the target point {10, 20} reads the gradient at 0, 0. A solid paint has nothing to move.
    if (paint.kind != 0)
    {
        const auto& m = paint.inverse;
        paint.inverse[4] = m[4] - o.x * m[0] - o.y * m[2];
        paint.inverse[5] = m[5] - o.x * m[1] - o.y * m[3];
    }
    return paint;
}

std::array<float, 4> intersect(const std::array<float, 4>& a, const std::array<float, 4>& b)
{
    // The far edges are compared, not the sizes: {0, 0, 100, 100} with {80, 90, 50, 50} gives {80,
    // 90, 20, 10}. Rectangles that do not meet get a size of 0 rather than a negative one.
    const float x = std::max(a[0], b[0]), y = std::max(a[1], b[1]);
    return {x, y, std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - x),
            std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - y)};
}

bool inside(const std::array<float, 4>& bounds, const std::array<float, 4>& clip)
{
    return bounds[0] >= clip[0] && bounds[0] + bounds[2] <= clip[0] + clip[2] && bounds[1] >= clip[1] &&
           bounds[1] + bounds[3] <= clip[1] + clip[3];
}

bool differs(const float* a, const float* b, int count)
{
    for (int i = 0; i < count; ++i)
        if (!(a[i] == b[i]))
            return true;
    return false;
}
} // namespace

DrawListPlayback::DrawListPlayback(ShapeBatch* shapeBatch, MeshBatch* meshBatch, ImageBatch* imageBatch,
                                   LayerRenderer* layerRenderer, Text::GlyphRenderer* glyphRenderer, float scale,
                                   GPU::RenderPass* pass, std::array<float, 4> targetRect)
    : shapeBatch(shapeBatch), meshBatch(meshBatch), imageBatch(imageBatch), layerRenderer(layerRenderer),
      glyphRenderer(glyphRenderer), pass(pass), targetRect(targetRect), scale(scale)
{
    current.clip = applied.clip = targetRect;
    // The batches are passed in and may still carry a mask and draws from before. Those draws go
    // out under the old mask, and after that it is cleared.
    const auto unmask = [](auto* batch) {
        if (batch && !(batch->clipMask == ClipMask{}))
        {
            batch->drawPending();
            batch->clipMask = ClipMask{};
        }
    };
    unmask(shapeBatch);
    unmask(meshBatch);
    unmask(imageBatch);
}

bool DrawListPlayback::glyphsPending() const
{
    if (!glyphRenderer)
        return false;
    const auto* programs = glyphRenderer->glyphPrograms();
    return programs && (!programs->maskQuads.empty() || !programs->colourQuads.empty());
}

void DrawListPlayback::drawPendingGlyphs()
{
    if (!glyphRenderer || !glyphRenderer->glyphCache() || !glyphRenderer->glyphPrograms())
        return;
    if (glyphsPending() && pass)
        glyphRenderer->draw(*pass);
    glyphRenderer->beginFrame();
}

void DrawListPlayback::drawEverythingPending()
{
    drawPending(meshBatch);
    drawPending(shapeBatch);
    drawPending(imageBatch);
    drawPendingGlyphs();
}

void DrawListPlayback::finish()
{
    drawEverythingPending();
}

void DrawListPlayback::passRestarted()
{
    // The restarted pass counts as having no scissor, which `targetRect` stands for. `current` is
    // left alone, so the next prepare() can see the difference and set the scissor again. The
    // batches just get the applied mask back.
    applied.clip = targetRect;
    const auto remask = [this](auto* batch) {
        if (batch)
            batch->clipMask = applied.mask;
    };
    remask(shapeBatch);
    remask(meshBatch);
    remask(imageBatch);
}

// Returns false when the draw has to be dropped. `bounds` is the area it covers on the target and
// serves the scissor decision alone; `refill` is the atlas refill it samples, or negative for
// none.
bool DrawListPlayback::prepare(std::array<float, 4> bounds, Order order, int32_t refill)
{
    const bool masked = current.mask.rect[2] > 0 && current.mask.rect[3] > 0;
    // A masked draw needs its own coverage and the clip mask in the atlas together, so a shape
    // from refill 2 under a mask from refill 3 is dropped.
    if (masked && refill >= 0 && refill != current.mask.refill)
        return false;
    const int32_t needed = masked ? current.mask.refill : refill;
    if (needed >= 0 && useAtlasRefill && residentRefill && needed != *residentRefill)
    {
        // The pending draws sample the refill they were added under.
        drawEverythingPending();
        if (!useAtlasRefill(needed))
            return false;
    }
    // Each batch is drawn separately, so what waits in another one has to land before this draw is
    // added, or the two would end up in the wrong order. A call counts one break at most.
    switch (order)
    {
    case Order::shapes:
        if (pending(meshBatch) || pending(imageBatch))
        {
            drawPending(meshBatch);
            drawPending(imageBatch);
            ++batchBreaks;
        }
        break;
    case Order::meshes:
        if (pending(shapeBatch) || pending(imageBatch))
        {
            drawPending(shapeBatch);
            drawPending(imageBatch);
            ++batchBreaks;
        }
        break;
    case Order::images:
        if (pending(shapeBatch) || pending(meshBatch))
        {
            drawPending(meshBatch);
            drawPending(shapeBatch);
            ++batchBreaks;
        }
        break;
    case Order::layer:
        if (pending(shapeBatch) || pending(meshBatch) || pending(imageBatch))
        {
            drawPending(meshBatch);
            drawPending(shapeBatch);
            drawPending(imageBatch);
            ++batchBreaks;
        }
        drawPendingGlyphs();
        break;
    }

    const bool clipChanged = differs(current.clip.data(), applied.clip.data(), 4);
    // A draw that fits inside both the wanted and the applied clip looks the same under either, so
    // the batch is kept. With a wanted clip of {0, 0, 100, 100} and an applied one of {0, 0, 200,
    // 200}, {10, 10, 20, 20} changes nothing, while {90, 10, 20, 20} ends at 110 and needs the
    // scissor.
    const bool scissorUpdate = clipChanged && bounds[2] > 0 && bounds[3] > 0 &&
                               !(inside(bounds, current.clip) && inside(bounds, applied.clip));
    const bool maskChanged = !(current.mask == applied.mask);
    if (!scissorUpdate && !maskChanged)
        return true;
    // Pending draws were added under the old scissor and mask, so they go out before either
    // changes.
    drawEverythingPending();
    if (scissorUpdate)
    {
        GPU::RenderPass* scissorPass = shapeBatch && shapeBatch->pass ? shapeBatch->pass : pass;
        if (scissorPass)
        {
            // A clip equal to the target needs no scissor. Others are scaled from points to
            // pixels: at scale 2, {10, 10, 50, 50} becomes 20, 20, 100, 100.
            if (!differs(current.clip.data(), targetRect.data(), 4))
                scissorPass->clearScissor();
            else
                scissorPass->setScissor(current.clip[0] * scale, current.clip[1] * scale, current.clip[2] * scale,
                                        current.clip[3] * scale);
        }
        applied.clip = current.clip;
    }
    if (maskChanged)
    {
        const auto remask = [this](auto* batch) {
            if (batch && !(batch->clipMask == current.mask))
            {
                batch->drawPending();
                batch->clipMask = current.mask;
            }
        };
        remask(shapeBatch);
        remask(meshBatch);
        remask(imageBatch);
        applied.mask = current.mask;
    }
    ++stateChanges;
    return true;
}

void DrawListPlayback::play(const DrawList& list, std::array<float, 4> clip, Geometry::Point<float> o)
{
    if (list.commands.empty())
        return;
    // Clip and mask do not carry over from the list before. These lines just state what is wanted;
    // the pass is untouched until prepare() meets a draw that needs the change.
    current.clip = clip;
    current.mask = {};
    for (const DrawCommand& command : list.commands)
    {
        switch (command.kind)
        {
        case DrawKind::shapes:
            for (int32_t i = command.first; i < command.first + command.count; ++i)
            {
                const ShapeRecord& s = list.shapes[size_t(i)];
                const FillPaint paint = movedPaint(s.paint, o);
                if (s.kind == ShapeKind::line)
                {
                    const float w = s.strokeWidth;
                    const Geometry::Point<float> p0{s.line[0] + o.x, s.line[1] + o.y};
                    const Geometry::Point<float> p1{s.line[2] + o.x, s.line[3] + o.y};
                    // The bounds grow by the line width on each side, so a flat line still has an
                    // area and is not passed over by the scissor check: width 2 from {10, 10} to
                    // {50, 10} gives {8, 8, 44, 4}.
                    if (prepare({std::min(p0.x, p1.x) - w, std::min(p0.y, p1.y) - w, std::abs(p1.x - p0.x) + 2 * w,
                                 std::abs(p1.y - p0.y) + 2 * w},
                                Order::shapes) &&
                        shapeBatch)
                        shapeBatch->addLine(s.colour, paint, p0, p1, w);
                    continue;
                }
                const std::array<float, 4> rect{s.rect[0] + o.x, s.rect[1] + o.y, s.rect[2], s.rect[3]};
                if (s.kind == ShapeKind::shadow)
                {
                    // An outer shadow reaches blur plus spread beyond the offset rectangle, while
                    // an inset one stays within its own. For {20, 20, 100, 50} with blur 8, spread
                    // 2 and offset {0, 4} the bounds are {10, 14, 120, 70}.
                    const float g = s.inset ? 0.0f : s.blur + s.spread;
                    const float dx = s.inset ? 0.0f : s.shadowOffset[0], dy = s.inset ? 0.0f : s.shadowOffset[1];
                    if (prepare({rect[0] + dx - g, rect[1] + dy - g, rect[2] + 2 * g, rect[3] + 2 * g}, Order::shapes) &&
                        shapeBatch)
                        shapeBatch->addShadow({rect[0], rect[1], rect[2], rect[3], s.cornerRadius, s.shadowOffset,
                                               s.blur, s.spread, s.inset != 0},
                                              s.colour, paint);
                    continue;
                }
                if (!prepare(rect, Order::shapes, s.kind == ShapeKind::coverageMask ? s.refill : -1) || !shapeBatch)
                    continue;
                if (s.kind == ShapeKind::roundedRect)
                    shapeBatch->addRoundedRect(rect, s.colour, paint, s.cornerRadius, 0);
                else if (s.kind == ShapeKind::strokedRect)
                {
                    // A stroke width of 0 is how the filled rectangle above is requested, so a
                    // stroke without width has to be skipped or it would be drawn filled.
                    if (s.strokeWidth > 0)
                        shapeBatch->addRoundedRect(rect, s.colour, paint, s.cornerRadius, s.strokeWidth);
                }
                else
                    shapeBatch->addMask(rect, s.colour, s.coverage, paint);
            }
            break;
        case DrawKind::textRun: {
            const TextRun& run = list.textRuns[size_t(command.first)];
            if (run.count <= 0)
                break;
            float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
            for (int32_t i = run.first; i < run.first + run.count; ++i)
            {
                const auto& g = list.glyphs[size_t(i)];
                left = std::min(left, g.quadX + o.x);
                top = std::min(top, g.quadY + o.y);
                right = std::max(right, g.quadX + o.x + g.quadWidth);
                bottom = std::max(bottom, g.quadY + o.y + g.quadHeight);
            }
            if (!prepare({left - 1, top - 1, right - left + 2, bottom - top + 2}, Order::shapes) || !glyphRenderer)
                break;
            for (int32_t i = run.first; i < run.first + run.count; ++i)
            {
                // Copied, because the list can be played again in later frames and has to keep its
                // component coordinates.
                Text::GlyphPlacement g = list.glyphs[size_t(i)];
                g.penX += o.x;
                g.penY += o.y;
                g.quadX += o.x;
                g.quadY += o.y;
                glyphRenderer->drawRun(g, run.colour);
            }
            break;
        }
        case DrawKind::mesh: {
            const MeshDraw& mesh = list.meshes[size_t(command.first)];
            if (prepare({mesh.destination[0] + o.x, mesh.destination[1] + o.y, mesh.destination[2],
                         mesh.destination[3]},
                        Order::meshes) &&
                meshBatch)
                meshBatch->addMesh(mesh, mesh.colour, movedPaint(mesh.paint, o),
                                   {mesh.offset[0] + o.x, mesh.offset[1] + o.y});
            break;
        }
        case DrawKind::layer: {
            const LayerDraw& draw = list.layers[size_t(command.first)];
            Layer* layer = draw.layer;
            if (!layer || (!layer->valid && !layer->paintedWhenDrawn))
                break;
            const std::array<float, 4> destination{draw.destination[0] + o.x, draw.destination[1] + o.y,
                                                   draw.destination[2], draw.destination[3]};
            const GPUWidgets::Affine placement{layer->matrix[0], layer->matrix[1], layer->matrix[2],
                                               layer->matrix[3], layer->offset[0], layer->offset[1]};
            const auto corner =
                GPUWidgets::minOfTransformedRect(placement, {0, 0, destination[2], destination[3]});
            // Kept as a function because a layer painted when drawn hands it to paintLayerNow() to
            // run. It captures this command's locals by reference, so it must not be kept after
            // that call returns.
            const auto composite = [&] {
                if (prepare({destination[0] + corner.x, destination[1] + corner.y, destination[2], destination[3]},
                            Order::layer) &&
                    layerRenderer && pass && shapeBatch && shapeBatch->maskAtlas)
                    layerRenderer->draw(*pass, *layer, destination, current.mask, *shapeBatch->maskAtlas);
            };
            if (!layer->paintedWhenDrawn)
                composite();
            else if (paintLayerNow)
            {
                // What is pending lands before the pass ends for the layer's own.
                drawEverythingPending();
                paintLayerNow(*layer, composite);
            }
            break;
        }
        case DrawKind::images:
            for (int32_t i = command.first; i < command.first + command.count; ++i)
            {
                const ImageDraw& image = list.images[size_t(i)];
                if (prepare({image.destination[0] + o.x, image.destination[1] + o.y, image.destination[2],
                             image.destination[3]},
                            Order::images) &&
                    imageBatch)
                    imageBatch->addImage(image, o);
            }
            break;
        case DrawKind::clipState: {
            const ClipState& state = list.clipStates[size_t(command.first)];
            // This is cut to the `clip` argument and not to the clip before it, so a later state
            // can be wider again than an earlier one.
            current.clip = intersect({state.clip[0] + o.x, state.clip[1] + o.y, state.clip[2], state.clip[3]}, clip);
            if (state.mask.rect[2] > 0 && state.mask.rect[3] > 0)
                current.mask = {{state.mask.rect[0] + o.x, state.mask.rect[1] + o.y, state.mask.rect[2],
                                 state.mask.rect[3]},
                                state.mask.region, state.mask.refill};
            else
                current.mask = {};
            break;
        }
        case DrawKind::flush:
            drawEverythingPending();
            ++stateChanges;
            break;
        default:
            break;
        }
    }
}
} // namespace kesp::UI
