// The system web view as a view of the tree: shows the hub's page from memory under a private scheme (or,
// in developer mode, a local development server), injects the framework's page scripts, hands page
// messages from trusted origins to named handlers and raises navigation, title, window, drag and download
// events to its owner. Everything here runs on the message thread; every event arrives on a later turn of
// the loop, except onNewWindowRequested, which is asked at once.
//
//   auto options = kesp::Graphics::fromResEmbed("HubPage");
//   WebView view(std::move(options));            // loads app://local/index.html
//   view.onTitleChanged = [](const std::string& title) { ... };
//   window.getContentView().addChildView(view);
//
// Without the toolkit (headless, or no display) the web view keeps its options, scripts, handlers and
// policy but loads nothing: evaluateJavaScript answers "Unknown error" and snapshots are empty images.
#pragma once

#include "kesp/core/snapshot_deadline.h"
#include "kesp/graphics/view.h"
#include "kesp/webview/origin_policy.h"
#include "kesp/webview/resource_serving.h"
#include "zu/owning_pointer.h"
#include "zu/span.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesp::Graphics
{

// The longest page message carried whole, in characters (each at least a byte), and how much of a longer
// one is.
inline constexpr size_t maxScriptMessageCharacters = size_t(16) * 1024 * 1024;
inline constexpr size_t scriptMessageHeadCharacters = size_t(64) * 1024;
// The head of a page message that was too long, and its length in characters.
using OversizedScriptMessage = std::function<void(const std::string& head, size_t length)>;

// What the bridge needs of a page: scripts in, messages out. Message thread.
class ScriptHost
{
  public:
    virtual ~ScriptHost() = default;
    // Injected into every page loaded afterwards, top frame only.
    virtual void addUserScript(const std::string& source, bool atDocumentStart) = 0;
    // Receives window.webkit.messageHandlers.<name>.postMessage bodies as text: a string as it is, an
    // object or array as JSON, anything else as "". A body longer than maxScriptMessageCharacters is cut in
    // the page before any copy: tooLong (if any) hears its first scriptMessageHeadCharacters and its whole
    // length in characters, callback nothing. Replaces earlier callbacks of that name.
    virtual void addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback,
                                         OversizedScriptMessage tooLong = {}) = 0;
    virtual void removeScriptMessageHandler(const std::string& name) = 0;
    virtual void evaluateJavaScript(const std::string& script) = 0;
    // Runs the script only in a top-frame page of an origin the page messages may come from: skipped when
    // the page shown is of another origin, and (the check being made again in the page) not run in a page
    // of another origin that replaced it meanwhile. For what carries the trusted page's data.
    virtual void evaluateInTrustedPage(const std::string& script) = 0;
    // Arms (non-empty) or disarms (empty) dragging these files out of the page for the current press.
    virtual void setDraggableFiles(std::vector<std::string> paths) = 0;
};

// Whether the build acts as a developer's: only then is a development server probed and are developer
// extras on. By default the opposite of kesp::Apps::isDistributionSigned; the application points it at
// its own setting. Message thread.
void setDeveloperModePredicate(std::function<bool()> predicate);
bool isDeveloperMode();

class WebView : public View, public ScriptHost
{
  public:
    struct Native;

    // Nothing raises these on this platform; they exist for owners written against both.
    struct FileDragPoint
    {
        float x = 0;
        float y = 0;
    };

    struct Options
    {
        std::unordered_map<std::string, ResourceProvider> resourceProviders;
        std::unordered_map<std::string, StreamingResourceProvider> streamingResourceProviders;
        bool serveFiles = false;
        std::function<std::optional<Zu::Span<const uint8_t>>(std::string_view path)> files;
        std::string scheme = "app";
        std::string host = "local";
        std::string entry = "index.html";
        std::string devServerUrl = "http://127.0.0.1:5173";
        // Only in developer mode (see setDeveloperModePredicate).
        bool probeDevServer = true;
        int devServerProbeTimeoutMs = 150;
        bool navigateOnCreate = true;
        // Only in developer mode: WebKit's inspector and its context-menu entry.
        bool developerExtras = true;
        bool transparentBackground = false;
        // The view draws nothing until its first load has finished (or failed). For a view made before its
        // window: WebKit's drawing waits up to half a second for a web process still starting, and holds
        // the message thread, and with it the page's own requests, meanwhile.
        bool drawAfterFirstLoad = false;
        std::string customUserAgent;
        bool contextMenu = true;
        bool openUnhandledNewWindowsInPlace = true;
        Zu::Vector<std::string> trustedOrigins;
        bool ephemeralStorage = false;
        // X11 hands every click to the window under the pointer, so this changes nothing here.
        bool acceptsFirstMouse = false;
        bool keyEventForwarding = false;
        // Camera and microphone requests are always denied here, whatever this says.
        bool promptForMediaCapture = false;
        bool timerAnimationFrames = false;
    };

    // What a popup is built from: the opener's toolkit view, and copies of its settings and providers (the
    // new window shares the opener's schemes).
    struct PopupSettings
    {
        void* relatedView = nullptr;
        std::unordered_map<std::string, ResourceProvider> resourceProviders;
        std::unordered_map<std::string, StreamingResourceProvider> streamingResourceProviders;
        bool inspectable = false;
        bool promptForMediaCapture = false;
        OriginPolicy originPolicy;
    };

