// The web view over WebKitGTK. Every WebKit signal arrives on the main thread (the message thread); the
// web view's events are re-posted with callAsync and hold only a weak reference to the Native, so a view
// destroyed in between raises nothing.
#include "kesp/webview/web_view_native_linux.h"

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
using namespace webkit;

namespace
{
// Runs a web view on WebKit and links it to the page by a script bridge. A Native is made in two
// steps, constructor then build or buildPopup, because the signal wiring needs a shared_ptr
// already in place. Page messages go from the page's world through a relay script in a private
// world to receive, which checks the sender's origin before a handler is called. Scripts, handlers
// and the window buttons' position are kept in the Native, and a change to them rebuilds the whole
// script set. Results and most events return through the message loop, and the destructor undoes
// the wiring before it lets go of the widget.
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
// The Edit menu's items act on a focused web view through WebKit's own editing commands.
void installEditingCommands()
{
    // The static makes the handler go in once, however many views are built.
    static const bool installed = []
    {
        setEditingCommandHandler(
            [](void* focused, const std::string& selector, bool perform)
            {
                // Returning false says the command is not handled here: the focused object is no
                // web view, or the selector is not in the table.
                if (!focused || !WEBKIT_IS_WEB_VIEW(focused))
                    return false;
                static const std::map<std::string, const char*> commands{
                    {"cut:", WEBKIT_EDITING_COMMAND_CUT},     {"copy:", WEBKIT_EDITING_COMMAND_COPY},
                    {"paste:", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
                    {"undo:", WEBKIT_EDITING_COMMAND_UNDO},   {"redo:", WEBKIT_EDITING_COMMAND_REDO}};
                const auto command = commands.find(selector);
                if (command == commands.end())
                    return false;
                // With perform false the caller only learns whether the command is known; nothing
                // is run. Whether WebKit could carry it out at this moment is not asked.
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

namespace webkit
{
std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Finds the Native through the weak pointer that createWidget hangs on the object. Null comes back
// for a null object, for one without that pointer, and once the Native is being destroyed, so
// callers must check.
std::shared_ptr<WebView::Native> nativeOf(gpointer object)
{
    if (!object)
        return nullptr;
    auto* weak = static_cast<std::weak_ptr<WebView::Native>*>(g_object_get_data(G_OBJECT(object), nativeKey));
    return weak ? weak->lock() : nullptr;
}
} // namespace webkit

// Moves the providers out of the options, so afterwards the maps here are the ones to use. Keys
// are lower-cased; two schemes that differ only in case fall on one entry, and the later one wins.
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
    // Random names per view. They have to be settled before build, since the scripts and the
    // handler registration both use them.
    relayEvent = "kesp-relay-" + randomToken();
    worldName = "kesp-bridge-" + randomToken();
}

void WebView::Native::build(Options& options)
{
    // Without a toolkit webView stays null. The methods that need the widget test for that and do
    // nothing or report an error.
    if (!Apps::native::isToolkitReady())
        return;
    // Taken from the maps and not from the options, so the names registered are the lower-cased
    // ones used as provider keys.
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
    // Context, settings and content manager are given at construction. Our own reference to the
    // content manager is kept until the destructor, as scripts and handlers are changed throughout
    // the view's life.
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
    // Must come before createWidget, which connects the draw handler only if this is already set.
    holdsDrawing = options.drawAfterFirstLoad;
    createWidget(view);
}

// A popup takes over its opener's origin policy and providers through the settings. The opener's
// openUnhandledNewWindowsInPlace and contextMenu are not passed on, and reportedOrigins starts
// empty. The settings are moved from, so buildPopup may only use the fields left alone here.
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
    // WebKit needs the new view to be related to the one that asked for it. This is a plain
    // WebKitWebView, not the drag type, so dragStateOf gives null for popups, and file drags,
    // window drags and the key hook do nothing there.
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
        // The stored address is reported in place of the view's own and is used up by this start;
        // the next start without one falls back to the view's address.
        std::string started = std::exchange(native->allowedNavigation, std::string());
        // The flag was reset just above, so one failed load does not silence the finish of the
        // next.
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
    // WebKit still sends a finished event after a failure. The flag lets loadChanged swallow it,
    // so the owner hears either a failure or a finish for a load, not both.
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

// Builds the popup, offers it to the owner and gives WebKit the widget to load into. Returning
// null tells WebKit that no window was opened.
GtkWidget* createRequested(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    auto* native = static_cast<Native*>(data);
    // The owner may destroy this view while it answers; the extra reference keeps the Native valid
    // until the function returns.
    auto self = native->shared_from_this();
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = textOf(webkit_uri_request_get_uri(request));
    WebView::PopupSettings settings;
    settings.relatedView = view;
    settings.inspectable = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    settings.promptForMediaCapture = native->promptForMediaCapture;
    settings.originPolicy = native->originPolicy;
    // Copied, not moved: the opener goes on serving its own pages from the same providers.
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
    // The owner must both say yes and have taken the pointer. If it returns true but leaves
    // handedOver filled, the popup dies at the end of this function, so its widget must not be
    // returned. The added reference belongs to WebKit, which takes over what this handler returns.
    if (kept && !handedOver && popupView)
        answer = GTK_WIDGET(g_object_ref(popupView));
    if (popupView)
        g_object_unref(popupView);
    if (!kept && native->openUnhandledNewWindowsInPlace)
    {
        // Only links without a target name or with _blank are loaded in this view. One that names
        // a particular window is dropped, so it does not replace the current page.
        const char* target = webkit_navigation_action_get_frame_name(action);
        if (!target || !*target || std::string(target) == "_blank")
            webkit_web_view_load_request(view, request);
    }
    return answer;
}

gboolean permissionRequested(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    // FALSE leaves other kinds of request, such as notifications, to WebKit's default handling.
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
    // Emptied, and TRUE returned, so that no menu is shown.
    webkit_context_menu_remove_all(menu);
    return TRUE;
}

void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    // Each registered handler has its own pair of Native and name, because the signal's arguments
    // do not carry the handler's name. The pair is freed when the signal is disconnected.
    auto* link = static_cast<std::pair<Native*, std::string>*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value))
        return;
    gchar* text = jsc_value_to_string(value);
    std::string relayed = textOf(text);
    g_free(text);
    link->first->receive(link->second, std::move(relayed));
}
} // namespace

// Wires a new view to this Native. It needs weak_from_this to work, so it cannot run from the
// constructor, and the content manager must already exist.
void WebView::Native::createWidget(WebKitWebView* view)
{
    // A new widget has a floating reference; sinking it makes it ours, so the view survives being
    // taken out of its container until the destructor releases it.
    webView = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_object_set_data_full(G_OBJECT(webView), nativeKey, new std::weak_ptr<Native>(weak_from_this()),
                           [](gpointer weak) { delete static_cast<std::weak_ptr<Native>*>(weak); });
    // The handlers get a raw pointer to this. That holds because the destructor disconnects
    // everything with this as its data before the memory goes.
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
    // The activation handler is wired like a named one but is never put in scriptMessageHandlers,
    // so it stays out of the names given to the prelude.
    connectHandler(activationHandler);
    // Null for popups, which are not of the drag widget type.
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
    // Maps the buttons' top right corner into the view. Buttons 70 wide that start 8 to the right
    // of the view's left edge give 78. If the view begins 200 further right, the result is -122
    // and is clamped to 0, meaning nothing to avoid. The comparison with the last value ends the
    // work early, so repeated layouts do not rebuild the scripts.
    if (!gtk_widget_translate_coordinates(native.windowButtons, GTK_WIDGET(native.webView),
                                          gtk_widget_get_allocated_width(native.windowButtons), 0, &end, &top) ||
        std::max(0, end) == native.windowButtonsEnd)
        return;
    native.windowButtonsEnd = std::max(0, end);
    native.rebuildScripts();
    // The function is tested for first, so a page that does not define it raises no error.
    native.owner.evaluateJavaScript("window.__kespSetWindowButtonsEnd && window.__kespSetWindowButtonsEnd(" +
                                    std::to_string(native.windowButtonsEnd) + ")");
}

void windowButtonsAllocated(GtkWidget*, GdkRectangle*, gpointer data)
{
    // The buttons can outlive the view, so this handler holds a weak pointer where viewAllocated
    // can use the raw one.
    if (auto native = static_cast<std::weak_ptr<WebView::Native>*>(data)->lock())
        measureWindowButtons(*native);
}

void viewAllocated(GtkWidget*, GdkRectangle*, gpointer data)
{
    measureWindowButtons(*static_cast<WebView::Native*>(data));
}

// Runs when the view's ancestors change, as the buttons can only be searched for once it sits in a
// window. Without a window, or when none are found, the earlier result stays.
void watchWindowButtons(GtkWidget* view, GtkWidget*, gpointer data)
{
    auto* native = static_cast<WebView::Native*>(data);
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    if (!GTK_IS_WINDOW(toplevel))
        return;
    GtkWidget* buttons = nullptr;
    std::vector<GtkWidget*> pending{toplevel};
    // Walks the widget tree with an explicit stack and stops at the first match. It does not go
    // down into the web view itself.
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
            // Frees the list only; the children belong to their container.
            g_list_free(children);
        }
    }
    if (!buttons || buttons == native->windowButtons)
        return;
    // The weak pointer sets windowButtons to null when the widget is destroyed. GLib stores the
    // address of the field, so it must be removed from the old widget before the field is pointed
    // at another one.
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

