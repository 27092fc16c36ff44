// Plays recorded draw lists into one render pass in painter's order: layers are composited at once, text is
// queued in the glyph renderer, and clip rectangles become scissor rectangles. Text is drawn only when a
// layer is composited, the clip changes or the playback finishes. Lives on the stack for one pass; owns
// nothing.
//
//   DrawListPlayback playback(&layers, &atlasTexture, &text, scale, &pass, {0, 0, w, h});
//   playback.play(component.paintList, clip, origin);   // clip and origin in the target's points
//   playback.finish();                                    // before the pass ends
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>

namespace kesp::UI
{
class LayerRenderer;

class DrawListPlayback
{
  public:
    // clipAtlas is the host's mask atlas, which clip masks refer to.
    DrawListPlayback(LayerRenderer* layerRenderer, GPU::Texture* clipAtlas, Text::GlyphRenderer* glyphRenderer,
                     float scale, GPU::RenderPass* pass, std::array<float, 4> targetRect);

    // `clip` limits every draw of the list; `origin` is added to every recorded position.
    void play(const DrawList& list, std::array<float, 4> clip, Geometry::Point<float> origin);
    // Draws everything pending.
    void finish();

    LayerRenderer* layerRenderer;
    GPU::Texture* clipAtlas;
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
    void prepare(std::array<float, 4> bounds, Order order);
    void drawPendingGlyphs();
    void drawEverythingPending();
    bool glyphsPending() const;
};
} // namespace kesp::UI
