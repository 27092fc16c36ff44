// The GTK widget behind every view: "KespNativeView", a container with its own X11 window that places its
// children at their views' frames, paints through the view and turns GDK's input into the view tree's
// events. Code that puts other widgets into a view (the web view) and GPU views use these. Message thread.
//
//   GtkWidget* widget = static_cast<GtkWidget*>(view.getNativeHandle());
//   gtk_container_add(GTK_CONTAINER(widget), webWidget);   // a foreign child fills the view
//   GdkWindow* surface = getNativeWindow(view);            // null until the widget is realised
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/graphics/image.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace kesp::Graphics
{
class View;

// The widget class, registered on first use.
GType nativeViewGetType();
bool isNativeView(GtkWidget* widget);
// The view a native view belongs to; null for other widgets and once the view is gone.
View* viewForNativeView(GtkWidget* widget);
// The native view's own window, null headless or before the widget is realised.
GdkWindow* getNativeWindow(const View& view);

// Iconifies a toplevel and ends activation retries on it first: the window manager reports the new state
// only later, and a retry in between would bring the window straight back.
void iconifyWindow(GtkWindow* window);

// One file of a drag out of a view: the URI the drop target gets (text/uri-list), its picture and where
// that sits, in the view's coordinates.
struct FileDraggingItem
{
    std::string uri;
    Image image;
    Geometry::Rectangle frame;
};

// The items for dragging files out from position: each picture centred on it, each later one 8 points
// further right and up. The picture is dragImage shown at 1 / scale (1 when scale is not above 0) or,
// without a valid dragImage, the file's icon at 64 x 64 points (blank when the icon theme has none, and
// headless). Paths that make no file URI (relative ones) are left out.
//
//   makeFileDraggingItems({"/tmp/a.txt", "/tmp/b.txt"}, {}, {100, 100}, 1);
//   // frames {68, 68, 64, 64} and {76, 60, 64, 64}
std::vector<FileDraggingItem> makeFileDraggingItems(const std::vector<std::string>& paths, const Image& dragImage,
                                                    Geometry::Point<float> position, float scale);

// The one picture GTK shows for a drag: the items' pictures in their frames, the first on top, and the
// spot of it that sits under the pointer at position. Empty for no items.
Image composeDragIcon(const std::vector<FileDraggingItem>& items, Geometry::Point<float> position,
                      Geometry::Point<float>& hotSpot);

// Starts dragging the items out of the view as a copy, offering their URIs as text/uri-list; the drag
// follows the held button from the current pointer event (call it from mouseDown or mouseDrag). False
// when there are no items or the view has no realised widget.
bool beginFileDrag(View& view, const std::vector<FileDraggingItem>& items, Geometry::Point<float> position);

// The local paths of a text/uri-list, in order; entries that are not file URIs (web URLs, text) are
// left out.
std::vector<std::string> readDroppedFilePaths(const std::string& uriList);
} // namespace kesp::Graphics
