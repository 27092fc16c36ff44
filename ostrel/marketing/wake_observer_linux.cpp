// The wake observer on Linux: logind's PrepareForSleep signal over a system-bus connection of its own, so
// that losing the bus ends the watch and never the hub.
#include "ostrel/marketing/wake_observer.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"

#include <gio/gio.h>

#include <exception>
#include <string>

namespace ostrel::marketing
{

// Shared by the observer and every bus operation still under way; the last one to let go frees it, so a
// reply or the subscription's release that arrives after the observer has gone finds it still there.
struct WakeObserver::Watch
{
    std::function<void()> callback;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    bool watching = false;
    bool gone = false;
    int references = 1;

    Watch* take()
    {
        ++references;
        return this;
    }

    static void release(gpointer data)
    {
        auto* self = static_cast<Watch*>(data);
        if (--self->references > 0)
            return;
        if (self->bus != nullptr)
            g_object_unref(self->bus);
        g_object_unref(self->cancellable);
        delete self;
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<Watch*>(data);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (self->gone)
        {
            if (connection != nullptr)
                g_object_unref(connection);
        }
        else if (connection == nullptr)
            kesp::log("[marketing] no system bus, so waking from sleep is not watched: ",
                      error != nullptr ? error->message : "unknown error");
        else
            self->subscribe(connection);
        if (error != nullptr)
            g_error_free(error);
        release(self);
    }

    void subscribe(GDBusConnection* connection)
    {
        // GDBus would otherwise end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        bus = connection;
        // Only logind's own signal counts: any process on the bus may send one of that name.
        subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Watch::onSignal, take(), &Watch::release);
        // The bus handles one connection's messages in order: once it answers this, it has our match rule.
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                               &Watch::onMatchInPlace, take());
    }

    static void onMatchInPlace(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<Watch*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr)
        {
            g_variant_unref(reply);
            self->watching = !self->gone;
        }
        release(self);
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Watch*>(data);
        if (self->gone || !self->callback || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            return;
        gboolean sleeping = TRUE;
        g_variant_get(parameters, "(b)", &sleeping);
        if (sleeping)
            return;
        // Nothing may unwind through GLib's frames.
        try
        {
            self->callback();
        }
        catch (const std::exception& error)
        {
            kesp::log("[marketing] the wake callback failed: ", error.what());
        }
        catch (...)
        {
            kesp::log("[marketing] the wake callback failed");
        }
    }
};

WakeObserver::WakeObserver(std::function<void()> callback) : watch(new Watch)
{
    watch->callback = std::move(callback);
    std::string address = kesp::getEnvironmentVariableOrEmpty("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.empty())
        address = "unix:path=/var/run/dbus/system_bus_socket";
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, watch->cancellable, &Watch::onBus, watch->take());
}

WakeObserver::~WakeObserver()
{
    watch->gone = true;
    watch->watching = false;
    watch->callback = nullptr;
    g_cancellable_cancel(watch->cancellable);
    if (watch->subscription != 0)
        g_dbus_connection_signal_unsubscribe(watch->bus, watch->subscription);
    Watch::release(watch);
}

bool WakeObserver::isWatching() const
{
    return watch->watching;
}

} // namespace ostrel::marketing
