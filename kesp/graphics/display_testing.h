// Tests with real windows: the toolkit on the test process's private X server, and xdotool for real
// pointer and key input.
#pragma once

#include "kesp/core/gtk/toolkit.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"
#include "kesp/graphics/window.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kesp::Testing
{
// Starts GTK on the private X server once per process; false when there is none. Views made before this
// stay headless records, so fixtures call it from SetUpTestSuite.
inline bool startToolkitOnPrivateDisplay()
{
    const auto& xvfb = XvfbDisplay::shared();
    if (xvfb.display().empty())
        return false;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("KESP_HEADLESS", "0", 1);
    return Apps::native::ensureToolkit();
}

// A 400 x 300 window at (20, 20) on the private display with root as its content, returned once root's
// widget is on screen and laid out; null when that does not happen.
inline std::unique_ptr<Graphics::Window> showInTestWindow(Graphics::View& root)
{
    Graphics::WindowOptions options;
    options.position = Geometry::Point<float>{20, 20};
    options.width = 400;
    options.height = 300;
    auto window = std::make_unique<Graphics::Window>(options);
    window->setContentView(&root);
    const bool shown = pumpUntil([&] {
        GdkWindow* surface = Graphics::getNativeWindow(root);
        return surface && gdk_window_is_viewable(surface) && root.getBounds().width == 400;
    });
    return shown ? std::move(window) : nullptr;
}

// Whether a window manager has taken the toplevel: it sets WM_STATE on the windows it manages.
inline bool isManaged(GtkWidget* toplevel)
{
    GdkWindow* window = gtk_widget_get_window(toplevel);
    GdkAtom type = GDK_NONE;
    int format = 0, length = 0;
    guchar* data = nullptr;
    const bool found = window && gdk_property_get(window, gdk_atom_intern_static_string("WM_STATE"), GDK_NONE, 0, 8,
                                                  FALSE, &type, &format, &length, &data);
    g_free(data);
    return found && length > 0;
}

// Openbox on the private display until the returned process is dropped, once it manages windows; null
// when it does not within a minute. Windows made afterwards are managed by it.
inline std::unique_ptr<ChildProcess> startWindowManager()
{
    auto manager = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                  ChildProcess::Output::discarded, ChildProcess::Output::discarded);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool announced = false;
    while (!announced && std::chrono::steady_clock::now() < deadline)
    {
        ChildProcess query({"wmctrl", "-m"}, ChildProcess::Output::piped, ChildProcess::Output::discarded);
        announced = query.readLine().find("Openbox") != std::string::npos;
        query.wait();
        if (!announced)
            pumpFor(std::chrono::milliseconds(100));
    }
    // Openbox names itself before it has finished starting; a window mapped in between can be left unmapped
    // and unmanaged for good. A probe window that it takes shows it has started; a lost probe is replaced.
    while (announced && std::chrono::steady_clock::now() < deadline)
    {
        GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(probe), 1, 1);
        gtk_window_set_focus_on_map(GTK_WINDOW(probe), FALSE);
        gtk_widget_show(probe);
        const bool managed = pumpUntil([&] { return isManaged(probe); }, std::chrono::seconds(2));
        gtk_widget_destroy(probe);
        if (managed)
            return manager;
    }
    return nullptr;
}

// Runs xdotool; "AT", x, y stand for that point of the view in screen coordinates.
inline void xdotool(const std::vector<std::string>& arguments, const Graphics::View* origin = nullptr)
{
    std::vector<std::string> command{"xdotool"};
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        if (arguments[i] != "AT" || i + 2 >= arguments.size() || !origin)
        {
            command.push_back(arguments[i]);
            continue;
        }
        int x = 0, y = 0;
        if (GdkWindow* window = Graphics::getNativeWindow(*origin))
            gdk_window_get_origin(window, &x, &y);
        command.push_back(std::to_string(x + std::stoi(arguments[i + 1])));
        command.push_back(std::to_string(y + std::stoi(arguments[i + 2])));
        i += 2;
    }
    ChildProcess tool(command);
    // xdotool only talks to the X server, so waiting for it blocks nothing it needs.
    EXPECT_EQ(tool.wait(), 0);
}
} // namespace kesp::Testing
