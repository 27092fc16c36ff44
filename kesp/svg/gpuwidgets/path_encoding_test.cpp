// Encoding paths into pixel-space segments, the mesh fast path and the affine helpers, against
// hand-computed results.
#include "kesp/svg/gpuwidgets/path_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kesp::GPUWidgets
{
namespace
{
Contour polygon(std::vector<Point> points, bool closed = true)
{
    return Contour{std::move(points), closed};
}

// The points run so that the shoelace sum is positive, the order the mesh code keeps without
// reversing.
Contour square(float x, float y, float side)
{
    return polygon({{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}});
}

Contour regularPolygon(int n, float radius)
{
    Contour c{{}, true};
    for (int i = 0; i < n; ++i)
    {
        const double a = 2 * std::numbers::pi * i / n;
        c.points.push_back({float(radius * std::cos(a)), float(radius * std::sin(a))});
    }
    return c;
}

// The scales are powers of two and the coordinates short binary fractions, so the expected floats
// are exact and can be compared with ==.
TEST(EncodedPathTest, EncodesPixelRectanglesAndSegments)
{
    struct Case
    {
        const char* name;
        std::vector<Contour> contours;
        float scale;
        std::array<float, 4> bounds;
        int32_t width, height, columns, rows;
        std::vector<float> segments;
        int64_t entries;
    };
    // In the second case x from -5.5 to 2 becomes -11 to 4 pixels, so the origin is -12 and the
    // width 4 + 1 + 12 = 17, which needs 2 columns. In the third the diagonal would count 1 + 1
    // tiles but is capped at the single tile there is, so two edges give 2. In the last the
    // diagonal counts 6 and the vertical edge 3.
    const Case cases[] = {
        {"square", {square(10, 10, 10)}, 1, {9, 9, 12, 12}, 12, 12, 1, 1, {11, 1, 11, 11, 1, 11, 1, 1}, 2},
        {"negative coordinates at scale 2",
         {polygon({{-5.5f, -3}, {2, -3}, {2, 4}, {-5.5f, 4}})},
         2,
         {-6, -3.5f, 8.5f, 8},
         17,
         16,
         2,
         1,
         {16, 1, 16, 15, 1, 15, 1, 1},
         2},
        {"open contour is filled as if closed",
         {polygon({{0, 0}, {10, 0}, {10, 10}}, false)},
         1,
         {-1, -1, 12, 12},
         12,
         12,
         1,
         1,
         {11, 1, 11, 11, 11, 11, 1, 1},
         2},
        {"one-point contour widens the bounds only",
         {square(0, 0, 4), polygon({{40, 0}})},
         1,
         {-1, -1, 42, 6},
         42,
         6,
         3,
         1,
         {5, 1, 5, 5, 1, 5, 1, 1},
         2},
        {"tall edge counts its rows, wide edge its columns",
         {polygon({{0, 0}, {40, 40}, {0, 40}})},
         1,
         {-1, -1, 42, 42},
         42,
         42,
         3,
         3,
         {1, 1, 41, 41, 1, 41, 1, 1},
         9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EncodedPath encoded;
        encoded.scale = c.scale;
        ASSERT_EQ(encoded.encode(c.contours, 1), EncodeOutcome::encoded);
        EXPECT_EQ(encoded.bounds, c.bounds);
        EXPECT_EQ(encoded.pixelWidth, c.width);
        EXPECT_EQ(encoded.pixelHeight, c.height);
        EXPECT_EQ(encoded.columns, c.columns);
        EXPECT_EQ(encoded.rows, c.rows);
        EXPECT_EQ(encoded.segments, c.segments);
        EXPECT_EQ(encoded.entryEstimate, c.entries);
        EXPECT_EQ(encoded.evenOdd, 1u);
    }
}

TEST(EncodedPathTest, EmptyOrUnrepresentablePathsEncodeNothing)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        std::vector<Contour> contours;
        float scale;
        EncodeOutcome outcome;
    };
    // With the margin, a side of 4095 needs 4097 pixels and is refused, while 4093 needs 4095. The
    // NaN point leaves the bounds finite, so only the separate finite flag catches it. At 1e20 a
    // float cannot tell x from x + 4, so the width is tiny and the distance of the origin is what
    // refuses the path.
    const Case cases[] = {
        {"no contours", {}, 1, EncodeOutcome::empty},
        {"scale 0", {square(0, 0, 4)}, 0, EncodeOutcome::empty},
        {"NaN scale", {square(0, 0, 4)}, std::nanf(""), EncodeOutcome::empty},
        {"only horizontal edges", {polygon({{0, 0}, {9, 0}})}, 1, EncodeOutcome::empty},
        {"wider than any atlas", {square(0, 0, 4095)}, 1, EncodeOutcome::tooLarge},
        {"just fits", {square(0, 0, 4093)}, 1, EncodeOutcome::encoded},
        {"huge scale", {square(0, 0, 4)}, 1e30f, EncodeOutcome::tooLarge},
        {"infinite point", {polygon({{0, 0}, {inf, 3}, {0, 3}})}, 1, EncodeOutcome::tooLarge},
        {"NaN point", {polygon({{0, 0}, {std::nanf(""), 3}, {0, 3}})}, 1, EncodeOutcome::tooLarge},
        {"far from the origin", {square(1e20f, 0, 4)}, 1, EncodeOutcome::tooLarge},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EncodedPath encoded;
        encoded.scale = 1;
        // Each case reuses an object that already holds a good encoding, so leftovers of this
        // first path would show.
        ASSERT_EQ(encoded.encode({square(0, 0, 2)}, 0), EncodeOutcome::encoded);
        encoded.scale = c.scale;
        EXPECT_EQ(encoded.encode(c.contours, 0), c.outcome);
        if (c.outcome == EncodeOutcome::encoded)
            continue;
        EXPECT_TRUE(encoded.segments.empty());
        // A path of horizontal edges alone is found empty after its pixel size was set, so that
        // case is left out here.
        if (c.outcome == EncodeOutcome::tooLarge || c.contours.empty() || !(c.scale > 0))
        {
            EXPECT_EQ(encoded.pixelWidth, 0);
            EXPECT_EQ(encoded.pixelHeight, 0);
        }
    }
}

// n points give 3 * (n - 2) interior vertices and 6 * n for the fringe; a path that does not
// qualify gives 0.
TEST(MeshTest, OnlySimplePolygonsOfUpTo512PointsQualify)
{
    struct Case
    {
        const char* name;
        std::vector<Contour> contours;
        size_t vertices;
    };
    // The bow-tie fails on its crossing diagonals. The last two shapes are only 0.2 high, less
    // than the inset of 0.5, so their inner rings turn over; the triangle skips the clipping loop
    // and is stopped by the check on the last three points.
    const Case cases[] = {
        {"triangle", {polygon({{0, 0}, {10, 0}, {0, 10}})}, 3 + 18},
        {"square, closing point repeated",
         {polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false)},
         6 + 24},
        {"512-gon", {regularPolygon(512, 100)}, 3 * 510 + 6 * 512},
        {"513-gon", {regularPolygon(513, 100)}, 0},
        {"two contours", {square(0, 0, 4), square(10, 0, 4)}, 0},
        {"bow-tie", {polygon({{0, 0}, {10, 10}, {10, 0}, {0, 10}})}, 0},
        {"two points", {polygon({{0, 0}, {10, 10}})}, 0},
        {"sliver whose inner ring folds over", {polygon({{0, 0}, {100, 0}, {60, 0.2f}, {40, 0.2f}})}, 0},
        {"triangle whose inner ring folds over", {polygon({{0, 0}, {100, 0}, {50, 0.2f}})}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(triangulateSimplePolygon(c.contours, 1).size(), c.vertices);
    }
}

TEST(MeshTest, FringeRingsStraddleTheEdge)
{
    const auto mesh = triangulateSimplePolygon({square(0, 0, 10)}, 1);
    ASSERT_EQ(mesh.size(), 30u);
    for (size_t i = 0; i < 6; ++i) // the interior: the square inset by half the edge width
    {
        EXPECT_EQ(mesh[i].coverage, 1);
        EXPECT_TRUE(mesh[i].x == 0.5f || mesh[i].x == 9.5f) << mesh[i].x;
        EXPECT_TRUE(mesh[i].y == 0.5f || mesh[i].y == 9.5f) << mesh[i].y;
    }
    for (size_t i = 6; i < mesh.size(); ++i)
    {
        const float inset = mesh[i].coverage == 1 ? 0.5f : -0.5f;
        EXPECT_TRUE(mesh[i].x == inset || mesh[i].x == 10 - inset) << i;
        EXPECT_TRUE(mesh[i].y == inset || mesh[i].y == 10 - inset) << i;
    }

    // Reversed, these points are exactly those of `square`, so equal meshes show the orientation
    // step.
    const auto clockwise = triangulateSimplePolygon({polygon({{0, 10}, {10, 10}, {10, 0}, {0, 0}})}, 1);
    EXPECT_EQ(clockwise, mesh);

    // Half the width of 2 is a distance of 1, so the factor limit of 4 allows x up to 104.
    const auto sharp = triangulateSimplePolygon({polygon({{0, 0}, {100, 0}, {0, 5}})}, 2);
    ASSERT_FALSE(sharp.empty());
    for (const auto& v : sharp) // the sharp corner's fringe moves at most 4 times the distance
        EXPECT_LE(v.x, 100 + 4.0f + 1e-3f);

    // A negative width must act as 0: both rings then lie on the outline itself and the fringe has
    // no area.
    const auto zero = triangulateSimplePolygon({square(0, 0, 10)}, 0);
    EXPECT_EQ(triangulateSimplePolygon({square(0, 0, 10)}, -3), zero);
    for (size_t i = 6; i < zero.size(); ++i)
        EXPECT_TRUE((zero[i].x == 0 || zero[i].x == 10) && (zero[i].y == 0 || zero[i].y == 10));
}

TEST(AffineTest, InverseAndTransformedBounds)
{
    struct Case
    {
        const char* name;
        Affine given;
        Affine inverse;
    };
    // Determinants of 0 and NaN fall back to the identity, the default `Affine`.
    const Case cases[] = {
        {"translation", {1, 0, 0, 1, 5, 7}, {1, 0, 0, 1, -5, -7}},
        {"scale by zero", {0, 0, 0, 1, 5, 7}, {}},
        {"NaN", {std::nanf(""), 0, 0, 1, 0, 0}, {}},
        {"scale and shift", {2, 0, 0, 4, 2, 4}, {0.5f, 0, 0, 0.25f, -1, -1}},
        {"rotation", {0, 1, -1, 0, 0, 0}, {0, -1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(invertAffine(c.given), c.inverse);
    }
    // Here x' = -y and y' = x, so the 2 x 1 rectangle becomes 1 wide and 2 high, starting at x =
    // -1.
    EXPECT_EQ(minOfTransformedRect({0, 1, -1, 0, 0, 0}, {0, 0, 2, 1}), (Rectangle{-1, 0, 1, 2}));
    // The mirrored y runs from 0 down to -3, so the minimum comes from the far side of the
    // rectangle.
    EXPECT_EQ(minOfTransformedRect({2, 0, 0, -1, 1, 1}, {1, 1, 2, 3}), (Rectangle{3, -3, 4, 3}));
}
} // namespace
} // namespace kesp::GPUWidgets
