/*
 * Connects one GPU view to a tree of components: view events become component events in local
 * coordinates, animating components are ticked from a display link, and the tree is drawn frame by
 * frame. render() works in a fixed order: path masks go into the atlas, layer textures are brought
 * up to date, dirty components are recorded into draw lists, and the lists are played into the
 * drawable pass. The component pointers held here are not owned, and callbacks may destroy
 * components, so forgetSubtree() nulls those pointers and raises forgetCount for loops that hold
 * local copies. The batches, mask atlas and glyph renderer are shared by the main pass and the
 * layer passes, so a pass gives them up before another one uses them.
 */
#include "kesp/ui/component_host.h"

#include "kesp/core/message_loop.h"
#include "kesp/ui/draw_list_playback.h"
#include "kesp/ui/gpu_component.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/layer.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
constexpr uint16_t tabKeyCode = 48;
// Farthest a release may lie from its press, in root coordinates, and still move the focus in
// mouseUp(). A move of (6, 5) is about 7.8 and counts; (6, 6) is about 8.5 and does not.
constexpr float tapDistance = 8;

// Packs the modifiers into one bit each, so shift with command gives 1 | 8 = 9.
int32_t modifierBits(const kesp::Graphics::ModifierKeys& keys)
{
    return (keys.shift ? 1 : 0) | (keys.control ? 2 : 0) | (keys.option ? 4 : 0) | (keys.command ? 8 : 0);
}

// The search includes `from` itself. A null start and a chain without a focusable component both
// give null, so callers need one check.
Component* nearestFocusable(Component* from)
{
    for (Component* c = from; c; c = c->parent)
        if (c->focusable)
            return c;
    return nullptr;
}
} // namespace

ComponentHost::ComponentHost()
{
    const Theme& defaults = defaultTheme();
    backgroundColour = themeValue<Colour>(defaults, "background", {0, 0, 0, 1});
    font = themeValue<Text::FontSpec>(defaults, "font", Text::FontSpec{"Menlo", 13.0f, 0, 0, true});
    theme.max_load_factor(1.0f);
    pathCache.max_load_factor(1.0f);
    // No batches or atlas exist after construction; resized() builds them once the view has a
    // positive size, with the sample count in force then.
    setSampleCount(1);
    setInterceptsMouseClicks(true);
    focusOnMouseDown = true;
    setAcceptsFileDrops(true);
}

ComponentHost::~ComponentHost()
{
    // The tree can outlive the host, so its back pointer is cleared first.
    if (root)
        root->attachedHost = nullptr;
    root = nullptr;
    // A message posted by retireAnimationClockWhenIdle() may still be queued; its weak pointer
    // gives null from here on and it returns without touching the host.
    alive.invalidate();
    // The link's callback captures `this`, so the link goes while the members it uses still exist.
    displayLink.reset();
}

// ---- Tree ----

void ComponentHost::setRootComponent(Component* newRoot)
{
    if (root)
    {
        // This also runs when the same root is set again; registerAnimatedGpuComponents() below
        // puts the GPU components that asked for animation back on the clock.
        stopAnimatingSubtree(root);
        root->attachedHost = nullptr;
    }
    // References into a replaced tree would dangle once that tree is destroyed (it no longer reaches us).
    if (root != newRoot)
    {
        hovered = focused = dropTarget = nullptr;
        clearPress();
        // Tells event code further up the stack that the component pointers in its local variables
        // may be stale.
        ++forgetCount;
    }
    root = newRoot;
    if (root)
    {
        root->attachedHost = this;
        refitRoot();
        registerAnimatedGpuComponents(*root);
    }
    requestRedraw();
}

void ComponentHost::registerAnimatedGpuComponents(Component& top)
{
    // GPU components are found through the layers that host them, in hidden subtrees as well.
    // Those that gain a layer later are picked up by updateLayers().
    std::vector<Component*> stack{&top};
    while (!stack.empty())
    {
        Component* c = stack.back();
        stack.pop_back();
        for (Layer* layer : c->layers)
            if (GPUComponent* g = layer->hostedView)
                startAnimatingGpuComponent(*g);
        for (Component* child : c->children)
            stack.push_back(child);
    }
}

void ComponentHost::startAnimatingGpuComponent(GPUComponent& g)
{
    // A component already on the clock is left alone, because the line below would restart its
    // elapsed time from zero.
    if (!g.animationRequested || !g.host() || std::find(animating.begin(), animating.end(), &g) != animating.end())
        return;
    g.animationStartTime = g.animationElapsed = 0;
    startAnimating(g);
}

void ComponentHost::refitRoot()
{
    if (!root)
        return;
    const auto local = getLocalBounds();
    Geometry::Rectangle fitted{0, 0, local.width, local.height};
    if (respectSafeArea)
    {
        const auto insets = getSafeAreaInsets();
        // The maxima keep the size at zero when the insets exceed the view. A 400 by 300 view with
        // insets of 10 left and right, 20 top and 30 bottom gives a root at (10, 20) of 380 by
        // 250; that offset is what rootPoint() subtracts.
        fitted = {insets.left, insets.top, std::max(local.width - insets.left - insets.right, 0.0f),
                  std::max(local.height - insets.top - insets.bottom, 0.0f)};
    }
    root->setBounds(fitted);
}

void ComponentHost::backingScaleChanged()
{
    if (!root)
        return;
    // Nothing is rescaled here: render() compares its scale with the ones last used and redoes
    // masks, recordings and layer textures as needed.
    refitRoot();
    requestRedraw();
}

void ComponentHost::forgetSubtree(Component* subtree)
{
    // Null pointers count as outside, so the members can be tested without separate checks.
    const auto inside = [subtree](Component* c) { return c && c->isWithin(subtree); };
    if (inside(hovered))
        hovered = nullptr;
    if (inside(focused))
        focused = nullptr;
    if (inside(pressed))
        clearPress();
    if (inside(dropTarget))
        dropTarget = nullptr;
    stopAnimatingSubtree(subtree);
    if (subtree == root)
    {
        root = nullptr;
        statistics = {};
    }
    // Raised even if no member pointed into the subtree, since a loop in progress, such as the one
    // in mouseDown(), may hold a pointer that no member shows.
    ++forgetCount;
}

void ComponentHost::clearPress()
{
    pressed = nullptr;
    // The flags belong to the press and go with it. mouseDownPosition and clickCount stay; the
    // next mouseDown() overwrites them.
    interceptable = intercepted = pressTaken = false;
    pressTime = 0;
}

void ComponentHost::requestRedraw()
{
    // Kept apart from repaint() so that paint() can tell a wanted frame from a plain repaint of
    // the view, which shows the existing frame again.
    frameWanted = true;
    repaint();
}

void ComponentHost::paint(kesp::Graphics::Context& context)
{
    // A repaint of the view shows the newest frame; a frame asked for since is drawn first.
    if (frameWanted && !context.isRenderingToImage())
    {
        // Cleared before rendering: a redraw requested while the frame is made, as record() may
        // do, then survives and leads to another frame.
        frameWanted = false;
        renderNow();
    }
    GPUView::paint(context);
}

// ---- Mouse ----

Geometry::Point<float> ComponentHost::rootPoint(const kesp::Graphics::MouseEvent& event) const
{
    if (!root)
        return event.position;
    // The result is relative to the root's own corner, which is offset from the view's corner when
    // the safe area is respected.
    return {event.position.x - root->bounds.x, event.position.y - root->bounds.y};
}

MouseEvent ComponentHost::eventFor(const Component* recipient, const kesp::Graphics::MouseEvent& event) const
{
    const auto p = rootPoint(event);
    // Measured from the root's corner, as p is. With the root at (0, 20) and the recipient's
    // origin at (30, 40), a view point of (50, 100) becomes p = (50, 80) and the local position
    // (20, 40). Without a recipient the event stays in root coordinates.
    const auto origin = recipient ? recipient->absoluteOrigin() : Geometry::Point<float>{};
    MouseEvent e;
    e.position = {p.x - origin.x, p.y - origin.y};
    // mouseDownPosition was stored in root coordinates by mouseDown(), so only the recipient's
    // origin is taken off.
    e.mouseDownPosition = {mouseDownPosition.x - origin.x, mouseDownPosition.y - origin.y};
    e.delta = event.delta;
    e.scrollDelta = event.rawDelta;
    e.pressure = event.pressure;
    e.phase = event.phase;
    e.button = event.button;
    e.modifiers = modifierBits(event.modifiers);
    e.clickCount = event.clickCount;
    e.wheelDelta = event.delta;
    e.hasPreciseDeltas = event.hasPreciseDeltas;
    e.magnification = event.magnification;
    e.interceptable = event.interceptable;
    e.timestamp = event.timestamp;
    return e;
}

