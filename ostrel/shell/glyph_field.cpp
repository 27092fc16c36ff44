/*
 * Keeps a grid of brightness values that the pointer paints into, and builds the shader
 * expressions that draw glyphs. Pointer positions become segments in clip space; each step smears
 * and fades the grid, paints the segment in as a brush and swaps the two buffers, after which the
 * latest one can be uploaded as a texture. The field needs a size before it is stepped or
 * uploaded. Simplex noise nudges the lookups of each step. The shader helpers compute nothing
 * themselves: they add nodes to a graph, from which the glyph function assembles scrolling,
 * changing cells.
 */
#include "ostrel/shell/glyph_field.h"

#include "kesp/gpu/device.h"
#include "kesp/graphics/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ostrel
{
namespace
{
// floor() without SSE4.1 is a library call, and the noise takes about twenty a sample. Exact for the
// magnitudes here (below 2^31).
inline float floorOf(float x)
{
    // The cast rounds towards zero, so a negative fraction lands one too high: -1.5 gives -1,
    // which is above x and becomes -2.
    const float truncated = float(int32_t(x));
    return truncated > x ? truncated - 1.0f : truncated;
}

float mod289(float x)
{
    return x - floorOf(x * (1.0f / 289.0f)) * 289.0f;
}

// Scrambles a whole number into another below 289. Sums passed in by cornerGradient reach about
// 288 + 288 + 1 = 577, where the product is 11,325,356; that is below 2^24, so a float still holds
// it exactly.
float permute(float x)
{
    return mod289(((x * 34.0f) + 10.0f) * x);
}

struct Corner
{
    float x, y, z;
};

float dot(Corner a, Corner b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The gradient of one corner from its permutation value, as the 7 x 7 ring of the shader picks it.
Corner gradient(float p)
{
    // The shader forms its ring constants from a rounded 1/7; corners with h near 0 depend on the last bit.
    constexpr float n = 0.142857142857f;
    constexpr float nsX = n * 2.0f, nsY = n * 0.5f - 1.0f, nsZ = n;
    // Takes p modulo 49 and splits it into two base-7 digits, which become x and y. For p = 100, j
    // is 2, the digits are 0 and 2, and x and y are about -0.929 and -0.357.
    float j = p - 49.0f * floorOf(p * nsZ * nsZ);
    float xi = floorOf(j * nsZ);
    float yi = floorOf(j - 7.0f * xi);
    float x = xi * nsX + nsY;
    float y = yi * nsX + nsY;
    // A negative h means the point lies outside the diamond |x| + |y| = 1 and is folded onto the
    // lower half of an octahedron. In the example h is -0.286, and x and y each gain 1, giving
    // 0.071 and 0.643.
    float h = 1.0f - std::abs(x) - std::abs(y);
    float s = h <= 0.0f ? -1.0f : 0.0f; // -step(h, 0)
    float sx = floorOf(x) * 2.0f + 1.0f;
    float sy = floorOf(y) * 2.0f + 1.0f;
    Corner g{x + sx * s, y + sy * s, h};
    // The tangent of 1/sqrt(r) at r = 0.7, where both are about 1.195; it brings the gradient near
    // unit length without a square root.
    float norm = 1.79284291400159f - 0.85373472095314f * dot(g, g);
    return {g.x * norm, g.y * norm, g.z * norm};
}

// Nearest cell for a coordinate running from 0 to 1, clamped to the grid. With size 4, 0.5 gives
// 2, 1.0 gives 4 and is cut to 3, and -0.1 gives 0. The size must be at least 1.
int32_t cellIndex(float coordinate, int32_t size)
{
    float index = floorOf(coordinate * float(size));
    if (!(index >= 0.0f))
        return 0;
    return index >= float(size - 1) ? size - 1 : int32_t(index);
}
} // namespace

namespace
{
// The gradient of the corner at lattice point (ix, iy, iz) (floors before wrapping) plus a unit offset.
Corner cornerGradient(float ix, float iy, float iz, Corner offset)
{
    // Wrapping comes before the offset is added, which keeps the numbers entering permute small.
    // GradientBox fills its table through this function, so a change here reaches both paths.
    const float x = mod289(ix), y = mod289(iy), z = mod289(iz);
    return gradient(permute(permute(permute(z + offset.z) + y + offset.y) + x + offset.x));
}

// Has the same call shape as GradientBox, so noiseWith can take either one.
struct DirectGradients
{
    Corner operator()(float ix, float iy, float iz, Corner offset) const
    {
        return cornerGradient(ix, iy, iz, offset);
    }
};

// Three-dimensional simplex noise: skews the sample to find its lattice cell, picks the
// tetrahedron around it and adds up the contributions of its four corners. Where the gradients
// come from is left to the caller.
template <typename Gradients> float noiseWith(float vx, float vy, float vz, const Gradients& gradients)
{
    constexpr float cx = 1.0f / 6.0f, cy = 1.0f / 3.0f;
    // First corner.
    // Sums of products, as the shader's dot() forms them.
    float skew = vx * cy + vy * cy + vz * cy;
    const float ix = floorOf(vx + skew), iy = floorOf(vy + skew), iz = floorOf(vz + skew);
    float unskew = ix * cx + iy * cx + iz * cx;
    Corner x0{vx - ix + unskew, vy - iy + unskew, vz - iz + unskew};
    // Other corners: g = step(x0.yzx, x0.xyz), l = 1 - g, i1 = min(g, l.zxy), i2 = max(g, l.zxy).
    float gx = x0.x >= x0.y ? 1.0f : 0.0f, gy = x0.y >= x0.z ? 1.0f : 0.0f, gz = x0.z >= x0.x ? 1.0f : 0.0f;
    float lx = 1.0f - gx, ly = 1.0f - gy, lz = 1.0f - gz;
    // The order of the three coordinates decides the path from the first corner to the last. For
    // x0 = (0.3, 0.2, 0.1), i1 is (1, 0, 0) and i2 is (1, 1, 0): the largest axis steps first,
    // then the middle one.
    Corner i1{std::min(gx, lz), std::min(gy, lx), std::min(gz, ly)};
    Corner i2{std::max(gx, lz), std::max(gy, lx), std::max(gz, ly)};
    // Each unit step in the lattice adds 1/6 to all three axes when unskewed, so one step adds
    // 1/6, two add 1/3, and three add 1/2, which leaves -0.5 for the last corner.
    Corner x1{x0.x - i1.x + cx, x0.y - i1.y + cx, x0.z - i1.z + cx};
    Corner x2{x0.x - i2.x + cy, x0.y - i2.y + cy, x0.z - i2.z + cy};
    Corner x3{x0.x - 0.5f, x0.y - 0.5f, x0.z - 0.5f};
    const Corner offsets[4] = {{0, 0, 0}, i1, i2, {1, 1, 1}};
    const Corner* corners[4] = {&x0, &x1, &x2, &x3};
    float sum = 0.0f;
    for (int c = 0; c < 4; ++c)
    {
        float m = std::max(0.5f - dot(*corners[c], *corners[c]), 0.0f);
        if (m == 0.0f)
            continue; // the corner adds exactly zero; skip its gradient
        m = m * m;
        // m is already squared, so the falloff is a fourth power that fades smoothly to zero at a
        // squared distance of 0.5.
        sum += m * m * dot(gradients(ix, iy, iz, offsets[c]), *corners[c]);
    }
    // Scales the sum to roughly -1 to 1.
    return 105.0f * sum;
}

// The corner gradients one noise slice reads during a step, worked out once: a step's samples span less
// than one lattice cell on each axis, so a few bases cover them all. The values are those of
// cornerGradient itself, so the noise is the same to the bit; a corner outside the box is worked out.
class GradientBox
{
public:
    // `lowest` is the sample with the smallest coordinates: bases only grow from there.
    explicit GradientBox(Corner lowest)
    {
        // Must find the base the way noiseWith does, or the table would start at a different
        // lattice cell from the one the samples ask for.
        const float skew = lowest.x * (1.0f / 3.0f) + lowest.y * (1.0f / 3.0f) + lowest.z * (1.0f / 3.0f);
        base = {floorOf(lowest.x + skew), floorOf(lowest.y + skew), floorOf(lowest.z + skew)};
        // Works out 27 bases times 8 offsets, 216 gradients. The offset's x, y and z form the bits
        // 4, 2 and 1 of the last index, and the lookup below has to use the same order.
        for (int x = 0; x < span; ++x)
            for (int y = 0; y < span; ++y)
                for (int z = 0; z < span; ++z)
                    for (int o = 0; o < 8; ++o)
                        table[size_t((((x * span) + y) * span + z) * 8 + o)] =
                            cornerGradient(base.x + float(x), base.y + float(y), base.z + float(z),
                                           {float(o >> 2), float((o >> 1) & 1), float(o & 1)});
    }

    Corner operator()(float ix, float iy, float iz, Corner offset) const
    {
        // All of these are whole numbers held in floats, so the differences are exact and can
        // serve as indices.
        const float x = ix - base.x, y = iy - base.y, z = iz - base.z;
        if (x >= 0 && x < span && y >= 0 && y < span && z >= 0 && z < span)
            return table[size_t(((int(x) * span + int(y)) * span + int(z)) * 8 +
                                int(offset.x) * 4 + int(offset.y) * 2 + int(offset.z))];
        return cornerGradient(ix, iy, iz, offset);
    }

private:
    // Across a step, two of the noise coordinates grow by less than 0.5 and time stands still, so
    // a skewed coordinate grows by less than 0.5 + 1/3 = 0.83. That crosses at most one cell
    // boundary and needs two bases; the third is spare.
    static constexpr int span = 3;
    Corner base;
    std::array<Corner, span * span * span * 8> table;
};
} // namespace

// Suits single samples: a box would cost 216 gradients up front, while one sample reads at most
// four.
float simplexNoise(float vx, float vy, float vz)
{
    return noiseWith(vx, vy, vz, DirectGradients{});
}

// A NaN in either coordinate counts as no pointer.
std::optional<kesp::Geometry::Point<float>> pointerInView(const kesp::Graphics::View& view)
{
    const auto at = view.getMousePosition();
    if (std::isnan(at.x) || std::isnan(at.y))
        return std::nullopt;
    return at;
}

// Picks the column count that keeps cells about square: a view twice as wide as high gets twice as
// many columns as rows. Returns true only when the grids were reallocated and cleared, which
// invalidates pointers from current().
bool GlyphField::resizeForView(float width, float height)
{
    int32_t newCols = height > 0 ? int32_t(std::lround(width / height * float(fieldRows))) : fieldRows;
    newCols = std::max(newCols, 1);
    // A new pixel size that rounds to the same column count keeps the field's contents.
    if ((newCols == cols && rows == fieldRows) || width <= 0 || height <= 0)
        return false;
    cols = newCols;
    rows = fieldRows;
    for (auto& grid : cells)
        grid.assign(size_t(cols) * size_t(rows), 0);
    // front names the grid the next step writes, so current() now returns grid 0.
    front = 1;
    return true;
}

// The grid finished last, or null before the first sizing. The step after next writes into this
// same memory.
const uint8_t* GlyphField::current() const
{
    return cols == 0 || rows == 0 ? nullptr : cells[front ^ 1].data();
}

uint8_t* GlyphField::current()
{
    return cols == 0 || rows == 0 ? nullptr : cells[front ^ 1].data();
}

// Advances the field by dt seconds. p is the pointer now and q where it was at the previous step,
// both in clip space; an x of -900 or less means there is none.
void GlyphField::step(float time, float dt, FieldPoint p, FieldPoint q)
{
    if (cols == 0 || rows == 0)
        return;
    const float decay = std::exp(-3.0f * dt);
    // The share a cell keeps of its own value; the rest comes from its neighbours. At dt = 1/60,
    // hold is about 0.19 and decay 0.95, so a cell becomes 0.81 of the average plus 0.18 of
    // itself.
    const float hold = std::exp(-100.0f * dt);
    // Reading and writing separate grids lets every cell see its neighbours as they were before
    // this step.
    const uint8_t* read = cells[front ^ 1].data();
    uint8_t* write = cells[front].data();

    const float pax = p.x * 0.5f + 0.5f, pay = p.y * 0.5f + 0.5f;
    const float qax = q.x * 0.5f + 0.5f, qay = q.y * 0.5f + 0.5f;
    // A jump across half the view between two frames is not a stroke.
    const bool brush = p.x > -900.0f && q.x > -900.0f && std::hypot(p.x - q.x, p.y - q.y) > 0.0001f &&
                       std::hypot(pax - qax, pay - qay) < 0.5f;
    // Scaling x by the aspect measures both axes in view heights, which keeps the brush round in a
    // wide view.
    const float aspect = float(cols) / float(rows);
    const float ax = qax * aspect, ay = qay, bx = pax * aspect, by = pay;
    const float abx = bx - ax, aby = by - ay;
    const float abLengthSquared = abx * abx + aby * aby;

    const float fcols = float(cols), frows = float(rows);
    const float du = 1.0f / fcols, dv = 1.0f / frows;
    const float halfDu = 0.5f / fcols, halfDv = 0.5f / frows;
    constexpr float toUnit = 1.0f / 255.0f;
    const float u0 = 0.5f / fcols, v0 = 0.5f / frows;
    // Cell (0, 0) has the smallest u and v, so its sample is the lowest corner of the box. These
    // arguments have to mirror the noiseWith calls in the loop.
    const GradientBox gradientsU({u0 * 0.5f, v0 * 0.5f, time});
    const GradientBox gradientsV({v0 * 0.5f - 19.1f, time + 33.4f, u0 * 0.5f + 47.2f});
    for (int32_t i = 0; i < rows; ++i)
    {
        const float v = (float(i) + 0.5f) / frows;
        for (int32_t j = 0; j < cols; ++j)
        {
            const float u = (float(j) + 0.5f) / fcols;
            const float noiseU = noiseWith(u * 0.5f, v * 0.5f, time, gradientsU);
            const float noiseV = noiseWith(v * 0.5f - 19.1f, time + 33.4f, u * 0.5f + 47.2f, gradientsV);
            // The shift is tiny, but the half-cell lookups below fall right on cell borders, where
            // its sign decides between the cell itself and its neighbour. That leans the average
            // to one side, and the smear drifts with the noise.
            const float su = u + 0.0001f * noiseU, sv = v + 0.0001f * noiseV;
            const int32_t cx = cellIndex(su, cols), cy = cellIndex(sv, rows);
            const uint8_t* column = read + cx;
            const uint8_t* row = read + size_t(cy) * size_t(cols);
            const float centre = float(row[cx]) * toUnit;
            // Reads a whole and a half cell away in four directions. Indices are clamped, so cells
            // at the rim read themselves instead of wrapping round.
            const int32_t neighbours = column[size_t(cellIndex(sv - dv, rows)) * size_t(cols)] +
                                       column[size_t(cellIndex(sv + dv, rows)) * size_t(cols)] +
                                       column[size_t(cellIndex(sv - halfDv, rows)) * size_t(cols)] +
                                       column[size_t(cellIndex(sv + halfDv, rows)) * size_t(cols)] +
                                       row[cellIndex(su - du, cols)] + row[cellIndex(su + du, cols)] +
                                       row[cellIndex(su - halfDu, cols)] + row[cellIndex(su + halfDu, cols)];
            const float average = (float(neighbours) * toUnit) / 8.0f;
            float source = centre;
            if (brush)
            {
                const float px = u * aspect - ax, py = v - ay;
                // Projects the cell onto the segment; clamping t to its ends gives the stroke
                // round caps.
                float t = abLengthSquared > 0.0f ? (px * abx + py * aby) / abLengthSquared : 0.0f;
                t = std::clamp(t, 0.0f, 1.0f);
                const float dist = std::hypot(px - abx * t, py - aby * t);
                const float r = std::min(1.0f, dist / brushRadius);
                // The brush is 5 at its middle, 2.5 at half the radius and 0 at the rim. Going
                // above 1 makes up for the small hold: at dt = 1/60 the middle still adds about 5
                // * 0.18 = 0.9 in one step. The max keeps the brush from darkening a brighter
                // cell.
                source = std::max(centre, 5.0f * (1.0f - r * r * (3.0f - 2.0f * r)));
            }
            const float next = average * (1.0f - hold) + source * decay * hold;
            write[size_t(i) * size_t(cols) + size_t(j)] = uint8_t(std::lround(std::clamp(next, 0.0f, 1.0f) * 255.0f));
        }
    }
    // Makes the grid just written the current one; it has to follow the loop.
    front ^= 1;
}

// ---- The field on a GPU view ------------------------------------------------------------------------

kesp::GPU::UniformParameter uniformOf(kesp::GPU::ShaderType type, std::initializer_list<float> values)
{
    kesp::GPU::UniformParameter parameter;
    parameter.type = type;
    setUniform(parameter, values);
    return parameter;
}

// Replaces only the bytes, four to a float. The type stays as it was, so the number of values has
// to suit it.
void setUniform(kesp::GPU::UniformParameter& parameter, std::initializer_list<float> values)
{
    parameter.value.resize(values.size() * sizeof(float));
    std::memcpy(parameter.value.data(), values.begin(), parameter.value.size());
}

void prepareGlyphQuad(kesp::GPU::ShaderProgram& program, int sampleCount, int blendMode)
{
    program.build();
    program.vertexBufferStorage.emplace(kesp::GPU::Device::shared(), kGlyphQuad.data(), int64_t(sizeof kGlyphQuad));
    // Has to match the vertices in kGlyphQuad, whose bytes are uploaded whole above.
    program.vertexCount = 6;
    program.pipeline(sampleCount, false, 0, blendMode, kesp::GPU::TargetFormat::BGRA8Unorm);
}

// Falls back to a single transparent pixel when the data is empty, too large or decodes to an
// unexpected size, so the caller gets a texture in those cases too.
kesp::GPU::Texture glyphAtlasTexture(Zu::Span<> png)
{
    auto& device = kesp::GPU::Device::shared();
    kesp::GPU::TextureDescriptor descriptor;
    descriptor.format = kesp::GPU::PixelFormat::RGBA8Unorm;
    if (png.size() > 0 && png.size() < uint64_t(INT32_MAX))
    {
        const auto image = kesp::Graphics::Image::decode(png.data(), int(png.size()), nullptr);
        // Counted in 64 bits so that large sides cannot overflow; a 768 x 768 image gives
        // 2,359,296. The comparison with the pixel buffer's size confirms four bytes a pixel
        // before the bare pointer is handed on.
        const int64_t count = int64_t(image.getWidth()) * image.getHeight() * 4;
        if (image.getWidth() >= 0 && image.getHeight() >= 0 && count > 0 && count <= INT32_MAX &&
            count == int64_t(image.getPixels().size()))
        {
            descriptor.width = image.getWidth();
            descriptor.height = image.getHeight();
            return kesp::GPU::Texture(device, descriptor, image.getPixels().data());
        }
    }
    descriptor.width = 1;
    descriptor.height = 1;
    const uint8_t zero[4] = {};
    return kesp::GPU::Texture(device, descriptor, zero);
}

// Creates the texture on first use and keeps its size from then on, so the caller has to reset the
// optional when resizeForView returns true. The field must already have a size.
kesp::GPU::Texture& uploadFieldTexture(std::optional<kesp::GPU::Texture>& texture, const GlyphField& field)
{
    if (!texture)
    {
        kesp::GPU::TextureDescriptor descriptor;
        descriptor.width = field.cols;
        descriptor.height = field.rows;
        descriptor.format = kesp::GPU::PixelFormat::R8Unorm;
        texture.emplace(kesp::GPU::Device::shared(), descriptor, nullptr);
    }
    texture->upload(field.current(), field.cols);
    return *texture;
}

// Ignores a missing or outside position and keeps the last one seen. Clip space has y upwards: in
// a 200 x 100 view, (50, 25) becomes (-0.5, 0.5).
void PointerStroke::see(std::optional<kesp::Geometry::Point<float>> at, float width, float height)
{
    if (!at || !(width > 0) || !(height > 0) || at->x < 0 || at->x >= width || at->y < 0 || at->y >= height)
        return;
    const FieldPoint clip{at->x / width * 2 - 1, (1 - at->y / height) * 2 - 1};
    // The first sighting only sets a starting point; a second, different one is needed before
    // strokes begin.
    if (pointer.x > -900 && clip != pointer)
        moved = true;
    pointer = clip;
}

void PointerStroke::step(GlyphField& field, float time, float dt)
{
    // Until the pointer has moved, both points are the same default, and two equal points paint
    // nothing.
    field.step(time, dt, moved ? pointer : FieldPoint{}, moved ? previous : FieldPoint{});
    // Set after the step, so the next segment starts where this one ended and a resting pointer
    // paints nothing.
    previous = pointer;
}

namespace GlyphShader
{
namespace Type = kesp::GPU::Type;

Expr Math::f(float value)
{
    return g.expr(g.floatLiteral(value));
}

Expr Math::vec2(Expr x, Expr y)
{
    return g.expr(g.construct(Type::Float2, {x.node, y.node}));
}

Expr Math::vec2(float x, float y)
{
    return vec2(f(x), f(y));
}

Expr Math::vec3(Expr x, Expr y, Expr z)
{
    return g.expr(g.construct(Type::Float3, {x.node, y.node, z.node}));
}

Expr Math::vec3(float x, float y, float z)
{
    return vec3(f(x), f(y), f(z));
}

Expr Math::vec4(Expr rgb, Expr a)
{
    return g.expr(g.construct(Type::Float4, {rgb.node, a.node}));
}

// Gives the result the argument's type, so it suits only builtins that keep it; length and dot
// return a scalar and have their own helpers.
Expr Math::call(const char* name, Expr x)
{
    return g.expr(g.callBuiltin(x.type(), name, {x.node}));
}

Expr Math::length(Expr v)
{
    return g.expr(g.callBuiltin(Type::Float, "length", {v.node}));
}

Expr Math::dot(Expr a, Expr b)
{
    return g.expr(g.callBuiltin(Type::Float, "dot", {a.node, b.node}));
}

Expr Math::pow(Expr x, float exponent)
{
    // The shading languages want the exponent in the base's type.
    const uint32_t e = g.floatLiteral(exponent);
    const int components = kesp::GPU::componentCount(x.type());
    const uint32_t power = components == 1 ? e : g.construct(x.type(), std::vector<uint32_t>(size_t(components), e));
    return g.expr(g.callBuiltin(x.type(), "pow", {x.node, power}));
}

namespace
{
// Result type when scalars and vectors are mixed: a float with a Float3 gives Float3, and a tie
// gives the first.
kesp::GPU::ShaderType wider(kesp::GPU::ShaderType a, kesp::GPU::ShaderType b)
{
    return kesp::GPU::componentCount(b) > kesp::GPU::componentCount(a) ? b : a;
}

kesp::GPU::ShaderType wider(Expr a, Expr b)
{
    return wider(a.type(), b.type());
}
} // namespace

Expr Math::min(Expr a, Expr b)
{
    return g.expr(g.callBuiltin(wider(a, b), "min", {a.node, b.node}));
}

Expr Math::max(Expr a, Expr b)
{
    return g.expr(g.callBuiltin(wider(a, b), "max", {a.node, b.node}));
}

Expr Math::clamp(Expr x, float low, float high)
{
    return g.expr(g.callBuiltin(x.type(), "clamp", {x.node, f(low).node, f(high).node}));
}

Expr Math::step(Expr edge, Expr x)
{
    return g.expr(g.callBuiltin(wider(edge, x), "step", {edge.node, x.node}));
}

Expr Math::smoothstep(Expr low, Expr high, Expr x)
{
    return g.expr(g.callBuiltin(wider(wider(low, high), x.type()), "smoothstep", {low.node, high.node, x.node}));
}

Expr Math::mix(Expr a, Expr b, Expr t)
{
    return g.expr(g.callBuiltin(wider(a, b), "mix", {a.node, b.node, t.node}));
}

Expr Math::sample(int32_t texture, Expr coordinate)
{
    return g.expr(g.sampleTexture(texture, coordinate.node));
}

// The common sine hash, giving a value from 0 up to 1 for a cell. The point (0, 0) hashes to
// exactly 0, so row 0 in glyphAt stands still.
Expr hash(Math& m, Expr p)
{
    return m.fract(m.sin(p.x() * m.f(12.9898005f) + p.y() * m.f(78.2330017f)) * m.f(43758.546875f));
}

Glyph glyphAt(Math& m, Expr cell, Expr time, int32_t glyphTexture)
{
    // Row scrolling: a row hashing to exactly 0 stands still, the others move left at 10..20 cells a second.
    Expr row = m.floor(cell.y());
    // A hash of 0.5 makes s -5 and the speed -15. Subtracting time * speed then raises x by 15 a
    // second, which moves the pattern left.
    Expr s = hash(m, m.vec2(row, m.f(0))) * m.f(-10);
    Expr speed = s + m.f(10) * (m.step(0, s) - m.step(m.f(0), -s));
    Expr x = cell.x() - time * speed;
    Expr at = m.vec2(m.floor(x), row);
    Expr local = m.vec2(m.fract(x), m.fract(cell.y()));

    // One of six variants per cell, cycling once every 5 seconds; odd columns start one variant on.
    Expr column = at.x();
    Expr n = m.floor(m.fract(hash(m, at) + m.f(0.2f) * time) * m.f(6) +
                     (column - m.f(2) * m.floor(column / m.f(2))));
    // The odd column's extra one can push n to 6: 0.95 * 6 + 1 = 6.7 floors to 6, which wraps to
    // variant 0.
    Expr k = n - m.f(6) * m.floor(n / m.f(6));

    Expr q = local - m.f(0.5f);
    // Variants 0 to 3 show two atlas cells, each as it is and flipped vertically; 4 and 5 show a
    // third cell turned a quarter either way. The order has to match origins.
    const Expr positions[6] = {
        q,
        m.vec2(q.x(), -q.y()),
        q,
        m.vec2(q.x(), -q.y()),
        m.vec2(q.y(), -q.x()),
        m.vec2(-q.y(), q.x()),
    };
    const float origins[6][2] = {{0, 0}, {0, 0}, {1.0f / 3, 0}, {1.0f / 3, 0}, {0, 1.0f / 3}, {0, 1.0f / 3}};
    Expr position = m.vec2(0, 0);
    Expr origin = m.vec2(0, 0);
    for (int i = 0; i < 6; ++i)
    {
        // Selects without branching: k is whole, so the weight is 1 for the matching i and 0 for
        // the other five.
        Expr weight = m.f(1) - m.step(m.f(0.5f), m.abs(k - m.f(float(i))));
        position = position + positions[i] * weight;
        origin = origin + m.vec2(origins[i][0], origins[i][1]) * weight;
    }
    // Maps the cell to 0.175 to 0.825 of an atlas cell, which keeps neighbouring glyphs out of the
    // sample.
    Expr atlas = origin + (position * m.f(0.65f) + m.f(0.5f)) * m.f(1.0f / 3);
    Expr distance = m.sample(glyphTexture, atlas).w();
    // Coverage is 1 up to the outline's 0.38 and fades to 0 at 0.42, which is 0.04 * 64 = 2.56
    // atlas pixels further out.
    return {m.f(1) - m.smoothstep(0.38f, 0.42f, distance), local, row};
}
} // namespace GlyphShader
} // namespace Ostrel
