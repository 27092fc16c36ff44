// The GPU view in real windows on the private X server: frames presented on screen and read back from
// the server, resizes, animation stopping while the window is iconified, and off-screen presentation
// blended under other content.
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/graphics/context.h"
#include "kesp/graphics/display_testing.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <thread>

namespace kesp::Graphics
{
bool isActivationRetryRunning();
}

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;
using Rgb = std::array<int, 3>;

class ClearView : public GPUView
{
public:
    void render(Frame& frame) override
    {
        ++renders;
        RenderPassDescriptor d;
        d.clearColour = colour;
        auto pass = frame.beginRenderPass(d);
        if (nested)
            renderNow();
    }
    void update(Threads::FrameTime) override { ++updates; }
    bool needsFrame() override { return !still; }
    std::array<float, 4> colour{0, 1, 0, 1};
    bool nested = false;
    bool still = false;
    int renders = 0;
    int updates = 0;
};

// Half-transparent white drawn with Cairo; a restless one asks for another paint each time it paints, as
// an animating page does.
class Veil : public Graphics::View
{
public:
    void paint(Graphics::Context& g) override
    {
        ++paints;
        g.setColour({1, 1, 1, 0.5f});
        g.fillRect(getLocalBounds());
        if (restless)
            repaint();
    }
    bool restless = false;
    int paints = 0;
};

// A 400 x 300 view with a veil over its left half; it draws its first frame as it gets its size.
struct VeiledView
{
    explicit VeiledView(bool offscreen = false, std::array<float, 4> colour = {0, 1, 0, 1})
    {
        view.setOffscreenPresentation(offscreen);
        view.colour = colour;
        root.addChildView(view);
        root.addChildView(veil);
        view.setBounds({0, 0, 400, 300});
        veil.setBounds({0, 0, 200, 300});
    }
    Graphics::View root;
    ClearView view;
    Veil veil;
};

// The colour the X server holds at a point of the view.
Rgb screenPixel(const Graphics::View& view, int x, int y)
{
    GdkWindow* window = Graphics::getNativeWindow(view);
    if (!window)
        return {-1, -1, -1};
    int originX = 0, originY = 0;
    gdk_window_get_origin(window, &originX, &originY);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), originX + x, originY + y, 1, 1);
    if (!pixbuf)
        return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    const Rgb rgb{p[0], p[1], p[2]};
    g_object_unref(pixbuf);
    return rgb;
}

bool near(const Rgb& a, const Rgb& b)
{
    for (size_t i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 2)
            return false;
    return true;
}

class GPUViewOnDisplay : public GpuTest
{
protected:
    static void SetUpTestSuite() { kesp::Testing::startToolkitOnPrivateDisplay(); }
    void SetUp() override
    {
        GpuTest::SetUp();
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
    }
};

TEST_F(GPUViewOnDisplay, PresentsOnItsOwnChildWindowAndFollowsResizes)
{
    ClearView view;
    auto window = kesp::Testing::showInTestWindow(view);
    ASSERT_TRUE(window);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return near(screenPixel(view, 200, 150), {0, 255, 0}); }))
        << screenPixel(view, 200, 150)[0];
    EXPECT_GT(view.presentedFrameCount(), 0);
    auto* presentation = static_cast<GdkWindow*>(view.presentationWindow());
    ASSERT_NE(presentation, nullptr);
    EXPECT_TRUE(gdk_window_has_native(presentation));
    EXPECT_EQ(gdk_window_get_parent(presentation), Graphics::getNativeWindow(view));

    struct Step
    {
        const char* name;
        std::array<float, 4> colour;
        Rgb seen;
        int width, height;
    };
    const Step steps[] = {
        {"a new colour", {1, 0, 0, 1}, {255, 0, 0}, 400, 300},
        {"larger", {0, 0, 1, 1}, {0, 0, 255}, 520, 380},
        {"smaller", {1, 1, 0, 1}, {255, 255, 0}, 240, 160},
    };
    auto* toplevel = GTK_WINDOW(window->getNativeHandle());
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        view.colour = step.colour;
        gtk_window_resize(toplevel, step.width, step.height);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return view.getBounds().width == float(step.width); }));
        view.renderNow();
        // The far corner lies outside every earlier size or inside the smaller one.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
            return near(screenPixel(view, step.width - 3, step.height - 3), step.seen) &&
                   near(screenPixel(view, 2, 2), step.seen);
        }));
        EXPECT_EQ(gdk_window_get_width(presentation), step.width);
        EXPECT_EQ(gdk_window_get_height(presentation), step.height);
    }

    // A frame asked for while one is drawn draws nothing.
    view.nested = true;
    view.renders = 0;
    view.renderNow();
    EXPECT_EQ(view.renders, 1);
    window->setContentView(nullptr);
}

