/*
 * Drives a two-level view tree in a real X window and checks what reaches the views; the last
 * tests exercise GObject type names, reference holders and URI lists without the fixture. Input
 * travels from xdotool through the X server and the GTK widgets to the views' handlers, where it
 * is recorded. As it arrives asynchronously, a test sends it, pumps the message loop until the
 * awaited record shows up, and then examines the rest. The records pile up during a test, so one
 * that repeats a gesture clears them first, or the wait would end at once on an old event.
 */
#include "kesp/graphics/display_testing.h"
#include "kesp/graphics/gobject_linux.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"
#include "kesp/graphics/window.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <cmath>

#include <gtk/gtk.h>

namespace kesp::Graphics
{
namespace
{
using Point = Geometry::Point<float>;

// Stores mouse events of every type in one list in arrival order, so tests tell them apart by
// type, and keeps key events separately. Layouts and paints are merely counted.
struct Recorder : View
{
    std::vector<MouseEvent> mouse;
    std::vector<KeyEvent> keys;
    int layouts = 0;
    int paints = 0;

    void mouseDown(const MouseEvent& e) override { mouse.push_back(e); }
    void mouseUp(const MouseEvent& e) override { mouse.push_back(e); }
    void mouseDrag(const MouseEvent& e) override { mouse.push_back(e); }
    void mouseEnter(const MouseEvent& e) override { mouse.push_back(e); }
    void mouseExit(const MouseEvent& e) override { mouse.push_back(e); }
    void mouseWheel(const MouseEvent& e) override { mouse.push_back(e); }
    void keyDown(const KeyEvent& e) override { keys.push_back(e); }
    void keyUp(const KeyEvent& e) override { keys.push_back(e); }
    void resized() override { ++layouts; }
    void paint(Context&) override { ++paints; }

    // Searches from the back, so the newest event of the type wins; null when there is none. The
    // pointer leads into the vector and dangles after the next recorded event or clear, so fetch
    // it after pumping, not before.
    const MouseEvent* last(int32_t type) const
    {
        for (auto it = mouse.rbegin(); it != mouse.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }
};

// A window on the test's private X server with a root view and one child at (100, 50), driven by real
// pointer and key events from xdotool.
class NativeViewOnDisplay : public testing::Test
{
  protected:
    // Before the fixture's views are made, so that they get their widgets.
    static void SetUpTestSuite() { Testing::startToolkitOnPrivateDisplay(); }

    void SetUp() override
    {
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        // Both views take clicks, so an event that misses the child shows up in the root's list
        // instead of vanishing.
        root.setInterceptsMouseClicks(true);
        child.setInterceptsMouseClicks(true);
        root.addChildView(child);
        child.setBounds({100, 50, 200, 100});
        window = Testing::showInTestWindow(root);
        ASSERT_TRUE(window);
        // Input sent before the child's window is viewable would not reach it, so no test starts
        // until X has mapped the window and its ancestors.
        ASSERT_TRUE(Testing::pumpUntil([&] {
            GdkWindow* surface = getNativeWindow(child);
            return surface && gdk_window_is_viewable(surface);
        }));
    }

    void TearDown() override
    {
        // Null when SetUp stopped early or the test has already reset the window.
        if (window)
            window->setContentView(nullptr);
    }

    // Coordinates after "AT" are the root's: 150, 80 there is 50, 30 in the child, whose frame
    // starts at 100, 50.
    void xdotool(const std::vector<std::string>& arguments) { Testing::xdotool(arguments, &root); }

    // On a loaded machine a lone pointer move on a fresh X server is now and then never reported; the move
    // is repeated one pixel further down each time until the outcome is seen.
    bool moveUntil(int x, int y, const std::function<bool()>& seen)
    {
        // The last try lands nine pixels below y, so the target needs that much room: from 80 it
        // reaches 89, still inside the child, and from 30 it reaches 39, still above the child's
        // top edge at 50.
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            xdotool({"mousemove", "AT", std::to_string(x), std::to_string(y + attempt)});
            if (Testing::pumpUntil(seen, std::chrono::seconds(3)))
                return true;
        }
        return false;
    }

