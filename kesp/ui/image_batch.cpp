/*
 * Gathers images into instances of one unit square and draws a whole run with a single call. A run
 * lasts as long as the texture stays the same: addImage draws the pending instances before it
 * switches, and flush draws the rest as the pass ends. The screen size and clip mask are read when
 * a run is drawn, not when an image is added, so pending images must be drawn before either
 * changes. The shader places the square, samples the image and fades it by its rounded edge and
 * the clip.
 */
#include "kesp/ui/image_batch.h"

#include "kesp/ui/image_texture.h"
#include "kesp/ui/shader_helpers.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
namespace Type = GPU::Type;

constexpr uint16_t perspective = 0, flat = 2;

// The common factor that keeps adjacent radii from overlapping on any side; negative radii count as 0.
float radiusScale(float width, float height, std::array<float, 4> r)
{
    // The array is a copy, so the caller's radii keep their negative values.
    for (float& v : r)
        v = std::max(v, 0.0f);
    float f = 1;
    const auto limit = [&f](float side, float sum)
    {
        if (sum > side)
            f = std::min(f, side / sum);
    };
    // The radii run clockwise from the top left. On a width of 100, radii of 80 and 40 add up to
    // 120, so the factor is 100 / 120; the smallest factor of the four sides applies to all
    // corners.
    limit(width, r[0] + r[1]);
    limit(width, r[3] + r[2]);
    limit(height, r[0] + r[3]);
    limit(height, r[1] + r[2]);
    return f;
}
} // namespace

ImageBatch::Program::Program()
    : screenSize(floatUniform(Type::Float2, 2)), pixelScale(floatUniform(Type::Float, 1)),
      clipRegion(floatUniform(Type::Float4, 4)), clipMask(floatUniform(Type::Float4, 4))
{
    image.sampler = linearClamped;
    clipAtlas.sampler = nearestClamped;
}

void ImageBatch::Program::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("pixelScale", pixelScale);
    visitor.visitUniform("clipRegion", clipRegion);
    visitor.visitUniform("clipMask", clipMask);
    visitor.visitTexture("image", image);
    visitor.visitTexture("clipAtlas", clipAtlas);
}

void ImageBatch::Program::buildBody()
{
    auto& g = graph;
    const GPU::Expr c = g.expr(g.addVertexInput(Type::Float2));
    // Each call adds the next input of buffer 1, which setInstances fills with ImageInstance
    // records, so the order of the calls is tied to that struct. Declarators are initialised from
    // left to right, which keeps the order fixed.
    const auto input = [&](GPU::ShaderType type) { return g.expr(g.addInstanceInput(type, 1)); };
    const GPU::Expr origin = input(Type::Float2), axisX = input(Type::Float2), axisY = input(Type::Float2);
    const GPU::Expr uvMin = input(Type::Float2), uvMax = input(Type::Float2);
    const GPU::Expr tint = input(Type::Float4);
    const GPU::Expr centre = input(Type::Float2), halfSize = input(Type::Float2);
    const GPU::Expr radii = input(Type::Float4);
    // Values that are the same at all corners pass through flat; only the point and the texture
    // coordinate are interpolated.
    const auto varying = [&](GPU::Expr value, uint16_t interpolation)
    { return g.expr(g.addVarying(value.type(), value.node, interpolation)); };

    const GPU::Expr s = screenSize.expr();
    const GPU::Expr point = origin + axisX * c.x() + axisY * c.y();
    const GPU::Expr one = c.x().literal(1), two = c.x().literal(2);
    // Maps points to clip space with y turned over. On a screen 400 wide, x = 100 gives 100 / 400
    // * 2 - 1 = -0.5, and y = 0 gives 1, the top.
    setPosition(construct(Type::Float4, point.x() / s.x() * two - one, one - point.y() / s.y() * two, 0.f, 1.f));
    const GPU::Expr p = varying(point, perspective);
    const GPU::Expr uv = varying(uvMin + c * (uvMax - uvMin), perspective);
    const GPU::Expr vTint = varying(tint, flat), vCentre = varying(centre, flat);
    const GPU::Expr vHalf = varying(halfSize, flat), vRadii = varying(radii, flat);

    const GPU::Expr colour = g.expr(g.sampleTexture(image.handle.number, uv.node)) * vTint;
    const GPU::Expr local = p - vCentre;
    // 0 on the left or upper side of the centre, 1 on the other, so the mixes below select one of
    // the four radii without a branch.
    const GPU::Expr sx = callBuiltin("step", 0.f, local.x()), sy = callBuiltin("step", 0.f, local.y());
    // The radius of the corner of the quadrant the fragment lies in.
    const GPU::Expr r = callBuiltin("mix", callBuiltin("mix", vRadii.x(), vRadii.y(), sx),
                                    callBuiltin("mix", vRadii.w(), vRadii.z(), sx), sy);
    const GPU::Expr d = roundedBoxDistance(local, vHalf, r);
    // The distance is scaled to pixels, giving 0.5 on the edge, 1 from half a pixel inside and 0
    // from half a pixel outside. With a pixel scale of 2, a distance of 0.25 already gives 0.
    const GPU::Expr edge = callBuiltin("clamp", local.x().literal(0.5f) - d * pixelScale.expr(), 0.f, 1.f);
    const GPU::Expr coverage =
        colour.w() * clipCoverage(p, clipRegion.expr(), clipMask.expr(), clipAtlas.handle.number) * edge;
    // Edge, clip and opacity go into alpha alone; rgb is not multiplied by them.
    setColour(g.expr(g.construct(Type::Float4, {colour.member(Type::Float3, "rgb").node, coverage.node})));
}