    // Throws std::runtime_error "kesp-webview: embedded <name> resource not found" when a page script of
    // group "KespWebView" is missing.
    explicit WebView(Options options);
    // A popup for a page's new-window request; loads nothing itself and installs no scripts.
    explicit WebView(PopupSettings settings);
    ~WebView() override;

    std::function<void(const std::string& url)> onNavigationStarted = [](const std::string&) {};
    std::function<void(const std::string& url)> onNavigationFinished = [](const std::string&) {};
    std::function<void(const std::string& errorText)> onNavigationFailed = [](const std::string&) {};
    std::function<void(const std::string& title)> onTitleChanged = [](const std::string&) {};
    // Take the popup (move it out) and answer true to keep it; a popup left in the argument is destroyed.
    std::function<bool(Zu::OwningPointer<WebView> popup, const std::string& url)> onNewWindowRequested =
        [](Zu::OwningPointer<WebView>, const std::string&) { return false; };
    std::function<void()> onFileDragStarted = [] {};
    std::function<void(FileDragPoint)> onFileDragMoved = [](FileDragPoint) {};
    std::function<void(FileDragPoint)> onFileDragEnded = [](FileDragPoint) {};
    std::function<void()> onClose = [] {};
    std::function<void(const std::string& path)> onDownloadFinished = [](const std::string&) {};
    std::function<void(const std::string& errorText)> onDownloadFailed = [](const std::string&) {};
    // Keys the page did not use, with keyEventForwarding on; true stops the key there.
    std::function<bool(const KeyEvent&)> onUnconsumedKey;

    // No check of the text: WebKit reports what it cannot load through onNavigationFailed.
    void loadUrl(const std::string& url);
    // done(result, error) runs later on the message thread: a string as it is, a number in its own
    // decimal form, anything else as compact JSON; on failure an empty result and the error's text.
    void evaluateJavaScript(const std::string& script,
                            const std::function<void(const std::string& result, const std::string& error)>& done);

    void evaluateJavaScript(const std::string& script) override;
    void evaluateInTrustedPage(const std::string& script) override;
    void addScriptMessageHandler(const std::string& name, std::function<void(const std::string&)> callback,
                                 OversizedScriptMessage tooLong = {}) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void addUserScript(const std::string& source, bool atDocumentStart) override;
    void setDraggableFiles(std::vector<std::string> paths) override;

    bool hasAsyncSnapshot() override { return true; }
    // done gets the visible page as an image, or an empty image on any failure or after 5000 ms.
    void captureAsyncContent(float scale, std::function<void(Image)> done) override;
    void mouseDown(const MouseEvent&) override {}
    void mouseUp(const MouseEvent&) override {}
    void mouseDrag(const MouseEvent&) override {}
    void mouseMove(const MouseEvent&) override {}
    void mouseExit(const MouseEvent&) override {}
    void mouseWheel(const MouseEvent&) override {}
    void resized() override;
    void reservedGeometryHook1() override {}
    void reservedGeometryHook2() override {}
    void reservedGeometryHook3() override {}
    void* getFocusableNativeHandle() override;

    // The page this web view was asked to show first; empty when it loads nothing by itself.
    const std::string& getInitialUrl() const { return initialUrl; }

    std::shared_ptr<Native> native;

  private:
    void attachNative(Options options);
    void installWindowDragSupport();
    void installWindowControlSupport();
    void installKeyEventSupport();
    void installAnimationFrameShim();
    void handleWindowControl(const std::string& action);
    void handleKeyVerdict(const std::string& message);
    void installKeyHook();
    void setWindowDragArmed();
    void detachNative();

    bool serveFiles = false;
    std::string scheme;
    std::string host;
    std::string entry;
    std::string devServerUrl;
    bool navigateOnCreate = false;
    std::string initialUrl;
};

// Options with the defaults, serving the embedded group's files by path (an empty resource counts as
// missing).
WebView::Options fromResEmbed(std::string group);

namespace detail
{
struct Endpoint
{
    std::string host;
    int port = 0;
};
// Host and port of a development-server URL; no value when it cannot be probed.
std::optional<Endpoint> devServerEndpoint(const std::string& url);

// The file name a download is saved under: the suggested name's last path component without control
// characters; "download" for "", "." and "..".
std::string safeDownloadName(std::string_view suggested);
// WebKit writes a download to its name plus ".wkdownload" first, so that name must fit as well.
inline constexpr size_t partialFileSuffixBytes = 11;
// name with the suffix before its extension (name-2.pdf), shortened to at most maximumBytes: the part
// before the extension is cut at a character boundary; an extension over half the room is cut with the
// rest.
std::string fitDownloadName(const std::string& name, size_t maximumBytes, const std::string& suffix);
// Creates, exclusively, the first free name of name, name-2, name-3... (before the extension) in the
// folder and returns its path; empty with errorText set when it cannot be created. Names are shortened
// to what the folder's file system takes, with room for WebKit's partial file.
std::string createUniqueDownloadFile(const std::string& folder, const std::string& name, std::string& errorText);

// Asks WebKit for the visible page as PNG bytes; the answer comes later on the message thread, with
// WebKit's error text, "snapshot returned no image" or "snapshot PNG encoding failed" on failure. It may
// never come when the page's process hangs: captureAsyncContent puts a deadline around it.
void takeSnapshot(WebView& view, SnapshotCallback done);
} // namespace detail

} // namespace kesp::Graphics
