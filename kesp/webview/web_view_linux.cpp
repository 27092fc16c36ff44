// The web view over WebKitGTK. Every WebKit signal arrives on the main thread (the message thread); the
// web view's events are re-posted with callAsync and hold only a weak reference to the Native, so a view
// destroyed in between raises nothing.
#include "kesp/webview/web_view.h"

#include "kesp/core/apps.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/snapshot_deadline.h"
#include "kesp/core/strings.h"
#include "kesp/graphics/gobject_linux.h"
#include "kesp/graphics/input_linux.h"
#include "kesp/graphics/menu.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/http/mail_link.h"
#include "kesp/webview/web_context_linux.h"
#include "kesp/webview/web_view_bridge.h"
#include "quor/json.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>

namespace kesp::Graphics
{

namespace
{
constexpr const char* nativeKey = "kesp-web-view-native";
constexpr uint64_t streamChunk = 256 * 1024;
// The private world's own handler, through which the relay reports the user's activations.
constexpr const char* activationHandler = "__kespActivation";
// How long after the user's activation in the top frame a mail link counts as the user's.
constexpr auto activationLifetime = std::chrono::seconds(1);

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ----- KespDragWebView: the press, drag, release and key handlers that run before WebKit's. -----

struct RecordedKey
{
    GdkEvent* event = nullptr;
    double arrival = 0;
};

struct DragState
{
    std::vector<std::string> draggableFiles;
    std::function<void()> onFileDragStarted;
    std::function<void(GdkEventKey*, bool)> onKeyEvent;
    std::deque<RecordedKey> recentKeyDowns;
    std::deque<RecordedKey> recentKeyUps;
    double pressX = 0;
    double pressY = 0;
    bool fileDragArmed = false;
    bool dragInProgress = false;
    bool windowDragArmed = false;
    // Between our own drag's start and end, the drag signals are ours, not WebKit's.
    bool ownDragActive = false;
    std::vector<std::string> dragUris;

    ~DragState()
    {
        for (auto* keys : {&recentKeyDowns, &recentKeyUps})
            for (auto& key : *keys)
                gdk_event_free(key.event);
    }

    void disarm()
    {
        fileDragArmed = false;
        dragInProgress = false;
        windowDragArmed = false;
        draggableFiles.clear();
    }
};

struct KespDragWebView
{
    WebKitWebView parent;
    DragState* state;
};

struct KespDragWebViewClass
{
    WebKitWebViewClass parentClass;
};

GType kespDragWebViewGetType();
gpointer kespDragWebViewParentClass = nullptr;

GtkWidgetClass* parentWidgetClass() { return GTK_WIDGET_CLASS(kespDragWebViewParentClass); }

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
            gdk_event_free(it->event);
            it = keys.erase(it);
        }
        else
            ++it;
    }
}

void recordKey(std::deque<RecordedKey>& keys, GdkEventKey* event)
{
    pruneKeys(keys);
    for (const auto& key : keys)
        if (key.event->key.time == event->time && key.event->key.hardware_keycode == event->hardware_keycode)
            return;
    if (keys.size() >= 64)
    {
        gdk_event_free(keys.front().event);
        keys.pop_front();
    }
    keys.push_back({gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), secondsNow()});
}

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
        if (dx * dx + dy * dy >= 16)
        {
            state->fileDragArmed = false;
            state->dragInProgress = true;
            const bool began = beginFileDrag(widget, event, *state);
            state->draggableFiles.clear();
            if (began && state->onFileDragStarted)
                Threads::callAsync(state->onFileDragStarted);
            return TRUE;
        }
    }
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

void dragWebViewFinalize(GObject* object)
{
    delete reinterpret_cast<KespDragWebView*>(object)->state;
    G_OBJECT_CLASS(kespDragWebViewParentClass)->finalize(object);
}

GType kespDragWebViewGetType()
{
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

// ----- Streamed bodies: a GInputStream that reads ahead up to 256 KiB on a GLib worker thread. -----
//
// WebKit reads a scheme reply in small pieces; a worker hop for each of them capped the rate at a few MB/s.
// So a read that finds bytes buffered answers at once on the calling thread, and only an empty buffer sends
// one provider read of up to 256 KiB to a worker. The buffer is the stream's whole memory.

struct StreamContext
{
    StreamingResourceResponse response;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    std::vector<uint8_t> buffer;
    size_t bufferedStart = 0;
    size_t bufferedEnd = 0;

    bool hasBuffered() const { return bufferedStart != bufferedEnd; }

    // Refills the empty buffer with one provider read; false (with the error set) when it fails.
    bool fill(GError** error)
    {
        const uint64_t asked = std::min(remaining, streamChunk);
        if (buffer.size() < asked)
            buffer.resize(streamChunk);
        int got = -1;
        try
        {
            got = response.read ? response.read(offset, Zu::Span<uint8_t>(buffer.data(), asked)) : -1;
        }
        catch (...)
        {
            got = -1;
        }
        if (got <= 0 || uint64_t(got) > asked)
        {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "resource read failed");
            return false;
        }
        offset += uint64_t(got);
        remaining -= uint64_t(got);
        bufferedStart = 0;
        bufferedEnd = size_t(got);
        return true;
    }

    size_t take(void* destination, size_t count)
    {
        const size_t n = std::min(count, bufferedEnd - bufferedStart);
        std::memcpy(destination, buffer.data() + bufferedStart, n);
        bufferedStart += n;
        return n;
    }
};

struct KespRangeStream
{
    GInputStream parent;
    StreamContext* context;
};

struct KespRangeStreamClass
{
    GInputStreamClass parentClass;
};

gpointer rangeStreamParentClass = nullptr;

StreamContext& contextOf(GInputStream* stream) { return *reinterpret_cast<KespRangeStream*>(stream)->context; }

