/*
 * Turns text envelopes from a web page into command runs on a Quor::Bridge, and results and events
 * into script text evaluated in the page. onMessage queues, refuses or parses a message, adopts
 * its generation and starts the command; the outcome returns through deliver, which compares
 * generations before it replies. refuse answers what cannot be parsed by scanning just the start
 * of the raw text. Callbacks queued for a later turn hold the shared alive flag beside a raw
 * pointer and test the flag before they touch the object.
 */
#include "kesp/webview/web_view_bridge.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/resources/resources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
        // Plain char may be signed: byte 0xc3 would then be negative, compare below 0x20 and be
        // escaped, breaking UTF-8 text. As unsigned it is 195 and is kept.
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

std::string replyScript(const std::string& generation, double id, const Quor::Json::Value& result,
                        const std::string* error)
{
    int64_t whole = 0;
    // Casting a NaN or an out-of-range double to an integer is undefined, so those cases are
    // settled before the cast. NaN compares false with every bound and needs its own test. The
    // literal 9223372036854775807.0 rounds to 2^63, one past the largest int64_t, hence >= and not
    // >.
    if (std::isnan(id))
        whole = 0;
    else if (id >= 9223372036854775807.0)
        whole = std::numeric_limits<int64_t>::max();
    else if (id <= -9223372036854775808.0)
        whole = std::numeric_limits<int64_t>::min();
    else
        whole = int64_t(id);
    // With an error set the result is ignored, so a reply never carries both. Empty text must
    // become null, or the reply would have no value after "result": and fail to parse.
    std::string resultText = error ? std::string() : Quor::Json::stringify(result, 0);
    if (resultText.empty())
        resultText = "null";
    const std::string errorText =
        error ? quoteJsonString(error->empty() ? std::string("Unknown error") : *error) : std::string("null");
    const std::string reply = "{\"generation\":" + quoteJsonString(generation) + ",\"id\":" + std::to_string(whole) +
                              ",\"result\":" + resultText + ",\"error\":" + errorText + "}";
    // The JSON is quoted a second time to become one string literal of the script, so quotes
    // inside a result cannot end the argument early. The leading test makes the script do nothing
    // in a page without window.__kesp.
    return "window.__kesp&&window.__kesp.deliver(" + quoteJsonString(reply) + ");";
}

std::string eventScript(const std::string& generation, std::string_view event, const Quor::Json::Value* payload)
{
    std::string payloadText = payload ? Quor::Json::stringify(*payload, 0) : std::string();
    if (payloadText.empty())
        payloadText = "null";
    const std::string message = "{\"generation\":" + quoteJsonString(generation) +
                                ",\"event\":" + quoteJsonString(event) + ",\"payload\":" + payloadText + "}";
    return "window.__kesp&&window.__kesp.dispatch(" + quoteJsonString(message) + ");";
}