// Removes all scripts and adds them again from the stored state. The running page is not touched;
// the new set applies from its next load. Order matters: the bridge comes first, then the buttons'
// position, then the user scripts in the order they were added, so those can count on the bridge.
void WebView::Native::rebuildScripts()
{
    if (!contentManager)
        return;
    webkit_user_content_manager_remove_all_scripts(contentManager);
    std::vector<std::string> names;
    for (const auto& [name, handler] : scriptMessageHandlers)
        names.push_back(name);
    // Sorted, so the same set of names gives the same prelude source.
    std::sort(names.begin(), names.end());
    const auto add = [this](const std::string& source, bool atStart, const char* world)
    {
        const auto time = atStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
        // A null world means the page's own, where page scripts can see what is defined. Both
        // forms inject into the top frame only, so embedded frames get no bridge.
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, time, world,
                                                     nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        webkit_user_script_unref(script);
    };
    // The two halves share relayEvent: the prelude runs in the page's world and the relay in the
    // private one, where the message handlers are registered.
    add(preludeScript(relayEvent, names), true, nullptr);
    add(relayScript(relayEvent), true, worldName.c_str());
    // Negative means not measured yet, so the page gets no value at all rather than a wrong one.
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
    // Connected before the handler is registered, so no message can arrive without a listener. The
    // id is kept because disconnecting later needs it.
    handlerSignals[name] = g_signal_connect_data(
        contentManager, detailed.c_str(), G_CALLBACK(scriptMessage), new std::pair<Native*, std::string>(this, name),
        [](gpointer link, GClosure*) { delete static_cast<std::pair<Native*, std::string>*>(link); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_in_world(contentManager, name.c_str(),
                                                                         worldName.c_str());
}

// Splits a relayed message, checks its sender and passes the body on. A message with a malformed
// head, a sender the policy turns down or an unknown name is dropped without an answer.
void WebView::Native::receive(const std::string& name, std::string relayed)
{
    // The sender's description as JSON, a line feed, then the body as it is: a long body is never read here.
    const auto newline = relayed.find('\n');
    if (newline == std::string::npos)
        return;
    std::string url, protocol, host, port;
    // The whole length of a body the page cut short, in characters.
    std::optional<size_t> cutLength;
    try
    {
        // Only the head is parsed, through a view into the text. With the line feed at index 40,
        // characters 0 to 39 are parsed and the later erase of 41 characters leaves the body.
        const auto parts = Quor::Json::parse(std::string_view(relayed).substr(0, newline));
        const auto& list = parts.asArray();
        // Four entries are address, protocol, host and port; a fifth is present only when the page
        // shortened the body.
        if (list.size() != 4 && list.size() != 5)
            return;
        url = list[0].asString();
        protocol = list[1].asString();
        host = list[2].asString();
        port = list[3].asString();
        if (list.size() == 5)
        {
            // The test is written as a negated range so that NaN, which fails every comparison, is
            // refused too. It has to come before the conversion, as an out-of-range double cannot
            // be turned into an integer.
            const double length = list[4].asNumber();
            // A string's length in JavaScript stays below 2^53.
            if (!(length >= 0 && length < 9007199254740992.0))
                return;
            cutLength = size_t(length);
        }
    }
    catch (const std::exception&)
    {
        return;
    }
    relayed.erase(0, newline + 1);
    std::string body = std::move(relayed);
    // A blank page has no host to build an origin from, so the policy is told of this case
    // separately.
    const bool opaque = url == "about:blank" && protocol.empty();
    // At once, not posted: the navigation the click starts is decided right after this message.
    if (name == activationHandler)
    {
        // A shortened link would not match the real one, so it does not count as an activation.
        if (cutLength)
            return;
        // Activation asks trusts, while ordinary messages below ask accepts; the two questions are
        // separate in the policy.
        if (originPolicy.trusts(originFromParts(protocol, host, port), opaque))
        {
            userActivation = std::chrono::steady_clock::now();
            activatedLink = std::move(body);
        }
        return;
    }
    if (!originPolicy.accepts(originFromParts(protocol, host, port), opaque))
        return;
    // Looked up here to avoid posting for nothing, and again in the posted task, because the
    // handler may be removed or replaced in between.
    if (!scriptMessageHandlers.count(name))
        return;
    Threads::callAsync(
        [weak = weak_from_this(), name, body = std::move(body), cutLength]
        {
            // The locked pointer is held until the task ends, so a handler that destroys the view
            // does not pull the Native away under it.
            auto native = weak.lock();
            if (!native)
                return;
            auto handler = native->scriptMessageHandlers.find(name);
            if (handler == native->scriptMessageHandlers.end())
                return;
            // The handler may remove itself while it runs.
            if (!cutLength)
            {
                if (auto callback = handler->second.callback)
                    callback(body);
            }
            else if (auto tooLong = handler->second.tooLong)
                tooLong(body, *cutLength);
        });
}

// By now the last shared_ptr is gone and weak pointers no longer lock, so tasks already posted do
// nothing. Signals that carry this are cut before the widget is stopped and destroyed, since those
// steps can raise signals of their own.
WebView::Native::~Native()
{
    // GLib would otherwise write null into this freed object when the buttons are destroyed later.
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
        // Deletes the weak pointer attached in createWidget, so nativeOf finds nothing even if
        // something else still holds the view.
        g_object_set_data(G_OBJECT(webView), nativeKey, nullptr);
        if (auto* state = dragStateOf(GTK_WIDGET(webView)))
        {
            // Someone else may keep the widget, and its DragState with it, alive a little longer;
            // without callbacks it can no longer call out.
            state->onFileDragStarted = nullptr;
            state->onKeyEvent = nullptr;
        }
        webkit_web_view_stop_loading(webView);
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(webView)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(webView));
        // Destroying makes other holders let go of the widget; the unref then gives up the
        // reference taken in createWidget.
        gtk_widget_destroy(GTK_WIDGET(webView));
        g_object_unref(webView);
    }
    if (contentManager)
        g_object_unref(contentManager);
}

