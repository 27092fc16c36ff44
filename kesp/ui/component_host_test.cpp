// The host's input half with synthetic view events: presses, hover, focus, Tab, wheel, interception and
// file drags; lifetimes of components the host refers to; the animation clock.
#include "kesp/core/gtk/display_link.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/testing/pump.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/gpu_component.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/ui_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kesp::UI
{
namespace
{
using namespace std::chrono_literals;
using Testing::Log;
using Testing::Probe;
using Testing::viewEvent;

// Builds the key event the focus tests send; with `shift` set the host walks the focus backwards
// instead of forwards.
kesp::Graphics::KeyEvent tab(bool shift = false)
{
    kesp::Graphics::KeyEvent e;
    e.keyCode = 48;
    e.characters = "\t";
    e.modifiers.shift = shift;
    return e;
}

// root (0, 0, 200, 100) holds panel (10, 10, 100, 80), which holds button (5, 5, 20, 20) and label
// (50, 5, 20, 20); side (150, 0, 50, 100) sits beside the panel.
class HostTest : public GPU::Testing::GpuTest
{
  protected:
    // Builds the tree and gives it bounds before the host sees it. The root gets no bounds here
    // because the host sizes it. The log is cleared last so that notes made while attaching can't
    // upset the exact log comparisons in the tests.
    void SetUp() override
    {
        GpuTest::SetUp();
        root.addChild(panel);
        panel.addChild(button);
        panel.addChild(label);
        root.addChild(side);
        panel.setBounds({10, 10, 100, 80});
        button.setBounds({5, 5, 20, 20});
        label.setBounds({50, 5, 20, 20});
        side.setBounds({150, 0, 50, 100});
        host.setBounds({0, 0, 200, 100});
        host.setRootComponent(&root);
        log.clear();
    }
    // Detaches the tree while the GPU fixture is still up; the base class is torn down after it,
    // in the reverse order of SetUp.
    void TearDown() override
    {
        host.setRootComponent(nullptr);
        GpuTest::TearDown();
    }
    // Presses and releases at the same point with no move between; `count` is the click count
    // carried by both events.
    void click(float x, float y, int32_t count = 1)
    {
        host.mouseDown(viewEvent(x, y, count));
        host.mouseUp(viewEvent(x, y, count));
    }

    // Member order matters: the probes write to `log`, so it is built before them and destroyed
    // after them, and `host` comes last so it goes before the components it refers to.
    Log log;
    Probe root{"root", log}, panel{"panel", log}, button{"button", log}, label{"label", log}, side{"side", log};
    ComponentHost host;
};

TEST_F(HostTest, TheRootFillsTheView)
{
    EXPECT_EQ(root.bounds, (Geometry::Rectangle{0, 0, 200, 100}));
    host.setBounds({0, 0, 300, 120});
    EXPECT_EQ(root.bounds, (Geometry::Rectangle{0, 0, 300, 120}));
}

TEST_F(HostTest, APressGoesToTheHitComponentInItsOwnCoordinates)
{
    // The button's origin in the view is (10 + 5, 10 + 5) = (15, 15), so the view point (20, 22)
    // is (5, 7) in the button.
    host.mouseDown(viewEvent(20, 22));
    EXPECT_EQ(host.pressed, &button);
    EXPECT_EQ(button.lastDown.position, (Geometry::Point<float>{5, 7}));
    host.mouseDrag(viewEvent(120, 22)); // outside: still the pressed one's
    host.mouseUp(viewEvent(121, 23));
    // The enter comes with the press, as no move came before it. Hover stays on the button during
    // the drag and changes only after the release: x = 121 lies between the panel's right edge at
    // 110 and the side's left edge at 150, so the root is entered.
    EXPECT_EQ(log, (Log{"button:enter", "button:down", "button:drag", "button:up", "button:exit", "root:enter"}));
    // Positions outside the pressed component are not clamped: (121 - 15, 23 - 15) = (106, 8),
    // beyond the button's width of 20.
    EXPECT_EQ(button.lastUp.position, (Geometry::Point<float>{106, 8}));
    EXPECT_EQ(button.lastUp.mouseDownPosition, (Geometry::Point<float>{5, 7}));
    EXPECT_EQ(host.pressed, nullptr);
}

TEST_F(HostTest, WithoutInterceptingComponentsNothingIsPressed)
{
    // All five are switched off, the root included, so the hit test has no ancestor to fall back
    // on. The empty log shows that hover is skipped too.
    for (Probe* p : {&root, &panel, &button, &label, &side})
        p->interceptsMouseClicks = false;
    click(20, 22);
    EXPECT_EQ(host.pressed, nullptr);
    EXPECT_TRUE(log.empty());
}

TEST_F(HostTest, AClickFocusesTheNearestFocusableAncestor)
{
    struct Case
    {
        const char* name;
        float x, y;
        Component* expected;
    };
    // Only the panel can take focus at first, so a click that hits the button has to climb one
    // level.
    panel.focusable = true;
    // The cases run in order and share the host: the second hits the side, whose only ancestor is
    // the unfocusable root, and expects the focus left by the first.
    const Case cases[] = {
        {"inside the focusable panel", 20, 22, &panel},
        {"no focusable ancestor: unchanged", 160, 50, &panel},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        click(c.x, c.y);
        EXPECT_EQ(host.focused, c.expected);
    }
    button.focusable = true;
    log.clear();
    click(20, 22);
    EXPECT_EQ(host.focused, &button);
    // The old component hears of its loss before the new one of its gain, and both notes come
    // ahead of the hover and press notes of the same click.
    EXPECT_EQ(log.front(), "panel:blur");
    EXPECT_EQ(log[1], "button:focus");
}

TEST_F(HostTest, ADoubleClickEndsWithMouseDoubleClick)
{
    click(20, 22, 1);
    click(20, 22, 2);
    // The second click still delivers its own down and up, and the double click follows the up.
    // There is no second enter because the pointer never left the button.
    EXPECT_EQ(log, (Log{"button:enter", "button:down", "button:up", "button:down", "button:up", "button:double"}));
}

TEST_F(HostTest, TabWalksTheFocusableComponentsInPreOrderAndWraps)
{
    // The root stays unfocusable, so the walk starts at the panel, goes through its children in
    // the order they were added, and then reaches the side.
    for (Probe* p : {&panel, &button, &label, &side})
        p->focusable = true;
    struct Case
    {
        bool shift;
        Component* expected;
    };
    // Nothing is focused before the first Tab, which therefore picks the first component; the
    // fifth wraps from the side back to the panel.
    const Case forward[] = {{false, &panel}, {false, &button}, {false, &label}, {false, &side}, {false, &panel}};
    for (const auto& c : forward)
    {
        SCOPED_TRACE(c.expected->bounds.x);
        EXPECT_TRUE(host.dispatchKeyEvent(tab(c.shift)));
        EXPECT_EQ(host.focused, c.expected);
    }
    // Carries on from the panel, where the forward walk ended, so the first Shift-Tab wraps to the
    // last component.
    const Case backward[] = {{true, &side}, {true, &label}};
    for (const auto& c : backward)
    {
        SCOPED_TRACE(c.expected->bounds.x);
        EXPECT_TRUE(host.dispatchKeyEvent(tab(c.shift)));
        EXPECT_EQ(host.focused, c.expected);
    }
    host.focused = nullptr;
    EXPECT_TRUE(host.dispatchKeyEvent(tab(true)));
    EXPECT_EQ(host.focused, &side); // Shift-Tab from nothing: the last
}

TEST_F(HostTest, KeysBubbleFromTheFocusedComponentAndAreOtherwiseUnhandled)
{
    button.focusable = true;
    click(20, 22);
    log.clear();
    kesp::Graphics::KeyEvent a;
    a.keyCode = 0;
    a.characters = "a";
    // False tells the caller that no component took the key, after the focused one and its
    // ancestors were asked in turn.
    EXPECT_FALSE(host.dispatchKeyEvent(a));
    EXPECT_EQ(log, (Log{"button:key", "panel:key", "root:key"}));
    // Once the panel accepts the key the bubbling ends there, and the root is no longer asked.
    panel.handlesKeys = true;
    log.clear();
    EXPECT_TRUE(host.dispatchKeyEvent(a));
    EXPECT_EQ(log, (Log{"button:key", "panel:key"}));

    // Without anything focusable Tab is not handled either.
    button.focusable = false;
    // If the panel still accepted keys, the Tab could be reported as handled for that reason and
    // hide what is tested here.
    panel.handlesKeys = false;
    EXPECT_FALSE(host.dispatchKeyEvent(tab()));
}

TEST_F(HostTest, AnUnhandledWheelStopsAtTheRoot)
{
    // The wheel starts from the component under the pointer, not the focused one, and then climbs
    // like a key; no press or focus is needed.
    host.mouseWheel(viewEvent(20, 22));
    EXPECT_EQ(log, (Log{"button:wheel", "panel:wheel", "root:wheel"}));
    log.clear();
    panel.handlesWheel = true;
    host.mouseWheel(viewEvent(20, 22));
    EXPECT_EQ(log, (Log{"button:wheel", "panel:wheel"}));
}

TEST_F(HostTest, HoverFollowsTheMouseAndShowsTheCursor)
{
    button.cursor = kesp::Graphics::MouseCursor(kesp::Graphics::CursorKind::pointingHand);
    host.mouseMove(viewEvent(20, 22));
    EXPECT_EQ(host.hovered, &button);
    EXPECT_TRUE(button.mouseOver);
    EXPECT_EQ(host.getMouseCursor().getKind(), kesp::Graphics::CursorKind::pointingHand);
    // (70, 22) is (60, 12) in the panel, which is inside the label, so the button is left before
    // the label is entered.
    host.mouseMove(viewEvent(70, 22));
    host.mouseExit(viewEvent(300, 300));
    EXPECT_EQ(log, (Log{"button:enter", "button:move", "button:exit", "label:enter", "label:move", "label:exit"}));
    EXPECT_FALSE(label.mouseOver);
    // With nothing hovered the host falls back to the arrow instead of keeping the button's
    // cursor.
    EXPECT_EQ(host.getMouseCursor().getKind(), kesp::Graphics::CursorKind::arrow);
}

TEST_F(HostTest, ATapWithinEightPointsMovesFocusOnRelease)
{
    button.focusable = true;
    struct Case
    {
        float dx;
        bool focuses;
    };
    // The limit is inclusive. Both releases, at x = 28 and x = 28.01, are still inside the button,
    // which reaches to x = 35, so only the distance decides.
    const Case cases[] = {{8.0f, true}, {8.01f, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.dx);
        // The first case leaves the button focused, which would make the checks of the second
        // meaningless.
        host.focused = nullptr;
        host.mouseDown(viewEvent(20, 22, 1, true));
        EXPECT_EQ(host.focused, nullptr); // an interceptable press does not focus on the way down
        host.mouseUp(viewEvent(20 + c.dx, 22, 1, true));
        EXPECT_EQ(host.focused, c.focuses ? &button : nullptr);
    }
}

TEST_F(HostTest, AnInterceptingAncestorTakesTheDragOverFromThePressedComponent)
{
    // The panel declines while the press is delivered, so the button receives it; it claims the
    // gesture only when the first drag arrives.
    panel.intercepts = false;
    host.mouseDown(viewEvent(20, 22, 1, true));
    EXPECT_EQ(host.pressed, &button);
    panel.intercepts = true;
    host.mouseDrag(viewEvent(30, 22, 1, true));
    host.mouseDrag(viewEvent(40, 22, 1, true));
    host.mouseUp(viewEvent(40, 22, 1, true));
    // The button is told that its press was cancelled and gets no up. The drag that triggers the
    // take-over reaches the panel as a down followed by a drag, and the panel is entered only
    // after the release.
    EXPECT_EQ(log, (Log{"button:enter", "button:down", "button:cancelled", "button:exit", "panel:down", "panel:drag",
                        "panel:drag", "panel:up", "panel:enter"}));
    // The take-over's press is where the gesture started, in the new recipient's coordinates.
    EXPECT_EQ(panel.lastDown.position, (Geometry::Point<float>{10, 12}));
    // The press at (20, 22) less the panel's origin (10, 10) is (10, 12); the drag that caused the
    // take-over would have given (20, 12).
    EXPECT_EQ(panel.lastDown.mouseDownPosition, (Geometry::Point<float>{10, 12}));
}

TEST_F(HostTest, AnInterceptingAncestorCanTakeThePressItself)
{
    // Claiming from the start means the press goes straight to the panel, although the button is
    // the component under the pointer.
    panel.intercepts = true;
    host.mouseDown(viewEvent(20, 22, 1, true));
    EXPECT_EQ(host.pressed, &panel);
    EXPECT_TRUE(host.intercepted);
    EXPECT_TRUE(host.pressTaken);
}

// A probe that also takes file drags. It answers according to `accepts` whatever the paths are,
// and keeps the last local position and the dropped paths, so tests can check coordinates as well
// as the order of calls.
class DropBox : public Probe, public FileDropTarget
{
  public:
    using Probe::Probe;
    bool wantsFiles(const std::vector<std::string>&) override { return accepts; }
    void fileDragEnter(const std::vector<std::string>&, Geometry::Point<float> p) override
    {
        at = p;
        note("dragEnter");
    }
    void fileDragMove(const std::vector<std::string>&, Geometry::Point<float> p) override
    {
        at = p;
        note("dragMove");
    }
    void fileDragExit(const std::vector<std::string>&) override { note("dragExit"); }
    void filesDropped(const std::vector<std::string>& paths, Geometry::Point<float> p) override
    {
        at = p;
        dropped = paths;
        note("dropped");
    }
    bool accepts = true;
    Geometry::Point<float> at;
    std::vector<std::string> dropped;
};

// Has no tree of its own, so each test decides how long its host and components live, and in which
// order they go.
class HostDropTest : public GPU::Testing::GpuTest
{
};

TEST_F(HostDropTest, AFileDragTargetsTheDeepestAcceptingComponent)
{
    Log log;
    DropBox root("root", log), parent("parent", log), child("child", log), grandchild("grandchild", log);
    root.addChild(parent);
    parent.addChild(child);
    child.addChild(grandchild);
    parent.setBounds({10, 10, 80, 80});
    child.setBounds({10, 10, 60, 60});
    grandchild.setBounds({10, 10, 20, 20});
    // A refusing component must not hide an accepting one inside it, nor keep its parent from
    // being chosen.
    child.accepts = false;
    ComponentHost host;
    host.setBounds({0, 0, 100, 100});
    host.setRootComponent(&root);
    log.clear();
    const std::vector<std::string> paths{"/tmp/a.png"};

    struct Case
    {
        float x, y;
        DropBox* target;
        Geometry::Point<float> local;
    };
    // In view coordinates the child starts at (20, 20) and the grandchild covers (30, 30) to (50,
    // 50). So (25, 25) misses the grandchild and is (15, 15) in the parent, while (35, 35) is (5,
    // 5) in the grandchild.
    const Case cases[] = {
        {25, 25, &parent, {15, 15}},     // over the non-accepting child: its accepting parent
        {35, 35, &grandchild, {5, 5}},   // over the accepting grandchild
        {5, 5, &root, {5, 5}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target->name);
        EXPECT_TRUE(host.fileDragMove(paths, {c.x, c.y}));
        EXPECT_EQ(host.dropTarget, c.target);
        EXPECT_EQ(c.target->at, c.local);
    }
    // A move onto a new target yields an enter and no move, even without an earlier
    // `fileDragEnter`, and the previous target's exit comes first.
    EXPECT_EQ(log, (Log{"parent:dragEnter", "parent:dragExit", "grandchild:dragEnter", "grandchild:dragExit",
                        "root:dragEnter"}));
    log.clear();
    EXPECT_TRUE(host.fileDragMove(paths, {6, 6}));
    // The drop lands on a different component from the last move, so the target is worked out
    // again: the root gets its exit, and the grandchild gets the drop with no enter before it. Its
    // local point is (36 - 30, 37 - 30) = (6, 7).
    host.filesDropped(paths, {36, 37});
    EXPECT_EQ(log, (Log{"root:dragMove", "root:dragExit", "grandchild:dropped"}));
    EXPECT_EQ(grandchild.dropped, paths);
    EXPECT_EQ(grandchild.at, (Geometry::Point<float>{6, 7}));
    EXPECT_EQ(host.dropTarget, nullptr);
    EXPECT_TRUE(host.dragPaths.empty());

    EXPECT_FALSE(host.fileDragEnter({}, {35, 35})); // no paths: no target
    host.setRootComponent(nullptr);
}

TEST_F(HostDropTest, AFrameWithoutARootClearsToTheThemeBackground)
{
    ComponentHost host;
    host.setBounds({0, 0, 4, 3});
    const auto image = host.snapshot(2);
    ASSERT_EQ(image.getWidth(), 8);
    const auto& pixels = image.getPixels();
    for (size_t i = 0; i < pixels.size(); i += 4)
    {
        // The tolerance of 1 allows for rounding to bytes: 0.11, 0.12 and 0.15 of 255 are 28.05,
        // 30.6 and 38.25.
        EXPECT_NEAR(pixels[i], 0.11 * 255, 1);
        EXPECT_NEAR(pixels[i + 1], 0.12 * 255, 1);
        EXPECT_NEAR(pixels[i + 2], 0.15 * 255, 1);
        EXPECT_EQ(pixels[i + 3], 255);
    }
}

TEST_F(HostTest, DestroyingReferencedComponentsLeavesNoDanglingReference)
{
    struct Case
    {
        const char* name;
        // Each flag picks a reference the host holds into the doomed subtree when it is destroyed.
        bool hover, focus, press, animate, drop;
    };
    const Case cases[] = {
        {"hovered", true, false, false, false, false}, {"focused", false, true, false, false, false},
        {"pressed", false, false, true, false, false}, {"animating", false, false, false, true, false},
        {"drop target", false, false, false, false, true}, {"all at once", true, true, true, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops the hover left by the mouse move at the end of the previous round.
        host.mouseExit(viewEvent(-1, -1));
        auto doomed = std::make_unique<Probe>("doomed", log);
        // Outlives its parent, so the test covers references to a living component that merely
        // loses its place in the tree.
        Probe orphan("orphan", log);
        panel.addChild(*doomed);
        doomed->addChild(orphan);
        doomed->setBounds({30, 40, 20, 20});
        // Fills the doomed parent, which covers (40, 50) to (60, 70) in the view, so the press at
        // (50, 60) hits the orphan.
        orphan.setBounds({0, 0, 20, 20});
        doomed->focusable = true;
        doomed->framesLeft = 1000;
        if (c.press)
            host.mouseDown(viewEvent(50, 60));
        // Set directly, because real events would plant several references at once; the press
        // above also brings hover, for instance.
        if (c.hover)
            host.hovered = &orphan;
        if (c.focus)
            host.focused = doomed.get();
        if (c.animate)
            host.startAnimating(orphan);
        if (c.drop)
            host.dropTarget = &orphan;
        doomed.reset();
        EXPECT_EQ(host.hovered, nullptr);
        EXPECT_EQ(host.pressed, nullptr);
        EXPECT_EQ(host.focused, nullptr);
        EXPECT_EQ(host.dropTarget, nullptr);
        EXPECT_TRUE(host.animatingComponents().empty());
        EXPECT_EQ(orphan.parent, nullptr);
        // Events after the destruction reach only living components.
        host.mouseUp(viewEvent(50, 60));
        host.mouseMove(viewEvent(50, 60));
        host.tickAnimation({0, 0.016});
    }
}

TEST_F(HostTest, DestroyingOrReplacingTheRootDetachesIt)
{
    auto other = std::make_unique<Probe>("other", log);
    auto child = std::make_unique<Probe>("otherChild", log);
    other->addChild(*child);
    button.focusable = true;
    click(20, 22);
    // Left without a release on purpose: focus, press, hover and animation all point into the old
    // tree when the root is replaced.
    host.mouseDown(viewEvent(20, 22));
    host.startAnimating(button);
    host.setRootComponent(other.get());
    EXPECT_EQ(root.host(), nullptr);
    EXPECT_EQ(host.focused, nullptr);
    EXPECT_EQ(host.pressed, nullptr);
    EXPECT_EQ(host.hovered, nullptr);
    EXPECT_TRUE(host.animatingComponents().empty());
    EXPECT_EQ(other->bounds, (Geometry::Rectangle{0, 0, 200, 100}));
    EXPECT_EQ(child->host(), &host);

    host.mouseMove(viewEvent(5, 5));
    EXPECT_EQ(host.hovered, other.get());
    host.startAnimating(*child);
    // Destroyed while animating and before its parent, so the host has to drop the child first and
    // then the root itself.
    child.reset();
    other.reset();
    EXPECT_EQ(host.rootComponent(), nullptr);
    EXPECT_EQ(host.hovered, nullptr);
    EXPECT_TRUE(host.animatingComponents().empty());
    host.mouseDown(viewEvent(5, 5)); // no root: ignored
    kesp::Graphics::KeyEvent a;
    a.characters = "a";
    EXPECT_FALSE(host.dispatchKeyEvent(a));
}

TEST_F(HostTest, AnimationStopsWhenAComponentSaysSoAndTheClockRetiresOnTheNextTurn)
{
    button.framesLeft = 1;
    label.framesLeft = 3;
    host.startAnimating(button);
    host.startAnimating(label);
    host.startAnimating(label); // listed once
    // Starting the first animation creates the clock, even before any tick.
    ASSERT_TRUE(host.hasAnimationClock());
    host.animationClockEnabled = false; // the test drives the ticks
    // Ticks through the display link's timing with a clock the test moves.
    auto now = std::make_shared<int64_t>(0);
    // Wraps the callback so that its frame times come from `now`, which the test advances itself,
    // and not from real time.
    auto tick = Threads::DisplayLink::timedTick([&](Threads::FrameTime t) { host.tickAnimation(t); },
                                                [now] { return *now; });
    std::vector<double> seen;
    for (int i = 0; i < 3; ++i)
    {
        tick();
        *now += 500'000'000;
    }
    // Components are called in the order they were started. The button drops out after its one
    // frame, and the label gets one call per tick although it was started twice.
    EXPECT_EQ(log, (Log{"button:frame", "label:frame", "label:frame", "label:frame"}));
    EXPECT_TRUE(host.animatingComponents().empty());
    // Idle now, but the clock stays until the loop turns, so a restart within this turn reuses it.
    EXPECT_TRUE(host.hasAnimationClock());
    side.framesLeft = 1000;
    host.startAnimating(side);
    // Lets the queued retirement run: it has to notice that the side is animating by now and keep
    // the clock.
    kesp::Testing::pumpFor(50ms);
    EXPECT_TRUE(host.hasAnimationClock());
    host.stopAnimatingSubtree(&side);
    EXPECT_TRUE(host.hasAnimationClock());
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return !host.hasAnimationClock(); }));
}