std::optional<EnvelopeHeader> scanEnvelopeHeader(std::string_view text)
{
    // Bounds the work on a huge message. substr clamps, so shorter text stays whole; longer text
    // is treated as cut short.
    text = text.substr(0, 64 * 1024);
    size_t at = 0;
    const auto skipSpace = [&]
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    // A string's raw bytes between its quotes (escapes left as written); false when it does not end.
    const auto rawString = [&](std::string_view& out)
    {
        if (at >= text.size() || text[at] != '"')
            return false;
        const size_t start = ++at;
        // A backslash takes the next byte with it, so an escaped quote does not end the string. As
        // the last byte it moves at past the end, which the check below reports as unterminated.
        while (at < text.size() && text[at] != '"')
            at += text[at] == '\\' ? 2 : 1;
        if (at >= text.size())
            return false;
        out = text.substr(start, at - start);
        ++at;
        return true;
    };
    // Skips one value of any depth with a counter, never a call per level.
    const auto skipValue = [&]
    {
        // Counts open brackets of both kinds. [[1],2] goes 1, 2, 1, 0 and ends just past the last
        // bracket. A number or word at depth 0 ends at the comma or closing bracket after it,
        // which is left for the caller.
        int depth = 0;
        while (at < text.size())
        {
            const char c = text[at];
            if (c == '"')
            {
                std::string_view ignored;
                if (!rawString(ignored))
                    return false;
                if (depth == 0)
                    return true;
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if (c == '}' || c == ']')
            {
                if (depth == 0)
                    return true;
                if (--depth == 0)
                {
                    ++at;
                    return true;
                }
            }
            else if (c == ',' && depth == 0)
                return true;
            ++at;
        }
        // The text ended inside the value. A number cut by the 64 KiB limit ends here too, so part
        // of an id is never taken for the whole.
        return false;
    };
    skipSpace();
    if (at >= text.size() || text[at] != '{')
        return std::nullopt;
    ++at;
    EnvelopeHeader header;
    bool haveGeneration = false;
    // Each pass reads one key and its value. Malformed text ends the loop but keeps what was
    // found, so a generation read before the damage still counts.
    while (true)
    {
        skipSpace();
        std::string_view key;
        if (!rawString(key))
            break;
        skipSpace();
        if (at >= text.size() || text[at] != ':')
            break;
        ++at;
        skipSpace();
        const size_t valueStart = at;
        if (key == "generation" && at < text.size() && text[at] == '"')
        {
            std::string_view value;
            if (!rawString(value))
                break;
            // Generations are plain hexadecimal; one with escapes is no generation of ours.
            if (value.find('\\') == std::string_view::npos)
            {
                header.generation = std::string(value);
                haveGeneration = true;
            }
        }
        else if (!skipValue())
            break;
        else if (key == "id")
        {
            // strtod needs a terminated string, which a view is not. The copy may end in spaces,
            // as "3.5 " does before a comma, and strtod stops there. For null or a quoted number
            // it converts nothing, and id stays unset.
            const std::string number(text.substr(valueStart, at - valueStart));
            char* end = nullptr;
            const double id = std::strtod(number.c_str(), &end);
            if (end != number.c_str())
                header.id = id;
        }
        // With both found, the rest is left unread, so damage in a later payload does not matter.
        if (haveGeneration && header.id)
            break;
        skipSpace();
        if (at >= text.size() || text[at] != ',')
            break;
        ++at;
    }
    if (!haveGeneration)
        return std::nullopt;
    return header;
}

} // namespace detail

namespace
{
const char* kindName(const Quor::Json::Value& value)
{
    if (value.isNull())
        return "null";
    if (value.isBool())
        return "a boolean";
    if (value.isNumber())
        return "a number";
    if (value.isArray())
        return "an array";
    if (value.isObject())
        return "an object";
    return "a string";
}
} // namespace

WebViewBridge::WebViewBridge(ScriptHost& host) : host(host)
{
    eventListener.callback = [this] { pushEvent(); };
    bridge.addListener(eventListener);
    registerBuiltins();
    // Looked up before anything is registered with the host: a throwing constructor never runs the
    // destructor, and a handler left behind would keep a dangling this.
    const auto script = res_embed::getResource("bridge-shim.js", "KespWebView");
    if (script.isEmpty())
        throw std::runtime_error("kesp-webview: embedded bridge-shim.js resource not found");
    host.addUserScript(std::string(script.asStringView()), true);
    host.addScriptMessageHandler("__kespBridge", [this](const std::string& text) { onMessage(text); },
                                 [this](const std::string& head, size_t length)
                                 {
                                     // Here only the head of the message and its full length are
                                     // at hand; the head is enough to answer when it holds the
                                     // generation and the id.
                                     refuse(head, std::to_string(length) + " characters is over the limit of " +
                                                      std::to_string(maxPageMessageBytes) + " bytes");
                                 });
}

