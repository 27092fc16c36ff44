/*
 * Implements the GTK container widget that stands behind a View, with a GdkWindow of its own. GTK
 * calls the handlers that classInit puts in the class table; pointer events are sent to the
 * outermost native view, while keys, drags and painting go to the widget's own view.
 * NativeViewState links widget and view, and View::Native fills the links on creation and clears
 * them before it releases the widget, so handlers must expect a null view. Geometry runs the other
 * way: setFrame stores a frame and queues a resize, and the parent's sizeAllocate later applies
 * it.
 */
#include "kesp/core/gtk/toolkit.h"
#include "kesp/graphics/gobject_linux.h"
#include "kesp/graphics/input_linux.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view_native.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

namespace kesp::Graphics
{
namespace
{
// GObject allocates instances as zeroed memory and runs no C++ constructors, so C++ members belong
// in NativeViewState. The parent struct must stay first for GTK's casts to hold.
struct KespNativeView
{
    GtkContainer parent;
};

struct KespNativeViewClass
{
    GtkContainerClass parentClass;
};

// Set in classInit; draw needs it to hand on to GtkContainer, which draws the children.
GtkContainerClass* parentClass = nullptr;

// The per-widget record, kept as qdata so that it is deleted with the widget.
struct NativeViewState
{
    // Null until View::Native's constructor sets it and again after its destructor, as the widget
    // may outlive its view.
    View* cppView = nullptr;
    // The view's record, whose frame places this widget; cleared with cppView.
    View::Native* record = nullptr;
    // Plain pointers in the order of adding; the reference to a child is the one
    // gtk_widget_set_parent takes.
    std::vector<GtkWidget*> children;
    // Root coordinates: the last press (for mouseDownPosition) and the last pointer event (for deltas).
    Geometry::Point<double> mouseDownScreenPosition{0, 0};
    // Unset until the first pointer event, which has no earlier position to take a delta from.
    std::optional<Geometry::Point<double>> lastPointer;
    // Click counting from plain presses.
    unsigned lastButton = 0;
    uint32_t lastPressTime = 0;
    Geometry::Point<double> lastPressPosition{0, 0};
    // Zero means no press yet, so the first press cannot continue a series.
    int32_t clickCount = 0;
    ScrollPhaseTracker scrollPhase;
    // The scale at the previous pinch event, relative to the start of the gesture.
    double pinchScale = 1;
    std::set<uint16_t> keysDown;
    // A file drag over the view: its paths once known, whether the view was told it entered, and a drop
    // waiting for its data.
    std::vector<std::string> dragPaths;
    // Requested is set when the data is asked for and known when it has arrived; between the two,
    // further motions must not ask again.
    bool dragDataKnown = false;
    bool dragDataRequested = false;
    bool dragEntered = false;
    bool dropping = false;
    Geometry::Point<float> dropPosition;
    // Id of the queued source that will report a held-back leave, or 0 when there is none.
    guint pendingLeave = 0;
};

GQuark stateQuark()
{
    static const GQuark quark = g_quark_from_static_string("kesp-native-view-state");
    return quark;
}

// Null for a widget without this record, which is how sizeAllocate tells native children from
// other widgets.
NativeViewState* stateOf(GtkWidget* widget)
{
    return static_cast<NativeViewState*>(g_object_get_qdata(G_OBJECT(widget), stateQuark()));
}

View* viewOf(GtkWidget* widget)
{
    auto* state = stateOf(widget);
    return state ? state->cppView : nullptr;
}

// Pointer events go to the root of the tree: the outermost native view among the widget's ancestors.
GtkWidget* outermostNativeView(GtkWidget* widget)
{
    // The walk does not stop at a foreign widget: with a native view inside a plain box inside
    // another native view, the outer one is found. A view without native ancestors is its own
    // root.
    GtkWidget* outermost = widget;
    for (GtkWidget* up = gtk_widget_get_parent(widget); up; up = gtk_widget_get_parent(up))
        if (isNativeView(up))
            outermost = up;
    return outermost;
}

// Subtracts the window's origin on the screen: with the origin at (200, 100), root (230, 140)
// becomes (30, 40). Without a window the root coordinates pass through unchanged.
Geometry::Point<float> toLocal(GtkWidget* widget, Geometry::Point<double> root)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    int x = 0, y = 0;
    if (window)
        gdk_window_get_origin(window, &x, &y);
    return {float(root.x - x), float(root.y - y)};
}

void dispatchTo(GtkWidget* outermost, const MouseEvent& event)
{
    if (View* root = viewOf(outermost))
        root->dispatchMouseEvent(event);
}

// Fills the shared fields and moves the state forward, so it must run once per event; a second
// call would find a delta of zero. Deltas come from root coordinates, which stay right when the
// view itself moves: from (100, 100) to (104, 97) gives (4, -3).
MouseEvent pointerEvent(GtkWidget* outermost, NativeViewState& state, const GdkEvent* event, int32_t type)
{
    double rootX = 0, rootY = 0;
    gdk_event_get_root_coords(event, &rootX, &rootY);
    const Geometry::Point<double> root{rootX, rootY};
    GdkModifierType modifiers{};
    gdk_event_get_state(event, &modifiers);
    MouseEvent mouse;
    mouse.type = type;
    mouse.position = toLocal(outermost, root);
    mouse.modifiers = modifiersFromGdkState(modifiers);
    // GDK counts milliseconds; 2500 becomes 2.5 seconds.
    mouse.timestamp = double(gdk_event_get_time(event)) / 1000.0;
    if (state.lastPointer)
        mouse.delta = {float(root.x - state.lastPointer->x), float(root.y - state.lastPointer->y)};
    mouse.rawDelta = mouse.delta;
    state.lastPointer = root;
    if (type == MouseEventType::down)
        state.mouseDownScreenPosition = root;
    // Converted with the window's present origin, after a new press has been stored, so a down
    // event reports its own position here.
    mouse.mouseDownPosition = toLocal(outermost, state.mouseDownScreenPosition);
    return mouse;
}

// Compares each press with the one before it, not with the first of the series. With a limit of
// 400 ms, presses of one button on one spot at 1000, 1300 and 1900 ms count 1, 2 and 1.
int32_t countClick(NativeViewState& state, const GdkEventButton* event)
{
    int doubleClickTime = 400;
    int doubleClickDistance = 5;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickTime,
                 "gtk-double-click-distance", &doubleClickDistance, nullptr);
    // The unsigned subtraction stays right when the millisecond clock wraps: from 4294967196 to
    // 100 is 200. Distance is tested on each axis by itself.
    const bool follows = state.clickCount > 0 && event->button == state.lastButton &&
                         event->time - state.lastPressTime <= uint32_t(doubleClickTime) &&
                         std::abs(event->x_root - state.lastPressPosition.x) <= doubleClickDistance &&
                         std::abs(event->y_root - state.lastPressPosition.y) <= doubleClickDistance;
    state.clickCount = follows ? state.clickCount + 1 : 1;
    state.lastButton = event->button;
    state.lastPressTime = event->time;
    state.lastPressPosition = {event->x_root, event->y_root};
    return state.clickCount;
}