Component* ComponentHost::hit(Geometry::Point<float> p) const
{
    return root ? Component::hitTestTree(*root, p) : nullptr;
}

void ComponentHost::changeFocus(Component* target)
{
    if (target == focused)
        return;
    Component* old = focused;
    // Changed before the callbacks run, so focusLost() already sees the new focus. A callback may
    // move the focus or destroy the target, which is why the code below reads the member and not
    // `target`.
    focused = target;
    if (old)
        old->focusLost();
    if (focused)
    {
        // The setting comes before the grab, so the grab runs under what the new component wants.
        setWantsKeyboardFocus(focused->wantsKeyboardFocus());
        grabKeyboardFocus();
        // Tested again because taking the keyboard may run code that clears the focus.
        if (focused)
            focused->focusGained();
    }
    else
    {
        setWantsKeyboardFocus(false);
        if (hasKeyboardFocus())
            grabKeyboardFocus();
    }
    requestRedraw();
}

void ComponentHost::updateHover(Component* target, const kesp::Graphics::MouseEvent& event)
{
    if (target == hovered)
        return;
    if (Component* old = hovered)
    {
        // The flag drops before the callback, so mouseExit() sees the component as no longer
        // hovered.
        old->mouseOver = false;
        old->mouseExit(eventFor(old, event));
    }
    hovered = target;
    if (target)
    {
        target->mouseOver = true;
        target->mouseEnter(eventFor(target, event));
        // mouseEnter() may destroy its component; forgetSubtree() then nulls `hovered` but not the
        // local `target`, so the cursor is read through the member.
        if (hovered)
            setMouseCursor(hovered->cursor);
    }
    else
    {
        setMouseCursor(kesp::Graphics::MouseCursor());
    }
}

void ComponentHost::mouseDown(const kesp::Graphics::MouseEvent& event)
{
    if (!root)
        return;
    const auto p = rootPoint(event);
    mouseDownPosition = lastMousePosition = p;
    clickCount = event.clickCount;
    // An interceptable press may be taken over by an ancestor, now or during the drag. Its focus
    // change waits for mouseUp(), so a press that turns into an ancestor's drag leaves the focus
    // where it was.
    interceptable = event.interceptable;
    intercepted = false;
    pressTime = event.timestamp;
    pressTaken = false;
    pressed = hit(p);
    if (interceptable)
    {
        if (!pressed)
            return;
        // Comparing this count after a callback shows whether components were destroyed, in which
        // case following c->parent could read freed memory.
        const uint64_t before = forgetCount;
        for (Component* c = pressed; c; c = c->parent)
        {
            if (c->interceptMouse(eventFor(c, event)))
            {
                // A callback that destroyed components leaves nothing safe to press.
                if (forgetCount != before && !(root && c->isWithin(root)))
                    break;
                // The walk starts at the hit component and goes outward, so the innermost one that
                // wants the press gets it, and the ancestors beyond it are not asked.
                pressed = c;
                intercepted = pressTaken = true;
                break;
            }
            // The walk ends, but the press may go on: `pressed` is still set if the component that
            // was hit survived.
            if (forgetCount != before)
                break;
        }
    }
    if (!pressed)
        return;
    // An ordinary press moves the focus at once, before the component receives mouseDown().
    if (!interceptable)
        if (Component* target = nearestFocusable(pressed))
            changeFocus(target);
    // The focus callbacks may have destroyed the pressed component, which clears `pressed`. The
    // same holds for the hover callbacks below, hence the repeated test.
    if (!pressed)
        return;
    updateHover(pressed, event);
    if (pressed)
        pressed->mouseDown(eventFor(pressed, event));
}

void ComponentHost::mouseDrag(const kesp::Graphics::MouseEvent& event)
{
    lastMousePosition = rootPoint(event);
    // As long as nobody has claimed the press, each drag event offers it first to the pressed
    // component and then to its ancestors, nearest first.
    if (interceptable && !intercepted && pressed)
    {
        if (pressed->claimMouse(eventFor(pressed, event)))
        {
            // pressTaken stays false here: the component keeps its own press, so a release close
            // to the press position can still move the focus.
            intercepted = true;
        }
        else if (pressed)
        {
            for (Component* a = pressed->parent; a; a = a->parent)
            {
                if (!a->interceptMouse(eventFor(a, event)))
                    continue;
                const uint64_t before = forgetCount;
                Component* old = pressed;
                // The old component will get no mouseUp(), so it is told that its press is over.
                if (old)
                    old->mouseCancelled(eventFor(old, event));
                if (forgetCount != before && !(root && a->isWithin(root)))
                    break;
                // intercepted ends the claims for the rest of this press, and pressTaken keeps
                // mouseUp() from moving the focus.
                intercepted = pressTaken = true;
                pressed = a;
                // Clearing the hover calls mouseExit() on the old component, which may in turn
                // clear `pressed`.
                updateHover(nullptr, event);
                if (!pressed)
                    break;
                // The ancestor has not seen this press, so it gets a mouseDown() with the original
                // place and time, followed below by the current drag. For a press at (100, 100), a
                // pointer now at (100, 120) and an ancestor at (0, 50), the down is at (100, 50)
                // and the drag at (100, 70).
                MouseEvent down = eventFor(a, event);
                const auto origin = a->absoluteOrigin();
                down.position = down.mouseDownPosition = {mouseDownPosition.x - origin.x,
                                                          mouseDownPosition.y - origin.y};
                down.timestamp = pressTime;
                a->mouseDown(down);
                break;
            }
        }
    }
    if (pressed)
        pressed->mouseDrag(eventFor(pressed, event));
}

void ComponentHost::mouseUp(const kesp::Graphics::MouseEvent& event)
{
    const auto p = rootPoint(event);
    lastMousePosition = p;
    // The delayed focus change of an interceptable press: it happens if no interceptMouse() call
    // took the press and the pointer is released near where it went down.
    if (interceptable && !pressTaken &&
        std::hypot(p.x - mouseDownPosition.x, p.y - mouseDownPosition.y) <= tapDistance)
    {
        if (Component* target = nearestFocusable(pressed))
        {
            // changeFocus() returns early for the component that is already focused, so in that
            // case the view takes the keyboard back itself.
            if (target != focused)
                changeFocus(target);
            else if (target->wantsKeyboardFocus())
                grabKeyboardFocus();
        }
    }
    if (pressed)
    {
        pressed->mouseUp(eventFor(pressed, event));
        // The count comes from mouseDown() and must be exactly 2, so a third quick click sends no
        // second double click. `pressed` is tested again because mouseUp() may have destroyed the
        // component.
        if (pressed && clickCount == 2)
        {
            MouseEvent e = eventFor(pressed, event);
            e.clickCount = 2;
            pressed->mouseDoubleClick(e);
        }
    }
    // The press ends before the hover is refreshed, so hover callbacks find no press in progress.
    clearPress();
    clickCount = 1;
    // Plain drag events do not move the hover, so it is brought up to date with whatever lies
    // under the pointer at release.
    if (root)
        updateHover(hit(p), event);
}

void ComponentHost::mouseMove(const kesp::Graphics::MouseEvent& event)
{
    if (!root)
        return;
    const auto p = rootPoint(event);
    lastMousePosition = p;
    Component* target = hit(p);
    updateHover(target, event);
    // The hover callbacks may destroy the target; `hovered` no longer equals it then, and the
    // stale pointer is not used.
    if (target && hovered == target)
        target->mouseMove(eventFor(target, event));
}

void ComponentHost::mouseExit(const kesp::Graphics::MouseEvent& event)
{
    updateHover(nullptr, event);
}

void ComponentHost::mouseWheel(const kesp::Graphics::MouseEvent& event)
{
    if (!root)
        return;
    // The wheel stops at the root: it never scrolls a view around the host.
    for (Component* c = hit(rootPoint(event)); c; c = c->parent)
        if (c->mouseWheel(eventFor(c, event)))
            return;
}

