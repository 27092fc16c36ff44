/*
 * Builds small view trees, sends them made-up mouse and key events and compares what the views
 * heard, line by line, with the expected text. Recording views and the window listener append to
 * one shared log, so a comparison checks the order of delivery across objects as well as the
 * coordinates. Further tests destroy views and windows in different orders, follow keyboard focus
 * and safe areas, and read back pixels of rendered images. Declaration order matters throughout:
 * locals die in reverse, and several tests depend on which of two objects goes first.
 */
#include "kesp/graphics/view.h"
#include "kesp/graphics/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kesp::Graphics
{
namespace
{
using Geometry::Point;
using Geometry::Rectangle;

// Every view writes what it receives into one shared log, in its own coordinates.
struct Log
{
    std::vector<std::string> lines;
};

// The name is printed before the event word, and %g drops trailing zeros, so a press at (2, 3)
// reads "inner down 2,3 down 2,3" with no decimals to match. Text beyond the buffer is cut, not
// overrun.
std::string describe(const char* what, const std::string& name, const MouseEvent& e)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %s %g,%g down %g,%g", name.c_str(), what, e.position.x, e.position.y,
                  e.mouseDownPosition.x, e.mouseDownPosition.y);
    return text;
}

class RecordingView : public View
{
  public:
    // Interception is on by default here, unlike in View itself, so a recording view takes part in
    // hit testing unless the caller passes false.
    RecordingView(Log& log, std::string name, Rectangle bounds, bool intercepts = true) : log(log), name(name)
    {
        setBounds(bounds);
        setInterceptsMouseClicks(intercepts);
    }

    void mouseDown(const MouseEvent& e) override { log.lines.push_back(describe("down", name, e)); }
    void mouseUp(const MouseEvent& e) override { log.lines.push_back(describe("up", name, e)); }
    void mouseDrag(const MouseEvent& e) override { log.lines.push_back(describe("drag", name, e)); }
    void mouseMove(const MouseEvent& e) override { log.lines.push_back(describe("move", name, e)); }
    void mouseEnter(const MouseEvent& e) override { log.lines.push_back(describe("enter", name, e)); }
    void mouseExit(const MouseEvent& e) override { log.lines.push_back(describe("exit", name, e)); }
    void mouseWheel(const MouseEvent& e) override { log.lines.push_back(describe("wheel", name, e)); }

    void keyDown(const KeyEvent& e) override
    {
        // Logged before the decision to pass it on, so a view that declines the key still shows up
        // in the expected bubbling order.
        log.lines.push_back(name + " key " + e.characters);
        if (!handlesKeys)
            View::keyDown(e);
    }
    void keyUp(const KeyEvent& e) override
    {
        log.lines.push_back(name + " keyup " + e.characters);
        if (!handlesKeys)
            View::keyUp(e);
    }

    // When false, the base call clears keyHandled and the key goes on to the parent; when true,
    // skipping that call is what marks it as handled.
    bool handlesKeys = false;

  private:
    Log& log;
    std::string name;
};

// Leaving out downAt puts the press at the root's origin. That is why hover lines for inner end in
// "down -15,-15": 0 minus the 10 of a and the 5 of inner.
MouseEvent mouse(int32_t type, Point<float> position, Point<float> downAt = {})
{
    MouseEvent e;
    e.type = type;
    e.position = position;
    e.mouseDownPosition = downAt;
    return e;
}

// A root of 200 x 100 placed at (1000, 1000) in its window: its own origin must never be subtracted.
// "a" at (10, 10) 50 x 50 holds "inner" at (5, 5) 10 x 10; "b" at (40, 40) 50 x 50 overlaps "a".
struct Tree
{
    // Must stay the first member: the views keep a reference to it, so it has to be built before
    // them and destroyed after them.
    Log log;
    RecordingView root{log, "root", {1000, 1000, 200, 100}, false};
    RecordingView a{log, "a", {10, 10, 50, 50}};
    RecordingView inner{log, "inner", {5, 5, 10, 10}};
    RecordingView b{log, "b", {40, 40, 50, 50}};

