/*
 * Packs regions into shelves, strips across a square texture that fill from left to right.
 * allocate searches the shelves, and if none will do it lets grow enlarge or repack the atlas once
 * and searches again; shrinkStep moves to a smaller texture after enough idle frames. These
 * rebuilds discard the packing state, so regions handed out earlier are void once generation
 * changes. In this code only shrinkStep turns growthAllowed on.
 */
#include "kesp/ui/mask_atlas.h"

#include "kesp/svg/gpuwidgets/path_batch.h"

#include <algorithm>

namespace kesp::UI
{
namespace
{
// A region fits an atlas of `size` when it leaves the reserved corner's margin on one axis.
bool fitsWithMargin(int32_t size, int64_t width, int64_t height)
{
    // At 4096, a region of 4092 x 4096 fits beside the corner, but 4093 x 4093 fits neither beside
    // nor below it.
    return (width <= size - MaskAtlas::reservedCorner && height <= size) ||
           (width <= size && height <= size - MaskAtlas::reservedCorner);
}
} // namespace

GPU::PixelFormat atlasPixelFormat()
{
    static const GPU::PixelFormat format = GPUWidgets::layerTextureFormat();
    return format;
}

void MaskAtlas::reset(int32_t newSize)
{
    GPU::TextureDescriptor descriptor;
    descriptor.width = newSize;
    descriptor.height = newSize;
    descriptor.format = pixelFormat;
    descriptor.shaderWrite = true;
    // emplace destroys the previous texture, so references to it do not survive a reset.
    texture.emplace(GPU::Device::shared(), descriptor, nullptr);
    // Lookups without a mask sample this corner, so it must read as full coverage in every channel.
    const std::array<uint8_t, 64> full = [] {
        std::array<uint8_t, 64> bytes;
        bytes.fill(0xFF);
        return bytes;
    }();
    texture->uploadRegion(0, 0, reservedCorner, reservedCorner, full.data(), 0);
    resetPacking();
}

void MaskAtlas::resetPacking()
{
    // The first shelf starts with the corner's 4 pixels used, so no region can cover them, yet it
    // is marked empty so that findShelf may still raise it.
    shelves.assign(1, Shelf{0, reservedCorner, reservedCorner, true});
    usedArea = reservedCorner * reservedCorner;
    releasedArea = 0;
    largestAllocation = {0, 0};
}

int32_t MaskAtlas::size() const
{
    return texture ? texture->width() : 0;
}

std::array<float, 4> MaskAtlas::emptyRegionUV() const
{
    // The divisor stays above zero before the first reset. 2.5 is the centre of the corner's third
    // pixel, so filtering there meets only covered neighbours.
    const float s = float(std::max(size(), 1));
    return {2.5f / s, 2.5f / s, 0, 0};
}

// Tries a closely fitting shelf, then free space at the bottom, then any shelf that is tall
// enough. The pointer is good only until shelves next changes.
MaskAtlas::Shelf* MaskAtlas::findShelf(int32_t w, int32_t h)
{
    const int32_t s = size();
    // A height of 20 accepts shelves up to 27, and a height of 40 up to 49.
    const int32_t wasteLimit = h / 4 < 9 ? 8 : h / 4;
    Shelf* best = nullptr;
    for (auto& shelf : shelves)
        if (s >= shelf.usedWidth + w && shelf.height >= h && shelf.height - h < wasteLimit &&
            (!best || shelf.height < best->height))
            best = &shelf;
    if (best)
        return best;

    // Shelf heights are multiples of 8 so later regions of similar height reuse them.
    const int32_t rounded = (h + 7) / 8 * 8;
    Shelf& last = shelves.back();
    if (last.empty && s >= last.usedWidth + w && s >= last.y + h)
    {
        last.height = std::max(last.height, std::min(s - last.y, rounded));
        return &last;
    }
    if (s >= w && s >= last.y + last.height + h)
    {
        // y is read first because push_back may move the shelves and leave last dangling. The
        // height is capped at the atlas edge: in a 64 atlas, a 62 x 60 region opens at y 4, and
        // its rounded 64 becomes 60.
        const int32_t y = last.y + last.height;
        shelves.push_back(Shelf{y, std::min(s - y, rounded), 0, true});
        return &shelves.back();
    }
    // No room is left below, so wasted height is now accepted in preference to a rebuild.
    for (auto& shelf : shelves)
        if (s >= shelf.usedWidth + w && shelf.height >= h && (!best || shelf.height < best->height))
            best = &shelf;
    return best;
}

bool MaskAtlas::grow(int32_t w, int32_t h)
{
    if (!growthAllowed || !fitsWithMargin(maximumSize, w, h))
        return false;
    const int32_t s = size();
    const bool onlyEmptyFirstShelf = shelves.size() == 1 && shelves[0].empty;
    // Four released 60 x 60 regions in a 128 atlas leave 3600 + 14416 - 14400 = 3616 live. Twice
    // that is below 16384, so the atlas repacks. At maximumSize the area test is skipped, so a
    // crowded atlas can still repack.
    const int64_t liveArea = int64_t(w) * h + usedArea - releasedArea;
    const bool mustGrow = onlyEmptyFirstShelf || forceGrow || !fitsWithMargin(s, w, h) ||
                          (s <= maximumSize - 1 && int64_t(s) * s < 2 * liveArea);
    if (!mustGrow)
    {
        // Mostly waste: repack at the same size; the corner and texture stay.
        resetPacking();
        ++generation;
        wasReset = true;
        compacted = true;
        return true;
    }
    if (s > maximumSize - 1)
        return false;
    // Always double at least once: a rebuild forced by the live area or a failed repack must make room,
    // even for a region that would fit the current size.
    int32_t newSize = std::max(s, 1) * 2;
    while (!fitsWithMargin(newSize, w, h) && newSize < maximumSize)
        newSize *= 2;
    newSize = std::min(newSize, maximumSize);
    reset(newSize);
    ++generation;
    wasReset = true;
    // Growing soon after a shrink means the shrink was premature, so the wait doubles, from 120 to
    // 240 and on up to intervalCap.
    if (framesSinceShrink < shrinkInterval)
        shrinkInterval = std::min(shrinkInterval * 2, intervalCap);
    idleFrames = 0;
    return true;
}

AtlasRegion MaskAtlas::allocate(int32_t w, int32_t h)
{
    const std::array<float, 4> emptyUV = emptyRegionUV();
    Shelf* shelf = nullptr;
    if (w > 0 && h > 0)
    {
        if (size() >= w && size() >= h)
            shelf = findShelf(w, h);
        if (!shelf && grow(w, h) && size() >= w && size() >= h)
            shelf = findShelf(w, h);
    }
    if (!shelf)
    {
        if (w > 0 && h > 0)
            ++failedAllocations;
        return AtlasRegion{0, 0, 0, 0, emptyUV};
    }
    AtlasRegion region{shelf->usedWidth, shelf->y, w, h, {}};
    shelf->usedWidth += w;
    shelf->empty = false;
    usedArea += int64_t(w) * h;
    largestAllocation = {std::max(largestAllocation[0], w), std::max(largestAllocation[1], h)};
    // Read after any growth, since uv must refer to the texture the region now lives in.
    const float s = float(size());
    region.uv = {float(region.x) / s, float(region.y) / s, float(w) / s, float(h) / s};
    return region;
}

void MaskAtlas::shrinkStep()
{
    growthAllowed = true;
    // Both counters stop at intervalCap, so they cannot overflow. wasReset is not cleared here;
    // that is left to the atlas's owner.
    idleFrames = std::min(idleFrames + 1, intervalCap);
    framesSinceShrink = std::min(framesSinceShrink + 1, intervalCap);
    compacted = false;
    forceGrow = false;
    const int32_t s = size();
    if (idleFrames < shrinkInterval || s <= smallestSize)
        return;
    for (int32_t g = smallestSize; g < s; g *= 2)
    {
        // The new atlas needs eight times the used area: 4096 used pixels need 32768, so 128 is
        // too small and 256 is taken. If no size passes, idleFrames stays up and the next frame
        // tries again.
        if (!fitsWithMargin(g, largestAllocation[0], largestAllocation[1]) || 8 * usedArea > int64_t(g) * g)
            continue;
        reset(g);
        ++generation;
        idleFrames = 0;
        framesSinceShrink = 0;
        return;
    }
}
} // namespace kesp::UI
