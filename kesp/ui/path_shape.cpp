#include "kesp/ui/path_shape.h"

#include "kesp/svg/gpuwidgets/path_batch.h"
#include "kesp/ui/component.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kesp::UI
{
namespace
{
constexpr uint64_t fnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t fnvPrime = 0x100000001b3ull;

void hashWord(uint64_t& hash, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
    {
        hash ^= (word >> (8 * i)) & 0xFF;
        hash *= fnvPrime;
    }
}

void hashFloat(uint64_t& hash, float value)
{
    uint32_t bits = 0;
    if (value != 0.0f) // -0.0 and +0.0 draw the same path
        std::memcpy(&bits, &value, sizeof bits);
    hashWord(hash, bits);
}

bool sameContours(const std::vector<GPUWidgets::Contour>& a, const std::vector<GPUWidgets::Contour>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (a[i].closed != b[i].closed || a[i].points.size() != b[i].points.size())
            return false;
        for (size_t j = 0; j < a[i].points.size(); ++j)
            if (a[i].points[j].x != b[i].points[j].x || a[i].points[j].y != b[i].points[j].y)
                return false;
    }
    return true;
}
} // namespace

uint64_t pathGeometryHash(const std::vector<GPUWidgets::Contour>& contours, uint32_t fillRule)
{
    uint64_t hash = fnvBasis;
    hashWord(hash, fillRule);
    for (const GPUWidgets::Contour& contour : contours)
    {
        hashWord(hash, uint32_t(contour.points.size()));
        hashWord(hash, contour.closed ? 1 : 0);
        for (const GPUWidgets::Point& p : contour.points)
        {
            hashFloat(hash, p.x);
            hashFloat(hash, p.y);
        }
    }
    return hash;
}

PathShape::~PathShape()
{
    if (!owner)
        return;
    std::erase(owner->pathShapes, this);
    owner->repaint();
}

void PathShape::setPath(const GPUWidgets::Path& path, uint32_t rule)
{
    const uint64_t hash = pathGeometryHash(path.contours, rule);
    if (!contours.empty() && hash == geometryHash)
        return;
    if (&path.contours != &contours)
        contours = path.contours;
    currentPoint = {path.currentPoint.x, path.currentPoint.y};
    tolerance = path.tolerance;
    fillRule = rule;
    geometryHash = hash;
    dirty = true;
    if (owner)
        owner->repaint();
}

bool PathShape::tryMesh(float s)
{
    float minX = std::numeric_limits<float>::infinity(), minY = minX;
    float maxX = -minX, maxY = -minX;
    for (const GPUWidgets::Contour& contour : contours)
        for (const GPUWidgets::Point& p : contour.points)
        {
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
    if (!(minX <= maxX) || !(minY <= maxY))
        return false;
    const float w = maxX - minX, h = maxY - minY;
    // Below about 256 x 256 pixels a cached mask is cheaper to draw than a mesh's fringe of triangles.
    if (meshMode == 0 && !(double(w) * s * double(h) * s >= 65536))
        return false;
    std::vector<GPUWidgets::MeshVertex> triangles = GPUWidgets::triangulateSimplePolygon(contours, 1 / s);
    if (triangles.empty())
        return false;
    mesh = std::move(triangles);
    bounds = {minX - 0.5f / s, minY - 0.5f / s, w + 1 / s, h + 1 / s};
    ready = true;
    return true;
}

std::optional<std::array<float, 4>> PathShape::uvInRefill(int32_t refill) const
{
    if (ready && mesh.empty() && atlasRefill == refill)
        return uv;
    for (const RefillCopy& copy : refillCopies)
        if (copy.refill == refill)
            return copy.uv;
    return std::nullopt;
}

void PathShape::failAllocation()
{
    allocationFailed = true;
    bounds = {};
    // Dropped for this frame only: the host prepares dirty shapes, so the shape gets another try next frame.
    dirty = true;
}

void PathShape::prepare(MaskAtlas& atlas, PathCache& cache, GPUWidgets::PathBatch& batch, float s)
{
    dirty = ready = allocationFailed = reusedCoverage = false;
    atlasRefill = 0;
    mesh.clear();
    if (!(s > 0) || contours.empty())
        return;
    if (meshMode != 1 && tryMesh(s))
        return;

    // Owners may also write `contours` directly (the members are open), so the key is taken from the
    // geometry itself: a stale key would let the shape overwrite a region the cache still hands out.
    geometryHash = pathGeometryHash(contours, fillRule);

    // The geometry changed since it was registered: the old entry goes unless another shape shares it, in
    // which case the region is that shape's too and must not be overwritten.
    if (cacheKey != 0 && cacheKey != geometryHash)
    {
        const auto old = cache.find(cacheKey);
        if (old != cache.end() && !old->second.inUse)
            cache.erase(old);
        else
            hasAllocation = false;
        cacheKey = 0;
        uncacheable = true;
    }

    if (const auto hit = cache.find(geometryHash); hit != cache.end() && hit->second.fillRule == fillRule &&
                                                   sameContours(hit->second.contours, contours))
    {
        PathCacheEntry& entry = hit->second;
        entry.inUse = true;
        allocation = entry.allocation;
        uv = entry.uv;
        bounds = entry.bounds;
        hasAllocation = false;
        ready = reusedCoverage = true;
        return;
    }

    encoded.scale = s;
    const GPUWidgets::EncodeOutcome outcome = encoded.encode(contours, int32_t(fillRule));
    if (outcome == GPUWidgets::EncodeOutcome::tooLarge)
    {
        // No atlas holds it: a dropped shape like any other that finds no room.
        failAllocation();
        return;
    }
    if (outcome != GPUWidgets::EncodeOutcome::encoded || encoded.segments.empty() || encoded.pixelWidth < 1 ||
        encoded.pixelHeight < 1)
    {
        bounds = {};
        return;
    }

    if (!hasAllocation || allocation.width < encoded.pixelWidth || allocation.height < encoded.pixelHeight)
    {
        if (hasAllocation)
            atlas.releasedArea =
                std::min(atlas.usedArea, atlas.releasedArea + int64_t(allocation.width) * allocation.height);
        allocation = atlas.allocate(encoded.pixelWidth, encoded.pixelHeight);
        hasAllocation = allocation.width > 0;
        if (!hasAllocation)
        {
            failAllocation();
            return;
        }
    }

    encoded.atlas = &atlas;
    encoded.atlasOrigin = {allocation.x, allocation.y};
    if (!batch.add(encoded))
    {
        // The frame's rasteriser is full; the region stays ours for the next try.
        failAllocation();
        return;
    }

    const float w = float(std::max(atlas.size(), 1));
    uv = {float(allocation.x) / w, float(allocation.y) / w, float(encoded.pixelWidth) / w,
          float(encoded.pixelHeight) / w};
    bounds = encoded.bounds;
    ready = true;

    if (uncacheable)
        return;
    if (!cache.contains(geometryHash))
        cache.emplace(geometryHash, PathCacheEntry{geometryHash, contours, currentPoint, tolerance, fillRule,
                                                   allocation, uv, bounds, false});
    cacheKey = geometryHash;
}
} // namespace kesp::UI
