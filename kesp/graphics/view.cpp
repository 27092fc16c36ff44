/*
 * Keeps a tree of views in step with their native counterparts and sends layout, input and
 * painting through it. Parents and children point at each other without ownership, so removal and
 * destruction clear the links on both sides, along with the hover and press pointers in the
 * ancestors. Mouse events arrive in the root's coordinates, are matched to a target by hit testing
 * and are shifted into that target's coordinates; key events start at one view and climb towards
 * the root. Painting runs from parent to children in list order, and hit testing goes through the
 * list backwards so that both agree on what is on top.
 */
#include "kesp/graphics/view.h"

#include "kesp/graphics/view_native.h"
#include "kesp/graphics/window.h"

#include <algorithm>
#include <limits>
#include <cairo.h>
#include <cmath>
#include <utility>

namespace kesp::Graphics
{
namespace
{
// The stand-in for the window's first responder when no toolkit runs.
View* focusedView = nullptr;

// Climbs from the view through its parents, so a view counts as part of its own subtree and a null
// view belongs to none.
bool isInSubtree(const View* view, const View* root)
{
    for (; view; view = view->getParent())
        if (view == root)
            return true;
    return false;
}
} // namespace

View::View() : native(std::make_shared<Native>(*this)) {}

// Detaches the view from its parent first, while the parent links are intact, so that
// removeChildView can clear the hover and press pointers that lead here. The children are not
// deleted, just left without a parent.
View::~View()
{
    if (parent)
        parent->removeChildView(*this);
    // The list is emptied before the walk, so nothing called from the loop finds the old children
    // in it.
    for (View* child : std::exchange(children, {}))
    {
        child->native->removeFromSuperview();
        child->parent = nullptr;
    }
    // The window may outlive its root; it must not keep pointing here.
    if (window && window->contentView == this)
        window->contentView = nullptr;
    if (focusedView == this)
        focusedView = nullptr;
    // The native object is shared and may outlast this view through another holder, so its pointer
    // back is cleared. Subviews still attached to it lose their link upwards for the same reason.
    native->cppView = nullptr;
    for (Native* subview : std::exchange(native->subviews, {}))
        subview->superview = nullptr;
    native->removeFromSuperview();
    native.reset();
}

// The default has no asynchronous content: it calls back with an empty image before returning.
void View::captureAsyncContent(float, std::function<void(Image)> done) { done(Image{}); }

// Takes a position in this view's own coordinates and returns the deepest view there. The right
// and bottom edges are outside: with a width of 40, x = 39.5 hits and x = 40 misses.
View* View::hitTest(Geometry::Point<float> position)
{
    const auto bounds = getBounds();
    // Written so that a NaN coordinate is outside.
    if (!(position.x >= 0 && position.x < bounds.width && position.y >= 0 && position.y < bounds.height))
        return nullptr;
    // Later children are painted over earlier ones, so the search starts with the last. A child's
    // bounds are relative to this view, hence the subtraction.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
    {
        View* child = *it;
        const auto origin = child->getBounds();
        if (View* hit = child->hitTest({position.x - origin.x, position.y - origin.y}))
            return hit;
    }
    // The flag concerns this view alone; its children have already had their chance, so a view
    // that lets clicks through can still hold some that take them.
    return interceptsMouseClicks ? this : nullptr;
}

void* View::getFocusableNativeHandle() { return getNativeHandle(); }

// Adding a child again changes nothing, not even its place in the order. A child of another view
// is taken out there first, so that it never stands in two lists.
void View::addChildView(View& child)
{
    if (std::find(children.begin(), children.end(), &child) != children.end())
        return;
    if (child.parent)
        child.parent->removeChildView(child);
    child.parent = this;
    children.push_back(&child);
    addNativeSubview(child);
}

void View::removeChildView(View& child)
{
    if (std::erase(children, &child) == 0)
        return;
    // Hover and press targets are kept by the view that dispatches the events, usually further up,
    // so each ancestor is checked too. A pointer to anything below the child has to go as well,
    // since that leaves the tree with it.
    for (View* view = this; view; view = view->parent)
    {
        if (isInSubtree(view->hoveredView, &child))
            view->hoveredView = nullptr;
        if (isInSubtree(view->mouseDownView, &child))
            view->mouseDownView = nullptr;
    }
    removeNativeSubview(child);
    if (child.parent == this)
        child.parent = nullptr;
}

void View::addNativeSubview(View& other) { native->addSubview(*other.native); }

void View::removeNativeSubview(View& other) { other.native->removeFromSuperview(); }

// Only the topmost view's window counts, so a detached subtree has none unless its top view was
// given one.
Window* View::getWindow() const
{
    const View* top = this;
    while (top->parent)
        top = top->parent;
    return top->window;
}

Geometry::Rectangle View::getBounds() const { return native ? native->frame : Geometry::Rectangle{}; }

void View::setBounds(const Geometry::Rectangle& bounds)
{
    // The view lays out at once, with or without a toolkit, so that its children are placed when this
    // returns; the toolkit's own layout pass then finds nothing changed.
    if (native->setFrame(bounds))
        layOutIfResized(*this, *native);
}

// Compares sizes alone, so moving a view from (0, 0, 40, 40) to (5, 5, 40, 40) does not call
// resized.
void layOutIfResized(View& view, View::Native& native)
{
    const Geometry::Point<float> size{native.frame.width, native.frame.height};
    if (size == native.laidOutSize)
        return;
    // Recorded before resized runs, so a call back into here with the same size returns at once
    // instead of recursing.
    native.laidOutSize = size;
    view.beginGeometryUpdate();
    view.resized();
    view.endGeometryUpdate();
}

Geometry::Rectangle View::getLocalBounds() const
{
    const auto bounds = getBounds();
    return {0, 0, bounds.width, bounds.height};
}

void View::repaint() { native->setNeedsDisplay(); }

// Gives NaN for both coordinates when the position is unknown, which hitTest treats as outside.
Geometry::Point<float> View::getMousePosition() const
{
    const float unknown = std::numeric_limits<float>::quiet_NaN();
    return nativeMousePosition(*native).value_or(Geometry::Point<float>{unknown, unknown});
}

void* View::getNativeHandle() const { return native ? native->widget : nullptr; }

View& View::setInterceptsMouseClicks(bool intercepts)
{
    interceptsMouseClicks = intercepts;
    return *this;
}

View& View::setWantsKeyboardFocus(bool wants)
{
    if (wants == wantsKeyboardFocus)
        return *this;
    wantsKeyboardFocus = wants;
    // A view that already has the focus grabs it again, after the new value is stored, so that the
    // grab runs with the changed flag in place.
    if (hasKeyboardFocus())
        grabKeyboardFocus();
    return *this;
}

View& View::setAcceptsFileDrops(bool accepts)
{
    acceptsFileDrops = accepts;
    setAcceptsDrops(*native, accepts);
    return *this;
}

void View::setMouseCursor(const MouseCursor& cursor)
{
    if (cursor == mouseCursor)
        return;
    mouseCursor = cursor;
    applyCursor(*this);
}

// Does nothing for a view outside a window. The pointer is set even when a toolkit is running, but
// hasKeyboardFocus consults it just when the native side has no answer.
void View::grabKeyboardFocus()
{
    if (!getWindow())
        return;
    focusedView = this;
    grabNativeFocus(*native);
}

bool View::hasKeyboardFocus() const
{
    if (const auto focused = nativeHasFocus(*native))
        return *focused;
    return focusedView == this && getWindow();
}

// The part of the parent's insets that still reaches into this view. With a top inset of 20, a
// child at y = 5 gets 15 and one at y = 30 gets 0. At the bottom the gap below the child counts:
// in a parent 100 high, a child at y = 10 with height 80 leaves 10, so an inset of 34 becomes 24.
SafeAreaInsets View::getSafeAreaInsets() const
{
    if (!parent)
        return safeAreaInsets;
    const SafeAreaInsets p = parent->getSafeAreaInsets();
    const auto b = getBounds();
    const auto pb = parent->getBounds();
    return {std::max(p.top - b.y, 0.0f), std::max(p.left - b.x, 0.0f),
            std::max(p.bottom - (pb.height - b.y - b.height), 0.0f),
            std::max(p.right - (pb.width - b.x - b.width), 0.0f)};
}

// Hands the target a copy of the event with both positions in its own coordinates. For a view at
// (12, 4) inside a child of the root at (20, 10), the point (35, 16) becomes (3, 2).
void View::deliver(View& target, const MouseEvent& event, int32_t type)
{
    MouseEvent local = event;
    // The type is passed separately because a single move can also produce an exit and an enter.
    local.type = type;
    // The root's own origin is its place in the window, not part of its coordinates.
    for (const View* view = &target; view->parent; view = view->parent)
    {
        const auto origin = view->getBounds();
        local.position.x -= origin.x;
        local.position.y -= origin.y;
        local.mouseDownPosition.x -= origin.x;
        local.mouseDownPosition.y -= origin.y;
    }
    switch (type)
    {
    case MouseEventType::down: target.mouseDown(local); break;
    case MouseEventType::up: target.mouseUp(local); break;
    case MouseEventType::drag: target.mouseDrag(local); break;
    case MouseEventType::move: target.mouseMove(local); break;
    case MouseEventType::enter: target.mouseEnter(local); break;
    case MouseEventType::exit: target.mouseExit(local); break;
    case MouseEventType::wheel: target.mouseWheel(local); break;
    case MouseEventType::magnify: target.mouseMagnify(local); break;
    default: break;
    }
}

void View::dispatchMouseEvent(const MouseEvent& event)
{
    if (window)
    {
        // A copy, so that a listener may remove itself while it is told.
        const auto listeners = window->getListeners();
        for (auto* listener : listeners)
            listener->mouseEvent(event);
    }
    const int32_t type = event.type;
    // The view that took the press gets the drags and the release wherever the pointer is, so no
    // hit test is made. Without a press they go to no view.
    if (type == MouseEventType::up || type == MouseEventType::drag)
    {
        if (mouseDownView)
            deliver(*mouseDownView, event, type);
        if (type == MouseEventType::up)
            mouseDownView = nullptr;
        return;
    }
    if (type == MouseEventType::exit)
    {
        if (View* hovered = std::exchange(hoveredView, nullptr))
            deliver(*hovered, event, MouseEventType::exit);
        return;
    }
    View* target = hitTest(event.position);
    switch (type)
    {
    case MouseEventType::move:
    case MouseEventType::enter:
        // The old view hears of the exit before the new one hears of the enter. Either may be
        // null, when the pointer comes from or goes to a place no view claims.
        if (target != hoveredView)
        {
            if (hoveredView)
                deliver(*hoveredView, event, MouseEventType::exit);
            if (target)
                deliver(*target, event, MouseEventType::enter);
            hoveredView = target;
        }
        if (type == MouseEventType::move && target)
            deliver(*target, event, MouseEventType::move);
        break;
    case MouseEventType::down:
        // Stored before the handlers run, so that a handler which removes the target also clears
        // this pointer through removeChildView.
        mouseDownView = target;
        if (target)
        {
            if (target->focusOnMouseDown)
                target->grabKeyboardFocus();
            deliver(*target, event, MouseEventType::down);
        }
        break;
    case MouseEventType::wheel:
    case MouseEventType::magnify:
        if (target)
            deliver(*target, event, type);
        break;
    default: break;
    }
}

// Offers the key to this view and then to each parent until one keeps it, and returns false if
// none does.
bool View::dispatchKeyEvent(const KeyEvent& event)
{
    if (Window* host = getWindow())
    {
        const auto listeners = host->getListeners();
        for (auto* listener : listeners)
            listener->keyEvent(event);
    }
    for (View* view = this; view;)
    {
        // Read before the handler runs, so the climb follows the tree as it was even if the
        // handler moves the view.
        View* next = view->parent;
        // Handled is the assumption; a handler has to clear the flag to pass the key on to the
        // parent.
        view->keyHandled = true;
        if (event.isUp == 0)
            view->keyDown(event);
        else
            view->keyUp(event);
        if (view->keyHandled)
            return true;
        view = next;
    }
    return false;
}

void View::paintSubtree(cairo_t* cr, float scale)
{
    {
        // The context lives in its own block so that it is finished with before cairo is used
        // directly again.
        CairoContext context(cr, true);
        paint(context);
    }
    // Lies over the view's own painting and under its children.
    drawImage(cr, snapshot(scale), getLocalBounds());
    for (View* child : children)
    {
        const auto bounds = child->getBounds();
        cairo_save(cr);
        cairo_translate(cr, bounds.x, bounds.y);
        // The current path is not part of what cairo_save keeps, so a path left over by a painter
        // would otherwise be added to the clip.
        cairo_new_path(cr);
        cairo_rectangle(cr, 0, 0, bounds.width, bounds.height);
        cairo_clip(cr);
        child->paintSubtree(cr, scale);
        // Undoes the child's offset and clip, so the next sibling starts from this view's
        // coordinates.
        cairo_restore(cr);
    }
}

Image View::renderToImage(float scale)
{
    // Also catches NaN, which compares false with everything.
    if (!(scale > 0))
        scale = 1;
    const auto bounds = getLocalBounds();
    // Sizes are rounded to whole pixels: 48 by 32 at scale 2 gives 96 by 64. A side that rounds to
    // 0 or exceeds the limit yields an empty image.
    const long width = std::lround(bounds.width * scale);
    const long height = std::lround(bounds.height * scale);
    if (width < 1 || height < 1 || width > Image::maximumPixels || height > Image::maximumPixels)
        return {};
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    {
        // Cairo returns a surface object even on failure, and it has to be released too.
        cairo_surface_destroy(surface);
        return {};
    }
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    paintSubtree(cr, scale);
    // The drawing context is released before the pixels are read from the surface.
    cairo_destroy(cr);
    std::string ignored;
    Image image = imageFromCairoSurface(surface, ignored);
    cairo_surface_destroy(surface);
    return image;
}
} // namespace kesp::Graphics