// ----- WebView members that reach the platform -----

void WebView::attachNative(Options options)
{
    // The member is set before build runs, because building takes weak pointers to it and may
    // already call back into this view.
    native = std::make_shared<Native>(*this, options);
    native->build(options);
    if (native->webView)
        if (auto* parent = static_cast<GtkWidget*>(getNativeHandle()))
            gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(native->webView));
}

WebView::WebView(PopupSettings settings)
{
    // The same two steps as in attachNative, with the popup's settings.
    native = std::make_shared<Native>(*this, settings);
    native->buildPopup(settings);
    if (native->webView)
        if (auto* parent = static_cast<GtkWidget*>(getNativeHandle()))
            gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(native->webView));
}

void WebView::detachNative()
{
    // Drops the view's reference. The Native goes at once unless a callback in progress, such as
    // createRequested, still holds one.
    native.reset();
}

void WebView::loadUrl(const std::string& url)
{
    if (native && native->webView)
        webkit_web_view_load_uri(native->webView, url.c_str());
}

namespace
{
// Carries the callback through WebKit's C interface as a heap object, which evaluationFinished
// takes over and frees.
struct EvaluationRequest
{
    std::function<void(const std::string&, const std::string&)> done;
};

void evaluationFinished(GObject* object, GAsyncResult* result, gpointer data)
{
    // Owned from the first line, so it is freed on every path, also when no callback was given.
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
        // Strings and numbers come back as plain text, so the string a gives a, without quotes.
        // Undefined and null give empty text, and the rest is written as JSON: true gives true and
        // an array of 1 and 2 gives [1,2].
        if (jsc_value_is_string(value) || jsc_value_is_number(value))
            converted = jsc_value_to_string(value);
        else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value))
            converted = jsc_value_to_json(value, 0);
        text = textOf(converted);
        g_free(converted);
    }
    if (value)
        g_object_unref(value);
    // Posted, so the callback runs outside WebKit's own call and may destroy the view.
    if (request->done)
        Threads::callAsync([done = std::move(request->done), text, errorText] { done(text, errorText); });
}
} // namespace

