#include "kesp/testing/xvfb_display.h"

#include "kesp/core/time.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kesp::Testing
{
namespace
{

// A loaded machine can take seconds to bring a server up; a display that never answers in this time is
// given up for a fresh one.
constexpr auto answerBudget = std::chrono::seconds(60);
constexpr int startAttempts = 3;

// A connection to the display, the way Xlib looks for it: the abstract socket first, then the file.
int connectTo(const std::string& number)
{
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (const bool abstract : {true, false})
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path + (abstract ? 1 : 0), sizeof address.sun_path - 2);
        const auto length = static_cast<socklen_t>(
            abstract ? offsetof(sockaddr_un, sun_path) + 1 + path.size() : sizeof address);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

// One whole X connection setup on the display, answered with success before the deadline.
bool acceptsAClient(const std::string& number, const Time::Deadline& deadline)
{
    const int fd = connectTo(number);
    if (fd < 0)
        return false;
    bool accepted = false;
    // Little-endian, protocol 11.0, no authorization.
    const std::uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup))
    {
        pollfd wait{fd, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&wait, 1, static_cast<int>(deadline.remaining().count()));
        while (ready < 0 && errno == EINTR);
        std::uint8_t status = 0;
        accepted = ready > 0 && ::recv(fd, &status, 1, 0) == 1 && status == 1;
    }
    ::close(fd);
    return accepted;
}

} // namespace

XvfbDisplay::XvfbDisplay()
{
    for (int attempt = 0; attempt < startAttempts && name.empty(); ++attempt)
    {
        try
        {
            // No reset when the last client leaves: a reset drops a client that connects meanwhile, so a
            // program that ends just as the next one starts would leave that one without its display.
            server = std::make_unique<ChildProcess>(
                std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "640x480x24",
                                         "-nolisten", "tcp"},
                ChildProcess::Output::piped, ChildProcess::Output::discarded);
        }
        catch (const std::runtime_error&)
        {
            return;
        }
        // Xvfb writes the display number it chose once it listens; it is handed out only once a client
        // has been served on it, and a server that died or never answers is replaced.
        const std::string number = server->readLine();
        const Time::Deadline deadline(answerBudget);
        while (!number.empty() && !deadline.hasPassed() && processRuns(server->pid()))
        {
            if (acceptsAClient(number, deadline))
            {
                name = ":" + number;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (name.empty())
            server.reset();
    }
}

XvfbDisplay& XvfbDisplay::shared()
{
    // Never destroyed: the toolkit may still talk to the display while the process exits.
    static XvfbDisplay* display = new XvfbDisplay;
    return *display;
}

} // namespace kesp::Testing
