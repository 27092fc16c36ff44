// Serves the hub's marketing messages to the maker's other applications on the local channel
// channelName() ("local.ostrel.hub.marketing" unless OSTREL_HUB_MARKETING_CHANNEL names another). Each
// application asks for its slice, reports openings, deletions, button clicks and opened windows, and
// hears "revisionChanged" after every change of the store. The commands are bare names:
//
//     MarketingServer server(store, developerMode ? &simulation : nullptr);
//     server.clientConnected = [&] { store.fire(FetchTrigger::appConnected); };
//     // a client:  {"id":1,"command":"getMessages","payload":{"appId":"local.ostrel.velnik"}}
//     //      gets  {"reply":1,"result":{"messages":[...],"simulation":{...}}}
//
// "simulationStatus" is served always; "manuallyPush" only when a SimulationApi is given (developer
// mode), otherwise it is "unknown command: manuallyPush". A channel that cannot be served (another hub
// holds it) is logged as "Can't create server <reason>" and the server stays silent. Created, used and
// destroyed on the message thread; the store must outlive it.
#pragma once

#include "ostrel/marketing/store.h"
#include "kesp/ipc/rpc_server.h"
#include "quor/bridge.h"
#include "zu/owning_pointer.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace ostrel::marketing
{

// OSTREL_HUB_MARKETING_CHANNEL when set and not empty, else "local.ostrel.hub.marketing".
std::string channelName();

// The largest request the channel takes: its commands carry an app id, an action or a click. A client that
// announces more is cut off before any of it is read.
inline constexpr uint32_t requestLimit = 64 * 1024;

struct SliceRequest
{
    std::string appId;
};
QUOR_RECORD(SliceRequest, appId)

struct WindowOpenedRequest
{
    std::string appId;
};
QUOR_RECORD(WindowOpenedRequest, appId)

struct PushMessagesRequest
{
    std::string scenario;
    // A context name such as "hub"; ignored by "test-modal-all-apps".
    std::string app;
};
QUOR_RECORD(PushMessagesRequest, scenario, app)

class MarketingApi
{
public:
    explicit MarketingApi(MessageStore& store);
    MarketingApi(const MarketingApi&) = delete;
    MarketingApi& operator=(const MarketingApi&) = delete;

    MessageSlice getMessages(const SliceRequest& request);
    // Passed on exactly as received.
    void dispatch(const MarketingAction& action);
    // Looks the message up among all stored ones, whatever their context.
    void ctaClicked(const CtaRequest& request);
    void windowOpened(const WindowOpenedRequest& request);

    std::function<void(const std::string& appId)> onWindowOpened;
    Quor::Event<Revision> revisionChanged;
    CtaPlanner ctaPlanner;
    std::function<void(const std::string& url)> openUrl;

private:
    MessageStore& store;
    // Last, so it leaves the store's broadcaster first.
    Zu::Listener follower;
};

void reflectApi(Quor::ApiReflector& r, MarketingApi& api);

class SimulationStatusApi
{
public:
    SimulationStatus simulationStatus() { return onStatus(); }

    std::function<SimulationStatus()> onStatus = [] { return SimulationStatus{}; };
};

void reflectApi(Quor::ApiReflector& r, SimulationStatusApi& api);

// Developer test pushes; owned by the hub application, which sets the hook after building the server.
class SimulationApi
{
public:
    // A refused push is answered as an error, not as success.
    void manuallyPush(const PushMessagesRequest& request)
    {
        if (auto refused = onPushModals(request); !refused.empty())
            throw std::runtime_error(refused);
    }

    // Empty when the push was taken, else why it was refused.
    std::function<std::string(const PushMessagesRequest&)> onPushModals = [](const PushMessagesRequest&)
    { return std::string(); };
};

void reflectApi(Quor::ApiReflector& r, SimulationApi& api);

class MarketingServer
{
public:
    // `simulation` is bound by address and must outlive the server; null outside developer mode.
    MarketingServer(MessageStore& store, SimulationApi* simulation);
    // The channel closes first; connected applications see their connection end.
    ~MarketingServer() = default;
    MarketingServer(const MarketingServer&) = delete;
    MarketingServer& operator=(const MarketingServer&) = delete;

    // Whether the channel is served.
    bool isServing() const { return static_cast<bool>(server); }

    // Once per accepted connection, on the message thread.
    std::function<void()> clientConnected = [] {};
    MarketingApi api;
    SimulationStatusApi statusApi;

private:
    Quor::Bridge bridge;
    Zu::OwningPointer<kesp::IPC::RpcServer> server;
};

} // namespace ostrel::marketing
