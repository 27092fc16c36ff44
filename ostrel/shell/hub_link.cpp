/*
 * Each request opens its own client on the hub's channel, waits for the connection while the
 * message loop keeps running, sends one command and reduces a failure to false. Closing a hub
 * combines both halves: a probe finds out whether there is a hub to ask, one command asks it, and
 * repeated probes decide the result. Nothing is kept between calls, so a changed channel variable
 * takes effect at the next one.
 */
#include "ostrel/shell/hub_link.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/time.h"
#include "kesp/ipc/channel.h"
#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_command.h"
#include "quor/json_reflector.h"

#include <memory>

namespace ostrel::gate_ipc
{

namespace
{

using kesp::Time::MS;

constexpr MS servingCheckTimeout{500};
constexpr MS shortCallTimeout{1000};
constexpr MS shutdownCallTimeout{2000};
constexpr MS shutdownPollTime{5000};
constexpr MS connectionCheckSlice{25};
constexpr MS pollSlice{100};

bool waitForConnection(const kesp::IPC::RpcClient& client, MS timeout)
{
    const kesp::Time::Deadline deadline(timeout);
    while (!deadline.hasPassed() && !client.isConnected())
        kesp::Threads::runMessageLoopFor(connectionCheckSlice, [] {});
    // Asked again after the loop, so a connection that comes up during the last slice still
    // counts.
    return client.isConnected();
}

// Throws AsyncError on a time-out, an error reply or a lost connection.
void callHub(kesp::IPC::RpcClient& client, const std::string& command, Quor::Json::Value payload, MS timeout)
{
    kesp::Rpc::mapJson<GateAck>(client.call(command, std::move(payload))).waitFor(timeout);
}

bool callServingHub(const std::string& command, Quor::Json::Value payload)
{
    try
    {
        kesp::IPC::RpcClient client(channelName(), shortCallTimeout);
        if (!waitForConnection(client, shortCallTimeout))
            return false;
        callHub(client, command, std::move(payload), shortCallTimeout);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

std::string channelName()
{
    const auto name = kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_GATE_CHANNEL");
    return name.empty() ? "local.ostrel.hub.gate" : name;
}

bool hubIsServing()
{
    // Nothing listening is known at the first attempt, and every launch with no hub running asks: only a
    // hub too busy to take a connection yet is waited for.
    try
    {
        // With no time to wait, this only tells a missing server from other trouble. NoServer is a
        // final no; another exception falls through to the slower attempt below.
        kesp::IPC::Channel::connect(channelName(), kesp::Time::MS(0));
        return true;
    }
    catch (const kesp::IPC::NoServer&)
    {
        return false;
    }
    catch (const std::exception&)
    {
    }
    try
    {
        kesp::IPC::RpcClient client(channelName(), servingCheckTimeout);
        return waitForConnection(client, servingCheckTimeout);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool surfaceHub()
{
    return callServingHub("surface", Quor::Json::Value());
}

bool sendUrlToHub(const std::string& url)
{
    if (url.empty())
        return false;
    return callServingHub("openUrl", Quor::toJson(DeepLinkRequest{url}));
}

bool closeServingHubForUpdate()
{
    if (!hubIsServing())
        return true;
    try
    {
        kesp::IPC::RpcClient client(channelName(), shutdownCallTimeout);
        if (waitForConnection(client, shutdownCallTimeout))
            callHub(client, "shutdownForUpdate", Quor::Json::Value(), shutdownCallTimeout);
    }
    catch (const std::exception&)
    {
        // A hub that quits before replying ends the wait with the disconnection; the polls below decide.
    }
    // The polls get their full time whatever the request took. At worst that is 0.5 s for the
    // first probe, 2 s to connect, 2 s for the reply, 5 s here and 0.5 s for the last probe: about
    // 10 s.
    const kesp::Time::Deadline deadline(shutdownPollTime);
    while (!deadline.hasPassed())
    {
        if (!hubIsServing())
            return true;
        kesp::Threads::runMessageLoopFor(pollSlice, [] {});
    }
    // Covers a hub that left during the last pump, after the loop's final probe.
    return !hubIsServing();
}

bool terminateProcessesRunningUnder(const std::string&)
{
    return false;
}

} // namespace ostrel::gate_ipc
