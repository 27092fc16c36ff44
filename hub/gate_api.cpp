#include "hub/gate_api.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/core/threads.h"
#include "ostrel/install/process_utilities.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::gate_ipc
{

namespace
{

// The maker's applications are signed as bundles: a program in "<Name>.app/Contents/Linux/" has no
// signature beside it and is verified through its bundle's listing, which holds its digest. The running
// image must be the bundle's file before and after the check, and the pidfd pins the process throughout.
std::string bundledProcessTeam(int pid, const std::vector<install::PublicKey>& trusted)
{
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0)
        return {};
    const std::string image = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    const auto program = std::filesystem::read_symlink(image, error);
    const auto contents = program.parent_path().parent_path();
    const auto bundle = contents.parent_path();
    const auto sameFile = [&] {
        struct stat running{}, onDisk{};
        return ::stat(image.c_str(), &running) == 0 && ::lstat(program.c_str(), &onDisk) == 0 &&
               S_ISREG(onDisk.st_mode) && running.st_dev == onDisk.st_dev && running.st_ino == onDisk.st_ino;
    };
    std::string team;
    if (!error && program.parent_path().filename() == "Linux" && contents.filename() == "Contents" &&
        bundle.extension() == ".app" && sameFile())
    {
        team = install::teamIdentifierOf(bundle, trusted);
        if (!sameFile())
            team.clear();
    }
    pollfd entry{pidfd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 0)
        team.clear();
    ::close(pidfd);
    return team;
}

} // namespace

struct GateApi::Rule
{
    explicit Rule(TokenPeerRule peers) : peers(std::move(peers)) {}

    // Worker thread. Hashing the hub's executable is slow, so it is done once, on the first request.
    bool allows(int64_t pid)
    {
        std::call_once(signedCheck,
                       [this]
                       {
                           hubSigned = !peers.hubExecutable.empty() &&
                                       !install::teamIdentifierOf(peers.hubExecutable, peers.trusted).empty();
                       });
        if (!hubSigned)
            return true;
        return pid > 0 && (!install::pinnedProcessTeamIdentifier(int(pid), peers.trusted).empty() ||
                           !bundledProcessTeam(int(pid), peers.trusted).empty());
    }

    const TokenPeerRule peers;
    std::once_flag signedCheck;
    bool hubSigned = false;
};

TokenPeerRule TokenPeerRule::forRunningHub()
{
    return {install::trustedKeys(), install::currentExecutablePath()};
}

GateApi::GateApi(TokenPeerRule tokenPeers) : rule(std::make_shared<Rule>(std::move(tokenPeers))) {}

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

GateAck GateApi::shutdownForUpdate()
{
    // The server sends the reply from a task it posts once this returns. The slot runs from a task posted
    // before that one, so the quit it posts comes after the reply: the caller learns the hub is leaving.
    kesp::Threads::callAsync(
        [self = weakThis.getWeakPointer()]
        {
            if (auto* gate = self.get())
            {
                try
                {
                    gate->onShutdownRequested();
                }
                catch (const std::exception& error)
                {
                    kesp::log("[hub] the shutdown request failed: ", error.what());
                }
            }
        });
    return {};
}

void GateApi::requestAuthToken(const AccessRequest& request, Quor::Completer<AccessReply> done)
{
    // The peer is known only while the command starts; reading its executable waits on the disk, so the
    // check runs on a worker and the answer comes back here.
    const auto* peer = kesp::IPC::RpcServer::currentPeer();
    const int64_t pid = peer ? peer->pid : -1;
    auto allowed = std::make_shared<bool>(false);
    auto executable = std::make_shared<std::string>();
    Ostrel::Threads::runOnThread(
        [rule = rule, pid, allowed, executable]
        {
            *allowed = rule->allows(pid);
            if (!*allowed)
            {
                std::error_code error;
                *executable =
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
            }
        },
        [self = weakThis.getWeakPointer(), pid, allowed, executable, request, done]
        {
            if (!*allowed)
            {
                kesp::log("[hub] refusing a sign-in token to pid ", pid, " (", *executable, ")");
                done.reject("not allowed");
            }
            else if (auto* gate = self.get())
                gate->answerToken(done, request);
        },
        {.name = "GatePeerCheck",
         .onError = [done](const std::string& text) { done.reject(text); },
         .cancel = {}});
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