gboolean buttonEvent(GtkWidget* widget, GdkEventButton* event)
{
    // GDK repeats the second and third press as 2BUTTON/3BUTTON events; clicks are counted from the
    // plain presses instead.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE)
        return TRUE;
    GtkWidget* outermost = outermostNativeView(widget);
    auto* state = stateOf(outermost);
    if (!state || !state->cppView)
        return TRUE;
    const bool press = event->type == GDK_BUTTON_PRESS;
    // The pressed view takes the focus although the root gets the event, and it does so before the
    // dispatch, so the view's handler can still move the focus elsewhere.
    if (press && gtk_widget_get_can_focus(widget) && !gtk_widget_has_focus(widget) && viewOf(widget))
        gtk_widget_grab_focus(widget);
    // A release repeats the count of its press; the minimum of 1 covers a release whose press was
    // not seen here.
    const int32_t clicks = press ? countClick(*state, event) : std::max(state->clickCount, 1);
    auto mouse = pointerEvent(outermost, *state, reinterpret_cast<GdkEvent*>(event),
                              press ? MouseEventType::down : MouseEventType::up);
    mouse.button = mouseButtonFromGdk(event->button);
    mouse.clickCount = clicks;
    double pressure = 1;
    if (gdk_event_get_axis(reinterpret_cast<GdkEvent*>(event), GDK_AXIS_PRESSURE, &pressure))
        mouse.pressure = float(pressure);
    dispatchTo(outermost, mouse);
    // TRUE ends the propagation; otherwise a native parent's handler would send the same event to
    // the same root again.
    return TRUE;
}

// GDK numbers the middle button 2 and the right one 3, so those two change places here. With
// several held, left wins over right and right over middle.
int32_t heldButton(unsigned state)
{
    if (state & GDK_BUTTON1_MASK)
        return 0;
    if (state & GDK_BUTTON3_MASK)
        return 1;
    if (state & GDK_BUTTON2_MASK)
        return 2;
    return 3;
}

