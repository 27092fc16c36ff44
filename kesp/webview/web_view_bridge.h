// The native half of the page's command bridge: every window.kesp.invoke of the page runs a command of the
// owned Quor::Bridge and is answered once through window.__kesp.deliver; every event of a bound API
// reaches the page through window.__kesp.dispatch. Built over a ScriptHost (the web view), after it and
// destroyed before it. Message thread.
//
// Each page load names itself with a random generation in every envelope. Replies and events carry the
// generation of the page they are for and are only evaluated in a trusted page; an answer for a page that
// has since been replaced is dropped. A request that cannot be read (over 16 MiB, cut short by the page's
// transport, or refused by the JSON reader) is answered with an error naming why, so the page's promise
// always settles.
//
//   WebViewBridge bridge(webView);
//   bridge.getBridge().bind(hubApi);        // page: await kesp.invoke("getState")
#pragma once

#include "kesp/ipc/rpc_command.h"
#include "kesp/webview/web_view.h"
#include "quor/bridge.h"
#include "quor/reflector.h"
#include "zu/broadcaster.h"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesp::Graphics
{

struct DraggableFile
{
    std::string path;
    std::string name;
};
QUOR_RECORD(DraggableFile, path, name)

struct DraggableFileList
{
    std::vector<DraggableFile> files;
};
QUOR_RECORD(DraggableFileList, files)

class WebViewBridge
{
  public:
    // Injects "bridge-shim.js" of group "KespWebView" and registers "__kespBridge"; throws
    // std::runtime_error "kesp-webview: embedded bridge-shim.js resource not found" without it.
    explicit WebViewBridge(ScriptHost& host);
    // Nothing reaches the page after this: queued commands never run and settled ones send no reply.
    ~WebViewBridge();
    WebViewBridge(const WebViewBridge&) = delete;
    WebViewBridge& operator=(const WebViewBridge&) = delete;

    Quor::Bridge& getBridge() { return bridge; }

    // For a page that starts before its commands are bound: from holdRequests() on, the page's messages
    // wait, in order, and releaseRequests() runs them as if they arrived then. Past 256 waiting, or 16 MiB
    // of them, a request is answered with an error at once.
    void holdRequests() { holding = true; }
    void releaseRequests();

    // A page envelope, as text: a request runs its command in a later turn (or on its own thread); one
    // without an id asks nothing. An envelope without a generation, or of a page already replaced, is
    // dropped without a word.
    void onMessage(const std::string& text);

  private:
    void registerBuiltins();
    void pushEvent();
    // Makes the generation the current page's; false for one that was replaced before.
    bool adoptGeneration(const std::string& generation);
    void refuse(const std::string& text, const std::string& why);
    void deliver(const std::string& generation, double id, const Quor::Json::Value& result, const std::string* error);

    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    ScriptHost& host;
    Quor::Bridge bridge;
    Zu::Listener eventListener;
    Rpc::CommandExecution defaultExecution = Rpc::CommandExecution::messageThread;
    std::unordered_map<std::string, Rpc::CommandExecution> executionModes;
    std::string generation;
    bool holding = false;
    std::deque<std::string> heldMessages;
    size_t heldBytes = 0;
    // The most recent generations replaced, so that a late message of a page that is gone cannot take over.
    std::deque<std::string> replacedGenerations;
};

// Messages longer than this are answered with an error before they are read.
inline constexpr size_t maxPageMessageBytes = size_t(16) * 1024 * 1024;
// Messages that wait while requests are held; later ones are refused.
inline constexpr size_t maxHeldPageMessages = 256;

namespace detail
{
// The text as a JSON string literal: quotes, backslashes and control bytes escaped, every other byte kept.
std::string quoteJsonString(std::string_view text);
// "window.__kesp&&window.__kesp.deliver(<text>);" where text is the JSON
// {"generation":<generation>,"id":<id>,"result":<result>,"error":<error>} as a string literal, with the id
// truncated toward zero (saturating at the 64-bit bounds), the result's compact JSON (null on failure) and
// the error or null. An empty error text is sent as "Unknown error", so that a failure never resolves the
// page's promise. The page parses the text with JSON.parse, which keeps every key as it was.
std::string replyScript(const std::string& generation, double id, const Quor::Json::Value& result,
                        const std::string* error);
// "window.__kesp&&window.__kesp.dispatch(<text>);" with {"generation","event","payload"} as above.
std::string eventScript(const std::string& generation, std::string_view event, const Quor::Json::Value* payload);

// The "generation" (a string) and "id" (a number) of an envelope that may not be read whole: a scan of the
// object's top-level members in the first 64 KiB that decodes nothing else, so it holds for any nesting
// and any string contents. No value without a generation.
struct EnvelopeHeader
{
    std::string generation;
    std::optional<double> id;
};
std::optional<EnvelopeHeader> scanEnvelopeHeader(std::string_view text);
} // namespace detail

} // namespace kesp::Graphics
