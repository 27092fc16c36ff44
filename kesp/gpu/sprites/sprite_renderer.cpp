/*
 * Draws textured quads in batches: add collects instances for as long as texture and sampler
 * variant stay the same, and flush streams them to a SpriteShader and issues one instanced draw.
 * Between begin and the pass's flush call the renderer is registered with the pass as a
 * participant, so a pending batch can still be drawn. Programs builds its shaders on first use,
 * one per sampler variant. Nv12Shader draws a single quad from a luma and a chroma texture, with
 * geometry and colour conversion given as uniforms.
 */
#include "kesp/gpu/sprites/sprite_renderer.h"

#include "kesp/gpu/device.h"

#include <cmath>
#include <cstring>

namespace kesp::Sprites
{
namespace
{
namespace Type = GPU::Type;

// Two triangles over the unit square.
constexpr float unitSquare[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};

// Replaces the whole value, so the number of floats must match the parameter's type.
void setFloats(GPU::UniformParameter& parameter, std::initializer_list<float> values)
{
    parameter.value.resize(values.size() * sizeof(float));
    std::memcpy(parameter.value.data(), values.begin(), parameter.value.size());
}

// Gives the parameter a zeroed value of full size before the shader is built; the real numbers
// arrive later through setFloats.
GPU::UniformParameter uniform(GPU::ShaderType type, int components)
{
    GPU::UniformParameter parameter;
    parameter.type = type;
    parameter.value.assign(size_t(components) * sizeof(float), 0);
    return parameter;
}

// origin + c.x * edgeX + c.y * edgeY in pixels, then to clip space with y turned upwards.
uint32_t quadPosition(GPU::ShaderGraph& g, uint32_t corner, uint32_t origin, uint32_t edgeX, uint32_t edgeY,
                      uint32_t screen)
{
    const uint32_t p = g.binary(Type::Float2, '+', origin,
                                g.binary(Type::Float2, '+',
                                         g.binary(Type::Float2, '*', edgeX, g.member(Type::Float, corner, "x")),
                                         g.binary(Type::Float2, '*', edgeY, g.member(Type::Float, corner, "y"))));
    // Pixels run from 0 to the screen size and clip space from -1 to 1. With a width of 800, x =
    // 200 becomes 200 / 800 * 2 - 1 = -0.5; y is subtracted from 1 instead, so pixel row 0 ends up
    // at the top, at 1.
    const uint32_t two = g.floatLiteral(2), one = g.floatLiteral(1);
    const uint32_t x = g.binary(Type::Float, '-',
                                g.binary(Type::Float, '*',
                                         g.binary(Type::Float, '/', g.member(Type::Float, p, "x"),
                                                  g.member(Type::Float, screen, "x")),
                                         two),
                                one);
    const uint32_t y = g.binary(Type::Float, '-', one,
                                g.binary(Type::Float, '*',
                                         g.binary(Type::Float, '/', g.member(Type::Float, p, "y"),
                                                  g.member(Type::Float, screen, "y")),
                                         two));
    return g.construct(Type::Float4, {x, y, g.floatLiteral(0), one});
}

// The mask keeps the index within 0 to 7, the range of the variant arrays. Samplers equal in these
// three bits share a program.
int variantIndex(const GPU::Sampler& sampler)
{
    return GPU::samplerStateIndex(sampler) & 7;
}

// Makes a newly constructed program ready to draw: source, unit square, then a pipeline without
// depth test and with blend mode 1. The result of the request is not passed on, since the pass
// skips draws whose pipeline failed.
template <typename Program> void prepare(Program& program, int sampleCount, int targetFormat)
{
    program.build();
    program.vertexBufferStorage.emplace(GPU::Device::shared(), unitSquare, int64_t(sizeof unitSquare));
    program.vertexCount = 6;
    program.pipeline(sampleCount, false, 0, 1, targetFormat);
}
} // namespace

// An upright rectangle showing the whole texture, with a white tint that only carries opacity. For
// (10, 20, 30, 40) the edges are (30, 0) and (0, 40), so corner (1, 1) lands on pixel (40, 60).
SpriteInstance SpriteInstance::rectangle(float x, float y, float w, float h, float opacity)
{
    return {{x, y}, {w, 0}, {0, h}, {0, 0}, {1, 1}, {1, 1, 1, opacity}};
}

// ---- Programs --------------------------------------------------------------------------------------

SpriteShader::SpriteShader(const GPU::Sampler& sampler) : screenSize(uniform(Type::Float2, 2))
{
    image.sampler = sampler;
}

void SpriteShader::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitTexture("image", image);
}

