#include "kesp/ipc/rpc_server.h"

#include "kesp/core/log.h"

#include <algorithm>
#include <thread>

namespace kesp::IPC
{

using Quor::Json::Value;

namespace
{

thread_local const PeerCredentials* startingPeer = nullptr;

} // namespace

RpcServer::RpcServer(std::string_view channelName, Quor::Bridge& bridge, uint32_t messageLimit)
    : bridge(bridge), alive(std::make_shared<RpcServer*>(this)),
      eventListener(bridge.subscribe([this] { forwardEvent(); })), server(channelName, messageLimit)
{
    server.onClient = [this](Messenger& session) { accept(session); };
}

RpcServer::~RpcServer() = default;

Zu::OwningPointer<RpcServer> RpcServer::create(std::string_view channelName, Quor::Bridge& bridge,
                                               uint32_t messageLimit)
{
    try
    {
        return Zu::OwningPointer<RpcServer>(new RpcServer(channelName, bridge, messageLimit));
    }
    catch (const std::exception& error)
    {
        kesp::log(std::string("Can't create server ") + error.what());
        return {};
    }
}

void RpcServer::setSessionLimit(size_t limit)
{
    server.setSessionLimit(limit);
}

const PeerCredentials* RpcServer::currentPeer()
{
    return startingPeer;
}

void RpcServer::accept(Messenger& session)
{
    uint64_t serial = ++nextSerial;
    clients.push_back({&session, serial});
    if (onClientConnected)
        onClientConnected();
    session.onDisconnected = [this, serial]
    {
        std::erase_if(clients, [serial](const Client& client) { return client.serial == serial; });
        if (onClientDisconnected)
            onClientDisconnected();
    };
    // Each request is judged by the process that sent it, which need not be the one that connected.
    session.onMessage = [this, client = session.sender(), messenger = &session](std::string text)
    { handle(client, messenger->messageSender(), text); };
}

void RpcServer::handle(const Messenger::Sender& client, PeerCredentials peer, const std::string& text)
{
    Value request;
    try
    {
        request = Quor::Json::parse(text);
    }
    catch (const std::exception&)
    {
        return;
    }
    if (!request.isObject())
        return;
    const Quor::Json::Object& members = request.asObject();
    const Value* id = Quor::Json::find(members, "id");
    const Value* command = Quor::Json::find(members, "command");
    if (!id || !command || !command->isString())
        return;
    double replyId = id->isNumber() ? id->asNumber() : 0;
    const Value* payload = Quor::Json::find(members, "payload");
    // The reply goes out from the thread that completes the command: at once on the message thread for a
    // command answered there, from the worker for one completed on a worker. A client that went away, or
    // a server destroyed meanwhile, makes the sender drop it.
    Rpc::Completion done = [client, replyId](const Value& value, const std::string* error)
    {
        Quor::Json::Object answer;
        answer.insert_or_assign("reply", replyId);
        if (error)
            answer.insert_or_assign("error", *error);
        else
            answer.insert_or_assign("result", value);
        try
        {
            client.send(Quor::Json::stringify(Value(std::move(answer))));
        }
        catch (const std::exception& failure)
        {
            // Only a reply past the frame limit gets here; the completing thread, maybe a worker, goes on.
            kesp::log("Dropped the reply to a request: ", failure.what());
        }
    };
    auto start = [link = std::weak_ptr<RpcServer*>(alive), name = command->asString(),
                  payload = payload ? *payload : Value(), peer, done = std::move(done)]
    {
        auto server = link.lock();
        // A server destroyed before a command on its own thread started runs nothing.
        if (!server)
            return;
        const PeerCredentials* outer = std::exchange(startingPeer, &peer);
        try
        {
            (*server)->bridge.dispatchAsync(name, payload, done);
        }
        catch (const std::exception& error)
        {
            // The handler's completer, dropped with the exception, answers the client.
            kesp::log("The command '", kesp::textForLog(name), "' failed to start: ", error.what());
        }
        catch (...)
        {
            kesp::log("The command '", kesp::textForLog(name), "' failed to start");
        }
        startingPeer = outer;
    };
    // Commands of the message thread start here, inside the delivery of their request, which saves a turn
    // of the loop; the handler may destroy this server, so nothing here touches it afterwards.
    if (execution == Rpc::CommandExecution::newThread)
        std::thread(std::move(start)).detach();
    else
        start();
}

void RpcServer::forwardEvent()
{
    Quor::Json::Object event;
    event.insert_or_assign("event", std::string(bridge.currentEventName));
    event.insert_or_assign("payload", bridge.currentEventPayload ? *bridge.currentEventPayload : Value());
    std::string text = Quor::Json::stringify(Value(std::move(event)));
    for (const Client& client : clients)
        client.session->send(text);
}

} // namespace kesp::IPC
