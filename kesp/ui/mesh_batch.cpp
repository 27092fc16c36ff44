/*
 * Expands each queued triangle on the GPU: the vertex buffer holds just three corner numbers, and
 * the shader uses them to pick a corner out of the per-instance data. Meshes are appended to a
 * CPU-side list in painter's order and stay there until a draw uploads the list, sets the uniforms
 * and empties it. Screen size, clip mask and textures are read at that draw, not when a mesh is
 * added, so pending instances must be drawn before any of these change.
 */
#include "kesp/ui/mesh_batch.h"

#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/shader_helpers.h"

namespace kesp::UI
{
namespace
{
namespace Type = GPU::Type;

// The vertex's place in its triangle; the instance supplies the three corners.
constexpr float vertexIndices[] = {0, 1, 2};
constexpr uint16_t smooth = 0, flat = 2;
} // namespace

MeshBatch::Program::Program()
    : screenSize(floatUniform(Type::Float2, 2)), clipRegion(floatUniform(Type::Float4, 4)),
      clipMask(floatUniform(Type::Float4, 4))
{
    // Mask texels are read unblended, while ramp lookups interpolate between neighbouring colours.
    maskAtlas.sampler = nearestClamped;
    gradientRamps.sampler = linearClamped;
}

void MeshBatch::Program::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("clipRegion", clipRegion);
    visitor.visitUniform("clipMask", clipMask);
    visitor.visitTexture("maskAtlas", maskAtlas);
    visitor.visitTexture("gradientRamps", gradientRamps);
}

void MeshBatch::Program::buildBody()
{
    auto& g = graph;
    // The instance inputs must follow the field order of Instance: three float2 corners, then four
    // float4 groups, 24 + 64 = 88 bytes. Coverage shares a group with paintMode, and translation
    // shares one with rampRow and spread.
    const GPU::Expr index = g.expr(g.addVertexInput(Type::Float));
    const GPU::Expr p0 = g.expr(g.addInstanceInput(Type::Float2, 1));
    const GPU::Expr p1 = g.expr(g.addInstanceInput(Type::Float2, 1));
    const GPU::Expr p2 = g.expr(g.addInstanceInput(Type::Float2, 1));
    const GPU::Expr coverageAndMode = g.expr(g.addInstanceInput(Type::Float4, 1));
    const GPU::Expr colour = g.expr(g.addInstanceInput(Type::Float4, 1));
    const GPU::Expr matrix = g.expr(g.addInstanceInput(Type::Float4, 1));
    const GPU::Expr extra = g.expr(g.addInstanceInput(Type::Float4, 1));

    // Selects a corner without branching: index 0 gives t1 = t2 = 0 and keeps p0, index 1 gives t1
    // = 1 and takes p1, index 2 also sets t2 and takes p2.
    const GPU::Expr t1 = callBuiltin("step", 0.5f, index), t2 = callBuiltin("step", 1.5f, index);
    const GPU::Expr p = callBuiltin("mix", callBuiltin("mix", p0, p1, t1), p2, t2);
    const GPU::Expr coverage = callBuiltin(
        "mix", callBuiltin("mix", coverageAndMode.x(), coverageAndMode.y(), t1), coverageAndMode.z(), t2);
    const GPU::Expr s = screenSize.expr();
    const GPU::Expr one = index.literal(1), two = index.literal(2);
    // Points have y growing downwards and clip space upwards, hence the flipped y. On an 800 x 600
    // screen, (200, 150) becomes (-0.5, 0.5).
    setPosition(construct(Type::Float4, p.x() / s.x() * two - one, one - p.y() / s.y() * two, 0.f, 1.f));

    const auto varying = [&](GPU::ShaderType type, GPU::Expr value, uint16_t interpolation)
    { return g.expr(g.addVarying(type, value.node, interpolation)); };
    const GPU::Expr at = varying(Type::Float2, p, smooth);
    const GPU::Expr cover = varying(Type::Float, coverage, smooth);
    // Constant over each triangle: flat keeps them exact.
    const GPU::Expr solid = varying(Type::Float4, colour, flat);
    const GPU::Expr gradientMatrix = varying(Type::Float4, matrix, flat);
    const GPU::Expr gradientExtra = varying(Type::Float4, extra, flat);
    const GPU::Expr mode = varying(Type::Float, coverageAndMode.w(), flat);

    const GPU::Expr paint =
        paintColour(solid, at, gradientMatrix, gradientExtra, mode, gradientRamps.handle.number);
    const GPU::Expr factor =
        cover * clipCoverage(at, clipRegion.expr(), clipMask.expr(), maskAtlas.handle.number);
    // Coverage and clip scale alpha alone, since the colour is not premultiplied.
    setColour(g.expr(
        g.construct(Type::Float4, {paint.member(Type::Float3, "rgb").node, (paint.w() * factor).node})));
}