gssize rangeStreamRead(GInputStream* stream, void* destination, gsize count, GCancellable* cancellable, GError** error)
{
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    StreamContext& context = contextOf(stream);
    if (!context.hasBuffered())
    {
        if (context.remaining == 0)
            return 0;
        if (!context.fill(error))
            return -1;
    }
    return gssize(context.take(destination, count));
}

struct AsyncRead
{
    void* destination;
    gsize count;
};

void rangeStreamReadAsync(GInputStream* stream, void* destination, gsize count, int priority, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer userData)
{
    GTask* task = g_task_new(stream, cancellable, callback, userData);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(rangeStreamReadAsync));
    g_task_set_priority(task, priority);
    StreamContext& context = contextOf(stream);
    GError* error = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, &error))
        g_task_return_error(task, error);
    else if (context.hasBuffered())
        g_task_return_int(task, gssize(context.take(destination, count)));
    else if (context.remaining == 0)
        g_task_return_int(task, 0);
    else
    {
        g_task_set_task_data(task, new AsyncRead{destination, count}, [](gpointer data) { delete static_cast<AsyncRead*>(data); });
        g_task_run_in_thread(task,
                             [](GTask* task, gpointer source, gpointer data, GCancellable* cancellable)
                             {
                                 const auto* read = static_cast<AsyncRead*>(data);
                                 GError* error = nullptr;
                                 const gssize got = rangeStreamRead(G_INPUT_STREAM(source), read->destination,
                                                                    read->count, cancellable, &error);
                                 if (got < 0)
                                     g_task_return_error(task, error);
                                 else
                                     g_task_return_int(task, got);
                             });
    }
    g_object_unref(task);
}

gssize rangeStreamReadFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_int(G_TASK(result), error);
}

GType rangeStreamGetType()
{
    static GType type = []
    {
        GTypeInfo info{};
        info.class_size = sizeof(KespRangeStreamClass);
        info.class_init = [](gpointer klass, gpointer)
        {
            rangeStreamParentClass = g_type_class_peek_parent(klass);
            G_INPUT_STREAM_CLASS(klass)->read_fn = rangeStreamRead;
            G_INPUT_STREAM_CLASS(klass)->read_async = rangeStreamReadAsync;
            G_INPUT_STREAM_CLASS(klass)->read_finish = rangeStreamReadFinish;
            G_OBJECT_CLASS(klass)->finalize = [](GObject* object)
            {
                delete reinterpret_cast<KespRangeStream*>(object)->context;
                G_OBJECT_CLASS(rangeStreamParentClass)->finalize(object);
            };
        };
        info.instance_size = sizeof(KespRangeStream);
        return registerTypeUnderFreeName(G_TYPE_INPUT_STREAM, "KespRangeStream", info);
    }();
    return type;
}

// ----- Schemes: one dispatcher per context. -----

void dispatchSchemeRequest(WebKitURISchemeRequest* request, gpointer);
void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);

constexpr const char* registeredSchemesKey = "kesp-registered-schemes";

// WebKit takes one handler per scheme and context, for the context's whole life; the set of schemes
// registered goes with the context.
void registerScheme(WebKitWebContext* context, const std::string& scheme)
{
    auto* schemes = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(context), registeredSchemesKey));
    if (!schemes)
    {
        schemes = new std::set<std::string>;
        g_object_set_data_full(G_OBJECT(context), registeredSchemesKey, schemes,
                               [](gpointer set) { delete static_cast<std::set<std::string>*>(set); });
        g_signal_connect(context, "download-started", G_CALLBACK(downloadStarted), nullptr);
    }
    if (scheme.empty() || !schemes->insert(scheme).second)
        return;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), dispatchSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// The prelude gives the page window.webkit.messageHandlers.<name>.postMessage, which hands the body (as
// text) to the relay in the private world through a DOM event; the relay adds its own frame's URL and
// origin, which the page cannot forge, and posts to the real handler.
std::string preludeScript(const std::string& eventName, const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
    {
        if (!list.empty())
            list += ",";
        list += "\"" + name + "\"";
    }
    return "(function(){var E=\"" + eventName + "\";var names=[" + list +
           "];var handlers={};"
           "names.forEach(function(name){handlers[name]=Object.freeze({postMessage:function(body){"
           "var text='';if(typeof body==='string'){text=body;}"
           "else if(body!==null&&typeof body==='object'){try{text=JSON.stringify(body);}catch(e){text='';}"
           "if(typeof text!=='string'){text='';}}"
           "document.dispatchEvent(new CustomEvent(E,{detail:JSON.stringify([name,text])}));}});});"
           "try{Object.defineProperty(window,'webkit',{value:Object.freeze({messageHandlers:Object.freeze(handlers)}),"
           "configurable:true});}catch(e){}})();";
}

// The relay also reports the user's own clicks and Enter presses in the top frame (events the page cannot
// make: isTrusted), with the address of the link they land on, if any. That link is the one a mail link
// may go to: a frame's clicks never reach the top document, but a frame's script still runs inside the
// top frame's events (a blur, a focus) and carries the user's gesture into its own navigations.
std::string relayScript(const std::string& eventName)
{
    return "(function(){var E=\"" + eventName +
           "\";function sender(){var opaque=self.origin==='null';"
           "return JSON.stringify([String(location.href),opaque?'':location.protocol.replace(/:$/,''),"
           "location.hostname,location.port])+'\\n';}"
           "document.addEventListener(E,function(event){try{var m=JSON.parse(event.detail);"
           "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers[m[0]];if(!h){return;}"
           "h.postMessage(sender()+String(m[1]));}catch(e){}},true);"
           "function activated(event){if(!event.isTrusted){return;}var link='';"
           "try{var t=event.target;var a=t&&t.closest?t.closest('a[href],area[href]'):null;"
           "if(a&&typeof a.href==='string'){link=a.href;}}catch(e){}"
           "try{window.webkit.messageHandlers." +
           std::string(activationHandler) +
           ".postMessage(sender()+link);}catch(e){}}"
           "addEventListener('click',activated,true);addEventListener('auxclick',activated,true);"
           "addEventListener('keydown',function(event){if(event.key==='Enter'){activated(event);}},true);})();";
}

