#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/graphics/menu.h"
#include "kesp/graphics/menu_native.h"
#include "kesp/graphics/native_view_linux.h"

#include <atomic>
#include <gtk/gtk.h>
#include <string_view>
#include <libayatana-appindicator/app-indicator.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kesp::Graphics
{
namespace
{
struct MenuTarget
{
    std::function<void()> action;
    std::function<bool()> isEnabled;
    std::function<bool()> isChecked;
    std::string selector;
};

// The lists own the targets; toolkit items and shortcuts only point at them, so a replaced menu's items
// do nothing any more.
using Targets = std::vector<std::shared_ptr<MenuTarget>>;
using TargetLink = std::weak_ptr<MenuTarget>;

// An exception must not cross GTK's C frames, where it would end the process: it is logged and the
// item counts as disabled and unchecked.
bool guarded(const char* what, const std::function<bool()>& function)
{
    try
    {
        return function();
    }
    catch (const std::exception& e)
    {
        log("Menu ", what, " failed: ", e.what());
    }
    catch (...)
    {
        log("Menu ", what, " failed");
    }
    return false;
}

EditingCommandHandler& editingHandler()
{
    static EditingCommandHandler handler;
    return handler;
}

GtkWidget* focusedWidget()
{
    for (GtkWindow* window : frameworkWindows())
        if (gtk_window_is_active(window))
            return gtk_window_get_focus(window);
    return nullptr;
}

const char* signalFor(const std::string& selector)
{
    if (selector == "cut:")
        return "cut-clipboard";
    if (selector == "copy:")
        return "copy-clipboard";
    if (selector == "paste:")
        return "paste-clipboard";
    if (selector == "selectAll:")
        return "select-all";
    return nullptr;
}

// Runs (or, with perform false, only checks) an editing command on the focused widget.
bool editingCommand(const std::string& selector, bool perform)
{
    GtkWidget* widget = focusedWidget();
    if (!widget)
        return false;
    if (auto& handler = editingHandler(); handler && handler(widget, selector, perform))
        return true;
    if (selector == "selectAll:" && GTK_IS_EDITABLE(widget))
    {
        if (perform)
            gtk_editable_select_region(GTK_EDITABLE(widget), 0, -1);
        return true;
    }
    const char* name = signalFor(selector);
    guint id = name ? g_signal_lookup(name, G_OBJECT_TYPE(widget)) : 0;
    if (!id)
        return false;
    if (perform)
    {
        GSignalQuery query;
        g_signal_query(id, &query);
        // GtkTextView's select-all takes whether to select.
        if (query.n_params == 1)
            g_signal_emit_by_name(widget, name, TRUE);
        else
            g_signal_emit_by_name(widget, name);
    }
    return true;
}

bool isEnabled(const MenuTarget& target)
{
    if (!target.selector.empty())
        return editingCommand(target.selector, false);
    return guarded("enabled test", [&] { return target.isEnabled ? target.isEnabled() : true; });
}

void trigger(const MenuTarget& target)
{
    if (!target.selector.empty())
    {
        editingCommand(target.selector, true);
        return;
    }
    if (target.action)
        guarded("action", [&] {
            target.action();
            return true;
        });
}

std::shared_ptr<MenuTarget> targetOf(GtkWidget* item)
{
    auto* link = static_cast<TargetLink*>(g_object_get_data(G_OBJECT(item), "kesp-target"));
    return link ? link->lock() : nullptr;
}

void itemActivated(GtkMenuItem* item, gpointer)
{
    if (auto target = targetOf(GTK_WIDGET(item)))
        trigger(*target);
}

// Items are validated each time their menu opens.
void validateItem(GtkWidget* item, gpointer)
{
    auto target = targetOf(item);
    if (!target)
        return;
    gtk_widget_set_sensitive(item, isEnabled(*target));
    if (target->isChecked && GTK_IS_CHECK_MENU_ITEM(item))
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                       guarded("check-mark test", [&] { return target->isChecked(); }));
}

GdkModifierType modifiersFor(const ModifierKeys& keys)
{
    int mask = 0;
    if (keys.shift)
        mask |= GDK_SHIFT_MASK;
    if (keys.control)
        mask |= GDK_SUPER_MASK;
    if (keys.option)
        mask |= GDK_MOD1_MASK;
    if (keys.command)
        mask |= GDK_CONTROL_MASK;
    return GdkModifierType(mask);
}

guint keyvalFor(const std::string& key)
{
    if (key.empty() || !g_utf8_validate(key.c_str(), -1, nullptr))
        return 0;
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(key.c_str())));
}