void WebView::evaluateJavaScript(const std::string& script,
                                 const std::function<void(const std::string& result, const std::string& error)>& done)
{
    if (!native || !native->webView)
    {
        // A missing view is also reported later and not from inside this call, so callers can rely
        // on one order of events.
        if (done)
            Threads::callAsync([done] { done({}, "Unknown error"); });
        return;
    }
    // The length is passed along, so the script is not cut at a null character inside it.
    webkit_web_view_evaluate_javascript(native->webView, script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, evaluationFinished, new EvaluationRequest{done});
}

void WebView::evaluateJavaScript(const std::string& script)
{
    evaluateJavaScript(script, nullptr);
}

// Does nothing unless the view shows a trusted page at this moment; the caller is not told.
void WebView::evaluateInTrustedPage(const std::string& script)
{
    std::string expected;
    if (!native || !native->webView || !native->showsTrustedPage(expected))
        return;
    // With any origin allowed there is no particular one to compare against, so the script runs
    // without the guard.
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
    // Stored as well as installed, as each rebuild starts from an empty script set. The page now
    // showing does not get it.
    native->userScripts.emplace_back(source, atDocumentStart);
    native->rebuildScripts();
}

void WebView::addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback,
                                      OversizedScriptMessage tooLong)
{
    // The activation name is reserved for the internal click message; a handler under it would
    // never be called, as receive returns before the lookup.
    if (!native || name == activationHandler)
        return;
    // A known name only has its functions swapped. Connecting again would deliver each message
    // twice and lose the first signal id.
    const bool isNew = native->scriptMessageHandlers.count(name) == 0;
    native->scriptMessageHandlers[name] = {std::move(callback), std::move(tooLong)};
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
    // Erased first, so messages already posted find no handler and are dropped.
    native->scriptMessageHandlers.erase(name);
    // An id exists only if connectHandler had a content manager, so that pointer needs no test
    // inside this block.
    if (auto signal = native->handlerSignals.find(name); signal != native->handlerSignals.end())
    {
        webkit_user_content_manager_unregister_script_message_handler_in_world(native->contentManager, name.c_str(),
                                                                               native->worldName.c_str());
        g_signal_handler_disconnect(native->contentManager, signal->second);
        native->handlerSignals.erase(signal);
        // The prelude lists the handler names, so it has to be rebuilt without this one.
        native->rebuildScripts();
    }
}

