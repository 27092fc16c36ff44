// The GTK half of the GPU view: visibility of the toplevel, its scale, and redraw requests.
#include "kesp/gpu/gpu_view.h"

#include <gtk/gtk.h>

namespace kesp::GPU
{
float nativeBackingScale(void* handle)
{
    if (!handle)
        return 1.0f;
    return float(gtk_widget_get_scale_factor(GTK_WIDGET(handle)));
}

void repaintNative(void* handle)
{
    if (handle)
        gtk_widget_queue_draw(GTK_WIDGET(handle));
}

WindowVisibility GPUView::windowVisibility() const
{
    void* handle = getNativeHandle();
    if (!handle || !getWindow())
        return WindowVisibility::hidden;
    GtkWidget* widget = GTK_WIDGET(handle);
    // Hidden: the view or one of its parents is hidden, or there is no toplevel.
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
        if (!gtk_widget_get_visible(w))
            return WindowVisibility::hidden;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (!toplevel || !gtk_widget_is_toplevel(toplevel))
        return WindowVisibility::hidden;
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window)
        return WindowVisibility::occluded;
    const GdkWindowState state = gdk_window_get_state(window);
    if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))
        return WindowVisibility::occluded;
    return WindowVisibility::visible;
}
} // namespace kesp::GPU
