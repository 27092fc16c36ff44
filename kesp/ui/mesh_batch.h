// Draws the triangle meshes of path shapes: every triangle of a pass segment becomes one 88-byte instance,
// and all of them go in one instanced draw with solid or gradient paint, soft edges from the vertices'
// coverage and the current clip mask. One per component host; the draw-list playback adds meshes and
// draws what is pending whenever painter's order or the clip requires it, and the pass flushes the rest.
//
//   MeshBatch meshes(&atlasTexture, &ramps, 1, 0, {800, 600});
//   pass.addParticipant(meshes);
//   meshes.pass = &pass;
//   meshes.addMesh(draw, draw.colour, draw.paint, {10, 20});   // points of the target
//
// Drawing thread only.
#pragma once

#include "kesp/gpu/shader_program.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::UI
{
class GradientRamps;

class MeshBatch : public GPU::RenderPass::Participant
{
public:
    class Program : public GPU::ShaderProgram
    {
    public:
        Program();
        void visitParameters(GPU::ShaderVisitor& visitor) override;
        void buildBody() override;

        GPU::UniformParameter screenSize, clipRegion, clipMask;
        GPU::TextureParameter maskAtlas, gradientRamps;
    };

    // One triangle, as vertex buffer 1 holds it.
    struct Instance
    {
        std::array<float, 2> p0{}, p1{}, p2{}; // points
        std::array<float, 3> coverage{};
        float paintMode = 0;           // 0 solid, 1 linear gradient, 2 radial gradient
        std::array<float, 4> colour{}; // not premultiplied
        std::array<float, 4> matrix{}; // a, c, b, d of the point-to-gradient transform
        std::array<float, 2> translation{};
        float rampRow = 0;
        float spread = 0; // 0 pad, 1 reflect, 2 repeat
    };
    static_assert(sizeof(Instance) == 88);

    // colourFormat is the target's pixel format code (0: BGRA8Unorm); screenSize in points.
    MeshBatch(GPU::Texture* maskAtlas, GradientRamps* gradientRamps, int32_t sampleCount,
              int32_t colourFormat, std::array<float, 2> screenSize);
    // Leaves the attached pass.
    ~MeshBatch() override;
    MeshBatch(const MeshBatch&) = delete;
    MeshBatch& operator=(const MeshBatch&) = delete;

    // One instance per complete triangle of the draw's vertices moved by `offset` (points); a trailing
    // incomplete triangle is ignored, and a colour whose alpha is not above 0 adds nothing.
    void addMesh(const MeshDraw& mesh, std::array<float, 4> colour, const FillPaint& paint,
                 std::array<float, 2> offset);
    // Draws and clears the pending instances into `pass`; without a pass they wait for the next one.
    void drawPending();
    // The pass is ending: draw what is pending and detach.
    void flush(GPU::RenderPass& ending) override;

    GPU::Texture* maskAtlas = nullptr;
    GradientRamps* gradientRamps = nullptr;
    ClipMask clipMask;
    std::array<float, 2> screenSize{};
    int32_t sampleCount = 1;
    int32_t colourFormat = 0;
    std::unique_ptr<Program> program;
    std::vector<Instance> instances;
    GPU::RenderPass* pass = nullptr;
};
} // namespace kesp::UI
