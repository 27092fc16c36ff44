/*
 * Opens a TCP connection by resolving the endpoint and trying its addresses in resolver order
 * until one accepts. Each attempt runs on a non-blocking socket so that the wait can be bounded,
 * then the winner is switched back to blocking and given its I/O time-outs. A failed attempt
 * closes its socket and leaves its cause for the final error. The caller owns the returned
 * descriptor, since the endpoint is const and never receives it.
 */
#include "kesp/ipc/tcp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kesp::TCP
{

namespace
{

// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. Negative input
// becomes zero, which the socket time-out options take as no limit.
timeval toTimeval(kesp::Time::MS timeout)
{
    auto ms = timeout.count() > 0 ? timeout.count() : 0;
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

void setBlocking(int socket, bool blocking)
{
    int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Waits for a non-blocking connect to finish; empty text on success, else the cause.
std::string finishConnect(int socket, kesp::Time::MS timeout)
{
    // poll rather than select, so a descriptor above 1023 cannot overrun a fixed-size set.
    auto ms = timeout.count();
    // A negative wait makes poll block without limit; the cap keeps a long time-out within poll's
    // int argument.
    int wait = ms <= 0 ? -1 : static_cast<int>(std::min<decltype(ms)>(ms, 0x7fffffff));
    pollfd watch{socket, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&watch, 1, wait);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return "connect timed out";
    // Writability only shows that the attempt has ended; SO_ERROR tells whether it succeeded.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        pending = errno;
    return pending == 0 ? std::string() : std::strerror(pending);
}

} // namespace

Connection::~Connection()
{
    if (socket != -1)
        ::close(static_cast<int>(socket));
}

int connect(const Connection& endpoint, kesp::Time::MS connectTimeout, kesp::Time::MS ioTimeout)
{
    std::string service = std::to_string(endpoint.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (int failure = ::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &addresses); failure != 0)
        throw Error("Couldn't resolve " + endpoint.host + ": " + ::gai_strerror(failure));
    // Thrown as it stands only if the loop has no address to try; otherwise each failure
    // overwrites it.
    std::string lastError = "no addresses resolved";
    for (addrinfo* address = addresses; address; address = address->ai_next)
    {
        int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (socket < 0)
        {
            lastError = std::strerror(errno);
            continue;
        }
        setBlocking(socket, false);
        std::string cause;
        // A connect that succeeds at once leaves the cause empty and skips the wait.
        if (::connect(socket, address->ai_addr, address->ai_addrlen) != 0)
            cause = errno == EINPROGRESS ? finishConnect(socket, connectTimeout) : std::strerror(errno);
        if (!cause.empty())
        {
            lastError = cause;
            ::close(socket);
            continue;
        }
        // The I/O time-outs bound only calls that block, so the non-blocking mode must end here.
        setBlocking(socket, true);
        timeval io = toTimeval(ioTimeout);
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
        // Linux has no per-socket SIGPIPE switch: callers send with MSG_NOSIGNAL, and the process's
        // HTTP server sets SIGPIPE to ignore.
        ::freeaddrinfo(addresses);
        return socket;
    }
    ::freeaddrinfo(addresses);
    throw Error("Couldn't connect to " + endpoint.host + ":" + service + ": " + lastError);
}

} // namespace kesp::TCP
