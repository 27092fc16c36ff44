// A filled vector path a component keeps across frames. Each frame it is drawn, the host prepares it as a
// triangle mesh with soft edges (large simple polygons) or as a coverage mask in the mask atlas, which the
// compute rasteriser writes; identical geometry shares one mask through the host's path cache. The
// component's list holds the shape without owning it. Message thread only.
//
//   PathShape outline;
//   outline.owner = this;
//   pathShapes.push_back(&outline);
//   outline.setPath(path, 0);                          // repaints the owner when the geometry changed
//   outline.prepare(atlas, cache, batch, 2.0f);        // the host, once per frame while `dirty`
//   if (outline.ready) g.drawShape(outline);
#pragma once

#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/ui/mask_atlas.h"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kesp::GPUWidgets
{
class PathBatch;
}

namespace kesp::UI
{
class Component;

// Coverage a shape rasterised, shared with later shapes of the same geometry.
struct PathCacheEntry
{
    uint64_t hash = 0;
    std::vector<GPUWidgets::Contour> contours;
    std::array<float, 2> currentPoint{};
    float tolerance = 0;
    uint32_t fillRule = 0;
    AtlasRegion allocation;
    std::array<float, 4> uv{};
    std::array<float, 4> bounds{};
    bool inUse = false; // another shape reuses it, so its registrar may no longer erase it
};

// Keyed by geometry hash. The host clears it whenever the atlas is rebuilt or the backing scale changes.
using PathCache = std::unordered_map<uint64_t, PathCacheEntry>;

// FNV-1a over the fill rule and each contour's point count, closed flag and coordinates; -0.0 counts as 0.0.
uint64_t pathGeometryHash(const std::vector<GPUWidgets::Contour>& contours, uint32_t fillRule);

class PathShape
{
public:
    PathShape() = default;
    // Leaves the owner's shape list and repaint-marks the owner.
    ~PathShape();
    PathShape(const PathShape&) = delete;
    PathShape& operator=(const PathShape&) = delete;

    // Takes the path's geometry (fill rule 0 non-zero, 1 even-odd), marks the shape dirty and repaints the
    // owner; nothing at all when the shape already holds the same geometry.
    void setPath(const GPUWidgets::Path& path, uint32_t fillRule);
    // Fills `mesh`, or the coverage fields with the mask queued in `batch`, for `scale` pixels per point;
    // `ready` tells whether there is something to draw. A shape the atlas or the rasteriser could not take
    // this frame is `allocationFailed` and stays `dirty`, so the host tries it again next frame.
    void prepare(MaskAtlas& atlas, PathCache& cache, GPUWidgets::PathBatch& batch, float scale);

    Component* owner = nullptr;
    std::vector<GPUWidgets::Contour> contours;
    std::array<float, 2> currentPoint{};
    float tolerance = 0;
    uint32_t fillRule = 0; // 0 non-zero, 1 even-odd
    GPUWidgets::EncodedPath encoded;
    uint64_t geometryHash = 0;
    int32_t meshMode = 0; // 0 automatic, 1 never a mesh, other values always try one
    std::vector<GPUWidgets::MeshVertex> mesh;
    AtlasRegion allocation;
    uint64_t cacheKey = 0; // the hash this shape registered its coverage under; 0 none
    bool uncacheable = false;
    bool reusedCoverage = false;
    std::array<float, 4> uv{};
    std::array<float, 4> bounds{}; // points, relative to the drawing origin
    bool dirty = true;
    bool ready = false;
    bool hasAllocation = false;
    bool allocationFailed = false;

    // When the atlas cannot hold every mask of a frame at once, the host fills it again between passes:
    // the refill that holds this shape's coverage (0 the first).
    int32_t atlasRefill = 0;
    // The clip mask this shape is drawn under, if any: every refill that holds the shape holds a copy of it.
    PathShape* drawnUnder = nullptr;
    // Copies of this shape's coverage in other refills, for the shapes drawn under it there.
    struct RefillCopy
    {
        int32_t refill = 0;
        std::array<float, 4> uv{};
    };
    std::vector<RefillCopy> refillCopies;
    // The uv of this shape's coverage in the refill, or none.
    std::optional<std::array<float, 4>> uvInRefill(int32_t refill) const;

private:
    bool tryMesh(float scale);
    void failAllocation();
};
} // namespace kesp::UI
