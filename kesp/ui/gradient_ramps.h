// Gradient colours for the batches: every distinct list of stops a host draws gets one row of a 256 x 256
// RGBA8 texture, so any number of linear and radial gradients cost one texture lookup and never break a
// batch. Rows are never removed; a host recreates the ramps with its GPU state. Message thread only.
//
//   GradientRamps ramps;
//   float row = ramps.rowCoordinate({{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}});   // 0.001953125: the first row
//   ramps.uploadNewRows();                                                // before a draw samples it
#pragma once

#include "kesp/gpu/texture.h"
#include "kesp/ui/draw_list.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kesp::UI
{
class GradientRamps
{
  public:
    static constexpr int32_t rowCount = 256;
    static constexpr int32_t rowWidth = 256;

    GradientRamps();

    // The v texture coordinate of the row holding these stops (offsets clamped to 0..1, stably sorted),
    // adding the row when it is new; -1 for no stops or when every row is taken (counted in overflowCount).
    float rowCoordinate(const std::vector<GradientStop>& stops);
    // Copies the rows added since the last call into the texture.
    void uploadNewRows();

    struct Row
    {
        std::vector<GradientStop> stops;
        uint64_t hash = 0;
    };

    std::optional<GPU::Texture> texture;
    std::vector<Row> rows;
    int32_t uploadedRows = 0;
    int32_t overflowCount = 0;
    std::vector<uint8_t> pixels; // rowCount rows of rowWidth RGBA texels
};
} // namespace kesp::UI
