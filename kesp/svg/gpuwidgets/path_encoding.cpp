/*
 * Prepares filled contours for the GPU by one of two independent routes, and maps rectangles and
 * transforms. The mask route finds the bounds, refuses what is not finite or too large, then
 * writes each non-horizontal edge as four floats in pixels from the rectangle's corner. The mesh
 * route cleans one polygon, rejects crossings, orients it, offsets it inwards and outwards, clips
 * the inner ring into triangles and joins both rings with a fading strip. If one of its steps
 * fails, the mesh comes back empty.
 */
#include "kesp/svg/gpuwidgets/path_encoding.h"

#include <algorithm>
#include <cmath>

namespace kesp::GPUWidgets
{
namespace
{
constexpr double epsilon = 0.000001;
// Integers a float holds exactly; the kernels read every per-path number back from a float.
constexpr double floatIntegers = 16777216.0;
} // namespace

// Clears the results first, so an instance can be encoded again and a refused path leaves no
// segments of the previous one.
EncodeOutcome EncodedPath::encode(const std::vector<Contour>& contours, int32_t fillRule)
{
    segments.clear();
    bounds = {};
    pixelWidth = pixelHeight = columns = rows = 0;
    entryEstimate = 0;
    // The negated comparison also turns away a NaN scale.
    if (contours.empty() || !(scale > 0))
        return EncodeOutcome::empty;

    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    bool finite = true;
    for (const auto& contour : contours)
        for (const Point& p : contour.points)
        {
            // std::min and std::max keep the running value when the new one is NaN, so the bounds
            // alone would hide a NaN point; the flag remembers it.
            finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
            minX = std::min(minX, double(p.x));
            minY = std::min(minY, double(p.y));
            maxX = std::max(maxX, double(p.x));
            maxY = std::max(maxY, double(p.y));
        }
    if (minX > maxX) // contours without points
        return EncodeOutcome::empty;
    const double s = scale;
    // One pixel of margin on each side: x from 10 to 20 at scale 1 gives origin 9 and width 20 + 1
    // - 9 = 12.
    const double originX = std::floor(minX * s) - 1, originY = std::floor(minY * s) - 1;
    const double width = std::ceil(maxX * s) + 1 - originX, height = std::ceil(maxY * s) + 1 - originY;
    // Computed in double so a huge or broken path is refused here instead of overflowing an int below.
    if (!finite || !std::isfinite(width) || !std::isfinite(height) || width > maxEncodedPixels ||
        height > maxEncodedPixels || std::abs(originX) > floatIntegers || std::abs(originY) > floatIntegers)
        return EncodeOutcome::tooLarge;

    pixelWidth = int32_t(width);
    pixelHeight = int32_t(height);
    columns = (pixelWidth + 15) / 16;
    rows = (pixelHeight + 15) / 16;
    bounds = {float(originX / s), float(originY / s), float(pixelWidth / s), float(pixelHeight / s)};

    for (const auto& contour : contours)
    {
        const auto& p = contour.points;
        if (p.size() < 2)
            continue;
        for (size_t i = 0; i < p.size(); ++i)
        {
            const Point a = p[i], b = p[(i + 1) % p.size()];
            const float y0 = float(a.y * s - originY), y1 = float(b.y * s - originY);
            if (y0 == y1)
                continue; // a horizontal edge cannot change coverage
            const float x0 = float(a.x * s - originX), x1 = float(b.x * s - originX);
            segments.insert(segments.end(), {x0, y0, x1, y1});
            // 0.0625 is 1/16, so `first` and the exclusive `last` are the tile rows the edge
            // spans, held to the grid.
            const int64_t first = std::max(int64_t(std::floor(std::min(y0, y1) * 0.0625)), int64_t(0));
            const int64_t last = std::min(int64_t(std::ceil(std::max(y0, y1) * 0.0625)), int64_t(rows));
            // An edge enters one tile per row plus at most one for each column border it crosses,
            // and no more than all tiles of its rows. From (1, 1) to (41, 41) with 3 columns that
            // is min(3 + ceil(2.5), 3 * 3) = 6.
            if (first < last)
                entryEstimate += std::min(last - first + int64_t(std::ceil(std::abs(x1 - x0) * 0.0625)),
                                          (last - first) * columns);
        }
    }
    if (segments.empty())
        return EncodeOutcome::empty;
    evenOdd = fillRule == 1 ? 1 : 0;
    return EncodeOutcome::encoded;
}

// ---- Mesh fast path ----

namespace
{
double cross(Point o, Point a, Point b)
{
    return (double(a.x) - o.x) * (double(b.y) - o.y) - (double(a.y) - o.y) * (double(b.x) - o.x);
}

// A cross product within the threshold gives 0, which zeroes the product in `isSimple`, so a mere
// touch is not a crossing.
int side(Point a, Point b, Point p)
{
    const double c = cross(a, b, p);
    return c > epsilon ? 1 : c < -epsilon ? -1 : 0;
}

// Compares each pair of edges that are not neighbours, 130,304 pairs for 512 points, so the caller
// limits n before calling.
bool isSimple(const std::vector<Point>& p)
{
    const size_t n = p.size();
    for (size_t i = 0; i < n; ++i)
    {
        const Point a = p[i], b = p[(i + 1) % n];
        for (size_t j = i + 2; j < n; ++j)
        {
            if (i == 0 && j == n - 1)
                continue; // adjacent through the closing point
            const Point c = p[j], d = p[(j + 1) % n];
            if (side(a, b, c) * side(a, b, d) == -1 && side(c, d, a) * side(c, d, b) == -1)
                return false;
        }
    }
    return true;
}

// The right-hand unit normal of p -> q, or (0, 0) for an edge shorter than epsilon.
std::array<double, 2> normal(Point p, Point q)
{
    const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
    const double l = std::sqrt(dx * dx + dy * dy);
    if (l < epsilon)
        return {0, 0};
    return {dy / l, -dx / l};
}

// Moves each corner along the bisector of its two edge normals, outwards for a positive distance
// on a ring of positive area. Corner (0, 0) of a 10 x 10 square has normals (-1, 0) and (0, -1),
// and distance -0.5 takes it to (0.5, 0.5). Count and order of the points stay, so the fringe can
// pair both rings by index.
std::vector<Point> offsetRing(const std::vector<Point>& p, double distance)
{
    const size_t n = p.size();
    std::vector<Point> ring(n);
    for (size_t i = 0; i < n; ++i)
    {
        const Point prev = p[(i + n - 1) % n], c = p[i], next = p[(i + 1) % n];
        const auto in = normal(prev, c), out = normal(c, next);
        double bx = in[0] + out[0], by = in[1] + out[1];
        double l = std::sqrt(bx * bx + by * by);
        // The normals cancel where the outline turns straight back, leaving no bisector; the
        // outgoing normal stands in.
        if (l < epsilon)
        {
            bx = out[0];
            by = out[1];
            l = std::sqrt(bx * bx + by * by);
        }
        if (l > 0)
        {
            bx /= l;
            by /= l;
        }
        // `u` is the cosine between bisector and edge normal, so dividing by it moves both edges
        // by the full distance. At a right angle it is 0.707 and the factor 1.414.
        const double u = out[0] * bx + out[1] * by;
        // Sharp corners move at most four times the distance instead of shooting off to a far miter.
        const double factor = u > 0.25 ? 1 / u : 4;
        ring[i] = {float(c.x + bx * distance * factor), float(c.y + by * distance * factor)};
    }
    return ring;
}

// Cuts convex corners off until three points remain, giving n - 2 triangles for n points. Needs at
// least three points and positive area. On false `out` may already hold triangles, so the caller
// must discard it.
bool earClip(const std::vector<Point>& ring, std::vector<MeshVertex>& out)
{
    std::vector<size_t> remaining(ring.size());
    for (size_t i = 0; i < ring.size(); ++i)
        remaining[i] = i;
    auto emit = [&](size_t a, size_t b, size_t c)
    {
        for (size_t v : {a, b, c})
            out.push_back({ring[v].x, ring[v].y, 1});
    };
    while (remaining.size() > 3)
    {
        const size_t m = remaining.size();
        bool found = false;
        for (size_t k = 0; k < m && !found; ++k)
        {
            const size_t prev = remaining[(k + m - 1) % m], cur = remaining[k], next = remaining[(k + 1) % m];
            const Point a = ring[prev], b = ring[cur], c = ring[next];
            if (!(cross(a, b, c) > 0))
                continue;
            bool empty = true;
            for (size_t other : remaining)
            {
                if (other == prev || other == cur || other == next)
                    continue;
                const Point q = ring[other];
                const double e0 = cross(a, b, q), e1 = cross(b, c, q), e2 = cross(c, a, q);
                // Zero passes these tests, so a point on the triangle's border blocks the ear as
                // one inside does.
                if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))
                {
                    empty = false;
                    break;
                }
            }
            if (!empty)
                continue;
            emit(prev, cur, next);
            remaining.erase(remaining.begin() + std::ptrdiff_t(k));
            // Ends the scan, because `m` and `k` describe the list before the erase.
            found = true;
        }
        if (!found)
            return false;
    }
    // The last three must turn the right way too: an inner ring that folded over (a thin triangle)
    // would otherwise paint an inverted triangle outside the shape.
    if (!(cross(ring[remaining[0]], ring[remaining[1]], ring[remaining[2]]) > 0))
        return false;
    emit(remaining[0], remaining[1], remaining[2]);
    return true;
}
} // namespace