gboolean motionEvent(GtkWidget* widget, GdkEventMotion* event)
{
    GtkWidget* outermost = outermostNativeView(widget);
    auto* state = stateOf(outermost);
    if (!state || !state->cppView)
        return TRUE;
    constexpr unsigned buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK |
                                 GDK_BUTTON5_MASK;
    const bool dragging = (event->state & buttons) != 0;
    auto mouse = pointerEvent(outermost, *state, reinterpret_cast<GdkEvent*>(event),
                              dragging ? MouseEventType::drag : MouseEventType::move);
    mouse.button = dragging ? heldButton(event->state) : 0;
    dispatchTo(outermost, mouse);
    // Asks for the next motion when this one came as a hint, and does so after the dispatch, so
    // motions come no faster than they are handled.
    gdk_event_request_motions(event);
    return TRUE;
}

gboolean crossingEvent(GtkWidget* widget, GdkEventCrossing* event)
{
    // Moving into or out of a child's own window is no crossing of the tree; only the outermost view
    // reports entering and leaving.
    if (event->detail == GDK_NOTIFY_INFERIOR || outermostNativeView(widget) != widget)
        return TRUE;
    auto* state = stateOf(widget);
    if (!state || !state->cppView)
        return TRUE;
    const bool enter = event->type == GDK_ENTER_NOTIFY;
    auto mouse = pointerEvent(widget, *state, reinterpret_cast<GdkEvent*>(event),
                              enter ? MouseEventType::enter : MouseEventType::exit);
    dispatchTo(widget, mouse);
    return TRUE;
}

// Wheel and magnify events: at the pointer, as the fourth button, with no press position of their own.
MouseEvent gestureEvent(GtkWidget* outermost, NativeViewState& state, const GdkEvent* event, int32_t type)
{
    // This also stores the pointer position, so the next move measures from here. The pointer
    // delta it fills in is not a scroll or pinch amount, and the callers replace it.
    auto mouse = pointerEvent(outermost, state, event, type);
    mouse.mouseDownPosition = mouse.position;
    mouse.button = 3;
    return mouse;
}

gboolean scrollEvent(GtkWidget* widget, GdkEventScroll* event)
{
    GtkWidget* outermost = outermostNativeView(widget);
    auto* state = stateOf(outermost);
    if (!state || !state->cppView)
        return TRUE;
    auto mouse = gestureEvent(outermost, *state, reinterpret_cast<GdkEvent*>(event), MouseEventType::wheel);
    switch (event->direction)
    {
    case GDK_SCROLL_SMOOTH:
    {
        mouse.delta = scrollDeltaFromGdk(event->delta_x, event->delta_y);
        GdkDevice* device = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(event));
        // The source device is the physical one; the event's own device may be the master pointer,
        // which cannot tell a touchpad from a wheel.
        mouse.hasPreciseDeltas = device && gdk_device_get_source(device) == GDK_SOURCE_TOUCHPAD;
        // The tracker remembers the previous event, so it is asked once per smooth event, stop
        // events included.
        mouse.phase = state->scrollPhase.next(gdk_event_is_scroll_stop_event(reinterpret_cast<GdkEvent*>(event)));
        break;
    }
    // Wheel notches count one unit each, positive for up and left.
    case GDK_SCROLL_UP: mouse.delta = {0, 1}; break;
    case GDK_SCROLL_DOWN: mouse.delta = {0, -1}; break;
    case GDK_SCROLL_LEFT: mouse.delta = {1, 0}; break;
    case GDK_SCROLL_RIGHT: mouse.delta = {-1, 0}; break;
    }
    mouse.rawDelta = mouse.delta;
    dispatchTo(outermost, mouse);
    return TRUE;
}