void ComponentHost::mouseMagnify(const kesp::Graphics::MouseEvent& event)
{
    if (!root)
        return;
    // Goes outward from the component under the pointer until one returns true, as the wheel does.
    // The event is converted again for each component, since each has its own origin.
    for (Component* c = hit(rootPoint(event)); c; c = c->parent)
        if (c->mouseMagnify(eventFor(c, event)))
            return;
}

// ---- Keys ----

void ComponentHost::keyDown(const kesp::Graphics::KeyEvent& event)
{
    if (!root)
    {
        // This code only lowers keyHandled. When a component takes the key, the flag keeps the
        // value it had on entry.
        keyHandled = false;
        return;
    }
    for (Component* c = focused ? focused : root; c; c = c->parent)
        if (c->keyPressed(event))
            return;
    // Tab comes after the component chain, so a component that uses the key itself can keep it.
    // The root is tested again because a key callback may have removed it.
    if (tabNavigation && event.keyCode == tabKeyCode && root)
    {
        const bool reverse = event.modifiers.shift;
        Component* start = focused ? focused : root;
        std::vector<Component*> order;
        root->collectFocusable(order);
        if (order.empty())
        {
            keyHandled = false;
            return;
        }
        // Searching from the back finds the last occurrence, should a component be listed more
        // than once.
        const auto found = std::find(order.rbegin(), order.rend(), start);
        Component* next;
        if (found != order.rend())
        {
            // Turns the reverse position into a forward index: with 5 entries and a match at index
            // 3, found - rbegin is 1 and 5 - 1 - 1 = 3. The signed type lets a step back from
            // index 0 reach -1, which wraps to 4; a step on from 4 gives 5, which wraps to 0.
            const auto at = std::ptrdiff_t(order.size()) - 1 - (found - order.rbegin());
            auto index = reverse ? at - 1 : at + 1;
            if (index < 0)
                index = std::ptrdiff_t(order.size()) - 1;
            else if (index >= std::ptrdiff_t(order.size()))
                index = 0;
            next = order[size_t(index)];
        }
        else
        {
            // The start is not in the order, for example a root that takes no focus, so traversal
            // enters at one end.
            next = reverse ? order.back() : order.front();
        }
        changeFocus(next);
        return;
    }
    keyHandled = false;
}

void ComponentHost::keyUp(const kesp::Graphics::KeyEvent& event)
{
    // Releases follow the same chain as presses but have no Tab handling.
    if (root)
        for (Component* c = focused ? focused : root; c; c = c->parent)
            if (c->keyReleased(event))
                return;
    keyHandled = false;
}

// ---- File drags ----

Component* ComponentHost::findDropTarget(const std::vector<std::string>& paths, Geometry::Point<float> viewPoint) const
{
    if (!root || paths.empty() || !root->visible)
        return nullptr;
    Geometry::Point<float> p{viewPoint.x - root->bounds.x, viewPoint.y - root->bounds.y};
    if (!root->hitTest(p))
        return nullptr;
    Component* candidate = nullptr;
    for (Component* c = root; c;)
    {
        // The deepest component on the path that wants the files wins; a deeper one that does not
        // want them leaves an ancestor as the candidate.
        if (auto* target = dynamic_cast<FileDropTarget*>(c); target && target->wantsFiles(paths))
            candidate = c;
        Component* next = nullptr;
        // Last child first, because drawSubtree() draws it last and so on top. One branch is
        // followed: a sibling beneath the chosen child is not tried, even if it would want the
        // files.
        for (auto i = c->children.size(); i-- > 0;)
        {
            Component* child = c->children[i];
            const Geometry::Point<float> local{p.x - child->bounds.x, p.y - child->bounds.y};
            if (child->visible && child->hitTest(local))
            {
                next = child;
                // p moves into the child's coordinates once the child is chosen; until then the
                // siblings are tested against the parent's point.
                p = local;
                break;
            }
        }
        c = next;
    }
    return candidate;
}

bool ComponentHost::fileDrag(const std::vector<std::string>& paths, Geometry::Point<float> position)
{
    Component* target = findDropTarget(paths, position);
    // Kept because the view's exit event carries no paths, while the target's fileDragExit()
    // expects them.
    dragPaths = paths;
    // Reads `root` without a test: it is called with a target from findDropTarget(), which returns
    // null when there is no root.
    const auto localPoint = [&](Component* c) {
        const auto origin = c->absoluteOrigin();
        return Geometry::Point<float>{position.x - root->bounds.x - origin.x, position.y - root->bounds.y - origin.y};
    };
    if (target != dropTarget)
    {
        if (auto* old = dynamic_cast<FileDropTarget*>(dropTarget))
            old->fileDragExit(dragPaths);
        dropTarget = target;
        if (target)
            if (auto* entered = dynamic_cast<FileDropTarget*>(target))
                entered->fileDragEnter(dragPaths, localPoint(target));
        // A change of target sends exit and enter but no move; the moves start with the next
        // event. The result tells the view whether something here accepts the files.
        return target != nullptr;
    }
    if (!target)
        return false;
    if (auto* moved = dynamic_cast<FileDropTarget*>(target))
        moved->fileDragMove(paths, localPoint(target));
    return true;
}

bool ComponentHost::fileDragEnter(const std::vector<std::string>& paths, Geometry::Point<float> position)
{
    // Enter and move are handled alike, because what counts is whether the target component
    // changed, not which event the view received.
    return fileDrag(paths, position);
}

bool ComponentHost::fileDragMove(const std::vector<std::string>& paths, Geometry::Point<float> position)
{
    return fileDrag(paths, position);
}

void ComponentHost::fileDragExit()
{
    if (auto* target = dynamic_cast<FileDropTarget*>(dropTarget))
        target->fileDragExit(dragPaths);
    dropTarget = nullptr;
    dragPaths.clear();
}

void ComponentHost::filesDropped(const std::vector<std::string>& paths, Geometry::Point<float> position)
{
    Component* target = findDropTarget(paths, position);
    // The drop position is looked up afresh, and a previous target that does not receive the files
    // gets its exit. The receiver itself gets filesDropped() with no exit before it.
    if (dropTarget && dropTarget != target)
        if (auto* old = dynamic_cast<FileDropTarget*>(dropTarget))
            old->fileDragExit(dragPaths);
    // The drag state is cleared before the receiver is called, so the callback finds no drag in
    // progress.
    dropTarget = nullptr;
    dragPaths.clear();
    if (auto* receiver = dynamic_cast<FileDropTarget*>(target))
    {
        const auto origin = target->absoluteOrigin();
        receiver->filesDropped(paths, {position.x - root->bounds.x - origin.x, position.y - root->bounds.y - origin.y});
    }
}

// ---- Animation clock ----

void ComponentHost::startAnimating(Component& component)
{
    // A second entry would advance the component twice per tick.
    if (std::find(animating.begin(), animating.end(), &component) != animating.end())
        return;
    animating.push_back(&component);
    // With the clock disabled the component is still listed, but no link is made here.
    if (!animationClockEnabled || displayLink)
        return;
    displayLink = std::make_unique<Threads::DisplayLink>([this](Threads::FrameTime time) { tickAnimation(time); },
                                                         getNativeHandle());
    displayLink->pacer->setTargetFps(std::max(animationFrameRate, 0));
}

void ComponentHost::tickAnimation(Threads::FrameTime time)
{
    // While this is set, stopAnimatingSubtree() nulls entries without erasing them, so the index
    // below keeps its meaning.
    inAnimationTick = true;
    // By index, re-reading the size: components may start animating during the walk.
    for (size_t i = 0; i < animating.size(); ++i)
    {
        Component* c = animating[i];
        // The step is capped, so after a stall with a delta of 2.5 components advance by 0.1 and
        // do not jump. The callback may have removed or replaced its own entry, so the slot is
        // cleared only if it still holds c.
        if (c && !c->animationFrame(std::min(time.delta, 0.1)))
            if (i < animating.size() && animating[i] == c)
                animating[i] = nullptr;
    }
    inAnimationTick = false;
    // Removes the slots nulled during the walk. It must come before the idle test, because a list
    // of nulls does not count as empty.
    compactAnimating();
    retireAnimationClockWhenIdle();
}

void ComponentHost::compactAnimating()
{
    std::erase(animating, nullptr);
}

