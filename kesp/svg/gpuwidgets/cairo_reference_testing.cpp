/*
 * Draws contours and strokes with Cairo into 8-bit alpha surfaces and measures another mask
 * against the result. Both drawing functions pass a lambda to one renderer, which owns the
 * surface, sets up the placement and copies the coverage out as floats from 0 to 1. The comparison
 * sorts pixels into flat and edge ones by looking at the reference alone, then applies a different
 * tolerance to each kind. Two fixed paths serve as stroking input.
 */
#include "kesp/svg/gpuwidgets/cairo_reference_testing.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace kesp::GPUWidgets::Testing
{
namespace
{
// Cairo's default source is opaque black, so the alpha left in the surface is the coverage itself.
// `draw` only has to add a path and fill or stroke it.
template <typename Draw> Mask renderA8(int width, int height, const Placement& placement, Draw draw)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(surface);
    // Cairo applies the transform set last to the points first, so a point p lands on (p - origin)
    // * scale. With scale 2 and origin (3, 4), the point (5, 4) goes to pixel (4, 0). In the
    // opposite order the origin would be subtracted in pixels.
    cairo_scale(cr, placement.scale, placement.scale);
    cairo_translate(cr, -placement.origin.x, -placement.origin.y);
    draw(cr);
    cairo_destroy(cr);
    // Pending drawing must be finished before the pixels are read directly.
    cairo_surface_flush(surface);
    Mask mask{width, height, std::vector<float>(size_t(width) * size_t(height))};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so the source is indexed by stride while the mask is packed by width.
    // The copy has to be complete before the surface is destroyed, since that frees the data.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            mask.values[size_t(y) * size_t(width) + size_t(x)] = data[y * stride + x] / 255.0f;
    cairo_surface_destroy(surface);
    return mask;
}

// `closeAll` closes open contours too, as filling treats them. Stroking passes false, so open ends
// keep their caps.
void addContours(cairo_t* cr, const std::vector<Contour>& contours, bool closeAll)
{
    for (const auto& contour : contours)
    {
        if (contour.points.empty())
            continue;
        cairo_move_to(cr, contour.points[0].x, contour.points[0].y);
        for (size_t i = 1; i < contour.points.size(); ++i)
            cairo_line_to(cr, contour.points[i].x, contour.points[i].y);
        // Closing, unlike a line back to the start, makes a stroke join at the seam instead of
        // capping both ends.
        if (closeAll || contour.closed)
            cairo_close_path(cr);
    }
}
} // namespace

Mask fillWithCairo(const std::vector<Contour>& contours, int width, int height, bool evenOdd,
                   const Placement& placement)
{
    return renderA8(width, height, placement,
                    [&](cairo_t* cr)
                    {
                        addContours(cr, contours, true);
                        cairo_set_fill_rule(cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
                        cairo_fill(cr);
                    });
}

Mask strokeWithCairo(const Path& path, const StrokeStyle& style, const DashPattern& dashes, int width,
                     int height, const Placement& placement)
{
    return renderA8(width, height, placement,
                    [&](cairo_t* cr)
                    {
                        addContours(cr, path.contours, false);
                        // The width is in path units and is scaled by the placement along with the
                        // points.
                        cairo_set_line_width(cr, style.width);
                        cairo_set_line_cap(cr, style.cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                                               : style.cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                                              : CAIRO_LINE_CAP_BUTT);
                        cairo_set_line_join(cr, style.join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                                                : style.join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                                : CAIRO_LINE_JOIN_MITER);
                        cairo_set_miter_limit(cr, style.miterLimit);
                        // Cairo takes doubles. An empty list gives a count of 0, which turns
                        // dashing off.
                        std::vector<double> intervals(dashes.intervals.begin(), dashes.intervals.end());
                        cairo_set_dash(cr, intervals.data(), int(intervals.size()), dashes.offset);
                        cairo_stroke(cr);
                    });
}

Path zigzag()
{
    Path path;
    path.moveTo({6, 30});
    path.lineTo({16, 8});
    path.lineTo({26, 30});
    path.lineTo({36, 10});
    path.lineTo({46, 28});
    return path;
}

Path closedCurve()
{
    Path path;
    path.moveTo({10, 24});
    path.cubicTo({10, 0}, {44, 0}, {44, 20});
    path.cubicTo({44, 40}, {20, 30}, {10, 24});
    // The second cubic already returns to (10, 24), so the last point repeats the first. The flag
    // is still needed to get a join there.
    path.contours.back().closed = true;
    return path;
}

std::optional<std::string> compareWithReference(const Mask& ours, const Mask& reference,
                                                const Tolerance& tolerance)
{
    if (ours.width != reference.width || ours.height != reference.height)
        return "the masks differ in size";
    std::optional<std::string> first;
    int failures = 0, edges = 0, outliers = 0;
    float largest = 0;
    for (int y = 0; y < reference.height; ++y)
        for (int x = 0; x < reference.width; ++x)
        {
            const float value = reference.at(x, y);
            bool uniform = true;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    // Neighbours outside the mask repeat the border pixel, so the border alone
                    // doesn't make a pixel an edge.
                    const int nx = std::clamp(x + dx, 0, reference.width - 1);
                    const int ny = std::clamp(y + dy, 0, reference.height - 1);
                    // Exact comparison works because equal bytes give equal floats.
                    uniform = uniform && reference.at(nx, ny) == value;
                }
            const float difference = std::abs(ours.at(x, y) - value);
            if (!uniform)
            {
                ++edges;
                // Taken before the tolerance is applied, so the reported maximum includes edge
                // pixels that pass.
                largest = std::max(largest, difference);
            }
            // The small extra term absorbs float rounding; it is far below one step of 1/255.
            const float allowed = (uniform ? 1.0f : 16.0f) / 255.0f + 0.0001f;
            if (difference <= allowed)
                continue;
            // Only edge pixels can be outliers. With the default bound of 16/255 this branch
            // accepts nothing beyond the normal edge tolerance.
            if (!uniform && difference <= tolerance.outlierBound + 0.0001f)
            {
                ++outliers;
                continue;
            }
            ++failures;
            if (!first)
                first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                        std::to_string(ours.at(x, y)) + ", the reference " + std::to_string(value) +
                        (uniform ? " (flat area)" : " (edge)");
        }
    // Too many outliers fail the mask even when no pixel failed by itself, and this message then
    // replaces the one about the first pixel. With a fraction of 0.02 and 500 edge pixels, 10
    // outliers pass and 11 don't.
    if (outliers > tolerance.outlierFraction * edges)
        first = std::to_string(outliers) + " of " + std::to_string(edges) + " edge pixels stray past 16/255";
    if (first)
        *first += "; " + std::to_string(failures) + " pixels differ, the largest edge difference " +
                  std::to_string(largest);
    return first;
}
} // namespace kesp::GPUWidgets::Testing
