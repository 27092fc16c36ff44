#include "kesp/ipc/channel.h"

#include "kesp/core/environment.h"
#include "kesp/core/file_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kesp::IPC
{

namespace
{

constexpr int kSocketBufferSize = 1048576;
// A frame's buffer starts at most this large and then doubles as bytes arrive.
constexpr size_t kFrameStep = 1048576;
constexpr size_t kPathLimit = 103;
constexpr size_t kSendChunk = 4 * 1048576;
// Parts (a frame's header and its body each make one) offered to one send call at most.
constexpr size_t kOfferedParts = 64;
constexpr kesp::Time::MS kAcceptBackOff{50};

std::string errnoText(int number)
{
    return std::strerror(number);
}

void applySocketSettings(int socket)
{
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    int size = kSocketBufferSize;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // SIGPIPE is suppressed per send with MSG_NOSIGNAL; Linux has no socket option for it.
}

int makeSocket(int flags = 0)
{
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (socket < 0)
        throw Error("cannot create a socket: " + errnoText(errno));
    applySocketSettings(socket);
    return socket;
}

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// Milliseconds until the time point, rounded up, for poll; at least 0.
int millisecondsUntil(std::chrono::steady_clock::time_point when)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 0x7fffffff));
}

void frameHeader(size_t length, char* header)
{
    // The length goes out in host order; every platform this runs on is little-endian.
    auto value = static_cast<uint32_t>(length);
    std::memcpy(header, &value, 4);
}

int pollTimeout(kesp::Time::MS timeout)
{
    auto count = timeout.count();
    return count <= 0 ? -1 : static_cast<int>(std::min<decltype(count)>(count, 0x7fffffff));
}

} // namespace