void ComponentHost::stopAnimatingSubtree(Component* subtree)
{
    for (auto& entry : animating)
        if (entry && entry->isWithin(subtree))
            entry = nullptr;
    // During a tick the erasing is left to tickAnimation(), whose loop is still indexing the list.
    if (!inAnimationTick)
        compactAnimating();
    retireAnimationClockWhenIdle();
}

void ComponentHost::retireAnimationClockWhenIdle()
{
    if (!animating.empty() || !displayLink || retirePending)
        return;
    // Limits the queue to one retirement message at a time.
    retirePending = true;
    // The link is not dropped here because this may run inside its own callback, through
    // tickAnimation(), and would destroy the function being executed. The weak pointer covers a
    // host that dies before the message runs.
    Threads::MessageLoop::post([weakHost = alive.getWeakPointer()] {
        ComponentHost* host = weakHost.get();
        if (!host)
            return;
        host->retirePending = false;
        // Tested again because a component may have started animating since the message was
        // posted; startAnimating() relied on the existing link then.
        if (host->animating.empty())
            host->displayLink.reset();
    });
}

// ---- Drawing ----

namespace
{
// Stored as x, y, width, height like the other rectangles here, so it reaches from -1e6 to 1e6 on
// both axes.
constexpr std::array<float, 4> unclippedRect{-1e6f, -1e6f, 2e6f, 2e6f};

// Intersecting {0, 0, 100, 50} with {80, 20, 40, 60} gives {80, 20, 20, 30}. Rectangles that do
// not overlap give a zero width or height, not a negative one.
std::array<float, 4> intersectRect(const std::array<float, 4>& a, const std::array<float, 4>& b)
{
    const float x = std::max(a[0], b[0]), y = std::max(a[1], b[1]);
    return {x, y, std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - x),
            std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - y)};
}

// The negated comparisons make a NaN size count as empty too.
bool isEmpty(const std::array<float, 4>& r)
{
    return !(r[2] > 0) || !(r[3] > 0);
}

// Every layer of the subtree, with its owner.
template <typename Fn> void forEachLayer(Component& top, Fn&& fn)
{
    // Hidden components are visited as well; updateLayers() relies on this to mark the GPU
    // components of a hidden subtree.
    std::vector<Component*> stack{&top};
    while (!stack.empty())
    {
        Component* c = stack.back();
        stack.pop_back();
        for (Layer* layer : c->layers)
            fn(*layer);
        for (Component* child : c->children)
            stack.push_back(child);
    }
}
} // namespace

void ComponentHost::resized()
{
    const auto local = getLocalBounds();
    if (!(local.width > 0) || !(local.height > 0))
        return;
    // The batches are built at the first usable size. Later resizes only refit the root, since
    // render() sets the screen size and scale for each frame.
    if (!shapeBatch)
    {
        const float scale = backingScale();
        const std::array<float, 2> size{local.width, local.height};
        maskAtlas.emplace();
        maskAtlas->reset(64);
        const int32_t interval = std::max(shrinkInterval, 1);
        maskAtlas->shrinkInterval = interval;
        // An interval of 10 gives a cap of 160.
        maskAtlas->intervalCap = interval * 16;
        maskAtlas->growthAllowed = true;
        if (!gradientRamps)
            gradientRamps.emplace();
        // The batches are given pointers to the atlas texture and the gradient ramps, so both must
        // exist before the batches are built.
        GPU::Texture* atlas = &*maskAtlas->texture;
        shapeBatch.emplace(atlas, &*gradientRamps, sampleCount(), 0, size, scale);
        meshBatch.emplace(atlas, &*gradientRamps, sampleCount(), 0, size);
        imageBatch.emplace(atlas, sampleCount(), 0, size);
        imageBatch->pixelScale = scale > 0 ? scale : 1.0f;
        layerRenderer.emplace(sampleCount(), 0, size);
    }
    refitRoot();
}

void ComponentHost::releaseGpuResources()
{
    // The batches go before the atlas and ramps they were given pointers to.
    shapeBatch.reset();
    meshBatch.reset();
    imageBatch.reset();
    layerRenderer.reset();
    maskAtlas.reset();
    pathCache.clear();
    pathBatch = GPUWidgets::PathBatch();
    glyphRenderer.reset();
    gradientRamps.reset();
    imageTextures.clear();
    // A zero differs from the positive scale of the next frame, so that frame rebuilds masks and
    // recordings.
    lastShapeScale = lastRecordScale = 0;
    // With shapeBatch empty, this builds the atlas and batches again if the view has a size.
    resized();
    if (root)
    {
        forEachLayer(*root, [](Layer& layer) {
            layer.texture.reset();
            layer.dirty = true;
        });
        root->markSubtreeDirty();
        root->markShapesDirty();
        // A second walk, so the callbacks run after the whole tree has lost its old textures and
        // been marked dirty.
        forEachLayer(*root, [](Layer& layer) {
            if (GPUComponent* g = layer.hostedView)
            {
                g->lastTarget = {};
                g->onDeviceRestored();
            }
        });
    }
    requestRedraw();
}

void ComponentHost::ensureGlyphRenderer()
{
    if (!glyphRenderer)
        glyphRenderer.emplace(font.family, font.size);
}

void ComponentHost::render(GPU::Frame& frame)
{
    const auto targetSize = frame.size();
    const float scale = frame.scale() > 0 ? frame.scale() : 1.0f;
    // The frame's size is in pixels and layout is in points: 1600 by 1200 at scale 2 is 800 by
    // 600.
    const float w = targetSize[0] / scale, h = targetSize[1] / scale;
    GPU::RenderPassDescriptor clear;
    clear.clearColour = backgroundColour;
    clear.clear = true;
    clear.clearDepth = 1;
    if (!root || !shapeBatch || !(w > 0) || !(h > 0))
    {
        // Opening the pass is enough to clear the view to the background colour when there is
        // nothing to draw.
        auto pass = frame.beginDrawablePass(clear);
        return;
    }
    ensureGlyphRenderer();
    setScreen({std::max(w, 1.0f), std::max(h, 1.0f)}, scale);
    glyphRenderer->viewportSize = {w, h};
    glyphRenderer->backingScale = scale;

    statistics.components = countTree(*root);
    if (scale != lastRecordScale)
    {
        // Draw lists are recorded for one scale, so a new scale records the whole tree again.
        lastRecordScale = scale;
        root->markSubtreeDirty();
    }
    if (maskAtlas)
        rasterisePaths(frame, scale);

    statistics.layersRendered = 0;
    statistics.gpuComponentsRendered = statistics.gpuComponentsClipped = statistics.gpuComponentsHidden = 0;
    // Layers are rendered before the drawable pass opens. This comes after the path step, because
    // recordings and layer contents use the places of the masks in the atlas.
    updateLayers(*root, frame, {0, 0, w, h}, {0, 0}, scale);

    if (root && (root->needsRepaint || root->childNeedsRepaint))
    {
        const int glyphGeneration = glyphAtlasGeneration();
        record(*root);
        // A rebuilt glyph atlas leaves the placements recorded before it stale.
        if (glyphAtlasGeneration() != glyphGeneration)
        {
            root->markSubtreeDirty();
            record(*root);
        }
    }
    imageTextures.prune();
    // The counter also includes components recorded for layers during updateLayers(), because it
    // is reset here and not before that call.
    statistics.componentsRecorded = recordCounter;
    recordCounter = 0;

    // Layer passes leave the glyph viewport at the size of the last layer, so it is set back for
    // the drawable.
    glyphRenderer->viewportSize = {w, h};
    glyphRenderer->backingScale = scale;
    glyphRenderer->beginFrame();
    auto pass = frame.beginDrawablePass(clear);
    attachBatches(pass);
    DrawListPlayback playback(&*shapeBatch, &*meshBatch, &*imageBatch, &*layerRenderer, &*glyphRenderer, scale,
                              &pass, {0, 0, w, h});
    // Used when the pass has to be interrupted: reopening without a clear keeps what has been
    // drawn so far.
    GPU::RenderPassDescriptor load = clear;
    load.clear = false;
    connectPlayback(playback, frame, scale, pass, [&] { return frame.beginDrawablePass(load); });
    const int32_t drawsBefore = imageBatch->drawCount;
    if (!root->layer)
        drawSubtree(*root, playback, {0, 0, w, h}, {0, 0});
    playback.finish();
    statistics.stateChanges = playback.stateChanges;
    statistics.batchBreaks = playback.batchBreaks;
    statistics.imagesDrawn = imageBatch->drawCount - drawsBefore;
}

