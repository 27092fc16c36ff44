// The view's own widget type: file drags of armed files, window drags, and the keys the page is asked about.
#include "kesp/webview/web_view_native_linux.h"

#include "kesp/core/message_loop.h"
#include "kesp/graphics/gobject_linux.h"

#include <gtk/gtk.h>

namespace kesp::Graphics::webkit
{
namespace
{
// Subclasses WebKit's view so that mouse, drag and key events pass through here before WebKit sees
// them. Each widget owns one DragState: a press or release disarms it, outside code arms it with
// files or for a window drag, and the next motion turns the armed state into a GTK drag or a
// window move. Key events are copied into two bounded queues, downs and ups, where they wait for
// the page's answer. Handlers that do not take an event hand it to the parent class. All of it
// expects the GTK thread, as nothing here locks.
double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// The parent instance must stay the first member: GObject treats a pointer to this struct as a
// pointer to a WebKitWebView, and the casts below rely on the same address.
struct KespDragWebView
{
    WebKitWebView parent;
    // Owned by the widget: created in instance_init and deleted in finalize, so it lives exactly
    // as long as the instance.
    DragState* state;
};

struct KespDragWebViewClass
{
    WebKitWebViewClass parentClass;
};

GType kespDragWebViewGetType();
// Filled in by class_init, before the first instance exists; the handlers chain up through it.
gpointer kespDragWebViewParentClass = nullptr;

GtkWidgetClass* parentWidgetClass() { return GTK_WIDGET_CLASS(kespDragWebViewParentClass); }

// Returns null for a null widget and for a plain WebKitWebView, so callers must check the result
// before using it.
DragState* dragStateOf(GtkWidget* widget)
{
    if (!widget || !G_TYPE_CHECK_INSTANCE_TYPE(widget, kespDragWebViewGetType()))
        return nullptr;
    return reinterpret_cast<KespDragWebView*>(widget)->state;
}

// Keys recorded in the last 2 seconds, by arrival on this side (X event times use the server's clock).
void pruneKeys(std::deque<RecordedKey>& keys)
{
    const double now = secondsNow();
    for (auto it = keys.begin(); it != keys.end();)
    {
        if (now - it->arrival > 2.0)
        {
            // The queue owns its copies, so each removal has to free the event as well as erase
            // the entry.
            gdk_event_free(it->event);
            it = keys.erase(it);
        }
        else
            ++it;
    }
}

// Drops stale keys first, then ignores an event with the same time and hardware code as one
// already waiting, so a key delivered twice still gets just one answer.
void recordKey(std::deque<RecordedKey>& keys, GdkEventKey* event)
{
    pruneKeys(keys);
    for (const auto& key : keys)
        if (key.event->key.time == event->time && key.event->key.hardware_keycode == event->hardware_keycode)
            return;
    // At 64 waiting keys the oldest is freed to make room, so a page that never answers cannot
    // make the queue grow.
    if (keys.size() >= 64)
    {
        gdk_event_free(keys.front().event);
        keys.pop_front();
    }
    keys.push_back({gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), secondsNow()});
}

// Disarms before WebKit gets the press. Arming that the page asks for in answer to this press
// comes later and so survives; leftovers of an earlier press do not.
gboolean dragWebViewPress(GtkWidget* widget, GdkEventButton* event)
{
    if (auto* state = dragStateOf(widget); state && event->button == 1 && event->type == GDK_BUTTON_PRESS)
    {
        state->pressX = event->x_root;
        state->pressY = event->y_root;
        state->disarm();
    }
    return parentWidgetClass()->button_press_event(widget, event);
}

gboolean dragWebViewRelease(GtkWidget* widget, GdkEventButton* event)
{
    if (auto* state = dragStateOf(widget))
        state->disarm();
    return parentWidgetClass()->button_release_event(widget, event);
}

// Returns false when no path can be turned into a URI or GTK gives no context; paths that fail to
// convert are left out of the drag.
bool beginFileDrag(GtkWidget* widget, GdkEventMotion* event, DragState& state)
{
    std::vector<std::string> uris;
    for (const auto& path : state.draggableFiles)
        if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr))
        {
            uris.emplace_back(uri);
            g_free(uri);
        }
    if (uris.empty())
        return false;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    // Both fields must be set before the drag begins, because GTK raises drag-begin inside the
    // call and dragWebViewBegin checks ownDragActive there.
    state.dragUris = std::move(uris);
    state.ownDragActive = true;
    GdkDragContext* context = gtk_drag_begin_with_coordinates(widget, targets, GDK_ACTION_COPY, 1,
                                                              reinterpret_cast<GdkEvent*>(event), int(event->x),
                                                              int(event->y));
    gtk_target_list_unref(targets);
    if (!context)
        state.ownDragActive = false;
    return context != nullptr;
}

