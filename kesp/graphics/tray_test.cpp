/*
 * Checks tray icons from the outside, by asking over D-Bus for what a status-notifier host would
 * see, and checks that no item appears where none can be made. The first fixture starts a private
 * bus and a host once for its suite and takes a connection for each test. Its helpers send calls
 * asynchronously and pump the message loop until the reply is in, because the thread that asks is
 * also the one that answers for the items. The second fixture hides the session bus from the
 * environment and restores the variables afterwards.
 */
#include "kesp/graphics/menu.h"

#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace kesp::Graphics
{
namespace
{
// A private session bus with Debian's status-notifier host on it, the watcher tray items register with.
class TrayOnBus : public testing::Test
{
  protected:
    // Runs once for the suite. The daemon stays in the foreground because of --nofork, so the
    // child process held here is the daemon itself, and it prints its address on standard output,
    // where readLine picks it up.
    static void SetUpTestSuite()
    {
        kesp::Testing::startToolkitOnPrivateDisplay();
        bus = new kesp::Testing::ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                              kesp::Testing::ChildProcess::Output::piped,
                                              kesp::Testing::ChildProcess::Output::discarded);
        const std::string address = bus->readLine();
        if (address.empty())
            return;
        // Before anything in this process opens the session bus, which it then keeps.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Started after the address is set, so that the host can inherit it and join the private
        // bus.
        host = new kesp::Testing::ChildProcess(
            {"/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service"},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
    }

    // The host goes before the bus it is connected to. It is still null when no address was read,
    // which delete accepts.
    static void TearDownTestSuite()
    {
        delete std::exchange(host, nullptr);
        delete std::exchange(bus, nullptr);
    }

    void SetUp() override
    {
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(connection);
        // A started host process has not necessarily claimed its name yet, so the bus daemon is
        // asked again and again whether the watcher's name has an owner.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
            GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
            gboolean yes = FALSE;
            if (owned)
            {
                // The reply is a tuple holding one boolean. A failed call leaves yes at FALSE,
                // which just means another round.
                g_variant_get(owned, "(b)", &yes);
                g_variant_unref(owned);
            }
            return yes;
        })) << "the status-notifier host did not start";
    }

    void TearDown() override
    {
        if (connection)
            g_object_unref(connection);
    }

    // The item lives in this process on this thread, so the call must not block the loop that answers it.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* arguments)
    {
        // Filled in by the completion callback, which runs while the loop is pumped below.
        struct Reply
        {
            bool done = false;
            GVariant* value = nullptr;
        } reply;
        // The arguments are a floating variant, which the call takes over, so callers do not
        // release them. The call gives up after 10000 milliseconds.
        g_dbus_connection_call(
            connection, name, path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* r = static_cast<Reply*>(data);
                // Gives null on an error, whose details are dropped. A reply that did arrive
                // belongs to the caller, who must unref it.
                r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                r->done = true;
            },
            &reply);
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return reply.done; }));
        return reply.value;
    }

    // A property of the watcher or of an item, as GVariant text; empty when nobody answers.
    std::string property(const char* name, const std::string& path, const char* interface, const char* key)
    {
        GVariant* reply = call(name, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, key));
        if (!reply)
            return {};
        // Get answers with a variant inside a tuple, so a title Ostrel Hub is printed as (<'Ostrel
        // Hub'>,): the angle brackets mark the variant and the trailing comma the tuple of one.
        gchar* text = g_variant_print(reply, FALSE);
        std::string result = text;
        g_free(text);
        g_variant_unref(reply);
        return result;
    }

    // The watcher's whole list of items as one text, in which a test searches for its own bus
    // name.
    std::string registered()
    {
        return property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "RegisteredStatusNotifierItems");
    }

    // Static, as both processes serve all tests of the suite, while the connection below belongs
    // to a single test.
    static inline kesp::Testing::ChildProcess* bus = nullptr;
    static inline kesp::Testing::ChildProcess* host = nullptr;
    GDBusConnection* connection = nullptr;
};