int ComponentHost::glyphAtlasGeneration()
{
    return glyphRenderer && glyphRenderer->glyphCache() ? glyphRenderer->glyphCache()->generation : 0;
}

void ComponentHost::setScreen(std::array<float, 2> screen, float scale)
{
    // All batches must agree on the screen size. Layer passes set it to their own size and restore
    // it afterwards.
    shapeBatch->screenSize = meshBatch->screenSize = imageBatch->screenSize = layerRenderer->screenSize = screen;
    shapeBatch->pixelScale = imageBatch->pixelScale = scale > 0 ? scale : 1.0f;
}

void ComponentHost::attachBatches(GPU::RenderPass& pass)
{
    // A batch still listed by an earlier pass leaves it first: a pass flushes its participants as it ends.
    const auto attach = [&pass](auto& batch) {
        if (batch.pass)
            batch.pass->removeParticipant(batch);
        pass.addParticipant(batch);
        batch.pass = &pass;
    };
    attach(*shapeBatch);
    attach(*meshBatch);
    attach(*imageBatch);
}

void ComponentHost::detachBatches(GPU::RenderPass& pass)
{
    const auto detach = [&pass](auto& batch) {
        // What is still queued has to be drawn while this pass is open; only then does the batch
        // leave it.
        batch.drawPending();
        pass.removeParticipant(batch);
        batch.pass = nullptr;
    };
    detach(*meshBatch);
    detach(*shapeBatch);
    detach(*imageBatch);
}

void ComponentHost::rasterisePaths(GPU::Frame& frame, float scale)
{
    if (scale != pathCacheScale)
    {
        pathCacheScale = scale;
        // Cached masks were made for the old scale and cannot be shared with shapes at the new
        // one.
        pathCache.clear();
    }
    if (scale != lastShapeScale)
    {
        lastShapeScale = scale;
        root->markShapesDirty();
    }
    if (!atlasRefills.empty())
    {
        // The atlas holds a later refill, and every mask is placed afresh: the first fill must hold them all
        // again, and what was recorded with the old places is stale.
        atlasRefills.clear();
        pathCache.clear();
        maskAtlas->resetPacking();
        root->markShapesDirty();
        root->markSubtreeDirty();
        // Hidden components are included, so no shape keeps a copy place from the plan being
        // discarded.
        walkStack.assign(1, root);
        while (!walkStack.empty())
        {
            Component* c = walkStack.back();
            walkStack.pop_back();
            for (PathShape* shape : c->pathShapes)
                shape->refillCopies.clear();
            walkStack.insert(walkStack.end(), c->children.begin(), c->children.end());
        }
    }
    // Compared after the shrink step and again at the end, to tell whether places recorded in
    // earlier frames still hold.
    const int32_t generation = maskAtlas->generation;
    maskAtlas->shrinkStep();
    if (maskAtlas->generation != generation)
    {
        root->markShapesDirty();
        pathCache.clear();
    }
    PathPassCounts counts;
    // A pass that rebuilt the atlas left earlier shapes with stale regions: every shape asks again, and the
    // last pass may not grow, so a frame ends however much the paths want.
    for (int passIndex = 0; passIndex < 9; ++passIndex)
    {
        maskAtlas->growthAllowed = passIndex < 8;
        maskAtlas->wasReset = false;
        // Started again for each pass, because paths queued by an earlier one refer to places in
        // the previous packing.
        pathBatch.reset(&*maskAtlas->texture);
        counts = {};
        collectPaths(*root, scale, counts);
        // A pass without a reset has given its shapes places that agree with each other. At most
        // nine passes run, and the first eight may grow the atlas.
        if (!counts.atlasReset)
            break;
        root->markShapesDirty();
        maskAtlas->resetPacking();
        maskAtlas->forceGrow = maskAtlas->compacted;
        pathCache.clear();
    }
    // The block ends the compute pass before the steps that follow. With no new masks no compute
    // pass is opened.
    if (pathBatch.pathCount > 0)
    {
        auto compute = frame.beginComputePass("paths");
        pathBatch.encodeCoverage(compute);
    }
    // The atlas now holds the fill that collectPaths() packed, which is refill 0 in the plan.
    residentRefill = 0;
    refillsRasterised = 0;
    // Must follow the encoding above, since it reuses pathBatch for its own planning.
    placeInRefills(scale, counts);
    // Recorded coverage regions of a rebuilt atlas are stale.
    if (maskAtlas->generation != generation)
        root->markSubtreeDirty();
    statistics.meshShapes = counts.meshes;
    statistics.reusedShapes = counts.reused;
    statistics.shapesRasterised = int32_t(pathBatch.pathCount);
    // The callback fires when the number changes, not on each frame that drops paths.
    if (counts.dropped != statistics.pathsDropped)
    {
        statistics.pathsDropped = counts.dropped;
        onPathsDropped(counts.dropped);
    }
}

int32_t ComponentHost::countTree(Component& top)
{
    // Component::countComponents, on the host's reused stack: a frame of an unchanged tree allocates nothing.
    int32_t count = 0;
    // assign() keeps the vector's capacity. The stack is shared by several walks of the host, so
    // code called inside one of these loops must not start another.
    walkStack.assign(1, &top);
    while (!walkStack.empty())
    {
        Component* c = walkStack.back();
        walkStack.pop_back();
        ++count;
        walkStack.insert(walkStack.end(), c->children.begin(), c->children.end());
    }
    return count;
}

void ComponentHost::collectPaths(Component& top, float scale, PathPassCounts& counts)
{
    walkStack.assign(1, &top);
    while (!walkStack.empty())
    {
        Component* c = walkStack.back();
        walkStack.pop_back();
        // Shapes in a hidden subtree are not prepared. They stay dirty and get their masks once
        // they are shown.
        if (!c->visible)
            continue;
        for (PathShape* shape : c->pathShapes)
        {
            if (shape->dirty)
            {
                shape->prepare(*maskAtlas, pathCache, pathBatch, scale);
                // A reset moves the masks placed earlier in this pass, so the pass is reported as
                // unusable and rasterisePaths() runs another.
                if (maskAtlas->wasReset)
                    counts.atlasReset = true;
            }
            if (shape->allocationFailed)
                ++counts.dropped;
            if (!shape->mesh.empty())
                ++counts.meshes;
            if (shape->reusedCoverage)
                ++counts.reused;
        }
        // Pushed in reverse so that they are popped first to last: children 0, 1, 2 are pushed as
        // 2, 1, 0, and the walk follows the drawing order.
        for (auto i = c->children.size(); i-- > 0;)
            walkStack.push_back(c->children[i]);
    }
}

GPU::RenderPass ComponentHost::beginLayerPass(GPU::Frame& frame, Layer& layer, const GPU::RenderPassDescriptor& clear)
{
    // The frame draws into the layer texture for this pass only; the open pass keeps its own attachments.
    const GPU::Frame::TargetImages saved = frame.targetImages();
    frame.setTargetTexture(*layer.texture);
    GPU::RenderPass pass = frame.beginDrawablePass(clear);
    frame.setTargetImages(saved);
    return pass;
}

bool ComponentHost::record(Component& c)
{
    // A hidden component keeps its flags and reports them, so its ancestors stay marked and
    // record() reaches it again once it is visible.
    if (!c.visible)
        return c.needsRepaint || c.childNeedsRepaint;
    const int32_t before = recordCounter;
    if (c.needsRepaint)
    {
        const std::array<float, 4> clip =
            c.unclipped ? unclippedRect : std::array<float, 4>{0, 0, c.bounds.width, c.bounds.height};
        c.paintList.clear();
        c.overlayList.clear();
        // Cleared before painting, so a repaint requested inside paint() is kept for the next
        // recording and shows in the return value.
        c.needsRepaint = false;
        if (!gradientRamps)
            gradientRamps.emplace();
        ensureGlyphRenderer();
        {
            Graphics g(c.paintList, &*gradientRamps, &*glyphRenderer, clip);
            c.paint(g);
        }
        {
            Graphics g(c.overlayList, &*gradientRamps, &*glyphRenderer, clip);
            c.paintOverChildren(g);
        }
        ++recordCounter;
    }
    if (c.childNeedsRepaint)
    {
        // record() stands before the `||` on purpose: with the operands swapped, one dirty child
        // would stop its later siblings from being recorded.
        bool dirty = false;
        for (size_t i = 0; i < c.children.size(); ++i)
            dirty = record(*c.children[i]) || dirty;
        c.childNeedsRepaint = dirty;
    }
    // A GPU component's recording never reaches the layer it renders itself into: the layer pass already
    // re-renders it when it is repainted.
    if (c.layer && &c != currentLayerContent && c.layer->hostedView != &c && recordCounter != before)
    {
        // When render() records the tree, updateLayers() has already run, so the changed layer
        // needs another frame. Content being recorded for its own layer is excluded, as that layer
        // is about to be rendered.
        c.layer->dirty = true;
        requestRedraw();
    }
    return c.needsRepaint || c.childNeedsRepaint;
}

