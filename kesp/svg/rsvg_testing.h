// Comparing a rendered image with rsvg-convert's rendering of an SVG file at the same size: both
// flattened over white and measured by ImageMagick, the same way for ours and rsvg's.
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/testing/temporary_folder.h"

#include <string>

namespace kesp::SVG::Testing
{
struct Difference
{
    double rmse = 1;    // 0..1
    double largest = 1; // the largest channel difference of one pixel, 0..1
};

// rsvg-convert -w <width> -h <height> of `svgPath` against `ours`; scratch files go into `folder`. A tool
// that fails fails the test and gives the largest difference.
Difference compareWithRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath,
                           const Graphics::Image& ours);

// rsvg-convert's rendering of `svgPath` at width x height, straight RGBA; empty when the tool fails (which
// fails the test).
Graphics::Image renderWithRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath, int width,
                               int height);
} // namespace kesp::SVG::Testing
