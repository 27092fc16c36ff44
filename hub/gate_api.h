// The hub's control service: what the maker's other applications and a second launch of the hub may ask
// of the running hub over its control channel. Each command calls a slot that the application fills;
// the service itself decides nothing about windows, links or updates. The client side and the records
// are in ostrel/shell/hub_link.h and ostrel/apphub/gate_records.h.
//
//     ostrel::gate_ipc::GateApi gate;
//     Quor::Bridge bridge;
//     auto server = ostrel::gate_ipc::serve(gate, bridge, ostrel::gate_ipc::channelName());
//     // "requestAuthToken", "surface", "openUrl", "shutdownForUpdate"
//     gate.onSurfaceRequested = [] { surfaceTheWindow(); };
//
// Everything here runs on the message thread, where the RPC server executes its commands.
#pragma once

#include "kesp/core/weak_pointer.h"
#include "kesp/ipc/rpc_server.h"
#include "ostrel/apphub/gate_records.h"
#include "ostrel/auth/records.h"
#include "ostrel/install/signature.h"
#include "ostrel/shell/hub_link.h"
#include "quor/bridge.h"
#include "zu/owning_pointer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gate_ipc
{

// Which processes may take a sign-in token or make the hub quit for an update. A hub whose own executable
// is signed by a trusted key allows them only to processes that pass the install daemon's peer check
// (ostrel/install/peer_check.h: a program signed by a trusted key, mapping only its own files and root's
// libraries, started without the loader's variables); an unsigned hub (a developer build) to any process
// of its user, the only ones its channel lets in.
struct PeerRule
{
    std::vector<ostrel::install::PublicKey> trusted;
    // The executable whose signature decides which of the two rules holds.
    std::filesystem::path hubExecutable;

    // The running hub's rule: the build's key and OSTREL_TRUSTED_KEYS, and /proc/self/exe.
    static PeerRule forRunningHub();
};

class GateApi
{
public:
    explicit GateApi(PeerRule peers = PeerRule::forRunningHub());
    GateApi(const GateApi&) = delete;
    GateApi& operator=(const GateApi&) = delete;

    // Called with a reply function that must be called once with a token, empty when none can be had.
    // The reply function may be called on any thread; the cache is written where it is called, so the
    // application calls it on the message thread. Empty: requests are answered from the cache.
    std::function<void(std::function<void(ostrel::AuthToken)>)> onAuthTokenRequested;
    std::function<void()> onSurfaceRequested = [] {};
    std::function<void(const std::string&)> onUrlRequested = [](const std::string&) {};
    std::function<void()> onShutdownRequested = [] {};
    // Whether the application asking for a token must update before it opens; its answer travels in the
    // reply. Asked only for programs the token rule lets in, before the token is fetched.
    std::function<std::optional<UpdateDecision>(const AccessRequest&)> onAccessRequested =
        [](const AccessRequest&) { return std::optional<UpdateDecision>(); };

    // The last non-empty token handed out; the application empties it when the sign-in state resets.
    ostrel::AuthToken cachedToken;

    // Open to every process of the user.
    GateAck surface();
    GateAck openUrl(const DeepLinkRequest& request);
    // Only for the processes the rule allows: the asking process is checked on a worker thread first, and
    // a refused one gets the error "not allowed" and the log line "[hub] refusing a shutdown for an update
    // to pid <pid> (<executable>): <why>", or "[hub] refusing a sign-in token to pid …" likewise.
    // shutdownForUpdate calls onShutdownRequested from a task posted before the reply, so that a quit it
    // posts follows the reply.
    void shutdownForUpdate(Quor::Completer<GateAck> done);
    void requestAuthToken(const AccessRequest& request, Quor::Completer<AccessReply> done);

private:
    // Message thread, for the command being started: checks its peer, then calls allowed on the message
    // thread, or logs the refusal and rejects.
    void whenPeerAllowed(std::string_view what, std::function<void(const std::string&)> reject,
                         std::function<void(GateApi&)> allowed);
    void answerToken(Quor::Completer<AccessReply> done, const AccessRequest& request);

    struct Rule;
    std::shared_ptr<Rule> rule;
    kesp::WeakPointerFactory<GateApi> weakThis{this};
};

// The four commands under their bare names, in this order: requestAuthToken, surface, openUrl,
// shutdownForUpdate.
void reflectApi(Quor::ApiReflector& r, GateApi& api);

// The largest request the control channel takes. Its commands carry a link or a few names; a client that
// announces more is cut off before any of it is read.
inline constexpr uint32_t controlMessageLimit = 64 * 1024;

// Binds the service into the bridge and serves the bridge on the channel, within controlMessageLimit.
// Logs "Can't create server <reason>" and returns an empty pointer when the channel cannot be served.
Zu::OwningPointer<kesp::IPC::RpcServer> serve(GateApi& gate, Quor::Bridge& bridge, std::string_view channel);

} // namespace ostrel::gate_ipc