TEST_F(HostTest, TheClockTicksWhileSomethingAnimatesAndNeverWhenIdle)
{
    label.framesLeft = 3;
    host.startAnimating(label);
    // The clock stays enabled here, so the frames come from the running loop; its disappearance
    // marks the end of the animation.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !host.hasAnimationClock(); }));
    EXPECT_EQ(log, (Log{"label:frame", "label:frame", "label:frame"}));
    // Keeps the loop turning well after the clock has gone, to show that no late frame arrives.
    kesp::Testing::pumpFor(100ms);
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(HostDropTest, AHostGoingFirstLeavesItsTreeAndQueuedWorkHarmless)
{
    Log log;
    auto tree = std::make_unique<Probe>("tree", log);
    Probe child("child", log);
    tree->addChild(child);
    {
        // Destroyed at the end of this block, while the tree it shows and the retirement it has
        // queued are both still alive.
        ComponentHost host;
        host.setBounds({0, 0, 50, 50});
        host.setRootComponent(tree.get());
        host.startAnimating(child);
        host.tickAnimation({0, 0.016}); // child stops: the clock's retirement is queued
        ASSERT_TRUE(host.hasAnimationClock());
    }
    EXPECT_EQ(tree->host(), nullptr);
    kesp::Testing::pumpFor(50ms); // the queued retirement finds the host gone
    // A repaint has to work on a component whose host no longer exists.
    child.repaint();
    tree.reset();
    EXPECT_EQ(child.parent, nullptr);
}

TEST_F(HostTest, ARootWithAnAnimatedGpuComponentAnimatesIt)
{
    struct Spinner : GPUComponent
    {
        // Returning true asks for more frames, so the spinner stays listed until its tree is
        // detached.
        bool animationFrame(double) override { return true; }
    };
    Component other;
    Spinner spinner;
    other.addChild(spinner);
    // The layer is linked by hand to its owner and to the spinner as its hosted view.
    Layer layer;
    layer.owner = &other;
    other.layers.push_back(&layer);
    layer.hostedView = &spinner;
    spinner.animationRequested = true;
    // A nonzero value, so the check for 0 below proves that attaching the root restarts the
    // animation time.
    spinner.animationStartTime = 5;
    host.animationClockEnabled = false;
    host.setRootComponent(&other);
    EXPECT_EQ(host.animatingComponents(), std::vector<Component*>{&spinner});
    EXPECT_EQ(spinner.animationStartTime, 0);
    // Replacing the root empties the animation list, and also takes the host off the local tree
    // before that goes out of scope.
    host.setRootComponent(&root);
    EXPECT_TRUE(host.animatingComponents().empty());
}

TEST_F(HostTest, AComponentStartingDuringATickIsCalledInTheSameTick)
{
    // Starts another component from inside its own frame callback, so the host's list grows while
    // the host is working through it.
    struct Starter : Probe
    {
        using Probe::Probe;
        bool animationFrame(double s) override
        {
            if (other)
                otherHost->startAnimating(*other);
            // Cleared so that later frames do not start the other component again.
            other = nullptr;
            return Probe::animationFrame(s);
        }
        Component* other = nullptr;
        ComponentHost* otherHost = nullptr;
    };
    Starter starter("starter", log);
    root.addChild(starter);
    starter.other = &side;
    starter.otherHost = &host;
    host.animationClockEnabled = false;
    host.startAnimating(starter);
    host.tickAnimation({0, 0.5});
    // The side is started before the starter notes its own frame, yet its note comes second:
    // starting only lists a component, and the running tick then reaches it.
    EXPECT_EQ(log, (Log{"starter:frame", "side:frame"}));
}
} // namespace
} // namespace kesp::UI