std::vector<MeshVertex> triangulateSimplePolygon(const std::vector<Contour>& contours, float edgeWidth)
{
    if (contours.size() != 1)
        return {};
    std::vector<Point> p;
    // Drops repeats of the previous point, since an edge of no length has no normal.
    for (const Point& q : contours[0].points)
        if (p.empty() ||
            !(std::abs(double(q.x) - p.back().x) < epsilon && std::abs(double(q.y) - p.back().y) < epsilon))
            p.push_back(q);
    while (p.size() >= 2 && std::abs(double(p.back().x) - p[0].x) <= epsilon &&
           std::abs(double(p.back().y) - p[0].y) <= epsilon)
        p.pop_back();
    const size_t n = p.size();
    if (n < 3 || n > 512 || !isSimple(p))
        return {};
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(p[i].x) * p[(i + 1) % n].y - double(p[(i + 1) % n].x) * p[i].y;
    // A ring of negative area is reversed so that the normals point outwards and ears have
    // positive cross products.
    if (s < 0)
        std::reverse(p.begin(), p.end());

    const double half = std::max(double(edgeWidth), 0.0) / 2;
    const auto inner = offsetRing(p, -half), outer = offsetRing(p, half);
    std::vector<MeshVertex> mesh;
    mesh.reserve(3 * (n - 2) + 6 * n);
    if (!earClip(inner, mesh) || mesh.size() != 3 * (n - 2))
        return {};
    for (size_t i = 0; i < n; ++i)
    {
        const size_t j = (i + 1) % n;
        mesh.insert(mesh.end(), {{inner[i].x, inner[i].y, 1},
                                 {outer[i].x, outer[i].y, 0},
                                 {outer[j].x, outer[j].y, 0},
                                 {inner[i].x, inner[i].y, 1},
                                 {outer[j].x, outer[j].y, 0},
                                 {inner[j].x, inner[j].y, 1}});
    }
    return mesh;
}

