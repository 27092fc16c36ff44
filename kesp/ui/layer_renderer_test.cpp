#include "kesp/ui/layer_renderer.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/ui/draw_list.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/render_testing.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace kesp::UI
{
namespace
{
constexpr int targetSize = 64;
constexpr int contentWidth = 40, contentHeight = 30;
constexpr std::array<float, 4> background{0.2f, 0.4f, 0.6f, 1};

// Premultiplied BGRA content: a transparent 3-pixel border, an opaque red left half and a half-covered
// green right half. Cairo's ARGB32 has the same bytes on this machine.
std::vector<uint8_t> layerContent(int width, int height, int stridePixels, bool garbageBeyond = false)
{
    std::vector<uint8_t> bytes(size_t(stridePixels) * size_t(height) * 4, 0);
    for (int y = 3; y < contentHeight - 3; ++y)
        for (int x = 3; x < contentWidth - 3; ++x)
        {
            uint8_t* p = &bytes[(size_t(y) * size_t(stridePixels) + size_t(x)) * 4];
            const std::array<uint8_t, 4> bgra = x < contentWidth / 2 ? std::array<uint8_t, 4>{0, 0, 255, 255}
                                                                     : std::array<uint8_t, 4>{0, 128, 0, 128};
            std::copy(bgra.begin(), bgra.end(), p);
        }
    // Whatever lies beyond the content in a larger, reused texture must not show when the layer is drawn
    // pixel for pixel. (The host clears the whole texture before painting, so filtering across the edge
    // of a scaled layer only ever meets transparent pixels there.)
    for (int y = 0; garbageBeyond && y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x >= contentWidth || y >= contentHeight)
            {
                uint8_t* p = &bytes[(size_t(y) * size_t(stridePixels) + size_t(x)) * 4];
                p[0] = 255, p[1] = 0, p[2] = 255, p[3] = 255;
            }
    return bytes;
}

struct Placement
{
    std::array<float, 4> destination;
    std::array<float, 4> matrix;
    std::array<float, 2> offset;
    float opacity;
    bool opaque;
    std::array<float, 4> clip; // x, y, w, h of a mask that covers fully inside; w 0 for none
};

// Cairo's rendering of the same layer: the content as a group painted with the opacity.
std::vector<uint8_t> reference(const Placement& placement, std::vector<uint8_t> content)
{
    if (placement.opaque)
        for (size_t i = 3; i < content.size(); i += 4)
            content[i] = 255;
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, targetSize, targetSize);
    cairo_surface_t* source =
        cairo_image_surface_create_for_data(content.data(), placement.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                            contentWidth, contentHeight, contentWidth * 4);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, background[0], background[1], background[2]);
    cairo_paint(cr);
    if (placement.clip[2] > 0)
    {
        cairo_rectangle(cr, placement.clip[0], placement.clip[1], placement.clip[2], placement.clip[3]);
        cairo_clip(cr);
    }
    const auto& d = placement.destination;
    const auto& m = placement.matrix;
    cairo_translate(cr, d[0] + placement.offset[0], d[1] + placement.offset[1]);
    cairo_matrix_t turn;
    cairo_matrix_init(&turn, m[0], m[1], m[2], m[3], 0, 0);
    cairo_transform(cr, &turn);
    cairo_scale(cr, d[2] / contentWidth, d[3] / contentHeight);
    cairo_push_group(cr);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, placement.opacity);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    const uint8_t* data = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    std::vector<uint8_t> pixels;
    for (int y = 0; y < targetSize; ++y)
        pixels.insert(pixels.end(), data + y * stride, data + y * stride + targetSize * 4);
    cairo_surface_destroy(source);
    cairo_surface_destroy(target);
    return pixels;
}

class LayerRendererTest : public GPU::Testing::GpuTest
{
  protected:
    GPU::Texture makeTarget()
    {
        GPU::TextureDescriptor d;
        d.width = targetSize;
        d.height = targetSize;
        d.format = GPU::PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        return GPU::Texture(device, d, nullptr);
    }
};

