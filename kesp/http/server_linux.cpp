// The server's sockets: a non-blocking listener and connections watched by GLib fd sources on the default
// main context (the message thread), and non-blocking response writes, so that a client that stops
// reading never holds the message thread.
#include "kesp/http/server.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesp::HTTP
{

namespace
{
constexpr size_t readBlockBytes = 4096;
constexpr size_t streamingReadBytes = 65536;
constexpr size_t fileBlockBytes = 65536;
// After the answer, what the client still sends is read and dropped for at most this long, so that a
// close with unread bytes does not reset the connection before the client has read the answer.
constexpr int lingerMs = 2000;
// Without free descriptors every accept fails at once while the listener stays readable; waiting this long
// keeps the loop from spinning until descriptors are freed.
constexpr int acceptPauseMs = 100;
// A connection is never closed to make room within this long of its connect: a client may connect first
// and send its request a little later.
constexpr int protectedMs = 500;
// Nor while it sends its head at least this fast, judged over about the last half second: a client on a
// poor link stays in while a flood that trickles a byte now and then goes first. Such connections keep at
// most half the cap, so a flood sending as fast locks nobody out either.
constexpr double steadyBytesPerSecond = 64;
constexpr double paceWindowSeconds = 0.5;
// While only steady senders hold the room, how soon to look again whether one has slowed down.
constexpr int paceCheckMs = 100;

// What is left of a weight after the monotonic microseconds from `since` to `now`.
double decay(gint64 since, gint64 now)
{
    return std::exp(-double(now - since) / 1e6 / paceWindowSeconds);
}

// Bytes a second over about the last half second, or over the time connected when that is shorter.
double paceOf(double recentBytes, gint64 recentAt, gint64 acceptedAt, gint64 now)
{
    const double window = paceWindowSeconds * (1 - decay(acceptedAt, now));
    return window > 0 ? recentBytes * decay(recentAt, now) / window : 0;
}

GSource* watchFd(int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data)
{
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback)), data,
                          nullptr);
    g_source_attach(source, nullptr);
    return source;
}

GSource* startTimer(int milliseconds, GSourceFunc callback, gpointer data)
{
    GSource* source = g_timeout_source_new(guint(std::max(milliseconds, 1)));
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, nullptr);
    return source;
}

void restartTimer(GSource* timer, int milliseconds)
{
    if (timer)
        g_source_set_ready_time(timer, g_get_monotonic_time() + gint64(milliseconds) * 1000);
}

