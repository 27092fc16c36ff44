// The GTK half of the GPU view: visibility of the toplevel, its scale, and redraw requests.
#include "kesp/gpu/gpu_view.h"

#include "kesp/graphics/context.h"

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

void paintPixels(Graphics::Context& context, const std::vector<uint8_t>& bgra, int32_t width, int32_t height,
                 float scale)
{
    auto* cairo = dynamic_cast<Graphics::CairoContext*>(&context);
    if (!cairo || width < 1 || height < 1 || scale <= 0 || bgra.size() < size_t(width) * size_t(height) * 4)
        return;
    // Premultiplied BGRA in memory is Cairo's ARGB32 on little-endian machines; Cairo only reads it here.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (stride != width * 4)
        return;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(bgra.data()),
                                                                   CAIRO_FORMAT_ARGB32, width, height, stride);
    cairo_t* cr = cairo->nativeContext();
    cairo_save(cr);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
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
