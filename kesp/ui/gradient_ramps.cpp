/*
 * Bakes gradients into rows of one texture and returns the vertical coordinate at which to sample
 * each. rowCoordinate() clamps and sorts the stops, then reuses the row of an equal gradient or
 * writes a new one to the CPU copy; uploadNewRows() sends the rows added since its last call, so
 * it must run before a draw samples them. Rows are appended and never replaced here, so a returned
 * coordinate stays good.
 */
#include "kesp/ui/gradient_ramps.h"

#include "kesp/core/hash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kesp::UI
{
namespace
{
uint64_t hashStops(const std::vector<GradientStop>& stops)
{
    std::vector<float> values;
    values.reserve(stops.size() * 5);
    for (const GradientStop& s : stops)
        for (float v : {s.offset, s.r, s.g, s.b, s.a})
            values.push_back(v == 0.0f ? 0.0f : v); // -0 and +0 hash alike
    return hashBytes(values.data(), values.size() * sizeof(float));
}

uint8_t channel(float value)
{
    // Clamped before scaling so the cast cannot wrap; 0.5 gives 127.5, which rounds to 128.
    return uint8_t(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}
} // namespace

GradientRamps::GradientRamps() : pixels(size_t(rowCount) * rowWidth * 4, 0)
{
    GPU::TextureDescriptor d;
    d.width = rowWidth;
    d.height = rowCount;
    d.format = GPU::PixelFormat::RGBA8Unorm;
    texture.emplace(GPU::Device::shared(), d, nullptr);
}

float GradientRamps::rowCoordinate(const std::vector<GradientStop>& given)
{
    if (given.empty())
        return -1;
    std::vector<GradientStop> stops = given;
    for (GradientStop& s : stops)
        s.offset = std::clamp(s.offset, 0.0f, 1.0f);
    // Stable, so stops at the same offset keep their given order and form a hard edge.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const GradientStop& a, const GradientStop& b) { return a.offset < b.offset; });
    const uint64_t hash = hashStops(stops);
    // The stops are compared too, since different gradients can share a hash. Adding 0.5 aims at
    // the row's centre, away from its neighbours.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].hash == hash && rows[i].stops == stops)
            return (float(i) + 0.5f) / float(rowCount);
    if (int32_t(rows.size()) >= rowCount)
    {
        ++overflowCount;
        return -1;
    }
    const size_t row = rows.size();
    uint8_t* out = pixels.data() + row * rowWidth * 4;
    for (int j = 0; j < rowWidth; ++j)
    {
        const float t = float(j) / float(rowWidth - 1);
        GradientStop c;
        if (t <= stops.front().offset)
            c = stops.front();
        else if (t >= stops.back().offset || stops.size() == 1)
            c = stops.back();
        else
        {
            // Finds the first stop at or after t; the one before it starts the span.
            size_t k = 1;
            while (k < stops.size() && stops[k].offset < t)
                ++k;
            const GradientStop& p = stops[k - 1];
            const GradientStop& n = stops[k];
            const float span = n.offset - p.offset;
            if (span <= 0)
                c = n;
            else
            {
                const float f = (t - p.offset) / span;
                c = {p.r + (n.r - p.r) * f, p.g + (n.g - p.g) * f, p.b + (n.b - p.b) * f, p.a + (n.a - p.a) * f, t};
            }
        }
        out[j * 4] = channel(c.r);
        out[j * 4 + 1] = channel(c.g);
        out[j * 4 + 2] = channel(c.b);
        out[j * 4 + 3] = channel(c.a);
    }
    rows.push_back({std::move(stops), hash});
    return (float(row) + 0.5f) / float(rowCount);
}

void GradientRamps::uploadNewRows()
{
    const auto count = int32_t(rows.size());
    if (uploadedRows >= count || !texture)
        return;
    // The source pointer skips the same rows as the destination, so both start at the first new
    // row.
    texture->uploadRegion(0, float(uploadedRows), float(rowWidth), float(count - uploadedRows),
                          pixels.data() + size_t(uploadedRows) * rowWidth * 4, rowWidth * 4);
    uploadedRows = count;
}
} // namespace kesp::UI
