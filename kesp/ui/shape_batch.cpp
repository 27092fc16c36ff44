/*
 * Gathers rounded rectangles, lines, shadows and mask quads as instances and draws them with one
 * instanced call. Each add method reduces its shape to a quad, given by an origin and two axes,
 * and a rounded box in centred local coordinates; a single fragment program turns these into
 * coverage. Instances wait until drawPending runs with a pass set or flush receives the ending
 * pass. The clip mask is read when they are drawn, so pending instances have to be drawn before it
 * changes.
 */
#include "kesp/ui/shape_batch.h"

#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/shader_helpers.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
namespace Type = GPU::Type;

constexpr uint16_t perspective = 0, flat = 2;

// Where the four-float attributes sit in the instance, in declaration order: colour, the radius group,
// the mask rectangle, then the gradient matrix and its translation group.
constexpr uint32_t fourFloatOffsets[] = {40, 56, 104, 72, 88};
} // namespace

ShapeBatch::Program::Program()
    : screenSize(floatUniform(Type::Float2, 2)), pixelScale(floatUniform(Type::Float, 1)),
      clipRegion(floatUniform(Type::Float4, 4)), clipMask(floatUniform(Type::Float4, 4))
{
    maskAtlas.sampler = nearestClamped;
    gradientRamps.sampler = linearClamped;
}

void ShapeBatch::Program::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("screenSize", screenSize);
    visitor.visitUniform("pixelScale", pixelScale);
    visitor.visitUniform("clipRegion", clipRegion);
    visitor.visitUniform("clipMask", clipMask);
    visitor.visitTexture("maskAtlas", maskAtlas);
    visitor.visitTexture("gradientRamps", gradientRamps);
}

