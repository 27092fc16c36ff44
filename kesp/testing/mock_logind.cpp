/*
 * Starts a private dbus-daemon, runs a dbusmock logind on it, and talks to that logind over one
 * GDBus connection. Requests go through a single synchronous helper that returns null on failure:
 * the constructor polls with it until the service answers, and the inhibitor query and the
 * announcements use it afterwards. The bus address must be in the environment before the mock
 * starts, since --system makes it look there for its bus.
 */
#include "kesp/testing/mock_logind.h"

#include "kesp/core/environment.h"
#include "kesp/core/time.h"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesp::Testing
{

MockLogind::MockLogind()
{
    bus = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"});
    // The daemon prints its address on descriptor 1, so this read both waits for the bus and
    // learns where it is.
    const std::string address = bus->readLine();
    if (address.empty())
        throw std::runtime_error("the private message bus did not start");
    setEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", address);

    logind = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        ChildProcess::Output::discarded);

    // MESSAGE_BUS_CONNECTION makes GDBus say Hello and obtain a unique name, which a bus demands
    // before it routes any call.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection)
        throw std::runtime_error("cannot connect to the private message bus");
    const Time::Deadline deadline(std::chrono::seconds(10));
    // The mock takes its bus name only some time after its process starts; until then the calls
    // fail and are repeated.
    for (;;)
    {
        if (GVariant* reply = call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr))
        {
            g_variant_unref(reply);
            break;
        }
        if (deadline.hasPassed())
            throw std::runtime_error("the stand-in logind did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MockLogind::~MockLogind()
{
    if (connection)
        g_object_unref(connection);
    // logind goes before its bus.
    logind.reset();
    bus.reset();
}

// A reply belongs to the caller, who must unref it. Null stands for no connection, an error reply
// or no answer within 2000 ms alike. GDBus consumes a floating `parameters`, so callers do not
// release what g_variant_new gave them.
GVariant* MockLogind::call(const char* interface, const char* method, GVariant* parameters)
{
    if (!connection)
        return nullptr;
    return g_dbus_connection_call_sync(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                       nullptr, nullptr);
}

void MockLogind::killBus()
{
    if (connection)
        g_object_unref(connection);
    // From here on call() returns null at once, so inhibitors() is empty and the announcements
    // throw.
    connection = nullptr;
    logind.reset();
    bus->kill(SIGKILL);
    bus->wait();
}

std::vector<std::string> MockLogind::inhibitors()
{
    std::vector<std::string> found;
    GVariant* reply = call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
    if (!reply)
        return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The & formats lend pointers into `reply`, so the strings are copied before it is released.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
        found.push_back(std::string(what) + " " + mode);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

void MockLogind::announcePowerOff()
{
    emit("PrepareForShutdown", true);
}

void MockLogind::announceSleep(bool sleeping)
{
    emit("PrepareForSleep", sleeping);
}

void MockLogind::emit(const char* signal, bool argument)
{
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&arguments, "v", g_variant_new_boolean(argument ? TRUE : FALSE));
    // The mock wants interface, signal name, signature and boxed arguments, here "b" and one
    // boolean. g_variant_new takes over the builder's contents.
    GVariant* reply = call("org.freedesktop.DBus.Mock", "EmitSignal",
                           g_variant_new("(sssav)", "org.freedesktop.login1.Manager", signal, "b", &arguments));
    if (!reply)
        throw std::runtime_error(std::string("the stand-in logind did not send ") + signal);
    g_variant_unref(reply);
}

} // namespace kesp::Testing