std::string randomToken()
{
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i)
    {
        char piece[9];
        std::snprintf(piece, sizeof piece, "%08x", device());
        token += piece;
    }
    return token;
}

std::string downloadsFolder()
{
    // The user may move the folder while the application runs.
    g_reload_user_special_dirs_cache();
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    const std::string folder = std::string(g_get_home_dir()) + "/Downloads";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return {};
    return folder;
}
// The Edit menu's items act on a focused web view through WebKit's own editing commands.
void installEditingCommands()
{
    static const bool installed = []
    {
        setEditingCommandHandler(
            [](void* focused, const std::string& selector, bool perform)
            {
                if (!focused || !WEBKIT_IS_WEB_VIEW(focused))
                    return false;
                static const std::map<std::string, const char*> commands{
                    {"cut:", WEBKIT_EDITING_COMMAND_CUT},     {"copy:", WEBKIT_EDITING_COMMAND_COPY},
                    {"paste:", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
                    {"undo:", WEBKIT_EDITING_COMMAND_UNDO},   {"redo:", WEBKIT_EDITING_COMMAND_REDO}};
                const auto command = commands.find(selector);
                if (command == commands.end())
                    return false;
                if (perform)
                    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focused), command->second);
                return true;
            });
        return true;
    }();
    (void)installed;
}
} // namespace

// ----- The Native -----

void watchWindowButtons(GtkWidget* view, GtkWidget* previousToplevel, gpointer data);
void viewAllocated(GtkWidget* view, GdkRectangle* allocation, gpointer data);

struct WebView::Native : std::enable_shared_from_this<WebView::Native>
{
    Native(WebView& owner, Options& options);
    Native(WebView& owner, PopupSettings& settings);
    ~Native();
    // After construction, since the toolkit's callbacks need the shared owner.
    void build(Options& options);
    void buildPopup(PopupSettings& settings);
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    void createWidget(WebKitWebView* view);
    void rebuildScripts();
    void connectHandler(const std::string& name);
    void receive(const std::string& name, std::string relayed);
    // Whether the top frame's page is one the policy trusts; its origin as the page writes it (protocol, "//",
    // host) into expected.
    bool showsTrustedPage(std::string& expected) const;
    // Whether the user's own click or key in a trusted top frame has just landed on a link to url; a yes
    // uses the activation up.
    bool takeUserActivation(const std::string& url);
    template <class Event, class... Args> void post(Event WebView::*event, Args... arguments);

    WebView& owner;
    std::unordered_map<std::string, std::function<void(const std::string&)>> scriptMessageHandlers;
    OriginPolicy originPolicy;
    std::unordered_map<std::string, ResourceProvider> providers;
    std::unordered_map<std::string, StreamingResourceProvider> streamingProviders;
    std::vector<std::pair<std::string, bool>> userScripts;
    bool openUnhandledNewWindowsInPlace = true;
    bool promptForMediaCapture = false;
    bool contextMenu = true;
    bool popup = false;
    std::string worldName;
    std::string relayEvent;
    std::unordered_map<std::string, gulong> handlerSignals;
    std::unordered_map<WebKitDownload*, std::string> downloadDestinations;
    // Keys already handed on (X server time, key code, direction), so that none is handed on twice.
    std::deque<std::tuple<uint32_t, uint16_t, bool>> forwardedKeys;
    bool loadFailed = false;
    // Set by the option until the first load has finished.
    bool holdsDrawing = false;
    // The window's own buttons (null without them) and where they end, in the view's pixels from its left
    // edge (-1 while unknown).
    GtkWidget* windowButtons = nullptr;
    int windowButtonsEnd = -1;
    // The address of the top frame's navigation last allowed: while a load starts, the view's own address
    // can still be the page being left (a page leaving for another site), so the start reports this one.
    std::string allowedNavigation;
    std::optional<std::chrono::steady_clock::time_point> userActivation;
    // The address of the link the user's activation landed on ("" for none).
    std::string activatedLink;
    // Null without the toolkit.
    WebKitWebView* webView = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
};

namespace
{
std::shared_ptr<WebView::Native> nativeOf(gpointer object)
{
    if (!object)
        return nullptr;
    auto* weak = static_cast<std::weak_ptr<WebView::Native>*>(g_object_get_data(G_OBJECT(object), nativeKey));
    return weak ? weak->lock() : nullptr;
}
} // namespace

template <class Event, class... Args> void WebView::Native::post(Event WebView::*event, Args... arguments)
{
    Threads::callAsync(
        [weak = weak_from_this(), event, arguments...]
        {
            if (auto native = weak.lock(); native && (native->owner.*event))
                (native->owner.*event)(arguments...);
        });
}

WebView::Native::Native(WebView& owner, Options& options)
    : owner(owner), openUnhandledNewWindowsInPlace(options.openUnhandledNewWindowsInPlace),
      promptForMediaCapture(options.promptForMediaCapture), contextMenu(options.contextMenu)
{
    Zu::Vector<std::string> schemes;
    for (auto& [scheme, provider] : options.resourceProviders)
    {
        schemes.push_back(scheme);
        providers[Strings::toLowerCase(scheme)] = std::move(provider);
    }
    for (auto& [scheme, provider] : options.streamingResourceProviders)
    {
        schemes.push_back(scheme);
        streamingProviders[Strings::toLowerCase(scheme)] = std::move(provider);
    }
    originPolicy = OriginPolicy::make(schemes, options.trustedOrigins);
    relayEvent = "kesp-relay-" + randomToken();
    worldName = "kesp-bridge-" + randomToken();
}

