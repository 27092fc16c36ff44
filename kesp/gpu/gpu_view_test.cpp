// The GPU view headless: snapshots at a scale, straight alpha, multisampled frames, re-entry and the
// display-link gate.
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/graphics/context.h"

#include <cairo.h>
#include <gtest/gtest.h>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

// Clears its target to one colour and notes how often, at which scale and at which size it was
// asked to. With nested set it calls renderNow while its own pass is still open, to try re-entry.
class ClearView : public GPUView
{
public:
    void render(Frame& frame) override
    {
        ++renders;
        lastScale = frame.scale();
        lastSize = frame.size();
        RenderPassDescriptor d;
        d.clearColour = colour;
        auto pass = frame.beginRenderPass(d);
        if (nested)
            renderNow();
    }
    std::array<float, 4> colour{64.0f / 255.0f, 0, 0, 128.0f / 255.0f}; // premultiplied, as drawn
    bool nested = false;
    int renders = 0;
    float lastScale = 0;
    std::array<float, 2> lastSize{0, 0};
};

class GPUViewTest : public GpuTest
{
};

TEST_F(GPUViewTest, SnapshotHasTheScaledSizeAndStraightAlpha)
{
    ClearView view;
    view.setBounds({0, 0, 101, 10});
    const Graphics::Image image = view.snapshot(1.5f);
    // 101 times 1.5 is 151.5, which becomes 152, and 10 times 1.5 is 15.
    ASSERT_EQ(image.getWidth(), 152);
    ASSERT_EQ(image.getHeight(), 15);
    EXPECT_EQ(view.lastScale, 1.5f);
    EXPECT_EQ(view.lastSize, (std::array<float, 2>{152, 15}));
    const auto& pixels = image.getPixels();
    // The clear leaves a premultiplied red of 64 with alpha 128. Dividing gives 64 * 255 / 128 =
    // 127.5, rounded to 128.
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{128, 0, 0, 128}));
    EXPECT_EQ(view.backingScale(), 1.0f); // the override ends with the snapshot
}

// Paints the view into a Cairo surface filled with opaque blue; answers the first pixel as B, G, R, A.
std::vector<int> paintOverBlue(ClearView& view, int width, int height, bool renderingToImage = false)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    {
        Graphics::CairoContext context(cr, renderingToImage);
        view.paint(context);
    }
    // Cairo may hold back drawing, so the flush has to come before the bytes are read.
    cairo_surface_flush(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    std::vector<int> pixel(data, data + 4);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return pixel;
}

TEST_F(GPUViewTest, PaintingBlendsTheNewestPixelsAndRendersOnlyWhenNoneFit)
{
    ClearView view;
    view.setBounds({0, 0, 6, 4}); // layout draws a frame
    view.renders = 0;
    // Premultiplied half-transparent red over blue: red 64 + blue halved.
    const std::vector<int> blended{127, 0, 64, 255};
    const std::vector<int> blue{255, 0, 0, 255};
    EXPECT_EQ(paintOverBlue(view, 6, 4), blended);
    EXPECT_EQ(paintOverBlue(view, 6, 4), blended);
    EXPECT_EQ(view.renders, 0); // the layout's pixels fit: painting only paints
    view.colour = {0, 0, 0, 0};
    // The counter stands at 0 before this, so the single render expected below covers both the
    // resize and the first paint at the new size.
    view.setBounds({0, 0, 8, 4});
    EXPECT_EQ(paintOverBlue(view, 8, 4), blue); // the new size's frame, fully transparent
    EXPECT_EQ(view.renders, 1);
    EXPECT_EQ(paintOverBlue(view, 8, 4, true), blue); // images take the content from snapshot
}

TEST_F(GPUViewTest, SnapshotOfNothingIsEmpty)
{
    ClearView view;
    view.setBounds({0, 0, 0, 10});
    EXPECT_FALSE(view.snapshot(2.0f).isValid());
    view.setBounds({0, 0, 10, 10}); // layout draws one frame
    view.renders = 0;
    // 10 times 0.01 is a tenth of a pixel, which leaves no image. The zero count below shows that
    // render() isn't called for it.
    EXPECT_FALSE(view.snapshot(0.01f).isValid());
    EXPECT_EQ(view.renders, 0);
}

TEST_F(GPUViewTest, MultisampledFramesResolveIntoTheImage)
{
    ClearView view;
    view.setBounds({0, 0, 8, 8});
    view.colour = {0, 1, 0, 1};
    view.setSampleCount(4);
    const Graphics::Image image = view.snapshot(1.0f);
    ASSERT_TRUE(image.isValid());
    // Reads the last pixel where the other tests read the first, so the resolve has to reach the
    // far corner.
    EXPECT_EQ(std::vector<uint8_t>(image.getPixels().end() - 4, image.getPixels().end()),
              (std::vector<uint8_t>{0, 255, 0, 255}));
}

TEST_F(GPUViewTest, RenderNowInsideRenderDrawsNothing)
{
    ClearView view;
    view.setBounds({0, 0, 4, 4});
    view.nested = true;
    view.renders = 0;
    view.renderNow();
    // Were the inner call to render, it would nest again without end, as nested stays true. A
    // count of 1 shows it returned at once.
    EXPECT_EQ(view.renders, 1);
    EXPECT_EQ(view.latestWidth(), 4);
    // 4 by 4 pixels of 4 bytes each.
    EXPECT_EQ(view.latestPixels().size(), 64u);
    EXPECT_EQ(view.windowVisibility(), WindowVisibility::hidden); // headless
}

TEST(UnpremultiplyTest, ColourIsDividedByAlphaWithRounding)
{
    struct Case
    {
        std::array<uint8_t, 4> bgra;
        std::array<uint8_t, 4> rgba;
    };
    // In the last case the factor is 255 / 100: red 3 becomes 7.65 and rounds to 8, green 1
    // becomes 2.55 and rounds to 3, and blue 200 would be 510 and stops at 255. Alpha 0 gives all
    // zeros, without a division.
    const Case cases[] = {
        {{0, 0, 64, 128}, {128, 0, 0, 128}},
        {{10, 20, 30, 0}, {0, 0, 0, 0}},
        {{255, 255, 255, 255}, {255, 255, 255, 255}},
        {{200, 1, 3, 100}, {8, 3, 255, 100}}, // a colour above its alpha saturates
    };
    for (const auto& c : cases)
    {
        std::array<uint8_t, 4> out{};
        unpremultiplyBgra(c.bgra.data(), out.data(), 1);
        EXPECT_EQ(out, c.rgba);
    }
}

TEST(DisplayLinkGateTest, RunsExactlyWhileAnimatingAndVisible)
{
    std::vector<std::string> actions;
    // The gate begins as visible, since the first setAnimating(true) already starts it. Repeated
    // values add no action, and the last setVisible(true) does nothing because animation has ended
    // by then.
    DisplayLinkGate gate([&] { actions.push_back("start"); }, [&] { actions.push_back("stop"); });
    gate.setAnimating(true);
    gate.setAnimating(true);
    gate.setVisible(false);
    gate.setVisible(false);
    gate.setVisible(true);
    gate.setAnimating(false);
    gate.setVisible(true);
    EXPECT_EQ(actions, (std::vector<std::string>{"start", "stop", "start", "stop"}));
    EXPECT_FALSE(gate.isRunning());
}
} // namespace
} // namespace kesp::GPU