void SpriteShader::buildBody()
{
    auto& g = graph;
    const uint32_t corner = g.addVertexInput(Type::Float2);
    // The instance inputs follow the order of the values in SpriteInstance: origin, two edges, two
    // texture corners, tint. Changing the order on one side only would make the shader read the
    // wrong fields.
    const uint32_t origin = g.addInstanceInput(Type::Float2, 1);
    const uint32_t edgeX = g.addInstanceInput(Type::Float2, 1);
    const uint32_t edgeY = g.addInstanceInput(Type::Float2, 1);
    const uint32_t uvMin = g.addInstanceInput(Type::Float2, 1);
    const uint32_t uvMax = g.addInstanceInput(Type::Float2, 1);
    const uint32_t tintIn = g.addInstanceInput(Type::Float4, 1);
    setPosition(g.expr(quadPosition(g, corner, origin, edgeX, edgeY, screenSize.expr().node)));
    // Corner 0 gives uvMin and corner 1 gives uvMax, so swapping the two on one axis mirrors the
    // image.
    const uint32_t uv = g.binary(Type::Float2, '+', uvMin,
                                 g.binary(Type::Float2, '*', corner, g.binary(Type::Float2, '-', uvMax, uvMin)));
    const uint32_t varyingUv = g.addVarying(Type::Float2, uv, 0);
    const uint32_t varyingTint = g.addVarying(Type::Float4, tintIn, 0);
    setColour(g.expr(g.binary(Type::Float4, '*', g.sampleTexture(image.handle.number, varyingUv), varyingTint)));
}

Nv12Shader::Nv12Shader(const GPU::Sampler& sampler)
    : screenSize(uniform(Type::Float2, 2)), origin(uniform(Type::Float2, 2)), edgeX(uniform(Type::Float2, 2)),
      edgeY(uniform(Type::Float2, 2)), tint(uniform(Type::Float4, 4)), yuvRange(uniform(Type::Float4, 4)),
      yuvMatrix(uniform(Type::Float4, 4))
{
    luma.sampler = sampler;
    chroma.sampler = sampler;
}

void Nv12Shader::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("origin", origin);
    visitor.visitUniform("edgeX", edgeX);
    visitor.visitUniform("edgeY", edgeY);
    visitor.visitUniform("tint", tint);
    visitor.visitUniform("yuvRange", yuvRange);
    visitor.visitUniform("yuvMatrix", yuvMatrix);
    visitor.visitTexture("luma", luma);
    visitor.visitTexture("chroma", chroma);
}

void Nv12Shader::buildBody()
{
    auto& g = graph;
    const uint32_t corner = g.addVertexInput(Type::Float2);
    // Origin and edges are uniforms here, not instance data, so each draw shows one quad.
    setPosition(g.expr(quadPosition(g, corner, origin.expr().node, edgeX.expr().node, edgeY.expr().node,
                                    screenSize.expr().node)));
    const uint32_t uv = g.addVarying(Type::Float2, corner, 0);
    // Luma is the only channel read from the first texture; the second holds both chroma values in
    // x and y.
    const uint32_t y0 = g.member(Type::Float, g.sampleTexture(luma.handle.number, uv), "x");
    const uint32_t cbcr = g.sampleTexture(chroma.handle.number, uv);
    const uint32_t cb = g.member(Type::Float, cbcr, "x"), cr = g.member(Type::Float, cbcr, "y");
    const uint32_t range = yuvRange.expr().node, matrix = yuvMatrix.expr().node;
    auto component = [&](uint32_t vector, const char* name) { return g.member(Type::Float, vector, name); };
    // Offset first, then scale: x and y of the range serve luma, z and w both chroma values. In
    // limited range the luma code 235 gives (235 - 16) / 255 * 255 / 219 = 1.
    const uint32_t y = g.binary(Type::Float, '*', g.binary(Type::Float, '-', y0, component(range, "x")),
                                component(range, "y"));
    const uint32_t u = g.binary(Type::Float, '*', g.binary(Type::Float, '-', cb, component(range, "z")),
                                component(range, "w"));
    const uint32_t v = g.binary(Type::Float, '*', g.binary(Type::Float, '-', cr, component(range, "z")),
                                component(range, "w"));
    const uint32_t r = g.binary(Type::Float, '+', y, g.binary(Type::Float, '*', component(matrix, "x"), v));
    const uint32_t gr = g.binary(Type::Float, '-',
                                 g.binary(Type::Float, '-', y, g.binary(Type::Float, '*', component(matrix, "y"), u)),
                                 g.binary(Type::Float, '*', component(matrix, "z"), v));
    const uint32_t b = g.binary(Type::Float, '+', y, g.binary(Type::Float, '*', component(matrix, "w"), u));
    // Some combinations of luma and chroma lie outside the RGB cube, so the result is limited to 0
    // to 1 before the tint is applied.
    const uint32_t rgb = g.callBuiltin(Type::Float3, "clamp",
                                       {g.construct(Type::Float3, {r, gr, b}), g.floatLiteral(0), g.floatLiteral(1)});
    const uint32_t colour = g.construct(Type::Float4, {rgb, g.floatLiteral(1)});
    setColour(g.expr(g.binary(Type::Float4, '*', colour, tint.expr().node)));
}

void Nv12Shader::setQuad(std::array<float, 2> screen, std::array<float, 2> at, std::array<float, 2> x,
                         std::array<float, 2> y)
{
    setFloats(screenSize, {screen[0], screen[1]});
    setFloats(origin, {at[0], at[1]});
    setFloats(edgeX, {x[0], x[1]});
    setFloats(edgeY, {y[0], y[1]});
}

