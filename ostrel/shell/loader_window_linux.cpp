#include "ostrel/shell/loader_window.h"

#include <gtk/gtk.h>

namespace Ostrel
{
namespace
{
GtkWidget* widgetOf(const kesp::Graphics::Window& window)
{
    return static_cast<GtkWidget*>(window.getNativeHandle());
}
} // namespace

void setWindowClickThrough(kesp::Graphics::Window& window, bool on)
{
    GtkWidget* widget = widgetOf(window);
    if (!widget)
        return;
    // An empty input shape lets every click reach the window beneath; no shape restores the whole window.
    if (on)
    {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(widget, empty);
        cairo_region_destroy(empty);
    }
    else
        gtk_widget_input_shape_combine_region(widget, nullptr);
    // Sent now rather than on the next loop turn, so a click that follows lands as the state says.
    gdk_display_flush(gtk_widget_get_display(widget));
}

void disableWindowShadow(kesp::Graphics::Window& window)
{
    // Shadows come with the client-side decorations, which an undecorated window never draws.
    if (GtkWidget* widget = widgetOf(window))
        gtk_window_set_decorated(GTK_WINDOW(widget), FALSE);
}

void centerWindowOnScreen(kesp::Graphics::Window& window)
{
    GtkWidget* widget = widgetOf(window);
    if (!widget)
        return;
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* native = gtk_widget_get_window(widget);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        return;
    GdkRectangle screen;
    gdk_monitor_get_geometry(monitor, &screen);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_move(GTK_WINDOW(widget), screen.x + screen.width / 2 - width / 2,
                    screen.y + screen.height / 2 - height / 2);
}
} // namespace Ostrel
