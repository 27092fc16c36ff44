// Serves the commands and events of a Quor::Bridge to the clients of one local channel: each request
// {"id","command","payload"} gets {"reply","result"} or {"reply","error"}; every event the bridge
// broadcasts goes to every client as {"event","payload"}. The hub's control and marketing services use it.
#pragma once

#include "kesp/ipc/messenger.h"
#include "kesp/ipc/rpc_command.h"
#include "quor/bridge.h"
#include "zu/owning_pointer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kesp::IPC
{

// Created, used and destroyed on the message thread. The bridge must outlive the server. A request's
// command starts on the message thread as the request is delivered; its reply goes out from the thread
// that completes it, so a command finished on a worker answers without waiting for the message thread.
class RpcServer
{
public:
    // Once per accepted client, before any of its requests is read.
    std::function<void()> onClientConnected;
    std::function<void()> onClientDisconnected;

    // Throws Error, among others "channel '<name>' already has a live server". A client announcing a
    // request over messageLimit bytes (at most the wire's 1 GiB) is disconnected before it is read: every
    // served channel names the largest request its commands need.
    RpcServer(std::string_view channelName, Quor::Bridge& bridge, uint32_t messageLimit);
    // Stops serving, ends every client's connection and frees the channel's name.
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Logs "Can't create server <reason>" and returns an empty pointer when the server cannot be made.
    static Zu::OwningPointer<RpcServer> create(std::string_view channelName, Quor::Bridge& bridge,
                                               uint32_t messageLimit);

    // How many clients may be connected at once (64 unless set, at least 1); a client beyond it is closed
    // at once. Set it right after construction.
    void setSessionLimit(size_t limit);

    // The process that sent the request whose command is being started, as the kernel stamped it (pid -1
    // when the request's bytes came from more than one process), for handlers that check who asks; null
    // outside the start of a command served here. A handler that completes later copies what it needs first.
    static const PeerCredentials* currentPeer();

private:
    struct Client
    {
        Messenger* session;
        // Sessions are matched by serial, not address: a departed session's memory may hold a new one.
        uint64_t serial;
    };

    void accept(Messenger& session);
    void handle(const Messenger::Sender& client, PeerCredentials peer, const std::string& text);
    void forwardEvent();

    Quor::Bridge& bridge;
    Rpc::CommandExecution execution = Rpc::CommandExecution::messageThread;
    std::vector<Client> clients;
    uint64_t nextSerial = 0;
    // Commands still queued or running when the server goes find this expired and do nothing.
    std::shared_ptr<RpcServer*> alive;
    Zu::OwningPointer<Zu::Listener> eventListener;
    MessageServer server;
};

} // namespace kesp::IPC