gboolean pinchEvent(GtkWidget* widget, GdkEventTouchpadPinch* event)
{
    GtkWidget* outermost = outermostNativeView(widget);
    auto* state = stateOf(outermost);
    if (!state || !state->cppView)
        return TRUE;
    auto mouse = gestureEvent(outermost, *state, reinterpret_cast<GdkEvent*>(event), MouseEventType::magnify);
    mouse.delta = mouse.rawDelta = {0, 0};
    double step = 0;
    switch (event->phase)
    {
    case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
        mouse.phase = GesturePhase::began;
        state->pinchScale = 1;
        break;
    case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE: mouse.phase = GesturePhase::changed; break;
    // A cancelled gesture ends here as well as a completed one.
    default: mouse.phase = GesturePhase::ended; break;
    }
    // GDK reports the scale since the gesture began; the view wants this step's.
    if (event->scale > 0 && state->pinchScale > 0)
        step = event->scale / state->pinchScale - 1.0;
    // Kept for the next step: scales of 1.2 and then 1.5 give steps of 0.2 and 0.25, as 1.5 / 1.2
    // is 1.25. A scale of zero leaves the step at 0 both now and on the next event, which avoids a
    // division by zero.
    state->pinchScale = event->scale;
    mouse.magnification = magnificationFromStep(step);
    dispatchTo(outermost, mouse);
    return TRUE;
}

// Keys go to the focused widget's own view, not to the root. A press whose keycode is already in
// keysDown is a repeat: press, press, release, press gives false, true and, for the last press,
// false.
gboolean keyEvent(GtkWidget* widget, GdkEventKey* event)
{
    auto* state = stateOf(widget);
    if (!state || !state->cppView)
        return FALSE;
    const bool up = event->type == GDK_KEY_RELEASE;
    KeyEvent key = makeKeyEvent(event, up);
    // X repeats a held key as further presses only.
    if (up)
        state->keysDown.erase(event->hardware_keycode);
    else
        key.isRepeat = !state->keysDown.insert(event->hardware_keycode).second;
    state->cppView->dispatchKeyEvent(key);
    // Unhandled keys stop here too: the window's shortcuts have already had their turn.
    return TRUE;
}

// The release of a held key now goes to another widget; a code left in the set would make its next
// press look like a repeat.
gboolean focusOut(GtkWidget* widget, GdkEventFocus*)
{
    if (auto* state = stateOf(widget))
        state->keysDown.clear();
    return FALSE;
}

gboolean draw(GtkWidget* widget, cairo_t* cr)
{
    // The view paints first and GtkContainer draws the children afterwards, so they end up on top.
    // Without a view the children are still drawn.
    if (View* view = viewOf(widget))
    {
        CairoContext context(cr, false);
        view->paint(context);
    }
    return GTK_WIDGET_CLASS(parentClass)->draw(widget, cr);
}

