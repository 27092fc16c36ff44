/*
 * Checks menus first as plain data, then as live shortcuts in a window. The first two tests build
 * menus and inspect their items without a display. The others share a fixture that opens a window
 * around a key-recording view, installs menus through setMainMenu and types with xdotool. They
 * then compare callback counters with the keys the view received: a key a shortcut took must be
 * missing there, and a refused one must arrive. The menu has to be installed, and the view
 * focused, before keys are pressed.
 */
#include "kesp/graphics/menu.h"

#include "kesp/core/apps.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/graphics/window.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kesp::Graphics
{
namespace
{
// Passing {} for a callback must end like leaving it out, so that action and isEnabled can be
// called without a test; calling an empty std::function would throw.
TEST(Menu, ItemsNeverHoldEmptyCallbacks)
{
    Menu menu("Test");
    MenuItem bare;
    bare.title = "Bare";
    menu.add(bare).addSeparator();
    menu.add(MenuItem::withAction("Empty", {}, std::nullopt, {}));
    ASSERT_EQ(menu.items.size(), 3u);
    for (const auto& item : menu.items)
    {
        SCOPED_TRACE(item.title);
        ASSERT_TRUE(item.action);
        ASSERT_TRUE(item.isEnabled);
        EXPECT_TRUE(item.isEnabled());
        item.action();
        // Here emptiness has a meaning: buildNativeMenu makes a check item when isChecked is set,
        // so a default callback would turn plain items into check items.
        EXPECT_FALSE(item.isChecked);
    }
    EXPECT_TRUE(menu.items[1].isSeparator);

    int calls = 0;
    const auto passed = MenuItem::withAction("Counted", [&] { ++calls; }, std::nullopt, [] { return false; });
    // The item itself does not gate its action: calls becomes 1 although the enabled test answers
    // false. Whoever triggers the item has to ask first.
    passed.action();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(passed.isEnabled());
}

TEST(Menu, StockMenusHaveTheirTitlesShortcutsAndSelectors)
{
    struct Case
    {
        std::string title;
        std::string key;
        ModifierKeys modifiers;
        std::string selector;
    };
    // The flags are positional: the first is shift, the third option and the fourth command.
    const ModifierKeys command{false, false, false, true};
    const ModifierKeys commandShift{true, false, false, true};
    const ModifierKeys commandOption{false, false, true, true};
    auto check = [](const Menu& menu, const std::vector<Case>& expected) {
        std::vector<const MenuItem*> items;
        for (const auto& item : menu.items)
            if (!item.isSeparator)
                items.push_back(&item);
        // On a mismatch this leaves only the lambda, which keeps items[i] in range below; the test
        // goes on with the next menu.
        ASSERT_EQ(items.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            SCOPED_TRACE(expected[i].title);
            EXPECT_EQ(items[i]->title, expected[i].title);
            EXPECT_EQ(items[i]->selectorName, expected[i].selector);
            // An empty key in the table means no shortcut at all, and that row's modifiers are
            // then not compared.
            EXPECT_EQ(items[i]->keyEquivalent.has_value(), !expected[i].key.empty());
            if (items[i]->keyEquivalent)
            {
                EXPECT_EQ(items[i]->keyEquivalent->key, expected[i].key);
                EXPECT_EQ(items[i]->keyEquivalent->modifiers, expected[i].modifiers);
            }
        }
    };
    const Menu app = standardApplicationMenu("Ostrel");
    EXPECT_EQ(app.title, "Ostrel");
    check(app, {{"About Ostrel", "", {}, ""},
                {"Hide Ostrel", "h", command, ""},
                {"Hide Others", "h", commandOption, ""},
                {"Show All", "", {}, ""},
                {"Quit Ostrel", "q", command, ""}});
    // This index counts separators, unlike the table above, where Hide Others has index 2; one
    // separator comes before it.
    EXPECT_FALSE(app.items[3].isEnabled()); // Hide Others
    const Menu edit = standardEditMenu();
    EXPECT_EQ(edit.title, "Edit");
    check(edit, {{"Undo", "z", command, "undo:"},
                 {"Redo", "z", commandShift, "redo:"},
                 {"Cut", "x", command, "cut:"},
                 {"Copy", "c", command, "copy:"},
                 {"Paste", "v", command, "paste:"},
                 {"Select All", "a", command, "selectAll:"}});
}

struct KeyCatcher : View
{
    std::vector<KeyEvent> keys;
    void keyDown(const KeyEvent& e) override { keys.push_back(e); }
};

// Shortcuts pressed for real in a framework window on the private X server.
class MenuOnDisplay : public testing::Test
{
  protected:
    static void SetUpTestSuite() { kesp::Testing::startToolkitOnPrivateDisplay(); }

    void SetUp() override
    {
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        openWindowAt(10);
    }

    // A window showing the view, with the keyboard focus on it and the pointer over it.
    void openWindowAt(float corner)
    {
        // The old window goes first, so the view is free before setContentView gives it to the new
        // one.
        window.reset();
        WindowOptions options;
        options.position = Geometry::Point<float>{corner, corner};
        options.quitOnClose = false;
        window = std::make_unique<Window>(options);
        window->setContentView(&content);
        // The X server maps the window asynchronously, and it cannot take the keyboard focus until
        // it is viewable.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
            GdkWindow* surface = getNativeWindow(content);
            return surface && gdk_window_is_viewable(surface);
        }));
        content.grabKeyboardFocus();
        kesp::Testing::xdotool({"mousemove", "AT", "50", "50"}, &content);
    }

    void TearDown() override
    {
        // The main menu and the quit handler outlive a test, while their callbacks capture its
        // locals by reference; both are replaced before the next test runs.
        setMainMenu({});
        Apps::setQuitHandler({});
    }

    // GTK rebuilds a window's shortcut table in an idle callback, after pending input; it runs before
    // the test types.
    static void install(const std::vector<Menu>& menus)
    {
        setMainMenu(menus);
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
    }

    // Presses the keys, then a plain marker key that always reaches the view, so that the shortcut has
    // surely been handled once the marker arrives.
    void press(const std::string& keys)
    {
        // A marker left from an earlier press would end the wait below at once.
        content.keys.clear();
        kesp::Testing::xdotool({"key", keys, "F9"});
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
            for (const auto& k : content.keys)
                if (k.keyCode == 101) // F9
                    return true;
            return false;
        }));
    }

    bool viewSaw(uint16_t keyCode) const
    {
        // The command flag is Ctrl here: the tests type ctrl+k and look for k with command set.
        for (const auto& k : content.keys)
            if (k.keyCode == keyCode && k.modifiers.command)
                return true;
        return false;
    }

    // Declared before the window, so it is destroyed after it and the window never holds a dead
    // content view.
    KeyCatcher content;
    std::unique_ptr<Window> window;
};

