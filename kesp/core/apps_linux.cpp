// The application's platform half on Linux: logind's power-off signal over the system bus, GIO for
// opening URLs, and the windowing toolkit when the program links one.
#include "kesp/core/apps_linux.h"
#include "kesp/core/apps.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/message_loop_native.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <csignal>
#include <mutex>
#include <unistd.h>

namespace kesp::Apps
{
namespace
{

bool dockIconVisible = true;
// Filled before main by a toolkit library; constant-initialised, so no registration can come too early.
native::Toolkit installedToolkit;

// The power-off observer: a logind "delay" inhibitor gives the application time to stop its loop; it is
// released when the root loop has ended. It holds a connection of its own to the system bus, so that losing
// the bus ends the watch and never the process, and each root run connects again when none is open.
struct PowerOffObserver
{
    GDBusConnection* bus = nullptr;
    bool connecting = false;
    guint subscription = 0;
    gulong closedHandler = 0;
    int inhibitor = -1;

    static PowerOffObserver& get()
    {
        static PowerOffObserver observer;
        return observer;
    }

    void start()
    {
        if (bus != nullptr && g_dbus_connection_is_closed(bus))
            stopWatching();
        if (bus != nullptr || connecting)
            return;
        std::string address = getEnvironmentVariableOrEmpty("DBUS_SYSTEM_BUS_ADDRESS");
        if (address.empty())
            address = "unix:path=/var/run/dbus/system_bus_socket";
        connecting = true;
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &PowerOffObserver::onBus, nullptr);
    }

    void stopWatching()
    {
        if (bus == nullptr)
            return;
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (closedHandler != 0)
            g_signal_handler_disconnect(bus, closedHandler);
        subscription = 0;
        closedHandler = 0;
        g_object_unref(bus);
        bus = nullptr;
        release();
    }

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
        auto& self = get();
        self.connecting = false;
        // Without a system bus nothing is observed and power-off is never announced.
        auto* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        if (!connection)
            return;
        // GDBus would otherwise end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        self.bus = connection;
        self.closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(&PowerOffObserver::onClosed), nullptr);
        self.subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PowerOffObserver::onPrepareForShutdown,
            nullptr, nullptr);
        self.takeInhibitor();
    }

    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer)
    {
        log("Power-off observer: the system bus closed; power-off is no longer watched");
        get().stopWatching();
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
    // The opened program runs no loop of ours, so it must not inherit the root-loop marker; the launch
    // environment is copied under the environment lock like every other child's.
    GAppLaunchContext* context = g_app_launch_context_new();
    {
        std::lock_guard guard(getEnvironmentLock());
        g_app_launch_context_unsetenv(context, Threads::rootLoopVariable);
    }
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error) == TRUE;
    g_object_unref(context);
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

namespace
{

// While a root loop runs, SIGTERM and SIGINT end it through the loop, so the application shuts down as it
// does on a quit; outside a root run they keep their default action.
guint terminateSignalSources[2] = {0, 0};

gboolean onTerminateSignal(gpointer)
{
    Apps::detail::handleTerminateSignal();
    return G_SOURCE_CONTINUE;
}

} // namespace

void setUpApplication()
{
    if (auto setUp = Apps::native::getToolkit().setUp)
        setUp();
}

void rootLoopStarting()
{
    Apps::PowerOffObserver::get().start();
    const int signals[2] = {SIGTERM, SIGINT};
    for (int i = 0; i < 2; ++i)
        if (terminateSignalSources[i] == 0)
            terminateSignalSources[i] = g_unix_signal_add(signals[i], &onTerminateSignal, nullptr);
}

void rootLoopEnded()
{
    for (auto& source : terminateSignalSources)
    {
        if (source != 0)
            g_source_remove(source);
        source = 0;
    }
    Apps::PowerOffObserver::get().release();
}

} // namespace kesp::Threads::native
