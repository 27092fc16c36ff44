#include "ostrel/shell/loader_window.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/testing/child_process.h"
#include "ostrel/shell/loader_mark.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <cairo.h>
#include <cstdlib>

namespace Ostrel
{
namespace
{
using Packager::UpdateProgress;

// Records the clicks that reach it.
struct Recorder : kesp::Graphics::View
{
    int clicks = 0;
    void mouseDown(const kesp::Graphics::MouseEvent&) override { ++clicks; }
};

class LoaderWindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kesp::Testing::startToolkitOnPrivateDisplay()); }

    static std::string xwininfo(AnimatedLoaderWindow& window) { return xTool(window, "xwininfo -id "); }

    static std::string xprop(AnimatedLoaderWindow& window, const std::string& property)
    {
        return xTool(window, "xprop " + property + " -id ");
    }

    static std::string xTool(AnimatedLoaderWindow& window, const std::string& command)
    {
        auto* widget = static_cast<GtkWidget*>(window.hostWindow->getNativeHandle());
        const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(widget));
        return kesp::GPU::Testing::run(command + std::to_string(xid)).output;
    }

    // On screen where the X server and the toolkit both have it: centred on the 640 x 480 test screen.
    // The loader centres itself once it is shown, so the framework's first placement may still move.
    static bool shown(AnimatedLoaderWindow& window)
    {
        return kesp::Testing::pumpUntil(
            [&]
            {
                GdkWindow* surface = kesp::Graphics::getNativeWindow(window.rootView);
                if (!surface || !gdk_window_is_viewable(surface))
                    return false;
                int x = -1, y = -1;
                gdk_window_get_origin(surface, &x, &y);
                const std::string info = xwininfo(window);
                return x == 110 && y == 30 && info.find("IsViewable") != std::string::npos &&
                       info.find("Absolute upper-left X:  110") != std::string::npos &&
                       info.find("Absolute upper-left Y:  30") != std::string::npos;
            });
    }

    // Whether the X server has the window's input shape as wanted: the toolkit sends it on a later turn
    // of the loop, and a click that comes first goes by the old shape.
    static bool inputShapeIs(AnimatedLoaderWindow& window, bool takesClicks)
    {
        return kesp::Testing::pumpUntil(
            [&]
            {
                auto* widget = static_cast<GtkWidget*>(window.hostWindow->getNativeHandle());
                GdkWindow* surface = gtk_widget_get_window(widget);
                int count = 0, ordering = 0;
                XRectangle* rectangles = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface),
                                                             ShapeInput, &count, &ordering);
                if (rectangles)
                    XFree(rectangles);
                return (count > 0) == takesClicks;
            });
    }

    static UpdateProgress phase(const char* name)
    {
        UpdateProgress p;
        p.phase = name;
        return p;
    }

    static void clickAt(const kesp::Graphics::View& view, float x, float y)
    {
        kesp::Testing::xdotool({"mousemove", "AT", std::to_string(int(x)), std::to_string(int(y)), "click", "1"}, &view);
    }
};

TEST_F(LoaderWindowTest, IsABorderlessTransparentSquareKeptAboveOthers)
{
    // Keeping above is the window manager's work.
    kesp::Testing::ChildProcess manager({"openbox", "--sm-disable"}, kesp::Testing::ChildProcess::Output::discarded,
                                        kesp::Testing::ChildProcess::Output::discarded);
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [] { return kesp::GPU::Testing::run("wmctrl -m").output.find("Openbox") != std::string::npos; }));
    LoaderWindowOptions options;
    options.branding.name = "Ostrel";
    AnimatedLoaderWindow window(std::move(options));
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&]
        {
            GdkWindow* surface = kesp::Graphics::getNativeWindow(window.rootView);
            return surface && gdk_window_is_viewable(surface);
        }));
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return xprop(window, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }))
        << xprop(window, "_NET_WM_STATE");
    const std::string info = xwininfo(window);
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 420"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 420"), std::string::npos) << info;
    auto* widget = static_cast<GtkWidget*>(window.hostWindow->getNativeHandle());
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(widget)));
    EXPECT_TRUE(window.rootView.attachedWindow == window.hostWindow.get());
}

