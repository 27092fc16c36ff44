// The API that the IPC tests serve over RPC, in-process and from the helper program, so that both sides
// of a two-process test agree on its commands and events.
#pragma once

#include "kesp/ipc/rpc_server.h"
#include "quor/bridge.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesp::IPC::Testing
{

struct EchoRequest
{
    std::string text;
    // How long the asynchronous echo waits before it completes.
    int delayMs = 0;
};
QUOR_RECORD(EchoRequest, text, delayMs)

struct EchoReply
{
    std::string text;
};
QUOR_RECORD(EchoReply, text)

struct SurfaceReply
{
    bool surfaced = false;
};
QUOR_RECORD(SurfaceReply, surfaced)

struct PeerReply
{
    int64_t pid = -1;
    int64_t uid = -1;
};
QUOR_RECORD(PeerReply, pid, uid)

struct TestApi
{
    Quor::Event<EchoReply> announced;

    SurfaceReply surface() { return {true}; }
    EchoReply echo(const EchoRequest& request) { return {request.text}; }
    void later(const EchoRequest& request, Quor::Completer<EchoReply> done)
    {
        std::thread(
            [request, done]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(request.delayMs));
                done.resolve({request.text});
            })
            .detach();
    }
    EchoReply fail(const EchoRequest& request) { throw std::runtime_error("failed: " + request.text); }
    PeerReply whoAsks()
    {
        const PeerCredentials* peer = RpcServer::currentPeer();
        return peer ? PeerReply{peer->pid, peer->uid} : PeerReply{};
    }
    void announce(const EchoRequest& request) { announced.raise({request.text}); }
};

inline void reflectApi(Quor::ApiReflector& r, TestApi&)
{
    r.command<&TestApi::surface>();
    r.command<&TestApi::echo>();
    r.command<&TestApi::later>();
    r.command<&TestApi::fail>();
    r.command<&TestApi::whoAsks>();
    r.command<&TestApi::announce>();
    r.event<&TestApi::announced>();
}

} // namespace kesp::IPC::Testing
