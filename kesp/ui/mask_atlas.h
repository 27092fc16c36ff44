// The host's coverage store for path shapes and clip paths: a square texture the GPU path rasteriser
// writes into and the batch shaders sample as "maskAtlas" and "clipAtlas". A shelf packer hands out
// regions and never frees one; the atlas grows when it runs out of room, is repacked when it is mostly
// waste and shrinks after a long run of frames that need much less. Every rebuild bumps `generation`,
// telling the holders of regions to re-rasterise. Drawing thread only.
//
//   MaskAtlas atlas;
//   atlas.reset(64);
//   AtlasRegion r = atlas.allocate(10, 10);   // x 4, y 0; r.uv in texture coordinates of the atlas
//   atlas.shrinkStep();                       // once per frame, before rasterising
#pragma once

#include "kesp/gpu/texture.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kesp::UI
{
// A region of the mask atlas in pixels, with its rectangle in texture coordinates (x, y, width, height).
struct AtlasRegion
{
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::array<float, 4> uv{};
};

// The rasteriser's layer texture format, chosen once per process.
GPU::PixelFormat atlasPixelFormat();

class MaskAtlas
{
  public:
    struct Shelf
    {
        int32_t y = 0;
        int32_t height = 0;
        int32_t usedWidth = 0;
        bool empty = true;
    };

    // The largest atlas, and the reserved full-coverage corner at the origin (size x size pixels).
    static constexpr int32_t maximumSize = 4096;
    static constexpr int32_t smallestSize = 64;
    static constexpr int32_t reservedCorner = 4;

    // A new texture of size x size with the full-coverage corner, and empty packing state; the frame
    // counters, flags and generation are kept.
    void reset(int32_t size);
    // A region of width x height pixels, growing or repacking the atlas when allowed. Failure (or a size
    // that is not positive) gives the empty region, whose uv samples the full-coverage corner.
    AtlasRegion allocate(int32_t width, int32_t height);
    // Once per frame before rasterisation: allows growth, counts idle frames and shrinks the atlas after
    // `shrinkInterval` of them when the live allocations fit a smaller one.
    void shrinkStep();
    // Rebuilds for a region that found no shelf: grows, or repacks at the same size; false when refused.
    bool grow(int32_t width, int32_t height);
    int32_t size() const;
    // The uv of a lookup without a mask, on the reserved corner.
    std::array<float, 4> emptyRegionUV() const;

    std::optional<GPU::Texture> texture;
    std::vector<Shelf> shelves;
    int64_t usedArea = 0;
    int64_t releasedArea = 0;
    std::array<int32_t, 2> largestAllocation{};
    GPU::PixelFormat pixelFormat = atlasPixelFormat();
    int32_t idleFrames = 0;
    int32_t framesSinceShrink = 0;
    int32_t shrinkInterval = 120;
    int32_t intervalCap = 1920;
    bool compacted = false;
    bool forceGrow = false;
    bool growthAllowed = false;
    bool wasReset = false;
    int32_t failedAllocations = 0;
    int32_t generation = 0;

    // Forgets every region (the texture and its reserved corner stay): the host does this between its
    // rasterising passes after a rebuild, as every shape then asks for its region again.
    void resetPacking();

  private:
    Shelf* findShelf(int32_t width, int32_t height);
};
} // namespace kesp::UI
