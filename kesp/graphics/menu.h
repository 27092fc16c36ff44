// Menus as plain values, built into toolkit menus each time they are installed: the application's
// keyboard shortcuts (there is no global menu bar here, so setMainMenu installs only its key equivalents
// on every framework window) and the tray icon with its menu. Message thread only.
//
//   Menu app = standardApplicationMenu("Ostrel");            // ..., "Quit Ostrel" on Ctrl+Q
//   setMainMenu({app, standardEditMenu()});
//   TrayIcon tray;
//   tray.setMenu(Menu("Tray").add(MenuItem::withAction("Open", [] { show(); })));
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/graphics/input.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesp::Graphics
{
struct KeyEquivalent
{
    // The key's character, as "q".
    std::string key;
    ModifierKeys modifiers;

    static KeyEquivalent command(std::string key);
    static KeyEquivalent commandShift(std::string key);
    static KeyEquivalent commandOption(std::string key);
};

struct Menu;

struct MenuItem
{
    std::string title;
    std::function<void()> action;
    // Asked whenever the menu is shown or the shortcut pressed; false greys the item out.
    std::function<bool()> isEnabled;
    // When set, shows a check mark while it answers true.
    std::function<bool()> isChecked;
    // An editing command ("copy:", "paste:", ...) for the focused widget instead of action.
    std::string selectorName;
    std::optional<KeyEquivalent> keyEquivalent;
    std::shared_ptr<Menu> submenu;
    bool isSeparator = false;

    // Empty callbacks become one that does nothing and one that answers true.
    static MenuItem withAction(std::string title, std::function<void()> action,
                               std::optional<KeyEquivalent> keyEquivalent = std::nullopt,
                               std::function<bool()> isEnabled = [] { return true; });
    static MenuItem withSelector(std::string title, std::string selectorName,
                                 std::optional<KeyEquivalent> keyEquivalent = std::nullopt);
};

struct Menu
{
    explicit Menu(std::string title = {}) : title(std::move(title)) {}
    // Fills in empty callbacks as withAction does.
    Menu& add(MenuItem item);
    Menu& addSeparator();

    std::string title;
    std::vector<MenuItem> items;
};

// About, Hide (Ctrl+H), Hide Others (Ctrl+Alt+H, always disabled here), Show All and Quit (Ctrl+Q, the
// application's quit path).
Menu standardApplicationMenu(std::string appName);
// Undo, Redo, Cut, Copy, Paste and Select All for the focused widget.
Menu standardEditMenu();

// Replaces the previous call's shortcuts and callbacks on every framework window, present and future.
// Exceptions leaving an action or test are caught and logged (the item then counts as disabled).
void setMainMenu(const std::vector<Menu>& menus);

// Lets a widget the layer does not know (the web view) run editing commands: answers whether it took
// the selector; with perform false it only says whether it could.
using EditingCommandHandler = std::function<bool(void* focusedWidget, const std::string& selector, bool perform)>;
void setEditingCommandHandler(EditingCommandHandler handler);

// The status-notifier item. Without a host on the session bus (or headless) it shows nothing: the
// setters then only keep their values. Without a session bus it logs that once and never starts one.
// Copies share one item, removed with the last copy.
class TrayIcon
{
  public:
    struct Native;

    TrayIcon();

    // Shown 18 points high, as a PNG in the private runtime folder.
    void setImage(const Image& image);
    void setTemplate(bool isTemplate);
    void setTooltip(const std::string& tooltip);
    void setMenu(const Menu& menu);
    // The middle-click activation (the host's SecondaryActivate call), run on the message thread; hosts
    // open the menu on a left click. An exception leaving it is caught and logged.
    void setOnClick(std::function<void()> onClick);
    // Whether a host showed the item (false headless and without a host).
    bool isShown() const;
    // The item's id on the bus, for tools that look it up.
    std::string getId() const;

  private:
    std::shared_ptr<Native> native;
};
} // namespace kesp::Graphics
