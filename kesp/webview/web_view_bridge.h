// The native half of the page's command bridge: every window.kesp.invoke of the page runs a command of the
// owned Quor::Bridge and is answered once through window.__kesp.deliver; every event of a bound API
// reaches the page through window.__kesp.dispatch. Built over a ScriptHost (the web view), after it and
// destroyed before it. Message thread.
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
#include <memory>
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

    // A page envelope, as text: a request runs its command in a later turn (or on its own thread), a reply
    // settles the native-to-page call of its id. Anything else is dropped without a word.
    void onMessage(const std::string& text);

  private:
    void registerBuiltins();
    void pushEvent();
    void deliver(double id, const Quor::Json::Value& result, const std::string* error);

    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    ScriptHost& host;
    Quor::Bridge bridge;
    Zu::Listener eventListener;
    Rpc::CommandExecution defaultExecution = Rpc::CommandExecution::messageThread;
    std::unordered_map<std::string, Rpc::CommandExecution> executionModes;
    std::unordered_map<double, std::shared_ptr<Threads::detail::AsyncState<Quor::Json::Value>>> pendingPageCalls;
};

namespace detail
{
// The text as a JSON string literal: quotes, backslashes and control bytes escaped, every other byte kept.
std::string quoteJsonString(std::string_view text);
// "window.__kesp&&window.__kesp.deliver(<id>,<result>,<error>);" with the id truncated toward zero
// (saturating at the 64-bit bounds), the result's compact JSON and the quoted error or null. An empty error
// text is sent as "Unknown error", so that a failure never resolves the page's promise.
std::string replyScript(double id, const Quor::Json::Value& result, const std::string* error);
// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);
} // namespace detail

} // namespace kesp::Graphics