void WebView::setDraggableFiles(std::vector<std::string> paths)
{
    if (!native || !native->webView)
        return;
    if (auto* state = dragStateOf(GTK_WIDGET(native->webView)))
    {
        // Read before the move empties paths. An empty list disarms, so the page can take a drag
        // back.
        state->fileDragArmed = !paths.empty();
        state->draggableFiles = std::move(paths);
    }
}

void WebView::setWindowDragArmed()
{
    // The next motion over the view starts the move; a press or release before that disarms it.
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
        // One action for both directions: it flips the state the window has now.
        const bool maximize = !gtk_window_is_maximized(window);
        if (maximize)
            gtk_window_maximize(window);
        else
            gtk_window_unmaximize(window);
        // The state changes when the window manager says so: tell the page then.
        std::weak_ptr<Native> weak = native;
        auto* link = new std::weak_ptr<Native>(weak);
        // The view may be gone before the window manager answers, so the handler carries a weak
        // pointer, freed with the connection.
        g_signal_connect_data(
            window, "window-state-event",
            G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer data) -> gboolean
                       {
                           // The event also reports focus, tiling and other changes; the handler
                           // waits for the first one that touches the maximized state.
                           if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
                               return FALSE;
                           // Locked before disconnecting, since disconnecting gives up the storage
                           // that data points to. After this the handler is gone, so one request
                           // leads to one report.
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
            // Freeing the event releases its window, so it needs a reference of its own.
            event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
            event->any.send_event = TRUE;
            // Sent through GTK's dispatcher, which destroys the window only if no delete-event
            // handler claims the event.
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        else
            gtk_widget_destroy(toplevel);
    }
}

