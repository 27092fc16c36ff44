/*
 * Builds menus as plain values: factories make items and key equivalents, and Menu::add puts them
 * in order. Items pass through add on their way in, which fills empty action and enabled
 * callbacks, so code that runs a menu built this way can call both without testing them. The two
 * standard menus at the end differ in how they act: application items run callbacks, while editing
 * items name a command for the focused widget.
 */
#include "kesp/graphics/menu.h"

#include "kesp/core/apps.h"

namespace kesp::Graphics
{
namespace
{
// Calling an empty std::function throws std::bad_function_call, so an empty one is swapped for a
// callback that does nothing.
std::function<void()> safeAction(std::function<void()> action)
{
    return action ? std::move(action) : [] {};
}

std::function<bool()> safeEnabled(std::function<bool()> isEnabled)
{
    return isEnabled ? std::move(isEnabled) : [] { return true; };
}

// Command is set in every case, so the three public factories differ only in shift and option.
KeyEquivalent withModifiers(std::string key, bool shift, bool option)
{
    KeyEquivalent equivalent{std::move(key), {}};
    equivalent.modifiers.shift = shift;
    equivalent.modifiers.option = option;
    equivalent.modifiers.command = true;
    return equivalent;
}
} // namespace

// Defined with the toolkit: hiding, showing and the about box act on the framework's windows.
void hideApplication();
void showAllWindows();
void showAboutPanel(const std::string& appName);

KeyEquivalent KeyEquivalent::command(std::string key) { return withModifiers(std::move(key), false, false); }

KeyEquivalent KeyEquivalent::commandShift(std::string key) { return withModifiers(std::move(key), true, false); }

KeyEquivalent KeyEquivalent::commandOption(std::string key) { return withModifiers(std::move(key), false, true); }

MenuItem MenuItem::withAction(std::string title, std::function<void()> action,
                              std::optional<KeyEquivalent> keyEquivalent, std::function<bool()> isEnabled)
{
    MenuItem item;
    item.title = std::move(title);
    item.action = safeAction(std::move(action));
    item.isEnabled = safeEnabled(std::move(isEnabled));
    item.keyEquivalent = std::move(keyEquivalent);
    return item;
}

MenuItem MenuItem::withSelector(std::string title, std::string selectorName, std::optional<KeyEquivalent> keyEquivalent)
{
    // The action passed is empty and becomes the do-nothing callback; selectorName carries the
    // real work. The enabled test is left at its default, which answers true.
    MenuItem item = withAction(std::move(title), {}, std::move(keyEquivalent));
    item.selectorName = std::move(selectorName);
    return item;
}

Menu& Menu::add(MenuItem item)
{
    // Needed for items filled in field by field instead of through withAction; callbacks already
    // set are kept. isChecked is left alone and may stay empty, so test it before calling.
    item.action = safeAction(std::move(item.action));
    item.isEnabled = safeEnabled(std::move(item.isEnabled));
    items.push_back(std::move(item));
    return *this;
}

Menu& Menu::addSeparator()
{
    MenuItem separator;
    separator.isSeparator = true;
    // Going through add gives the separator callable callbacks as well.
    return add(std::move(separator));
}

Menu standardApplicationMenu(std::string appName)
{
    Menu menu(appName);
    // The callback holds its own copy of the name because it runs after this function has
    // returned.
    menu.add(MenuItem::withAction("About " + appName, [appName] { showAboutPanel(appName); }));
    menu.addSeparator();
    // Shares "h" with Hide Others and differs from it only by option, so a shortcut match has to
    // compare modifiers as well as the key.
    menu.add(MenuItem::withAction("Hide " + appName, hideApplication, KeyEquivalent::command("h")));
    // Other applications' windows are not ours to hide here.
    menu.add(MenuItem::withAction("Hide Others", {}, KeyEquivalent::commandOption("h"), [] { return false; }));
    menu.add(MenuItem::withAction("Show All", showAllWindows));
    menu.addSeparator();
    menu.add(MenuItem::withAction("Quit " + appName, [] { Apps::handleTerminateRequest(); }, KeyEquivalent::command("q")));
    return menu;
}

Menu standardEditMenu()
{
    Menu menu("Edit");
    // Undo and Redo likewise share "z", with shift telling them apart.
    menu.add(MenuItem::withSelector("Undo", "undo:", KeyEquivalent::command("z")));
    menu.add(MenuItem::withSelector("Redo", "redo:", KeyEquivalent::commandShift("z")));
    menu.addSeparator();
    menu.add(MenuItem::withSelector("Cut", "cut:", KeyEquivalent::command("x")));
    menu.add(MenuItem::withSelector("Copy", "copy:", KeyEquivalent::command("c")));
    menu.add(MenuItem::withSelector("Paste", "paste:", KeyEquivalent::command("v")));
    menu.addSeparator();
    menu.add(MenuItem::withSelector("Select All", "selectAll:", KeyEquivalent::command("a")));
    return menu;
}
} // namespace kesp::Graphics
