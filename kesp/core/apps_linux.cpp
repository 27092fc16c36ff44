// The application's platform half on Linux: logind's power-off signal over the system bus, GIO for
// opening URLs, and the windowing toolkit when the program links one.
#include "kesp/core/apps_linux.h"
#include "kesp/core/apps.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop_native.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

namespace kesp::Apps
{
namespace
{

bool dockIconVisible = true;
// Filled before main by a toolkit library; constant-initialised, so no registration can come too early.
native::Toolkit installedToolkit;

// The power-off observer: a logind "delay" inhibitor gives the application time to stop its loop; it is
// released when the root loop has ended.
struct PowerOffObserver
{
    GDBusConnection* bus = nullptr;
    int inhibitor = -1;

    static PowerOffObserver& get()
    {
        static PowerOffObserver observer;
        return observer;
    }

    void start() { g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &PowerOffObserver::onBus, nullptr); }

    void release()
    {
        if (inhibitor >= 0)
        {
            close(inhibitor);
            inhibitor = -1;
        }
    }

    void takeInhibitor()
    {
        g_dbus_connection_call_with_unix_fd_list(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit", g_variant_new("(ssss)", "shutdown", "kesp", "Stopping the application", "delay"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
            &PowerOffObserver::onInhibitor, nullptr);
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer)
    {
        // Without a system bus nothing is observed and power-off is never announced.
        auto* connection = g_bus_get_finish(result, nullptr);
        if (!connection)
            return;
        auto& self = get();
        self.bus = connection;
        g_dbus_connection_signal_subscribe(connection, "org.freedesktop.login1",
                                           "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                           "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &PowerOffObserver::onPrepareForShutdown, nullptr, nullptr);
        self.takeInhibitor();
    }

    static void onInhibitor(GObject* source, GAsyncResult* result, gpointer)
    {
        GUnixFDList* fds = nullptr;
        auto* reply =
            g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, nullptr);
        if (!reply)
            return;
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (fds)
        {
            auto& self = get();
            self.release();
            self.inhibitor = g_unix_fd_list_get(fds, index, nullptr);
            g_object_unref(fds);
        }
    }

    static void onPrepareForShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* parameters, gpointer)
    {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            g_variant_get(parameters, "(b)", &starting);
        if (starting)
            detail::handlePowerOff();
    }
};

} // namespace

namespace native
{

void installToolkit(const Toolkit& toolkit)
{
    installedToolkit = toolkit;
}

const Toolkit& getToolkit()
{
    return installedToolkit;
}

} // namespace native

void setDockIconVisible(bool visible)
{
    dockIconVisible = visible;
    if (auto changed = native::getToolkit().taskbarPresenceChanged)
        changed(visible);
}

bool isDockIconVisible()
{
    return dockIconVisible;
}

bool openURL(const std::string& url)
{
    if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr))
        return false;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
        return false;
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == TRUE;
    if (error)
    {
        log("openURL: ", error->message);
        g_error_free(error);
    }
    return launched;
}

} // namespace kesp::Apps

namespace kesp::Threads::native
{

void setUpApplication()
{
    if (auto setUp = Apps::native::getToolkit().setUp)
        setUp();
    Apps::PowerOffObserver::get().start();
}

void rootLoopEnded()
{
    Apps::PowerOffObserver::get().release();
}

} // namespace kesp::Threads::native