GtkWidget* buildNativeMenu(const Menu& menu, Targets& targets)
{
    GtkWidget* native = gtk_menu_new();
    for (const auto& item : menu.items)
    {
        GtkWidget* widget = nullptr;
        if (item.isSeparator)
            widget = gtk_separator_menu_item_new();
        else if (item.submenu)
        {
            widget = gtk_menu_item_new_with_label(item.title.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), buildNativeMenu(*item.submenu, targets));
        }
        else
        {
            auto target = std::make_shared<MenuTarget>(MenuTarget{item.action, item.isEnabled, item.isChecked,
                                                                  item.selectorName});
            targets.push_back(target);
            widget = item.isChecked ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                    : gtk_menu_item_new_with_label(item.title.c_str());
            g_object_set_data_full(G_OBJECT(widget), "kesp-target", new TargetLink(target),
                                   [](gpointer link) { delete static_cast<TargetLink*>(link); });
            g_signal_connect(widget, "activate", G_CALLBACK(itemActivated), nullptr);
            if (item.keyEquivalent)
                if (auto* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyvalFor(item.keyEquivalent->key),
                                              modifiersFor(item.keyEquivalent->modifiers));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(native), widget);
    }
    g_signal_connect(native, "show", G_CALLBACK(+[](GtkWidget* shown, gpointer) {
                         gtk_container_foreach(GTK_CONTAINER(shown), validateItem, nullptr);
                     }),
                     nullptr);
    gtk_widget_show_all(native);
    return native;
}

// The main menu: its targets, its shortcuts (one group on every framework window) and its menu tree.
struct MainMenu
{
    Targets targets;
    GtkAccelGroup* shortcuts = nullptr;
    GtkWidget* bar = nullptr;
};

MainMenu& mainMenu()
{
    static MainMenu menu;
    return menu;
}

gboolean shortcutPressed(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data)
{
    auto target = static_cast<TargetLink*>(data)->lock();
    if (!target || !isEnabled(*target))
        return FALSE;
    trigger(*target);
    return TRUE;
}

// Editing shortcuts stay with the focused widget's own key bindings; only action items become window
// shortcuts.
void connectShortcuts(const Menu& menu, const Targets& targets, size_t& next)
{
    for (const auto& item : menu.items)
    {
        if (item.isSeparator)
            continue;
        if (item.submenu)
        {
            connectShortcuts(*item.submenu, targets, next);
            continue;
        }
        const auto& target = targets[next++];
        if (!item.keyEquivalent || !item.selectorName.empty())
            continue;
        const guint keyval = keyvalFor(item.keyEquivalent->key);
        if (!keyval)
            continue;
        GClosure* closure = g_cclosure_new(G_CALLBACK(shortcutPressed), new TargetLink(target),
                                           [](gpointer link, GClosure*) { delete static_cast<TargetLink*>(link); });
        gtk_accel_group_connect(mainMenu().shortcuts, keyval, modifiersFor(item.keyEquivalent->modifiers),
                                GtkAccelFlags(0), closure);
    }
}
} // namespace

void setEditingCommandHandler(EditingCommandHandler handler) { editingHandler() = std::move(handler); }

void attachMenuShortcuts(GtkWindow* window)
{
    auto& menu = mainMenu();
    if (menu.shortcuts && !g_slist_find(gtk_accel_groups_from_object(G_OBJECT(window)), menu.shortcuts))
        gtk_window_add_accel_group(window, menu.shortcuts);
}

void setMainMenu(const std::vector<Menu>& menus)
{
    auto& menu = mainMenu();
    // The old shortcuts leave every window with their group.
    if (menu.shortcuts)
    {
        for (GtkWindow* window : frameworkWindows())
            if (g_slist_find(gtk_accel_groups_from_object(G_OBJECT(window)), menu.shortcuts))
                gtk_window_remove_accel_group(window, menu.shortcuts);
        g_object_unref(std::exchange(menu.shortcuts, nullptr));
    }
    menu.targets.clear();
    if (menu.bar)
    {
        gtk_widget_destroy(menu.bar);
        g_object_unref(std::exchange(menu.bar, nullptr));
    }
    if (!Apps::native::isToolkitReady())
        return;
    // There is no global menu bar: the tree is kept for its shortcuts and never shown.
    menu.bar = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new()));
    Targets targets;
    for (const auto& each : menus)
    {
        GtkWidget* item = gtk_menu_item_new_with_label(each.title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildNativeMenu(each, targets));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.bar), item);
    }
    menu.targets = targets;
    menu.shortcuts = gtk_accel_group_new();
    for (GtkWindow* window : frameworkWindows())
        attachMenuShortcuts(window);
    size_t next = 0;
    for (const auto& each : menus)
        connectShortcuts(each, targets, next);
}

void hideApplication()
{
    for (GtkWindow* window : frameworkWindows())
        if (gtk_widget_get_visible(GTK_WIDGET(window)))
            iconifyWindow(window);
}

void showAllWindows()
{
    for (GtkWindow* window : frameworkWindows())
        if (gtk_widget_get_visible(GTK_WIDGET(window)))
        {
            gtk_window_deiconify(window);
            gtk_window_present(window);
        }
}

void showAboutPanel(const std::string& appName)
{
    if (Apps::native::isToolkitReady())
        gtk_show_about_dialog(nullptr, "program-name", appName.c_str(), nullptr);
}

