// Shader-language pieces every UI batch program shares: the rounded-box distance, the paint colour
// (solid or a gradient through the ramps texture) and the clip coverage from the mask atlas. Each
// builds an expression in the graph of its arguments, in the fragment stage where it samples.
//
//   GPU::Expr d = roundedBoxDistance(local, halfSize, radius);          // < 0 inside, in input units
//   GPU::Expr cover = clipCoverage(p, clipRegion.expr(), clipMask.expr(), clipAtlas.handle.number);
#pragma once

#include "kesp/gpu/shader/shader_graph.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kesp::UI
{
struct ClipMask;

// length(max(0, q)) + min(0, max(q.x, q.y)) - radius with q = abs(point) - (halfSize - radius).
GPU::Expr roundedBoxDistance(GPU::Expr point, GPU::Expr halfSize, GPU::Expr radius);

// The fill's colour at point p: `solid` for mode 0, the ramps row sampled at the gradient coordinate for
// mode 1 (linear, gradient x) and 2 (radial, distance from the centre), its alpha times `solid`'s alpha. matrix is (a, c, b, d) of the
// inverse gradient transform; extra is (e, f, ramp row, spread mode 0 pad, 1 reflect, 2 repeat).
GPU::Expr paintColour(GPU::Expr solid, GPU::Expr p, GPU::Expr matrix, GPU::Expr extra, GPU::Expr mode,
                      int32_t rampsTexture);

// Coverage of the clip mask at point p (points): 0 outside the mask rectangle, else the atlas's red
// channel; 1 without a mask (the uniforms then point at the atlas's full-coverage corner).
GPU::Expr clipCoverage(GPU::Expr p, GPU::Expr clipRegion, GPU::Expr clipMask, int32_t atlasTexture);

// Samplers of the UI programs: content, images and ramps are filtered, masks are read texel for texel.
inline constexpr GPU::Sampler linearClamped{0, 0, 0};
inline constexpr GPU::Sampler nearestClamped{1, 0, 0};

// The six corners of the unit square as two triangles, the fixed vertex buffer of the quad programs.
inline constexpr float unitSquareCorners[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};

// A float uniform of `components` floats, zero.
GPU::UniformParameter floatUniform(GPU::ShaderType type, int components);

template <size_t N> void setUniform(GPU::UniformParameter& parameter, const std::array<float, N>& values)
{
    std::memcpy(parameter.value.data(), values.data(), sizeof(float) * N);
}

// The "clipRegion" and "clipMask" values for a clip mask in an atlas `atlasWidth` pixels wide.
std::array<float, 4> clipRegionValue(const ClipMask& mask);
std::array<float, 4> clipMaskValue(const ClipMask& mask, int32_t atlasWidth);
} // namespace kesp::UI