ImageBatch::ImageBatch(GPU::Texture* atlas, int32_t samples, int32_t format, std::array<float, 2> size)
    : clipAtlas(atlas), screenSize(size), sampleCount(samples), colourFormat(format),
      program(std::make_unique<Program>())
{
    program->build();
    program->vertexBufferStorage.emplace(GPU::Device::shared(), unitSquareCorners, int64_t(sizeof unitSquareCorners));
    program->vertexCount = 6;
    program->pipeline(sampleCount, false, 0, 2, colourFormat);
}

ImageBatch::~ImageBatch()
{
    // The pass refers to this batch until it ends, so a batch that dies earlier has to sign off.
    // After flush the pointer is null and nothing is left to remove.
    if (pass)
        pass->removeParticipant(*this);
}

void ImageBatch::addImage(const ImageDraw& draw, Geometry::Point<float> o)
{
    const auto& dst = draw.destination;
    // Rejected before the texture is compared, so an image that draws nothing doesn't split a run.
    // The negated comparisons also catch NaN.
    if (!(dst[2] > 0) || !(dst[3] > 0) || !(draw.opacity > 0) || !draw.texture || !draw.texture->texture.isValid())
        return;
    // Kept as a plain pointer, so someone else must hold the texture until the run is drawn.
    GPU::Texture* texture = &draw.texture->texture;
    if (texture != currentTexture)
    {
        // Must come before the switch, or the pending images would be drawn with the new texture.
        drawPending();
        currentTexture = texture;
    }
    ImageInstance& i = instances.emplace_back();
    i.origin = {dst[0] + o.x, dst[1] + o.y};
    i.axisX = {dst[2], 0};
    i.axisY = {0, dst[3]};
    i.uvMin = {draw.uv[0], draw.uv[1]};
    i.uvMax = {draw.uv[0] + draw.uv[2], draw.uv[1] + draw.uv[3]};
    i.tint = {1, 1, 1, draw.opacity};
    const auto& rounding = draw.rounding;
    const auto& radii = draw.radii;
    std::array<float, 4> rect;
    if (rounding[2] > 0 && rounding[3] > 0 && std::any_of(radii.begin(), radii.end(), [](float r) { return r > 0; }))
    {
        rect = {rounding[0] + o.x, rounding[1] + o.y, rounding[2], rounding[3]};
        // Radii of 30 on a 40 x 40 rectangle add up to 60 on each side, so the factor 2 / 3 makes
        // them 20 and the corners just meet.
        const float f = radiusScale(rounding[2], rounding[3], radii);
        for (size_t k = 0; k < 4; ++k)
            i.radii[k] = std::max(radii[k], 0.0f) * f;
    }
    else
    {
        // Grown by at least one pixel, so the edge's anti-aliasing never fades the image's border.
        const float grow = 1 / std::min(pixelScale, 1.0f);
        // At a pixel scale of 2 this grows by 1 point, which is 2 pixels; at 0.5 it grows by 2
        // points, which is 1 pixel.
        rect = {i.origin[0] - grow, i.origin[1] - grow, dst[2] + 2 * grow, dst[3] + 2 * grow};
    }
    i.roundingCentre = {rect[0] + rect[2] / 2, rect[1] + rect[3] / 2};
    i.roundingHalfSize = {rect[2] / 2, rect[3] / 2};
}

void ImageBatch::drawPending()
{
    if (!instances.empty() && pass && currentTexture && clipAtlas)
    {
        Program& p = *program;
        setUniform(p.screenSize, screenSize);
        setUniform(p.pixelScale, std::array<float, 1>{pixelScale});
        setUniform(p.clipRegion, clipRegionValue(clipMask));
        setUniform(p.clipMask, clipMaskValue(clipMask, clipAtlas->width()));
        p.image.texture = currentTexture;
        p.clipAtlas.texture = clipAtlas;
        p.setInstances(1, instances.data(), int(instances.size()));
        GPU::ShaderProgram::drawInstanced(*pass, p, int(instances.size()), 0);
        ++drawCount;
    }
    // Cleared even when nothing could be drawn: images added without a pass are dropped, not
    // carried over into the next one.
    instances.clear();
}

void ImageBatch::flush(GPU::RenderPass& ending)
{
    // The ending pass is the one to draw into, even when the batch was registered without being attached.
    pass = &ending;
    drawPending();
    // The pass is over, so neither a later draw nor the destructor may touch it.
    pass = nullptr;
}
} // namespace kesp::UI