void WebView::Native::build(Options& options)
{
    if (!Apps::native::isToolkitReady())
        return;
    Zu::Vector<std::string> schemes;
    for (const auto& [scheme, provider] : providers)
        schemes.push_back(scheme);
    for (const auto& [scheme, provider] : streamingProviders)
        schemes.push_back(scheme);
    installEditingCommands();
    WebKitWebContext* context = detail::contextFor(options.ephemeralStorage);
    registerScheme(context, "");
    for (const auto& scheme : schemes)
        registerScheme(context, scheme);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.developerExtras && isDeveloperMode());
    if (!options.customUserAgent.empty())
        webkit_settings_set_user_agent(settings, options.customUserAgent.c_str());
    contentManager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(kespDragWebViewGetType(), "web-context", context, "settings", settings,
                                              "user-content-manager", contentManager, nullptr));
    g_object_unref(settings);
    // The view holds its context from here on.
    g_object_unref(context);
    if (options.transparentBackground)
    {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    holdsDrawing = options.drawAfterFirstLoad;
    createWidget(view);
}

WebView::Native::Native(WebView& owner, PopupSettings& settings)
    : owner(owner), originPolicy(std::move(settings.originPolicy)), providers(std::move(settings.resourceProviders)),
      streamingProviders(std::move(settings.streamingResourceProviders)),
      promptForMediaCapture(settings.promptForMediaCapture), popup(true)
{
    originPolicy.reportedOrigins.clear();
    relayEvent = "kesp-relay-" + randomToken();
    worldName = "kesp-bridge-" + randomToken();
}

void WebView::Native::buildPopup(PopupSettings& settings)
{
    if (!Apps::native::isToolkitReady() || !settings.relatedView)
        return;
    // Its own content manager: a popup gets none of the opener's scripts or handlers.
    contentManager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", settings.relatedView,
                                              "user-content-manager", contentManager, nullptr));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), settings.inspectable);
    createWidget(view);
}

namespace
{
using Native = WebView::Native;

void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* native = static_cast<Native*>(data);
    const std::string url = textOf(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_STARTED)
    {
        native->loadFailed = false;
        std::string started = std::exchange(native->allowedNavigation, std::string());
        native->post(&WebView::onNavigationStarted, started.empty() ? url : started);
    }
    else if (event == WEBKIT_LOAD_FINISHED && !std::exchange(native->loadFailed, false))
        native->post(&WebView::onNavigationFinished, url);
    // A failed load finishes too.
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(native->holdsDrawing, false))
        gtk_widget_queue_draw(GTK_WIDGET(view));
}

// Ahead of WebKit's own handler: true ends the emission, so nothing of the page is drawn.
gboolean drawWhileHeld(GtkWidget*, cairo_t*, gpointer data)
{
    return static_cast<Native*>(data)->holdsDrawing;
}

gboolean loadFailedSignal(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data)
{
    auto* native = static_cast<Native*>(data);
    native->loadFailed = true;
    native->post(&WebView::onNavigationFailed,
                 error && error->message && *error->message ? std::string(error->message) : std::string("Unknown error"));
    // WebKit's own error page would be a second load that finishes; the owner shows its own.
    return TRUE;
}

void titleChanged(WebKitWebView* view, GParamSpec*, gpointer data)
{
    static_cast<Native*>(data)->post(&WebView::onTitleChanged, textOf(webkit_web_view_get_title(view)));
}

void closeRequested(WebKitWebView*, gpointer data)
{
    static_cast<Native*>(data)->post(&WebView::onClose);
}

GtkWidget* createRequested(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    auto* native = static_cast<Native*>(data);
    auto self = native->shared_from_this();
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = textOf(webkit_uri_request_get_uri(request));
    WebView::PopupSettings settings;
    settings.relatedView = view;
    settings.inspectable = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    settings.promptForMediaCapture = native->promptForMediaCapture;
    settings.originPolicy = native->originPolicy;
    settings.resourceProviders = native->providers;
    settings.streamingResourceProviders = native->streamingProviders;
    auto popup = Zu::makeOwning<WebView>(std::move(settings));
    WebKitWebView* popupView = popup->native ? popup->native->webView : nullptr;
    // Kept alive across the owner's answer, which may destroy the popup.
    if (popupView)
        g_object_ref(popupView);
    Zu::OwningPointer<WebView> handedOver(std::move(popup));
    const bool kept = native->owner.onNewWindowRequested(std::move(handedOver), url);
    GtkWidget* answer = nullptr;
    if (kept && !handedOver && popupView)
        answer = GTK_WIDGET(g_object_ref(popupView));
    if (popupView)
        g_object_unref(popupView);
    if (!kept && native->openUnhandledNewWindowsInPlace)
    {
        const char* target = webkit_navigation_action_get_frame_name(action);
        if (!target || !*target || std::string(target) == "_blank")
            webkit_web_view_load_request(view, request);
    }
    return answer;
}

bool isWebKitScheme(const std::string& scheme)
{
    static const std::set<std::string> own{"about", "blob", "data", "file", "http", "https"};
    return own.count(scheme) != 0;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* native = static_cast<Native*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_download(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url = textOf(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : Strings::toLowerCase(url.substr(0, colon));
    if (scheme.empty() || isWebKitScheme(scheme) || native->providers.count(scheme) ||
        native->streamingProviders.count(scheme))
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            native->allowedNavigation = url;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only mail links leave the view: any other scheme would hand page-chosen text to an arbitrary
    // program. And only a link of the trusted page the user has just clicked: a frame or a script of any
    // page could otherwise start the mail client at will, WebKit's gesture flag included, which a frame's
    // script inherits from the events it hears during the user's click on the page.
    if (scheme != "mailto")
        log("WebView: cancelled navigation to a " + textForLog(scheme) + ": link");
    else if (std::string ignored; !webkit_navigation_action_is_user_gesture(action) ||
                                  !native->showsTrustedPage(ignored) || !native->takeUserActivation(url))
        log("WebView: refused a mail link that is no click of the user's on the page");
    else
        Apps::openURL(HTTP::mailLinkForSystem(url));
    return TRUE;
}

gboolean permissionRequested(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return FALSE;
    // Nothing here uses the camera or microphone, and there is no system prompt to leave them to.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean contextMenuRequested(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data)
{
    if (static_cast<Native*>(data)->contextMenu)
        return FALSE;
    webkit_context_menu_remove_all(menu);
    return TRUE;
}

void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* link = static_cast<std::pair<Native*, std::string>*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value))
        return;
    gchar* text = jsc_value_to_string(value);
    std::string relayed = textOf(text);
    g_free(text);
    link->first->receive(link->second, std::move(relayed));
}

