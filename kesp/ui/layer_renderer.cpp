/*
 * Composites a layer's texture as one quad into a render pass. The constructor builds the shader,
 * the corner buffer and the pipeline once; a draw then sets uniforms and textures and issues the
 * quad. The vertex stage places the corners in points and converts them to clip space. The
 * fragment stage turns the premultiplied texel into straight colour, with a coverage made of
 * alpha, opacity and clip.
 */
#include "kesp/ui/layer_renderer.h"

#include "kesp/ui/draw_list.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/shader_helpers.h"

namespace kesp::UI
{
namespace
{
namespace Type = GPU::Type;
}

LayerRenderer::Program::Program()
    : screenSize(floatUniform(Type::Float2, 2)), destination(floatUniform(Type::Float4, 4)), contentUV(floatUniform(Type::Float4, 4)),
      opacity(floatUniform(Type::Float, 1)), opaque(floatUniform(Type::Float, 1)), matrix(floatUniform(Type::Float4, 4)),
      offset(floatUniform(Type::Float2, 2)), clipRegion(floatUniform(Type::Float4, 4)), clipMask(floatUniform(Type::Float4, 4))
{
    // The matrix may scale the layer, so its texture is filtered; clamping keeps the opposite edge
    // from wrapping in.
    content.sampler = linearClamped;
    clipAtlas.sampler = nearestClamped;
}

void LayerRenderer::Program::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("destination", destination);
    visitor.visitUniform("contentUV", contentUV);
    visitor.visitUniform("opacity", opacity);
    visitor.visitUniform("opaque", opaque);
    visitor.visitUniform("matrix", matrix);
    visitor.visitUniform("offset", offset);
    visitor.visitUniform("clipRegion", clipRegion);
    visitor.visitUniform("clipMask", clipMask);
    visitor.visitTexture("content", content);
    visitor.visitTexture("clipAtlas", clipAtlas);
}

void LayerRenderer::Program::buildBody()
{
    auto& g = graph;
    const GPU::Expr c = g.expr(g.addVertexInput(Type::Float2));
    const GPU::Expr d = destination.expr(), m = matrix.expr(), o = offset.expr(), s = screenSize.expr();
    const GPU::Expr u = contentUV.expr();
    const GPU::Expr lx = c.x() * d.z(), ly = c.y() * d.w();
    // The matrix is stored by columns and acts about the destination's top-left corner: {0, 1, -1,
    // 0} sends the local point (10, 0) to (0, 10). The offset is added afterwards and is not
    // transformed.
    const GPU::Expr px = d.x() + (m.x() * lx + m.z() * ly + o.x());
    const GPU::Expr py = d.y() + (m.y() * lx + m.w() * ly + o.y());
    const GPU::Expr one = px.literal(1), two = px.literal(2);
    // Points become clip space with y flipped: on an 800 x 600 screen (200, 150) lands at (-0.5,
    // 0.5).
    setPosition(construct(Type::Float4, px / s.x() * two - one, one - py / s.y() * two, 0.f, 1.f));

    const GPU::Expr uv = vary(g.expr(g.construct(Type::Float2, {(u.x() + c.x() * u.z()).node, (u.y() + c.y() * u.w()).node})));
    const GPU::Expr p = vary(g.expr(g.construct(Type::Float2, {px.node, py.node})));
    const GPU::Expr sample = g.expr(g.sampleTexture(content.handle.number, uv.node));
    const GPU::Expr rgb = sample.member(Type::Float3, "rgb");
    const GPU::Expr alpha = sample.w();
    const GPU::Expr op = opaque.expr();
    // The layer holds premultiplied colour; the pipeline blends un-premultiplied colour, unless the content
    // covers every pixel and its alpha means nothing.
    const GPU::Expr straight = rgb / callBuiltin("max", alpha, 1.f / 512);
    // Premultiplied 0.3 at alpha 0.6 has become 0.5 in `straight`. The floor of 1/512 there avoids
    // a division by zero and lies below 1/255, the smallest non-zero 8-bit alpha, so it alters no
    // texel that shows.
    const GPU::Expr colour = callBuiltin("mix", straight, rgb, op);
    // An opaque layer counts as alpha 1 whatever the texel holds, so only opacity and clip fade
    // it.
    const GPU::Expr coverage = callBuiltin("max", alpha, op) * opacity.expr() *
                               clipCoverage(p, clipRegion.expr(), clipMask.expr(), clipAtlas.handle.number);
    setColour(g.expr(g.construct(Type::Float4, {colour.node, coverage.node})));
}

LayerRenderer::LayerRenderer(int32_t samples, int32_t format, std::array<float, 2> size)
    : screenSize(size), sampleCount(samples), colourFormat(format), program(std::make_unique<Program>())
{
    program->build();
    program->vertexBufferStorage.emplace(GPU::Device::shared(), unitSquareCorners, int64_t(sizeof unitSquareCorners));
    program->vertexCount = 6;
    program->pipeline(sampleCount, false, 0, 2, colourFormat);
}

LayerRenderer::~LayerRenderer() = default;

void LayerRenderer::draw(GPU::RenderPass& pass, Layer& layer, const std::array<float, 4>& destination,
                         const ClipMask& clip, GPU::Texture& clipAtlas)
{
    // Written as !(x > 0) so that NaN is refused along with zero and negative values.
    if (!layer.valid || !(destination[2] > 0) || !(destination[3] > 0) || !(layer.opacity > 0) || !layer.texture)
        return;
    std::array<float, 4> uv{};
    // The texture may be larger than the layer, so only the used part is sampled: 150 of 200
    // pixels gives 0.75.
    if (layer.pixelSize[0] > 0 && layer.pixelSize[1] > 0)
        uv = {0, 0, float(layer.pixelSize[0]) / float(layer.texture->width()),
              float(layer.pixelSize[1]) / float(layer.texture->height())};
    Program& p = *program;
    setUniform(p.screenSize, screenSize);
    setUniform(p.destination, destination);
    setUniform(p.contentUV, uv);
    setUniform(p.opacity, std::array<float, 1>{layer.opacity});
    setUniform(p.opaque, std::array<float, 1>{layer.opaque ? 1.f : 0.f});
    setUniform(p.matrix, layer.matrix);
    setUniform(p.offset, layer.offset);
    setUniform(p.clipRegion, clipRegionValue(clip));
    setUniform(p.clipMask, clipMaskValue(clip, clipAtlas.width()));
    p.content.texture = &*layer.texture;
    p.clipAtlas.texture = &clipAtlas;
    GPU::ShaderProgram::draw(pass, p);
}
} // namespace kesp::UI