void ShapeBatch::Program::buildBody()
{
    auto& g = graph;
    const GPU::Expr c = g.expr(g.addVertexInput(Type::Float2));
    // Each call adds the next instance attribute, so the order of these declarations fixes the
    // indices the constructor patches: the corner is 0, the five Float2 inputs are 1 to 5, and
    // colour is 6.
    const auto input = [&](GPU::ShaderType type) { return g.expr(g.addInstanceInput(type, 1)); };
    const GPU::Expr origin = input(Type::Float2), axisX = input(Type::Float2), axisY = input(Type::Float2);
    const GPU::Expr shapeHalf = input(Type::Float2), quadHalf = input(Type::Float2);
    const GPU::Expr colour = input(Type::Float4), shape = input(Type::Float4), maskRect = input(Type::Float4);
    const GPU::Expr matrix = input(Type::Float4), extra = input(Type::Float4);
    const GPU::Expr blur = input(Type::Float2), shadow = input(Type::Float4);
    const auto varying = [&](GPU::Expr value, uint16_t interpolation)
    { return g.expr(g.addVarying(value.type(), value.node, interpolation)); };

    const GPU::Expr s = screenSize.expr();
    const GPU::Expr point = origin + axisX * c.x() + axisY * c.y();
    const GPU::Expr one = c.x().literal(1), two = c.x().literal(2), half = c.x().literal(0.5f);
    // Points run downwards from the top left, clip space upwards: (0, 0) becomes (-1, 1) and the
    // screen size becomes (1, -1).
    setPosition(construct(Type::Float4, point.x() / s.x() * two - one, one - point.y() / s.y() * two, 0.f, 1.f));

    const GPU::Expr p = varying(point, perspective);
    const GPU::Expr local = varying((c - half) * quadHalf * two, perspective);
    const GPU::Expr coverageUV =
        varying(maskRect.member(Type::Float2, "xy") + c * maskRect.member(Type::Float2, "zw"), perspective);
    const GPU::Expr vHalf = varying(shapeHalf, flat), vColour = varying(colour, flat);
    const GPU::Expr vShape = varying(shape, flat), vMatrix = varying(matrix, flat), vExtra = varying(extra, flat);
    const GPU::Expr vBlur = varying(blur, flat), vShadow = varying(shadow, flat);

    const GPU::Expr scale = pixelScale.expr();
    const GPU::Expr radius = vShape.x(), strokeWidth = vShape.y(), stroked = vShape.z(), paintMode = vShape.w();
    const GPU::Expr zero = radius.literal(0), oneF = radius.literal(1), halfF = radius.literal(0.5f);
    const auto clamp01 = [](GPU::Expr v) { return callBuiltin("clamp", v, 0.f, 1.f); };
    const auto smooth = [](GPU::Expr v) { return callBuiltin("smoothstep", 0.f, 1.f, v); };

    // Signed distance in points; an outline is the band of strokeWidth just inside the edge.
    const GPU::Expr d = roundedBoxDistance(local, vHalf, radius);
    const GPU::Expr halfStroke = strokeWidth * halfF;
    // With strokeWidth 2, d = -1 is the middle of the band and gives -1, while d = 0 and d = -2
    // give 0, its two edges.
    const GPU::Expr band = callBuiltin(d + halfStroke, "abs") - halfStroke;
    const GPU::Expr dist = callBuiltin("mix", d, band, stroked);
    const GPU::Expr edge = clamp01(halfF - dist * scale);

    // Shadows: a separable smoothstep falloff over twice the blur radius instead of a convolution.
    const GPU::Expr k = vBlur.x();
    const GPU::Expr bx = smooth(clamp01(halfF - (callBuiltin(local.x(), "abs") - vHalf.x()) * k));
    const GPU::Expr by = smooth(clamp01(halfF - (callBuiltin(local.y(), "abs") - vHalf.y()) * k));
    const GPU::Expr br = smooth(clamp01(halfF - dist * k));
    const GPU::Expr blurred = callBuiltin("min", br, bx * by);
    // Without blur k is 0 and the falloff would be 0.5 everywhere, so step picks the sharp edge
    // instead.
    const GPU::Expr cov = callBuiltin("mix", edge, blurred, callBuiltin("step", 0.0001f, k));
    const GPU::Expr offset = vShadow.member(Type::Float2, "xy"), shadowInset = vShadow.z(), inset = vShadow.w();
    // Undoes the spread to recover the element's own corners. The step keeps square corners
    // square: radius 0 with a shadowInset of 4 would otherwise become 4.
    const GPU::Expr elementRadius =
        callBuiltin("max", zero, radius + shadowInset) * callBuiltin("step", 0.001f, radius);
    const GPU::Expr elementHalf = vHalf + shadowInset;
    const GPU::Expr inner =
        clamp01(halfF - roundedBoxDistance(local - offset, elementHalf, elementRadius) * scale);
    // An outer shadow shows only outside the element, an inset one only inside it and where the
    // shifted box does not reach.
    const GPU::Expr shadowCoverage = callBuiltin("mix", cov * (oneF - inner), (oneF - cov) * inner, inset);

    const GPU::Expr mask = g.expr(g.sampleTexture(maskAtlas.handle.number, coverageUV.node)).x();
    const GPU::Expr coverage = callBuiltin("mix", edge, shadowCoverage, vBlur.y()) * mask *
                               clipCoverage(p, clipRegion.expr(), clipMask.expr(), maskAtlas.handle.number);
    const GPU::Expr paint = paintColour(vColour, p, vMatrix, vExtra, paintMode, gradientRamps.handle.number);
    setColour(g.expr(g.construct(Type::Float4, {paint.member(Type::Float3, "rgb").node, (paint.w() * coverage).node})));
}

ShapeBatch::ShapeBatch(GPU::Texture* atlas, GradientRamps* ramps, int32_t samples, int32_t format,
                       std::array<float, 2> size, float scale)
    : maskAtlas(atlas), gradientRamps(ramps), screenSize(size), pixelScale(scale), sampleCount(samples),
      colourFormat(format), program(std::make_unique<Program>())
{
    program->build();
    // Declaration order puts the mask rectangle before the gradient matrix, but in the instance it
    // comes after the gradient, at byte 104. The five Float4 attributes from index 6 therefore get
    // explicit offsets, after build() has created the layout and before the pipeline is requested.
    // A field added to ShapeInstance or an input added to buildBody needs this table checked.
    auto& attributes = program->source.vertexLayout.attributes;
    for (size_t i = 0; i < std::size(fourFloatOffsets) && 6 + i < attributes.size(); ++i)
        attributes[6 + i].offset = fourFloatOffsets[i];
    program->vertexBufferStorage.emplace(GPU::Device::shared(), unitSquareCorners, int64_t(sizeof unitSquareCorners));
    program->vertexCount = 6;
    program->pipeline(sampleCount, false, 0, 2, colourFormat);
}

