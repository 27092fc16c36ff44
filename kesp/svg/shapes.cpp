/*
 * Turns shape elements into flattened paths in user units, and gathers the outlines below a clip
 * path child into one path. Clip collection composes transforms on the way down, follows use
 * references by recursion, and calls the same geometry routine as ordinary drawing with a
 * tolerance corrected for scale. Missing attributes read as empty text or zero, and a shape that
 * cannot be drawn gives an empty path rather than an error.
 */
#include "kesp/svg/shapes.h"

#include "kesp/svg/values.h"

#include <algorithm>
#include <cmath>

namespace kesp::SVG
{
const std::string& attribute(const SVGElement& element, const std::string& name)
{
    // The function returns a reference, so the value for an absent attribute must outlive the
    // call.
    static const std::string empty;
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? empty : found->second;
}

bool isShapeTag(const std::string& tag)
{
    return tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "line" || tag == "polyline" ||
           tag == "polygon" || tag == "path";
}

bool isUsableTransform(const GPUWidgets::Affine& m)
{
    if (!(std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
          std::isfinite(m.e) && std::isfinite(m.f)))
        return false;
    // Finite entries can still overflow here: 1e30 * 1e30 is infinite in float, so the determinant
    // gets its own finiteness test.
    const float det = m.a * m.d - m.b * m.c;
    return det != 0 && std::isfinite(det);
}

GPUWidgets::Path shapeGeometry(const SVGElement& element, std::array<float, 2> viewport, float tolerance,
                               int64_t pointLimit)
{
    GPUWidgets::Path path(tolerance);
    const std::string& tag = element.tag;
    const auto length = [&](const char* name, LengthAxis axis) {
        return lengthAttribute(element, name, viewport, axis, 0);
    };
    if (tag == "rect") {
        const float x = length("x", LengthAxis::horizontal), y = length("y", LengthAxis::vertical);
        const float width = length("width", LengthAxis::horizontal);
        const float height = length("height", LengthAxis::vertical);
        // Written as a negated comparison so that NaN is refused together with zero and negative
        // sizes.
        if (!(width > 0) || !(height > 0))
            return path;
        const float rx = length("rx", LengthAxis::horizontal), ry = length("ry", LengthAxis::vertical);
        // A missing or non-positive radius takes the value of the other one. The path takes a
        // single radius, so rx=10 with ry=4 rounds by 4, and rx=10 alone rounds by 10.
        const float cornerX = rx > 0 ? rx : ry;
        const float cornerY = ry > 0 ? ry : cornerX;
        if (cornerX > 0 && cornerY > 0)
            path.addRoundedRect({x, y, width, height}, std::min(cornerX, cornerY));
        else
            path.addRect({x, y, width, height});
    } else if (tag == "circle") {
        const float r = length("r", LengthAxis::diagonal);
        const float cx = length("cx", LengthAxis::horizontal), cy = length("cy", LengthAxis::vertical);
        if (r > 0)
            path.addEllipse({cx - r, cy - r, 2 * r, 2 * r});
    } else if (tag == "ellipse") {
        const float cx = length("cx", LengthAxis::horizontal), cy = length("cy", LengthAxis::vertical);
        const float rx = length("rx", LengthAxis::horizontal), ry = length("ry", LengthAxis::vertical);
        if (rx > 0 && ry > 0)
            path.addEllipse({cx - rx, cy - ry, 2 * rx, 2 * ry});
    } else if (tag == "line") {
        path.moveTo({length("x1", LengthAxis::horizontal), length("y1", LengthAxis::vertical)});
        path.lineTo({length("x2", LengthAxis::horizontal), length("y2", LengthAxis::vertical)});
    } else if (tag == "polyline" || tag == "polygon") {
        const std::vector<float> numbers = parseNumberList(attribute(element, "points"));
        if (numbers.size() < 2)
            return path;
        path.moveTo({numbers[0], numbers[1]});
        // The bound i + 1 drops an unpaired last number: five numbers give two points.
        for (size_t i = 2; i + 1 < numbers.size(); i += 2)
            path.lineTo({numbers[i], numbers[i + 1]});
        if (tag == "polygon")
            path.currentContour().closed = true;
    } else if (tag == "path") {
        parsePathData(attribute(element, "d"), path, pointLimit);
    }
    return path;
}

size_t collectClipGeometry(const SVGElement& element, const ElementIndex& index, const GPUWidgets::Affine& transform,
                           std::array<float, 2> viewportSize, GPUWidgets::Path& out, int32_t depth, float tolerance,
                           int64_t pointLimit)
{
    GPUWidgets::Affine m = transform;
    const std::string& own = attribute(element, "transform");
    if (!own.empty())
        m = multiply(transform, parseTransform(own));
    if (element.tag == "use") {
        // Levels 0 to 3 are followed, so a use that refers to itself ends after four steps.
        if (depth > 3)
            return 0;
        const auto target = index.find(hrefTarget(element));
        if (target == index.end())
            return 0;
        const float x = lengthAttribute(element, "x", viewportSize, LengthAxis::horizontal, 0);
        const float y = lengthAttribute(element, "y", viewportSize, LengthAxis::vertical, 0);
        // This composes a translation on the inner side of the matrix, so x and y are scaled like
        // the content: with a=2 and x=5, e grows by 10.
        m.e += m.a * x + m.c * y;
        m.f += m.b * x + m.d * y;
        return collectClipGeometry(*target->second, index, m, viewportSize, out, depth + 1, tolerance, pointLimit);
    }
    if (!isShapeTag(element.tag) || !isUsableTransform(m))
        return 0;
    // Dividing by the mean scale keeps the error constant after the transform: a scale of 4 turns
    // 0.05 into 0.0125 here, which is 0.05 again once placed. The determinant was checked above,
    // so this cannot divide by zero.
    const GPUWidgets::Path local =
        shapeGeometry(element, viewportSize, tolerance / std::sqrt(std::fabs(m.a * m.d - m.b * m.c)), pointLimit);
    if (local.contours.empty())
        return 0;
    const GPUWidgets::Path placed = local.transformed(m);
    size_t points = 0;
    for (const auto& contour : placed.contours) {
        out.addContour(contour);
        points += contour.points.size();
    }
    out.currentPoint = placed.currentPoint;
    // The caller subtracts this count from its point allowance.
    return points;
}
} // namespace kesp::SVG