void ComponentHost::refreshGpuTime(GPUComponent& g)
{
    if (!g.timingLabel)
        return;
    const auto& timestamps = GPU::Device::shared().timestamps;
    // Results already taken in are not summed again until a newer frame of timings arrives.
    if (timestamps.resultFrame == g.timestampGeneration)
        return;
    g.timestampGeneration = timestamps.resultFrame;
    double sum = 0;
    bool matched = false;
    const std::string& label = *g.timingLabel;
    // Matches the label itself and labels below it: "blur" takes in "blur" and "blur/horizontal"
    // but not "blurred".
    for (const auto& r : timestamps.results)
        if (r.label == label || (r.label.size() > label.size() && r.label.compare(0, label.size(), label) == 0 &&
                                 r.label[label.size()] == '/'))
        {
            // Milliseconds become seconds, and several passes add up: 2.5 ms and 1.5 ms give
            // 0.004.
            sum += r.attributedMs / 1000.0;
            matched = true;
        }
    // Without a match the last known time stays, for example when the component did not render in
    // that frame.
    if (matched)
        g.gpuTime = sum;
}

void ComponentHost::updateLayers(Component& c, GPU::Frame& frame, std::array<float, 4> parentClip,
                                 Geometry::Point<float> parentOrigin, float scale)
{
    if (!c.visible)
    {
        forEachLayer(c, [&](Layer& layer) {
            if (GPUComponent* g = layer.hostedView)
            {
                // The states set here and below are 0 for visible, 1 for clipped away and 2 for
                // hidden by itself or an ancestor.
                g->visibilityState = 2;
                g->visibleRect = {};
                refreshGpuTime(*g);
                ++statistics.gpuComponentsHidden;
            }
        });
        return;
    }
    // A component with its own layer is drawn into a separate texture, so its ancestors' clip does
    // not limit what must be kept up to date.
    std::array<float, 4> clip = c.layer ? unclippedRect : parentClip;
    const Geometry::Point<float> origin{parentOrigin.x + c.bounds.x, parentOrigin.y + c.bounds.y};
    if (!c.unclipped)
        clip = intersectRect(clip, {origin.x, origin.y, c.bounds.width, c.bounds.height});
    // Children come first, so their textures are current when this component's layers are painted.
    for (size_t i = 0; i < c.children.size(); ++i)
        updateLayers(*c.children[i], frame, clip, origin, scale);

    const bool clippedAway = isEmpty(clip);
    // Moves the clip into the component's coordinates: a clip of {20, 10, 50, 40} with the origin
    // at (15, 10) becomes {5, 0, 50, 40}.
    const std::array<float, 4> visible =
        clippedAway ? std::array<float, 4>{} : std::array<float, 4>{clip[0] - origin.x, clip[1] - origin.y, clip[2], clip[3]};
    // Set once one of this component's layers has been rendered in this frame. Later GPU
    // components and onRender layers in the list are then rendered again, as they may use the
    // earlier result.
    bool rendered = false;
    for (size_t i = 0; i < c.layers.size(); ++i)
    {
        Layer& layer = *c.layers[i];
        if (GPUComponent* g = layer.hostedView)
        {
            const std::array<float, 2> size{g->bounds.width, g->bounds.height};
            if (layer.origin != std::array<float, 2>{} || layer.size != size)
            {
                layer.origin = {};
                layer.size = size;
                layer.dirty = true;
                layer.valid = false;
                if (layer.owner)
                {
                    // The owner's recording was made with the old size. The ancestors are marked
                    // too, because record() descends only where childNeedsRepaint is set.
                    layer.owner->needsRepaint = true;
                    for (Component* p = layer.owner->parent; p; p = p->parent)
                        p->childNeedsRepaint = true;
                }
            }
            if (g->needsRepaint || rendered)
                layer.dirty = true;
            // Covers components that asked for animation before they had a host or a layer in the
            // tree.
            if (g->animationRequested && g->host() &&
                std::find(animating.begin(), animating.end(), g) == animating.end())
            {
                g->animationStartTime = g->animationElapsed = 0;
                startAnimating(*g);
            }
            g->visibilityState = clippedAway ? 1 : 0;
            g->visibleRect = clippedAway ? std::array<float, 4>{} : visible;
            refreshGpuTime(*g);
            if (clippedAway && g->host())
            {
                // The layer stays dirty while it is skipped, so it renders when it comes back into
                // view.
                ++statistics.gpuComponentsClipped;
                continue;
            }
            if ((layer.dirty || scale != layer.textureScale) && layer.prepareTexture(scale))
            {
                // The frame is redirected for the whole renderGPU() call, which may open several
                // passes. Target, scale and label are all put back afterwards.
                const GPU::Frame::TargetImages saved = frame.targetImages();
                const float savedScale = frame.scale();
                const std::string savedLabel = frame.label();
                frame.setTargetTexture(*layer.texture);
                frame.setScale(scale);
                // refreshGpuTime() later finds the timings of these passes by this label.
                frame.setLabel(g->timingLabel.value_or(std::string()));
                // lastScale is not positive before the first render, so the first scale is not
                // reported as a change.
                if (g->lastScale > 0 && g->lastScale != scale)
                    g->onBackingScaleChanged(scale);
                g->lastScale = scale;
                const GPU::Texture& t = *layer.texture;
                const GPUComponent::TargetProperties now{int32_t(t.format()), t.depthImage() != nullptr, t.hasStencil(),
                                                         t.sampleCount(), true};
                const auto& last = g->lastTarget;
                // A new size alone does not count as a changed target. targetChanged() runs before
                // renderGPU(), so the component can rebuild what depends on the format first.
                if (!last.valid || last.pixelFormat != now.pixelFormat || last.hasDepth != now.hasDepth ||
                    last.hasStencil != now.hasStencil || last.sampleCount != now.sampleCount)
                {
                    g->lastTarget = now;
                    g->targetChanged(frame);
                }
                ++g->framesRendered;
                g->renderGPU(frame);
                frame.setTargetImages(saved);
                frame.setScale(savedScale);
                frame.setLabel(savedLabel);
                layer.dirty = false;
                layer.valid = true;
                ++statistics.layersRendered;
                ++statistics.gpuComponentsRendered;
                rendered = true;
            }
            continue;
        }
        // These are painted during playback, through paintLayerNow, into a shared texture.
        if (layer.paintedWhenDrawn)
            continue;
        if (!layer.onRender && layer.content && layer.content->visible &&
            (layer.content->needsRepaint || layer.content->childNeedsRepaint))
        {
            // Tells record() not to mark this layer and request another frame, since its texture
            // is rendered just below.
            currentLayerContent = layer.content;
            const int32_t before = recordCounter;
            const int glyphGeneration = glyphAtlasGeneration();
            record(*layer.content);
            if (glyphAtlasGeneration() != glyphGeneration)
            {
                // The rebuilt glyph atlas affects recordings across the tree, so everything is
                // marked; the rest is recorded again later in this frame or when its own layer is
                // reached.
                root->markSubtreeDirty();
                record(*layer.content);
            }
            currentLayerContent = nullptr;
            if (recordCounter != before)
                layer.dirty = true;
        }
        if (rendered && layer.onRender)
            layer.dirty = true;
        if (layer.dirty || scale != layer.textureScale)
        {
            renderLayer(layer, frame, scale);
            rendered = true;
        }
    }
}

