// The glyph field shared by the loader's mark and the hub's background: the coarse intensity field
// simulated on the CPU (stirred by the pointer, diffusing and fading), the 3-D simplex noise it uses, and
// the shader pieces that scroll rows of glyphs from the distance-field atlas.
//
//   Ostrel::GlyphField field;
//   field.resizeForView(420, 420);                       // 86 x 86 cells, all zero
//   field.step(elapsed, std::min(0.05f, delta), pointer, previousPointer);
//   texture.upload(field.current());                     // cols x rows bytes, row 0 at the bottom
//
//   auto glyph = Ostrel::GlyphShader::glyphAt(math, uv * simResolution, time, glyphTexture);
//   // glyph.mask is 1 on a glyph's stroke, 0 off it; glyph.local is the position inside the cell
//
// Message thread (no state is shared); a step allocates nothing.
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/gpu/shader/shader_graph.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/texture.h"
#include "kesp/graphics/view.h"
#include "zu/span.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace Ostrel
{
// The widely published GLSL 3-D simplex noise (skew 1/3, unskew 1/6, permutation ((x * 34) + 10) * x
// mod 289, gradients from a 7 x 7 ring, kernel max(0.5 - d^2, 0)^4, sum scaled by 105), evaluated in
// single precision the way the shader does. Roughly -1..1.
float simplexNoise(float x, float y, float z);

// A point of the pointer in view-normalised coordinates (-1..1, y up); x below -900 means none.
struct FieldPoint
{
    float x = -999;
    float y = -999;
    bool operator==(const FieldPoint&) const = default;
};

class GlyphField
{
public:
    static constexpr int32_t fieldRows = 86;
    // The brush's radius in field heights.
    static constexpr float brushRadius = 0.06f;

    // Sizes the grid for a view of w x h: 86 rows, round(w / h x 86) columns (at least 1). Nothing
    // happens when the size is unchanged or w or h is not positive; otherwise both grids become zeros
    // of the new size, `front` 1. Returns whether the grid changed (allocates only then).
    bool resizeForView(float width, float height);

    // One step at time `time` seconds over `dt` seconds, with the pointer's segment from `previous` to
    // `pointer` (pass FieldPoint{} twice for none). Reads the current grid, writes the other and makes it
    // current. Nothing happens while the grid is empty.
    void step(float time, float dt, FieldPoint pointer, FieldPoint previous);

    // The grid the last step wrote (zeros before any step): cols x rows bytes, row-major, row 0 at the
    // bottom, 0..255 for intensities 0..1. Null while empty.
    const uint8_t* current() const;
    uint8_t* current();

    int32_t cols = 0;
    int32_t rows = 0;
    std::array<std::vector<uint8_t>, 2> cells;
    // The grid the next step writes; the current one is cells[front ^ 1].
    uint8_t front = 1;
};

// ---- The field on a GPU view ------------------------------------------------------------------------
// What the views that show the field share: the quad, uniforms, the atlas and field textures, and the
// pointer's stroke.

// Two triangles over clip space, {x, y, u, v} per vertex, v growing upward.
inline constexpr std::array<float, 24> kGlyphQuad{-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1,
                                                  -1, 1, 0, 1, 1, -1, 1, 0, 1, 1, 1, 1};

// The field is read cell by cell; the atlas holds distance fields, which want interpolation. Both clamp.
inline constexpr kesp::GPU::Sampler fieldSampler{1, 0, 0}; // nearest
inline constexpr kesp::GPU::Sampler atlasSampler{0, 0, 0}; // linear

// A uniform of `type` holding these floats; setUniform writes floats into one in its own layout.
kesp::GPU::UniformParameter uniformOf(kesp::GPU::ShaderType type, std::initializer_list<float> values);
void setUniform(kesp::GPU::UniformParameter& parameter, std::initializer_list<float> values);

// Builds the program and gives it the quad's 6 vertices and a pipeline for 8-bit BGRA at the sample count,
// with the framework's blend mode `blendMode` (0 none).
void prepareGlyphQuad(kesp::GPU::ShaderProgram& program, int sampleCount, int blendMode);

// The atlas texture (8-bit RGBA) from the bytes of "ostrel-glyphs-sdf.png"; one all-zero pixel when they
// are missing or do not decode to whole RGBA pixels. A zero lookup counts as stroke everywhere.
kesp::GPU::Texture glyphAtlasTexture(Zu::Span<> png);

// The field's one-channel texture, made at the field's size when missing, with the current grid uploaded.
// The field must have a size.
kesp::GPU::Texture& uploadFieldTexture(std::optional<kesp::GPU::Texture>& texture, const GlyphField& field);

// The pointer's stroke over a field: where the pointer is (clip coordinates), where it was at the last
// step, and whether it has been seen to move.
struct PointerStroke
{
    FieldPoint pointer;
    FieldPoint previous;
    bool moved = false;

    // A sample in view coordinates (y down) of a width x height view. Inside the view it becomes `pointer`,
    // and a change from a known position means the pointer moved; outside or without one nothing changes.
    void see(std::optional<kesp::Geometry::Point<float>> at, float width, float height);
    // One step of the field with the segment from `previous` to `pointer` (none until the pointer has
    // moved); then `previous` follows.
    void step(GlyphField& field, float time, float dt);
};

// The pointer's position in the view's coordinates while its window is shown; none headless. Polled: a
// view under other content (a page) does not get the pointer's events.
std::optional<kesp::Geometry::Point<float>> pointerInView(const kesp::Graphics::View& view);

// Shader pieces written on a program's graph.
namespace GlyphShader
{
using kesp::GPU::Expr;
using kesp::GPU::ShaderGraph;

// Small helpers that keep formulas readable: literals, vectors and the built-ins the glyph programs use.
class Math
{
public:
    explicit Math(ShaderGraph& graph) : g(graph) {}

    Expr f(float value);
    Expr vec2(Expr x, Expr y);
    Expr vec2(float x, float y);
    Expr vec3(Expr x, Expr y, Expr z);
    Expr vec3(float x, float y, float z);
    Expr vec4(Expr rgb, Expr a);

    // One-argument built-ins keep the argument's type ("floor", "fract", "sin", "abs", ...).
    Expr call(const char* name, Expr x);
    Expr floor(Expr x) { return call("floor", x); }
    Expr fract(Expr x) { return call("fract", x); }
    Expr sin(Expr x) { return call("sin", x); }
    Expr cos(Expr x) { return call("cos", x); }
    Expr exp(Expr x) { return call("exp", x); }
    Expr abs(Expr x) { return call("abs", x); }
    Expr fwidth(Expr x) { return call("fwidth", x); }
    Expr length(Expr v);
    Expr dot(Expr a, Expr b);
    Expr pow(Expr x, float exponent);
    // The result has the wider type of the two.
    Expr min(Expr a, Expr b);
    Expr max(Expr a, Expr b);
    Expr clamp(Expr x, float low, float high);
    Expr step(Expr edge, Expr x);
    Expr step(float edge, Expr x) { return step(f(edge), x); }
    Expr smoothstep(Expr low, Expr high, Expr x);
    Expr smoothstep(float low, float high, Expr x) { return smoothstep(f(low), f(high), x); }
    Expr mix(Expr a, Expr b, Expr t);
    Expr mix(Expr a, Expr b, float t) { return mix(a, b, f(t)); }
    // The texture's RGBA at a float2 coordinate.
    Expr sample(int32_t texture, Expr coordinate);

    ShaderGraph& g;
};

// fract(sin(p.x * 12.9898 + p.y * 78.233) * 43758.5453) of a float2.
Expr hash(Math& m, Expr p);

struct Glyph
{
    Expr mask;  // 1 on the glyph's stroke, 0 away from it, a soft edge between
    Expr local; // float2 position inside the glyph cell, 0..1
    Expr row;   // the cell row, before scrolling
};

// The glyph under the field coordinate `cell` (float2 in cells, y up): each row scrolls left at its own
// 10..20 cells a second, each cell cycles through six glyph variants (three atlas cells, mirrored or
// turned) once every 5 seconds, and the glyph fills 65 % of its cell.
Glyph glyphAt(Math& m, Expr cell, Expr time, int32_t glyphTexture);
} // namespace GlyphShader
} // namespace Ostrel
