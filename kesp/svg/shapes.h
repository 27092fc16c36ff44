// The geometry of the basic shapes in user space, and the shapes a clip path collects. Shared by the
// component's walker and its clip paths so both flatten an element the same way. Processor code, any thread.
//
//   auto path = kesp::SVG::shapeGeometry(rect, {100, 100}, 0.05f);   // the rect's outline, user units
#pragma once

#include "kesp/svg/document.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace kesp::SVG
{
using ElementIndex = std::unordered_map<std::string, const SVGElement*>;

// The attribute's value as written, "" when absent.
const std::string& attribute(const SVGElement& element, const std::string& name);

// rect, circle, ellipse, line, polyline, polygon, path.
bool isShapeTag(const std::string& tag);

// The element's outline in user units, flattened to the tolerance; empty for any other tag or a shape
// with no area to draw (a rect of width 0, a circle of radius 0, fewer than two polygon numbers). Path
// data stops being read once it has given more than `pointLimit` points.
GPUWidgets::Path shapeGeometry(const SVGElement& element, std::array<float, 2> viewportSize, float tolerance,
                               int64_t pointLimit = std::numeric_limits<int64_t>::max());

// Appends the contours a clip path child contributes under `transform`: shapes only, `use` followed up to
// depth 3, groups contributing nothing. Returns the number of points appended; path data is read only
// up to a little past `pointLimit` points.
size_t collectClipGeometry(const SVGElement& element, const ElementIndex& index, const GPUWidgets::Affine& transform,
                           std::array<float, 2> viewportSize, GPUWidgets::Path& out, int32_t depth, float tolerance,
                           int64_t pointLimit = std::numeric_limits<int64_t>::max());

// All six entries finite and a non-zero determinant: the map can place geometry.
bool isUsableTransform(const GPUWidgets::Affine& affine);
} // namespace kesp::SVG