TEST_F(LoaderWindowTest, ClicksReachAButtonWhereOneIsAndPassThroughElsewhere)
{
    // A window beneath the loader that records what passes through.
    kesp::Graphics::WindowOptions beneathOptions;
    beneathOptions.position = kesp::Geometry::Point<float>{0, 0};
    beneathOptions.width = 600;
    beneathOptions.height = 460;
    Recorder beneath;
    beneath.setInterceptsMouseClicks(true);
    kesp::Graphics::Window beneathWindow(beneathOptions);
    beneathWindow.setContentView(&beneath);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return beneath.getBounds().width == 600; }));

    struct Case
    {
        const char* name;
        bool cancellable;
        const char* phase;
        // The button clicked at, or where CANCEL would be when none is shown.
        const char* button;
        bool takesClicks;
    };
    const Case cases[] = {
        {"loading without CANCEL", false, "installing", "CANCEL", false},
        {"failed offers RETRY", false, "failed", "RETRY", true},
        {"ready shows no button", true, "done", "CANCEL", false},
        {"loading again offers CANCEL", true, "installing", "CANCEL", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int cancels = 0, retries = 0;
        LoaderWindowOptions options;
        options.branding.name = "Ostrel";
        options.onCancel = c.cancellable ? std::function<void()>([&] { ++cancels; }) : nullptr;
        AnimatedLoaderWindow window(std::move(options));
        window.onRetry = [&] { ++retries; };
        ASSERT_TRUE(shown(window));
        UpdateProgress progress = phase(c.phase);
        progress.message = "disk full";
        window.setProgress(progress);
        EXPECT_EQ(window.rootView.clickThrough, !c.takesClicks);
        ASSERT_TRUE(inputShapeIs(window, c.takesClicks));

        const auto& overlay = window.rootView.overlay;
        const bool retry = std::string_view(c.button) == "RETRY";
        const auto bounds = overlay.buttonBounds(c.button, retry ? overlay.failedButtonOffset(c.button) : 0);
        const int beneathBefore = beneath.clicks;
        clickAt(window.rootView, bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
        if (c.takesClicks)
        {
            EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return (retry ? retries : cancels) == 1; }));
            EXPECT_EQ(beneath.clicks, beneathBefore);
        }
        else
        {
            EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return beneath.clicks == beneathBefore + 1; }));
            EXPECT_EQ(cancels + retries, 0);
        }
    }
}

class LoaderPictureTest : public kesp::GPU::Testing::GpuTest
{
};

// The window's whole content as the root view paints it, off screen at the first frame: the halo around
// the mark, the mark over it and the caption in its pill under them. To look at the picture, run with
// OSTREL_LOADER_PICTURE=/tmp/loader.png.
TEST_F(LoaderPictureTest, TheHaloTheMarkAndTheCaptionShowTogether)
{
    LoaderRootView root(ShellBranding{"Ostrel", "", {}});
    root.setBounds({0, 0, 420, 420});
    UpdateProgress progress;
    progress.phase = "installing";
    root.setProgress(progress);
    root.glowView.update({0, 0});
    root.logoView.update({0, 0});
    const auto image = root.renderToImage(1);
    ASSERT_EQ(image.getWidth(), 420);
    ASSERT_EQ(image.getHeight(), 420);
    if (const char* path = std::getenv("OSTREL_LOADER_PICTURE"))
    {
        cairo_surface_t* surface = kesp::Graphics::cairoSurfaceFromImage(image);
        EXPECT_EQ(cairo_surface_write_to_png(surface, path), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(surface);
    }
    struct Pixel
    {
        int r, g, b, a;
    };
    const auto at = [&](int x, int y)
    {
        const uint8_t* p = &image.getPixels()[(size_t(y) * 420 + size_t(x)) * 4];
        return Pixel{p[0], p[1], p[2], p[3]};
    };

    // The mark: at the centre of every box of its drawing the picture is the logo view's own opaque pixel,
    // not the halo beneath. A design unit is 420 / 1500 pixels; the mark's centre is 56 % up the view.
    const auto& logo = root.logoView;
    ASSERT_EQ(logo.latestWidth(), 420);
    for (const auto& box : LoaderMark::boxes)
    {
        const int x = int(210 + (box.centre.x - 292.5f) * 0.28f), y = int(184.8f + (box.centre.y - 255) * 0.28f);
        SCOPED_TRACE(testing::Message() << "mark at " << x << ", " << y);
        const Pixel got = at(x, y);
        const uint8_t* own = &logo.latestPixels()[(size_t(y) * 420 + size_t(x)) * 4];
        EXPECT_EQ(got.a, 255);
        EXPECT_NEAR(got.r, own[2], 2);
        EXPECT_NEAR(got.g, own[1], 2);
        EXPECT_NEAR(got.b, own[0], 2);
    }

    // The halo: at the first frame one spotlight points right and the other left and a little down, so
    // just outside the mark's right edge (x 292) and left edge (x 128) the picture glows green, where
    // every corner is clear.
    int cornerLight = 0;
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{417, 2}, std::pair{2, 417}, std::pair{417, 417}})
        cornerLight = std::max(cornerLight, at(x, y).g * at(x, y).a / 255);
    EXPECT_LT(cornerLight, 10);
    for (const auto& [x, y] : {std::pair{296, 185}, std::pair{300, 185}, std::pair{120, 195}})
    {
        SCOPED_TRACE(testing::Message() << "halo at " << x << ", " << y);
        const Pixel halo = at(x, y);
        EXPECT_GT(halo.g * halo.a / 255, cornerLight + 60);
        EXPECT_GT(halo.g, halo.r);
    }

    // The caption: near-white letters on the dark pill, centred under the mark.
    const auto& overlay = root.overlay;
    const float top = 0.61f * 420 + 34, width = overlay.trackedWidth(overlay.captionText());
    int letters = 0, pill = 0;
    for (int y = int(top) - 12; y <= int(top) + 3; ++y)
        for (int x = int(210 - width / 2); x <= int(210 + width / 2); ++x)
        {
            const Pixel p = at(x, y);
            letters += p.a > 200 && std::min({p.r, p.g, p.b}) > 200;
            pill += p.a > 150 && std::max({p.r, p.g, p.b}) < 60;
        }
    EXPECT_GT(letters, 40);
    EXPECT_GT(pill, 400);
    const Pixel besidePill = at(int(210 - width / 2 - 30), int(top) - 4);
    EXPECT_LT(besidePill.a, 60);
}
} // namespace
} // namespace Ostrel
