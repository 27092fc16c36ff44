#include "kesp/ipc/rpc_server.h"

#include "kesp/core/log.h"

#include <algorithm>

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
    session.onMessage = [this, serial, peer = session.peer()](std::string text)
    { handle(serial, peer, text); };
}

void RpcServer::handle(uint64_t serial, const PeerCredentials& peer, const std::string& text)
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
    std::weak_ptr<RpcServer*> link = alive;
    auto result = Rpc::runCommand(execution,
                                  [link, name = command->asString(), payload = payload ? *payload : Value(),
                                   peer](const Rpc::Completion& done)
                                  {
                                      auto server = link.lock();
                                      // A server destroyed while the command waited to start runs nothing.
                                      if (!server)
                                          return;
                                      const PeerCredentials* outer = std::exchange(startingPeer, &peer);
                                      try
                                      {
                                          (*server)->bridge.dispatchAsync(name, payload, done);
                                      }
                                      catch (...)
                                      {
                                          startingPeer = outer;
                                          throw;
                                      }
                                      startingPeer = outer;
                                  });
    Rpc::resolveWith(result,
                     [link, serial, replyId](const Value& value, const std::string* error)
                     {
                         if (auto server = link.lock())
                             (*server)->reply(serial, replyId, value, error);
                     });
}

void RpcServer::reply(uint64_t serial, double id, const Value& result, const std::string* error)
{
    auto client = std::find_if(clients.begin(), clients.end(),
                               [serial](const Client& candidate) { return candidate.serial == serial; });
    // The client went away while its command ran.
    if (client == clients.end())
        return;
    Quor::Json::Object answer;
    answer.insert_or_assign("reply", id);
    if (error)
        answer.insert_or_assign("error", *error);
    else
        answer.insert_or_assign("result", result);
    client->session->send(Quor::Json::stringify(Value(std::move(answer))));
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
