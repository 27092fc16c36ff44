// Plays recorded draw lists into one render pass in painter's order: shapes, meshes and images go to their
// batches (one instanced draw per run), layers are composited at once, text is queued in the glyph
// renderer, and clip rectangles become scissor rectangles and clip masks per-batch mask state. A batch is
// drawn only when a draw of another kind follows, a layer is composited or the clip changes. Lives on the
// stack for one pass; owns nothing.
//
//   DrawListPlayback playback(&shapes, &meshes, &images, &layers, &text, scale, &pass, {0, 0, w, h});
//   playback.play(component.paintList, clip, origin);   // clip and origin in the target's points
//   playback.finish();                                    // before the pass ends
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>
#include <functional>

namespace kesp::UI
{
class ImageBatch;
class Layer;
class LayerRenderer;
class MeshBatch;
class ShapeBatch;

class DrawListPlayback
{
  public:
    // Batches still holding instances under a clip mask draw them now and start unmasked.
    DrawListPlayback(ShapeBatch* shapeBatch, MeshBatch* meshBatch, ImageBatch* imageBatch,
                     LayerRenderer* layerRenderer, Text::GlyphRenderer* glyphRenderer, float scale,
                     GPU::RenderPass* pass, std::array<float, 4> targetRect);

    // `clip` limits every draw of the list; `origin` is added to every recorded position.
    void play(const DrawList& list, std::array<float, 4> clip, Geometry::Point<float> origin);
    // Draws everything pending.
    void finish();
    // After the pass was ended and a new one begun on the same target (nothing pending): the new pass has
    // no scissor, and the batches take this playback's mask again.
    void passRestarted();

    // Paints a layer that is painted when drawn (ending and restarting the pass around it), then calls
    // `composite`; without it such layers draw nothing.
    std::function<void(Layer&, const std::function<void()>& composite)> paintLayerNow;
    // Makes the mask atlas hold another refill than `residentRefill` (ending and restarting the pass);
    // false when it cannot, and the draw is left out. Without them every mask is taken as resident.
    std::function<bool(int32_t refill)> useAtlasRefill;
    const int32_t* residentRefill = nullptr;

    ShapeBatch* shapeBatch;
    MeshBatch* meshBatch;
    ImageBatch* imageBatch;
    LayerRenderer* layerRenderer;
    Text::GlyphRenderer* glyphRenderer;
    GPU::RenderPass* pass;
    std::array<float, 4> targetRect;
    float scale;
    ClipState current;
    ClipState applied;
    int32_t stateChanges = 0;
    int32_t batchBreaks = 0;

  private:
    // What a draw needs before it is added: ordering against pending batches, then the clip.
    enum class Order
    {
        shapes = 0,
        meshes = 1,
        images = 2,
        layer = 3,
    };
    // False when the draw's masks cannot be resident together: it is left out. `refill` is that of the
    // draw's own coverage mask, or -1.
    bool prepare(std::array<float, 4> bounds, Order order, int32_t refill = -1);
    void drawPendingGlyphs();
    void drawEverythingPending();
    bool glyphsPending() const;
};
} // namespace kesp::UI