ShapeBatch::~ShapeBatch()
{
    if (pass)
        pass->removeParticipant(*this);
}

ShapeInstance& ShapeBatch::append(const std::array<float, 4>& colour, const FillPaint& paint)
{
    ShapeInstance& s = instances.emplace_back();
    s.colour = colour;
    if (paint.kind != 0 && paint.rampRow >= 0)
    {
        const auto& m = paint.inverse;
        s.paintMode = paint.kind == 2 ? 2.0f : 1.0f;
        // The shader takes matrix rows, so gx = m[0] * x + m[2] * y + m[4]; the stored inverse
        // keeps its columns together, hence the swap.
        s.gradient = {m[0], m[2], m[1], m[3]};
        s.translation = {m[4], m[5]};
        s.rampRow = paint.rampRow;
        s.spread = float(paint.spreadMode);
    }
    const float w = maskAtlas ? float(std::max(maskAtlas->width(), 1)) : 1.0f;
    s.maskRect = {2.5f / w, 2.5f / w, 0, 0};
    return s;
}

void ShapeBatch::addRoundedRect(const std::array<float, 4>& rect, const std::array<float, 4>& colour,
                                const FillPaint& paint, float radius, float strokeWidth)
{
    const float hx = rect[2] / 2, hy = rect[3] / 2;
    if (!(colour[3] > 0) || !(hx > 0) || !(hy > 0))
        return;
    ShapeInstance& s = append(colour, paint);
    // One extra point on each side leaves room for the soft edge, which reaches half a pixel out.
    // A 100 x 40 rectangle gets a 102 x 42 quad.
    s.origin = {rect[0] - 1, rect[1] - 1};
    s.axisX = {rect[2] + 2, 0};
    s.axisY = {0, rect[3] + 2};
    s.shapeHalfSize = {hx, hy};
    s.quadHalfSize = {hx + 1, hy + 1};
    s.radius = std::clamp(radius, 0.0f, std::min(rect[2], rect[3]) / 2);
    s.strokeWidth = std::max(strokeWidth, 0.0f);
    s.stroked = strokeWidth > 0 ? 1.0f : 0.0f;
}

void ShapeBatch::addLine(const std::array<float, 4>& colour, const FillPaint& paint, Geometry::Point<float> p0,
                         Geometry::Point<float> p1, float width)
{
    if (!(colour[3] > 0) || !(width > 0) || p0 == p1)
        return;
    const float dx = p1.x - p0.x, dy = p1.y - p0.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // Two distinct points can be so close that the squares underflow to 0; dividing by that length
    // would spoil the direction.
    if (!(length > 0))
        return;
    const float ux = dx / length, uy = dy / length;
    ShapeInstance& s = append(colour, paint);
    s.axisX = {ux * (length + 2), uy * (length + 2)};
    s.axisY = {-uy * (width + 2), ux * (width + 2)};
    const float mx = (p0.x + p1.x) / 2, my = (p0.y + p1.y) / 2;
    // From (0, 0) to (10, 0) with width 2, the axes are (12, 0) and (0, 4), and the origin is (5 -
    // 6, 0 - 2) = (-1, -2).
    s.origin = {mx - s.axisX[0] / 2 - s.axisY[0] / 2, my - s.axisX[1] / 2 - s.axisY[1] / 2};
    s.shapeHalfSize = {length / 2, width / 2};
    s.quadHalfSize = {length / 2 + 1, width / 2 + 1};
    s.radius = std::min(length, width) / 2;
}

