/*
 * Builds paths as lists of straight-edged contours, cuts them into dashes and turns strokes into
 * fillable outlines. Curves are flattened as they are added, with as many segments as the path's
 * tolerance asks for, so dashing and stroking deal only with points. Dashing has to come before
 * stroking: it produces open contours, which the stroker then caps one by one. A stroke's outline
 * is a heap of overlapping closed pieces, wound in one direction so that a nonzero fill merges
 * them. Arithmetic is done in double and rounded to float when points are stored.
 */
#include "kesp/svg/gpuwidgets/path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kesp::GPUWidgets
{
namespace
{
constexpr float minTolerance = 0.000001f;
constexpr double epsilon = 0.000001;
constexpr double pi = std::numbers::pi;

// max(tolerance, minimum), also for a NaN tolerance.
float usableTolerance(float tolerance)
{
    return tolerance > minTolerance ? tolerance : minTolerance;
}

double length(double x, double y)
{
    return std::sqrt(x * x + y * y);
}

double distance(Point p, Point q)
{
    return length(double(q.x) - p.x, double(q.y) - p.y);
}

Point lerp(Point p, Point q, double t)
{
    return {float(p.x + (double(q.x) - p.x) * t), float(p.y + (double(q.y) - p.y) * t)};
}

// Segments of an arc of `radius` whose chords stay within `tolerance`, for a sweep of `sweep` radians.
int32_t arcSegments(double sweep, double tolerance, double radius, int32_t low, int32_t high)
{
    // A tolerance as large as the radius accepts any chord, and returning here keeps the argument
    // of acos above 0.
    if (tolerance >= radius)
        return low;
    // A chord spanning the angle 2a strays from the arc by radius * (1 - cos a), so a = acos(1 -
    // tolerance / radius) is the largest half angle allowed. For radius 10, tolerance 0.05 and a
    // full circle, a is about 0.100 and 31.4 rounds up to 32 segments.
    return clampedCount(std::ceil(sweep / (2 * std::acos(1 - tolerance / radius))), low, high);
}
} // namespace

// Converting a double that doesn't fit an int32_t is undefined, so both bounds are tested before
// the cast. NaN gives `low` and infinity gives `high`. The fraction is cut off, which is why
// callers that need enough segments pass a ceiling.
int32_t clampedCount(double value, int32_t low, int32_t high)
{
    if (std::isnan(value) || value <= low)
        return low;
    if (value >= high)
        return high;
    return int32_t(value);
}

// ---- Building ----

Path::Path(float tolerance) : tolerance(usableTolerance(tolerance)) {}

// Starts a contour at the current point when there is none, so a line or curve may come without a
// preceding move. Otherwise drawing extends the last contour, even a closed one. The reference is
// valid only until another contour is added.
Contour& Path::currentContour()
{
    if (contours.empty())
        contours.push_back(Contour{{currentPoint}, false});
    return contours.back();
}

void Path::moveTo(Point p)
{
    contours.push_back(Contour{{p}, false});
    currentPoint = p;
}

void Path::lineTo(Point p)
{
    currentContour().points.push_back(p);
    currentPoint = p;
}

void Path::cubicTo(Point c1, Point c2, Point p)
{
    // Copied first, because the curve needs its starting point, which isn't added again below.
    const Point p0 = currentPoint;
    const double d1 = length(double(p0.x) - 2.0 * c1.x + c2.x, double(p0.y) - 2.0 * c1.y + c2.y);
    const double d2 = length(double(c1.x) - 2.0 * c2.x + p.x, double(c1.y) - 2.0 * c2.y + p.y);
    // The second derivative of the cubic is at most 6 * max(d1, d2), and n equal steps stray from
    // the curve by at most an eighth of that over n squared. For (0, 0), (0, 10), (10, 10), (10,
    // 0) both lengths are 14.14; with tolerance 0.05 the root is 14.6, so n is 15. Evenly spaced
    // points on a line give 0, which is raised to 1.
    const int32_t n =
        clampedCount(std::ceil(std::sqrt(std::max(d1, d2) * 6 / (double(tolerance) * 8))), 1, 512);
    auto& points = currentContour().points;
    for (int32_t i = 1; i <= n; ++i)
    {
        const double t = double(i) / n;
        const Point a = lerp(p0, c1, t), b = lerp(c1, c2, t), c = lerp(c2, p, t);
        const Point d = lerp(a, b, t), e = lerp(b, c, t);
        // The last point is taken as given, so rounding can't shift the end of the curve away from
        // the start of the next segment.
        points.push_back(i == n ? p : lerp(d, e, t));
    }
    currentPoint = p;
}

void Path::addRect(const Rectangle& r)
{
    contours.push_back(Contour{
        {{r.x, r.y}, {r.x + r.width, r.y}, {r.x + r.width, r.y + r.height}, {r.x, r.y + r.height}}, true});
    currentPoint = {r.x, r.y};
}

void Path::addRoundedRect(const Rectangle& rect, float radius)
{
    // Limited to half the shorter side so that opposite corners don't overlap: a 20 by 10
    // rectangle with radius 8 gets 5.
    const float r = std::min(std::min(rect.width, rect.height) * 0.5f, radius);
    if (r <= 0)
    {
        addRect(rect);
        return;
    }
    const int32_t n = arcSegments(pi / 2, tolerance, r, 1, 512);
    const double x = rect.x, y = rect.y, w = rect.width, h = rect.height;
    // Centres and starting angles in drawing order. With y pointing down, the first corner runs
    // from (x, y + r) to (x + r, y), and each later one starts where the straight side before it
    // ends.
    const struct
    {
        double cx, cy, base;
    } corners[] = {{x + r, y + r, pi},
                   {x + w - r, y + r, 3 * pi / 2},
                   {x + w - r, y + h - r, 0},
                   {x + r, y + h - r, pi / 2}};
    Contour contour{{}, true};
    contour.points.reserve(size_t(4 * (n + 1)));
    // The inclusive bound adds both ends of each quarter, n + 1 points, and the straight sides
    // arise between consecutive corners.
    for (const auto& corner : corners)
        for (int32_t i = 0; i <= n; ++i)
        {
            const double angle = corner.base + (double(i) / n) * (pi / 2);
            contour.points.push_back(
                {float(corner.cx + r * std::cos(angle)), float(corner.cy + r * std::sin(angle))});
        }
    contours.push_back(std::move(contour));
    currentPoint = {rect.x, rect.y + r};
}

void Path::addEllipse(const Rectangle& rect)
{
    const double rx = rect.width / 2.0, ry = rect.height / 2.0;
    const double cx = rect.x + rx, cy = rect.y + ry;
    // The larger radius decides the count for both axes.
    const int32_t n = arcSegments(2 * pi, tolerance, std::max(rx, ry), 1, 512);
    // Enlarged so the polygon lies half inside and half outside the ellipse rather than wholly inside.
    const double k = 1 + (1 - std::cos(pi / n)) / 2;
    Contour contour{{}, true};
    contour.points.reserve(size_t(n));
    // Stops before a full turn, since the closed flag supplies the last side.
    for (int32_t i = 0; i < n; ++i)
    {
        const double angle = (double(i) / n) * 2 * pi;
        contour.points.push_back(
            {float(cx + std::cos(angle) * k * rx), float(cy + std::sin(angle) * k * ry)});
    }
    contours.push_back(std::move(contour));
    currentPoint = {float(cx + rx), float(cy)};
}

Contour& Path::addContour(const Contour& contour)
{
    contours.push_back(contour);
    return contours.back();
}

// Moves points that are already flattened and leaves the tolerance as it was. Enlarging by 10 also
// enlarges the flattening error by 10, so scale before adding curves when that matters.
Path Path::transformed(const Affine& affine) const
{
    Path result = *this;
    for (auto& contour : result.contours)
        for (auto& p : contour.points)
            p = affine.apply(p);
    result.currentPoint = affine.apply(currentPoint);
    return result;
}

// ---- Dashing ----

namespace
{
// The length of a contour's edges, the closing edge included when it is closed.
double contourLength(const Contour& contour)
{
    const auto& p = contour.points;
    double total = 0;
    for (size_t i = 1; i < p.size(); ++i)
        total += distance(p[i - 1], p[i]);
    // Needs at least one point; dashPath calls this only for contours with two or more.
    if (contour.closed)
        total += distance(p.back(), p.front());
    return total;
}

// Walks along a contour and writes the parts under a dash to `out`. The number of intervals must
// be even, so that even indices are dashes and odd ones gaps even after wrapping around. `start`
// is called once per contour and `segment` for its edges in order. `advances` isn't reset in
// between, so the limit covers the whole path.
struct DashWalk
{
    const std::vector<double>& intervals;
    Path& out;
    size_t index = 0;
    bool on = true;
    bool drawing = false;
    double remaining = 0;
    double advances = 0; // intervals consumed; the walk stops past `maxDashes`

    bool exhausted() const { return advances > maxDashes; }

    void start(double offset, double total)
    {
        const size_t m = intervals.size();
        double phase = std::fmod(offset, total);
        // fmod keeps the sign of the offset. With intervals 4 and 2, an offset of -1 becomes 5,
        // which is 1 into the gap and leaves 1 of it to go.
        if (phase < 0)
            phase += total;
        index = 0;
        on = true;
        // Rounding may leave the phase at the total: one pass over the pattern is enough.
        for (size_t tries = 0; phase >= intervals[index] && tries < 2 * m; ++tries)
        {
            phase -= intervals[index];
            index = (index + 1) % m;
            on = index % 2 == 0;
        }
        remaining = std::max(intervals[index] - phase, 0.0);
        drawing = false;
    }

    void segment(Point p, Point q)
    {
        const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
        const double squared = dx * dx + dy * dy;
        const double l = std::sqrt(squared);
        // Written so that NaN is rejected too. A skipped edge uses up none of the pattern.
        if (!(squared > 0) || l < epsilon)
            return;
        double t0 = 0;
        // The limit also ends the walk when intervals are too short for t0 to move at all.
        while (!exhausted())
        {
            const double step = std::min(l - t0, remaining);
            const double t1 = t0 + step;
            if (on)
            {
                // `drawing` survives from one edge to the next, so a dash that turns a corner
                // stays one contour and gets a join there.
                if (!drawing)
                    out.moveTo(lerp(p, q, t0 / l));
                out.lineTo(lerp(p, q, t1 / l));
                drawing = true;
            }
            remaining -= step;
            // Done before the return, so a dash that ends exactly at a corner isn't continued. On
            // an edge of length 10 with intervals 4 and 2, the second dash covers 6 to 10 and the
            // next edge begins in the gap.
            if (remaining <= 0)
                advance();
            if (!(l > t1))
                return;
            t0 = t1;
        }
    }

    void advance()
    {
        const size_t m = intervals.size();
        // Zero-length intervals are passed over, so a zero-length dash draws nothing. With 3 and 0
        // the walk lands on the dash again and begins a new contour where the last one ended.
        for (size_t tries = 0; tries < m; ++tries)
        {
            index = (index + 1) % m;
            if (intervals[index] > 0)
                break;
        }
        remaining = intervals[index];
        on = index % 2 == 0;
        drawing = false;
        advances += 1;
    }
};
} // namespace

Path dashPath(const Path& path, const DashPattern& pattern)
{
    const auto& given = pattern.intervals;
    double sum = 0;
    // An empty, negative, non-finite or all-zero pattern, or a non-finite offset, leaves the path
    // undashed.
    bool usable = !given.empty() && !path.contours.empty() && std::isfinite(pattern.offset);
    for (float v : given)
    {
        usable = usable && v >= 0 && std::isfinite(v);
        sum += v;
    }
    if (!usable || !(sum > 0))
        return path;

    // An odd pattern is repeated once, so {5, 2, 1} becomes {5, 2, 1, 5, 2, 1} and dashes and gaps
    // swap roles in the second half.
    std::vector<double> intervals(given.begin(), given.end());
    if (intervals.size() % 2 == 1)
        intervals.insert(intervals.end(), given.begin(), given.end());
    double total = 0;
    for (double v : intervals)
        total += v;

    // A pattern far finer than the path would make millions of dashes (or, at 1e-30, walk for ever):
    // such a path is drawn undashed.
    double estimate = 0;
    // Counts intervals, gaps included: a length of 100 with {4, 2} gives 100 / 6 * 2, about 33.
    for (const auto& contour : path.contours)
        if (contour.points.size() >= 2)
            estimate += contourLength(contour) / total * double(intervals.size());
    if (!std::isfinite(estimate) || estimate > maxDashes)
        return path;

    Path out(path.tolerance);
    DashWalk walk{intervals, out};
    for (const auto& contour : path.contours)
    {
        const auto& p = contour.points;
        if (p.size() < 2)
            continue;
        // The pattern starts afresh on each contour. A closed contour yields open dashes, and
        // those meeting at its start aren't merged.
        walk.start(pattern.offset, total);
        for (size_t i = 1; i < p.size() && !walk.exhausted(); ++i)
            walk.segment(p[i - 1], p[i]);
        if (contour.closed && !walk.exhausted())
            walk.segment(p.back(), p.front());
    }
    return out;
}

// ---- Stroking ----

namespace
{
// Covers a stroke with simple convex pieces: a quad per edge, a wedge or disc per corner, and caps
// at open ends. They may overlap freely because `emit` gives them one winding direction; an
// even-odd fill would punch holes where they overlap. `piece` is shared scratch space, so a method
// must finish filling and emitting it before calling another that uses it.
struct Stroker
{
    Path& out;
    double hw;
    double tolerance;
    const StrokeStyle& style;
    int32_t discSegments = 4;
    double discRadius = 0;
    std::vector<Point> piece; // reused for every piece of the call

    void emit()
    {
        const size_t k = piece.size();
        if (k < 3)
            return;
        // Twice the signed area. Pieces with a positive sum are written backwards, so each emitted
        // contour has a negative one: the unit square (0, 0), (1, 0), (1, 1), (0, 1) sums to 2 and
        // is reversed.
        double s = 0;
        for (size_t i = 0; i < k; ++i)
        {
            const Point a = piece[i], b = piece[(i + 1) % k];
            s += double(a.x) * b.y - double(b.x) * a.y;
        }
        // Also drops pieces with non-finite corners, which would poison the whole fill.
        if (!(std::abs(s / 2) > epsilon))
            return;
        if (s < 0)
        {
            out.moveTo(piece[0]);
            for (size_t i = 1; i < k; ++i)
                out.lineTo(piece[i]);
        }
        else
        {
            out.moveTo(piece[k - 1]);
            for (size_t i = k - 1; i-- > 0;)
                out.lineTo(piece[i]);
        }
        out.contours.back().closed = true;
    }

    void disc(Point c)
    {
        piece.clear();
        for (int32_t k = 0; k < discSegments; ++k)
        {
            const double angle = 2 * pi * k / discSegments;
            piece.push_back(
                {float(c.x + discRadius * std::cos(angle)), float(c.y + discRadius * std::sin(angle))});
        }
        emit();
    }

    void segment(Point p, Point q)
    {
        const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
        const double l = length(dx, dy);
        if (!(l >= epsilon))
            return;
        // The edge direction turned by 90 degrees and scaled to half the width. From (0, 0) to
        // (10, 0) with hw = 1 the quad spans y from -1 to 1.
        const double nx = hw * -dy / l, ny = hw * dx / l;
        piece.assign({{float(p.x + nx), float(p.y + ny)},
                      {float(q.x + nx), float(q.y + ny)},
                      {float(q.x - nx), float(q.y - ny)},
                      {float(p.x - nx), float(p.y - ny)}});
        emit();
    }

    void join(Point before, Point u, Point after)
    {
        const double d1x = double(u.x) - before.x, d1y = double(u.y) - before.y;
        const double d2x = double(after.x) - u.x, d2y = double(after.y) - u.y;
        const double l1 = length(d1x, d1y), l2 = length(d2x, d2y);
        if (l1 < epsilon || l2 < epsilon)
            return;
        const double wx = d1x / l1, wy = d1y / l1, vx = d2x / l2, vy = d2y / l2;
        LineJoin kind = style.join;
        // The outer gap of a shallow corner is below the tolerance: a bevel looks the same.
        if (tolerance > hw * (1 - std::sqrt(std::max(0.0, (1 + wx * vx + wy * vy) / 2))))
            kind = LineJoin::bevel;
        if (kind == LineJoin::round)
        {
            disc(u);
            return;
        }
        // Picks the outer side, where the two quads leave a gap. Heading along (1, 0) and then (0,
        // 1), the cross product is 1 and k is -1, so a - u is (0, -hw) and b - u is (hw, 0).
        const double k = wx * vy - wy * vx > 0 ? -1 : 1;
        const double ax = hw * k * -wy, ay = hw * k * wx; // a - u
        const double bx = hw * k * -vy, by = hw * k * vx; // b - u
        piece.clear();
        piece.push_back(u);
        piece.push_back({float(u.x + ax), float(u.y + ay)});
        if (kind == LineJoin::miter)
        {
            const double sx = ax + bx, sy = ay + by;
            const double squared = sx * sx + sy * sy;
            // At a full reversal a and b cancel and there is no tip, so the join stays a bevel.
            if (squared >= epsilon)
            {
                // Scales a + b to the point where the outer edges meet. For a right angle squared
                // is 2 * hw * hw, so mt is 1 and the tip lies 1.41 * hw from the corner. A tip
                // beyond the miter limit is left out, which makes the join a bevel.
                const double mt = 2 * hw * hw / squared;
                if (std::sqrt(squared) * mt <= hw * style.miterLimit)
                    piece.push_back({float(u.x + sx * mt), float(u.y + sy * mt)});
            }
        }
        piece.push_back({float(u.x + bx), float(u.y + by)});
        emit();
    }

    void cap(Point end, Point neighbour)
    {
        // A whole disc: the half that lies over the edge's quad is absorbed by the fill.
        if (style.cap == LineCap::round)
            disc(end);
        if (style.cap != LineCap::square)
            return;
        // Points from the neighbour outwards, so the square extends past the end by half the
        // width.
        const double dx = double(end.x) - neighbour.x, dy = double(end.y) - neighbour.y;
        const double l = length(dx, dy);
        if (!(l >= epsilon))
            return;
        const double gx = hw * dx / l, gy = hw * dy / l, fx = hw * -dy / l, fy = hw * dx / l;
        piece.assign({{float(end.x + fx), float(end.y + fy)},
                      {float(end.x + fx + gx), float(end.y + fy + gy)},
                      {float(end.x - fx + gx), float(end.y - fy + gy)},
                      {float(end.x - fx), float(end.y - fy)}});
        emit();
    }

    void contour(const Contour& contour)
    {
        std::vector<Point> p;
        p.reserve(contour.points.size());
        // Repeated points have no direction and would spoil the joins. For a closed contour the
        // loop further down also drops a last point that returns to the first.
        for (const Point& q : contour.points)
            if (p.empty() || !(distance(p.back(), q) < epsilon))
                p.push_back(q);
        if (contour.closed)
            while (p.size() > 1 && distance(p.back(), p.front()) < epsilon)
                p.pop_back();
        const size_t count = p.size();
        if (count == 0)
            return;
        // A lone open point becomes a dot with round caps or an axis-aligned square with square
        // ones, as it has no direction. Butt caps and closed points draw nothing.
        if (count == 1)
        {
            if (contour.closed)
                return;
            if (style.cap == LineCap::round)
                disc(p[0]);
            else if (style.cap == LineCap::square)
            {
                const float h = float(hw);
                piece.assign({{p[0].x - h, p[0].y - h},
                              {p[0].x + h, p[0].y - h},
                              {p[0].x + h, p[0].y + h},
                              {p[0].x - h, p[0].y + h}});
                emit();
            }
            return;
        }
        const size_t segments = contour.closed ? count : count - 1;
        for (size_t i = 0; i < segments; ++i)
            segment(p[i], p[(i + 1) % count]);
        // A closed contour has a join at each point, an open one only at its inner points; the two
        // ends get caps instead.
        const size_t first = contour.closed ? 0 : 1, last = contour.closed ? count : count - 1;
        for (size_t j = first; j < last; ++j)
            join(p[(j + count - 1) % count], p[j], p[(j + 1) % count]);
        if (!contour.closed)
        {
            cap(p[0], p[1]);
            cap(p[count - 1], p[count - 2]);
        }
    }
};
} // namespace

Path strokePath(const Path& path, const StrokeStyle& style)
{
    Path out;
    // Also catches a NaN width. The result is then an empty path.
    if (!(style.width > 0) || path.contours.empty())
        return out;
    out.tolerance = usableTolerance(path.tolerance);
    Stroker stroker{out, style.width / 2.0, double(path.tolerance), style, 4, 0, {}};
    // Half of the full-circle count in arcSegments' terms cancels to pi over the half angle: for
    // hw = 5 and tolerance 0.05 that is 22.2, so 23 segments.
    stroker.discSegments =
        stroker.tolerance >= stroker.hw
            ? 4
            : clampedCount(std::ceil(pi / std::acos(1 - stroker.tolerance / stroker.hw)), 4, 256);
    // Slightly enlarged, as in addEllipse, so that the polygon's error is split between inside and
    // outside.
    stroker.discRadius = stroker.hw * (1 + (1 - std::cos(pi / stroker.discSegments)) / 2);
    for (const auto& contour : path.contours)
        stroker.contour(contour);
    return out;
}
} // namespace kesp::GPUWidgets