// ----- Downloads -----

gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
    {
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::string folder = downloadsFolder();
    if (folder.empty())
    {
        native->post(&WebView::onDownloadFailed, std::string("No downloads directory available"));
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string error;
    const std::string path = detail::createUniqueDownloadFile(folder, detail::safeDownloadName(textOf(suggested)), error);
    if (path.empty())
    {
        native->post(&WebView::onDownloadFailed, error);
        webkit_download_cancel(download);
        return TRUE;
    }
    native->downloadDestinations[download] = path;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The empty file is ours, made exclusively above; WebKit writes over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void downloadFinished(WebKitDownload* download, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
        return;
    auto entry = native->downloadDestinations.find(download);
    if (entry == native->downloadDestinations.end())
        return;
    const std::string path = entry->second;
    native->downloadDestinations.erase(entry);
    native->post(&WebView::onDownloadFinished, path);
}

void downloadFailed(WebKitDownload* download, GError* error, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
        return;
    auto entry = native->downloadDestinations.find(download);
    if (entry == native->downloadDestinations.end())
        return;
    native->downloadDestinations.erase(entry);
    native->post(&WebView::onDownloadFailed,
                 error && error->message && *error->message ? std::string(error->message) : std::string("Unknown error"));
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    // Every web view of the context sees this; only the one the download belongs to answers it.
    if (!nativeOf(webkit_download_get_web_view(download)))
        return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), nullptr);
}

// ----- The private schemes -----

