/*
 * Exercises connect against real loopback sockets, covering a refused port, a live HTTP server and
 * a listener whose queue is full. The failing cases go through a helper that turns the outcome
 * into text, so the whole error message is compared. The successful case checks the state of the
 * returned socket and then exchanges data over it.
 */
#include "kesp/ipc/tcp.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kesp::TCP
{
namespace
{

// A loopback TCP socket bound to a free port; listening only when asked, so that it refuses otherwise.
struct LoopbackPort
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;

    // A negative backlog leaves the socket bound but not listening, while 0 does listen, with the
    // smallest queue.
    explicit LoopbackPort(int backlog = -1)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one, which getsockname then reads
        // back.
        EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        if (backlog >= 0)
            ::listen(socket, backlog);
    }
    ~LoopbackPort() { ::close(socket); }
};

std::string connectError(const Connection& endpoint, int connectMs)
{
    try
    {
        int socket = connect(endpoint, kesp::Time::MS(connectMs), kesp::Time::MS(1000));
        ::close(socket);
        return "connected";
    }
    catch (const Error& error)
    {
        return error.what();
    }
}

TEST(TcpConnect, RefusedPortNamesHostPortAndCause)
{
    // Holding the port bound for the whole test keeps another process from listening on it.
    LoopbackPort closed;
    Connection endpoint;
    endpoint.port = closed.port;
    EXPECT_EQ(connectError(endpoint, 2000),
              "Couldn't connect to 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused");
}

TEST(TcpConnect, ConnectsToARealServerWithBlockingSocketAndBothTimeOuts)
{
    // Port 0 lets the server choose, so the test must parse the real port from its start-up line;
    // -u keeps Python from buffering that line.
    kesp::Testing::ChildProcess server(
        {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", "/"});
    std::string line = server.readLine();
    unsigned port = 0;
    auto at = line.find("port ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "port %u", &port), 1) << line;

    for (std::string host : {"127.0.0.1", "localhost"})
    {
        Connection endpoint;
        endpoint.host = host;
        endpoint.port = static_cast<uint16_t>(port);
        int socket = connect(endpoint, kesp::Time::MS(0), kesp::Time::MS(1500));
        ASSERT_GE(socket, 0) << host;
        EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0) << "blocking again";
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        {
            timeval timeout{};
            socklen_t size = sizeof timeout;
            ::getsockopt(socket, SOL_SOCKET, option, &timeout, &size);
            // 1500 ms is stored as 1 s and 500000 us, and adds up to 1500 again.
            EXPECT_EQ(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 1500);
        }
        std::string request = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        // Reading at most 8 of the 12 zeroed bytes leaves a terminator for the string comparison.
        char reply[12] = {};
        ASSERT_GT(::recv(socket, reply, 8, MSG_WAITALL), 0);
        EXPECT_STREQ(reply, "HTTP/1.0");
        ::close(socket);
    }
}

TEST(TcpConnect, AddressThatNeverAnswersTimesOut)
{
    // A listener with a full accept queue drops further connection attempts on Linux.
    LoopbackPort full(0);
    // More connections than a backlog of 0 can queue; being non-blocking, they return at once even
    // when unanswered, and they stay open until the check is done so that the queue remains full.
    int fillers[4];
    for (int& filler : fillers)
    {
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    Connection endpoint;
    endpoint.port = full.port;
    EXPECT_EQ(connectError(endpoint, 150),
              "Couldn't connect to 127.0.0.1:" + std::to_string(full.port) + ": connect timed out");
    for (int filler : fillers)
        ::close(filler);
}

} // namespace
} // namespace kesp::TCP
