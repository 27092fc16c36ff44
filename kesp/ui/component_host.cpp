#include "kesp/ui/component_host.h"

#include "kesp/core/message_loop.h"
#include "kesp/ui/gpu_component.h"
#include "kesp/ui/layer.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
namespace
{
constexpr uint16_t tabKeyCode = 48;
constexpr float tapDistance = 8;

int32_t modifierBits(const kesp::Graphics::ModifierKeys& keys)
{
    return (keys.shift ? 1 : 0) | (keys.control ? 2 : 0) | (keys.option ? 4 : 0) | (keys.command ? 8 : 0);
}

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
    setSampleCount(1);
    setInterceptsMouseClicks(true);
    focusOnMouseDown = true;
    setAcceptsFileDrops(true);
}

ComponentHost::~ComponentHost()
{
    if (root)
        root->attachedHost = nullptr;
    root = nullptr;
    alive.invalidate();
    displayLink.reset();
}

// ---- Tree ----

void ComponentHost::setRootComponent(Component* newRoot)
{
    if (root)
    {
        stopAnimatingSubtree(root);
        root->attachedHost = nullptr;
    }
    // References into a replaced tree would dangle once that tree is destroyed (it no longer reaches us).
    if (root != newRoot)
    {
        hovered = focused = dropTarget = nullptr;
        clearPress();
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
        fitted = {insets.left, insets.top, std::max(local.width - insets.left - insets.right, 0.0f),
                  std::max(local.height - insets.top - insets.bottom, 0.0f)};
    }
    root->setBounds(fitted);
}

void ComponentHost::backingScaleChanged()
{
    if (!root)
        return;
    refitRoot();
    requestRedraw();
}

void ComponentHost::forgetSubtree(Component* subtree)
{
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
    ++forgetCount;
}

void ComponentHost::clearPress()
{
    pressed = nullptr;
    interceptable = intercepted = pressTaken = false;
    pressTime = 0;
}

void ComponentHost::requestRedraw()
{
    frameWanted = true;
    repaint();
}