void ComponentHost::renderLayer(Layer& layer, GPU::Frame& frame, float scale)
{
    // Without a texture the layer stays dirty, so updateLayers() tries again in the next frame.
    if (!layer.prepareTexture(scale))
        return;
    GPU::RenderPassDescriptor clear;
    clear.clearColour = {0, 0, 0, 0};
    clear.clear = true;
    clear.clearDepth = 1;
    const float pixelWidth = float(layer.pixelSize[0]), pixelHeight = float(layer.pixelSize[1]);
    // Such a layer draws straight into the pass and uses none of the shared batches, so nothing
    // has to be attached or restored.
    if (layer.onRender)
    {
        auto pass = beginLayerPass(frame, layer, clear);
        pass.setViewport(0, 0, pixelWidth, pixelHeight);
        layer.onRender(pass, {0, 0, pixelWidth, pixelHeight});
        layer.dirty = false;
        layer.valid = true;
        ++statistics.layersRendered;
        return;
    }
    DrawList temporary;
    const std::array<float, 4> layerRect{0, 0, layer.size[0], layer.size[1]};
    ensureGlyphRenderer();
    if (!layer.content)
    {
        if (!gradientRamps)
            gradientRamps.emplace();
        Graphics g(temporary, &*gradientRamps, &*glyphRenderer, layerRect);
        // Moves the layer's origin to the texture's corner: an origin of (-10, -5) gives an offset
        // of (10, 5).
        g.offset = {-layer.origin[0], -layer.origin[1]};
        layer.onPaint(g);
    }
    auto pass = beginLayerPass(frame, layer, clear);
    pass.setViewport(0, 0, pixelWidth, pixelHeight);
    // This may run in the middle of the main pass, through paintSharedLayer(), so the outer screen
    // size is saved and restored at the end.
    const std::array<float, 2> mainScreen = layerRenderer->screenSize;
    setScreen({std::max(layer.size[0], 1.0f), std::max(layer.size[1], 1.0f)}, scale);
    attachBatches(pass);
    glyphRenderer->viewportSize = layer.size;
    glyphRenderer->beginFrame();
    {
        DrawListPlayback playback(&*shapeBatch, &*meshBatch, &*imageBatch, &*layerRenderer, &*glyphRenderer,
                                  scale, &pass, layerRect);
        GPU::RenderPassDescriptor load = clear;
        load.clear = false;
        // The reopened pass starts without the viewport set above, so it is set again.
        connectPlayback(playback, frame, scale, pass, [&] {
            GPU::RenderPass resumed = beginLayerPass(frame, layer, load);
            resumed.setViewport(0, 0, pixelWidth, pixelHeight);
            return resumed;
        });
        if (!layer.content)
        {
            playback.play(temporary, layerRect, {0, 0});
        }
        else if (layer.owner)
        {
            // The content's position relative to the owner, walking up to it; every step must be visible.
            Geometry::Point<float> o{-layer.origin[0], -layer.origin[1]};
            // Bounds add up on the way: a parent at (20, 30) directly below the owner adds (20,
            // 30). The content's own position is left out because drawSubtree() adds it.
            bool reachable = false;
            for (Component* a = layer.content->parent; a; a = a->parent)
            {
                if (!a->visible)
                    break;
                if (a == layer.owner)
                {
                    reachable = true;
                    break;
                }
                o.x += a->bounds.x;
                o.y += a->bounds.y;
            }
            // The walk starts at the parent, so it does not find the owner when the owner is
            // itself the content.
            if (layer.content == layer.owner)
                reachable = true;
            if (reachable)
                drawSubtree(*layer.content, playback, layerRect, o);
        }
        playback.finish();
    }
    // The batches leave this pass before it ends and before the outer screen size is put back.
    detachBatches(pass);
    setScreen(mainScreen, scale);
    layer.dirty = false;
    layer.valid = true;
    ++statistics.layersRendered;
}

void ComponentHost::connectPlayback(DrawListPlayback& playback, GPU::Frame& frame, float scale, GPU::RenderPass& pass,
                                    std::function<GPU::RenderPass()> resume)
{
    // The playback and the pass are captured by reference, so both must live as long as the hooks
    // are used. restartPass() assigns to the same pass object, which keeps the reference good;
    // `resume` is copied.
    playback.paintLayerNow = [this, &playback, &frame, scale, &pass, resume](Layer& layer,
                                                                             const std::function<void()>& composite) {
        bool painted = false;
        restartPass(playback, pass, resume, [&] { painted = paintSharedLayer(layer, frame, scale); });
        if (!painted)
            return;
        // Runs after the pass has been reopened, so the painted texture is drawn into the pass
        // that was interrupted.
        composite();
        // The texture is the next layer's: this one is painted again whenever it is drawn.
        layer.texture.reset();
        layer.valid = false;
    };
    // A pointer to the host's field, not a copy: a layer painted in between may change what the
    // atlas holds, and the outer playback must see that.
    playback.residentRefill = &residentRefill;
    playback.useAtlasRefill = [this, &playback, &frame, &pass, resume](int32_t refill) {
        bool filled = false;
        restartPass(playback, pass, resume, [&] { filled = fillAtlasWith(refill, frame); });
        return filled;
    };
}

void ComponentHost::restartPass(DrawListPlayback& playback, GPU::RenderPass& pass,
                                const std::function<GPU::RenderPass()>& resume, const std::function<void()>& between)
{
    // Pending work is drawn and the batches leave before the pass is given up, so nothing queued
    // for it is carried over.
    playback.finish();
    detachBatches(pass);
    pass = GPU::RenderPass();
    // between() may paint a layer, which sets the glyph viewport to its own size.
    const std::array<float, 2> viewport = glyphRenderer->viewportSize;
    between();
    glyphRenderer->viewportSize = viewport;
    glyphRenderer->beginFrame();
    pass = resume();
    attachBatches(pass);
    // Comes last, when the new pass already has its batches.
    playback.passRestarted();
}

bool ComponentHost::paintSharedLayer(Layer& layer, GPU::Frame& frame, float scale)
{
    // Each level keeps a texture of its largest layer yet; the levels are few (the painting component
    // bounds them), and a chain deeper than this draws nothing rather than more textures.
    constexpr int32_t maximumLevels = 16;
    // The small deduction absorbs rounding noise: 100.0004 pixels still give 100, while 100.5 give
    // 101.
    const double width = std::ceil(double(layer.size[0]) * scale - 0.001);
    const double height = std::ceil(double(layer.size[1]) * scale - 0.001);
    // Only layers painted through onPaint can share a texture. The negated range test also refuses
    // a NaN size.
    if (layer.onRender || layer.hostedView || layer.content || sharedLayerLevel >= maximumLevels ||
        !(width >= 1 && height >= 1 && width <= 4096 && height <= 4096))
        return false;
    // One texture per nesting level, because a layer painted inside another must not overwrite the
    // texture the outer one is drawing into.
    const size_t level = size_t(sharedLayerLevel);
    if (sharedLayerTextures.size() <= level)
        sharedLayerTextures.resize(level + 1);
    GPU::Texture& shared = sharedLayerTextures[level];
    if (!shared.isValid() || shared.width() < int32_t(width) || shared.height() < int32_t(height))
    {
        // Grown in steps of 256 pixels, so layers of many sizes in one frame make few textures (each is
        // held until the frame completes).
        const auto step = [](double pixels, int32_t have) {
            // Rounds up to a multiple of 256 and does not go below the present size: 300 pixels
            // give 555 / 256 * 256 = 512. The cap matches the largest size accepted above.
            return std::max(have, std::min(4096, (int32_t(pixels) + 255) / 256 * 256));
        };
        GPU::TextureDescriptor descriptor;
        descriptor.width = step(width, shared.isValid() ? shared.width() : 0);
        descriptor.height = step(height, shared.isValid() ? shared.height() : 0);
        descriptor.format = GPU::PixelFormat::BGRA8Unorm;
        descriptor.renderTarget = true;
        GPU::Texture made(GPU::Device::shared(), descriptor, nullptr);
        if (!made.isValid())
            return false;
        // Replaced only once the new texture is known to be valid, so a failure leaves the level
        // with the one it had.
        shared = std::move(made);
    }
    layer.texture = shared;
    layer.dirty = true;
    // Raised while the layer is painted, so layers found inside it take the texture of the next
    // level.
    ++sharedLayerLevel;
    renderLayer(layer, frame, scale);
    --sharedLayerLevel;
    return layer.valid;
}