// A widget that has its own window must create it here, as GTK's default realize serves only
// widgets without one.
void realize(GtkWidget* widget)
{
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_CHILD;
    attributes.x = allocation.x;
    attributes.y = allocation.y;
    attributes.width = allocation.width;
    attributes.height = allocation.height;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.visual = gtk_widget_get_visual(widget);
    // The window reports just the kinds of event named here, so a handler for a new kind needs its
    // mask as well.
    attributes.event_mask = gtk_widget_get_events(widget) | GDK_EXPOSURE_MASK | GDK_BUTTON_PRESS_MASK |
                            GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                            GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                            GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK | GDK_TOUCHPAD_GESTURE_MASK;
    // The flags tell GDK which optional attributes to read; without them it would ignore the
    // position and the visual.
    GdkWindow* window = gdk_window_new(gtk_widget_get_parent_window(widget), &attributes,
                                       GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
    gtk_widget_register_window(widget, window);
    gtk_widget_set_window(widget, window);
    gtk_widget_set_realized(widget, TRUE);
    // A cursor set before now had no window to go to. This comes after set_realized because
    // getNativeWindow returns null until then.
    if (View* view = viewOf(widget))
        applyCursor(*view);
}

void sizeAllocate(GtkWidget* widget, GtkAllocation* allocation)
{
    gtk_widget_set_allocation(widget, allocation);
    // Before realize there is no window to move; realize reads the stored allocation when it makes
    // one.
    if (gtk_widget_get_realized(widget))
        gdk_window_move_resize(gtk_widget_get_window(widget), allocation->x, allocation->y, allocation->width,
                               allocation->height);
    auto* state = stateOf(widget);
    if (!state)
        return;
    // A root's frame is whatever its host (the window) gives it; children keep the frames their views set.
    GtkWidget* host = gtk_widget_get_parent(widget);
    if (state->record && host && !isNativeView(host))
        state->record->frame = {0, 0, float(allocation->width), float(allocation->height)};
    // The view places its children for its new size first, so they are allocated their new frames now:
    // a resize queued from inside this allocation would not be carried out.
    if (state->cppView && state->record)
        layOutIfResized(*state->cppView, *state->record);
    // A copy, as allocating a child can run its view's layout, which may add or remove widgets
    // here.
    const auto children = state->children;
    for (GtkWidget* child : children)
    {
        if (!gtk_widget_get_visible(child))
            continue;
        // GTK warns about an allocation whose size was never asked for; the answer itself is not
        // used.
        GtkRequisition ignored;
        gtk_widget_get_preferred_size(child, &ignored, nullptr);
        // A child without a native record fills the whole view.
        GtkAllocation place{0, 0, allocation->width, allocation->height};
        if (auto* childState = stateOf(child); childState && childState->record)
        {
            // Position and size are rounded separately and sizes are at least 1, as a GdkWindow
            // cannot be empty: (10.5, 3.2, 99.6, 0.2) becomes (11, 3, 100, 1).
            const auto& frame = childState->record->frame;
            place = {int(std::lround(frame.x)), int(std::lround(frame.y)), std::max(1, int(std::lround(frame.width))),
                     std::max(1, int(std::lround(frame.height)))};
        }
        gtk_widget_size_allocate(child, &place);
    }
}

// The frame is only the natural size; a minimum of 0 lets the host make the view smaller than
// that.
void preferredWidth(GtkWidget* widget, int* minimum, int* natural)
{
    auto* state = stateOf(widget);
    *minimum = 0;
    *natural = state && state->record ? std::max(0, int(std::lround(state->record->frame.width))) : 0;
}

void preferredHeight(GtkWidget* widget, int* minimum, int* natural)
{
    auto* state = stateOf(widget);
    *minimum = 0;
    *natural = state && state->record ? std::max(0, int(std::lround(state->record->frame.height))) : 0;
}

void add(GtkContainer* container, GtkWidget* child)
{
    auto* state = stateOf(GTK_WIDGET(container));
    if (!state)
        return;
    state->children.push_back(child);
    gtk_widget_set_parent(child, GTK_WIDGET(container));
}

void remove(GtkContainer* container, GtkWidget* child)
{
    auto* state = stateOf(GTK_WIDGET(container));
    if (!state || std::erase(state->children, child) == 0)
        return;
    // Read first, as unparenting may drop the last reference to the child. A hidden child took no
    // space, so removing it needs no new layout.
    const bool wasVisible = gtk_widget_get_visible(child);
    gtk_widget_unparent(child);
    if (wasVisible)
        gtk_widget_queue_resize(GTK_WIDGET(container));
}

void forall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data)
{
    auto* state = stateOf(GTK_WIDGET(container));
    if (!state)
        return;
    // A copy: the callback may remove the child (destroy does).
    const auto children = state->children;
    for (GtkWidget* child : children)
        callback(child, data);
}

// Drags: GTK sends drag-leave just before drag-drop, so the leave is held back one turn and dropped when
// a drop follows.
void resetDrag(NativeViewState& state)
{
    // Returns the drag to its starting state and cancels a queued leave, so the next drag asks for
    // its data anew. dropPosition may stay, as motion and drop write it before it is read.
    if (state.pendingLeave)
        g_source_remove(state.pendingLeave);
    state.pendingLeave = 0;
    state.dragPaths.clear();
    state.dragDataKnown = state.dragDataRequested = state.dragEntered = state.dropping = false;
}

void finishLeave(NativeViewState& state)
{
    const bool entered = state.dragEntered;
    // Zeroed before resetDrag so that it does not remove the source: when the idle callback calls
    // this, that source is running and ends itself. The view is told last, when the state is
    // already reset.
    state.pendingLeave = 0;
    resetDrag(state);
    if (entered && state.cppView)
        state.cppView->fileDragExit();
}

// The first call of a drag reports entering and later ones moving; both answer whether the view
// accepts. dragPaths must be filled before the first call.
bool tellDragPosition(NativeViewState& state, Geometry::Point<float> position)
{
    if (!state.cppView)
        return false;
    if (!std::exchange(state.dragEntered, true))
        return state.cppView->fileDragEnter(state.dragPaths, position);
    return state.cppView->fileDragMove(state.dragPaths, position);
}

GdkAtom uriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

gboolean dragMotion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time)
{
    auto* state = stateOf(widget);
    if (!state)
        return FALSE;
    // A motion while a leave is pending means the drag left and came back: the view gets its exit
    // now, and a fresh enter once the data has been fetched again.
    if (state->pendingLeave)
        finishLeave(*state);
    state->dropPosition = {float(x), float(y)};
    if (!state->dragDataKnown)
    {
        // The first motion gets no status here; dragDataReceived sends it when the paths arrive,
        // for the latest position.
        if (!std::exchange(state->dragDataRequested, true))
            gtk_drag_get_data(widget, context, uriListAtom(), time);
        return TRUE;
    }
    const bool accepted = tellDragPosition(*state, state->dropPosition);
    gdk_drag_status(context, accepted ? GDK_ACTION_COPY : GdkDragAction(0), time);
    return TRUE;
}