    Tree()
    {
        // The order of adding is the stacking order: b comes after a and therefore wins where they
        // overlap, from (40, 40) up to (60, 60).
        root.addChildView(a);
        a.addChildView(inner);
        root.addChildView(b);
    }

    // Empties the log while returning it, so the next comparison in the same test sees new lines
    // only.
    std::vector<std::string> take() { return std::exchange(log.lines, {}); }
};

// In root coordinates a covers 10 to 60 on both axes, b covers 40 to 90, and inner covers 15 to 25
// because its offset of 5 adds to that of a. A NaN coordinate must hit nothing.
TEST(ViewTree, HitTestingHonoursHalfOpenEdgesOverlapsAndInterception)
{
    Tree tree;
    struct Case
    {
        Point<float> position;
        const View* expected;
    };
    const Case cases[] = {
        {{10, 10}, &tree.a},           // left and top edges are inside
        {{15, 15}, &tree.inner},       // the deepest child wins
        {{24.99f, 15}, &tree.inner},   //
        {{25, 15}, &tree.a},           // right edge of inner is outside it
        {{45, 45}, &tree.b},           // of two overlapping children the later one wins
        {{59.9f, 20}, &tree.a},        //
        {{60, 20}, nullptr},           // right edge of a; the root does not intercept
        {{5, 5}, nullptr},             //
        {{200, 50}, nullptr},          // outside the root
        {{-0.01f, 50}, nullptr},       //
        {{NAN, 20}, nullptr},          //
        {{20, NAN}, nullptr},          //
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.position.x << "," << c.position.y);
        EXPECT_EQ(tree.root.hitTest(c.position), c.expected);
    }

    // With interception on, the root answers for points that no child takes.
    tree.root.setInterceptsMouseClicks(true);
    EXPECT_EQ(tree.root.hitTest({5, 5}), &tree.root);
    // The point (30, 12) lies in a but outside inner, so once a stops intercepting it falls
    // through to the root.
    tree.a.setInterceptsMouseClicks(false);
    EXPECT_EQ(tree.root.hitTest({30, 12}), &tree.root);
}

// The origin of inner is (15, 15) in the root, so the press at (17, 18) arrives as 2,3 and the
// drag to (80, 5) as 65,-10. The press position is converted in the same way.
TEST(ViewTree, PressCapturesDragAndUpInThePressedViewsCoordinates)
{
    Tree tree;
    tree.root.dispatchMouseEvent(mouse(MouseEventType::down, {17, 18}, {17, 18}));
    // The drag leaves inner and lands over b: it still goes to inner, with negative or large coordinates.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::drag, {80, 5}, {17, 18}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::up, {80, 5}, {17, 18}));
    // The release ended the capture, so this last drag must leave no line.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::drag, {80, 5}, {17, 18}));
    EXPECT_EQ(tree.take(), (std::vector<std::string>{
                               "inner down 2,3 down 2,3",
                               "inner drag 65,-10 down 2,3",
                               "inner up 65,-10 down 2,3",
                           }));
}

// The press at (150, 80) is outside both children and the root does not intercept, so no view is
// captured. The later drag and release at (45, 45) lie over b, yet b must not hear them, since
// only a press chooses the receiver.
TEST(ViewTree, PressWhereNothingInterceptsDeliversToNobody)
{
    Tree tree;
    tree.root.dispatchMouseEvent(mouse(MouseEventType::down, {150, 80}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::drag, {45, 45}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::up, {45, 45}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::wheel, {150, 80}));
    EXPECT_TRUE(tree.take().empty());
}