gboolean dragWebViewMotion(GtkWidget* widget, GdkEventMotion* event)
{
    auto* state = dragStateOf(widget);
    if (state && state->fileDragArmed && !state->dragInProgress)
    {
        const double dx = event->x_root - state->pressX;
        const double dy = event->y_root - state->pressY;
        // Squared distance against a threshold of 4 pixels: a move of 3 and 2 gives 13 and is
        // still a click, 3 and 3 gives 18 and starts the drag.
        if (dx * dx + dy * dy >= 16)
        {
            state->fileDragArmed = false;
            state->dragInProgress = true;
            const bool began = beginFileDrag(widget, event, *state);
            // Cleared only now, since beginFileDrag reads the list. The files serve one attempt,
            // whether or not it succeeded.
            state->draggableFiles.clear();
            if (began && state->onFileDragStarted)
                Threads::callAsync(state->onFileDragStarted);
            return TRUE;
        }
    }
    // A window drag has no threshold: the first motion after arming hands the pointer to the
    // window manager.
    if (state && state->windowDragArmed && !state->dragInProgress)
    {
        state->dragInProgress = true;
        state->windowDragArmed = false;
        if (GtkWidget* toplevel = gtk_widget_get_toplevel(widget); GTK_IS_WINDOW(toplevel))
            gtk_window_begin_move_drag(GTK_WINDOW(toplevel), 1, int(event->x_root), int(event->y_root),
                                       event->time);
        return TRUE;
    }
    return parentWidgetClass()->motion_notify_event(widget, event);
}

gboolean dragWebViewKey(GtkWidget* widget, GdkEventKey* event)
{
    const bool down = event->type == GDK_KEY_PRESS;
    // Ctrl combinations are the application's shortcuts; the page's verdict never covers them, nor the Ctrl
    // key itself, whose press carries no Ctrl state yet.
    const bool control = (event->state & GDK_CONTROL_MASK) || event->keyval == GDK_KEY_Control_L ||
                         event->keyval == GDK_KEY_Control_R;
    if (auto* state = dragStateOf(widget); state && state->onKeyEvent && !control)
        recordKey(down ? state->recentKeyDowns : state->recentKeyUps, event);
    return down ? parentWidgetClass()->key_press_event(widget, event)
                : parentWidgetClass()->key_release_event(widget, event);
}

void dragWebViewDataGet(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time)
{
    auto* state = dragStateOf(widget);
    if (!state || !state->ownDragActive)
        return parentWidgetClass()->drag_data_get(widget, context, data, info, time);
    // GTK wants a null-terminated array. The pointers borrow from dragUris, which is enough
    // because GTK encodes the URIs into the selection during the call.
    std::vector<gchar*> uris;
    for (auto& uri : state->dragUris)
        uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

void dragWebViewBegin(GtkWidget* widget, GdkDragContext* context)
{
    auto* state = dragStateOf(widget);
    if (!state || !state->ownDragActive)
        return parentWidgetClass()->drag_begin(widget, context);
    // A drawn page: the theme's file icons need image loaders a minimal system may lack.
    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 32);
    cairo_t* cr = cairo_create(icon);
    // The half-pixel offset centres the 1-wide outline on whole pixels, from 0.5 to 23.5 across a
    // 24-wide surface, so it is drawn sharp.
    cairo_rectangle(cr, 0.5, 0.5, 23, 31);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    gtk_drag_set_icon_surface(context, icon);
    cairo_surface_destroy(icon);
}

void dragWebViewEnd(GtkWidget* widget, GdkDragContext* context)
{
    auto* state = dragStateOf(widget);
    if (!state || !state->ownDragActive)
        return parentWidgetClass()->drag_end(widget, context);
    state->ownDragActive = false;
    state->dragUris.clear();
}

// The state goes first: the parent's finalize ends the instance, and its memory must not be read
// after that.
void dragWebViewFinalize(GObject* object)
{
    delete reinterpret_cast<KespDragWebView*>(object)->state;
    G_OBJECT_CLASS(kespDragWebViewParentClass)->finalize(object);
}

GType kespDragWebViewGetType()
{
    // A function-local static, so the type is registered once, on first use, and later calls
    // return the same id.
    static GType type = []
    {
        GTypeInfo info{};
        info.class_size = sizeof(KespDragWebViewClass);
        info.class_init = [](gpointer klass, gpointer)
        {
            kespDragWebViewParentClass = g_type_class_peek_parent(klass);
            G_OBJECT_CLASS(klass)->finalize = dragWebViewFinalize;
            auto* widget = GTK_WIDGET_CLASS(klass);
            widget->button_press_event = dragWebViewPress;
            widget->button_release_event = dragWebViewRelease;
            widget->motion_notify_event = dragWebViewMotion;
            widget->key_press_event = dragWebViewKey;
            widget->key_release_event = dragWebViewKey;
            widget->drag_data_get = dragWebViewDataGet;
            widget->drag_begin = dragWebViewBegin;
            widget->drag_end = dragWebViewEnd;
        };
        info.instance_size = sizeof(KespDragWebView);
        info.instance_init = [](GTypeInstance* instance, gpointer)
        { reinterpret_cast<KespDragWebView*>(instance)->state = new DragState; };
        return registerTypeUnderFreeName(WEBKIT_TYPE_WEB_VIEW, "KespDragWebView", info);
    }();
    return type;
}
} // namespace kesp::Graphics::webkit
