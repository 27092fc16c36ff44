// Cairo as the tests' independent oracle: fills contours and strokes paths into A8 surfaces, and compares
// a coverage mask with its reference the way a user would notice: flat areas exactly, edges loosely.
#pragma once

#include "kesp/svg/gpuwidgets/path.h"

#include <optional>
#include <string>
#include <vector>

namespace kesp::GPUWidgets::Testing
{
struct Mask
{
    int width = 0;
    int height = 0;
    std::vector<float> values; // row by row, 0 to 1

    float at(int x, int y) const { return values[size_t(y) * size_t(width) + size_t(x)]; }
};

// Pixel (0, 0) of the mask covers path point `origin` at `scale` pixels per unit.
struct Placement
{
    float scale = 1;
    Point origin;
};

Mask fillWithCairo(const std::vector<Contour>& contours, int width, int height, bool evenOdd,
                   const Placement& placement = {});
Mask strokeWithCairo(const Path& path, const StrokeStyle& style, const DashPattern& dashes, int width,
                     int height, const Placement& placement = {});

// The stroking fixtures: an open zig-zag with sharp corners and a closed curve of two cubics.
Path zigzag();
Path closedCurve();

// How far a mask may stray from Cairo's: flat pixels (a uniform 3 x 3 neighbourhood in the reference)
// within 1/255, edge pixels within 16/255, except a fraction of the edge pixels that may reach
// `outlierBound`.
struct Tolerance
{
    double outlierFraction = 0;
    float outlierBound = 16.0f / 255;
};

// Empty when the mask stays within the tolerance; otherwise the first offending pixel, how many there
// are and the largest edge difference.
std::optional<std::string> compareWithReference(const Mask& ours, const Mask& reference,
                                                const Tolerance& tolerance = {});
} // namespace kesp::GPUWidgets::Testing
