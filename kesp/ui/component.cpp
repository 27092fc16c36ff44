/*
 * Keeps a tree of non-owning pointers consistent while components are added, removed, moved and
 * destroyed, and passes changes on for drawing. A repaint travels up the parent chain: it flags
 * the component and its ancestors, marks the layers on the way dirty, and asks the host, stored at
 * the root alone, for a frame. Marking and counting a subtree go down it through an explicit
 * stack. The destructor tells the host before leaving the parent, because the host is found by
 * climbing the parent links.
 */
#include "kesp/ui/component.h"

#include "kesp/ui/component_host.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"

#include <algorithm>

namespace kesp::UI
{
namespace
{
// Calls fn on every component of the subtree. An explicit stack: vector documents make deep trees.
template <typename Fn> void forEachInSubtree(Component& top, Fn&& fn)
{
    std::vector<Component*> stack{&top};
    while (!stack.empty())
    {
        Component* c = stack.back();
        stack.pop_back();
        fn(*c);
        // Read after fn has run, so fn must leave the component alive. Siblings come out last to
        // first, which does not matter to the marking and counting done here.
        for (Component* child : c->children)
            stack.push_back(child);
    }
}

void unhookLayer(Layer& layer)
{
    if (layer.content)
        layer.content->layer = nullptr;
    layer.content = nullptr;
    layer.dirty = true;
    layer.valid = false;
    if (layer.owner)
        layer.owner->repaint();
}
} // namespace

Component::Component() = default;

Component::~Component()
{
    // Goes first, while the links to parent, children and host still stand for whatever its
    // release runs.
    sharedState.reset();

    if (layer && layer->content)
        unhookLayer(*layer);
    layer = nullptr;

    if (ComponentHost* h = host())
        h->forgetSubtree(this);

    // Climbs to the nearest component with a drag operation, this one included, and deals with
    // that operation only.
    for (Component* c = this; c; c = c->parent)
    {
        DragOperation* operation = c->dragOperation;
        if (!operation)
            continue;
        if (operation->target && operation->target->component == this)
            operation->target = nullptr;
        if (operation->drag.source == this)
        {
            // Cleared before the record is copied, so the target's callback gets no pointer to the
            // component being destroyed.
            operation->drag.source = nullptr;
            if (operation->active)
            {
                if (DropTargetRecord* target = operation->target)
                {
                    DragRecord record = operation->drag;
                    const auto origin = target->component ? target->component->absoluteOrigin()
                                                          : Geometry::Point<float>{};
                    // The root's origin in the target's coordinates: a target at (40, 30) is told
                    // (-40, -30).
                    record.position = {-origin.x, -origin.y};
                    operation->target = nullptr;
                    if (target->callback)
                        target->callback(record);
                }
                if (operation->container)
                    operation->container->removeChild(&operation->dragImage);
                operation->active = false;
                operation->target = nullptr;
                operation->drag.payload.clear();
                operation->drag.details = {};
                operation->drag.position = {};
            }
        }
        break;
    }

    // Layers and shapes that outlive their owner must not reach back into it.
    for (Layer* l : layers)
        if (l->owner == this)
            l->owner = nullptr;
    for (PathShape* s : pathShapes)
        if (s->owner == this)
            s->owner = nullptr;

    for (Component* child : children)
        child->parent = nullptr;
    children.clear();

    // The parent link is kept up to here because removeChild ignores a component whose parent is
    // not the one asked.
    if (parent)
        parent->removeChild(this);
}

bool Component::hitTest(Geometry::Point<float> point)
{
    return Geometry::Rectangle{0, 0, bounds.width, bounds.height}.contains(point);
}

void Component::repaint()
{
    if (!needsRepaint)
    {
        needsRepaint = true;
        // Stops at the first ancestor already flagged and takes those above it as flagged too.
        for (Component* p = parent; p && !p->childNeedsRepaint; p = p->parent)
            p->childNeedsRepaint = true;
    }
    // Outside the test above, so a component already marked still renews the layer marks and the
    // request for a frame.
    markLayersDirty();
    if (ComponentHost* h = host())
        h->requestRedraw();
}

void Component::markLayersDirty()
{
    for (Component* c = this; c; c = c->parent)
        if (c->layer)
            c->layer->dirty = true;
}

void Component::setBounds(const Geometry::Rectangle& newBounds)
{
    const Geometry::Rectangle old = bounds;
    bounds = newBounds;
    // Written as "not equal" so that a NaN always counts as a change.
    if (!(old.width == newBounds.width) || !(old.height == newBounds.height))
    {
        // `bounds` already holds the new size here, so an override can lay out children from it.
        resized();
        repaint();
    }
    else if (!(old.x == newBounds.x) || !(old.y == newBounds.y))
    {
        // Going from (10, 10, 80, 24) to (20, 10, 80, 24) ends here and keeps the draw lists; a
        // width of 90 would take the branch above, and equal bounds do nothing.
        markLayersDirty();
        if (ComponentHost* h = host())
            h->requestRedraw();
    }
}

void Component::addChild(Component& child)
{
    // Also applies when the parent is this component: the child is taken out and appended again,
    // which puts it on top instead of listing it twice.
    if (child.parent)
        child.parent->removeChild(&child);
    children.push_back(&child);
    child.parent = this;
    repaint();
}

void Component::removeChild(Component* child)
{
    if (!child || child->parent != this)
        return;
    if (ComponentHost* h = host())
        h->stopAnimatingSubtree(child);
    // Both ends of the link are cut here, which leaves unhookLayer to invalidate the layer and
    // repaint its owner.
    if (Layer* l = child->layer)
    {
        child->layer = nullptr;
        l->content = nullptr;
        unhookLayer(*l);
    }
    child->parent = nullptr;
    // Backwards, so that erasing an entry does not shift those still to be checked.
    for (auto i = children.size(); i-- > 0;)
        if (children[i] == child)
            children.erase(children.begin() + std::ptrdiff_t(i));
    // Children have draw lists of their own: removing one only changes the composition.
    markLayersDirty();
    if (ComponentHost* h = host())
        h->requestRedraw();
}

Component* Component::hitTestTree(Component& component, Geometry::Point<float> point)
{
    // A component that misses the point hides its children from it too, even where they reach
    // outside its bounds.
    if (!component.visible || !component.hitTest(point))
        return nullptr;
    // From the last child, which is painted on top. The point moves into the child's coordinates:
    // (15, 15) over a child at (10, 10) becomes (5, 5).
    for (auto i = component.children.size(); i-- > 0;)
    {
        Component& child = *component.children[i];
        if (Component* found = hitTestTree(child, {point.x - child.bounds.x, point.y - child.bounds.y}))
            return found;
    }
    // Null lets the caller go on to the siblings underneath, so a component that does not
    // intercept clicks is transparent to them.
    return component.interceptsMouseClicks ? &component : nullptr;
}

void Component::collectFocusable(std::vector<Component*>& out)
{
    // Pre-order with an explicit stack: children are pushed last first.
    std::vector<Component*> stack{this};
    while (!stack.empty())
    {
        Component* c = stack.back();
        stack.pop_back();
        // Its children are never pushed, so hiding a component takes its whole subtree out of the
        // focus order.
        if (!c->visible)
            continue;
        if (c->focusable)
            out.push_back(c);
        for (auto i = c->children.size(); i-- > 0;)
            stack.push_back(c->children[i]);
    }
}

int32_t Component::countComponents() const
{
    int32_t count = 0;
    // The cast only satisfies the shared walker; the callback counts and changes nothing.
    forEachInSubtree(const_cast<Component&>(*this), [&](Component&) { ++count; });
    return count;
}

void Component::markSubtreeDirty()
{
    // Flags downwards only: unlike repaint(), it leaves ancestors and layers unmarked and requests
    // no frame.
    forEachInSubtree(*this, [](Component& c) {
        c.needsRepaint = true;
        c.childNeedsRepaint = true;
    });
}

void Component::markShapesDirty()
{
    forEachInSubtree(*this, [](Component& c) {
        for (PathShape* shape : c.pathShapes)
        {
            shape->dirty = true;
            shape->hasAllocation = false;
        }
    });
}

Component* Component::root()
{
    Component* c = this;
    while (c->parent)
        c = c->parent;
    return c;
}

ComponentHost* Component::host() const
{
    // Looked up anew on each call, so a subtree moved under another root finds that root's host at
    // once.
    const Component* c = this;
    while (c->parent)
        c = c->parent;
    return c->attachedHost;
}

Geometry::Point<float> Component::absoluteOrigin() const
{
    Geometry::Point<float> origin;
    // The root's own position is left out: with the root at (5, 5), a panel at (10, 20) and a
    // button in it at (3, 4), the button's origin is (13, 24).
    for (const Component* c = this; c->parent; c = c->parent)
    {
        origin.x += c->bounds.x;
        origin.y += c->bounds.y;
    }
    return origin;
}

bool Component::isWithin(const Component* ancestor) const
{
    // A null `ancestor` gives false, since the loop ends before it would compare null.
    for (const Component* c = this; c; c = c->parent)
        if (c == ancestor)
            return true;
    return false;
}
} // namespace kesp::UI