void ShapeBatch::addShadow(const ShadowRecord& shadow, const std::array<float, 4>& colour, const FillPaint& paint)
{
    if (!(colour[3] > 0))
        return;
    const float hx = shadow.width / 2, hy = shadow.height / 2;
    const float s = shadow.inset ? -shadow.spread : shadow.spread;
    // A negative spread can swallow an outer shadow: half width 10 and spread -12 leave nothing.
    // For an inset shadow the box is the hole, so it stays, held at a minimum half size of 0.01.
    if (!shadow.inset && (!(hx + s > 0) || !(hy + s > 0)))
        return;
    const float bx = std::max(hx + s, 0.01f), by = std::max(hy + s, 0.01f);
    float radius = 0;
    if (shadow.radius > 0)
        radius = std::max(shadow.radius + s, 0.0f);
    radius = std::min(radius, std::min(bx, by));
    const float blur = shadow.blur > 0 ? shadow.blur : 0.0f;
    // An outer quad covers the box plus the blur, where the falloff ends. An inset quad is centred
    // on the shadow, so it grows by the offset to reach the element's far edge: half width 50 and
    // offset 6 need 56.
    const float qx = shadow.inset ? hx + std::abs(shadow.offset[0]) : bx + blur;
    const float qy = shadow.inset ? hy + std::abs(shadow.offset[1]) : by + blur;
    const float cx = shadow.x + hx + shadow.offset[0], cy = shadow.y + hy + shadow.offset[1];
    ShapeInstance& i = append(colour, paint);
    i.origin = {cx - qx - 1, cy - qy - 1};
    i.axisX = {2 * (qx + 1), 0};
    i.axisY = {0, 2 * (qy + 1)};
    i.quadHalfSize = {qx + 1, qy + 1};
    i.shapeHalfSize = {bx, by};
    i.radius = radius;
    i.blurFactor = blur > 0 ? 0.5f / blur : 0.0f;
    i.isShadow = 1;
    i.shadowOffset = {-shadow.offset[0], -shadow.offset[1]};
    // Added to the box's half size, this gives the element's back: 10 with spread 4 is 14, and 14
    // - 4 is 10.
    i.shadowInset = -s;
    i.inset = shadow.inset ? 1.0f : 0.0f;
}

void ShapeBatch::addMask(const std::array<float, 4>& rect, const std::array<float, 4>& colour,
                         const std::array<float, 4>& atlasRect, const FillPaint& paint)
{
    if (!(colour[3] > 0))
        return;
    const float hx = rect[2] / 2, hy = rect[3] / 2;
    ShapeInstance& s = append(colour, paint);
    s.origin = {rect[0], rect[1]};
    s.axisX = {rect[2], 0};
    s.axisY = {0, rect[3]};
    s.quadHalfSize = {hx, hy};
    // The box edge lies outside the quad, so only the mask shapes the coverage.
    s.shapeHalfSize = {hx + 1, hy + 1};
    s.maskRect = atlasRect;
}

void ShapeBatch::drawPending()
{
    if (instances.empty() || !pass)
        return;
    if (maskAtlas && gradientRamps && gradientRamps->texture)
    {
        // Pending paints may name ramp rows added since the last upload, so the rows go to the
        // texture before the draw.
        gradientRamps->uploadNewRows();
        Program& p = *program;
        setUniform(p.screenSize, screenSize);
        setUniform(p.pixelScale, std::array<float, 1>{pixelScale});
        setUniform(p.clipRegion, clipRegionValue(clipMask));
        setUniform(p.clipMask, clipMaskValue(clipMask, maskAtlas->width()));
        p.maskAtlas.texture = maskAtlas;
        p.gradientRamps.texture = &*gradientRamps->texture;
        p.setInstances(1, instances.data(), int(instances.size()));
        GPU::ShaderProgram::drawInstanced(*pass, p, int(instances.size()), 0);
    }
    instances.clear();
}

void ShapeBatch::flush(GPU::RenderPass& ending)
{
    // The ending pass is the one to draw into, even when the batch was registered without being attached.
    pass = &ending;
    drawPending();
    // The pass is ending, so keeping the pointer would let drawPending or the destructor use it
    // later.
    pass = nullptr;
}
} // namespace kesp::UI