TEST_F(TrayOnBus, ItemRegistersWithTitleIconAndMenuAndGoesWithTheLastCopy)
{
    const std::string uniqueName = g_dbus_connection_get_unique_name(connection);
    // Declared outside the block so that the item can still be asked for after both icons are
    // gone.
    std::string path;
    {
        TrayIcon tray;
        ASSERT_TRUE(tray.isShown());
        tray.setTooltip("Ostrel Hub");
        Image icon;
        uint8_t* pixels = icon.allocate(54, 36);
        // Four bytes a pixel, so 54 * 36 * 4 = 7776 bytes, all 200.
        std::fill(pixels, pixels + 54 * 36 * 4, uint8_t(200));
        tray.setImage(icon);
        int opened = 0;
        tray.setMenu(Menu("Tray").add(MenuItem::withAction("Open", [&] { ++opened; })));
        // Registration happens through the message loop, so it has to be waited for before the
        // item's properties are read.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return registered().find(uniqueName) != std::string::npos; }))
            << registered();
        path = "/org/ayatana/NotificationItem/" + tray.getId();
        EXPECT_EQ(property(uniqueName.c_str(), path, "org.kde.StatusNotifierItem", "Title"), "(<'Ostrel Hub'>,)");
        EXPECT_NE(property(uniqueName.c_str(), path, "org.kde.StatusNotifierItem", "IconName").find(tray.getId()),
                  std::string::npos);
        EXPECT_NE(property(uniqueName.c_str(), path, "org.kde.StatusNotifierItem", "Menu"), "");
        // Both icons leave scope at the end of this block, and with them the item must leave the
        // bus.
        TrayIcon copy = tray;
        (void)copy;
    }
    // An item that no longer answers makes the call fail, which property turns into an empty
    // string.
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&] { return property(uniqueName.c_str(), path, "org.kde.StatusNotifierItem", "Title").empty(); }));
}

// The calls hosts make on a middle click reach only the clicked item's callback, on the message thread;
// one that throws is caught.
TEST_F(TrayOnBus, MiddleClickActivationRunsTheClickedItemsCallback)
{
    TrayIcon first;
    TrayIcon second;
    ASSERT_TRUE(first.isShown() && second.isShown());
    // Only the first icon gets a menu; the second has to register and take clicks without one.
    first.setMenu(Menu("Tray").add(MenuItem::withAction("Open", [] {})));
    int firstClicks = 0, secondClicks = 0;
    first.setOnClick([&] {
        EXPECT_TRUE(Threads::isMessageThread());
        ++firstClicks;
    });
    second.setOnClick([&] { ++secondClicks; });
    const std::string uniqueName = g_dbus_connection_get_unique_name(connection);
    // The library puts the items on the bus a little later.
    for (const TrayIcon* tray : {&first, &second})
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
            // Any non-empty answer will do here: it shows that the item is on the bus and can be
            // clicked.
            return !property(uniqueName.c_str(), "/org/ayatana/NotificationItem/" + tray->getId(),
                             "org.kde.StatusNotifierItem", "Id")
                        .empty();
        }));
    // Clicks an item the way a host would, from another process. An answer without values is
    // printed by gdbus as (), and exit status 0 confirms that the call succeeded.
    const auto click = [&](const TrayIcon& tray, const std::string& method, const std::string& arguments) {
        // gdbus waits for the item's answer, which this process gives while it pumps.
        std::vector<std::string> command{"gdbus", "call", "--session", "--dest", uniqueName, "--object-path",
                                         "/org/ayatana/NotificationItem/" + tray.getId(), "--method",
                                         "org.kde.StatusNotifierItem." + method};
        // Splits the arguments at spaces, so "10 20" becomes two command-line words and "0" one.
        std::istringstream words(arguments);
        for (std::string word; words >> word;)
            command.push_back(word);
        kesp::Testing::ChildProcess gdbus(command);
        // The line is awaited while pumping; a plain blocking read would keep this thread from
        // answering the call that gdbus is waiting on.
        EXPECT_EQ(kesp::Testing::pumpLine(gdbus), "()");
        EXPECT_EQ(gdbus.wait(), 0);
    };
    struct Case
    {
        const char* method;
        const char* arguments;
        TrayIcon* tray;
        // Running totals after the click, not the clicks of that row: the second icon stands at 1
        // after the second row and at 2 after the third.
        int firstClicks, secondClicks;
    };
    const Case cases[] = {
        {"SecondaryActivate", "10 20", &first, 1, 0},
        {"XAyatanaSecondaryActivate", "0", &second, 1, 1},
        {"SecondaryActivate", "10 20", &second, 1, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + std::string(" on ") + (c.tray == &first ? "first" : "second"));
        click(*c.tray, c.method, c.arguments);
        // Waits for the sum so that a click landing on the wrong item also ends the wait. If the
        // first row's click reached the second icon, the sum would still be 1 and the two checks
        // below would report 0 and 1 instead of 1 and 0.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return firstClicks + secondClicks == c.firstClicks + c.secondClicks; }));
        EXPECT_EQ(firstClicks, c.firstClicks);
        EXPECT_EQ(secondClicks, c.secondClicks);
    }

    bool threw = false;
    first.setOnClick([&] {
        // Set before the throw, as nothing after it would run.
        threw = true;
        throw std::runtime_error("click failed");
    });
    click(first, "SecondaryActivate", "1 1");
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return threw; }));
    // A fresh callback shows that the item still works after the exception. The count stood at 1
    // after the table, so one more click makes it 2.
    first.setOnClick([&] { ++firstClicks; });
    click(first, "SecondaryActivate", "1 1");
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return firstClicks == 2; }));
}