struct TrayIcon::Native
{
    AppIndicator* indicator = nullptr;
    // Watches the session bus for the host's activation calls to the item.
    GDBusConnection* bus = nullptr;
    guint clickFilter = 0;
    GtkWidget* menu = nullptr;
    Targets targets;
    bool isTemplate = true;
    std::function<void()> onClick;
    std::string id;
    FilePath iconPath;
    int iconVersion = 0;

    ~Native()
    {
        if (clickFilter)
            g_dbus_connection_remove_filter(bus, clickFilter);
        if (bus)
            g_object_unref(bus);
        if (indicator)
        {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu)
        {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (!iconPath.toString().empty())
            unlink(iconPath.c_str());
    }

    void attachMenu(GtkWidget* built)
    {
        if (menu)
        {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        menu = GTK_WIDGET(g_object_ref_sink(built));
        app_indicator_set_menu(indicator, GTK_MENU(menu));
    }
};

namespace
{
// Without an address GIO would start a bus daemon of its own, which outlives the process; so a session
// bus counts only when it is named, or listens where the user's session puts it.
bool sessionBusKnown()
{
    if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat status{};
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A host shows status-notifier items only when it runs the watcher on the session bus.
bool trayHostPresent()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
    gboolean owned = FALSE;
    if (reply)
    {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// What the bus filter thread holds: the item's object path and a link to the tray that goes stale with it.
struct ClickWatch
{
    std::string path;
    std::weak_ptr<TrayIcon::Native> tray;
};

// Runs on GDBus's worker thread and only reads the message; the click itself is posted to the message
// thread. The item's own handler still answers the call.
GDBusMessage* watchClicks(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
{
    const auto* watch = static_cast<const ClickWatch*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    const char* interface = g_dbus_message_get_interface(message);
    if (!member || !path || !interface || watch->path != path ||
        std::string_view(interface) != "org.kde.StatusNotifierItem")
        return message;
    // Hosts send the standard call on a middle click; Ayatana's own host sends its variant.
    const std::string_view name(member);
    if (name != "SecondaryActivate" && name != "XAyatanaSecondaryActivate")
        return message;
    Threads::callAsync([tray = watch->tray] {
        const auto native = tray.lock();
        // A copy, as the click may replace the callback.
        if (const auto click = native ? native->onClick : nullptr)
            guarded("tray click", [&] {
                click();
                return true;
            });
    });
    return message;
}
} // namespace

TrayIcon::TrayIcon() : native(std::make_shared<Native>())
{
    if (Apps::getLaunchEnvironment().headless)
        return;
    if (!sessionBusKnown())
    {
        static std::once_flag told;
        std::call_once(told, [] { log("No session bus (DBUS_SESSION_BUS_ADDRESS is not set): no tray icon"); });
        return;
    }
    if (!Apps::native::ensureToolkit() || !trayHostPresent())
        return;
    static std::atomic<int> counter{0};
    native->id = "kesp_tray_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    native->indicator = app_indicator_new(native->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // An item without a menu is not shown by every host; it starts with an empty one.
    native->attachMenu(gtk_menu_new());
    app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator library hands a middle click only to a visible item of the item's own menu, which
    // would put an entry the application never asked for into its menu; the call is watched instead.
    native->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (native->bus)
        native->clickFilter = g_dbus_connection_add_filter(
            native->bus, watchClicks, new ClickWatch{"/org/ayatana/NotificationItem/" + native->id, native},
            [](gpointer data) { delete static_cast<ClickWatch*>(data); });
}

void TrayIcon::setImage(const Image& image)
{
    if (!native->indicator || !image.isValid())
        return;
    const FilePath folder = Files::getTemporaryDirectory();
    GBytes* bytes = g_bytes_new(image.getPixels().data(), image.getPixels().size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.getWidth(),
                                                  image.getHeight(), image.getWidth() * 4);
    g_bytes_unref(bytes);
    // A new name each time, as hosts cache icons by name.
    const std::string name = native->id + "_" + std::to_string(++native->iconVersion);
    const FilePath path = folder.toString() + "/" + name + ".png";
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved)
        return;
    if (!native->iconPath.toString().empty())
        unlink(native->iconPath.c_str());
    native->iconPath = path;
    app_indicator_set_icon_theme_path(native->indicator, folder.c_str());
    app_indicator_set_icon_full(native->indicator, name.c_str(), "");
}

void TrayIcon::setTemplate(bool isTemplate) { native->isTemplate = isTemplate; }

void TrayIcon::setTooltip(const std::string& tooltip)
{
    if (native->indicator)
        app_indicator_set_title(native->indicator, tooltip.c_str());
}

void TrayIcon::setMenu(const Menu& menu)
{
    if (!native->indicator)
        return;
    Targets targets;
    GtkWidget* built = buildNativeMenu(menu, targets);
    native->attachMenu(built);
    native->targets = std::move(targets);
}

void TrayIcon::setOnClick(std::function<void()> onClick) { native->onClick = std::move(onClick); }

bool TrayIcon::isShown() const { return native->indicator != nullptr; }

std::string TrayIcon::getId() const { return native->id; }
} // namespace kesp::Graphics