void dragLeave(GtkWidget* widget, GdkDragContext*, guint)
{
    auto* state = stateOf(widget);
    if (!state || state->pendingLeave)
        return;
    // The source holds a reference to the widget and releases it whether it runs or is removed, so
    // the callback never sees a freed widget.
    state->pendingLeave = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto* later = stateOf(GTK_WIDGET(data)))
                if (later->pendingLeave && !later->dropping)
                    finishLeave(*later);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
}

// Paths and view are copied out because resetDrag clears the state. The source is told the drag is
// finished before the view runs, so a slow handler does not keep it waiting.
void deliverDrop(NativeViewState& state, GdkDragContext* context, guint time)
{
    const auto paths = state.dragPaths;
    const auto position = state.dropPosition;
    View* view = state.cppView;
    resetDrag(state);
    gtk_drag_finish(context, view != nullptr, FALSE, time);
    if (view)
        view->filesDropped(paths, position);
}

gboolean dragDrop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time)
{
    auto* state = stateOf(widget);
    if (!state)
        return FALSE;
    // The drop replaces the leave, so the view gets filesDropped without a fileDragExit before it.
    if (state->pendingLeave)
        g_source_remove(std::exchange(state->pendingLeave, 0));
    // Set before the data is asked for, as dragDataReceived reads it to tell a drop from a hover.
    state->dropping = true;
    state->dropPosition = {float(x), float(y)};
    if (state->dragDataKnown)
        deliverDrop(*state, context, time);
    else
        gtk_drag_get_data(widget, context, uriListAtom(), time);
    return TRUE;
}

void dragDataReceived(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* data, guint,
                      guint time)
{
    auto* state = stateOf(widget);
    if (!state)
        return;
    const guchar* bytes = gtk_selection_data_get_data(data);
    const int length = gtk_selection_data_get_length(data);
    state->dragPaths = bytes && length > 0 ? readDroppedFilePaths(std::string(reinterpret_cast<const char*>(bytes),
                                                                              size_t(length)))
                                           : std::vector<std::string>{};
    // Set even when no paths could be read: an empty list is an answer too, and asking again would
    // not help.
    state->dragDataKnown = true;
    if (state->dropping)
    {
        deliverDrop(*state, context, time);
        return;
    }
    const bool accepted = tellDragPosition(*state, state->dropPosition);
    gdk_drag_status(context, accepted ? GDK_ACTION_COPY : GdkDragAction(0), time);
}

void classInit(gpointer klass, gpointer)
{
    parentClass = GTK_CONTAINER_CLASS(g_type_class_peek_parent(klass));
    auto* widgetClass = GTK_WIDGET_CLASS(klass);
    widgetClass->realize = realize;
    widgetClass->size_allocate = sizeAllocate;
    widgetClass->get_preferred_width = preferredWidth;
    widgetClass->get_preferred_height = preferredHeight;
    widgetClass->draw = draw;
    widgetClass->button_press_event = buttonEvent;
    widgetClass->button_release_event = buttonEvent;
    widgetClass->motion_notify_event = motionEvent;
    widgetClass->enter_notify_event = crossingEvent;
    widgetClass->leave_notify_event = crossingEvent;
    widgetClass->scroll_event = scrollEvent;
    widgetClass->key_press_event = keyEvent;
    widgetClass->key_release_event = keyEvent;
    widgetClass->focus_out_event = focusOut;
    widgetClass->drag_motion = dragMotion;
    widgetClass->drag_leave = dragLeave;
    widgetClass->drag_drop = dragDrop;
    widgetClass->drag_data_received = dragDataReceived;
    // The touchpad-pinch slot is reached through the generic event signal.
    widgetClass->event = [](GtkWidget* widget, GdkEvent* event) -> gboolean {
        if (event->type == GDK_TOUCHPAD_PINCH)
            return pinchEvent(widget, &event->touchpad_pinch);
        // FALSE lets GTK go on to the handlers for the particular event type; TRUE would keep
        // buttons and keys from reaching theirs.
        return FALSE;
    };
    auto* containerClass = GTK_CONTAINER_CLASS(klass);
    containerClass->add = add;
    containerClass->remove = remove;
    containerClass->forall = forall;
}