void ComponentHost::paint(kesp::Graphics::Context& context)
{
    // A repaint of the view shows the newest frame; a frame asked for since is drawn first.
    if (frameWanted && !context.isRenderingToImage())
    {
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
    return {event.position.x - root->bounds.x, event.position.y - root->bounds.y};
}

MouseEvent ComponentHost::eventFor(const Component* recipient, const kesp::Graphics::MouseEvent& event) const
{
    const auto p = rootPoint(event);
    const auto origin = recipient ? recipient->absoluteOrigin() : Geometry::Point<float>{};
    MouseEvent e;
    e.position = {p.x - origin.x, p.y - origin.y};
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
    focused = target;
    if (old)
        old->focusLost();
    if (focused)
    {
        setWantsKeyboardFocus(focused->wantsKeyboardFocus());
        grabKeyboardFocus();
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
        old->mouseOver = false;
        old->mouseExit(eventFor(old, event));
    }
    hovered = target;
    if (target)
    {
        target->mouseOver = true;
        target->mouseEnter(eventFor(target, event));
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
    interceptable = event.interceptable;
    intercepted = false;
    pressTime = event.timestamp;
    pressTaken = false;
    pressed = hit(p);
    if (interceptable)
    {
        if (!pressed)
            return;
        const uint64_t before = forgetCount;
        for (Component* c = pressed; c; c = c->parent)
        {
            if (c->interceptMouse(eventFor(c, event)))
            {
                // A callback that destroyed components leaves nothing safe to press.
                if (forgetCount != before && !(root && c->isWithin(root)))
                    break;
                pressed = c;
                intercepted = pressTaken = true;
                break;
            }
            if (forgetCount != before)
                break;
        }
    }
    if (!pressed)
        return;
    if (!interceptable)
        if (Component* target = nearestFocusable(pressed))
            changeFocus(target);
    if (!pressed)
        return;
    updateHover(pressed, event);
    if (pressed)
        pressed->mouseDown(eventFor(pressed, event));
}

void ComponentHost::mouseDrag(const kesp::Graphics::MouseEvent& event)
{
    lastMousePosition = rootPoint(event);
    if (interceptable && !intercepted && pressed)
    {
        if (pressed->claimMouse(eventFor(pressed, event)))
        {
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
                if (old)
                    old->mouseCancelled(eventFor(old, event));
                if (forgetCount != before && !(root && a->isWithin(root)))
                    break;
                intercepted = pressTaken = true;
                pressed = a;
                updateHover(nullptr, event);
                if (!pressed)
                    break;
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
    if (interceptable && !pressTaken &&
        std::hypot(p.x - mouseDownPosition.x, p.y - mouseDownPosition.y) <= tapDistance)
    {
        if (Component* target = nearestFocusable(pressed))
        {
            if (target != focused)
                changeFocus(target);
            else if (target->wantsKeyboardFocus())
                grabKeyboardFocus();
        }
    }
    if (pressed)
    {
        pressed->mouseUp(eventFor(pressed, event));
        if (pressed && clickCount == 2)
        {
            MouseEvent e = eventFor(pressed, event);
            e.clickCount = 2;
            pressed->mouseDoubleClick(e);
        }
    }
    clearPress();
    clickCount = 1;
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
    for (Component* c = hit(rootPoint(event)); c; c = c->parent)
        if (c->mouseMagnify(eventFor(c, event)))
            return;
}

// ---- Keys ----

void ComponentHost::keyDown(const kesp::Graphics::KeyEvent& event)
{
    if (!root)
    {
        keyHandled = false;
        return;
    }
    for (Component* c = focused ? focused : root; c; c = c->parent)
        if (c->keyPressed(event))
            return;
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
        const auto found = std::find(order.rbegin(), order.rend(), start);
        Component* next;
        if (found != order.rend())
        {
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
            next = reverse ? order.back() : order.front();
        }
        changeFocus(next);
        return;
    }
    keyHandled = false;
}

void ComponentHost::keyUp(const kesp::Graphics::KeyEvent& event)
{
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
        if (auto* target = dynamic_cast<FileDropTarget*>(c); target && target->wantsFiles(paths))
            candidate = c;
        Component* next = nullptr;
        for (auto i = c->children.size(); i-- > 0;)
        {
            Component* child = c->children[i];
            const Geometry::Point<float> local{p.x - child->bounds.x, p.y - child->bounds.y};
            if (child->visible && child->hitTest(local))
            {
                next = child;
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
    dragPaths = paths;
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
    if (dropTarget && dropTarget != target)
        if (auto* old = dynamic_cast<FileDropTarget*>(dropTarget))
            old->fileDragExit(dragPaths);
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
    if (std::find(animating.begin(), animating.end(), &component) != animating.end())
        return;
    animating.push_back(&component);
    if (!animationClockEnabled || displayLink)
        return;
    displayLink = std::make_unique<Threads::DisplayLink>([this](Threads::FrameTime time) { tickAnimation(time); },
                                                         getNativeHandle());
    displayLink->pacer->setTargetFps(std::max(animationFrameRate, 0));
}

void ComponentHost::tickAnimation(Threads::FrameTime time)
{
    inAnimationTick = true;
    // By index, re-reading the size: components may start animating during the walk.
    for (size_t i = 0; i < animating.size(); ++i)
    {
        Component* c = animating[i];
        if (c && !c->animationFrame(std::min(time.delta, 0.1)))
            if (i < animating.size() && animating[i] == c)
                animating[i] = nullptr;
    }
    inAnimationTick = false;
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
    if (!inAnimationTick)
        compactAnimating();
    retireAnimationClockWhenIdle();
}

void ComponentHost::retireAnimationClockWhenIdle()
{
    if (!animating.empty() || !displayLink || retirePending)
        return;
    retirePending = true;
    Threads::MessageLoop::post([weakHost = alive.getWeakPointer()] {
        ComponentHost* host = weakHost.get();
        if (!host)
            return;
        host->retirePending = false;
        if (host->animating.empty())
            host->displayLink.reset();
    });
}

// ---- Drawing ----

void ComponentHost::resized()
{
    const auto local = getLocalBounds();
    if (local.width <= 0 || local.height <= 0)
        return;
    refitRoot();
}

void ComponentHost::releaseGpuResources()
{
    resized();
    if (root)
    {
        root->markSubtreeDirty();
        root->markShapesDirty();
    }
    requestRedraw();
}

void ComponentHost::render(GPU::Frame& frame)
{
    GPU::RenderPassDescriptor clear;
    clear.clearColour = backgroundColour;
    clear.clear = true;
    auto pass = frame.beginDrawablePass(clear);
}
} // namespace kesp::UI
