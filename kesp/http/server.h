// A small HTTP/1.1 server on a loopback port: one request per connection, answered by the handler of the
// matching route and closed. The browser sign-in's callback is its user. Sockets are watched on the
// message thread; every operation of Server is called there.
#pragma once

#include "kesp/http/request.h"
#include "kesp/http/request_parser.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kesp::HTTP
{

class Server
{
public:
    using Handler = std::function<Response(const Request&)>;
    using StreamingHandler = HTTP::StreamingHandler;
    using StreamingRouteFinder = std::function<std::optional<StreamingHandler>(const Request&)>;

    enum class DispatchMode : int32_t
    {
        eventLoop = 0,
        threadPool = 1,
    };

    enum class BindAddress : int32_t
    {
        loopback = 0,
        any = 1,
    };

    struct Options
    {
        DispatchMode dispatchMode = DispatchMode::eventLoop;
        int32_t threadCount = 4;
        BindAddress bindAddress = BindAddress::loopback;
        // Longer heads are answered with 431, longer plain bodies with 413.
        int32_t maxHeadBytes = 64 * 1024;
        int32_t maxBodyBytes = 1024 * 1024;
        // A connection that neither sends nor accepts a byte for this long is closed.
        int32_t idleTimeoutMs = 10000;
        // The whole head must arrive within this time, however steadily its bytes trickle in.
        int32_t headTimeoutMs = 10000;
        // Connections still reading their request. At the cap, the one that has sent the least of late
        // is closed to make room, never one that connected within the last half second, nor one that
        // keeps sending its head at 64 bytes a second or more while such steady senders hold at most half
        // the cap; while every one is so kept, newcomers wait in the listen queue. A flood thus cannot lock
        // out a real client, nor cut one off before it sends or while it sends slowly but steadily; the
        // head deadline ends whoever never finishes.
        int32_t maxConnections = 128;
    };

    Server();
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A path ending in "/*" registers a prefix route ("/static/*" matches "/static/a", not "/static").
    void addRoute(const std::string& method, const std::string& path, Handler handler);
    void addGetRoute(const std::string& path, Handler handler);
    // Routes whose handler reads the body itself, on a thread of its own, through a RequestBodyReader.
    void addStreamingRoute(const std::string& method, const std::string& path, StreamingHandler handler);

    // Listens on the port (0: any free port) with a snapshot of the routes registered so far. False when
    // already listening or when the port cannot be bound.
    bool start(int port);
    // The bound port; -1 when not listening.
    int port() const;
    void stop();

    Handler buildRouteHandler() const;
    StreamingRouteFinder buildStreamingRouteFinder() const;

    struct Impl;

private:
    std::map<std::string, Handler> routes;
    std::map<std::string, Handler> prefixRoutes;
    std::map<std::string, StreamingHandler> streamingRoutes;
    std::map<std::string, StreamingHandler> streamingPrefixRoutes;
    std::unique_ptr<Impl> impl;
};

// One plain request on its way to its handler.
struct DispatchTask
{
    void run();

    Request request;
    Server::Handler handler;
    std::function<void(const Response&)> respond;
};

// Decides on which thread plain requests are handled and answered.
class Dispatcher
{
public:
    virtual ~Dispatcher() = default;
    virtual void dispatch(DispatchTask task) = 0;
    // Final: a stopped dispatcher drops what it is given.
    virtual void stop() = 0;
};

std::unique_ptr<Dispatcher> makeDispatcher(const Server::Options& options);

std::string formatResponse(const Response& response);
// Writes the response, its body file (if any) in blocks of 64 KiB.
void writeResponse(const Response& response, const std::function<void(std::string_view)>& write);
// Writes on a blocking descriptor; a peer that went away just cuts the response short.
void writeResponseToFd(int fd, const Response& response);
Response internalErrorResponse(const std::string& text);

} // namespace kesp::HTTP