WebViewBridge::~WebViewBridge()
{
    // Callbacks already queued share ownership of the flag, so they can still read it after this
    // object is gone.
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

bool WebViewBridge::adoptGeneration(const std::string& next)
{
    if (next == generation)
        return true;
    if (next.empty() || std::find(replacedGenerations.begin(), replacedGenerations.end(), next) != replacedGenerations.end())
        return false;
    // The first generation replaces nothing, so no empty entry is stored. When "second" follows
    // "first", "first" goes into the list, and a later message carrying it gets false.
    if (!generation.empty())
    {
        // Dropping the oldest entry keeps the list at 64 however often the page reloads.
        if (replacedGenerations.size() >= 64)
            replacedGenerations.pop_front();
        replacedGenerations.push_back(std::move(generation));
    }
    generation = next;
    return true;
}

void WebViewBridge::refuse(const std::string& text, const std::string& why)
{
    // Without a generation and an id there is no call to answer. The generation is adopted here
    // because the refused message may be the first of a new page, and deliver would otherwise drop
    // the answer.
    const auto header = detail::scanEnvelopeHeader(text);
    if (!header || !header->id || !adoptGeneration(header->generation))
        return;
    // Answered on a later turn, as every command is.
    Threads::callAsync(
        [alive = alive, self = this, generation = header->generation, id = *header->id, error = "refused message: " + why]
        {
            if (alive->load())
                self->deliver(generation, id, Quor::Json::Value(), &error);
        });
}

void WebViewBridge::releaseRequests()
{
    // Cleared before the loop, or onMessage would queue every message again. The queue is moved to
    // a local so that the loop does not walk the member onMessage appends to.
    holding = false;
    auto held = std::move(heldMessages);
    heldMessages.clear();
    heldBytes = 0;
    for (const auto& text : held)
        onMessage(text);
}

void WebViewBridge::onMessage(const std::string& text)
{
    // Read nothing of a message this long but its header: the reader's copy would cost far more than the text.
    if (text.size() > maxPageMessageBytes)
        return refuse(text, std::to_string(text.size()) + " bytes is over the limit of " +
                                std::to_string(maxPageMessageBytes));
    if (holding)
    {
        // Messages are held unparsed, so their generation is not adopted until release. Both
        // limits must hold: the 257th message is refused, and so is one that would take the total
        // past 16 MiB.
        if (heldMessages.size() < maxHeldPageMessages && heldBytes + text.size() <= maxPageMessageBytes)
        {
            heldBytes += text.size();
            heldMessages.push_back(text);
        }
        else
            refuse(text, "too many requests before the page was served");
        return;
    }
    Quor::Json::Value message;
    try
    {
        message = Quor::Json::parse(text);
    }
    catch (const Quor::Json::ParseError& error)
    {
        return refuse(text, error.reason() + " at byte " + std::to_string(error.position()));
    }
    catch (const std::exception&)
    {
        return;
    }
    if (!message.isObject())
        return;
    const auto& object = message.asObject();
    const auto* generationValue = Quor::Json::find(object, "generation");
    // The generation is adopted before the id is looked at, so an announcement without an id still
    // makes its page current and lets events reach it.
    if (!generationValue || !generationValue->isString() || !adoptGeneration(generationValue->asString()))
        return;
    const auto* id = Quor::Json::find(object, "id");
    // Without an id the message asks nothing: the page's announcement of itself.
    if (!id)
        return;
    const auto* command = Quor::Json::find(object, "command");
    if (!command)
        return refuse(text, "it names no command");
    if (!command->isString())
        return refuse(text, std::string("the command is ") + kindName(*command) + ", not a string");
    // An id that is not a number is answered as 0, and a missing payload is passed on as null.
    const double requestId = id->isNumber() ? id->asNumber() : 0;
    const auto* payloadValue = Quor::Json::find(object, "payload");
    Quor::Json::Value payload = payloadValue ? *payloadValue : Quor::Json::Value();
    std::string name = command->asString();
    const auto mode = executionModes.find(name);
    const auto execution = mode != executionModes.end() ? mode->second : defaultExecution;
    // The name and payload are copied into the function, since it can run after this call has
    // returned and the parsed message is gone.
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
    // Keeps the generation as it is now. If the page reloads before the command ends, deliver
    // compares "first" with "second" and drops the reply, which could otherwise settle the new
    // page's call with the same id.
    Rpc::resolveWith(async,
                     [alive = alive, self = this, requestGeneration = generation,
                      requestId](const Quor::Json::Value& result, const std::string* error)
                     {
                         if (!alive->load())
                             return;
                         self->deliver(requestGeneration, requestId, result, error);
                     });
}

void WebViewBridge::deliver(const std::string& requestGeneration, double id, const Quor::Json::Value& result,
                            const std::string* error)
{
    // The page that asked is gone; the one on top now numbers its own calls from 1 again.
    if (requestGeneration != generation)
        return;
    // quoteJsonString keeps bytes from 0x80 up as they are, and results or error texts may hold
    // malformed sequences, so the finished script is made valid UTF-8 last.
    host.evaluateInTrustedPage(Strings::toValidUtf8(detail::replyScript(requestGeneration, id, result, error)));
}

void WebViewBridge::pushEvent()
{
    // An event raised before a page has named itself is dropped, not queued.
    if (generation.empty())
        return;
    host.evaluateInTrustedPage(
        Strings::toValidUtf8(detail::eventScript(generation, bridge.currentEventName, bridge.currentEventPayload)));
}

} // namespace kesp::Graphics
