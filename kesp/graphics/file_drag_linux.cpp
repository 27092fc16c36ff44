/*
 * Turns file paths into draggable pictures and runs them as a GTK drag that offers their URIs.
 * makeFileDraggingItems gives each usable path a URI, an image and a frame; composeDragIcon
 * flattens those frames into one picture and reports where the pointer sits in it. beginFileDrag
 * stores the URIs on the widget before it starts the drag, because the target asks for them later,
 * through serveUris, when the items may be gone. They stay on the widget until another drag
 * replaces them or the widget goes away.
 */
#include "kesp/core/gtk/toolkit.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"

#include <algorithm>
#include <cmath>
#include <gtk/gtk.h>

namespace kesp::Graphics
{
namespace
{
// Both the pixel side of a themed icon and the side of its frame, so without a drag image the
// scale has no effect.
constexpr float iconSize = 64;
constexpr float fanStep = 8;

// The theme's icon for the file's type, guessed from its name alone so that nothing reads the disk.
Image fileIcon(const std::string& path)
{
    // Comes back invalid when the toolkit is not ready or the theme has no loadable icon;
    // makeFileDraggingItems then uses blankIcon.
    Image icon;
    if (!Apps::native::isToolkitReady())
        return icon;
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    GIcon* symbol = g_content_type_get_icon(type);
    g_free(type);
    GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), symbol, int(iconSize),
                                                       GTK_ICON_LOOKUP_FORCE_SIZE);
    g_object_unref(symbol);
    // The loaded pixbuf is a reference of our own, so the lookup info can be released before the
    // pixbuf is drawn.
    GdkPixbuf* pixbuf = info ? gtk_icon_info_load_icon(info, nullptr) : nullptr;
    if (info)
        g_object_unref(info);
    if (!pixbuf)
        return icon;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(iconSize), int(iconSize));
    cairo_t* cr = cairo_create(surface);
    // Stretches whatever size the theme delivered onto the full square: a 32 x 32 pixbuf is drawn
    // at scale 2.
    cairo_scale(cr, iconSize / gdk_pixbuf_get_width(pixbuf), iconSize / gdk_pixbuf_get_height(pixbuf));
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    g_object_unref(pixbuf);
    std::string ignored;
    icon = imageFromCairoSurface(surface, ignored);
    cairo_surface_destroy(surface);
    return icon;
}

// A fresh buffer is zero-filled, so this is fully transparent yet still valid, and its item keeps
// a picture of the normal size.
Image blankIcon()
{
    Image blank;
    blank.allocate(int(iconSize), int(iconSize));
    return blank;
}

// The URIs of the drag under way from a widget, served whenever the target asks.
GQuark urisQuark() { return g_quark_from_static_string("kesp-drag-uris"); }

// Answers "drag-data-get". The array stays owned by the widget, and without one the selection is
// left unset.
void serveUris(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint)
{
    if (auto* uris = static_cast<gchar**>(g_object_get_qdata(G_OBJECT(widget), urisQuark())))
        gtk_selection_data_set_uris(data, uris);
}
} // namespace

std::vector<FileDraggingItem> makeFileDraggingItems(const std::vector<std::string>& paths, const Image& dragImage,
                                                    Geometry::Point<float> position, float scale)
{
    // Zero, negative and NaN scales all fail the comparison and count as 1, which keeps the
    // divisions below finite.
    const float s = scale > 0 ? scale : 1;
    const bool pictured = dragImage.isValid();
    const Geometry::Point<float> pictureSize{float(dragImage.getWidth()) / s, float(dragImage.getHeight()) / s};
    std::vector<FileDraggingItem> items;
    for (const auto& path : paths)
    {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        // A path that is not absolute has no file URI and is skipped, so the result can be shorter
        // than paths.
        if (!uri)
            continue;
        FileDraggingItem item;
        item.uri = uri;
        g_free(uri);
        Geometry::Point<float> size = pictureSize;
        if (pictured)
            item.image = dragImage;
        else
        {
            item.image = fileIcon(path);
            if (!item.image.isValid())
                item.image = blankIcon();
            size = {iconSize, iconSize};
        }
        // Counts the items kept, not the paths read, so a skipped path leaves no gap in the fan.
        const float i = float(items.size());
        // Centred on the pointer, then each item 8 further right and 8 higher. At (100, 200) with
        // a 10 x 5 picture the first frame starts at (95, 197.5), the second at (103, 189.5).
        item.frame = {position.x - size.x / 2 + fanStep * i, position.y - size.y / 2 - fanStep * i, size.x, size.y};
        items.push_back(std::move(item));
    }
    return items;
}