void dropSource(GSource*& source)
{
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

void setBlocking(int fd, int timeoutMs)
{
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Response writes on the message thread. Shared with the posted tasks that answer requests, which may run
// after the server that made them is gone.
class Outbox
{
public:
    explicit Outbox(int idleMs) : idleMs(idleMs) {}
    ~Outbox() { closeAll(); }

    void send(int fd, const Response& response)
    {
        auto entry = std::make_unique<Pending>();
        entry->owner = this;
        entry->fd = fd;
        if (response.bodyFile.empty())
            entry->bytes = formatResponse(response);
        else
        {
            entry->fileFd = ::open(response.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info
            {
            };
            Response head = response;
            head.body.clear();
            head.headers["Content-Length"] =
                std::to_string(entry->fileFd >= 0 && ::fstat(entry->fileFd, &info) == 0 ? info.st_size : 0);
            entry->bytes = formatResponse(head);
        }
        Pending& pending = *entry;
        entries[fd] = std::move(entry);
        progress(pending);
    }

    void closeAll()
    {
        while (!entries.empty())
            finish(*entries.begin()->second);
    }

private:
    struct Pending
    {
        Outbox* owner = nullptr;
        int fd = -1;
        std::string bytes;
        size_t sent = 0;
        int fileFd = -1;
        off_t fileOffset = 0;
        bool draining = false;
        GSource* io = nullptr;
        GSource* timer = nullptr;
    };

    static gboolean onReady(gint, GIOCondition, gpointer data)
    {
        auto* pending = static_cast<Pending*>(data);
        pending->owner->progress(*pending);
        return G_SOURCE_CONTINUE;
    }

    static gboolean onTimeout(gpointer data)
    {
        auto* pending = static_cast<Pending*>(data);
        pending->owner->finish(*pending);
        return G_SOURCE_REMOVE;
    }

    void wait(Pending& pending, GIOCondition condition)
    {
        dropSource(pending.io);
        pending.io = watchFd(pending.fd, condition, onReady, &pending);
        if (!pending.timer)
            pending.timer =
                startTimer(pending.draining ? std::min(lingerMs, idleMs) : idleMs, onTimeout, &pending);
    }

    void progress(Pending& pending)
    {
        for (;;)
        {
            if (pending.draining)
            {
                char scratch[readBlockBytes];
                ssize_t got = ::recv(pending.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got > 0)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    return wait(pending, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
                return finish(pending);
            }
            if (pending.sent < pending.bytes.size())
            {
                ssize_t sent = ::send(pending.fd, pending.bytes.data() + pending.sent,
                                      pending.bytes.size() - pending.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                {
                    pending.sent += size_t(sent);
                    restartTimer(pending.timer, idleMs);
                    continue;
                }
                if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                    return wait(pending, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR));
                return finish(pending);
            }
            if (pending.fileFd >= 0)
            {
                pending.bytes.resize(fileBlockBytes);
                ssize_t got =
                    ::pread(pending.fileFd, pending.bytes.data(), fileBlockBytes, pending.fileOffset);
                pending.bytes.resize(got > 0 ? size_t(got) : 0);
                pending.sent = 0;
                if (got > 0)
                {
                    pending.fileOffset += got;
                    continue;
                }
                ::close(pending.fileFd);
                pending.fileFd = -1;
            }
            ::shutdown(pending.fd, SHUT_WR);
            pending.draining = true;
            dropSource(pending.timer);
        }
    }

    void finish(Pending& pending)
    {
        dropSource(pending.io);
        dropSource(pending.timer);
        if (pending.fileFd >= 0)
            ::close(pending.fileFd);
        ::close(pending.fd);
        entries.erase(pending.fd);
    }

    int idleMs;
    std::map<int, std::unique_ptr<Pending>> entries;
};

struct ConnectionThread
{
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
} // namespace

struct Server::Impl
{
    struct Connection
    {
        Impl* owner = nullptr;
        int fd = -1;
        GSource* source = nullptr;
        GSource* timer = nullptr;
        GSource* headTimer = nullptr;
        uint64_t acceptOrder = 0;
        // Monotonic microseconds of the connect.
        gint64 acceptedAt = 0;
        // The bytes received, each weighed down by its age (half-life about a third of a second), as of
        // `recentAt`.
        double recentBytes = 0;
        gint64 recentAt = 0;
        RequestParser parser;
        std::string peerAddress;
        int32_t peerPort = -1;
        bool streamingLookupDone = false;
    };

    explicit Impl(const Options& options)
        : options(options), dispatcher(makeDispatcher(options)),
          outbox(std::make_shared<Outbox>(options.idleTimeoutMs))
    {
    }

    bool listen(int port, Handler handler, StreamingRouteFinder finder);
    void stop();
    void acceptConnections();
    void onReadable(int fd);
    void closeConnection(int fd);
    // Stops watching the connection and forgets it; the descriptor stays open for whoever answers.
    void detach(int fd);
    void answerNow(int fd, int32_t status, const std::string& text);
    void dispatchRequest(int fd, Request request);
    void startStreamingConnection(int fd, Request request, std::string initialBytes,
                                  StreamingHandler handler);
    void serveStreamingFd(int fd, const Request& request, std::string initialBytes,
                          const StreamingHandler& handler);
    void reapFinishedConnections();
    void closeStreamingConnections();

    static gboolean onListenReady(gint, GIOCondition, gpointer data)
    {
        static_cast<Impl*>(data)->acceptConnections();
        return G_SOURCE_CONTINUE;
    }

    static gboolean onConnectionReady(gint fd, GIOCondition, gpointer data)
    {
        static_cast<Impl*>(static_cast<Connection*>(data)->owner)->onReadable(fd);
        return G_SOURCE_CONTINUE;
    }

    static gboolean onConnectionIdle(gpointer data)
    {
        auto* connection = static_cast<Connection*>(data);
        connection->owner->closeConnection(connection->fd);
        return G_SOURCE_REMOVE;
    }

    static gboolean onAcceptPauseOver(gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        dropSource(impl->acceptPause);
        impl->listenSource = watchFd(impl->listenFd, G_IO_IN, onListenReady, impl);
        return G_SOURCE_REMOVE;
    }

    void pauseAccepting(int milliseconds);
    void resumeAccepting();
    // The connection to close to make room, or null while every connection is protected.
    Connection* evictionCandidate(gint64 now) const;
    // Milliseconds until a connection may lose its protection.
    int untilEvictable(gint64 now) const;
    // Out of descriptors with nobody to evict: takes the next client with the reserve descriptor, serves it
    // when its request came whole with the connect and closes it otherwise. False when there is no reserve.
    bool acceptWithReserve();
    int openReserve();
    // A connection record for an accepted descriptor, not yet watched.
    std::unique_ptr<Connection> makeConnection(int fd, gint64 now);

    Options options;
    std::unique_ptr<Dispatcher> dispatcher;
    bool dispatcherStopped = false;
    std::shared_ptr<Outbox> outbox;
    int listenFd = -1;
    GSource* listenSource = nullptr;
    GSource* acceptPause = nullptr;
    // Kept open so that a client can still be taken (and refused) when the process is out of descriptors.
    int reserveFd = -1;
    uint64_t acceptedCount = 0;
    Handler routeHandler;
    StreamingRouteFinder streamingRouteFinder;
    int32_t boundPort = -1;
    std::mutex mutex;
    std::set<int> streamingFds;
    std::vector<ConnectionThread> connectionThreads;
    std::map<int, std::unique_ptr<Connection>> connections;
};

bool Server::Impl::listen(int port, Handler handler, StreamingRouteFinder finder)
{
    if (listenFd >= 0)
        return false;
    // Writing to a connection the peer has closed must fail, not end the process.
    static std::once_flag ignoreSigpipe;
    std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    routeHandler = std::move(handler);
    streamingRouteFinder = std::move(finder);
    if (dispatcherStopped)
    {
        dispatcher = makeDispatcher(options);
        dispatcherStopped = false;
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(options.bindAddress == BindAddress::any ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
    {
        ::close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    listenFd = fd;
    if (reserveFd < 0)
        reserveFd = openReserve();
    listenSource = watchFd(fd, G_IO_IN, onListenReady, this);
    return true;
}

void Server::Impl::acceptConnections()
{
    if (reserveFd < 0)
        reserveFd = openReserve();
    const size_t cap = size_t(std::max(options.maxConnections, 1));
    for (;;)
    {
        const gint64 now = g_get_monotonic_time();
        // At the cap with every connection still protected, newcomers wait in the listen queue, where a
        // client's request arrives as well: nobody that is sending is closed to let someone else in.
        if (connections.size() >= cap && !evictionCandidate(now))
            return pauseAccepting(untilEvictable(now));
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return;
            // An idle connection gives its descriptor back; without one, the reserve takes the next client.
            if (Connection* idle = evictionCandidate(now))
            {
                closeConnection(idle->fd);
                continue;
            }
            if (acceptWithReserve())
                continue;
            return pauseAccepting(acceptPauseMs);
        }
        auto connection = makeConnection(fd, now);
        connection->source =
            watchFd(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onConnectionReady, connection.get());
        connection->timer = startTimer(options.idleTimeoutMs, onConnectionIdle, connection.get());
        connection->headTimer = startTimer(options.headTimeoutMs, onConnectionIdle, connection.get());
        if (auto old = connections.find(fd); old != connections.end())
            closeConnection(fd);
        connections[fd] = std::move(connection);
        // A client that sent its request with the connect is answered now and needs no room.
        onReadable(fd);
        if (connections.size() > cap)
            if (Connection* idle = evictionCandidate(now))
                closeConnection(idle->fd);
    }
}

std::unique_ptr<Server::Impl::Connection> Server::Impl::makeConnection(int fd, gint64 now)
{
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    connection->acceptOrder = ++acceptedCount;
    connection->acceptedAt = now;
    connection->recentAt = now;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET)
    {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        connection->peerAddress = text;
        connection->peerPort = ntohs(peer.sin_port);
    }
    return connection;
}

int Server::Impl::openReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool Server::Impl::acceptWithReserve()
{
    if (reserveFd < 0)
        return false;
    ::close(reserveFd);
    reserveFd = -1;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
    {
        reserveFd = openReserve();
        return false;
    }
    connections[fd] = makeConnection(fd, g_get_monotonic_time());
    onReadable(fd);
    if (connections.count(fd))
        closeConnection(fd);
    reserveFd = openReserve();
    return true;
}

void Server::Impl::pauseAccepting(int milliseconds)
{
    if (acceptPause)
        return;
    dropSource(listenSource);
    acceptPause = startTimer(milliseconds, onAcceptPauseOver, this);
}

void Server::Impl::resumeAccepting()
{
    if (!acceptPause || listenFd < 0)
        return;
    dropSource(acceptPause);
    listenSource = watchFd(listenFd, G_IO_IN, onListenReady, this);
}

// The one that has sent the least of late: the slowest pace, the longest connected among equals. One that
// is still fresh is never chosen, nor a steady sender while steady senders hold at most half the cap.
Server::Impl::Connection* Server::Impl::evictionCandidate(gint64 now) const
{
    const gint64 fresh = gint64(protectedMs) * 1000;
    Connection* chosen = nullptr;
    double chosenPace = 0;
    size_t considered = 0;
    for (const auto& [fd, connection] : connections)
    {
        if (now - connection->acceptedAt < fresh)
            continue;
        ++considered;
        const double pace = paceOf(connection->recentBytes, connection->recentAt, connection->acceptedAt, now);
        if (!chosen || pace < chosenPace || (pace == chosenPace && connection->acceptedAt < chosen->acceptedAt))
        {
            chosen = connection.get();
            chosenPace = pace;
        }
    }
    // The slowest sends steadily: so does every other one considered.
    const size_t steadyRoom = size_t(std::max(options.maxConnections, 1)) / 2;
    if (chosen && chosenPace >= steadyBytesPerSecond && considered <= steadyRoom)
        return nullptr;
    return chosen;
}

int Server::Impl::untilEvictable(gint64 now) const
{
    gint64 earliest = now + gint64(protectedMs) * 1000;
    for (const auto& [fd, connection] : connections)
    {
        const gint64 freshUntil = connection->acceptedAt + gint64(protectedMs) * 1000;
        // A steady sender may slow down at any time.
        earliest = std::min(earliest, freshUntil > now ? freshUntil : now + gint64(paceCheckMs) * 1000);
    }
    return int((std::max<gint64>(earliest - now, 0) + 999) / 1000);
}

void Server::Impl::onReadable(int fd)
{
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    Connection& connection = *found->second;
    char block[readBlockBytes];
    ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0)
        return closeConnection(fd);
    restartTimer(connection.timer, options.idleTimeoutMs);
    const gint64 now = g_get_monotonic_time();
    connection.recentBytes = connection.recentBytes * decay(connection.recentAt, now) + double(got);
    connection.recentAt = now;

    RequestParser& parser = connection.parser;
    RequestParser::Result result = parser.feed(block, size_t(got));
    if (result == RequestParser::Result::malformed)
        return closeConnection(fd);
    if ((!parser.isHeadComplete() && parser.bufferedBytes() > size_t(options.maxHeadBytes)) ||
        parser.headLength() > options.maxHeadBytes)
        return answerNow(fd, 431, "Request Header Fields Too Large");
    if (!parser.isHeadComplete())
        return;
    dropSource(connection.headTimer);

    if (!connection.streamingLookupDone)
    {
        connection.streamingLookupDone = true;
        if (auto handler = streamingRouteFinder ? streamingRouteFinder(parser.request()) : std::nullopt)
        {
            Request request = std::move(parser.request());
            request.body.clear();
            request.remoteAddress = connection.peerAddress;
            request.remotePort = connection.peerPort;
            std::string initialBytes = parser.takeBodyPrefix();
            detach(fd);
            return startStreamingConnection(fd, std::move(request), std::move(initialBytes),
                                            std::move(*handler));
        }
    }
    if (parser.contentLength() > options.maxBodyBytes)
        return answerNow(fd, 413, "Payload Too Large");
    if (result != RequestParser::Result::complete)
        return;
    Request request = std::move(parser.request());
    request.remoteAddress = connection.peerAddress;
    request.remotePort = connection.peerPort;
    detach(fd);
    dispatchRequest(fd, std::move(request));
}

void Server::Impl::closeConnection(int fd)
{
    detach(fd);
    ::close(fd);
}

void Server::Impl::detach(int fd)
{
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    dropSource(found->second->source);
    dropSource(found->second->timer);
    dropSource(found->second->headTimer);
    connections.erase(found);
    // Room came free: clients waiting in the listen queue need not wait for a timer.
    resumeAccepting();
}

void Server::Impl::answerNow(int fd, int32_t status, const std::string& text)
{
    detach(fd);
    Response response;
    response.status = status;
    response.setBody(text, "text/plain");
    outbox->send(fd, response);
}

void Server::Impl::dispatchRequest(int fd, Request request)
{
    DispatchTask task;
    task.request = std::move(request);
    task.handler = routeHandler;
    if (options.dispatchMode == DispatchMode::threadPool)
    {
        // Pool workers may block; the send time-out still bounds a client that does not read.
        task.respond = [fd, idleMs = options.idleTimeoutMs](const Response& response)
        {
            setBlocking(fd, idleMs);
            writeResponseToFd(fd, response);
            ::close(fd);
        };
    }
    else
    {
        task.respond = [fd, outbox = outbox](const Response& response) { outbox->send(fd, response); };
    }
    dispatcher->dispatch(std::move(task));
}

void Server::Impl::startStreamingConnection(int fd, Request request, std::string initialBytes,
                                            StreamingHandler handler)
{
    reapFinishedConnections();
    setBlocking(fd, options.idleTimeoutMs);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex);
    streamingFds.insert(fd);
    try
    {
        std::thread thread(
            [this, fd, request = std::move(request), initialBytes = std::move(initialBytes),
             handler = std::move(handler), done]() mutable
            {
                serveStreamingFd(fd, request, std::move(initialBytes), handler);
                done->exchange(true);
            });
        connectionThreads.push_back({std::move(thread), done});
    }
    catch (const std::system_error&)
    {
        streamingFds.erase(fd);
        ::close(fd);
    }
}

void Server::Impl::serveStreamingFd(int fd, const Request& request, std::string initialBytes,
                                    const StreamingHandler& handler)
{
    auto sendAll = [fd](std::string_view bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (result <= 0)
                return;
            sent += size_t(result);
        }
    };
    ConnectionStream stream;
    stream.initialBytes = std::move(initialBytes);
    stream.readMore = [fd]() -> std::string
    {
        std::string bytes(streamingReadBytes, '\0');
        ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    };
    stream.write = sendAll;
    Response response = runStreamingHandler(handler, request, std::move(stream));
    writeResponse(response, sendAll);
    std::lock_guard lock(mutex);
    streamingFds.erase(fd);
    ::close(fd);
}

void Server::Impl::reapFinishedConnections()
{
    std::vector<ConnectionThread> finished;
    {
        std::lock_guard lock(mutex);
        for (auto it = connectionThreads.begin(); it != connectionThreads.end();)
        {
            if (*it->done)
            {
                finished.push_back(std::move(*it));
                it = connectionThreads.erase(it);
            }
            else
                ++it;
        }
    }
    for (auto& entry : finished)
        entry.thread.join();
}

void Server::Impl::closeStreamingConnections()
{
    std::vector<ConnectionThread> taken;
    {
        std::lock_guard lock(mutex);
        for (int fd : streamingFds)
            ::shutdown(fd, SHUT_RDWR);
        taken = std::move(connectionThreads);
        connectionThreads.clear();
    }
    for (auto& entry : taken)
        entry.thread.join();
}

void Server::Impl::stop()
{
    dispatcher->stop();
    dispatcherStopped = options.dispatchMode == DispatchMode::threadPool;
    closeStreamingConnections();
    while (!connections.empty())
        closeConnection(connections.begin()->first);
    outbox->closeAll();
    dropSource(acceptPause);
    dropSource(listenSource);
    if (listenFd >= 0)
        ::close(listenFd);
    listenFd = -1;
    if (reserveFd >= 0)
        ::close(reserveFd);
    reserveFd = -1;
    boundPort = -1;
}

Server::Server() : Server(Options()) {}

Server::Server(Options options) : impl(std::make_unique<Impl>(options)) {}

Server::~Server()
{
    impl->stop();
}

bool Server::start(int port)
{
    return impl->listen(port, buildRouteHandler(), buildStreamingRouteFinder());
}

int Server::port() const
{
    return impl->boundPort;
}

void Server::stop()
{
    impl->stop();
}

} // namespace kesp::HTTP