void failRequest(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "resource unavailable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void dispatchSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    auto native = nativeOf(webkit_uri_scheme_request_get_web_view(request));
    if (!native)
        return failRequest(request);
    const std::string scheme = Strings::toLowerCase(textOf(webkit_uri_scheme_request_get_scheme(request)));
    const std::string url = textOf(webkit_uri_scheme_request_get_uri(request));
    if (auto streaming = native->streamingProviders.find(scheme);
        streaming != native->streamingProviders.end() && streaming->second)
    {
        auto head = streaming->second(url);
        if (!head)
            return failRequest(request);
        SoupMessageHeaders* requestHeaders = webkit_uri_scheme_request_get_http_headers(request);
        const char* range = requestHeaders ? soup_message_headers_get_one(requestHeaders, "Range") : nullptr;
        const RangeReply reply = makeRangeReply(textOf(range), *head);
        GInputStream* stream = nullptr;
        if (reply.hasBody)
        {
            stream = G_INPUT_STREAM(g_object_new(rangeStreamGetType(), nullptr));
            auto* context = new StreamContext;
            context->response = std::move(*head);
            context->offset = reply.start;
            context->remaining = reply.length;
            reinterpret_cast<KespRangeStream*>(stream)->context = context;
        }
        else
            stream = g_memory_input_stream_new();
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, reply.hasBody ? gint64(reply.length) : 0);
        webkit_uri_scheme_response_set_status(response, guint(reply.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        for (const auto& [name, value] : reply.headers)
            if (name == "Content-Type")
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    auto provider = native->providers.find(scheme);
    if (provider == native->providers.end() || !provider->second)
        return failRequest(request);
    auto reply = provider->second(url);
    if (!reply)
        return failRequest(request);
    GBytes* bytes = g_bytes_new(reply->body.data(), reply->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(reply->body.size()));
    webkit_uri_scheme_response_set_status(response, guint(reply->status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply->mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", reply->mimeType.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}
} // namespace

void WebView::Native::createWidget(WebKitWebView* view)
{
    webView = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_object_set_data_full(G_OBJECT(webView), nativeKey, new std::weak_ptr<Native>(weak_from_this()),
                           [](gpointer weak) { delete static_cast<std::weak_ptr<Native>*>(weak); });
    g_signal_connect(webView, "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(webView, "load-failed", G_CALLBACK(loadFailedSignal), this);
    g_signal_connect(webView, "notify::title", G_CALLBACK(titleChanged), this);
    g_signal_connect(webView, "close", G_CALLBACK(closeRequested), this);
    g_signal_connect(webView, "create", G_CALLBACK(createRequested), this);
    g_signal_connect(webView, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(webView, "permission-request", G_CALLBACK(permissionRequested), this);
    g_signal_connect(webView, "context-menu", G_CALLBACK(contextMenuRequested), this);
    g_signal_connect(webView, "hierarchy-changed", G_CALLBACK(watchWindowButtons), this);
    g_signal_connect(webView, "size-allocate", G_CALLBACK(viewAllocated), this);
    if (holdsDrawing)
        g_signal_connect(webView, "draw", G_CALLBACK(drawWhileHeld), this);
    gtk_widget_show(GTK_WIDGET(webView));
    connectHandler(activationHandler);
    if (auto* state = dragStateOf(GTK_WIDGET(webView)))
        state->onFileDragStarted = [weak = weak_from_this()]
        {
            if (auto native = weak.lock())
                native->owner.onFileDragStarted();
        };
    rebuildScripts();
}

// The window's own buttons float over content that reaches the top edge; the page hears where they end
// (at its next load through a start script, now through its setter), so that its strip keeps clear of them
// whatever size the theme draws them at. Measured whenever either the buttons or the view are laid out, as
// either may be laid out first.
void measureWindowButtons(WebView::Native& native)
{
    if (!native.windowButtons || !native.webView || !gtk_widget_get_realized(GTK_WIDGET(native.webView)))
        return;
    int end = 0;
    int top = 0;
    if (!gtk_widget_translate_coordinates(native.windowButtons, GTK_WIDGET(native.webView),
                                          gtk_widget_get_allocated_width(native.windowButtons), 0, &end, &top) ||
        std::max(0, end) == native.windowButtonsEnd)
        return;
    native.windowButtonsEnd = std::max(0, end);
    native.rebuildScripts();
    native.owner.evaluateJavaScript("window.__kespSetWindowButtonsEnd && window.__kespSetWindowButtonsEnd(" +
                                    std::to_string(native.windowButtonsEnd) + ")");
}

void windowButtonsAllocated(GtkWidget*, GdkRectangle*, gpointer data)
{
    if (auto native = static_cast<std::weak_ptr<WebView::Native>*>(data)->lock())
        measureWindowButtons(*native);
}

void viewAllocated(GtkWidget*, GdkRectangle*, gpointer data)
{
    measureWindowButtons(*static_cast<WebView::Native*>(data));
}

void watchWindowButtons(GtkWidget* view, GtkWidget*, gpointer data)
{
    auto* native = static_cast<WebView::Native*>(data);
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    if (!GTK_IS_WINDOW(toplevel))
        return;
    GtkWidget* buttons = nullptr;
    std::vector<GtkWidget*> pending{toplevel};
    while (!pending.empty() && !buttons)
    {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (std::string_view(gtk_widget_get_name(widget)) == "kesp-window-buttons")
            buttons = widget;
        else if (GTK_IS_CONTAINER(widget) && widget != view)
        {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next)
                pending.push_back(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    }
    if (!buttons || buttons == native->windowButtons)
        return;
    if (native->windowButtons)
        g_object_remove_weak_pointer(G_OBJECT(native->windowButtons), reinterpret_cast<gpointer*>(&native->windowButtons));
    native->windowButtons = buttons;
    g_object_add_weak_pointer(G_OBJECT(buttons), reinterpret_cast<gpointer*>(&native->windowButtons));
    g_signal_connect_data(buttons, "size-allocate", G_CALLBACK(windowButtonsAllocated),
                          new std::weak_ptr<WebView::Native>(native->weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebView::Native>*>(data); },
                          GConnectFlags(0));
    measureWindowButtons(*native);
}

void WebView::Native::rebuildScripts()
{
    if (!contentManager)
        return;
    webkit_user_content_manager_remove_all_scripts(contentManager);
    std::vector<std::string> names;
    for (const auto& [name, handler] : scriptMessageHandlers)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    const auto add = [this](const std::string& source, bool atStart, const char* world)
    {
        const auto time = atStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, time, world,
                                                     nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        webkit_user_script_unref(script);
    };
    add(preludeScript(relayEvent, names), true, nullptr);
    add(relayScript(relayEvent), true, worldName.c_str());
    if (windowButtonsEnd >= 0)
        add("window.__kespWindowButtonsEnd = " + std::to_string(windowButtonsEnd) + ";", true, nullptr);
    for (const auto& [source, atStart] : userScripts)
        add(source, atStart, nullptr);
}

void WebView::Native::connectHandler(const std::string& name)
{
    if (!contentManager)
        return;
    const std::string detailed = "script-message-received::" + name;
    handlerSignals[name] = g_signal_connect_data(
        contentManager, detailed.c_str(), G_CALLBACK(scriptMessage), new std::pair<Native*, std::string>(this, name),
        [](gpointer link, GClosure*) { delete static_cast<std::pair<Native*, std::string>*>(link); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_in_world(contentManager, name.c_str(),
                                                                         worldName.c_str());
}

void WebView::Native::receive(const std::string& name, std::string relayed)
{
    // The sender's description as JSON, a line feed, then the body as it is: a long body is never read here.
    const auto newline = relayed.find('\n');
    if (newline == std::string::npos)
        return;
    std::string url, protocol, host, port;
    try
    {
        const auto parts = Quor::Json::parse(std::string_view(relayed).substr(0, newline));
        const auto& list = parts.asArray();
        if (list.size() != 4)
            return;
        url = list[0].asString();
        protocol = list[1].asString();
        host = list[2].asString();
        port = list[3].asString();
    }
    catch (const std::exception&)
    {
        return;
    }
    relayed.erase(0, newline + 1);
    std::string body = std::move(relayed);
    const bool opaque = url == "about:blank" && protocol.empty();
    // At once, not posted: the navigation the click starts is decided right after this message.
    if (name == activationHandler)
    {
        if (originPolicy.trusts(originFromParts(protocol, host, port), opaque))
        {
            userActivation = std::chrono::steady_clock::now();
            activatedLink = std::move(body);
        }
        return;
    }
    if (!originPolicy.accepts(originFromParts(protocol, host, port), opaque))
        return;
    if (!scriptMessageHandlers.count(name))
        return;
    Threads::callAsync(
        [weak = weak_from_this(), name, body = std::move(body)]
        {
            auto native = weak.lock();
            if (!native)
                return;
            auto handler = native->scriptMessageHandlers.find(name);
            if (handler != native->scriptMessageHandlers.end() && handler->second)
            {
                // The handler may remove itself while it runs.
                auto callback = handler->second;
                callback(body);
            }
        });
}

WebView::Native::~Native()
{
    if (windowButtons)
        g_object_remove_weak_pointer(G_OBJECT(windowButtons), reinterpret_cast<gpointer*>(&windowButtons));
    if (contentManager)
    {
        for (const auto& [name, id] : handlerSignals)
        {
            webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager, name.c_str(),
                                                                                   worldName.c_str());
            g_signal_handler_disconnect(contentManager, id);
        }
        webkit_user_content_manager_remove_all_scripts(contentManager);
    }
    if (webView)
    {
        g_signal_handlers_disconnect_by_data(webView, this);
        g_object_set_data(G_OBJECT(webView), nativeKey, nullptr);
        if (auto* state = dragStateOf(GTK_WIDGET(webView)))
        {
            state->onFileDragStarted = nullptr;
            state->onKeyEvent = nullptr;
        }
        webkit_web_view_stop_loading(webView);
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(webView)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(webView));
        gtk_widget_destroy(GTK_WIDGET(webView));
        g_object_unref(webView);
    }
    if (contentManager)
        g_object_unref(contentManager);
}

bool WebView::Native::showsTrustedPage(std::string& expected) const
{
    const std::string url = webView ? textOf(webkit_web_view_get_uri(webView)) : std::string();
    if (url.empty())
        return false;
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0)
        return originPolicy.trusts({}, url == "about:blank");
    std::string_view authority = std::string_view(url).substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    // WebKit gives the address in its written form, as location.protocol and location.host read it.
    expected = url.substr(0, separator) + ":" + "//" + std::string(authority);
    const auto origin = normaliseOrigin(url);
    return origin && originPolicy.trusts(*origin, false);
}

bool WebView::Native::takeUserActivation(const std::string& url)
{
    if (!userActivation || std::chrono::steady_clock::now() - *userActivation > activationLifetime)
    {
        userActivation.reset();
        activatedLink.clear();
        return false;
    }
    // Another address uses nothing up: a frame's navigation racing the clicked link's own must not spend it.
    if (activatedLink.empty() || activatedLink != url)
        return false;
    userActivation.reset();
    activatedLink.clear();
    return true;
}

// ----- WebView members that reach the platform -----

void WebView::attachNative(Options options)
{
    native = std::make_shared<Native>(*this, options);
    native->build(options);
    if (native->webView)
        if (auto* parent = static_cast<GtkWidget*>(getNativeHandle()))
            gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(native->webView));
}

WebView::WebView(PopupSettings settings)
{
    native = std::make_shared<Native>(*this, settings);
    native->buildPopup(settings);
    if (native->webView)
        if (auto* parent = static_cast<GtkWidget*>(getNativeHandle()))
            gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(native->webView));
}

void WebView::detachNative()
{
    native.reset();
}

void WebView::loadUrl(const std::string& url)
{
    if (native && native->webView)
        webkit_web_view_load_uri(native->webView, url.c_str());
}

namespace
{
struct EvaluationRequest
{
    std::function<void(const std::string&, const std::string&)> done;
};

void evaluationFinished(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EvaluationRequest> request(static_cast<EvaluationRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::string text, errorText;
    if (error)
    {
        errorText = error->message && *error->message ? error->message : "Unknown error";
        g_error_free(error);
    }
    else if (value)
    {
        gchar* converted = nullptr;
        if (jsc_value_is_string(value) || jsc_value_is_number(value))
            converted = jsc_value_to_string(value);
        else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value))
            converted = jsc_value_to_json(value, 0);
        text = textOf(converted);
        g_free(converted);
    }
    if (value)
        g_object_unref(value);
    if (request->done)
        Threads::callAsync([done = std::move(request->done), text, errorText] { done(text, errorText); });
}
} // namespace

void WebView::evaluateJavaScript(const std::string& script,
                                 const std::function<void(const std::string& result, const std::string& error)>& done)
{
    if (!native || !native->webView)
    {
        if (done)
            Threads::callAsync([done] { done({}, "Unknown error"); });
        return;
    }
    webkit_web_view_evaluate_javascript(native->webView, script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, evaluationFinished, new EvaluationRequest{done});
}

void WebView::evaluateJavaScript(const std::string& script)
{
    evaluateJavaScript(script, nullptr);
}

void WebView::evaluateInTrustedPage(const std::string& script)
{
    std::string expected;
    if (!native || !native->webView || !native->showsTrustedPage(expected))
        return;
    if (native->originPolicy.allowAnyOrigin)
        return evaluateJavaScript(script, nullptr);
    // Checked again where it runs: the page may have been replaced since the view's address was read. The
    // location's members are the document's own; no page script can redefine them.
    evaluateJavaScript("if(location.protocol+'//'+location.host===" + detail::quoteJsonString(expected) + "){" +
                           script + "}",
                       nullptr);
}

void WebView::addUserScript(const std::string& source, bool atDocumentStart)
{
    if (!native)
        return;
    native->userScripts.emplace_back(source, atDocumentStart);
    native->rebuildScripts();
}

void WebView::addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback)
{
    if (!native || name == activationHandler)
        return;
    const bool isNew = native->scriptMessageHandlers.count(name) == 0;
    native->scriptMessageHandlers[name] = std::move(callback);
    if (isNew)
    {
        native->connectHandler(name);
        native->rebuildScripts();
    }
}

void WebView::removeScriptMessageHandler(const std::string& name)
{
    if (!native || name == activationHandler)
        return;
    native->scriptMessageHandlers.erase(name);
    if (auto signal = native->handlerSignals.find(name); signal != native->handlerSignals.end())
    {
        webkit_user_content_manager_unregister_script_message_handler_in_world(native->contentManager, name.c_str(),
                                                                               native->worldName.c_str());
        g_signal_handler_disconnect(native->contentManager, signal->second);
        native->handlerSignals.erase(signal);
        native->rebuildScripts();
    }
}

void WebView::setDraggableFiles(std::vector<std::string> paths)
{
    if (!native || !native->webView)
        return;
    if (auto* state = dragStateOf(GTK_WIDGET(native->webView)))
    {
        state->fileDragArmed = !paths.empty();
        state->draggableFiles = std::move(paths);
    }
}

void WebView::setWindowDragArmed()
{
    if (native && native->webView)
        if (auto* state = dragStateOf(GTK_WIDGET(native->webView)))
            state->windowDragArmed = true;
}

void WebView::handleWindowControl(const std::string& action)
{
    if (!native || !native->webView)
        return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(native->webView));
    if (!GTK_IS_WINDOW(toplevel))
        return;
    GtkWindow* window = GTK_WINDOW(toplevel);
    if (action == "minimize")
        iconifyWindow(window);
    else if (action == "maximize")
    {
        const bool maximize = !gtk_window_is_maximized(window);
        if (maximize)
            gtk_window_maximize(window);
        else
            gtk_window_unmaximize(window);
        // The state changes when the window manager says so: tell the page then.
        std::weak_ptr<Native> weak = native;
        auto* link = new std::weak_ptr<Native>(weak);
        g_signal_connect_data(
            window, "window-state-event",
            G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer data) -> gboolean
                       {
                           if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
                               return FALSE;
                           auto native = static_cast<std::weak_ptr<Native>*>(data)->lock();
                           g_signal_handlers_disconnect_by_data(widget, data);
                           if (native)
                           {
                               const bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                               native->owner.evaluateJavaScript(std::string("window.__kespSetMaximized(") +
                                                                (maximized ? "true" : "false") + ")");
                           }
                           return FALSE;
                       }),
            link, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Native>*>(data); }, GConnectFlags(0));
    }
    else if (action == "close")
    {
        if (gtk_window_get_deletable(window))
        {
            // The normal close path, which the window's owner may refuse.
            GdkEvent* event = gdk_event_new(GDK_DELETE);
            event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
            event->any.send_event = TRUE;
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        else
            gtk_widget_destroy(toplevel);
    }
}