// One move can produce three lines. Going from inner to (30, 30) sends inner its exit at 15,15,
// then a its enter and its move at 20,20. The first event is of type enter and yields an enter
// line without a move.
TEST(ViewTree, HoverSendsExitThenEnterThenMove)
{
    Tree tree;
    tree.root.dispatchMouseEvent(mouse(MouseEventType::enter, {16, 16}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {17, 16}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {30, 30}));
    // Nothing intercepts here, so a gets its exit and no view is entered.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {150, 90}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {45, 45}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::exit, {300, 300}));
    // The first exit already cleared the hovered view, so a repeated one is silent.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::exit, {300, 300}));
    EXPECT_EQ(tree.take(), (std::vector<std::string>{
                               "inner enter 1,1 down -15,-15",
                               "inner move 2,1 down -15,-15",
                               "inner exit 15,15 down -15,-15",
                               "a enter 20,20 down -10,-10",
                               "a move 20,20 down -10,-10",
                               "a exit 140,80 down -10,-10",
                               "b enter 5,5 down -40,-40",
                               "b move 5,5 down -40,-40",
                               "b exit 260,260 down -40,-40",
                           }));
}

TEST(ViewTree, RemovedHoveredOrPressedChildHearsNothingMore)
{
    Tree tree;
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {15, 15}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::down, {15, 15}));
    // Throws away the lines of the setup, which leave inner both hovered and pressed.
    tree.take();
    // Removing a takes inner (hovered and pressed) out of the tree with it.
    tree.root.removeChildView(tree.a);
    // Neither the release nor the next move may reach inner: there is no up line, and b is entered
    // without an exit for inner first.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::up, {15, 15}));
    tree.root.dispatchMouseEvent(mouse(MouseEventType::move, {45, 45}));
    EXPECT_EQ(tree.take(), (std::vector<std::string>{
                               "b enter 5,5 down -40,-40",
                               "b move 5,5 down -40,-40",
                           }));
    // Removal cuts just the link between root and a; the subtree below a stays together.
    EXPECT_EQ(tree.a.getParent(), nullptr);
    EXPECT_EQ(tree.inner.getParent(), &tree.a);
}

TEST(ViewTree, DestroyedHoveredChildHearsNothingMore)
{
    Log log;
    RecordingView root(log, "root", {0, 0, 100, 100}, false);
    auto child = std::make_unique<RecordingView>(log, "child", Rectangle{0, 0, 50, 50});
    root.addChildView(*child);
    root.dispatchMouseEvent(mouse(MouseEventType::move, {10, 10}));
    root.dispatchMouseEvent(mouse(MouseEventType::down, {10, 10}));
    // The root still has this child as its hovered and pressed view, so destruction has to clear
    // both pointers or the next two events would use freed memory.
    child.reset();
    root.dispatchMouseEvent(mouse(MouseEventType::up, {10, 10}));
    root.dispatchMouseEvent(mouse(MouseEventType::exit, {10, 10}));
    // The three lines are the enter and move from the first event and the down from the second;
    // nothing is added after the child is gone.
    EXPECT_EQ(log.lines.size(), 3u);
    EXPECT_TRUE(root.getChildren().empty());
}

// Adding a view to the parent it already has neither duplicates it nor moves it to the end, so a
// stays below b. Adding it to another parent takes it out of the old one first.
TEST(ViewTree, AddingAgainKeepsOrderAndMovingReparents)
{
    Tree tree;
    tree.root.addChildView(tree.a);
    EXPECT_EQ(tree.root.getChildren(), (std::vector<View*>{&tree.a, &tree.b}));
    tree.b.addChildView(tree.inner);
    EXPECT_TRUE(tree.a.getChildren().empty());
    EXPECT_EQ(tree.inner.getParent(), &tree.b);
    // Removing a view that is not a child changes nothing.
    tree.root.removeChildView(tree.inner);
    EXPECT_EQ(tree.inner.getParent(), &tree.b);
}

