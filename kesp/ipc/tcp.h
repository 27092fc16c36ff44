// A TCP client connect with a bounded wait per resolved address; the web view uses it to probe
// whether a development server listens. The returned socket is blocking with I/O time-outs set.
#pragma once

#include "kesp/core/time.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kesp::TCP
{

class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An endpoint and, once connected, its socket; destroying it closes the socket.
struct Connection
{
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    kesp::Time::MS connectTimeout{15000};
    kesp::Time::MS ioTimeout{20000};
    int64_t socket = -1;

    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// Resolves host and port and connects to the first address that accepts within the connect time-out
// (0 or less: no limit). Returns the socket; throws Error "Couldn't resolve <host>: <reason>" or
// "Couldn't connect to <host>:<port>: <last cause>".
int connect(const Connection& endpoint, kesp::Time::MS connectTimeout, kesp::Time::MS ioTimeout);

} // namespace kesp::TCP
