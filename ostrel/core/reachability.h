// A quick answer to "is there a network at all?", asked by authentication before it contacts its
// servers: the system resolver is asked for a well-known public host name, with a time limit.
#pragma once

#include <functional>
#include <string>

namespace ostrel
{

// The host name the probe resolves (a public web host by default); a setting, so tests can aim it at
// "localhost" or at a name that never resolves. Any thread.
void setProbeHost(std::string host);
std::string getProbeHost();

// Resolves the probe host (no service, any address family, stream sockets); no connection is made.
bool probeHostResolves();

// Runs probeHostResolves on a detached thread and waits at most `timeoutMs`: false on a time-out (the
// probe finishes on its own later) or when the name does not resolve.
bool isNetworkReachable(int timeoutMs);

namespace detail
{
// isNetworkReachable with the probe given, so a resolver that never answers can stand in.
bool isReachableWith(std::function<bool()> probe, int timeoutMs);
} // namespace detail

} // namespace ostrel