// Sets both conversion uniforms. A colourMatrix of 1 selects the BT.709 weights, any other value
// those of BT.601.
void Nv12Shader::setEncoding(int colourMatrix, bool fullRange)
{
    if (fullRange)
        setFloats(yuvRange, {0, 1, 128.0f / 255, 1});
    else
        setFloats(yuvRange, {16.0f / 255, 255.0f / 219, 128.0f / 255, 255.0f / 224});
    const double kr = colourMatrix == 1 ? 0.2126 : 0.299, kb = colourMatrix == 1 ? 0.0722 : 0.114;
    const double kg = 1 - kr - kb;
    // The factors are red from v, green from u, green from v and blue from u; buildBody subtracts
    // the two green ones. The BT.601 weights give about 1.402, 0.344, 0.714 and 1.772.
    setFloats(yuvMatrix, {float(2 * (1 - kr)), float(2 * kb * (1 - kb) / kg), float(2 * kr * (1 - kr) / kg),
                          float(2 * (1 - kb))});
}

void Nv12Shader::setTint(std::array<float, 4> colour)
{
    setFloats(tint, {colour[0], colour[1], colour[2], colour[3]});
}

SpriteRenderer::Programs::Programs(int sampleCount, int targetFormat) : sampleCount(sampleCount), targetFormat(targetFormat)
{
}

SpriteRenderer::Programs::~Programs()
{
    for (int i = 7; i >= 0; --i)
        videos[size_t(i)].reset();
    for (int i = 7; i >= 0; --i)
        sprites[size_t(i)].reset();
}

// Builds the variant at its first request, in place because programs cannot be copied. The
// reference stays good for as long as this Programs object lives.
SpriteShader& SpriteRenderer::Programs::spriteProgram(const GPU::Sampler& sampler)
{
    auto& slot = sprites[size_t(variantIndex(sampler))];
    if (!slot)
        prepare(slot.emplace(sampler), sampleCount, targetFormat);
    return *slot;
}

Nv12Shader& SpriteRenderer::Programs::program(const GPU::Sampler& sampler)
{
    auto& slot = videos[size_t(variantIndex(sampler))];
    if (!slot)
        prepare(slot.emplace(sampler), sampleCount, targetFormat);
    return *slot;
}

// ---- The renderer ----------------------------------------------------------------------------------

SpriteRenderer::SpriteRenderer(int sampleCount, int targetFormat, std::array<float, 2> size)
    : screenSize{size[0] > 0 ? size[0] : 1.0f, size[1] > 0 ? size[1] : 1.0f}, sampleCount(sampleCount),
      targetFormat(targetFormat), programs(std::make_shared<Programs>(sampleCount, targetFormat))
{
}

// Deregisters so that the pass cannot call a destroyed participant. Instances still waiting are
// not drawn.
SpriteRenderer::~SpriteRenderer()
{
    if (pass)
        pass->removeParticipant(*this);
    pass = nullptr;
}

// Starts a batch on a new pass. Instances left over from a pass that never flushed are dropped,
// and the old registration goes first so that only one pass ever calls back.
void SpriteRenderer::begin(GPU::RenderPass& newPass)
{
    if (pass)
        pass->removeParticipant(*this);
    instances.clear();
    texture = nullptr;
    pass = &newPass;
    newPass.addParticipant(*this);
}

// Returns a blank instance for the caller to fill in. The reference lasts only until the next add
// or flush, since the vector may grow or be cleared. The texture is held by address and must live
// until the batch is drawn.
SpriteInstance& SpriteRenderer::add(const GPU::Texture& newTexture, const GPU::Sampler& newSampler)
{
    // The pending batch has to go out before texture and sampler are overwritten, because flush
    // draws with the stored ones.
    if (texture != &newTexture || variantIndex(sampler) != variantIndex(newSampler))
        flush();
    texture = &newTexture;
    sampler = newSampler;
    return instances.emplace_back(SpriteInstance{});
}

void SpriteRenderer::flush()
{
    if (instances.empty())
        return;
    // Without a pass there is nowhere to draw, so the instances are discarded and cannot slip into
    // a later batch.
    if (!pass || !texture)
    {
        instances.clear();
        return;
    }
    SpriteShader& program = programs->spriteProgram(sampler);
    // Written for each batch, because the program starts with a zero size, by which the vertex
    // shader would divide.
    setFloats(program.screenSize, {screenSize[0], screenSize[1]});
    program.image.texture = const_cast<GPU::Texture*>(texture);
    // The records must be in the upload ring before the draw that reads them.
    program.setInstances(1, instances.data(), int(instances.size()));
    GPU::ShaderProgram::drawInstanced(*pass, program, int(instances.size()), 0);
    instances.clear();
    texture = nullptr;
}

// Called by the pass for its participants: draws what is left, then forgets the pass, so the
// destructor does not touch one that may be gone.
void SpriteRenderer::flush(GPU::RenderPass&)
{
    flush();
    pass = nullptr;
}
} // namespace kesp::Sprites