// ---- Affine helpers ----

Rectangle minOfTransformedRect(const Affine& affine, const Rectangle& r)
{
    const Point corners[] = {affine.apply({r.x, r.y}), affine.apply({r.x + r.width, r.y}),
                             affine.apply({r.x + r.width, r.y + r.height}),
                             affine.apply({r.x, r.y + r.height})};
    float minX = corners[0].x, minY = corners[0].y, maxX = minX, maxY = minY;
    for (const Point& c : corners)
    {
        minX = std::min(minX, c.x);
        minY = std::min(minY, c.y);
        maxX = std::max(maxX, c.x);
        maxY = std::max(maxY, c.y);
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

Affine invertAffine(const Affine& m)
{
    const double det = double(m.a) * m.d - double(m.b) * m.c;
    // Written negated so that a NaN determinant takes the identity as well.
    if (!(std::abs(det) >= 1e-12))
        return {};
    Affine r;
    r.a = float(m.d / det);
    r.b = float(-m.b / det);
    r.c = float(-m.c / det);
    r.d = float(m.a / det);
    // The inverse linear part applied to the negated translation. For {2, 0, 0, 4, 2, 4} r.a is
    // 0.5 and r.c is 0, so r.e = -(2 * 0.5 + 4 * 0) = -1.
    r.e = -(m.e * r.a + m.f * r.c);
    r.f = -(m.e * r.b + m.f * r.d);
    return r;
}
} // namespace kesp::GPUWidgets
