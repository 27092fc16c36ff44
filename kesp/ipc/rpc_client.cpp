#include "kesp/ipc/rpc_client.h"

#include <chrono>

namespace kesp::IPC
{

using Quor::Json::Value;

namespace
{

// How long a waiting caller watches for its reply before it sleeps in the loop: a round trip to a command
// answered at once takes well under this, and a wait costs at most this much processor time.
constexpr std::chrono::microseconds kReplySpin{500};

} // namespace

RpcClient::RpcClient(std::string_view channelName, kesp::Time::MS connectTimeout)
    : messenger(channelName, connectTimeout)
{
    messenger.onConnected = [this] { connected(); };
    messenger.onDisconnected = [this] { disconnected(); };
    messenger.onMessage = [this](std::string text) { received(text); };
}

RpcClient::~RpcClient() = default;

kesp::Threads::Async<Value> RpcClient::call(std::string command, Value payload)
{
    double id = ++nextId;
    auto [async, state] = kesp::Threads::Async<Value>::makePending();
    // A client never reconnects: a call after the end could only wait for ever.
    if (gone)
    {
        state->settleWithError(kDisconnectedError);
        return async;
    }
    pending[id] = state;
    // A caller that waits for this reply takes it as the reader hands it over, without the loop's wake-up:
    // a quick command's reply comes while the spin lasts.
    state->beforeWait = [alive = std::weak_ptr<RpcClient*>(alive)]
    {
        if (auto client = alive.lock())
            (*client)->messenger.deliverArriving(kReplySpin);
    };
    Quor::Json::Object request;
    request.insert_or_assign("id", id);
    request.insert_or_assign("command", std::move(command));
    request.insert_or_assign("payload", std::move(payload));
    std::string text = Quor::Json::stringify(Value(std::move(request)));
    // Requests queued before the connection came up go first, so calls leave in call order.
    if (outbox.empty() && messenger.isConnected())
        messenger.send(text);
    else
        outbox.push_back(std::move(text));
    return async;
}

bool RpcClient::isConnected() const
{
    return messenger.isConnected();
}

void RpcClient::setEventHandler(std::string event, std::function<void(Value)> handler)
{
    eventHandlers[std::move(event)] = std::move(handler);
}

void RpcClient::connected()
{
    auto queued = std::move(outbox);
    outbox.clear();
    for (const std::string& text : queued)
        messenger.send(text);
    if (onConnected)
        onConnected();
}

void RpcClient::disconnected()
{
    gone = true;
    outbox.clear();
    auto unanswered = std::move(pending);
    pending.clear();
    std::weak_ptr<RpcClient*> stillHere = alive;
    for (auto& [id, state] : unanswered)
        state->settleWithError(kDisconnectedError);
    unanswered.clear();
    if (stillHere.expired())
        return;
    if (onDisconnected)
        onDisconnected();
}

void RpcClient::received(const std::string& text)
{
    Value message;
    try
    {
        message = Quor::Json::parse(text);
    }
    catch (const std::exception&)
    {
        return;
    }
    if (!message.isObject())
        return;
    const Quor::Json::Object& members = message.asObject();
    if (const Value* reply = Quor::Json::find(members, "reply"); reply && reply->isNumber())
    {
        auto found = pending.find(reply->asNumber());
        if (found == pending.end())
            return;
        auto state = std::move(found->second);
        pending.erase(found);
        if (const Value* error = Quor::Json::find(members, "error"); error && error->isString())
            state->settleWithError(error->asString());
        else if (const Value* result = Quor::Json::find(members, "result"))
            state->settleWithValue(*result);
        else
            state->settleWithValue(Value());
        return;
    }
    if (const Value* event = Quor::Json::find(members, "event"); event && event->isString())
    {
        auto handler = eventHandlers.find(event->asString());
        if (handler == eventHandlers.end() || !handler->second)
            return;
        const Value* payload = Quor::Json::find(members, "payload");
        handler->second(payload ? *payload : Value());
    }
}

} // namespace kesp::IPC