void WebView::handleKeyVerdict(const std::string& message)
{
    const auto colon = message.find(':');
    if (colon == std::string::npos || !native || !native->webView)
        return;
    const bool down = message.substr(0, colon) == "down";
    const auto next = message.find(':', colon + 1);
    const bool consumed = message.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1) == "1";
    auto* state = dragStateOf(GTK_WIDGET(native->webView));
    if (!state)
        return;
    auto& keys = down ? state->recentKeyDowns : state->recentKeyUps;
    pruneKeys(keys);
    if (keys.empty())
        return;
    GdkEvent* event = keys.front().event;
    keys.pop_front();
    if (!consumed && state->onKeyEvent)
        state->onKeyEvent(&event->key, down);
    gdk_event_free(event);
}

void WebView::installKeyHook()
{
    if (!native || !native->webView)
        return;
    auto* state = dragStateOf(GTK_WIDGET(native->webView));
    if (!state)
        return;
    state->onKeyEvent = [weak = std::weak_ptr<Native>(native)](GdkEventKey* event, bool down)
    {
        auto native = weak.lock();
        if (!native)
            return;
        const std::tuple<uint32_t, uint16_t, bool> identity{event->time, event->hardware_keycode, !down};
        auto& seen = native->forwardedKeys;
        if (std::find(seen.begin(), seen.end(), identity) != seen.end())
            return;
        if (seen.size() >= 16)
            seen.pop_front();
        seen.push_back(identity);
        const KeyEvent key = makeKeyEvent(event, !down);
        if (native->owner.onUnconsumedKey && native->owner.onUnconsumedKey(key))
            return;
        // Never back into the page: only the window's own shortcuts get the key.
        if (GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(native->webView)); GTK_IS_WINDOW(toplevel))
            gtk_window_activate_key(GTK_WINDOW(toplevel), event);
    };
}

