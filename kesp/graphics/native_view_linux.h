// The GTK widget behind every view: "KespNativeView", a container with its own X11 window that places its
// children at their views' frames, paints through the view and turns GDK's input into the view tree's
// events. Code that puts other widgets into a view (the web view) and GPU views use these. Message thread.
//
//   GtkWidget* widget = static_cast<GtkWidget*>(view.getNativeHandle());
//   gtk_container_add(GTK_CONTAINER(widget), webWidget);   // a foreign child fills the view
//   GdkWindow* surface = getNativeWindow(view);            // null until the widget is realised
#pragma once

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

// The local paths of a text/uri-list, in order; entries that are not file URIs (web URLs, text) are
// left out.
std::vector<std::string> readDroppedFilePaths(const std::string& uriList);
} // namespace kesp::Graphics