TEST_F(MenuOnDisplay, QuitShortcutReachesTheTerminatePath)
{
    int asked = 0;
    // Answering false keeps the test's own loop running.
    Apps::setQuitHandler([&] {
        ++asked;
        return false;
    });
    install({standardApplicationMenu("Test"), standardEditMenu()});
    press("ctrl+q");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(viewSaw(12)); // the shortcut took the key
}

TEST_F(MenuOnDisplay, ShortcutsFollowTheLatestMenuAndTheirEnabledTest)
{
    int first = 0, second = 0;
    bool enabled = true;
    install({Menu("One").add(MenuItem::withAction("K", [&] { ++first; }, KeyEquivalent::command("k")))});
    press("ctrl+k");
    EXPECT_EQ(first, 1);

    install({Menu("Two").add(
        MenuItem::withAction("J", [&] { ++second; }, KeyEquivalent::command("j"), [&] { return enabled; }))});
    press("ctrl+k");
    EXPECT_EQ(first, 1) << "the first menu's shortcut outlived it";
    EXPECT_TRUE(viewSaw(40)); // k reached the view instead
    press("ctrl+j");
    EXPECT_EQ(second, 1);
    // Nothing is installed again: the test captures the flag by reference and is asked on each
    // press, so the next ctrl+j is already refused.
    enabled = false;
    press("ctrl+j");
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(viewSaw(38)); // a disabled shortcut lets the key through
}

TEST_F(MenuOnDisplay, ThrowingActionOrTestIsCaughtAndCountsAsDisabled)
{
    int after = 0;
    install({Menu("Throwing")
                     .add(MenuItem::withAction("Action", [] { throw std::runtime_error("broken action"); },
                                               KeyEquivalent::command("k")))
                     .add(MenuItem::withAction("Test", [&] { ++after; }, KeyEquivalent::command("j"),
                                               []() -> bool { throw std::runtime_error("broken test"); }))});
    // The two failures end differently. The action throws after its enabled test passed, so k
    // counts as handled; the throwing test counts as false, so j goes on to the view and after
    // stays 0.
    press("ctrl+k");
    press("ctrl+j");
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(viewSaw(38));
}

TEST_F(MenuOnDisplay, WindowsMadeLaterGetTheShortcuts)
{
    int calls = 0;
    install({Menu("Late").add(MenuItem::withAction("K", [&] { ++calls; }, KeyEquivalent::command("k")))});
    // The menu is not set again after this, so the new window has to pick up the existing shortcut
    // group while it is being made.
    openWindowAt(40);
    press("ctrl+k");
    EXPECT_EQ(calls, 1);
}
} // namespace
} // namespace kesp::Graphics
