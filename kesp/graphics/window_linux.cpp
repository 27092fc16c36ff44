#include "kesp/core/gtk/toolkit.h"
#include "kesp/graphics/window.h"

#include <algorithm>
#include <cmath>
#include <gtk/gtk.h>

namespace kesp::Graphics
{
struct Window::Native
{
    Window* owner = nullptr;
    GtkWidget* widget = nullptr;
    std::function<void()> quit;
    Geometry::Point<float> lastPosition{NAN, NAN};

    ~Native()
    {
        if (!widget)
            return;
        // Disconnected first: destroying the widget must not reach the window that is going away.
        g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(widget);
    }

    static gboolean deleted(GtkWidget* widget, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        // The widget always stays: a closed window is hidden and can be shown again.
        gtk_widget_hide(widget);
        if (self->owner->options.hideOnClose)
            self->owner->events.onHidden();
        else
            self->quit();
        return TRUE;
    }

    static gboolean configured(GtkWidget*, GdkEventConfigure* event, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        const Geometry::Point<float> position{float(event->x), float(event->y)};
        if (!(position == self->lastPosition))
        {
            self->lastPosition = position;
            self->owner->events.onMoved(position);
        }
        return FALSE;
    }
};

namespace
{
void applyGeometryHints(GtkWindow* window, const WindowOptions& options)
{
    GdkGeometry geometry{};
    int mask = 0;
    if (options.minimumWidth > 0 || options.minimumHeight > 0)
    {
        geometry.min_width = options.minimumWidth;
        geometry.min_height = options.minimumHeight;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (options.aspectRatio && options.aspectRatio->first > 0 && options.aspectRatio->second > 0)
    {
        geometry.min_aspect = geometry.max_aspect = double(options.aspectRatio->first) / options.aspectRatio->second;
        mask |= GDK_HINT_ASPECT;
    }
    if (mask)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(mask));
}
} // namespace

Window::Window(WindowOptions options_) : options(std::move(options_)), native(std::make_shared<Native>())
{
    native->owner = this;
    native->quit = options.effectiveOnQuit();
    if (!Apps::native::ensureToolkit())
        return;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    native->widget = widget;
    GtkWindow* gtkWindow = GTK_WINDOW(widget);
    gtk_window_set_title(gtkWindow, options.title.c_str());
    const auto size = initialContentSize(options);
    gtk_window_set_default_size(gtkWindow, std::max(1, int(size.x)), std::max(1, int(size.y)));
    applyGeometryHints(gtkWindow, options);
    if (options.position)
        gtk_window_move(gtkWindow, int(options.position->x), int(options.position->y));
    else
        gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
    Apps::native::applyTaskbarPresence(gtkWindow);
    g_signal_connect(widget, "delete-event", G_CALLBACK(Native::deleted), native.get());
    g_signal_connect(widget, "configure-event", G_CALLBACK(Native::configured), native.get());
    gtk_widget_show(widget);
    toFront();
}

void Window::toFront()
{
    if (native && native->widget)
        gtk_window_present(GTK_WINDOW(native->widget));
}

void Window::setVisible(bool visible)
{
    if (!native || !native->widget)
        return;
    if (visible)
    {
        gtk_widget_show(native->widget);
        gtk_window_present(GTK_WINDOW(native->widget));
    }
    else
        gtk_widget_hide(native->widget);
}

bool Window::isVisible() const { return native && native->widget && gtk_widget_get_visible(native->widget); }

void* Window::getNativeHandle() const { return native ? native->widget : nullptr; }
} // namespace kesp::Graphics
