#include "hub/gate_api.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/core/threads.h"
#include "ostrel/install/peer_check.h"
#include "ostrel/install/process_utilities.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace ostrel::gate_ipc
{

struct GateApi::Rule
{
    explicit Rule(PeerRule peers) : peers(std::move(peers)), checker(this->peers.trusted) {}

    // Worker thread: why the process that sent the request may not have what only our own programs may,
    // ready for a log line; empty when it may. Hashing the hub's executable is slow, so it is done once, on
    // the first request.
    std::string refusal(const std::optional<install::ProcessIdentity>& sender, uint64_t connection)
    {
        std::call_once(signedCheck,
                       [this]
                       {
                           hubSigned = !peers.hubExecutable.empty() &&
                                       !install::teamIdentifierOf(peers.hubExecutable, peers.trusted).empty();
                       });
        if (!hubSigned)
            return {};
        if (!sender)
            return "its process is not known";
        const auto check = checker.check(*sender, connection);
        return check.team.empty() && check.refusal.empty() ? "its program is not signed by a trusted key"
                                                           : check.refusal;
    }

    const PeerRule peers;
    install::PeerChecker checker;
    std::once_flag signedCheck;
    bool hubSigned = false;
};

PeerRule PeerRule::forRunningHub()
{
    return {install::trustedKeys(), install::currentExecutablePath()};
}

GateApi::GateApi(PeerRule peers) : rule(std::make_shared<Rule>(std::move(peers))) {}

GateAck GateApi::surface()
{
    onSurfaceRequested();
    return {};
}

GateAck GateApi::openUrl(const DeepLinkRequest& request)
{
    onUrlRequested(request.url);
    return {};
}

void GateApi::shutdownForUpdate(Quor::Completer<GateAck> done)
{
    whenPeerAllowed(
        "a shutdown for an update", [done](const std::string& error) { done.reject(error); },
        [done](GateApi& gate)
        {
            // The server sends the reply from a task the completion posts. The slot runs from a
            // task posted before that one, so the quit it posts comes after the reply: the
            // caller learns the hub is leaving.
            kesp::Threads::callAsync(
                [self = gate.weakThis.getWeakPointer()]
                {
                    if (auto* gate = self.get())
                    {
                        try
                        {
                            gate->onShutdownRequested();
                        }
                        catch (const std::exception& error)
                        {
                            kesp::log("[hub] the shutdown request failed: ", kesp::textForLog(error.what()));
                        }
                    }
                });
            done.resolve({});
        });
}

void GateApi::requestAuthToken(const AccessRequest& request, Quor::Completer<AccessReply> done)
{
    whenPeerAllowed(
        "a sign-in token", [done](const std::string& error) { done.reject(error); },
        [done, request](GateApi& gate) { gate.answerToken(done, request); });
}

void GateApi::whenPeerAllowed(std::string_view what, std::function<void(const std::string&)> reject,
                              std::function<void(GateApi&)> allowed)
{
    // The sender is known only while the command starts. Its identity is taken now, so that a process
    // that runs another program after it asked is not judged by the new one; checking the program waits on
    // the disk, so it runs on a worker and the answer comes back here.
    const auto* peer = kesp::IPC::RpcServer::currentPeer();
    const int64_t pid = peer ? peer->pid : -1;
    const uint64_t connection = peer ? peer->connection : 0;
    const auto sender = pid > 0 && pid <= std::numeric_limits<int>::max() ? install::processIdentity(int(pid))
                                                                          : std::nullopt;
    struct Verdict
    {
        std::string refusal;
        std::string executable;
    };
    auto verdict = std::make_shared<Verdict>();
    Ostrel::Threads::runOnThread(
        [rule = rule, pid, sender, connection, verdict]
        {
            verdict->refusal = rule->refusal(sender, connection);
            if (!verdict->refusal.empty())
            {
                std::error_code error;
                verdict->executable =
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
            }
        },
        [self = weakThis.getWeakPointer(), what = std::string(what), pid, verdict, reject, allowed]
        {
            if (!verdict->refusal.empty())
            {
                kesp::log("[hub] refusing ", what, " to pid ", pid, " (",
                          kesp::textForLog(verdict->executable), "): ", verdict->refusal);
                reject("not allowed");
            }
            else if (auto* gate = self.get())
                allowed(*gate);
        },
        {.name = "GatePeerCheck", .onError = reject, .cancel = {}});
}

void GateApi::answerToken(Quor::Completer<AccessReply> done, const AccessRequest& request)
{
    std::optional<UpdateDecision> update;
    try
    {
        update = onAccessRequested(request);
    }
    catch (const std::exception& error)
    {
        done.reject(error.what());
        return;
    }
    const auto reply = [done, update](const ostrel::AuthToken& token)
    {
        AccessReply answer{token.token, token.expiresAtUnixSeconds, {}};
        answer.update = update;
        done.resolve(std::move(answer));
    };
    if (!onAuthTokenRequested)
    {
        reply(cachedToken);
        return;
    }
    onAuthTokenRequested(
        [self = weakThis.getWeakPointer(), reply](ostrel::AuthToken token)
        {
            auto* gate = self.get();
            if (!gate)
            {
                reply(token);
                return;
            }
            // An empty answer falls back to the last token handed out, so a brief refresh failure does
            // not sign the asking application out.
            if (!token.token.empty())
                gate->cachedToken = std::move(token);
            reply(gate->cachedToken);
        });
}

void reflectApi(Quor::ApiReflector& r, GateApi&)
{
    r.command<&GateApi::requestAuthToken>();
    r.command<&GateApi::surface>();
    r.command<&GateApi::openUrl>();
    r.command<&GateApi::shutdownForUpdate>();
}

Zu::OwningPointer<kesp::IPC::RpcServer> serve(GateApi& gate, Quor::Bridge& bridge, std::string_view channel)
{
    bridge.bind(gate);
    return kesp::IPC::RpcServer::create(channel, bridge, controlMessageLimit);
}

} // namespace ostrel::gate_ipc
