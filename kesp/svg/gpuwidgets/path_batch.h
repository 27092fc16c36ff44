// The frame's coverage masks: every encoded path of a frame is added to one `PathBatch`, whose flat arrays
// compute kernels turn into exact-area, anti-aliased coverage written straight into the mask atlas (one
// fixed sequence of six to twelve dispatches for the whole frame). Used on the drawing thread, in a
// compute pass encoded before the render passes that sample the atlas.
//
//   batch.reset(&atlasTexture);               // a shader-writable texture of layerTextureFormat()
//   if (!batch.add(encoded)) ...              // refused: count it as a failed allocation
//   auto pass = frame.beginComputePass();
//   batch.encodeCoverage(pass);               // masks complete once the pass has run
#pragma once

#include "kesp/gpu/buffer.h"
#include "kesp/gpu/compute_program.h"
#include "kesp/gpu/texture.h"
#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/svg/gpuwidgets/prefix_sum.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kesp::GPUWidgets
{
// R8Unorm where the device writes it from compute, else RGBA8Unorm; the kernel writes all four channels.
GPU::PixelFormat layerTextureFormat();
// Test switch: answer RGBA8Unorm whatever the device can do.
void forceRGBA8LayerFormatForTesting(bool force);

// Copies the floats into the ring (fenced by the frames in flight) and counts one upload.
GPU::BufferSlice uploadArray(GPU::UploadRing& ring, const std::vector<float>& array, int32_t& uploadCount);

class PathBatch
{
public:
    PathBatch();

    // Starts a frame's batch: no paths, empty arrays, this target (the mask atlas). Buffers stay.
    void reset(GPU::Texture* coverageTarget);
    // Appends the path; false (nothing added, `refusedCount` + 1) when it would take the frame past the
    // counts a float holds exactly or past the segment entries the device can bind. Paths without
    // segments are ignored (true).
    [[nodiscard]] bool add(const EncodedPath& path);
    // Copies the arrays to the GPU and sizes the working buffers.
    void upload();
    // Encodes every dispatch of the frame; nothing without paths or target.
    void encodeCoverage(GPU::ComputePass& pass);

    // The caps on what one frame may hold; tests lower them.
    struct Limits
    {
        int64_t counts = 16777216; // segments, cells, tiles, blocks and rows: floats hold them exactly
        int64_t entries = 0;       // tile entries: the device's storage-buffer range / 16
    };
    Limits limits;

    // The five arrays as the GPU reads them this frame (upload-ring slices).
    GPU::BufferSlice segmentBuffer, pathSegmentStartBuffer, pathRowStartBuffer, recordBuffer,
        pathBlockStartBuffer;
    // Working storage, shared by every frame and ordered by the pass barriers; they only grow.
    std::optional<GPU::Buffer> cellBuffer, tileCountBuffer, tileOffsetBuffer, tileSegmentBuffer;
    PrefixSum scan;

    std::vector<float> segments; // x0, y0, x1, y1 per segment, path after path
    std::vector<float>
        records; // 8 per path: cell offset, width, height, tile offset, even-odd, atlas x, y, 0
    std::vector<float> pathBlockStarts; // per path: its first block in the frame
    std::vector<float> pathSegmentStarts;
    std::vector<float> pathRowStarts;
    GPU::Texture* coverageTarget = nullptr;

    int64_t pathCount = 0;
    int64_t blockCount = 0;
    int64_t cellCount = 0;
    int64_t tileCount = 0;
    int64_t entryCapacity = 0;
    int64_t rowCount = 0;
    int32_t gridColumns = 0;
    int32_t dispatchCount = 0; // of the last frame
    int32_t uploadCount = 0;
    int64_t refusedCount = 0; // paths `add` refused since the last reset
    bool uploaded = false;

private:
    void encodeBinning(GPU::ComputePass& pass);

    GPU::UploadRing ring{2};
};

// ---- Kernels (one shared instance of each, built on first use) ----

// Holds the path lookup: which path an index (segment, pixel row or block) belongs to.
class PathIndexedKernel : public GPU::ComputeProgram
{
public:
    GPU::BufferParameter pathStarts, records;
    GPU::UniformParameter pathCount{{}, GPU::Type::Int, {}};

protected:
    // p with pathStarts[p] ≤ x < pathStarts[p + 1], by binary search.
    GPU::Expr pathOf(GPU::Expr x);
};

// Zeroes the cells and the tile counts.
class ClearKernel : public GPU::ComputeProgram
{
public:
    ClearKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter cells, tileCounts;
    GPU::UniformParameter cellCount{{}, GPU::Type::UInt, {}}, tileCount{{}, GPU::Type::UInt, {}};
};

// One thread per segment: mode 0 counts tile entries and deposits winding in the cells right of the
// segment, mode 1 writes the segment into the slots of its tiles.
class BinKernel : public PathIndexedKernel
{
public:
    BinKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter segments, cells, tileCounts, tileOffsets, tileSegments;
    GPU::UniformParameter mode{{}, GPU::Type::UInt, {}}, entryCapacity{{}, GPU::Type::UInt, {}};
};

// One thread per pixel row: carries each cell's winding rightwards along the row.
class BackdropScanKernel : public PathIndexedKernel
{
public:
    BackdropScanKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter cells;
};

// One thread per pixel, 8 x 8 blocks: the cell's winding plus the exact area right of each segment of the
// pixel's tile, mapped to coverage by the fill rule and written to the atlas.
class CoverageKernel : public PathIndexedKernel
{
public:
    CoverageKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter tileSegments, tileOffsets, cells;
    GPU::TextureParameter coverage;
    GPU::UniformParameter gridColumns{{}, GPU::Type::UInt, {}}, entryCapacity{{}, GPU::Type::UInt, {}};
};
} // namespace kesp::GPUWidgets