void instanceInit(GTypeInstance* instance, gpointer)
{
    GtkWidget* widget = GTK_WIDGET(instance);
    // Goes together with realize, which creates the window promised here.
    gtk_widget_set_has_window(widget, TRUE);
    gtk_widget_set_can_focus(widget, TRUE);
    // The state's destructor is the widget's last step, after GTK has let go of it.
    g_object_set_qdata_full(G_OBJECT(widget), stateQuark(), new NativeViewState,
                            [](gpointer state) { delete static_cast<NativeViewState*>(state); });
}

// Returns a borrowed cursor: the image part keeps the custom ones and the display the named ones,
// so the caller must not release it.
GdkCursor* cursorFor(const MouseCursor& cursor, GdkDisplay* display)
{
    if (const auto& part = cursor.getImagePart(); part && part->image.isValid())
    {
        if (!part->platformCursor)
        {
            cairo_surface_t* surface = cairoSurfaceFromImage(part->image);
            const double scale = part->scale > 0 ? part->scale : 1;
            // The device scale turns image pixels into logical units: at scale 2 a 64-pixel image
            // shows 32 units wide, and a hot spot at pixel 20 lies at 10.
            cairo_surface_set_device_scale(surface, scale, scale);
            GdkCursor* made = gdk_cursor_new_from_surface(display, surface, part->hotSpot.x / scale,
                                                          part->hotSpot.y / scale);
            cairo_surface_destroy(surface);
            // A shared_ptr runs its deleter for a null pointer too, hence the test.
            part->platformCursor = std::shared_ptr<void>(made, [](void* c) {
                if (c)
                    g_object_unref(c);
            });
        }
        return static_cast<GdkCursor*>(part->platformCursor.get());
    }
    // The position in this table is the cursor's kind, so the order must follow those numbers; a
    // kind outside it gets the default arrow.
    static const char* const names[] = {"default", "text", "pointer", "ew-resize", "ns-resize", "crosshair"};
    const int32_t kind = cursor.getKind();
    const char* name = kind >= 0 && kind < int32_t(std::size(names)) ? names[kind] : names[0];
    // The display keeps named cursors; the reference returned here is dropped at once.
    GdkCursor* named = gdk_cursor_new_from_name(display, name);
    if (named)
        g_object_unref(named);
    return named;
}
} // namespace

GType nativeViewGetType()
{
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(KespNativeViewClass);
        info.class_init = classInit;
        info.instance_size = sizeof(KespNativeView);
        info.instance_init = instanceInit;
        return registerTypeUnderFreeName(GTK_TYPE_CONTAINER, "KespNativeView", info);
    }();
    return type;
}

bool isNativeView(GtkWidget* widget) { return widget && G_TYPE_CHECK_INSTANCE_TYPE(widget, nativeViewGetType()); }

View* viewForNativeView(GtkWidget* widget) { return isNativeView(widget) ? viewOf(widget) : nullptr; }

GdkWindow* getNativeWindow(const View& view)
{
    auto* widget = static_cast<GtkWidget*>(view.getNativeHandle());
    return widget && gtk_widget_get_realized(widget) ? gtk_widget_get_window(widget) : nullptr;
}

// Entries that are not local file URIs are skipped, so the result may be shorter than the list, or
// empty. Escapes are decoded: %20 becomes a space.
std::vector<std::string> readDroppedFilePaths(const std::string& uriList)
{
    std::vector<std::string> paths;
    gchar** uris = g_uri_list_extract_uris(uriList.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri)
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr))
        {
            paths.emplace_back(path);
            g_free(path);
        }
    g_strfreev(uris);
    return paths;
}

// Type names are shared by the whole process, and registering a taken one fails. If KespNativeView
// and KespNativeView_1 exist, the result is KespNativeView_2.
std::string freeTypeName(const char* name)
{
    std::string candidate = name;
    for (int counter = 1; g_type_from_name(candidate.c_str()) != 0; ++counter)
        candidate = std::string(name) + "_" + std::to_string(counter);
    return candidate;
}

GType registerTypeUnderFreeName(GType parent, const char* name, const GTypeInfo& info, GTypeFlags flags)
{
    return g_type_register_static(parent, freeTypeName(name).c_str(), &info, flags);
}

View::Native::Native(View& owner) : cppView(&owner)
{
    // A view made before the first window still gets its widget.
    if (!Apps::native::ensureToolkit())
        return;
    // Sinking the floating reference makes this record an owner, so the widget survives being
    // taken out of a container.
    widget = GTK_WIDGET(g_object_ref_sink(g_object_new(nativeViewGetType(), nullptr)));
    auto* state = stateOf(widget);
    state->cppView = &owner;
    state->record = this;
    gtk_widget_show(widget);
}

