#include "kesp/ui/draw_list_playback.h"

#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/layer_renderer.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
std::array<float, 4> intersect(const std::array<float, 4>& a, const std::array<float, 4>& b)
{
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

DrawListPlayback::DrawListPlayback(LayerRenderer* layerRenderer, GPU::Texture* clipAtlas,
                                   Text::GlyphRenderer* glyphRenderer, float scale, GPU::RenderPass* pass,
                                   std::array<float, 4> targetRect)
    : layerRenderer(layerRenderer), clipAtlas(clipAtlas), glyphRenderer(glyphRenderer), pass(pass),
      targetRect(targetRect), scale(scale)
{
    current.clip = applied.clip = targetRect;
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
    drawPendingGlyphs();
}

void DrawListPlayback::finish()
{
    drawEverythingPending();
}

void DrawListPlayback::prepare(std::array<float, 4> bounds, Order order)
{
    if (order == Order::layer)
        drawPendingGlyphs();

    const bool clipChanged = differs(current.clip.data(), applied.clip.data(), 4);
    const bool scissorUpdate = clipChanged && bounds[2] > 0 && bounds[3] > 0 &&
                               !(inside(bounds, current.clip) && inside(bounds, applied.clip));
    const bool maskChanged = !(current.mask == applied.mask);
    if (!scissorUpdate && !maskChanged)
        return;
    drawEverythingPending();
    if (scissorUpdate)
    {
        if (pass)
        {
            if (!differs(current.clip.data(), targetRect.data(), 4))
                pass->clearScissor();
            else
                pass->setScissor(current.clip[0] * scale, current.clip[1] * scale, current.clip[2] * scale,
                                 current.clip[3] * scale);
        }
        applied.clip = current.clip;
    }
    if (maskChanged)
    {
        applied.mask = current.mask;
    }
    ++stateChanges;
}

void DrawListPlayback::play(const DrawList& list, std::array<float, 4> clip, Geometry::Point<float> o)
{
    if (list.commands.empty())
        return;
    current.clip = clip;
    current.mask = {};
    for (const DrawCommand& command : list.commands)
    {
        switch (command.kind)
        {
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
            prepare({left - 1, top - 1, right - left + 2, bottom - top + 2}, Order::shapes);
            if (!glyphRenderer)
                break;
            for (int32_t i = run.first; i < run.first + run.count; ++i)
            {
                Text::GlyphPlacement g = list.glyphs[size_t(i)];
                g.penX += o.x;
                g.penY += o.y;
                g.quadX += o.x;
                g.quadY += o.y;
                glyphRenderer->drawRun(g, run.colour);
            }
            break;
        }
        case DrawKind::layer: {
            const LayerDraw& draw = list.layers[size_t(command.first)];
            Layer* layer = draw.layer;
            if (!layer || !layer->valid)
                break;
            const std::array<float, 4> destination{draw.destination[0] + o.x, draw.destination[1] + o.y,
                                                   draw.destination[2], draw.destination[3]};
            const GPUWidgets::Affine placement{layer->matrix[0], layer->matrix[1], layer->matrix[2],
                                               layer->matrix[3], layer->offset[0], layer->offset[1]};
            const auto corner =
                GPUWidgets::minOfTransformedRect(placement, {0, 0, destination[2], destination[3]});
            prepare({destination[0] + corner.x, destination[1] + corner.y, destination[2], destination[3]},
                    Order::layer);
            if (layerRenderer && pass && clipAtlas)
                layerRenderer->draw(*pass, *layer, destination, current.mask, *clipAtlas);
            break;
        }
        case DrawKind::clipState: {
            const ClipState& state = list.clipStates[size_t(command.first)];
            current.clip = intersect({state.clip[0] + o.x, state.clip[1] + o.y, state.clip[2], state.clip[3]}, clip);
            if (state.mask.rect[2] > 0 && state.mask.rect[3] > 0)
                current.mask = {{state.mask.rect[0] + o.x, state.mask.rect[1] + o.y, state.mask.rect[2],
                                 state.mask.rect[3]},
                                state.mask.region};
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
