#include "ostrel/core/reachability.h"

#include <chrono>
#include <future>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace ostrel
{

namespace
{

std::mutex probeHostLock;
std::string probeHost = "www.google.com";

} // namespace

void setProbeHost(std::string host)
{
    std::lock_guard guard(probeHostLock);
    probeHost = std::move(host);
}

std::string getProbeHost()
{
    std::lock_guard guard(probeHostLock);
    return probeHost;
}

bool probeHostResolves()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(getProbeHost().c_str(), nullptr, &hints, &result) != 0)
        return false;
    ::freeaddrinfo(result);
    return true;
}

bool isNetworkReachable(int timeoutMs)
{
    return detail::isReachableWith(probeHostResolves, timeoutMs);
}

namespace detail
{

bool isReachableWith(std::function<bool()> probe, int timeoutMs)
{
    // The promise lives in the thread, so a probe that outlasts the wait still has somewhere to put its
    // answer after the caller has gone.
    std::promise<bool> answer;
    auto result = answer.get_future();
    std::thread([probe = std::move(probe), answer = std::move(answer)]() mutable
                { answer.set_value(probe()); })
        .detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (result.wait_until(deadline) != std::future_status::ready)
        return false;
    return result.get();
}

} // namespace detail

} // namespace ostrel
