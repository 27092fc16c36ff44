// GTK's share of the application: initialised only with a display and without KESP_HEADLESS, the
// taskbar presence of the toplevel windows, and bringing the main window forward.
#include "kesp/core/gtk/toolkit.h"

#include "kesp/core/apps.h"
#include "kesp/core/apps_linux.h"
#include "kesp/core/environment.h"

#include <gtk/gtk.h>

namespace kesp::Apps::native
{
namespace
{

// Set on the message thread once GTK has opened a display; headless runs never touch GTK at all.
bool toolkitUp = false;

void setUpToolkit()
{
    ensureToolkit();
}

void applyToEveryWindow(bool)
{
    if (!isToolkitReady())
        return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        applyTaskbarPresence(GTK_WINDOW(item->data));
    g_list_free(windows);
}

bool canBecomeMain(GtkWindow* window)
{
    // Hidden windows count, as ordered-out windows do elsewhere: presenting one shows it again.
    return gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_window_get_accept_focus(window);
}

bool surfaceMainWindow()
{
    if (!isToolkitReady())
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

} // namespace

bool ensureToolkit()
{
    if (isToolkitReady())
        return true;
    if (getLaunchEnvironment().headless)
        return false;
    if (getEnvironmentVariableOrEmpty("DISPLAY").empty() &&
        getEnvironmentVariableOrEmpty("WAYLAND_DISPLAY").empty())
        return false;
    toolkitUp = gtk_init_check(nullptr, nullptr) == TRUE;
    return toolkitUp;
}

bool isToolkitReady()
{
    return toolkitUp;
}

bool desktopAnimationsEnabled()
{
    GtkSettings* settings = isToolkitReady() ? gtk_settings_get_default() : nullptr;
    if (!settings)
        return true;
    gboolean enabled = TRUE;
    g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
    return enabled == TRUE;
}

void applyTaskbarPresence(GtkWindow* window)
{
    const gboolean skip = isDockIconVisible() ? FALSE : TRUE;
    gtk_window_set_skip_taskbar_hint(window, skip);
    gtk_window_set_skip_pager_hint(window, skip);
}

} // namespace kesp::Apps::native

// The link line of every program that links this library names this symbol (see CMakeLists.txt), so the
// toolkit is installed even in a program that calls nothing here by name.
extern "C" const bool kesp_gtk_toolkit_installed =
    (kesp::Apps::native::installToolkit({&kesp::Apps::native::setUpToolkit, &kesp::Apps::native::applyToEveryWindow,
                                         &kesp::Apps::native::surfaceMainWindow}),
     true);