bool ComponentHost::fillAtlasWith(int32_t refill, GPU::Frame& frame)
{
    // Each refill rasterises up to an atlas of masks: the frame's time is bounded by their number.
    constexpr int32_t maximumRefillsRasterised = 64;
    // False leaves the atlas as it is, so the masks it held remain usable.
    if (refill < 0 || size_t(refill) >= atlasRefills.size() || !maskAtlas || refillsRasterised >= maximumRefillsRasterised)
        return false;
    ++refillsRasterised;
    pathBatch.reset(&*maskAtlas->texture);
    for (const RefillEntry& entry : atlasRefills[size_t(refill)])
    {
        // Uses the place planned by placeInRefills(). It must be written each time, because a
        // shape used as a clip can have places in several refills.
        entry.shape->encoded.atlasOrigin = entry.origin;
        if (!pathBatch.add(entry.shape->encoded))
            break; // refused as when the refill was packed: every later entry was refused then too
    }
    if (pathBatch.pathCount > 0)
    {
        auto compute = frame.beginComputePass("paths");
        pathBatch.encodeCoverage(compute);
    }
    // Set after encoding, so the recorded number matches what the atlas really holds.
    residentRefill = refill;
    return true;
}

void ComponentHost::placeInRefills(float scale, PathPassCounts& counts)
{
    constexpr int32_t maximumRefills = 32;
    // Visible shapes in drawing order, so shapes drawn one after the other tend to share a refill
    // and the atlas changes less often.
    std::vector<PathShape*> order;
    walkStack.assign(1, root);
    while (!walkStack.empty())
    {
        Component* c = walkStack.back();
        walkStack.pop_back();
        if (!c->visible)
            continue;
        order.insert(order.end(), c->pathShapes.begin(), c->pathShapes.end());
        for (auto i = c->children.size(); i-- > 0;)
            walkStack.push_back(c->children[i]);
    }
    // A shape with a mesh is drawn without coverage, so it needs no place in the atlas.
    const auto isMask = [](const PathShape& s) { return s.ready && s.mesh.empty(); };
    std::vector<PathShape*> pending;
    // Two kinds need a further refill: shapes that found no room, and masks whose clip is not in
    // the same fill. A shape and its clip are sampled together, so both must be in the atlas at
    // once.
    for (PathShape* s : order)
        if (s->allocationFailed || (isMask(*s) && s->drawnUnder && s->drawnUnder->mesh.empty() &&
                                    !s->drawnUnder->uvInRefill(s->atlasRefill)))
            pending.push_back(s);
    if (pending.empty())
        return;

    // Refill 0 describes what is already packed, so it can be restored after another refill has
    // replaced it. Shapes that reuse another's coverage are left out because the first shape's
    // entry covers them.
    atlasRefills.assign(1, {});
    for (PathShape* s : order)
        if (isMask(*s) && !s->reusedCoverage && s->hasAllocation)
            atlasRefills[0].push_back({s, s->encoded.atlasOrigin});
    // Growing would rebuild the atlas and spoil the places already planned for refill 0.
    maskAtlas->growthAllowed = false;
    PathCache refillCache;
    int32_t refill = 0;
    const auto open = [&] {
        // With a limit of 32 the indices run from 0 to 31, so 31 refills can be opened beside the
        // first.
        if (refill + 1 >= maximumRefills)
            return false;
        ++refill;
        atlasRefills.emplace_back();
        maskAtlas->resetPacking();
        pathBatch.reset(&*maskAtlas->texture);
        refillCache.clear();
        return true;
    };
    // Rasterised into the refill being packed: `shape` as its own coverage, or a copy kept aside.
    const auto place = [&](PathShape& shape, bool copy) -> std::optional<std::array<float, 4>> {
        // prepare() overwrites these fields. They are saved so that a copy, or a failed attempt,
        // can leave the shape exactly as it was.
        const AtlasRegion allocation = shape.allocation;
        const std::array<float, 4> uv = shape.uv, bounds = shape.bounds;
        const std::array<int32_t, 2> origin = shape.encoded.atlasOrigin;
        const bool ready = shape.ready, dirty = shape.dirty, failed = shape.allocationFailed,
                   reused = shape.reusedCoverage, had = shape.hasAllocation;
        const uint64_t key = shape.cacheKey;
        const int32_t was = shape.atlasRefill;
        // The old place belongs to another fill, so the shape is made to ask for a new one.
        shape.hasAllocation = false;
        shape.cacheKey = 0;
        shape.prepare(*maskAtlas, refillCache, pathBatch, scale);
        std::optional<std::array<float, 4>> placed;
        if (isMask(shape))
        {
            placed = shape.uv;
            if (!shape.reusedCoverage)
                atlasRefills[size_t(refill)].push_back({&shape, shape.encoded.atlasOrigin});
        }
        // A copy keeps the shape's main place and adds this one to refillCopies; a shape placed
        // for itself moves here for good.
        if (copy || !placed)
        {
            shape.allocation = allocation;
            shape.uv = uv;
            shape.bounds = bounds;
            shape.encoded.atlasOrigin = origin;
            shape.ready = ready;
            shape.dirty = dirty;
            shape.allocationFailed = failed;
            shape.reusedCoverage = reused;
            shape.hasAllocation = had;
            shape.cacheKey = key;
            shape.atlasRefill = was;
        }
        else
        {
            shape.atlasRefill = refill;
        }
        if (placed && copy)
            shape.refillCopies.push_back({refill, *placed});
        return placed;
    };
    int32_t dropped = 0;
    for (PathShape* s : pending)
    {
        bool placed = false;
        // The first shape opens refill 1 on its first attempt, as refill 0 takes no more. Later
        // shapes try the current refill and open a new one on the second attempt.
        for (int attempt = 0; attempt < 2 && !placed; ++attempt)
        {
            // First into the refill being packed, then into a new one, unless it did not fit an empty one.
            if (attempt == 1 && atlasRefills[size_t(refill)].empty())
                break;
            if ((refill == 0 || attempt == 1) && !open())
                break;
            // Remembers where this attempt's entries begin, so they can be cut off if the clip
            // does not fit.
            const size_t entries = atlasRefills[size_t(refill)].size();
            if (!place(*s, false))
                continue;
            PathShape* clip = s->drawnUnder;
            // The order matters: place() on the clip comes last and runs only if the shape is a
            // mask whose clip is a mask too and is not yet in this refill.
            placed = !isMask(*s) || !clip || !clip->mesh.empty() || clip->uvInRefill(refill) || place(*clip, true);
            if (!placed)
            {
                // Its clip does not fit beside it: both go to a new refill.
                atlasRefills[size_t(refill)].resize(entries);
                s->ready = false;
            }
        }
        if (!placed)
        {
            // Not drawn in this frame, but left dirty so that the next one tries again.
            s->ready = false;
            s->allocationFailed = true;
            s->dirty = true;
            ++dropped;
        }
    }
    // Replaces the count from collectPaths(), since shapes that failed there may have found a
    // place here.
    counts.dropped = dropped;
}

void ComponentHost::drawSubtree(Component& c, DrawListPlayback& playback, std::array<float, 4> parentClip,
                                Geometry::Point<float> parentOrigin)
{
    if (!c.visible)
        return;
    const Geometry::Point<float> origin{parentOrigin.x + c.bounds.x, parentOrigin.y + c.bounds.y};
    // An unclipped component still obeys the clip of its parent; only its own bounds are ignored.
    const std::array<float, 4> clip =
        c.unclipped ? parentClip : intersectRect(parentClip, {origin.x, origin.y, c.bounds.width, c.bounds.height});
    // An empty clip skips the whole subtree, unclipped descendants included, because they would
    // inherit it.
    if (isEmpty(clip))
        return;
    playback.play(c.paintList, clip, origin);
    for (size_t i = 0; i < c.children.size(); ++i)
    {
        Component& child = *c.children[i];
        // A child with its own layer is not drawn here, because its content goes into that layer's
        // texture.
        if (!child.layer)
            drawSubtree(child, playback, clip, origin);
    }
    // Played after the children, so what paintOverChildren() recorded lies on top of them.
    playback.play(c.overlayList, clip, origin);
}
} // namespace kesp::UI