TEST_F(GPUViewOnDisplay, OffScreenFramesBlendWithContentAboveAndMakeNoWindow)
{
    VeiledView scene(true, {0, 0, 1, 1});
    ClearView& view = scene.view;
    auto window = kesp::Testing::showInTestWindow(scene.root);
    ASSERT_TRUE(window);
    // Half white over blue where the veil lies, plain blue beside it.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
        return near(screenPixel(view, 100, 150), {128, 128, 255}) && near(screenPixel(view, 300, 150), {0, 0, 255});
    })) << screenPixel(view, 100, 150)[0] << ", " << screenPixel(view, 100, 150)[2];
    EXPECT_EQ(view.presentationWindow(), nullptr);
    EXPECT_EQ(view.presentedFrameCount(), 0);
    EXPECT_FALSE(gdk_window_has_native(Graphics::getNativeWindow(view)));
    window->setContentView(nullptr);
}

TEST_F(GPUViewOnDisplay, AnIconifiedWindowStopsUpdatesAndRestoringResumesThem)
{
    auto manager = kesp::Testing::startWindowManager();
    ASSERT_TRUE(manager) << "openbox did not start";
    ClearView view;
    auto window = kesp::Testing::showInTestWindow(view);
    ASSERT_TRUE(window);
    auto* toplevel = GTK_WINDOW(window->getNativeHandle());
    view.setAnimating(true);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return view.updates >= 3; }));
    // A late activation retry would restore the window behind the test's back.
    ASSERT_TRUE(kesp::Testing::pumpUntil([] { return !Graphics::isActivationRetryRunning(); }));

    gtk_window_iconify(toplevel);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
        return view.windowVisibility() == WindowVisibility::occluded && !view.isDisplayLinkRunning();
    }));
    const int updates = view.updates;
    const int64_t presented = view.presentedFrameCount();
    kesp::Testing::pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(view.updates, updates);
    EXPECT_EQ(view.presentedFrameCount(), presented);

    gtk_window_deiconify(toplevel);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return view.isDisplayLinkRunning() && view.updates >= updates + 3; }));
    EXPECT_GT(view.presentedFrameCount(), presented);
    view.setAnimating(false);
    window->setContentView(nullptr);
}

TEST_F(GPUViewOnDisplay, DrawsAtMostOneFramePerFrameOfItsWindowsClock)
{
    VeiledView scene;
    ClearView& view = scene.view;
    Veil& veil = scene.veil;
    veil.restless = true;
    auto window = kesp::Testing::showInTestWindow(scene.root);
    ASSERT_TRUE(window);
    view.setAnimating(true);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return view.presentedFrameCount() >= 3 && veil.paints >= 3; }));

    struct Phase
    {
        const char* name;
        bool still;
    };
    const Phase phases[] = {{"drawing", false}, {"nothing new to draw", true}};
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->getNativeHandle()));
    for (const auto& phase : phases)
    {
        SCOPED_TRACE(phase.name);
        view.still = phase.still;
        const int64_t clockFrom = gdk_frame_clock_get_frame_counter(clock);
        const int64_t drawnFrom = view.drawnFrameCount();
        const int updatesFrom = view.updates, paintsFrom = veil.paints;
        ASSERT_TRUE(kesp::Testing::pumpUntil(
            [&] { return veil.paints >= paintsFrom + 20 && view.updates >= updatesFrom + 10; }));
        const int64_t clockFrames = gdk_frame_clock_get_frame_counter(clock) - clockFrom;
        const int64_t drawn = view.drawnFrameCount() - drawnFrom;
        if (phase.still)
            EXPECT_EQ(drawn, 0) << "ticks that need no frame draw none, nor do the paints between them";
        else
        {
            EXPECT_GT(drawn, 0);
            // One more for a tick caught between the two readings of the clock.
            EXPECT_LE(drawn, clockFrames + 1) << "the view drew more often than its window's clock ticked";
        }
    }
    view.setAnimating(false);
    window->setContentView(nullptr);
}

// A view whose every frame holds the thread as long as a software device may take for a full window.
class SlowView : public ClearView
{
public:
    void render(Frame& frame) override
    {
        const auto started = std::chrono::steady_clock::now();
        ClearView::render(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        busy += std::chrono::steady_clock::now() - started;
    }
    std::chrono::steady_clock::duration busy{};
};

TEST_F(GPUViewOnDisplay, SlowFramesLeaveTheMessageThreadHalfItsTime)
{
    // Off screen, as a view under a web page draws; and on its own child window.
    for (const bool offscreen : {true, false})
    {
        SCOPED_TRACE(offscreen ? "off screen" : "on screen");
        SlowView view;
        view.setOffscreenPresentation(offscreen);
        auto window = kesp::Testing::showInTestWindow(view);
        ASSERT_TRUE(window);
        view.setAnimating(true);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return view.renders >= 2; }));
        const int rendersFrom = view.renders;
        const auto busyFrom = view.busy;
        const auto from = std::chrono::steady_clock::now();
        kesp::Testing::pumpFor(std::chrono::milliseconds(1500));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        const double busy = std::chrono::duration<double>(view.busy - busyFrom).count();
        view.setAnimating(false);
        window->setContentView(nullptr);
        EXPECT_GE(view.renders - rendersFrom, 5) << "the view stopped drawing";
        // Drawing on every tick takes nearly all of it; resting after each frame leaves about half.
        EXPECT_LE(busy / wall, 0.6) << busy << " s of " << wall << " s went to frames";
    }
}
} // namespace
} // namespace kesp::GPU