Image composeDragIcon(const std::vector<FileDraggingItem>& items, Geometry::Point<float> position,
                      Geometry::Point<float>& hotSpot)
{
    if (items.empty())
        return {};
    float left = items[0].frame.x, top = items[0].frame.y, right = left, bottom = top;
    for (const auto& item : items)
    {
        left = std::min(left, item.frame.x);
        top = std::min(top, item.frame.y);
        right = std::max(right, item.frame.x + item.frame.width);
        bottom = std::max(bottom, item.frame.y + item.frame.height);
    }
    // The origin is rounded down before the size is rounded up, so fractional frames are not cut
    // off. A top of 189.5 and a bottom of 202.5 give 189 and a height of ceil(13.5) = 14.
    left = std::floor(left);
    top = std::floor(top);
    const int width = std::max(1, int(std::ceil(right - left)));
    const int height = std::max(1, int(std::ceil(bottom - top)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Drawn back to front, so that the first file's picture lies on top of the fan.
    for (auto item = items.rbegin(); item != items.rend(); ++item)
        drawImage(cr, item->image,
                  {item->frame.x - left, item->frame.y - top, item->frame.width, item->frame.height});
    cairo_destroy(cr);
    std::string ignored;
    Image icon = imageFromCairoSurface(surface, ignored);
    cairo_surface_destroy(surface);
    hotSpot = {position.x - left, position.y - top};
    return icon;
}

bool beginFileDrag(View& view, const std::vector<FileDraggingItem>& items, Geometry::Point<float> position)
{
    auto* widget = static_cast<GtkWidget*>(view.getNativeHandle());
    if (items.empty() || !widget || !gtk_widget_get_realized(widget))
        return false;
    // The extra zeroed slot is the null terminator that both GTK and g_strfreev stop at.
    auto** uris = g_new0(gchar*, items.size() + 1);
    for (size_t i = 0; i < items.size(); ++i)
        uris[i] = g_strdup(items[i].uri.c_str());
    // Replacing the data frees the array of an earlier drag through its destroy function.
    g_object_set_qdata_full(G_OBJECT(widget), urisQuark(), uris, reinterpret_cast<GDestroyNotify>(g_strfreev));
    // The marker keeps the handler connected once per widget, however many drags start; only its
    // being non-null matters.
    if (!g_object_get_data(G_OBJECT(widget), "kesp-drag-served"))
    {
        g_signal_connect(widget, "drag-data-get", G_CALLBACK(serveUris), nullptr);
        g_object_set_data(G_OBJECT(widget), "kesp-drag-served", widget);
    }
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* trigger = gtk_get_current_event();
    // Stands when there is no current event to take a button from.
    guint button = 1;
    // A motion event carries no button; the held one is read from its state.
    GdkModifierType state{};
    if (trigger && !gdk_event_get_button(trigger, &button) && gdk_event_get_state(trigger, &state))
        for (guint held = 1; held <= 5; ++held)
            if (state & (GDK_BUTTON1_MASK << (held - 1)))
            {
                button = held;
                break;
            }
    GdkDragContext* context = gtk_drag_begin_with_coordinates(widget, targets, GDK_ACTION_COPY, int(button), trigger,
                                                              int(position.x), int(position.y));
    gtk_target_list_unref(targets);
    if (trigger)
        gdk_event_free(trigger);
    if (!context)
        return false;
    Geometry::Point<float> hotSpot;
    const Image icon = composeDragIcon(items, position, hotSpot);
    // GTK keeps its own reference to the surface, so ours is dropped. Without a surface the drag
    // still runs, with GTK's default icon.
    if (cairo_surface_t* surface = cairoSurfaceFromImage(icon))
    {
        // GTK takes the hot spot from the surface's device offset.
        cairo_surface_set_device_offset(surface, -hotSpot.x, -hotSpot.y);
        gtk_drag_set_icon_surface(context, surface);
        cairo_surface_destroy(surface);
    }
    return true;
}
} // namespace kesp::Graphics
