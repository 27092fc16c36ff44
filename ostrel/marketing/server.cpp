/*
 * Puts the message store on a local channel: commands read from the store or act on it, and each
 * revision it announces goes out as an event. Clients hear only the new number and fetch their
 * slice with getMessages. The reflectApi overloads decide which methods can be called by name, and
 * MarketingServer binds the APIs before it opens the channel.
 */
#include "ostrel/marketing/server.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"

namespace ostrel::marketing
{

std::string channelName()
{
    std::string name = kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_MARKETING_CHANNEL");
    return name.empty() ? "local.ostrel.hub.marketing" : name;
}

// The listener reads the count when it is called. It needs this->store because the bare name is
// the constructor's parameter, which the lambda doesn't capture.
MarketingApi::MarketingApi(MessageStore& store)
    : onWindowOpened([](const std::string&) {}),
      ctaPlanner(defaultCtaPlanner()),
      openUrl([](const std::string& url) { (void)kesp::Apps::openURL(url); }),
      store(store),
      follower([this] { revisionChanged.raise(Revision{static_cast<std::int32_t>(this->store.revision())}); })
{
    store.revisionBroadcaster().addListener(follower);
}

MessageSlice MarketingApi::getMessages(const SliceRequest& request)
{
    return store.sliceFor(request.appId);
}

void MarketingApi::dispatch(const MarketingAction& action)
{
    store.dispatch(action);
}

void MarketingApi::ctaClicked(const CtaRequest& request)
{
    const auto message = store.find(request.id);
    if (!message)
        return;
    // Works on the copy that find returned, since the deletion may erase the stored message while
    // followCta still uses it. A click names no application, so the action's appId stays empty.
    followCta(ctaPlanner, *message, request.buttonId, openUrl,
              [&] { store.dispatch(MarketingAction{MarketingActionType::Deleted, request.id, {}}); });
}

void MarketingApi::windowOpened(const WindowOpenedRequest& request)
{
    onWindowOpened(request.appId);
}

void reflectApi(Quor::ApiReflector& r, MarketingApi&)
{
    r.command<&MarketingApi::getMessages>();
    r.command<&MarketingApi::dispatch>();
    r.command<&MarketingApi::ctaClicked>();
    r.command<&MarketingApi::windowOpened>();
    r.event<&MarketingApi::revisionChanged>();
}

void reflectApi(Quor::ApiReflector& r, SimulationStatusApi&)
{
    r.command<&SimulationStatusApi::simulationStatus>();
}

void reflectApi(Quor::ApiReflector& r, SimulationApi&)
{
    r.command<&SimulationApi::manuallyPush>();
}

MarketingServer::MarketingServer(MessageStore& store, SimulationApi* simulation) : api(store)
{
    bridge.bind(api);
    bridge.bind(statusApi);
    if (simulation != nullptr)
        bridge.bind(*simulation);
    // Comes after the binding, so the first request already finds its commands.
    server = kesp::IPC::RpcServer::create(channelName(), bridge, requestLimit);
    if (server)
        server->onClientConnected = [this]
        {
            // Read at connection time, so the owner may set the hook after construction. Calling
            // an empty std::function would throw.
            if (clientConnected)
                clientConnected();
        };
}

} // namespace ostrel::marketing