// The dispatch starts at inner and climbs to a and then root, stopping at the first view that
// handles the key. The return value tells whether one did.
TEST(ViewTree, KeysBubbleFromTheFocusedViewUntilOneHandlesThem)
{
    struct Case
    {
        const char* name;
        bool innerHandles, aHandles, rootHandles;
        bool handled;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"inner handles", true, false, false, true, {"inner key x"}},
        {"parent handles", false, true, false, true, {"inner key x", "a key x"}},
        {"nobody handles", false, false, false, false, {"inner key x", "a key x", "root key x"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh tree per case keeps the flags and log lines of one case out of the next.
        Tree tree;
        tree.inner.handlesKeys = c.innerHandles;
        tree.a.handlesKeys = c.aHandles;
        tree.root.handlesKeys = c.rootHandles;
        KeyEvent key;
        key.characters = "x";
        EXPECT_EQ(tree.inner.dispatchKeyEvent(key), c.handled);
        EXPECT_EQ(tree.take(), c.log);
    }

    Tree tree;
    KeyEvent release;
    release.characters = "y";
    // This flag routes the event to keyUp instead of keyDown; the bubbling is the same and ends at
    // a, so root logs nothing.
    release.isUp = 1;
    tree.a.handlesKeys = true;
    EXPECT_TRUE(tree.inner.dispatchKeyEvent(release));
    EXPECT_EQ(tree.take(), (std::vector<std::string>{"inner keyup y", "a keyup y"}));
}

struct RecordingListener : Window::Listener
{
    explicit RecordingListener(Log& log) : log(log) {}
    void keyEvent(const KeyEvent& e) override { log.lines.push_back("listener key " + e.characters); }
    // The arguments are swapped compared with the views' calls, so the line starts with "mouse
    // listener".
    void mouseEvent(const MouseEvent& e) override { log.lines.push_back(describe("listener", "mouse", e)); }
    Log& log;
};

// The listener writes to the tree's log, which shows that it comes before the views. It gets the
// root's coordinates, 45,45, while b gets 5,5 for the same press.
TEST(ViewTree, WindowListenersHearInputFirstAsItCame)
{
    Tree tree;
    Window window;
    RecordingListener listener(tree.log);
    window.addListener(listener);
    // The tree is not yet the window's content, so the listener stays silent although it is
    // registered.
    tree.root.dispatchMouseEvent(mouse(MouseEventType::down, {45, 45}, {45, 45}));
    KeyEvent key;
    key.characters = "k";
    tree.inner.dispatchKeyEvent(key);
    EXPECT_EQ(tree.take(), (std::vector<std::string>{"b down 5,5 down 5,5", "inner key k", "a key k", "root key k"}));

    window.setContentView(&tree.root);
    EXPECT_EQ(tree.inner.getWindow(), &window);
    tree.root.dispatchMouseEvent(mouse(MouseEventType::down, {45, 45}, {45, 45}));
    tree.inner.dispatchKeyEvent(key);
    EXPECT_EQ(tree.take(), (std::vector<std::string>{"mouse listener 45,45 down 45,45", "b down 5,5 down 5,5",
                                                     "listener key k", "inner key k", "a key k", "root key k"}));
    // The window keeps a plain pointer to the listener, which is declared later and so dies first;
    // it has to be taken off before then.
    window.removeListener(listener);
    tree.inner.dispatchKeyEvent(key);
    EXPECT_EQ(tree.take().front(), "inner key k");
}

// Each side holds a raw pointer to the other, so whichever dies first must clear the survivor's.
// The resets make the order explicit in the first two blocks.
TEST(ViewTree, WindowAndRootMayBeDestroyedInEitherOrder)
{
    {
        auto window = std::make_unique<Window>();
        auto root = std::make_unique<View>();
        View child;
        root->addChildView(child);
        window->setContentView(root.get());
        window.reset();
        // Only the root stores the window pointer, so clearing that one is enough for the child to
        // report no window.
        EXPECT_EQ(child.getWindow(), nullptr);
        root.reset();
        EXPECT_EQ(child.getParent(), nullptr);
    }
    {
        auto window = std::make_unique<Window>();
        auto root = std::make_unique<View>();
        window->setContentView(root.get());
        // The window has to forget the root here, or its own destructor would later read a
        // destroyed view.
        root.reset();
        EXPECT_EQ(window->getContentView(), nullptr);
        View next;
        window->setContentView(&next);
        EXPECT_EQ(next.getWindow(), window.get());
    }
    {
        // Replacing the content view unlinks the old root.
        Window window;
        View first, second;
        window.setContentView(&first);
        window.setContentView(&second);
        EXPECT_EQ(first.getWindow(), nullptr);
        EXPECT_EQ(second.getWindow(), &window);
    }
}

// The inner scope destroys parent while child lives on. The child loses its parent but keeps its
// own grandchild, and can then be added elsewhere.
TEST(ViewTree, ParentDestroyedBeforeItsChildrenLeavesThemDetached)
{
    View child;
    View grandchild;
    {
        View parent;
        parent.addChildView(child);
        child.addChildView(grandchild);
    }
    EXPECT_EQ(child.getParent(), nullptr);
    EXPECT_EQ(grandchild.getParent(), &child);
    View other;
    other.addChildView(child);
    EXPECT_EQ(child.getParent(), &other);
}

// The same press is sent twice: without a window it gives no focus, with one it does. Removing the
// focused view from the tree must take its focus away.
TEST(ViewTree, FocusFollowsPressOnlyForViewsThatAskAndOnlyInAWindow)
{
    struct FocusView : View
    {
        FocusView()
        {
            focusOnMouseDown = true;
            setInterceptsMouseClicks(true);
            setBounds({0, 0, 10, 10});
        }
    };
    View root;
    root.setBounds({0, 0, 100, 100});
    FocusView focusing;
    root.addChildView(focusing);
    root.dispatchMouseEvent(mouse(MouseEventType::down, {5, 5}));
    EXPECT_FALSE(focusing.hasKeyboardFocus());
    Window window;
    window.setContentView(&root);
    root.dispatchMouseEvent(mouse(MouseEventType::down, {5, 5}));
    EXPECT_TRUE(focusing.hasKeyboardFocus());
    root.removeChildView(focusing);
    EXPECT_FALSE(focusing.hasKeyboardFocus());
}

// The root's safe region runs from 10 to 95 across and from 20 to 65 down. The second child spans
// 5 to 95 and 8 to 68, so it keeps 12 at the top, 5 at the left, 3 at the bottom and 0 at the
// right.
TEST(ViewTree, SafeAreaInsetsKeepOnlyTheOverlappingPart)
{
    struct Root : View
    {
        Root()
        {
            setBounds({0, 0, 100, 80});
            // The order is top, left, bottom, right.
            safeAreaInsets = {20, 10, 15, 5};
        }
    } root;
    struct Case
    {
        Rectangle bounds;
        SafeAreaInsets expected;
    };
    const Case cases[] = {
        {{0, 0, 100, 80}, {20, 10, 15, 5}},
        {{5, 8, 90, 60}, {12, 5, 3, 0}},
        {{30, 30, 20, 20}, {0, 0, 0, 0}},
    };
    EXPECT_EQ(root.getSafeAreaInsets(), (SafeAreaInsets{20, 10, 15, 5}));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bounds.x << "," << c.bounds.y);
        // Destroyed at the end of each pass, which also takes it out of the root again.
        View child;
        child.setBounds(c.bounds);
        root.addChildView(child);
        EXPECT_EQ(child.getSafeAreaInsets(), c.expected);
    }
}