void WebView::captureAsyncContent(float, std::function<void(Image)> done)
{
    auto pngDone = [done = std::move(done)](Zu::Vector<unsigned char> png, const std::string& error)
    {
        if (!error.empty() || png.empty())
            return done(Image());
        done(Image::decode(png.data(), int(png.size()), nullptr));
    };
    detail::takeSnapshot(*this, detail::withSnapshotDeadline(std::move(pngDone), Time::MS(5000)));
}

void detail::takeSnapshot(WebView& view, SnapshotCallback done)
{
    if (!view.native || !view.native->webView)
    {
        Threads::callAsync([done = std::move(done)] { done({}, "snapshot failed"); });
        return;
    }
    webkit_web_view_get_snapshot(
        view.native->webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            std::unique_ptr<SnapshotCallback> answer(static_cast<SnapshotCallback*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
            Zu::Vector<unsigned char> png;
            std::string errorText;
            if (error)
            {
                errorText = error->message && *error->message ? error->message : "snapshot failed";
                g_error_free(error);
            }
            else if (!surface)
                errorText = "snapshot returned no image";
            else if (cairo_surface_write_to_png_stream(
                         surface,
                         [](void* closure, const unsigned char* data, unsigned int length)
                         {
                             auto* bytes = static_cast<Zu::Vector<unsigned char>*>(closure);
                             bytes->insert(bytes->end(), data, data + length);
                             return CAIRO_STATUS_SUCCESS;
                         },
                         &png) != CAIRO_STATUS_SUCCESS ||
                     png.empty())
            {
                png.clear();
                errorText = "snapshot PNG encoding failed";
            }
            if (surface)
                cairo_surface_destroy(surface);
            Threads::callAsync([answer = std::move(*answer), png = std::move(png), errorText]() mutable
                               { answer(std::move(png), errorText); });
        },
        new SnapshotCallback(std::move(done)));
}

void WebView::resized()
{
    // The native view gives its one foreign child the whole of its bounds.
    View::resized();
}

void* WebView::getFocusableNativeHandle()
{
    if (native && native->webView)
        return native->webView;
    return getNativeHandle();
}

} // namespace kesp::Graphics