void WebView::handleKeyVerdict(const std::string& message)
{
    // The text is a direction, a colon and 1 or 0, perhaps followed by another colon and more,
    // which is ignored. In "down:0:x" the colons are at 4 and 6, so one character from 5 is read:
    // 0, not consumed. In "up:1" there is no second colon and the rest, 1, is taken.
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
    // Keys older than 2 seconds go first, so a late answer is not paired with a key that was given
    // up long ago.
    pruneKeys(keys);
    if (keys.empty())
        return;
    // Answers carry no identity that is used here: each belongs to the oldest waiting key of its
    // direction, so the page must answer in the order the keys came.
    GdkEvent* event = keys.front().event;
    // Taken out of the queue before the callback, which may destroy the view and its state; from
    // here on only the local pointer is used.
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
    // Setting this also switches recording on, as dragWebViewKey stores keys only while a callback
    // is present. The pointer is weak because the widget's state can outlive the Native.
    state->onKeyEvent = [weak = std::weak_ptr<Native>(native)](GdkEventKey* event, bool down)
    {
        auto native = weak.lock();
        if (!native)
            return;
        // Time, hardware key and direction together identify an event, so the down and up of one
        // key are told apart. The last 16 are remembered, and one seen before is not forwarded
        // twice.
        const std::tuple<uint32_t, uint16_t, bool> identity{event->time, event->hardware_keycode, !down};
        auto& seen = native->forwardedKeys;
        if (std::find(seen.begin(), seen.end(), identity) != seen.end())
            return;
        if (seen.size() >= 16)
            seen.pop_front();
        seen.push_back(identity);
        const KeyEvent key = makeKeyEvent(event, !down);
        // The owner is asked first and stops the key by returning true; the window's shortcuts
        // come after.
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
        // An error, a missed deadline or empty data all end in an empty Image, so the caller gets
        // an answer in each case.
        if (!error.empty() || png.empty())
            return done(Image());
        done(Image::decode(png.data(), int(png.size()), nullptr));
    };
    // The wrapper puts a limit of 5000 ms on the wait, as the snapshot is asynchronous.
    detail::takeSnapshot(*this, detail::withSnapshotDeadline(std::move(pngDone), Time::MS(5000)));
}

void detail::takeSnapshot(WebView& view, SnapshotCallback done)
{
    if (!view.native || !view.native->webView)
    {
        Threads::callAsync([done = std::move(done)] { done({}, "snapshot failed"); });
        return;
    }
    // Takes the visible part of the page, not its whole length. The callback goes along on the
    // heap, and the unique_ptr inside takes it over.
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
            // The surface is ours to free, also when encoding failed; it is null after an error.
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
    // Keyboard focus has to go to the web view itself; the surrounding native view is the answer
    // only when there is none.
    if (native && native->webView)
        return native->webView;
    return getNativeHandle();
}

} // namespace kesp::Graphics