class FilledView : public View
{
  public:
    FilledView(Colour colour, Rectangle bounds) : colour(colour) { setBounds(bounds); }
    void paint(Context& g) override
    {
        sawImageFlag = g.isRenderingToImage();
        g.setColour(colour);
        // Paints past its own bounds: the parent must clip it.
        g.fillRect({-100, -100, 1000, 1000});
        // Leaves the context shifted and its colour transparent on purpose: children and siblings
        // come out right only if the drawing state is restored around each view's paint.
        g.translate(500, 500);
        g.setColour({0, 0, 0, 0});
    }
    Colour colour;
    bool sawImageFlag = false;
};

// Assumes four bytes per pixel and rows without padding. The position is not checked, so it must
// lie inside the image.
std::vector<uint8_t> pixelAt(const Image& image, int x, int y)
{
    const auto* p = image.getPixels().data() + (size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// At scale 2 the 10 x 6 root gives 20 x 12 pixels, and its own position of (50, 50) must not shift
// anything. The child covers columns 8 to 13 and rows 4 to 9; the sibling starts at column 16 and
// is cut at the root's edge, column 19.
TEST(ViewTree, RenderToImagePaintsTheSubtreeClippedAndScaled)
{
    FilledView root({1, 0, 0, 1}, {50, 50, 10, 6});
    FilledView child({0, 0, 1, 1}, {4, 2, 3, 3});
    FilledView sibling({0, 1, 0, 0.5f}, {8, 0, 4, 2});
    root.addChildView(child);
    root.addChildView(sibling);

    const Image image = root.renderToImage(2);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 20);
    EXPECT_EQ(image.getHeight(), 12);
    EXPECT_TRUE(root.sawImageFlag);
    struct Case
    {
        int x, y;
        std::vector<uint8_t> rgba;
    };
    const Case cases[] = {
        {0, 0, {255, 0, 0, 255}},    {7, 3, {255, 0, 0, 255}},    {8, 4, {0, 0, 255, 255}},
        {13, 9, {0, 0, 255, 255}},   {14, 10, {255, 0, 0, 255}},  {16, 1, {128, 128, 0, 255}},
        {19, 3, {128, 128, 0, 255}}, {19, 4, {255, 0, 0, 255}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        auto pixel = pixelAt(image, c.x, c.y);
        // Half-transparent green over red comes to 127.5 per channel, so a difference of 1 is
        // allowed for rounding.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(pixel[size_t(i)], c.rgba[size_t(i)], 1) << i;
    }

    // Outside a window a scale of 0 falls back to 1. Below, a width of 0.4 rounds to 0 at scale 1,
    // giving no image, but 0.8 rounds to 1 at scale 2.
    EXPECT_EQ(root.renderToImage(0).getWidth(), 10);
    FilledView tiny({1, 1, 1, 1}, {0, 0, 0.4f, 10});
    EXPECT_FALSE(tiny.renderToImage(1).isValid());
    EXPECT_EQ(tiny.renderToImage(2).getWidth(), 1);
}

TEST(ViewTree, SnapshotIsDrawnOverThePaintedView)
{
    struct SnapshotView : View
    {
        Image snapshot(float scale) override
        {
            lastScale = scale;
            // One pixel whatever the scale, so a green bottom right corner in the 12 x 12 result
            // shows that the snapshot is stretched over the whole view.
            return Image(1, 1, {0, 255, 0, 255});
        }
        float lastScale = 0;
    } view;
    view.setBounds({0, 0, 4, 4});
    const Image image = view.renderToImage(3);
    EXPECT_EQ(view.lastScale, 3);
    ASSERT_EQ(image.getWidth(), 12);
    EXPECT_EQ(pixelAt(image, 11, 11), (std::vector<uint8_t>{0, 255, 0, 255}));

    bool called = false;
    // The flag becomes true only if the callback runs before the call returns and receives an
    // empty image.
    view.captureAsyncContent(2, [&](Image shot) { called = !shot.isValid(); });
    EXPECT_TRUE(called);
    EXPECT_THROW(view.captureAsyncContent(2, {}), std::bad_function_call);
}
} // namespace
} // namespace kesp::Graphics