TEST_F(LayerRendererTest, CompositesLikeACairoGroup)
{
    const float turn = 0.5f;
    const Placement cases[] = {
        // Turned about the destination's corner, moved, at half opacity.
        {{20, 4, 40, 30}, {std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn)}, {2, 3}, 0.5f, false, {}},
        // Stretched and not turned.
        {{4, 6, 56, 45}, {1, 0, 0, 1}, {0, 0}, 1, false, {}},
        // Opaque content whose alpha is 0 still shows, at full opacity.
        {{10, 10, 40, 30}, {1, 0, 0, 1}, {0, 0}, 1, true, {}},
        // A clip mask: nothing outside its rectangle, whatever the atlas holds there.
        {{10, 10, 40, 30}, {1, 0, 0, 1}, {0, 0}, 0.75f, false, {16, 12, 20, 11}},
    };
    MaskAtlas atlas;
    atlas.reset(64);
    // Full coverage everywhere, so only the mask rectangle can cut the layer.
    const std::vector<uint8_t> full(64 * 64 * 4, 0xFF);
    atlas.texture->uploadRegion(0, 0, 64, 64, full.data(), 0);

    LayerRenderer renderer(1, 0, {targetSize, targetSize});
    for (const Placement& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "destination " << c.destination[0] << ", " << c.destination[1]
                                        << " opacity " << c.opacity << (c.opaque ? " opaque" : "")
                                        << (c.clip[2] > 0 ? " clipped" : ""));
        Layer layer;
        // Prepared larger first, so the content sits in the corner of a reused texture.
        layer.size = {60, 50};
        ASSERT_TRUE(layer.prepareTexture(1));
        layer.size = {contentWidth, contentHeight};
        ASSERT_TRUE(layer.prepareTexture(1));
        ASSERT_EQ(layer.texture->width(), 60);
        const bool pixelForPixel = c.matrix == std::array<float, 4>{1, 0, 0, 1} &&
                                   c.destination[2] == contentWidth && c.destination[3] == contentHeight;
        std::vector<uint8_t> content = layerContent(60, 50, 60, pixelForPixel);
        if (c.opaque)
            for (size_t i = 3; i < content.size(); i += 4)
                content[i] = 0;
        layer.texture->upload(content.data(), 0);
        layer.valid = true;
        layer.opaque = c.opaque;
        layer.opacity = c.opacity;
        layer.matrix = c.matrix;
        layer.offset = c.offset;

        ClipMask mask;
        if (c.clip[2] > 0)
            mask = {c.clip, {8 / 64.f, 8 / 64.f, 20 / 64.f, 11 / 64.f}};

        GPU::Texture target = makeTarget();
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor pd;
            pd.clearColour = background;
            auto pass = frame.beginRenderPass(pd);
            renderer.draw(pass, layer, c.destination, mask, *atlas.texture);
        }
        const std::vector<uint8_t> cropped = layerContent(contentWidth, contentHeight, contentWidth);
        const auto worst = Testing::worstDifferences(target.readPixels(), reference(c, cropped), targetSize, targetSize);
        EXPECT_LE(worst[0], 1);
        EXPECT_LE(worst[1], 16);
    }
}

TEST_F(LayerRendererTest, InvisibleLayersDrawNothing)
{
    struct Case
    {
        const char* name;
        bool valid;
        float opacity;
        std::array<float, 4> destination;
    };
    const Case cases[] = {
        {"not painted", false, 1, {0, 0, 32, 32}},
        {"transparent", true, 0, {0, 0, 32, 32}},
        {"no width", true, 1, {0, 0, 0, 32}},
        {"no height", true, 1, {0, 0, 32, -1}},
    };
    MaskAtlas atlas;
    atlas.reset(64);
    LayerRenderer renderer(1, 0, {targetSize, targetSize});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Layer layer;
        layer.size = {32, 32};
        ASSERT_TRUE(layer.prepareTexture(1));
        const std::vector<uint8_t> white(32 * 32 * 4, 255);
        layer.texture->upload(white.data(), 0);
        layer.valid = c.valid;
        layer.opacity = c.opacity;

        GPU::Texture target = makeTarget();
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            auto pass = frame.beginRenderPass({});
            renderer.draw(pass, layer, c.destination, {}, *atlas.texture);
        }
        const std::vector<uint8_t> pixels = target.readPixels();
        EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 0; }));
    }
}
} // namespace
} // namespace kesp::UI
