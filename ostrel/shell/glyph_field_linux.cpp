// Where the pointer is over a view that shows the field, asked of the toolkit.
#include "ostrel/shell/glyph_field.h"

#include <gtk/gtk.h>

namespace Ostrel
{
// The pointer and the widget's origin are both measured in the toplevel's window and subtracted,
// so a pointer elsewhere gives coordinates that are negative or past the view's size, not nullopt.
std::optional<kesp::Geometry::Point<float>> pointerInView(const kesp::Graphics::View& view)
{
    auto* widget = static_cast<GtkWidget*>(view.getNativeHandle());
    // An unrealized widget has no GdkWindow to ask yet.
    if (!widget || !gtk_widget_get_realized(widget))
        return std::nullopt;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* native = gtk_widget_get_window(top);
    if (!native || !gtk_widget_get_visible(top))
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(native));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    double x = 0, y = 0;
    gdk_window_get_device_position_double(native, pointer, &x, &y, nullptr);
    int offsetX = 0, offsetY = 0;
    // With the pointer at (300, 200) and this origin at (100, 50), the result is (200, 150).
    gtk_widget_translate_coordinates(widget, top, 0, 0, &offsetX, &offsetY);
    return kesp::Geometry::Point<float>{float(x - offsetX), float(y - offsetY)};
}
} // namespace Ostrel
