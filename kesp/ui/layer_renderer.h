// Composites finished layers into the current target: one textured quad per layer, placed by the layer's
// matrix and offset, with the group opacity and the current clip mask. One per component host; the
// draw-list playback calls draw after flushing its batches, so the layer lands in painter's order.
//
//   LayerRenderer layers(1, 0, {800, 600});
//   layers.draw(pass, layer, {10, 10, 200, 100}, clip.mask, atlasTexture);
//
// Drawing thread only.
#pragma once

#include "kesp/gpu/shader_program.h"

#include <array>
#include <cstdint>
#include <memory>

namespace kesp::UI
{
class Layer;
struct ClipMask;

class LayerRenderer
{
  public:
    class Program : public GPU::ShaderProgram
    {
      public:
        Program();
        void visitParameters(GPU::ShaderVisitor& visitor) override;
        void buildBody() override;

        GPU::UniformParameter screenSize, destination, contentUV, opacity, opaque, matrix, offset;
        GPU::UniformParameter clipRegion, clipMask;
        GPU::TextureParameter content, clipAtlas;
    };

    // colourFormat is the target's pixel format code (0: BGRA8Unorm).
    LayerRenderer(int32_t sampleCount, int32_t colourFormat, std::array<float, 2> screenSize);
    ~LayerRenderer();

    // Draws nothing for a layer that is not valid, has no opacity or an empty destination (points of the
    // current target).
    void draw(GPU::RenderPass& pass, Layer& layer, const std::array<float, 4>& destination, const ClipMask& clip,
              GPU::Texture& clipAtlas);

    std::array<float, 2> screenSize{};
    int32_t sampleCount = 1;
    int32_t colourFormat = 0;
    std::unique_ptr<Program> program;
};
} // namespace kesp::UI
