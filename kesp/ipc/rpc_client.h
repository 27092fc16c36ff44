// Calls the commands of a process serving a bridge on a local channel and receives its events.
// Used by the second-launch and hub-link code; one client is one connection and never reconnects.
#pragma once

#include "kesp/core/time.h"
#include "kesp/ipc/async.h"
#include "kesp/ipc/messenger.h"
#include "quor/json.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesp::IPC
{

// Everything here runs on the message thread except isConnected.
class RpcClient
{
public:
    // After the connection came up and the calls made before were sent.
    std::function<void()> onConnected;
    // After the connection ended or never came up, once every pending call has failed.
    std::function<void()> onDisconnected;

    // Starts connecting at once, retrying until the time-out.
    RpcClient(std::string_view channelName, kesp::Time::MS connectTimeout);
    // Closes the connection; calls still in flight stay pending for ever.
    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Sends the request, or queues it until connected. The Async settles with the reply's result, its
    // error text, or "the RPC channel disconnected" when the connection ends first (at once when it
    // has already ended). A caller waiting on it (waitFor, also through mapJson) watches for the reply for
    // up to half a millisecond without sleeping and takes it as the reader hands it over.
    kesp::Threads::Async<Quor::Json::Value> call(std::string command, Quor::Json::Value payload);

    // Any thread.
    bool isConnected() const;

    // Events of other names are dropped.
    void setEventHandler(std::string event, std::function<void(Quor::Json::Value)> handler);

private:
    using State = kesp::Threads::Async<Quor::Json::Value>::State;

    void connected();
    void disconnected();
    void received(const std::string& text);

    double nextId = 0;
    bool gone = false;
    std::unordered_map<double, std::shared_ptr<State>> pending;
    std::unordered_map<std::string, std::function<void(Quor::Json::Value)>> eventHandlers;
    std::vector<std::string> outbox;
    // A continuation of a failed call may destroy this client; disconnected() looks here before it goes on.
    std::shared_ptr<RpcClient*> alive = std::make_shared<RpcClient*>(this);
    // Last, so that it goes first: no notification reaches a half-destroyed client.
    Messenger messenger;
};

// The error of every call that the connection's end left unanswered.
inline constexpr const char* kDisconnectedError = "the RPC channel disconnected";

} // namespace kesp::IPC