View::Native::~Native()
{
    if (!widget)
        return;
    if (auto* state = stateOf(widget))
    {
        // The links are cut before the widget leaves its host, as GTK may call the handlers while
        // it is removed, and others may still hold the widget afterwards.
        resetDrag(*state);
        state->cppView = nullptr;
        state->record = nullptr;
    }
    if (GtkWidget* host = gtk_widget_get_parent(widget))
        gtk_container_remove(GTK_CONTAINER(host), widget);
    g_object_unref(std::exchange(widget, nullptr));
}

void View::Native::removeFromSuperview()
{
    if (superview)
        std::erase(superview->subviews, this);
    superview = nullptr;
    // Only a native parent is left; a root view stays in the window that hosts it.
    if (widget)
        if (GtkWidget* host = gtk_widget_get_parent(widget); host && isNativeView(host))
            gtk_container_remove(GTK_CONTAINER(host), widget);
}

void View::Native::addSubview(Native& child)
{
    child.removeFromSuperview();
    child.superview = this;
    subviews.push_back(&child);
    if (widget && child.widget)
    {
        // Any host still left is not a native view, and GTK refuses a parent for a widget that
        // already has one.
        if (GtkWidget* host = gtk_widget_get_parent(child.widget))
            gtk_container_remove(GTK_CONTAINER(host), child.widget);
        gtk_container_add(GTK_CONTAINER(widget), child.widget);
    }
}

// The widget does not move yet: the queued resize makes the parent's sizeAllocate read the new
// frame. The result tells whether the size changed, so going from (0, 0, 100, 50) to (10, 0, 100,
// 50) queues a resize but returns false.
bool View::Native::setFrame(const Geometry::Rectangle& newFrame)
{
    const auto old = frame;
    frame = newFrame;
    const bool resized = !(old.width == newFrame.width && old.height == newFrame.height);
    if (widget && !(old == newFrame))
        gtk_widget_queue_resize(widget);
    if (resized)
        setNeedsDisplay();
    return resized;
}

void View::Native::setNeedsDisplay()
{
    needsDisplay = true;
    if (widget)
        gtk_widget_queue_draw(widget);
}

void applyCursor(View& view)
{
    GdkWindow* window = getNativeWindow(view);
    if (!window)
        return;
    gdk_window_set_cursor(window, cursorFor(view.getMouseCursor(), gdk_window_get_display(window)));
}

void setAcceptsDrops(View::Native& native, bool accepts)
{
    if (!native.widget)
        return;
    if (!accepts)
    {
        gtk_drag_dest_unset(native.widget);
        return;
    }
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // With no defaults GTK answers nothing by itself; the drag handlers must send the status and
    // finish the drop. The target has to match uriListAtom.
    gtk_drag_dest_set(native.widget, GtkDestDefaults(0), targets, 1, GDK_ACTION_COPY);
}

bool grabNativeFocus(View::Native& native)
{
    if (!native.widget)
        return false;
    gtk_widget_grab_focus(native.widget);
    return true;
}

// Without a widget there is no answer, which differs from false. True means the focus within its
// window, even while that window is inactive.
std::optional<bool> nativeHasFocus(const View::Native& native)
{
    if (!native.widget)
        return std::nullopt;
    GtkWidget* toplevel = gtk_widget_get_toplevel(native.widget);
    return GTK_IS_WINDOW(toplevel) && gtk_window_get_focus(GTK_WINDOW(toplevel)) == native.widget;
}

std::optional<Geometry::Point<float>> nativeMousePosition(const View::Native& native)
{
    GtkWidget* widget = native.widget;
    if (!widget || !gtk_widget_get_realized(widget))
        return std::nullopt;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* surface = gtk_widget_get_window(top);
    if (!surface || !gtk_widget_get_visible(top))
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    double x = 0, y = 0;
    // The position is relative to the toplevel, so the view's offset in it is taken off: (150, 90)
    // with the view at (100, 40) gives (50, 50). The device is asked directly, so this works
    // without a recent pointer event.
    gdk_window_get_device_position_double(surface, pointer, &x, &y, nullptr);
    int offsetX = 0, offsetY = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &offsetX, &offsetY);
    return Geometry::Point<float>{float(x - offsetX), float(y - offsetY)};
}
} // namespace kesp::Graphics