    // Members are destroyed in reverse order: the window first, then the child, then the root.
    Recorder root;
    Recorder child;
    std::unique_ptr<Window> window;
};

TEST_F(NativeViewOnDisplay, ChildWidgetsSitAtTheirViewsFramesAndLayOutOnce)
{
    auto* widget = static_cast<GtkWidget*>(child.getNativeHandle());
    ASSERT_TRUE(isNativeView(widget));
    EXPECT_EQ(viewForNativeView(widget), &child);
    GtkAllocation place;
    gtk_widget_get_allocation(widget, &place);
    EXPECT_EQ(place.x, 100);
    EXPECT_EQ(place.y, 50);
    EXPECT_EQ(place.width, 200);
    EXPECT_EQ(place.height, 100);
    // One layout covers both setBounds in SetUp and the showing of the window; realising the
    // widget at an unchanged size must not add another.
    EXPECT_EQ(child.layouts, 1);
    EXPECT_EQ(root.getBounds(), (Geometry::Rectangle{0, 0, 400, 300}));
    ASSERT_TRUE(Testing::pumpUntil([&] { return child.paints > 0 && root.paints > 0; }));

    // The same size again repaints nothing and lays out nothing; a move places the widget anew.
    const int layouts = child.layouts;
    child.setBounds({120, 60, 200, 100});
    // GTK hands out allocations in a later layout pass, so the new place is polled for rather than
    // read straight after setBounds.
    ASSERT_TRUE(Testing::pumpUntil([&] {
        gtk_widget_get_allocation(widget, &place);
        return place.x == 120 && place.y == 60;
    }));
    EXPECT_EQ(child.layouts, layouts);
}

TEST_F(NativeViewOnDisplay, ClicksAndDragsReachTheViewInItsOwnCoordinates)
{
    struct Case
    {
        const char* button;
        int32_t expected;
    };
    // X numbers the buttons left 1, middle 2, right 3, while the views' events use left 0, right
    // 1, middle 2; hence "3" gives 1 and "2" gives 2.
    for (const auto& c : {Case{"1", 0}, Case{"3", 1}, Case{"2", 2}})
    {
        SCOPED_TRACE(c.button);
        child.mouse.clear();
        // Presses at 50, 30 in the child and releases at 350 - 100, 20 - 50 = 250, -30, beyond its
        // right and top edges. The events still go to the child because X grabs the pointer for
        // the pressed window until the release.
        xdotool({"mousemove", "AT", "150", "80", "mousedown", c.button, "mousemove", "AT",
                 "350", "20", "mouseup", c.button});
        ASSERT_TRUE(Testing::pumpUntil([&] { return child.last(MouseEventType::up) != nullptr; }));
        const auto* down = child.last(MouseEventType::down);
        const auto* drag = child.last(MouseEventType::drag);
        const auto* up = child.last(MouseEventType::up);
        ASSERT_TRUE(down && drag && up);
        EXPECT_EQ(down->position, (Point{50, 30}));
        EXPECT_EQ(down->button, c.expected);
        // Stays 1 although the rounds press the same spot in quick succession, each with a
        // different button.
        EXPECT_EQ(down->clickCount, 1);
        // The drag left the child and is still its own, in its coordinates.
        EXPECT_EQ(drag->position, (Point{250, -30}));
        EXPECT_EQ(drag->mouseDownPosition, (Point{50, 30}));
        EXPECT_EQ(up->button, c.expected);
        // A press the child has taken is not passed on to its parent as well.
        EXPECT_TRUE(root.last(MouseEventType::down) == nullptr);
    }
}

TEST_F(NativeViewOnDisplay, ThePointerIsFoundWithoutEventsInEachViewsCoordinates)
{
    // Over the child, and beyond the window, where no event reports it.
    for (const auto& [x, y] : {std::pair{150, 80}, std::pair{390, 20}, std::pair{450, 350}})
    {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        xdotool({"mousemove", "AT", std::to_string(x), std::to_string(y)});
        const Geometry::Point<float> inRoot{float(x), float(y)};
        ASSERT_TRUE(Testing::pumpUntil([&] { return root.getMousePosition() == inRoot; }))
            << root.getMousePosition().x << ", " << root.getMousePosition().y;
        EXPECT_EQ(child.getMousePosition(), (Geometry::Point<float>{float(x - 100), float(y - 50)}));
    }
    // A view that was never put in a window has no pointer position and reports NaN, which
    // compares unequal even to itself, hence isnan.
    Recorder detached;
    EXPECT_TRUE(std::isnan(detached.getMousePosition().x));
    EXPECT_TRUE(std::isnan(detached.getMousePosition().y));
}

TEST_F(NativeViewOnDisplay, SecondClickCountsAndPlainWheelIsPositiveAwayFromTheUser)
{
    xdotool({"mousemove", "AT", "150", "80", "click", "--repeat", "2", "--delay", "50", "1"});
    // Waiting for the second release guarantees that both presses are already in the list.
    ASSERT_TRUE(Testing::pumpUntil([&] {
        int ups = 0;
        for (const auto& e : child.mouse)
            ups += e.type == MouseEventType::up;
        return ups == 2;
    }));
    std::vector<int32_t> downs;
    for (const auto& e : child.mouse)
        if (e.type == MouseEventType::down)
            downs.push_back(e.clickCount);
    EXPECT_EQ(downs, (std::vector<int32_t>{1, 2}));

    // X reports a wheel step away from the user as a click of button 4. The pointer has not moved
    // since the double click, so the position is still 50, 30 in the child.
    xdotool({"click", "4"});
    ASSERT_TRUE(Testing::pumpUntil([&] { return child.last(MouseEventType::wheel) != nullptr; }));
    const auto* wheel = child.last(MouseEventType::wheel);
    EXPECT_GT(wheel->delta.y, 0);
    EXPECT_EQ(wheel->rawDelta, wheel->delta);
    // A wheel event carries 3, which sets it apart from the buttons 0 to 2.
    EXPECT_EQ(wheel->button, 3);
    EXPECT_EQ(wheel->mouseDownPosition, wheel->position);
    EXPECT_EQ(wheel->position, (Point{50, 30}));
}

TEST_F(NativeViewOnDisplay, MovingBetweenViewsExitsOneAndEntersTheOther)
{
    ASSERT_TRUE(moveUntil(150, 80, [&] { return child.last(MouseEventType::enter) != nullptr; }));
    ASSERT_TRUE(moveUntil(30, 30, [&] { return child.last(MouseEventType::exit) != nullptr; }));
    // Not waited for: the root's enter must have been recorded by the time the child's exit has
    // been seen.
    ASSERT_TRUE(root.last(MouseEventType::enter) != nullptr);
    // Only x is compared, as a repeated move may have shifted y.
    EXPECT_EQ(root.last(MouseEventType::enter)->position.x, 30);
}

TEST_F(NativeViewOnDisplay, KeysCarryTheirVirtualCodesAndModifiers)
{
    child.grabKeyboardFocus();
    ASSERT_TRUE(child.hasKeyboardFocus());
    xdotool({"mousemove", "AT", "150", "80"});
    struct Case
    {
        const char* key;
        uint16_t keyCode;
        bool command;
        bool shift;
    };
    // The codes are independent of X's own keycodes, and ctrl arrives as the command modifier. The
    // code 0 is a real key here, a, and not a sign of a missing one.
    const Case cases[] = {
        {"Tab", 48, false, false},   {"Return", 36, false, false}, {"Escape", 53, false, false},
        {"Left", 123, false, false}, {"Right", 124, false, false}, {"Down", 125, false, false},
        {"Up", 126, false, false},   {"ctrl+a", 0, true, false},   {"shift+b", 11, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        child.keys.clear();
        xdotool({"key", c.key});
        // The release comes last, so once it is seen the press can be looked up without more
        // pumping.
        ASSERT_TRUE(Testing::pumpUntil([&] {
            for (const auto& k : child.keys)
                if (k.keyCode == c.keyCode && k.isUp == 1)
                    return true;
            return false;
        }));
        // Matching on the code steps over other events, such as those of a modifier pressed first.
        const auto down = std::find_if(child.keys.begin(), child.keys.end(),
                                       [&](const KeyEvent& k) { return k.keyCode == c.keyCode && k.isUp == 0; });
        ASSERT_NE(down, child.keys.end());
        EXPECT_EQ(down->modifiers.command, c.command);
        EXPECT_EQ(down->modifiers.shift, c.shift);
        EXPECT_FALSE(down->isRepeat);
    }
    EXPECT_TRUE(root.keys.empty());
}

TEST_F(NativeViewOnDisplay, TreeOutlivesItsWindowAndMovesToAnother)
{
    // Fetched while the window exists; the later checks rely on this same widget surviving it.
    auto* rootWidget = static_cast<GtkWidget*>(root.getNativeHandle());
    window.reset();
    // The views keep their widgets, still nested as the tree says.
    EXPECT_EQ(gtk_widget_get_parent(rootWidget), nullptr);
    EXPECT_EQ(gtk_widget_get_parent(static_cast<GtkWidget*>(child.getNativeHandle())), rootWidget);
    EXPECT_EQ(root.getWindow(), nullptr);

    Window next;
    next.setContentView(&root);
    ASSERT_TRUE(Testing::pumpUntil([&] {
        GdkWindow* surface = getNativeWindow(child);
        return surface && gdk_window_is_viewable(surface);
    }));
    {
        // A root destroyed before its window leaves the window empty and usable.
        Recorder shortLived;
        // Replacing the content takes the root's widget out of the window but leaves it alive, so
        // the root can be put back below.
        next.setContentView(&shortLived);
        EXPECT_EQ(gtk_widget_get_parent(rootWidget), nullptr);
    }
    EXPECT_EQ(next.getContentView(), nullptr);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(next.getNativeHandle())), nullptr);
    next.setContentView(&root);
    EXPECT_EQ(gtk_widget_get_parent(rootWidget), static_cast<GtkWidget*>(next.getNativeHandle()));
    // Detaches the root before next goes out of scope; the fixture's window is already gone, so
    // TearDown has nothing to detach.
    next.setContentView(nullptr);
}

TEST_F(NativeViewOnDisplay, ImageCursorIsMadeOnceAndRebuiltForNewPixels)
{
    Image picture;
    // 8 x 8 pixels of 4 bytes each, 256 bytes in all, every one at full value.
    std::fill_n(picture.allocate(8, 8), 8 * 8 * 4, uint8_t(255));
    const MouseCursor cursor(picture, {4, 4}, 2);
    child.setMouseCursor(cursor);
    GdkWindow* surface = getNativeWindow(child);
    GdkCursor* shown = gdk_window_get_cursor(surface);
    ASSERT_NE(shown, nullptr);
    // Compares addresses: the window shows the very GdkCursor kept in the cursor's image part, not
    // a second one built from the same picture.
    EXPECT_EQ(shown, cursor.getImagePart()->platformCursor.get());
    // A copy of the same cursor is equal and changes nothing.
    child.setMouseCursor(MouseCursor(cursor));
    EXPECT_EQ(gdk_window_get_cursor(surface), shown);

    Image samePixels;
    std::fill_n(samePixels.allocate(8, 8), 8 * 8 * 4, uint8_t(255));
    const MouseCursor rebuilt(samePixels, {4, 4}, 2);
    child.setMouseCursor(rebuilt);
    // Equal bytes in a separate Image count as new pixels. The first cursor is still in scope and
    // holds its GdkCursor, so the new one cannot have reused that address.
    EXPECT_NE(gdk_window_get_cursor(surface), shown);
    EXPECT_EQ(gdk_window_get_cursor(surface), rebuilt.getImagePart()->platformCursor.get());

    child.setMouseCursor(MouseCursor(CursorKind::pointingHand));
    ASSERT_NE(gdk_window_get_cursor(surface), nullptr);
    EXPECT_NE(gdk_window_get_cursor(surface), rebuilt.getImagePart()->platformCursor.get());
}

TEST(NativeViewType, TakenNamesGetTheNextFreeVariant)
{
    GTypeInfo info{};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    const std::string name = "KespTestTaken";
    // GLib keeps a static type for the life of the process, so the expected suffixes hold only if
    // nothing has registered this name before.
    const GType first = registerTypeUnderFreeName(G_TYPE_OBJECT, name.c_str(), info);
    const GType second = registerTypeUnderFreeName(G_TYPE_OBJECT, name.c_str(), info);
    const GType third = registerTypeUnderFreeName(G_TYPE_OBJECT, name.c_str(), info);
    EXPECT_STREQ(g_type_name(first), "KespTestTaken");
    EXPECT_STREQ(g_type_name(second), "KespTestTaken_1");
    EXPECT_STREQ(g_type_name(third), "KespTestTaken_2");
    // Repeated calls return the one registered type instead of registering a numbered variant each
    // time.
    EXPECT_EQ(nativeViewGetType(), nativeViewGetType());
}

TEST(NativeViewType, HolderKeepsOneReferenceThroughCopyMoveAndReset)
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    auto count = [&] { return G_OBJECT(object)->ref_count; };
    {
        // Takes over the reference from g_object_new without adding one, so the count stays 1,
        // whereas retain below adds its own.
        CFRef<GObject*> a(object);
        EXPECT_EQ(count(), 1u);
        CFRef<GObject*> b = a;
        EXPECT_EQ(count(), 2u);
        CFRef<GObject*> c = std::move(b);
        EXPECT_EQ(count(), 2u);
        EXPECT_FALSE(b);
        c = object; // the pointer it holds: nothing changes
        EXPECT_EQ(count(), 2u);
        auto d = CFRef<GObject*>::retain(object);
        EXPECT_EQ(count(), 3u);
        d.reset();
        EXPECT_EQ(count(), 2u);
        // Raises the count to 3: a, c and this one. The end of the block drops a and c and leaves
        // 1, which keeps the object alive for the check and is released by hand.
        g_object_ref(object); // outlives the holders, to be checked below
    }
    EXPECT_EQ(count(), 1u);
    g_object_unref(object);
}

TEST(NativeViewType, DroppedUriListKeepsOnlyLocalFiles)
{
    const std::string list = "# a comment\r\nfile:///tmp/a%20b.txt\r\nhttps://example.com/x\r\nfile:///etc/hosts\r\n";
    // The comment line and the web address drop out, %20 is decoded to a space, and the two files
    // keep their order.
    EXPECT_EQ(readDroppedFilePaths(list), (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}));
    EXPECT_TRUE(readDroppedFilePaths("https://example.com/page\r\n").empty());
    EXPECT_TRUE(readDroppedFilePaths("").empty());
}
} // namespace
} // namespace kesp::Graphics
