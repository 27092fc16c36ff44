// A filled vector path a component keeps across frames. Each frame it is drawn, the host prepares it as a
// triangle mesh or as a coverage mask in the mask atlas; the component's list holds it without owning it.
// Message thread only.
#pragma once

#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/ui/mask_atlas.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kesp::UI
{
class Component;

class PathShape
{
  public:
    PathShape() = default;
    // Leaves the owner's shape list and repaint-marks the owner.
    ~PathShape();
    PathShape(const PathShape&) = delete;
    PathShape& operator=(const PathShape&) = delete;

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
    uint64_t cacheKey = 0;
    bool uncacheable = false;
    bool reusedCoverage = false;
    std::array<float, 4> uv{};
    std::array<float, 4> bounds{}; // points, relative to the drawing origin
    bool dirty = true;
    bool ready = false;
    bool hasAllocation = false;
    bool allocationFailed = false;
};
} // namespace kesp::UI
