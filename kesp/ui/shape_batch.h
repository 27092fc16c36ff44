// Every analytic shape of the UI and every path coverage mask, drawn by one program as instanced quads:
// filled and inside-stroked rounded rectangles, thick lines with round ends, outer and inset box shadows
// and masks from the mask atlas. The fragment stage evaluates a rounded-box distance in points, so edges
// stay one pixel soft at any scale; all shapes pending between two draws go in one instanced draw.
//
//   ShapeBatch shapes(&*atlas.texture, &ramps, 1, 0, {800, 600}, 2.0f);
//   shapes.pass = &pass;  pass.addParticipant(shapes);
//   shapes.addRoundedRect({10, 10, 120, 40}, {0.2f, 0.4f, 0.9f, 1}, {}, 6, 0);
//   shapes.addLine({0, 0, 0, 1}, {}, {0, 0}, {10, 0}, 2);
//   // the pass's end flushes the batch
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
class GradientRamps;

// A box shadow: the element's rectangle and corner radius, where the shadow is moved to, how far it is
// blurred and grown, and whether it falls inside the element instead of around it.
struct ShadowRecord
{
    float x = 0, y = 0, width = 0, height = 0;
    float radius = 0;
    std::array<float, 2> offset{};
    float blur = 0;
    float spread = 0;
    bool inset = false;
};

// One shape as vertex buffer 1 carries it; the quad is origin + u axisX + v axisY, and the distance
// function is evaluated in local units centred on the shape.
struct ShapeInstance
{
    std::array<float, 2> origin{};
    std::array<float, 2> axisX{};
    std::array<float, 2> axisY{};
    std::array<float, 2> shapeHalfSize{};
    std::array<float, 2> quadHalfSize{};
    std::array<float, 4> colour{}; // not premultiplied
    float radius = 0;
    float strokeWidth = 0;
    float stroked = 0;
    float paintMode = 0;                 // 0 solid, 1 linear, 2 radial
    std::array<float, 4> gradient{};     // a, c, b, d
    std::array<float, 2> translation{};  // e, f
    float rampRow = 0;
    float spread = 0;                    // 0 pad, 1 reflect, 2 repeat
    std::array<float, 4> maskRect{};     // atlas rectangle sampled across the quad
    float blurFactor = 0;                // 0.5 / blur, 0 without blur
    float isShadow = 0;
    std::array<float, 2> shadowOffset{}; // minus the shadow's offset
    float shadowInset = 0;               // turns the shadow box back into the element box
    float inset = 0;
};
static_assert(sizeof(ShapeInstance) == 144);

class ShapeBatch : public GPU::RenderPass::Participant
{
  public:
    class Program : public GPU::ShaderProgram
    {
      public:
        Program();
        void visitParameters(GPU::ShaderVisitor& visitor) override;
        void buildBody() override;

        GPU::UniformParameter screenSize, pixelScale, clipRegion, clipMask;
        GPU::TextureParameter maskAtlas, gradientRamps;
    };

    // colourFormat is the target's pixel format code (0: BGRA8Unorm).
    ShapeBatch(GPU::Texture* maskAtlas, GradientRamps* gradientRamps, int32_t sampleCount, int32_t colourFormat,
               std::array<float, 2> screenSize, float pixelScale);
    ~ShapeBatch() override;
    ShapeBatch(const ShapeBatch&) = delete;
    ShapeBatch& operator=(const ShapeBatch&) = delete;

    // Every add appends nothing for a colour whose alpha is 0 or less. A paint draws a gradient only when
    // its kind is not 0 and it has a ramp row.
    //
    // Filled when strokeWidth is 0, else a stroke of that width just inside the edge. The radius is
    // clamped to 0..half the shorter side.
    void addRoundedRect(const std::array<float, 4>& rect, const std::array<float, 4>& colour, const FillPaint& paint,
                        float radius, float strokeWidth);
    // A segment with round ends that stay within p0..p1; nothing for a zero length or width.
    void addLine(const std::array<float, 4>& colour, const FillPaint& paint, Geometry::Point<float> p0,
                 Geometry::Point<float> p1, float width);
    void addShadow(const ShadowRecord& shadow, const std::array<float, 4>& colour, const FillPaint& paint);
    // A path's coverage mask (atlasRect: u, v, du, dv) stretched over rect.
    void addMask(const std::array<float, 4>& rect, const std::array<float, 4>& colour,
                 const std::array<float, 4>& atlasRect, const FillPaint& paint);

    // Draws the pending shapes with one instanced draw and clears them; without a pass they stay pending.
    void drawPending();
    // Called by the pass as it ends: draws what is pending and detaches.
    void flush(GPU::RenderPass& pass) override;

    GPU::Texture* maskAtlas;
    GradientRamps* gradientRamps;
    ClipMask clipMask; // the clip of the pending shapes
    std::array<float, 2> screenSize{};
    float pixelScale = 1;
    int32_t sampleCount = 1;
    int32_t colourFormat = 0;
    std::unique_ptr<Program> program;
    std::vector<ShapeInstance> instances;
    GPU::RenderPass* pass = nullptr;

  private:
    ShapeInstance& append(const std::array<float, 4>& colour, const FillPaint& paint);
};
} // namespace kesp::UI
