// Path geometry of the vector-graphics stack: polygonal contours in float coordinates. Curves, rounded
// corners and ellipses are flattened to the path's tolerance as they are added; dashing and stroking turn
// a path into new paths (a stroke is a set of small closed pieces, all wound the same way, so filling it
// with the non-zero rule paints their union). Plain processor code, used on the drawing thread.
//
//   kesp::GPUWidgets::Path path;
//   path.moveTo({0, 0});
//   path.cubicTo({10, 0}, {10, 10}, {0, 10});          // flattened into at most 512 lines
//   auto dashed = kesp::GPUWidgets::dashPath(path, {{4, 2}, 0});
//   auto outline = kesp::GPUWidgets::strokePath(dashed, {2, LineCap::round, LineJoin::miter, 4});
#pragma once

#include "kesp/core/geometry.h"

#include <cstdint>
#include <vector>

namespace kesp::GPUWidgets
{
using Point = Geometry::Point<float>;
using Geometry::Rectangle;

struct Contour
{
    std::vector<Point> points;
    bool closed = false; // an edge joins the last point back to the first
};

// Maps (x, y) to (a·x + c·y + e, b·x + d·y + f).
struct Affine
{
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
    friend bool operator==(const Affine&, const Affine&) = default;
};

class Path
{
public:
    Path() = default;
    // Stores max(tolerance, 0.000001); NaN stores that minimum too.
    explicit Path(float tolerance);

    // The last contour; a path without contours first gets an open one holding `currentPoint`.
    Contour& currentContour();
    void moveTo(Point p);
    void lineTo(Point p);
    // A cubic Bézier from `currentPoint`, flattened into 1 to 512 lines.
    void cubicTo(Point c1, Point c2, Point p);
    void addRect(const Rectangle& rect);
    // Corner arcs of 1 to 512 segments each; a radius of 0 or less adds a plain rectangle.
    void addRoundedRect(const Rectangle& rect, float radius);
    // A polygon of 1 to 512 points, half inside and half outside the true ellipse.
    void addEllipse(const Rectangle& rect);
    // Appends a copy and returns it; `currentPoint` stays.
    Contour& addContour(const Contour& contour);
    Path transformed(const Affine& affine) const;

    std::vector<Contour> contours;
    Point currentPoint;
    float tolerance = 0.05f; // the largest distance allowed between a curve and its chords
};

enum class LineCap : uint32_t
{
    butt = 0,
    round = 1,
    square = 2,
};

enum class LineJoin : uint32_t
{
    miter = 0,
    round = 1,
    bevel = 2,
};

struct StrokeStyle
{
    float width = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    float miterLimit = 4;
};

struct DashPattern
{
    std::vector<float> intervals; // dash, gap, dash, gap, ...; an odd list repeats once
    float offset = 0;             // the distance into the pattern at which every contour starts
};

// The "on" pieces of the contours as open contours; dashes follow corners. An unusable pattern (empty, a
// negative or non-finite value, a sum of 0 or less) or one that would make more than `maxDashes` dashes
// gives back an unchanged copy, drawn undashed.
Path dashPath(const Path& path, const DashPattern& pattern);
constexpr double maxDashes = 100000;

// The stroke as closed pieces with a negative shoelace sum (one quadrilateral per segment, a wedge or
// disc per join, a rectangle or disc per cap). Width 0 or less gives an empty path of tolerance 0.05.
Path strokePath(const Path& path, const StrokeStyle& style);

// A count computed from a double, clamped to [low, high] before conversion; NaN gives `low`.
int32_t clampedCount(double value, int32_t low, int32_t high);
} // namespace kesp::GPUWidgets
