// Bringing the application forward with GTK. Without a display (or with KESP_HEADLESS) there is no
// window to surface.
#include "ostrel/core/apps.h"

#include "kesp/core/apps_linux.h"

#include <gtk/gtk.h>

namespace Ostrel::Apps
{
namespace
{

bool canBecomeMain(GtkWindow* window)
{
    // Hidden windows count, as ordered-out windows do elsewhere: presenting one shows it again.
    return gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_window_get_accept_focus(window);
}

} // namespace

bool surfaceMainWindow()
{
    if (!kesp::Apps::native::isToolkitReady())
        return false;
    GtkWindow* chosen = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // The active window plays the main window's part; otherwise the first that could take that role.
    for (GList* item = windows; item && !chosen; item = item->next)
        if (gtk_window_is_active(GTK_WINDOW(item->data)) && canBecomeMain(GTK_WINDOW(item->data)))
            chosen = GTK_WINDOW(item->data);
    for (GList* item = windows; item && !chosen; item = item->next)
        if (canBecomeMain(GTK_WINDOW(item->data)))
            chosen = GTK_WINDOW(item->data);
    g_list_free(windows);
    if (!chosen)
        return false;
    gtk_window_deiconify(chosen);
    gtk_window_present(chosen);
    return true;
}

} // namespace Ostrel::Apps
