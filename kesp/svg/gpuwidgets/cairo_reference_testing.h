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

// Empty when every pixel whose 3 x 3 neighbourhood in the reference is uniform matches within 1/255 and
// every other pixel within 16/255; otherwise the first offending pixel and how many there are.
std::optional<std::string> compareWithReference(const Mask& ours, const Mask& reference);
} // namespace kesp::GPUWidgets::Testing
