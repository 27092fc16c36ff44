#include "hub/gate_api.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/install/peer_check.h"
#include "ostrel/install/process_utilities.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace ostrel::gate_ipc
{

namespace
{

// Whether a program may have what only our own programs may at all: when the hub itself is unsigned, any
// program may. Hashing the hub's executable is slow, so it is done once, on a checker thread.
struct HubSignature
{
    explicit HubSignature(PeerRule peers) : peers(std::move(peers)) {}

    bool isSigned()
    {
        std::call_once(checked,
                       [this]
                       {
                           hubSigned = !peers.hubExecutable.empty() &&
                                       !install::teamIdentifierOf(peers.hubExecutable, peers.trusted).empty();
                       });
        return hubSigned;
    }

    const PeerRule peers;
    std::once_flag checked;
    bool hubSigned = false;
};

} // namespace

// The checker's callbacks hold only the hub's signature, never the rule: the last holder of the checker
// must not be one of its own threads, which its end waits for.
struct GateApi::Rule
{
    explicit Rule(PeerRule peers)
        : signature(std::make_shared<HubSignature>(peers)), checker(std::move(peers.trusted))
    {
    }

    const std::shared_ptr<HubSignature> signature;
    install::PeerChecker checker;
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
            // The slot runs from a task, and the reply goes out from the task posted after it, so a
            // quit the slot posts comes after the reply: the caller learns the hub is leaving.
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
            kesp::Threads::callAsync([done] { done.resolve({}); });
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
    const auto answer = [self = weakThis.getWeakPointer(), what = std::string(what), pid, reject,
                         allowed](std::string refusal, std::string executable)
    {
        kesp::Threads::callAsync(
            [self, what, pid, reject, allowed, refusal = std::move(refusal), executable = std::move(executable)]
            {
                if (!refusal.empty())
                {
                    kesp::log("[hub] refusing ", what, " to pid ", pid, " (", kesp::textForLog(executable),
                              "): ", refusal);
                    reject("not allowed");
                }
                else if (auto* gate = self.get())
                    allowed(*gate);
            });
    };
    // The checker judges on threads of its own, a few for every request together, and keeps the verdict for
    // this sender on this connection, so the requests one program pipelines are judged once.
    // An unknown sender is refused by the checker as "its process is not known" unless the hub is unsigned.
    rule->checker.checkLater(
        sender.value_or(install::ProcessIdentity{}), connection,
        [signature = rule->signature, pid, answer](const install::PeerCheck& check)
        {
            try
            {
                std::string refusal;
                if (signature->isSigned())
                    refusal = check.team.empty() && check.refusal.empty() ? "its program is not signed by a trusted key"
                                                                          : check.refusal;
                std::string executable;
                if (!refusal.empty())
                {
                    std::error_code error;
                    executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
                }
                answer(std::move(refusal), std::move(executable));
            }
            catch (const std::exception& error)
            {
                answer(error.what(), {});
            }
        });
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