bool checkPrivateFolder(const std::string& folder, bool makePrivate)
{
    struct stat status
    {
    };
    if (::lstat(folder.c_str(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        throw Error("'" + folder + "' is not a directory owned by this user");
    if ((status.st_mode & 07777) == 0700)
        return true;
    // Another user who may enter a wider folder could plant a socket or a link there before the server
    // narrows it: a client only trusts a folder that is private already.
    if (!makePrivate)
        throw Error("'" + folder + "' is open to other users");
    // Through a descriptor of the folder just checked, so a swap after the check changes nothing.
    int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again
    {
    };
    bool same = opened >= 0 && ::fstat(opened, &again) == 0 && again.st_dev == status.st_dev &&
                again.st_ino == status.st_ino;
    bool narrowed = same && ::fchmod(opened, 0700) == 0;
    if (opened >= 0)
        ::close(opened);
    if (!narrowed)
        throw Error("'" + folder + "' is not a directory owned by this user");
    return true;
}

std::string channelFolder(bool create)
{
    std::string folder;
    const std::string runtime = kesp::getEnvironmentVariableOrEmpty("XDG_RUNTIME_DIR");
    // A relative value is no runtime folder at all, as the base-directory rules say.
    if (!runtime.empty() && runtime.front() == '/')
    {
        // The session's own folder: the system made it for this user alone, so it is checked, never fixed.
        struct stat status
        {
        };
        if (::stat(runtime.c_str(), &status) != 0)
        {
            if (create || errno != ENOENT)
                throw Error("cannot inspect '" + runtime + "': " + errnoText(errno));
            return kesp::FilePath(runtime).getChild("kesp").toString();
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
            throw Error("'" + runtime + "' (XDG_RUNTIME_DIR) is not a private directory of this user");
        folder = kesp::FilePath(runtime).getChild("kesp").toString();
    }
    else
        folder = kesp::FilePath("/tmp").getChild("kesp.channels-" + std::to_string(::getuid())).toString();
    // Only the folder itself is made (its parent is the runtime folder or /tmp): whatever already stands
    // at its place, a link or a file planted by someone else, is left for the ownership check to refuse.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error("cannot create '" + folder + "': " + errnoText(errno));
    if (!checkPrivateFolder(folder, create))
    {
        if (create || errno != ENOENT)
            throw Error("cannot inspect '" + folder + "': " + errnoText(errno));
    }
    return folder;
}

std::string fileSafeName(std::string_view name)
{
    std::string safe(name);
    for (char& c : safe)
    {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
        if (!keep)
            c = '_';
    }
    return safe;
}

std::string channelSocketPath(std::string_view safeName, bool create)
{
    return socketPathIn(channelFolder(create), safeName);
}

std::string socketPathIn(const std::string& folder, std::string_view safeName)
{
    std::string path = kesp::FilePath(folder).getChild(std::string(safeName) + ".sock").toString();
    if (path.size() > kPathLimit)
        throw Error("channel name '" + std::string(safeName) +
                    "' makes a socket path longer than the platform allows - use a shorter name");
    return path;
}

Channel::Channel(int socket) : socket_(socket) {}

Channel::~Channel()
{
    if (socket_ != -1)
        ::close(socket_);
}

std::unique_ptr<Channel> Channel::connect(std::string_view name, kesp::Time::MS timeout)
{
    if (name.empty())
        throw Error("channel name is empty");
    std::string safe = fileSafeName(name);
    kesp::Time::Deadline deadline(timeout);
    for (;;)
    {
        std::string path = channelSocketPath(safe, false);
        // Non-blocking: a server whose backlog is full would hold a blocking connect without limit;
        // this way it reports EAGAIN and the attempt counts as not yet served.
        int socket = makeSocket(SOCK_NONBLOCK);
        sockaddr_un address = socketAddress(path);
        int result;
        do
            result = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (result != 0 && errno == EINTR);
        if (result == 0)
        {
            ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
            return std::make_unique<Channel>(socket);
        }
        int number = errno;
        ::close(socket);
        bool busy = number == EAGAIN || number == EINPROGRESS;
        if (number != ENOENT && number != ECONNREFUSED && !busy)
            throw Error("cannot connect to channel '" + safe + "': " + errnoText(number));
        if (deadline.hasPassed())
        {
            if (busy)
                throw Error("the server of channel '" + std::string(name) + "' takes no new connection");
            throw NoServer("no server is listening on channel '" + std::string(name) + "'");
        }
        std::this_thread::sleep_for(std::min(deadline.remaining(), kesp::Time::MS(25)));
    }
}

void Channel::send(const void* bytes, int32_t length)
{
    if (socket_ == -1)
        throw Error("send() on a closed channel");
    auto* next = static_cast<const char*>(bytes);
    int32_t left = length;
    while (left > 0)
    {
        ssize_t sent = ::send(socket_, next, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent < 0)
        {
            int number = errno;
            if (number == EINTR)
                continue;
            if (left != length)
                shutdown();
            throw Error("cannot send on channel: " + errnoText(number));
        }
        next += sent;
        left -= static_cast<int32_t>(sent);
    }
}

int32_t Channel::receive(void* buffer, int32_t capacity)
{
    if (socket_ == -1)
        throw Error("receive() on a closed channel");
    for (;;)
    {
        iovec part{buffer, static_cast<size_t>(std::max(capacity, 0))};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr in{};
        in.msg_iov = &part;
        in.msg_iovlen = 1;
        in.msg_control = control;
        in.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(socket_, &in, MSG_CMSG_CLOEXEC);
        if (got >= 0)
        {
            noteSender(in);
            return static_cast<int32_t>(got);
        }
        if (errno != EINTR)
            throw Error("cannot receive on channel: " + errnoText(errno));
    }
}

void Channel::sendFrame(std::string_view message, kesp::Time::MS timeout)
{
    if (message.size() > kMaxMessageLength)
        throw Error("message is too large to frame");
    if (socket_ == -1)
        throw Error("send() on a closed channel");
    char header[4];
    iovec parts[2] = {{header, 4}, {const_cast<char*>(message.data()), message.size()}};
    frameHeader(message.size(), header);
    sendParts(parts, 2, std::chrono::steady_clock::now(), timeout, Deadline::whole);
}

size_t Channel::trySendFrame(std::string_view message)
{
    if (message.size() > kMaxMessageLength)
        throw Error("message is too large to frame");
    if (socket_ == -1)
        throw Error("send() on a closed channel");
    char header[4];
    frameHeader(message.size(), header);
    iovec parts[2] = {{header, 4}, {const_cast<char*>(message.data()), message.size()}};
    msghdr out{};
    out.msg_iov = parts;
    out.msg_iovlen = 2;
    for (;;)
    {
        ssize_t sent = ::sendmsg(socket_, &out, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<size_t>(sent);
        int number = errno;
        if (number == EINTR)
            continue;
        if (number == EAGAIN || number == EWOULDBLOCK)
            return 0;
        shutdown();
        throw Error("cannot send on channel: " + errnoText(number));
    }
}

void Channel::sendFrames(std::span<const std::string> messages, size_t skip,
                         std::chrono::steady_clock::time_point lastTaken, kesp::Time::MS stallTimeout)
{
    if (socket_ == -1)
        throw Error("send() on a closed channel");
    std::vector<std::array<char, 4>> headers(messages.size());
    std::vector<iovec> parts;
    parts.reserve(2 * messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
    {
        if (messages[i].size() > kMaxMessageLength)
            throw Error("message is too large to frame");
        frameHeader(messages[i].size(), headers[i].data());
        parts.push_back({headers[i].data(), 4});
        if (!messages[i].empty())
            parts.push_back({const_cast<char*>(messages[i].data()), messages[i].size()});
    }
    size_t first = 0;
    while (skip > 0 && first < parts.size())
    {
        size_t gone = std::min(skip, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + gone;
        parts[first].iov_len -= gone;
        skip -= gone;
        if (parts[first].iov_len == 0)
            ++first;
    }
    sendParts(parts.data() + first, parts.size() - first, lastTaken, stallTimeout, Deadline::renewedByProgress);
}

void Channel::sendParts(iovec* parts, size_t count, std::chrono::steady_clock::time_point start,
                        kesp::Time::MS timeout, Deadline kind)
{
    bool bounded = timeout.count() > 0;
    auto deadline = start + timeout;
    size_t takenInWindow = 0;
    const size_t leastTaken = std::max<size_t>(leastTakenWithin(timeout), 1);
    size_t first = 0;
    while (first < count)
    {
        // Each call offers at most a socket buffer's worth or so: some kernels copy in everything
        // offered before they take the part that fits.
        iovec offer[kOfferedParts];
        size_t offered = 0;
        for (size_t budget = kSendChunk; first + offered < count && offered < kOfferedParts && budget > 0;
             ++offered)
        {
            offer[offered] = parts[first + offered];
            offer[offered].iov_len = std::min(offer[offered].iov_len, budget);
            budget -= offer[offered].iov_len;
        }
        msghdr out{};
        out.msg_iov = offer;
        out.msg_iovlen = offered;
        // Never blocking in the call itself: the wait below is what honours the deadline.
        ssize_t sent = ::sendmsg(socket_, &out, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            int number = errno;
            if (number == EINTR)
                continue;
            if (number == EAGAIN || number == EWOULDBLOCK)
            {
                pollfd wait{socket_, POLLOUT, 0};
                int left = bounded ? millisecondsUntil(deadline) : -1;
                int ready = left == 0 ? 0 : ::poll(&wait, 1, left);
                if (ready > 0 || (ready < 0 && errno == EINTR))
                    continue;
                if (ready == 0)
                {
                    shutdown();
                    throw PeerStalled("cannot send on channel: " + errnoText(ETIMEDOUT));
                }
                number = errno;
            }
            shutdown();
            throw Error("cannot send on channel: " + errnoText(number));
        }
        // A peer that keeps reading is never cut off, however large the frames: only one that stops, or
        // takes too little in a stall time-out to count as reading.
        if (kind == Deadline::renewedByProgress && sent > 0)
        {
            takenInWindow += static_cast<size_t>(sent);
            if (takenInWindow >= leastTaken)
            {
                deadline = std::chrono::steady_clock::now() + timeout;
                takenInWindow = 0;
            }
        }
        auto left = static_cast<size_t>(sent);
        while (first < count && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < count)
        {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

void Channel::shutdown()
{
    if (socket_ != -1)
        ::shutdown(socket_, SHUT_RDWR);
}

bool readExactly(Channel& channel, uint32_t n, std::string& text)
{
    text.assign(n, '\0');
    uint32_t got = 0;
    while (got < n)
    {
        int32_t count =
            channel.receive(text.data() + got, static_cast<int32_t>(std::min<uint32_t>(n - got, 0x7fffffff)));
        if (count == 0)
        {
            text.resize(got);
            return false;
        }
        got += static_cast<uint32_t>(count);
    }
    return true;
}

bool readFrame(Channel& channel, std::string& message, uint32_t limit)
{
    return FrameReader(channel, limit, 0).next(message);
}

FrameReader::FrameReader(Channel& channel, uint32_t limit, size_t bufferSize)
    : channel(channel), limit(std::min(limit, kMaxMessageLength)), buffer(bufferSize, '\0')
{
}

void FrameReader::fromSender(const PeerCredentials& sender)
{
    if (!std::exchange(frameStarted, true))
        frameSender = sender;
    else if (frameSender != sender)
        frameSender = {};
}

bool FrameReader::take(char* into, size_t count)
{
    size_t buffered = std::min(count, end - begin);
    if (buffered > 0)
        fromSender(bufferedFrom);
    std::memcpy(into, buffer.data() + begin, buffered);
    begin += buffered;
    into += buffered;
    count -= buffered;
    while (count > 0)
    {
        // Small remainders go through the buffer, picking up whatever follows; large ones go straight in.
        bool viaBuffer = count < buffer.size();
        char* target = viaBuffer ? buffer.data() : into;
        size_t room = viaBuffer ? buffer.size() : count;
        int32_t got = channel.receive(target, static_cast<int32_t>(std::min<size_t>(room, 0x7fffffff)));
        if (got == 0)
            return false;
        fromSender(channel.lastSender());
        size_t used = std::min(count, static_cast<size_t>(got));
        if (viaBuffer)
        {
            bufferedFrom = channel.lastSender();
            std::memcpy(into, buffer.data(), used);
            begin = used;
            end = static_cast<size_t>(got);
        }
        into += used;
        count -= used;
    }
    return true;
}

bool FrameReader::hasWholeFrame() const
{
    if (end - begin < 4)
        return false;
    const auto* header = reinterpret_cast<const unsigned char*>(buffer.data() + begin);
    uint64_t length = header[0] + 256u * header[1] + 65536u * header[2] + 16777216ull * header[3];
    return length <= end - begin - 4;
}

bool FrameReader::next(std::string& message)
{
    unsigned char header[4];
    frameStarted = false;
    frameSender = {};
    if (end - begin == 0)
    {
        // Between frames a close is a clean end, so the first byte is read on its own terms.
        char first;
        char* target = buffer.empty() ? &first : buffer.data();
        int32_t got = channel.receive(target, buffer.empty() ? 1 : static_cast<int32_t>(buffer.size()));
        if (got == 0)
            return false;
        if (buffer.empty())
        {
            fromSender(channel.lastSender());
            header[0] = static_cast<unsigned char>(first);
            if (!take(reinterpret_cast<char*>(header) + 1, 3))
                throw Error("peer closed the channel mid-message");
        }
        else
        {
            begin = 0;
            end = static_cast<size_t>(got);
            bufferedFrom = channel.lastSender();
        }
    }
    if (!buffer.empty() && !take(reinterpret_cast<char*>(header), 4))
        throw Error("peer closed the channel mid-message");
    uint32_t length = header[0] + 256u * header[1] + 65536u * header[2] + 16777216u * header[3];
    if (length > limit)
        throw MessageTooLarge("peer sent an implausible message length");
    // The buffer grows with what arrived, never with what the header announced: it doubles as bytes come,
    // up to the announced length, so a peer that announces a gigabyte and sends little costs little
    // address space as well as little memory.
    std::string body;
    size_t have = 0;
    while (have < length)
    {
        if (have == body.capacity())
        {
            // Made exactly as large as wanted: a reserve on a non-empty string may round up past the frame.
            std::string bigger;
            bigger.reserve(std::min<size_t>(length, std::max(kFrameStep, 2 * have)));
            bigger.append(body);
            body.swap(bigger);
        }
        size_t part = std::min<size_t>(length, body.capacity()) - have;
        body.resize(have + part);
        if (!take(body.data() + have, part))
            throw Error("peer closed the channel mid-message");
        have += part;
    }
    message = std::move(body);
    return true;
}

std::unique_ptr<ChannelServer> ChannelServer::listen(std::string_view name)
{
    std::unique_ptr<ChannelServer> server(new ChannelServer);
    if (name.empty())
        throw Error("channel name is empty");
    server->name_ = fileSafeName(name);
    std::string folder = channelFolder(true);
    std::string path = socketPathIn(folder, server->name_);
    // The claim sits beside the endpoints, in a folder of this user alone: a read-only home cannot keep
    // it from being made, and no other user can take it first.
    server->lock_.emplace(std::string(name) + ".channel", folder);
    server->lockHolding_.emplace(*server->lock_, kesp::Time::MS(0));
    if (!server->lockHolding_->isHeld())
        throw Error("channel '" + std::string(name) + "' already has a live server");
    int socket = makeSocket();
    // Every connection accepted here has the kernel stamp each message with its sender (accept passes the
    // option on), so that a check judges the process that asked, not the one that connected.
    int passCredentials = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials);
    // The lock proves that no server lives, so a socket file here is a crashed server's leftover.
    ::unlink(path.c_str());
    sockaddr_un address = socketAddress(path);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        int number = errno;
        ::close(socket);
        throw Error("cannot bind channel '" + server->name_ + "': " + errnoText(number));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(socket, 128) != 0)
    {
        int number = errno;
        ::close(socket);
        ::unlink(path.c_str());
        throw Error("cannot listen on channel '" + server->name_ + "': " + errnoText(number));
    }
    server->listeningSocket_ = socket;
    int waker[2];
    if (::pipe2(waker, O_CLOEXEC) != 0)
        throw Error("cannot create a channel waker: " + errnoText(errno));
    ::fcntl(waker[1], F_SETFL, O_NONBLOCK);
    server->wakerRead_ = waker[0];
    server->wakerWrite_ = waker[1];
    return server;
}

std::unique_ptr<Channel> ChannelServer::accept(kesp::Time::MS timeout)
{
    if (listeningSocket_ == -1)
        throw Error("accept() on a closed channel server");
    bool bounded = timeout.count() > 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // poll, not select: descriptor numbers above 1023 are common in a busy process.
        pollfd waits[2] = {{static_cast<int>(listeningSocket_), POLLIN, 0},
                           {static_cast<int>(wakerRead_), POLLIN, 0}};
        int ready = ::poll(waits, 2, pollTimeout(timeout));
        if (ready == 0)
            return nullptr;
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            throw Error("cannot wait for a channel client: " + errnoText(errno));
        }
        if (waits[1].revents != 0)
            return nullptr;
        int socket = ::accept4(static_cast<int>(listeningSocket_), nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
        {
            int number = errno;
            if (number == EINTR || number == ECONNABORTED || number == EAGAIN)
                continue;
            if (number != EMFILE && number != ENFILE && number != ENOBUFS && number != ENOMEM)
                throw Error("cannot accept a channel client: " + errnoText(number));
            // Out of descriptors or memory for now. The pending client keeps the socket readable, so wait
            // a little (for the waker only) before the next try, and keep the name: resources come back
            // when other clients leave.
            pollfd waker{static_cast<int>(wakerRead_), POLLIN, 0};
            int pause = static_cast<int>(kAcceptBackOff.count());
            if (bounded)
                pause = std::min(pause, millisecondsUntil(deadline));
            if (::poll(&waker, 1, pause) > 0 || (bounded && millisecondsUntil(deadline) == 0))
                return nullptr;
            continue;
        }
        applySocketSettings(socket);
        return std::make_unique<Channel>(socket);
    }
}

void ChannelServer::wake()
{
    if (wakerWrite_ >= 0)
    {
        char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(static_cast<int>(wakerWrite_), &byte, 1);
    }
}

ChannelServer::~ChannelServer()
{
    if (listeningSocket_ != -1)
    {
        ::close(static_cast<int>(listeningSocket_));
        listeningSocket_ = -1;
        try
        {
            ::unlink(channelSocketPath(name_, false).c_str());
        }
        catch (const Error&)
        {
        }
    }
    for (int64_t* end : {&wakerRead_, &wakerWrite_})
    {
        if (*end >= 0)
            ::close(static_cast<int>(*end));
        *end = -1;
    }
    lockHolding_.reset();
    lock_.reset();
}

} // namespace kesp::IPC
