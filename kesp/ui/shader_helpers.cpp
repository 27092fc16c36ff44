/*
 * Composes expressions for the fragment stage of the UI programs and computes the uniform values
 * that go with them. Modes are chosen arithmetically: the variants are all evaluated, and mix with
 * step picks one, so the paint needs no branch. clipRegionValue and clipMaskValue belong together:
 * clipCoverage needs both from the same mask, and the zeros they return without one pin its lookup
 * to a single texel.
 */
#include "kesp/ui/shader_helpers.h"

#include "kesp/ui/draw_list.h"

#include <algorithm>

namespace kesp::UI
{
namespace
{
namespace Type = GPU::Type;

GPU::Expr sample(GPU::Expr coordinate, int32_t texture)
{
    return coordinate.graph->expr(coordinate.graph->sampleTexture(texture, coordinate.node));
}

GPU::Expr pair(GPU::Expr x, GPU::Expr y)
{
    return x.graph->expr(x.graph->construct(Type::Float2, {x.node, y.node}));
}

bool hasMask(const ClipMask& mask)
{
    return mask.rect[2] > 0 && mask.rect[3] > 0;
}
} // namespace

GPU::Expr roundedBoxDistance(GPU::Expr point, GPU::Expr halfSize, GPU::Expr radius)
{
    // With half size (10, 5), radius 2 and point (12, 0), q is (4, -3): outside is 4, inside 0,
    // and the distance 2. At the centre q is (-8, -3) and the distance 0 - 3 - 2 = -5.
    const GPU::Expr q = callBuiltin(point, "abs", point.type()) - (halfSize - pair(radius, radius));
    const GPU::Expr outside = callBuiltin(callBuiltin("max", 0.f, q), "length");
    const GPU::Expr inside = callBuiltin("min", 0.f, callBuiltin("max", q.x(), q.y()));
    return outside + inside - radius;
}

GPU::Expr paintColour(GPU::Expr solid, GPU::Expr p, GPU::Expr matrix, GPU::Expr extra, GPU::Expr mode,
                      int32_t rampsTexture)
{
    const GPU::Expr gx = matrix.x() * p.x() + matrix.y() * p.y() + extra.x();
    const GPU::Expr gy = matrix.z() * p.x() + matrix.w() * p.y() + extra.y();
    const GPU::Expr g = pair(gx, gy);
    const GPU::Expr t = callBuiltin("mix", gx, callBuiltin(g, "length"), callBuiltin("step", 1.5f, mode));
    const GPU::Expr pad = callBuiltin("clamp", t, 0.f, 1.f);
    const GPU::Expr one = t.literal(1), two = t.literal(2);
    // Folds t into a period of 2: 1.25 stays 1.25 and gives 1 - |1 - 1.25| = 0.75, while -0.25
    // becomes 1.75 and gives 0.25.
    const GPU::Expr reflect = one - callBuiltin(one - (t - two * callBuiltin(t / two, "floor")), "abs");
    const GPU::Expr repeat = t - callBuiltin(t, "floor");
    const GPU::Expr spread = extra.w();
    const GPU::Expr u = callBuiltin("mix", callBuiltin("mix", pad, reflect, callBuiltin("step", 0.5f, spread)), repeat,
                                    callBuiltin("step", 1.5f, spread));
    // Texel centres: u = 0 reads texel 0 and u = 1 texel 255.
    const GPU::Expr coordinate = pair(u * t.literal(255.f / 256) + t.literal(1.f / 512), extra.z());
    // The solid colour's alpha carries the item's opacity, so it scales the ramp's alpha.
    const GPU::Expr ramp = sample(coordinate, rampsTexture);
    const GPU::Expr tinted = construct(Type::Float4, ramp.x(), ramp.y(), ramp.z(), ramp.w() * solid.w());
    return callBuiltin("mix", solid, tinted, callBuiltin("step", 0.5f, mode));
}

GPU::Expr clipCoverage(GPU::Expr p, GPU::Expr clipRegion, GPU::Expr clipMask, int32_t atlasTexture)
{
    const GPU::Expr t = (p - clipRegion.member(Type::Float2, "xy")) * clipRegion.member(Type::Float2, "zw");
    const GPU::Expr half = t.x().literal(0.5f);
    // step returns 1 on equality, so the rectangle's edges count as inside. That is needed without
    // a mask: the zero region makes t 0, exactly 0.5 from the middle.
    const GPU::Expr inside = callBuiltin("step", callBuiltin(t.x() - half, "abs"), 0.5f) *
                             callBuiltin("step", callBuiltin(t.y() - half, "abs"), 0.5f);
    const GPU::Expr at = clipMask.member(Type::Float2, "xy") + t * clipMask.member(Type::Float2, "zw");
    return inside * sample(at, atlasTexture).x();
}

GPU::UniformParameter floatUniform(GPU::ShaderType type, int components)
{
    GPU::UniformParameter parameter;
    parameter.type = type;
    parameter.value.assign(size_t(components) * sizeof(float), 0);
    return parameter;
}

std::array<float, 4> clipRegionValue(const ClipMask& mask)
{
    if (!hasMask(mask))
        return {0, 0, 0, 0};
    return {mask.rect[0], mask.rect[1], 1 / mask.rect[2], 1 / mask.rect[3]};
}

std::array<float, 4> clipMaskValue(const ClipMask& mask, int32_t atlasWidth)
{
    if (hasMask(mask))
        return mask.region;
    // 2.5 / w is the centre of texel 2, and the zero size keeps each point on it; max avoids a
    // division by zero.
    const float w = float(std::max(atlasWidth, 1));
    return {2.5f / w, 2.5f / w, 0, 0};
}
} // namespace kesp::UI
