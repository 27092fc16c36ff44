// What the rendering tests of the batches share: an offscreen BGRA8 target drawn in one pass, Cairo
// surfaces of the same size for the references, and the comparison that holds edge pixels to a looser
// tolerance than pixels inside uniform areas.
#pragma once

#include "kesp/gpu/frame.h"
#include "kesp/gpu/texture.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kesp::UI::Testing
{
// Draws into a fresh width x height pixel target cleared to the background; returns its BGRA bytes, which
// with an opaque background equal Cairo's ARGB32 bytes on this machine.
inline std::vector<uint8_t> renderPixels(GPU::Device& device, int width, int height,
                                         std::array<float, 4> background,
                                         const std::function<void(GPU::RenderPass&)>& draw)
{
    GPU::TextureDescriptor d;
    d.width = width;
    d.height = height;
    d.format = GPU::PixelFormat::BGRA8Unorm;
    d.renderTarget = true;
    GPU::Texture target(device, d, nullptr);
    {
        GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
        GPU::RenderPassDescriptor pd;
        pd.clearColour = background;
        auto pass = frame.beginRenderPass(pd);
        draw(pass);
    }
    return target.readPixels();
}

// A Cairo image surface filled with the background, for drawing a reference.
class CairoCanvas
{
  public:
    CairoCanvas(int width, int height, std::array<float, 4> background)
        : width(width), height(height), surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
          cr(cairo_create(surface))
    {
        cairo_set_source_rgba(cr, background[0], background[1], background[2], background[3]);
        cairo_paint(cr);
    }
    ~CairoCanvas()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    CairoCanvas(const CairoCanvas&) = delete;
    CairoCanvas& operator=(const CairoCanvas&) = delete;

    std::vector<uint8_t> pixels() const
    {
        cairo_surface_flush(surface);
        const uint8_t* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        std::vector<uint8_t> out;
        out.reserve(size_t(width) * size_t(height) * 4);
        for (int y = 0; y < height; ++y)
            out.insert(out.end(), data + y * stride, data + y * stride + width * 4);
        return out;
    }

    int width, height;
    cairo_surface_t* surface;
    cairo_t* cr;
};

// The worst channel difference over pixels whose 3 x 3 neighbourhood in the reference is uniform ([0]) and
// over the others, the edge pixels ([1]).
inline std::array<int, 2> worstDifferences(const std::vector<uint8_t>& drawn, const std::vector<uint8_t>& expected,
                                           int width, int height)
{
    std::array<int, 2> worst{};
    if (drawn.size() != expected.size() || drawn.size() != size_t(width) * size_t(height) * 4)
        return {255, 255};
    const auto at = [&](int x, int y) { return &expected[(size_t(y) * size_t(width) + size_t(x)) * 4]; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            bool uniform = true;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const int nx = std::clamp(x + dx, 0, width - 1), ny = std::clamp(y + dy, 0, height - 1);
                    uniform = uniform && std::equal(at(nx, ny), at(nx, ny) + 4, at(x, y));
                }
            for (int c = 0; c < 4; ++c)
            {
                const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c);
                int& slot = worst[uniform ? 0 : 1];
                slot = std::max(slot, std::abs(int(drawn[i]) - int(expected[i])));
            }
        }
    return worst;
}
} // namespace kesp::UI::Testing
