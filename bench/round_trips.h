// Shared by the channel benchmarks: connecting to a bare Unix-domain socket peer (a C echo, socat) and
// reporting the median and 99th percentile of measured round trips.
#pragma once

#include "kesp/ipc/channel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Bench
{

// Retries for about four seconds while the peer starts; null when it never listens.
inline std::unique_ptr<kesp::IPC::Channel> connectPath(const std::string& path)
{
    for (int attempt = 0; attempt < 400; ++attempt)
    {
        int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return std::make_unique<kesp::IPC::Channel>(socket);
        ::close(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

// Latencies in microseconds; sorted in place.
inline void reportLatencies(benchmark::State& state, std::vector<double>& latencies)
{
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

} // namespace Bench
