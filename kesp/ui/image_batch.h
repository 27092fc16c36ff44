// Image rectangles drawn as instanced quads: a source rectangle of a texture mapped onto a destination,
// faded by an opacity, cut to a rounding rectangle with four corner radii and clipped by the clip mask.
// Consecutive images of one texture go in one draw; a new texture draws what is pending first.
//
//   ImageBatch images(&*atlas.texture, 1, 0, {800, 600});
//   images.pixelScale = 2;
//   images.pass = &pass;  pass.addParticipant(images);
//   images.addImage(draw, {0, 0});   // an ImageDraw a Graphics recorded
//
// Drawing thread only.
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::UI
{
// One image as vertex buffer 1 carries it.
struct ImageInstance
{
    std::array<float, 2> origin{}; // destination top-left, points
    std::array<float, 2> axisX{};
    std::array<float, 2> axisY{};
    std::array<float, 2> uvMin{};
    std::array<float, 2> uvMax{};
    std::array<float, 4> tint{}; // (1, 1, 1, opacity)
    std::array<float, 2> roundingCentre{};
    std::array<float, 2> roundingHalfSize{};
    std::array<float, 4> radii{}; // top-left, top-right, bottom-right, bottom-left
};
static_assert(sizeof(ImageInstance) == 88);

class ImageBatch : public GPU::RenderPass::Participant
{
  public:
    class Program : public GPU::ShaderProgram
    {
      public:
        Program();
        void visitParameters(GPU::ShaderVisitor& visitor) override;
        void buildBody() override;

        GPU::UniformParameter screenSize, pixelScale, clipRegion, clipMask;
        GPU::TextureParameter image, clipAtlas;
    };

    // colourFormat is the target's pixel format code (0: BGRA8Unorm).
    ImageBatch(GPU::Texture* clipAtlas, int32_t sampleCount, int32_t colourFormat, std::array<float, 2> screenSize);
    ~ImageBatch() override;
    ImageBatch(const ImageBatch&) = delete;
    ImageBatch& operator=(const ImageBatch&) = delete;

    // Appends the draw moved by `offset`; skips an empty destination, an opacity of 0 or less and a
    // missing or invalid texture.
    void addImage(const ImageDraw& draw, Geometry::Point<float> offset);
    // Draws the pending images of the current texture; they are dropped when no pass is attached.
    void drawPending();
    // Called by the pass as it ends: draws what is pending and detaches.
    void flush(GPU::RenderPass& pass) override;

    GPU::Texture* clipAtlas;
    ClipMask clipMask; // the clip of the pending images
    std::array<float, 2> screenSize{};
    float pixelScale = 1;
    int32_t sampleCount = 1;
    int32_t colourFormat = 0;
    std::unique_ptr<Program> program;
    std::vector<ImageInstance> instances;
    GPU::Texture* currentTexture = nullptr;
    int32_t drawCount = 0; // image draws issued
    GPU::RenderPass* pass = nullptr;
};
} // namespace kesp::UI
