/*
 * Keeps one process per application name by serving an RPC channel: whoever holds the live server
 * is the running instance. A later launch connects as a client, learns the first one's process id,
 * lets that process take the foreground and then asks it to surface. A request that arrives before
 * there is a window is remembered until appIsReady. Waiting for the claim or for a connection
 * pumps the message loop.
 */
#include "ostrel/shell/single_instance.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/error.h"
#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_command.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/strings.h"
#include "quor/bridge.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace Ostrel
{

namespace
{

using kesp::Time::MS;

constexpr MS defaultDialTimeout{1000};
constexpr MS claimRetrySlice{100};
constexpr MS connectionCheckSlice{25};
// Its two commands carry no payload.
constexpr uint32_t instanceMessageLimit = 4096;

struct InstanceInfo
{
    int32_t processId = 0;
};

struct SurfaceReply
{
    bool surfaced = false;
};

QUOR_RECORD(InstanceInfo, processId)
QUOR_RECORD(SurfaceReply, surfaced)

struct InstanceApi
{
    InstanceInfo whoIsThere() { return {Apps::currentProcessId()}; }

    // Tries the main window first and asks for a reopen only if that fails. The pending flag is
    // overwritten on each call, so a later request that succeeds also clears an earlier one still
    // waiting.
    SurfaceReply surface()
    {
        bool surfaced = Apps::surfaceMainWindow();
        if (!surfaced)
            surfaced = Apps::requestReopen();
        // Too early for a window: appIsReady brings it forward once there is one.
        surfacePending = !surfaced;
        return {surfaced};
    }

    bool surfacePending = false;
};

// surfaceRunningInstance calls these by the strings "whoIsThere" and "surface", so a renamed
// method must be renamed there too.
[[maybe_unused]] void reflectApi(Quor::ApiReflector& r, InstanceApi&)
{
    r.command<&InstanceApi::whoIsThere>();
    r.command<&InstanceApi::surface>();
}

} // namespace

// The bridge is bound to api and the server is built on the bridge. Declaring them in this order
// makes destruction run the other way, with the server going first.
struct SingleInstance::State
{
    std::string name;
    std::string lastClaimError;
    InstanceApi api;
    Quor::Bridge bridge;
    std::optional<kesp::IPC::RpcServer> server;
};

bool isSingleInstanceEnforced()
{
    return Strings::parseBool(kesp::getEnvironmentVariableOrEmpty("OSTREL_SINGLE_INSTANCE"), true);
}

// Both launches must arrive at the same name to find each other, so a different login session or
// suffix gives a separate instance. "Synth" in session 3 with suffix "beta" becomes
// "Synth.session3.instance.beta"; a session id of 0 adds no session part.
std::string instanceChannelName(const std::string& name)
{
    auto channel = name;
    if (const auto session = Apps::findCurrentLoginSessionId(); session != 0)
        channel += ".session" + std::to_string(session);
    const auto suffix = kesp::getEnvironmentVariableOrEmpty("OSTREL_APP_INSTANCE_SUFFIX");
    return channel + (suffix.empty() ? ".instance" : ".instance." + suffix);
}

MS instanceDialTimeout()
{
    const auto text = kesp::getEnvironmentVariableOrEmpty("OSTREL_APP_INSTANCE_DIAL_MS");
    if (text.empty())
        return defaultDialTimeout;
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an ERANGE left by an earlier call would make a
    // good value look out of range.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return defaultDialTimeout;
    return MS{value};
}

SingleInstance::SingleInstance(const std::string& name) : state(std::make_unique<State>())
{
    state->name = name;
    state->bridge.bind(state->api);
    if (!tryClaim())
        kesp::log("[instance] not claiming ", name, ": ", state->lastClaimError);
}

SingleInstance::~SingleInstance()
{
    state->server.reset();
}

bool SingleInstance::tryClaim()
{
    const auto channel = instanceChannelName(state->name);
    state->server.reset();
    try
    {
        // If the server's constructor throws, the optional stays empty, so has_value() below
        // reports this very attempt. An earlier error message is not cleared by a later success.
        state->server.emplace(channel, state->bridge, instanceMessageLimit);
    }
    catch (const kesp::IPC::Error& error)
    {
        state->lastClaimError = error.what();
    }
    return state->server.has_value();
}

bool SingleInstance::isTheRunningInstance() const
{
    return state->server.has_value();
}

bool SingleInstance::claimWhenFree(MS timeout)
{
    const kesp::Time::Deadline deadline(timeout);
    if (isTheRunningInstance())
        return true;
    // Each round waits before it tries, as the constructor has already made one attempt. The
    // deadline is checked only between rounds, so 250 ms allows tries at about 100, 200 and 300
    // ms.
    while (!deadline.hasPassed())
    {
        kesp::Threads::runMessageLoopFor(claimRetrySlice, [] {});
        if (tryClaim())
            return true;
    }
    return false;
}

void SingleInstance::appIsReady()
{
    // Clears the flag while reading it, so an early request is acted on once even if this is
    // called again.
    const bool pending = std::exchange(state->api.surfacePending, false);
    if (pending && !Apps::surfaceMainWindow())
        Apps::requestReopen();
}

const std::string& SingleInstance::lastClaimError() const
{
    return state->lastClaimError;
}

bool surfaceRunningInstance(const std::string& name)
{
    std::unique_ptr<kesp::IPC::RpcClient> client;
    try
    {
        const auto channel = instanceChannelName(name);
        client = std::make_unique<kesp::IPC::RpcClient>(channel, instanceDialTimeout());
        // The connection and the two replies each get the full dial time, so with the default
        // these waits can add up to about 3 seconds.
        const kesp::Time::Deadline deadline(instanceDialTimeout());
        while (!deadline.hasPassed() && !client->isConnected())
            kesp::Threads::runMessageLoopFor(connectionCheckSlice, [] {});
        if (!client->isConnected())
            return false;
        const auto info = kesp::Rpc::mapJson<InstanceInfo>(client->call("whoIsThere", Quor::Json::Value()))
                              .waitFor(instanceDialTimeout());
        // Has to come before the surface call, which is what raises the other process's window;
        // the id it needs is why whoIsThere is asked first.
        Apps::allowForegroundFor(info.processId);
        // Whether it surfaced is not asked: one that could not yet remembers the request.
        kesp::Rpc::mapJson<SurfaceReply>(client->call("surface", Quor::Json::Value())).waitFor(instanceDialTimeout());
        return true;
    }
    catch (const std::exception& error)
    {
        kesp::log("[instance] could not surface ", name, ": ", error.what());
        return false;
    }
}

} // namespace Ostrel
