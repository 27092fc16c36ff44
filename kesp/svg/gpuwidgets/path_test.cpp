// Path building, dashing and stroking: hand-computed shapes, hostile input that must finish, and strokes
// filled by Cairo against Cairo's own stroker.
#include "kesp/svg/gpuwidgets/cairo_reference_testing.h"
#include "kesp/svg/gpuwidgets/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace kesp::GPUWidgets
{
namespace
{
using Testing::compareWithReference;
using Testing::fillWithCairo;
using Testing::Placement;
using Testing::strokeWithCairo;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

Path line(Point a, Point b)
{
    Path path;
    path.moveTo(a);
    path.lineTo(b);
    return path;
}

// The x extent of each output contour of a dashed horizontal line.
std::vector<std::pair<float, float>> spans(const Path& path)
{
    // Reads the first and last point of each contour, so it needs contours with at least one point
    // and suits dashes that do not bend.
    std::vector<std::pair<float, float>> result;
    for (const auto& contour : path.contours)
        result.push_back({contour.points.front().x, contour.points.back().x});
    return result;
}

// Twice the signed area, closing edge included, so the sign tells which way the contour runs.
double shoelace(const Contour& contour)
{
    double s = 0;
    const auto& p = contour.points;
    for (size_t i = 0; i < p.size(); ++i)
        s += double(p[i].x) * p[(i + 1) % p.size()].y - double(p[(i + 1) % p.size()].x) * p[i].y;
    return s;
}

// Holds each stroke piece to one direction: under the non-zero rule overlapping pieces that turn
// the same way add up, while opposite ones would cancel and leave holes. A piece without area
// fails too, as its sum is 0.
void expectClosedAndNegative(const Path& stroke)
{
    for (size_t i = 0; i < stroke.contours.size(); ++i)
    {
        EXPECT_TRUE(stroke.contours[i].closed) << "piece " << i;
        EXPECT_LT(shoelace(stroke.contours[i]), 0) << "piece " << i;
    }
}

TEST(PathTest, BuildingKeepsCurrentPointAndTolerance)
{
    // Negative and NaN tolerances both end at 0.000001, not at the default of 0.05.
    Path path(-3);
    EXPECT_FLOAT_EQ(path.tolerance, 0.000001f);
    EXPECT_EQ(Path(nan).tolerance, 0.000001f);
    EXPECT_FLOAT_EQ(Path().tolerance, 0.05f);

    path.lineTo({5, 6}); // no contour yet: one starts at the current point
    ASSERT_EQ(path.contours.size(), 1u);
    EXPECT_EQ(path.contours[0].points, (std::vector<Point>{{0, 0}, {5, 6}}));
    // x 1, y 2, width 3 and height 4 give corners from (1, 2) to (4, 6), and the current point
    // moves to the first of them.
    path.addRect({1, 2, 3, 4});
    EXPECT_EQ(path.currentPoint, (Point{1, 2}));
    EXPECT_EQ(path.contours[1].points, (std::vector<Point>{{1, 2}, {4, 2}, {4, 6}, {1, 6}}));
    EXPECT_TRUE(path.contours[1].closed);
    // Adding a finished contour leaves the current point where the rectangle put it.
    path.addContour(Contour{{{9, 9}}, true});
    EXPECT_EQ(path.currentPoint, (Point{1, 2}));
}

// Counts the points each curve appends, and requires the last one to be exactly the given end even
// when a control point is infinite or NaN.
TEST(PathTest, CubicsFlattenWithinTheirBounds)
{
    struct Case
    {
        const char* name;
        Point c1, c2, end;
        size_t points; // appended after the start point
    };
    // Control points on the line need one segment. The huge and the infinite curve both stop at
    // 512 points, while a NaN control point leaves a single straight step to the end.
    const Case cases[] = {
        {"straight control polygon", {1, 0}, {2, 0}, {3, 0}, 1},
        {"huge", {1e6f, 0}, {-1e6f, 1e6f}, {0, 0}, 512},
        {"infinite control point", {inf, 0}, {0, 0}, {1, 1}, 512},
        {"NaN control point", {nan, 0}, {0, 0}, {1, 1}, 1},
        {"quarter circle", {5.5228f, 0}, {10, 4.4772f}, {10, 10}, 9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Path path;
        path.moveTo({0, 0});
        path.cubicTo(c.c1, c.c2, c.end);
        ASSERT_EQ(path.contours[0].points.size(), c.points + 1);
        EXPECT_EQ(path.contours[0].points.back(), c.end);
        EXPECT_EQ(path.currentPoint, c.end);
    }
}

TEST(PathTest, RoundedRectanglesAndEllipsesFlattenToTheirShapes)
{
    Path path;
    path.addRoundedRect({0, 0, 10, 4}, 100); // radius held to half the shorter side
    const auto& rounded = path.contours[0].points;
    ASSERT_EQ(rounded.size() % 4, 0u);
    // Half of the shorter side is 2, so the outline starts at (0, 2), the middle of the left edge.
    EXPECT_NEAR(rounded.front().x, 0, 1e-5);
    EXPECT_NEAR(rounded.front().y, 2, 1e-5);
    EXPECT_EQ(path.currentPoint, (Point{0, 2}));
    for (const Point& p : rounded)
        EXPECT_TRUE(p.x >= -1e-5 && p.x <= 10 + 1e-5 && p.y >= -1e-5 && p.y <= 4 + 1e-5);

    path.addRoundedRect({1, 1, 2, 2}, 0);
    EXPECT_EQ(path.contours[1].points.size(), 4u);

    path.addEllipse({0, 0, 0.08f, 0.04f}); // larger radius below the tolerance
    EXPECT_EQ(path.contours[2].points.size(), 1u);

    // Centred on the origin with radius 10, so a point's distance from the circle is its length
    // minus 10.
    path.addEllipse({-10, -10, 20, 20});
    const auto& circle = path.contours[3].points;
    EXPECT_GT(circle.size(), 20u);
    double inside = 0, outside = 0;
    for (size_t i = 0; i < circle.size(); ++i)
    {
        // A chord lies deepest inside the circle at its midpoint, and its ends are its furthest
        // points out, so vertices and midpoints are enough to measure both errors.
        const Point mid{(circle[i].x + circle[(i + 1) % circle.size()].x) / 2,
                        (circle[i].y + circle[(i + 1) % circle.size()].y) / 2};
        outside = std::max(outside, std::hypot(double(circle[i].x), double(circle[i].y)) - 10);
        inside = std::max(inside, 10 - std::hypot(double(mid.x), double(mid.y)));
    }
    // Half inside, half outside: neither side strays more than half the tolerance.
    EXPECT_LE(outside, 0.026);
    EXPECT_LE(inside, 0.026);
    // A polygon with its points on the circle would measure about 0 here, so this shows that they
    // are pushed outwards.
    EXPECT_GT(outside, 0.01);
}

TEST(PathTest, TransformedMapsEveryPointAndKeepsTheShape)
{
    Path path(0.5f);
    path.addRect({0, 0, 2, 1});
    path.moveTo({3, 4});
    // All-zero factors collapse every point onto the translation (7, 8), yet contours, point
    // counts and closed flags must survive.
    const Path singular = path.transformed({0, 0, 0, 0, 7, 8});
    ASSERT_EQ(singular.contours.size(), 2u);
    EXPECT_TRUE(singular.contours[0].closed);
    EXPECT_FALSE(singular.contours[1].closed);
    EXPECT_EQ(singular.contours[0].points, (std::vector<Point>(4, Point{7, 8})));
    EXPECT_EQ(singular.currentPoint, (Point{7, 8}));
    EXPECT_EQ(singular.tolerance, 0.5f);
    // The third corner (2, 1) maps to x = -1 + 1 = 0 and y = 2.
    EXPECT_EQ(path.transformed({0, 1, -1, 0, 1, 0}).contours[0].points[2], (Point{0, 2}));
}

TEST(DashTest, PatternsCutLinesIntoDashes)
{
    struct Case
    {
        const char* name;
        DashPattern pattern;
        float length;
        std::vector<std::pair<float, float>> dashes;
    };
    // The odd list acts as 1, 2, 3, 1, 2, 3, so dash and gap swap roles on the second pass and the
    // period is 12. Offset -1 starts at 7 of 8, with 1 unit of gap left before the dash from 1 to
    // 5. Offset 2 leaves 2 units of the first dash. As a float 1e30 is an even whole number, so
    // with period 2 it wraps to the start of the dash.
    const Case cases[] = {
        {"single interval repeats as dash and gap", {{4}, 0}, 20, {{0, 4}, {8, 12}, {16, 20}}},
        {"odd list repeats once", {{1, 2, 3}, 0}, 24, {{0, 1}, {3, 6}, {7, 9}, {12, 13}, {15, 18}, {19, 21}}},
        {"negative offset wraps into the gap", {{4, 4}, -1}, 14, {{1, 5}, {9, 13}}},
        {"offset into a dash", {{4, 4}, 2}, 10, {{0, 2}, {6, 10}}},
        {"zero dash never draws", {{0, 5, 3, 5}, 0}, 16, {{5, 8}}},
        {"huge offset still finishes", {{1, 1}, 1e30f}, 4, {{0, 1}, {2, 3}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Path dashed = dashPath(line({0, 0}, {c.length, 0}), c.pattern);
        EXPECT_EQ(spans(dashed), c.dashes);
        for (const auto& contour : dashed.contours)
            EXPECT_FALSE(contour.closed);
    }
}

TEST(DashTest, DashesBendAroundCornersOfAClosedSquare)
{
    Path square;
    square.addRect({0, 0, 10, 10});
    // The outline is 40 long and the period 20, so the dashes cover 0 to 15 and 20 to 35. The
    // first one ends 5 along the second side and must keep the corner (10, 0) as a point.
    const Path dashed = dashPath(square, {{15, 5}, 0});
    ASSERT_EQ(dashed.contours.size(), 2u);
    EXPECT_EQ(dashed.contours[0].points, (std::vector<Point>{{0, 0}, {10, 0}, {10, 5}}));
    // The closing edge is dashed too: the second dash runs down its first half.
    EXPECT_EQ(dashed.contours[1].points, (std::vector<Point>{{10, 10}, {0, 10}, {0, 5}}));
}

TEST(DashTest, UnusableOrRunawayPatternsLeaveThePathUndashed)
{
    struct Case
    {
        const char* name;
        DashPattern pattern;
        Path path;
    };
    Path broken = line({0, 0}, {10, 0});
    broken.lineTo({inf, 3});
    Path notANumber = line({0, 0}, {nan, 0});
    const Path plain = line({0, 0}, {10, 0});
    // An interval of 1e-30 over a length of 10 would need about 5e30 dashes. The path `broken` has
    // a finite first edge before its infinite one, and must still come back whole.
    const Case cases[] = {
        {"empty list", {{}, 0}, plain},
        {"negative interval", {{4, -1}, 0}, plain},
        {"all zero", {{0, 0}, 0}, plain},
        {"NaN interval", {{nan, 1}, 0}, plain},
        {"infinite interval", {{inf, 1}, 0}, plain},
        {"infinite offset", {{1, 1}, inf}, plain},
        {"NaN offset", {{1, 1}, nan}, plain},
        {"tiny intervals", {{1e-30f}, 0}, plain},
        {"infinite point", {{1, 1}, 0}, broken},
        {"NaN point", {{1, 1}, 0}, notANumber},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Path given = c.path;
        given.tolerance = 0.25f;
        const Path dashed = dashPath(given, c.pattern);
        // Counts are compared instead of coordinates, as a NaN point never equals itself.
        ASSERT_EQ(dashed.contours.size(), given.contours.size());
        EXPECT_EQ(dashed.contours[0].points.size(), given.contours[0].points.size());
        EXPECT_EQ(dashed.tolerance, 0.25f);
    }
    EXPECT_TRUE(dashPath(Path(), {{1, 1}, 0}).contours.empty());
}

TEST(DashTest, FineButBoundedPatternsStillDash)
{
    // A tiny dash next to a normal gap makes few dashes: the walk must finish, not stall on the tiny step.
    const Path tiny = dashPath(line({0, 0}, {10, 0}), {{1e-30f, 4}, 0});
    // The period is practically 4, so dashes start at 0, 4 and 8.
    EXPECT_EQ(tiny.contours.size(), 3u);
    // 50,000 dashes: under the cap, drawn.
    EXPECT_EQ(dashPath(line({0, 0}, {100, 0}), {{0.001f}, 0}).contours.size(), 50000u);
}

TEST(StrokeTest, WidthZeroOrNoContoursGivesAnEmptyPath)
{
    Path path(0.5f);
    path.addRect({0, 0, 4, 4});
    for (float width : {0.0f, -1.0f, nan})
    {
        const Path stroke = strokePath(path, {width, LineCap::round, LineJoin::round, 4});
        EXPECT_TRUE(stroke.contours.empty());
        // The empty result has the default tolerance, not the 0.5 of the input, which a real
        // stroke keeps below.
        EXPECT_FLOAT_EQ(stroke.tolerance, 0.05f);
    }
    EXPECT_EQ(strokePath(path, {2, LineCap::butt, LineJoin::miter, 4}).tolerance, 0.5f);
}

TEST(StrokeTest, OnePointContoursFollowTheCap)
{
    struct Case
    {
        LineCap cap;
        bool closed;
        size_t pieces;
        size_t points;
    };
    // A butt cap adds nothing to a lone point, and a closed contour has no ends to cap, so both
    // draw nothing.
    const Case cases[] = {
        {LineCap::butt, false, 0, 0},
        {LineCap::round, false, 1, 0}, // a disc: the count depends on the tolerance
        {LineCap::square, false, 1, 4},
        {LineCap::round, true, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.cap));
        Path path;
        // Floats near 5 are about 5e-7 apart, so 5.0000001f is 5 and the contour is one point
        // given twice.
        path.addContour(Contour{{{5, 5}, {5, 5.0000001f}}, c.closed});
        const Path stroke = strokePath(path, {4, c.cap, LineJoin::miter, 4});
        ASSERT_EQ(stroke.contours.size(), c.pieces);
        expectClosedAndNegative(stroke);
        if (c.pieces == 0)
            continue;
        const auto& p = stroke.contours[0].points;
        if (c.points)
        {
            EXPECT_EQ(p.size(), c.points);
        }
        float minX = 99, maxX = -99, minY = 99, maxY = -99;
        for (const Point& q : p)
        {
            minX = std::min(minX, q.x), maxX = std::max(maxX, q.x);
            minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
        }
        // A width of 4 reaches 2 from (5, 5) on each side, so 3 to 7; the 0.05 leaves room for the
        // flattened disc.
        EXPECT_NEAR(minX, 3, 0.05);
        EXPECT_NEAR(maxX, 7, 0.05);
        EXPECT_NEAR(minY, 3, 0.05);
        EXPECT_NEAR(maxY, 7, 0.05);
    }
}

TEST(StrokeTest, JoinsFollowTheMiterLimitAndTheTolerance)
{
    const double tenDegrees = 10 * std::numbers::pi / 180;
    struct Case
    {
        const char* name;
        Point turn;
        LineJoin join;
        size_t joinPoints; // 0 for no join piece
        Point tip;
    };
    // With half-width 1 the right angle's miter ends at (11, -1), and its ratio of 1.41 is under
    // the limit of 4. At 10 degrees the ratio is 1 / sin(5 degrees) = 11.5, so the tip is cut off.
    // The shallow round corner turns by 10 degrees, where an arc bulges 1 - cos(5 degrees) = 0.004
    // past its chord, well under the tolerance of 0.05.
    const Case cases[] = {
        {"right angle keeps its tip", {10, 10}, LineJoin::miter, 4, {11, -1}},
        {"10 degree corner becomes a bevel",
         {float(10 - 10 * std::cos(tenDegrees)), float(10 * std::sin(tenDegrees))},
         LineJoin::miter,
         3,
         {}},
        {"shallow round corner is bevelled under the tolerance",
         {float(10 + 10 * std::cos(tenDegrees)), float(10 * std::sin(tenDegrees))},
         LineJoin::round,
         3,
         {}},
        {"sharp round corner is a disc", {10, 10}, LineJoin::round, 0, {}},
        {"straight on is no join at all", {20, 0}, LineJoin::round, 0, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Path path;
        path.moveTo({0, 0});
        path.lineTo({10, 0});
        path.lineTo(c.turn);
        const Path stroke = strokePath(path, {2, LineCap::butt, c.join, 4});
        expectClosedAndNegative(stroke);
        ASSERT_GE(stroke.contours.size(), 2u);
        // The two segments come first and butt caps add no piece, so what is left over is joins.
        const size_t joins = stroke.contours.size() - 2;
        if (c.joinPoints == 0)
        {
            // Two cases set `joinPoints` to 0: the disc, whose points are counted here, and the
            // straight line, which has no join.
            if (joins == 1)
            {
                EXPECT_GT(stroke.contours[2].points.size(), 8u); // the disc
            }
            continue;
        }
        ASSERT_EQ(joins, 1u);
        const auto& piece = stroke.contours[2].points;
        ASSERT_EQ(piece.size(), c.joinPoints);
        if (c.joinPoints == 4)
        {
            // Searched by value, since the order of the points within the piece does not matter.
            EXPECT_NE(std::find(piece.begin(), piece.end(), c.tip), piece.end());
        }
    }
}

TEST(StrokeTest, SegmentsCapsAndJoinsComeInOrder)
{
    Path path;
    path.moveTo({0, 0});
    path.lineTo({10, 0});
    path.lineTo({10, 0}); // a repeated point is dropped
    path.lineTo({10, 10});
    // A square cap and a bevel join make each kind of piece appear: 0 and 1 are the segments, 2
    // the join, 3 and 4 the caps.
    const Path stroke = strokePath(path, {2, LineCap::square, LineJoin::bevel, 4});
    ASSERT_EQ(stroke.contours.size(), 5u); // two segments, one join, two caps
    expectClosedAndNegative(stroke);
    // The first piece is the first segment: (0, ±1) to (10, ±1).
    for (const Point& p : stroke.contours[0].points)
        EXPECT_TRUE((p.x == 0 || p.x == 10) && std::abs(p.y) == 1);
    // The start cap extends one half-width before (0, 0).
    for (const Point& p : stroke.contours[3].points)
        EXPECT_TRUE(p.x == 0 || p.x == -1);
}

// Reaching the end is the main check: infinite and NaN points, an infinite width and tiny dashes
// must not keep the code looping.
TEST(StrokeTest, HostileInputFinishes)
{
    Path path;
    path.moveTo({0, 0});
    path.lineTo({inf, 5});
    path.lineTo({nan, nan});
    path.lineTo({3, 3});
    path.addEllipse({0, 0, inf, 2});
    path.addRoundedRect({0, 0, nan, 2}, 1);
    for (const auto join : {LineJoin::miter, LineJoin::round, LineJoin::bevel})
    {
        const Path stroke = strokePath(dashPath(path, {{1e-30f}, 1e30f}), {inf, LineCap::round, join, 4});
        // Infinite coordinates may remain in the result, but NaN may not.
        for (const auto& contour : stroke.contours)
            for (const Point& p : contour.points)
                EXPECT_FALSE(std::isnan(p.x) || std::isnan(p.y));
        // The result is dropped; the call only has to return.
        strokePath(path, {1e-30f, LineCap::round, join, 4});
    }
}

// A zig-zag and a closed curve, stroked with every cap and join, filled by Cairo with the non-zero rule and
// compared with Cairo's own stroke of the same path.
TEST(StrokeTest, FilledStrokesMatchCairo)
{
    const Path zigzag = Testing::zigzag(), curve = Testing::closedCurve();

    for (const float scale : {1.0f, 2.0f})
        for (const Path* shape : {&zigzag, &curve})
            for (const auto cap : {LineCap::butt, LineCap::round, LineCap::square})
                for (const auto join : {LineJoin::miter, LineJoin::round, LineJoin::bevel})
                    for (const bool dashed : {false, true})
                    {
                        SCOPED_TRACE("scale " + std::to_string(scale) +
                                     (shape == &zigzag ? " zigzag" : " curve") + " cap " +
                                     std::to_string(int(cap)) + " join " + std::to_string(int(join)) +
                                     (dashed ? " dashed" : ""));
                        Path path = *shape;
                        // The tolerance is in path units, so dividing by the scale keeps it at
                        // 0.05 pixels at either size.
                        path.tolerance = 0.05f / scale;
                        const StrokeStyle style{4, cap, join, 4};
                        // Starting in a gap, and ending no dash within a half-width of a corner: there Cairo
                        // joins a closed contour's last dash to its first, and draws round joins as wedges
                        // where a full disc pokes out past a butt end.
                        const DashPattern dashes{dashed ? std::vector<float>{9, 5} : std::vector<float>{},
                                                 10};
                        // An empty interval list leaves the path undashed, so both settings take
                        // the same route.
                        const Path outline = strokePath(dashPath(path, dashes), style);
                        // Checked before filling, as the non-zero fill below relies on pieces that
                        // all turn the same way.
                        expectClosedAndNegative(outline);
                        const int w = int(56 * scale), h = int(40 * scale);
                        const auto ours = fillWithCairo(outline.contours, w, h, false, Placement{scale, {}});
                        // The reference gets the undashed path along with the pattern, so the
                        // comparison covers `dashPath` as well as `strokePath`.
                        const auto reference =
                            strokeWithCairo(path, style, dashes, w, h, Placement{scale, {}});
                        EXPECT_EQ(compareWithReference(ours, reference), std::nullopt);
                    }
}
} // namespace
} // namespace kesp::GPUWidgets