MeshBatch::MeshBatch(GPU::Texture* atlas, GradientRamps* ramps, int32_t samples, int32_t format,
                     std::array<float, 2> size)
    : maskAtlas(atlas), gradientRamps(ramps), screenSize(size), sampleCount(samples), colourFormat(format),
      program(std::make_unique<Program>())
{
    program->build();
    program->vertexBufferStorage.emplace(GPU::Device::shared(), vertexIndices, int64_t(sizeof vertexIndices));
    program->vertexCount = 3;
    program->pipeline(sampleCount, false, 0, 2, colourFormat);
}

MeshBatch::~MeshBatch()
{
    // Still attached means the pass has yet to flush, and it would otherwise call into a destroyed
    // batch.
    if (pass)
        pass->removeParticipant(*this);
}

void MeshBatch::addMesh(const MeshDraw& mesh, std::array<float, 4> colour, const FillPaint& paint,
                        std::array<float, 2> offset)
{
    // Written negated so that a NaN alpha is rejected too. The test also applies to gradient
    // paints.
    if (!(colour[3] > 0))
        return;
    Instance instance;
    instance.colour = colour;
    if (paint.kind != 0 && paint.rampRow >= 0)
    {
        const auto& m = paint.inverse;
        instance.paintMode = paint.kind == 2 ? 2.0f : 1.0f;
        // The inverse is stored by columns; swapping the middle terms puts each gradient
        // coordinate's x and y factors side by side.
        instance.matrix = {m[0], m[2], m[1], m[3]};
        instance.translation = {m[4], m[5]};
        instance.rampRow = paint.rampRow;
        instance.spread = float(paint.spreadMode);
    }
    const auto& v = mesh.vertices;
    // Adding to i avoids the unsigned wrap that size() - 3 would give for short meshes. Seven
    // vertices yield i = 0 and 3, then 6 + 3 > 7 stops.
    for (size_t i = 0; i + 3 <= v.size(); i += 3)
    {
        instance.p0 = {v[i].x + offset[0], v[i].y + offset[1]};
        instance.p1 = {v[i + 1].x + offset[0], v[i + 1].y + offset[1]};
        instance.p2 = {v[i + 2].x + offset[0], v[i + 2].y + offset[1]};
        instance.coverage = {v[i].coverage, v[i + 1].coverage, v[i + 2].coverage};
        instances.push_back(instance);
    }
}

void MeshBatch::drawPending()
{
    if (instances.empty() || !pass)
        return;
    if (!maskAtlas || !gradientRamps || !gradientRamps->texture)
    {
        // Nothing to sample: the instances cannot be drawn and must not pile up.
        instances.clear();
        return;
    }
    // Rows added since the last upload must reach the texture before instances sample them.
    gradientRamps->uploadNewRows();
    Program& p = *program;
    setUniform(p.screenSize, screenSize);
    setUniform(p.clipRegion, clipRegionValue(clipMask));
    setUniform(p.clipMask, clipMaskValue(clipMask, maskAtlas->width()));
    p.maskAtlas.texture = maskAtlas;
    p.gradientRamps.texture = &*gradientRamps->texture;
    p.setInstances(1, instances.data(), int(instances.size()));
    GPU::ShaderProgram::drawInstanced(*pass, p, int(instances.size()), 0);
    instances.clear();
}

void MeshBatch::flush(GPU::RenderPass& ending)
{
    pass = &ending;
    drawPending();
    // Cleared so that later meshes wait and the destructor does not touch a finished pass.
    pass = nullptr;
}
} // namespace kesp::UI
