/*
 * Checks the CPU noise against a compute shader and the glyph field against values worked out by
 * hand. The noise test builds one list of points, gives it both to the shader through a Vulkan
 * harness and to simplexNoise, and compares the results point by point. The field tests build a
 * fresh GlyphField per case, usually size it, step it and read the result through current(). Where
 * a test needs a filled grid it writes cells[0] directly, which is the current grid because a
 * resize leaves front at 1.
 */
#include "ostrel/shell/glyph_field.h"

#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/vulkan_harness_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

namespace Ostrel
{
namespace
{
// The published shader formulation, run on lavapipe as the oracle of the CPU noise.
constexpr const char* noiseKernel = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Values { float values[]; };

vec3 mod289(vec3 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 mod289(vec4 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 permute(vec4 x) { return mod289(((x * 34.0) + 10.0) * x); }
vec4 taylorInvSqrt(vec4 r) { return 1.79284291400159 - 0.85373472095314 * r; }

float snoise(vec3 v)
{
    const vec2 C = vec2(1.0 / 6.0, 1.0 / 3.0);
    const vec4 D = vec4(0.0, 0.5, 1.0, 2.0);
    vec3 i = floor(v + dot(v, C.yyy));
    vec3 x0 = v - i + dot(i, C.xxx);
    vec3 g = step(x0.yzx, x0.xyz);
    vec3 l = 1.0 - g;
    vec3 i1 = min(g.xyz, l.zxy);
    vec3 i2 = max(g.xyz, l.zxy);
    vec3 x1 = x0 - i1 + C.xxx;
    vec3 x2 = x0 - i2 + C.yyy;
    vec3 x3 = x0 - D.yyy;
    i = mod289(i);
    vec4 p = permute(permute(permute(i.z + vec4(0.0, i1.z, i2.z, 1.0)) + i.y + vec4(0.0, i1.y, i2.y, 1.0)) +
                     i.x + vec4(0.0, i1.x, i2.x, 1.0));
    float n_ = 0.142857142857;
    vec3 ns = n_ * D.wyz - D.xzx;
    vec4 j = p - 49.0 * floor(p * ns.z * ns.z);
    vec4 x_ = floor(j * ns.z);
    vec4 y_ = floor(j - 7.0 * x_);
    vec4 x = x_ * ns.x + ns.yyyy;
    vec4 y = y_ * ns.x + ns.yyyy;
    vec4 h = 1.0 - abs(x) - abs(y);
    vec4 b0 = vec4(x.xy, y.xy);
    vec4 b1 = vec4(x.zw, y.zw);
    vec4 s0 = floor(b0) * 2.0 + 1.0;
    vec4 s1 = floor(b1) * 2.0 + 1.0;
    vec4 sh = -step(h, vec4(0.0));
    vec4 a0 = b0.xzyw + s0.xzyw * sh.xxyy;
    vec4 a1 = b1.xzyw + s1.xzyw * sh.zzww;
    vec3 p0 = vec3(a0.xy, h.x);
    vec3 p1 = vec3(a0.zw, h.y);
    vec3 p2 = vec3(a1.xy, h.z);
    vec3 p3 = vec3(a1.zw, h.w);
    vec4 norm = taylorInvSqrt(vec4(dot(p0, p0), dot(p1, p1), dot(p2, p2), dot(p3, p3)));
    p0 *= norm.x;
    p1 *= norm.y;
    p2 *= norm.z;
    p3 *= norm.w;
    vec4 m = max(0.5 - vec4(dot(x0, x0), dot(x1, x1), dot(x2, x2), dot(x3, x3)), 0.0);
    m = m * m;
    return 105.0 * dot(m * m, vec4(dot(p0, x0), dot(p1, x1), dot(p2, x2), dot(p3, x3)));
}

void main()
{
    uint index = gl_GlobalInvocationID.x;
    if (index < uint(points.length()))
        values[index] = snoise(points[index].xyz);
}
)";

// Copies the raw object bytes, so T must be trivially copyable. Tightly packed floats already
// match the std430 layout of both shader buffers.
template <typename T> std::vector<uint8_t> bytesOf(const std::vector<T>& values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(SimplexNoiseTest, MatchesThePublishedShaderOnTheGpu)
{
    // Points where the field step evaluates the noise, and a spread of larger coordinates and times.
    std::vector<float> points;
    // The fixed seed repeats the same points on every run, so a failing point can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-300.0f, 300.0f);
    for (int i = 0; i < 2048; ++i)
    {
        // Times reach 600 seconds, so the noise is also compared where single precision has grown
        // coarser.
        float u = unit(random), v = unit(random), t = unit(random) * 600.0f;
        if (i % 2 == 0)
            points.insert(points.end(), {u * 0.5f, v * 0.5f, t, 0});
        else
            points.insert(points.end(), {v * 0.5f - 19.1f, t + 33.4f, u * 0.5f + 47.2f, 0});
    }
    // Coordinates beyond 289 on either side make the lattice indices negative and wrap them in
    // mod289, which the points above do less evenly.
    for (int i = 0; i < 1024; ++i)
        points.insert(points.end(), {wide(random), wide(random), wide(random), 0});
    // Lattice points and the origin, where the corner choice ties.
    points.insert(points.end(), {0, 0, 0, 0, 1, 1, 1, 0, 2, 0, 1, 0, 0.5f, 0.5f, 0.5f, 0});
    // Four floats per point, the last one padding to the vec4 stride: 2048 + 1024 + 4 = 3076
    // points.
    const size_t count = points.size() / 4;

    const std::string spirv = kesp::GPU::Testing::compileGlsl(noiseKernel, "comp", "simplex_noise");
    // The output starts at -100, far outside the noise's range, so a value the shader never wrote
    // fails the comparison.
    std::vector<kesp::GPU::Testing::HarnessBuffer> buffers{
        {0, false, bytesOf(points)}, {1, false, bytesOf(std::vector<float>(count, -100.0f))}};
    kesp::GPU::Testing::VulkanHarness harness;
    // Rounds up to whole groups of 64: 3076 points need 49 groups, or 3136 invocations, and the
    // shader's index check drops the 60 surplus ones.
    harness.runCompute(spirv, buffers, uint32_t((count + 63) / 64));
    std::vector<float> gpu(count);
    std::memcpy(gpu.data(), buffers[1].bytes.data(), count * sizeof(float));

    float largest = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const float cpu = simplexNoise(points[i * 4], points[i * 4 + 1], points[i * 4 + 2]);
        // The assertion ends the test at the first mismatch, so a broken noise reports one point
        // and not thousands.
        ASSERT_NEAR(cpu, gpu[i], 1e-5f) << "at " << points[i * 4] << ", " << points[i * 4 + 1] << ", "
                                          << points[i * 4 + 2];
        largest = std::max(largest, std::abs(cpu));
    }
    // A noise that is all zeros would pass the comparison against a broken oracle too.
    EXPECT_GT(largest, 0.5f);
    // The upper bound catches a wrong overall scale that both sides might share.
    EXPECT_LT(largest, 1.2f);
}

TEST(GlyphFieldTest, SizesFollowTheViewsAspect)
{
    struct Case
    {
        float width, height;
        int32_t cols, rows;
        bool changed;
    };
    // Columns depend on the aspect alone: 840 x 420 and 1720 x 860 both give 2 x 86 = 172. For 10
    // x 1000 the product is 0.86, which rounds to 1.
    const Case cases[] = {
        {420, 420, 86, 86, true}, {840, 420, 172, 86, true}, {1720, 860, 172, 86, true},
        {10, 1000, 1, 86, true},  {0, 420, 0, 0, false},     {420, 0, 0, 0, false},
        {-5, 420, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        GlyphField field;
        EXPECT_EQ(field.resizeForView(c.width, c.height), c.changed);
        EXPECT_EQ(field.cols, c.cols);
        EXPECT_EQ(field.rows, c.rows);
        EXPECT_EQ(field.current() != nullptr, c.changed);
        EXPECT_EQ(field.cells[0].size(), size_t(c.cols) * size_t(c.rows));
    }
}

TEST(GlyphFieldTest, ResizingToTheSameColumnsKeepsTheFieldAndANewSizeClearsIt)
{
    GlyphField field;
    ASSERT_TRUE(field.resizeForView(420, 420));
    std::fill(field.cells[0].begin(), field.cells[0].end(), 200);
    field.front = 1;
    // 421 / 420 x 86 is 86.2, which rounds to 86, so the resize must leave the contents alone.
    EXPECT_FALSE(field.resizeForView(421, 420)); // still 86 columns
    EXPECT_EQ(field.current()[0], 200);
    // Makes cells[1] current, so the check below proves that the resize itself puts front back to
    // 1.
    field.front = 0;
    EXPECT_TRUE(field.resizeForView(840, 420));
    EXPECT_EQ(field.front, 1);
    EXPECT_EQ(std::accumulate(field.cells[0].begin(), field.cells[0].end(), 0), 0);
    EXPECT_EQ(std::accumulate(field.cells[1].begin(), field.cells[1].end(), 0), 0);
}

// Row 0 is the bottom row. There is no bounds check, and the field must already have a size
// because current() is null while empty.
int cellAt(const GlyphField& field, int row, int col)
{
    return field.current()[size_t(row) * size_t(field.cols) + size_t(col)];
}

int total(const GlyphField& field)
{
    return std::accumulate(field.current(), field.current() + field.cols * field.rows, 0);
}

TEST(GlyphFieldTest, AnEmptyFieldStepsWithoutFlipping)
{
    GlyphField field;
    // The two points differ, so a stroke would be due if there were a grid to paint on.
    field.step(1, 0.016f, {0, 0}, {0.1f, 0});
    EXPECT_EQ(field.front, 1);
    EXPECT_EQ(field.current(), nullptr);
}

TEST(GlyphFieldTest, AFullFieldFadesByTheHoldAndDecayOfTheStep)
{
    // Every neighbour equals the centre, so a cell keeps (1 - e^-100dt) + e^-3dt e^-100dt of itself.
    struct Case
    {
        float dt;
        int expected;
    };
    // For 1/60 s the factor is 1 - 0.1889 + 0.9512 x 0.1889 = 0.9908, and 255 times that is
    // 252.65, stored as 253. The result is therefore rounded, not truncated. A zero dt gives a
    // factor of exactly 1.
    const Case cases[] = {{1.0f / 60, 253}, {0.01f, 252}, {0.0f, 255}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.dt);
        GlyphField field;
        field.resizeForView(420, 420);
        std::fill(field.cells[0].begin(), field.cells[0].end(), 255);
        field.step(3.5f, c.dt, {}, {});
        EXPECT_EQ(field.front, 0);
        // The corners match the centre only if neighbours beyond the edge do not count as zeros.
        EXPECT_EQ(cellAt(field, 0, 0), c.expected);
        EXPECT_EQ(cellAt(field, 43, 43), c.expected);
        EXPECT_EQ(cellAt(field, 85, 85), c.expected);
    }
}

TEST(GlyphFieldTest, ThePointerPaintsASoftLineAlongItsPath)
{
    GlyphField field;
    field.resizeForView(840, 420); // 172 x 86, aspect 2
    const float dt = 1.0f / 60;
    // From the left quarter to the right quarter along the middle (y up, -1..1).
    field.step(0, dt, {0.4f, 0}, {-0.4f, 0});
    // On the line the brush is nearly 5 and keeps about 5 e^-3dt e^-100dt of it: about 0.9.
    const int onLine = cellAt(field, 43, 86);
    // The estimate is 5 x 0.951 x 0.189 = 0.90, about 229 of 255, so 200 leaves some margin.
    EXPECT_GT(onLine, 200);
    EXPECT_EQ(cellAt(field, 42, 60), onLine); // as far below the line as row 43 is above it
    // Beyond the brush's radius (0.06 of the height, about 5 rows) and past the ends nothing is painted.
    EXPECT_EQ(cellAt(field, 50, 86), 0);
    // The centre of row 36 is 6.5 rows from the line, beyond the brush's 0.06 x 86 = 5.16.
    EXPECT_EQ(cellAt(field, 36, 86), 0);
    EXPECT_EQ(cellAt(field, 43, 10), 0);
    EXPECT_EQ(cellAt(field, 43, 160), 0);
    // Soft: part way out it is weaker than on the line but not zero.
    const int edge = cellAt(field, 46, 86);
    // The centre of row 46 is 3.5 rows from the line, inside the brush.
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, onLine);

    // Resting, the trail spreads to neighbours and fades away.
    const int before = total(field);
    // Equal points add no paint, so these steps show spreading and fading alone.
    for (int i = 0; i < 3; ++i)
        field.step(float(i + 1) * dt, dt, {0.4f, 0}, {0.4f, 0});
    EXPECT_LT(total(field), before);
    // Row 48 lies 5.5 rows out, past the brush, so what it holds came from its neighbours.
    EXPECT_GT(cellAt(field, 48, 86), 0);
}

TEST(GlyphFieldTest, NoStrokeWithoutAPointerARestOrAJump)
{
    struct Case
    {
        const char* name;
        FieldPoint pointer, previous;
    };
    // Clip space is 2 wide, so the first jump of 1.05 covers 0.525 of the view. The diagonal moves
    // 0.375 on each axis but 0.53 in length, which shows that the limit applies to the length and
    // not to each axis.
    const Case cases[] = {
        {"no pointer", {}, {}},
        {"no previous", {0.2f, 0.2f}, {}},
        {"resting", {0.2f, 0.2f}, {0.2f, 0.2f}},
        {"jump across half the view", {0.6f, 0}, {-0.45f, 0}},
        {"diagonal jump", {0.75f, 0.75f}, {0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GlyphField field;
        field.resizeForView(420, 420);
        for (int i = 0; i < 5; ++i)
            field.step(float(i) / 60, 1.0f / 60, c.pointer, c.previous);
        // An empty grid also has to stay empty: stirring and diffusion move intensity but create
        // none.
        EXPECT_EQ(total(field), 0);
    }
    // Just under half the view is still a stroke.
    GlyphField field;
    field.resizeForView(420, 420);
    // The segment is 0.98 long in clip space, 0.49 of the view.
    field.step(0, 1.0f / 60, {0.49f, 0}, {-0.49f, 0});
    EXPECT_GT(total(field), 0);
}
} // namespace
} // namespace Ostrel