TEST_F(TrayOnBus, HeadlessProcessMakesNoItem)
{
    auto& environment = Apps::getLaunchEnvironment();
    // The flag is on just while the icon is constructed. The later calls run with it restored, and
    // must still leave the icon without an item or an id.
    const bool was = std::exchange(environment.headless, true);
    TrayIcon tray;
    environment.headless = was;
    tray.setTooltip("ignored");
    tray.setMenu(Menu("Tray"));
    tray.setOnClick([] {});
    EXPECT_FALSE(tray.isShown());
    EXPECT_EQ(tray.getId(), "");
}
// An environment without a session bus, where a stand-in dbus-launch on the PATH notes being started.
class TrayWithoutBus : public testing::Test
{
  protected:
    // Saves the three variables before changing them. An optional keeps an unset variable apart
    // from an empty one, and the values are copied because setenv may invalidate what getenv
    // returned.
    void SetUp() override
    {
        ASSERT_TRUE(kesp::Testing::startToolkitOnPrivateDisplay()) << "no X server for the toolkit";
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH"})
        {
            const char* value = getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        const auto launcher = folder.path() / "dbus-launch";
        // The script leaves a marker file and fails, so an attempt to launch a bus can be seen
        // without one coming up.
        std::ofstream(launcher) << "#!/bin/sh\ntouch '" << started().string() << "'\nexit 1\n";
        std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // A session bus is also looked for as a socket named bus in the runtime directory, and
        // this folder has none.
        setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        // Put in front, so that this dbus-launch is found before an installed one, while the rest
        // of the path still provides touch.
        setenv("PATH", (folder.path().string() + ":" + getenv("PATH")).c_str(), 1);
    }

    void TearDown() override
    {
        for (const auto& [name, value] : saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

    std::filesystem::path started() const { return folder.path() / "launched"; }

    kesp::Testing::TemporaryFolder folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(TrayWithoutBus, MakesNoItemStartsNoBusAndSaysSoOnce)
{
    // Capturing starts before the first icon is made, as the message may be printed during
    // construction.
    testing::internal::CaptureStdout();
    {
        TrayIcon first;
        TrayIcon second;
        first.setTooltip("ignored");
        first.setMenu(Menu("Tray"));
        EXPECT_FALSE(first.isShown());
        EXPECT_FALSE(second.isShown());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(started())) << "a session bus was launched";
    // Counts the occurrences of a text, moving one character on after each find. Two icons were
    // made, yet the message must occur exactly once.
    const auto said = [&](const std::string& text) {
        size_t count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(said("No session bus"), 1u) << out;
}
} // namespace
} // namespace kesp::Graphics
