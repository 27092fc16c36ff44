#include "hub/glyph_background_view.h"

#include <gtk/gtk.h>

namespace ostrel::hub
{
namespace
{
// The pointer in the widget's coordinates, asked of the X server: the page lies above this view and takes
// the pointer's events, so the view polls instead of listening.
std::optional<std::array<float, 2>> pointerIn(GtkWidget* widget)
{
    if (!widget || !gtk_widget_get_realized(widget))
        return std::nullopt;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GdkWindow* surface = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
    GdkDisplay* display = surface ? gdk_window_get_display(surface) : nullptr;
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device)
        return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_device_position(surface, device, &x, &y, nullptr);
    int localX = 0, localY = 0;
    if (!gtk_widget_translate_coordinates(toplevel, widget, x, y, &localX, &localY))
        return std::nullopt;
    return std::array<float, 2>{float(localX), float(localY)};
}
} // namespace

void GlyphBackgroundView::update(kesp::Threads::FrameTime time)
{
    // The display link's time starts again at 0 each time the window comes back; the view's age must go
    // on, or ripples born before would lie in its future.
    const double now = double(kesp::Threads::DisplayLink::steadyNanoseconds()) / 1e9;
    update(now, time.delta, pointerIn(static_cast<GtkWidget*>(getNativeHandle())));
}

} // namespace ostrel::hub
