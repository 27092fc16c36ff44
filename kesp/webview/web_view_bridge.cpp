#include "kesp/webview/web_view_bridge.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/resources/resources.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace kesp::Graphics
{

namespace detail
{
std::string quoteJsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            }
            else
                out += c;
        }
    }
    return out + "\"";
}

std::string replyScript(double id, const Quor::Json::Value& result, const std::string* error)
{
    int64_t whole = 0;
    if (std::isnan(id))
        whole = 0;
    else if (id >= 9223372036854775807.0)
        whole = std::numeric_limits<int64_t>::max();
    else if (id <= -9223372036854775808.0)
        whole = std::numeric_limits<int64_t>::min();
    else
        whole = int64_t(id);
    std::string resultText = error ? std::string() : Quor::Json::stringify(result, 0);
    if (resultText.empty())
        resultText = "null";
    const std::string errorText =
        error ? quoteJsonString(error->empty() ? std::string("Unknown error") : *error) : std::string("null");
    return "window.__kesp&&window.__kesp.deliver(" + std::to_string(whole) + "," + resultText + "," + errorText + ");";
}

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t code : Strings::toUtf32(text))
    {
        const auto c = uint32_t(code);
        if (c < 0x80)
            out += char(c);
        else if (c < 0x800)
        {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
        else if (c < 0x10000)
        {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
        else
        {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}
} // namespace detail

WebViewBridge::WebViewBridge(ScriptHost& host) : host(host)
{
    eventListener.callback = [this] { pushEvent(); };
    bridge.addListener(eventListener);
    registerBuiltins();
    const auto script = res_embed::getResource("bridge-shim.js", "KespWebView");
    if (script.isEmpty())
        throw std::runtime_error("kesp-webview: embedded bridge-shim.js resource not found");
    host.addUserScript(std::string(script.asStringView()), true);
    host.addScriptMessageHandler("__kespBridge", [this](const std::string& text) { onMessage(text); });
}

WebViewBridge::~WebViewBridge()
{
    alive->exchange(false);
    host.removeScriptMessageHandler("__kespBridge");
}

void WebViewBridge::registerBuiltins()
{
    bridge.commands.addCommand("armFileDrag",
                               [this](const Quor::Json::Value& payload)
                               {
                                   DraggableFileList list;
                                   Quor::Detail::decode(payload, list);
                                   std::vector<std::string> paths;
                                   for (const auto& file : list.files)
                                       paths.push_back(file.path);
                                   host.setDraggableFiles(std::move(paths));
                                   return Quor::Json::Value();
                               });
}

void WebViewBridge::onMessage(const std::string& text)
{
    // Text that does not parse reads as null, which is no envelope either.
    const Quor::Json::Value message = Quor::Json::parseOrNull(text);
    if (!message.isObject())
        return;
    const auto& object = message.asObject();
    if (const auto* reply = Quor::Json::find(object, "reply"); reply && reply->isNumber())
    {
        auto entry = pendingPageCalls.find(reply->asNumber());
        if (entry == pendingPageCalls.end())
            return;
        auto state = std::move(entry->second);
        pendingPageCalls.erase(entry);
        const auto* error = Quor::Json::find(object, "error");
        if (error && error->isString())
            state->settleWithError(error->asString());
        else
        {
            const auto* result = Quor::Json::find(object, "result");
            state->settleWithValue(result ? *result : Quor::Json::Value());
        }
        return;
    }
    const auto* id = Quor::Json::find(object, "id");
    const auto* command = Quor::Json::find(object, "command");
    if (!id || !command || !command->isString())
        return;
    const double requestId = id->isNumber() ? id->asNumber() : 0;
    const auto* payloadValue = Quor::Json::find(object, "payload");
    Quor::Json::Value payload = payloadValue ? *payloadValue : Quor::Json::Value();
    std::string name = command->asString();
    const auto mode = executionModes.find(name);
    const auto execution = mode != executionModes.end() ? mode->second : defaultExecution;
    auto async = Rpc::runCommand(execution,
                                 [alive = alive, self = this, name, payload](Rpc::Completion completion)
                                 {
                                     if (!alive->load())
                                         return;
                                     try
                                     {
                                         self->bridge.dispatchAsync(name, payload, completion);
                                     }
                                     catch (const std::exception& error)
                                     {
                                         // An asynchronous handler that throws still answers the page.
                                         const std::string text = error.what();
                                         completion(Quor::Json::Value(), &text);
                                     }
                                     catch (...)
                                     {
                                         const std::string text = "Unknown error";
                                         completion(Quor::Json::Value(), &text);
                                     }
                                 });
    Rpc::resolveWith(async,
                     [alive = alive, self = this, requestId](const Quor::Json::Value& result, const std::string* error)
                     {
                         if (!alive->load())
                             return;
                         self->deliver(requestId, result, error);
                     });
}

void WebViewBridge::deliver(double id, const Quor::Json::Value& result, const std::string* error)
{
    host.evaluateJavaScript(detail::validUtf8(detail::replyScript(id, result, error)));
}

void WebViewBridge::pushEvent()
{
    std::string payload = bridge.currentEventPayload ? Quor::Json::stringify(*bridge.currentEventPayload, 0) : "";
    if (payload.empty())
        payload = "null";
    host.evaluateJavaScript(detail::validUtf8("window.__kesp&&window.__kesp.dispatch(" +
                                              detail::quoteJsonString(bridge.currentEventName) + "," + payload + ");"));
}

} // namespace kesp::Graphics
