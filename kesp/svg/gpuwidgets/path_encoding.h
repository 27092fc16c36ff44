// A filled path reaches the screen as a triangle mesh with a one-pixel soft edge (a single simple polygon
// of at most 512 points: `triangulateSimplePolygon`) or as a coverage mask computed on the GPU, for which
// the path is encoded once into pixel-space line segments (`EncodedPath`) and added to the frame's
// `PathBatch` (path_batch.h). Plain processor code, used on the drawing thread.
//
//   EncodedPath encoded;
//   encoded.scale = 2;                                   // pixels per path unit
//   if (encoded.encode(path.contours, 0) == EncodeOutcome::encoded) batch.add(encoded);
//   auto mesh = triangulateSimplePolygon(path.contours, 0.5f);   // empty: take the coverage route
#pragma once

#include "kesp/svg/gpuwidgets/path.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kesp::UI
{
class MaskAtlas;
}

namespace kesp::GPUWidgets
{
// The largest pixel rectangle a path may encode to on either side; no atlas holds a larger one.
constexpr double maxEncodedPixels = 4096;

enum class EncodeOutcome
{
    encoded,
    empty,    // no contours, scale 0 or less, or no edge that changes coverage
    tooLarge, // the pixel rectangle is not finite or wider or taller than `maxEncodedPixels`
};

// One path in pixel space. The pixel rectangle is the path's bounds in pixels with a one-pixel margin;
// it is cut into 16 x 16 tiles, its cells are pixel rows of one tile column, its blocks 8 x 8 pixels.
struct EncodedPath
{
    // Rebuilds the encoding at the current `scale`; every contour is filled as if closed, and fill rule
    // 1 is even-odd, anything else non-zero. Set `scale` first, `atlas` and `atlasOrigin` afterwards.
    [[nodiscard]] EncodeOutcome encode(const std::vector<Contour>& contours, int32_t fillRule);

    std::vector<float> segments; // x0, y0, x1, y1 per segment, relative to the pixel rectangle's origin
    UI::MaskAtlas* atlas = nullptr;
    std::array<int32_t, 2> atlasOrigin{};
    std::array<float, 4> bounds{}; // the pixel rectangle in path units: x, y, width, height
    float scale = 1;               // pixels per path unit
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    int32_t columns = 0;
    int32_t rows = 0;
    int64_t entryEstimate = 0; // bound on the (segment, tile) pairs, sizing the GPU segment lists
    uint32_t evenOdd = 0;
};

// x, y in path units; coverage 1 inside, 0 at the outer edge of the soft fringe.
struct MeshVertex
{
    float x = 0;
    float y = 0;
    float coverage = 0;

    friend bool operator==(const MeshVertex&, const MeshVertex&) = default;
};

// The fast-path mesh of a path made of one simple polygon of 3 to 512 points: its triangles at coverage 1
// and a fringe `edgeWidth` wide (half inside, half outside) fading to 0. Empty when the path does not
// qualify (several contours, too few or many points, crossing edges, or an inner ring that folds over).
std::vector<MeshVertex> triangulateSimplePolygon(const std::vector<Contour>& contours, float edgeWidth);

// The axis-aligned bounds of the rectangle's corners mapped by the affine.
Rectangle minOfTransformedRect(const Affine& affine, const Rectangle& rect);
// The inverse transform; the identity when |a·d − b·c| < 1e−12.
Affine invertAffine(const Affine& affine);
} // namespace kesp::GPUWidgets
