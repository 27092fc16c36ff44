#include "ostrel/shell/loader_window.h"

#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/graphics/display_testing.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>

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

    static std::string xwininfo(AnimatedLoaderWindow& window)
    {
        auto* widget = static_cast<GtkWidget*>(window.hostWindow->getNativeHandle());
        const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(widget));
        return kesp::GPU::Testing::run("xwininfo -id " + std::to_string(xid)).output;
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

TEST_F(LoaderWindowTest, ABorderlessTransparentSquareTakesOnlyButtonClicks)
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

    LoaderWindowOptions options;
    options.branding.name = "Ostrel";
    options.title = "Ostrel";
    options.onCancel = nullptr;
    AnimatedLoaderWindow window(std::move(options));
    int retries = 0;
    window.onRetry = [&] { ++retries; };
    ASSERT_TRUE(shown(window));

    const std::string info = xwininfo(window);
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 420"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 420"), std::string::npos) << info;
    auto* widget = static_cast<GtkWidget*>(window.hostWindow->getNativeHandle());
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(widget)));
    EXPECT_TRUE(window.rootView.attachedWindow == window.hostWindow.get());

    // Loading without CANCEL: nothing to press, the click lands on the window beneath.
    window.setProgress(phase("installing"));
    EXPECT_TRUE(window.rootView.clickThrough);
    ASSERT_TRUE(inputShapeIs(window, false));
    clickAt(window.rootView, 210, 317);
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return beneath.clicks == 1; }));

    // Failed: RETRY is there to press and the window takes the click.
    UpdateProgress failed = phase("failed");
    failed.message = "disk full";
    window.setProgress(failed);
    EXPECT_FALSE(window.rootView.clickThrough);
    ASSERT_TRUE(inputShapeIs(window, true));
    const auto& overlay = window.rootView.overlay;
    const auto retry = overlay.buttonBounds("RETRY", overlay.failedButtonOffset("RETRY"));
    clickAt(window.rootView, retry.x + retry.width / 2, retry.y + retry.height / 2);
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return retries == 1; }));
    EXPECT_EQ(beneath.clicks, 1);
}

TEST_F(LoaderWindowTest, ReadyLetsClicksThroughAndLoadingTakesCancel)
{
    kesp::Graphics::WindowOptions beneathOptions;
    beneathOptions.position = kesp::Geometry::Point<float>{0, 0};
    beneathOptions.width = 600;
    beneathOptions.height = 460;
    Recorder beneath;
    beneath.setInterceptsMouseClicks(true);
    kesp::Graphics::Window beneathWindow(beneathOptions);
    beneathWindow.setContentView(&beneath);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return beneath.getBounds().width == 600; }));

    int cancels = 0;
    LoaderWindowOptions options;
    options.branding.name = "Ostrel";
    options.onCancel = [&] { ++cancels; };
    AnimatedLoaderWindow window(std::move(options));
    ASSERT_TRUE(shown(window));
    const auto cancel = window.rootView.overlay.buttonBounds("CANCEL", 0);

    // Ready: no button, even where CANCEL would be.
    window.setProgress(phase("done"));
    EXPECT_TRUE(window.rootView.clickThrough);
    ASSERT_TRUE(inputShapeIs(window, false));
    clickAt(window.rootView, cancel.x + 4, cancel.y + cancel.height / 2);
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return beneath.clicks == 1; }));

    // A retried pass loading again: CANCEL takes the click, once.
    window.setProgress(phase("installing"));
    EXPECT_FALSE(window.rootView.clickThrough);
    ASSERT_TRUE(inputShapeIs(window, true));
    clickAt(window.rootView, cancel.x + cancel.width / 2, cancel.y + cancel.height / 2);
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return cancels == 1; }));
    EXPECT_EQ(beneath.clicks, 1);
    EXPECT_EQ(cancels, 1);
}
} // namespace
} // namespace Ostrel
