/*
 * Carries one install request to the helper daemon over a Unix stream socket and turns the outcome
 * into a PrivilegedResult. A call looks for the daemon's file, connects, sends one JSON frame,
 * waits in short polls so that a cancel flag is noticed, and reads one reply frame over a preset
 * failure. Socket and channel errors become helperUnavailable with a shared prefix, while a reply
 * brings its own verdict.
 */
#include "ostrel/install/client.h"

#include "kesp/ipc/channel.h"
#include "quor/json.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ostrel::install
{

namespace
{

// Replies are small records; anything larger is not the daemon's.
constexpr std::uint32_t replyLimit = 1024 * 1024;

PrivilegedResult connectionFailed(const std::string& reason)
{
    return privilegedFailure(PrivilegedFailure::helperUnavailable, "privileged helper connection failed: " + reason);
}

// The system's words for an errno value.
std::string systemText(int number)
{
    return std::strerror(number);
}

// What an IPC error says after its own prefix, so the system's text stands alone.
std::string reasonOf(const std::exception& e)
{
    // "cannot receive on channel: Broken pipe" comes back as "Broken pipe", in line with the errno
    // texts; a message with neither prefix passes unchanged.
    std::string text = e.what();
    for (const char* prefix : {"cannot send on channel: ", "cannot receive on channel: "})
        if (text.starts_with(prefix))
            return text.substr(std::strlen(prefix));
    return text;
}

} // namespace

HelperState helperState()
{
    std::error_code error;
    return std::filesystem::is_regular_file(helperExecutablePath(), error) ? HelperState::ready : HelperState::missing;
}

PrivilegedResult installPrivileged(const PrivilegedInstall& request, const std::atomic<bool>* cancel)
{
    if (helperState() == HelperState::missing)
        return privilegedFailure(PrivilegedFailure::helperUnavailable, "the Ostrel install helper is not installed");
    // A cancelled wait returns this preset as it stands, and fields that the reply leaves out keep
    // its values.
    PrivilegedResult result =
        privilegedFailure(PrivilegedFailure::helperUnavailable, "the Ostrel install helper did not answer");

    const auto path = helperSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Linux gives sun_path 108 bytes, so 107 characters pass and 108 are refused: the copy below
    // also needs room for the terminating zero.
    if (path.size() >= sizeof address.sun_path)
        return connectionFailed(systemText(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return connectionFailed(systemText(errno));
    kesp::IPC::Channel channel(socket);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return connectionFailed(systemText(errno));

    Quor::Json::Object frame;
    frame.insert_or_assign("command", Quor::Json::Value(std::string("install")));
    frame.insert_or_assign("payload", Quor::Json::Value(Quor::toJsonText(request)));
    std::string reply;
    try
    {
        channel.sendFrame(Quor::Json::stringify(Quor::Json::Value(std::move(frame))), kesp::Time::MS(0));
        for (;;)
        {
            if (cancel != nullptr && cancel->load())
                return result;
            pollfd entry{socket, POLLIN, 0};
            int ready = ::poll(&entry, 1, 100);
            // An interrupting signal is no failure; like a time-out (0), it leads back to the
            // cancel check.
            if (ready < 0 && errno != EINTR)
                return connectionFailed(systemText(errno));
            // poll also reports a hang-up or a socket error here, unasked; the read below then
            // tells them from a reply.
            if (ready > 0)
                break;
        }
        if (!kesp::IPC::readFrame(channel, reply, replyLimit))
            return connectionFailed(systemText(ECONNRESET));
    }
    catch (const std::exception& e)
    {
        return connectionFailed(reasonOf(e));
    }
    try
    {
        Quor::fromJsonText(reply, result);
    }
    catch (const std::exception& e)
    {
        result = privilegedFailure(PrivilegedFailure::helperUnavailable, std::string("invalid helper reply: ") + e.what());
    }
    return result;
}

} // namespace ostrel::install
