// Shared fixtures of the shell's tests: a hub stand-in on a gate channel (testing/gate_peer.py).
#pragma once

#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Ostrel::Testing
{

// mode: "answer", "error", "silent" or "quit" (see gate_peer.py); returns once it listens.
inline std::unique_ptr<kesp::Testing::ChildProcess> startGatePeer(const std::string& channel, const std::string& mode)
{
    auto peer = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(KESP_SOURCE_DIR) + "/ostrel/shell/testing/gate_peer.py",
        kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(channel), true), mode});
    EXPECT_EQ(peer->readLine(), "listening");
    return peer;
}

} // namespace Ostrel::Testing
