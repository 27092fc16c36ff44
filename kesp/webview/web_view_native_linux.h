// Internal to the web view's Linux files: the Native behind each WebView and what its files share.
// Message thread, as every WebKit signal.
#pragma once

#include "kesp/core/message_loop.h"
#include "kesp/webview/web_view.h"
#include "kesp/webview/origin_policy.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kesp::Graphics
{
namespace webkit
{
// The key under which a WebKit view keeps a weak pointer to its Native.
constexpr const char* nativeKey = "kesp-web-view-native";
// The private world's own handler, through which the relay reports the user's activations.
constexpr const char* activationHandler = "__kespActivation";
// How long after the user's activation in the top frame a mail link counts as the user's.
constexpr auto activationLifetime = std::chrono::seconds(1);

std::string textOf(const char* text);
// The Native of a WebKit view, or null once it is gone.
std::shared_ptr<WebView::Native> nativeOf(gpointer object);

// ----- The view's own widget type: press, drag, release and key handlers ahead of WebKit's -----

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

GType kespDragWebViewGetType();
// The state of a view of that type; null for any other widget.
DragState* dragStateOf(GtkWidget* widget);
// Drops keys recorded more than 2 seconds ago.
void pruneKeys(std::deque<RecordedKey>& keys);

// ----- Private schemes and downloads -----

// Registers the scheme with the context once for the context's whole life ("" registers none, but
// makes the context report its downloads).
void registerScheme(WebKitWebContext* context, const std::string& scheme);
void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);

// ----- Navigation -----

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);

// ----- The relay between the page's world and the private one -----

// The page's window.webkit.messageHandlers for the given names, handing each body to the relay.
std::string preludeScript(const std::string& eventName, const std::vector<std::string>& names);
// The private world's relay: adds the sender's frame to each message and reports the user's activations.
std::string relayScript(const std::string& eventName);
} // namespace webkit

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
    struct MessageHandler
    {
        std::function<void(const std::string&)> callback;
        OversizedScriptMessage tooLong;
    };
    std::unordered_map<std::string, MessageHandler> scriptMessageHandlers;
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

template <class Event, class... Args> void WebView::Native::post(Event WebView::*event, Args... arguments)
{
    Threads::callAsync(
        [weak = weak_from_this(), event, arguments...]
        {
            if (auto native = weak.lock(); native && (native->owner.*event))
                (native->owner.*event)(arguments...);
        });
}

} // namespace kesp::Graphics
