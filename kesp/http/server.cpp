/*
 * Turns registered routes into callable lookups, runs request tasks on an event loop or a pool of
 * threads, and writes responses as HTTP/1.1 text. Routes sit in an exact and a prefix table, with
 * a separate pair for streaming handlers; the build methods copy these tables, so a route added
 * afterwards is not seen by a lookup already built. A DispatchTask passes its request to the
 * handler and the result to its respond callback. Responses leave through writeResponse, which
 * sends an in-memory body in one call and a file in blocks.
 */
#include "kesp/http/server.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesp::HTTP
{

namespace
{
constexpr size_t fileBlockBytes = 65536;

std::string routeKey(const std::string& method, const std::string& path)
{
    return method + " " + path;
}

template <typename Table, typename Value>
void addToTables(Table& exact, Table& prefix, const std::string& method, const std::string& path,
                 Value handler)
{
    if (path.size() > 1 && path.compare(path.size() - 2, 2, "/*") == 0)
        prefix[routeKey(method, path.substr(0, path.size() - 1))] = std::move(handler);
    else
        exact[routeKey(method, path)] = std::move(handler);
}

// The exact route, else the longest prefix route strictly shorter than the key.
template <typename Table>
const typename Table::mapped_type* findRoute(const Table& exact, const Table& prefix, const Request& request)
{
    // The query is removed first, so /callback?code=1 looks up "GET /callback". The method is part
    // of the key and is compared with its case.
    std::string key = routeKey(request.method, stripQuery(request.url));
    if (auto found = exact.find(key); found != exact.end())
        return &found->second;
    const typename Table::mapped_type* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [candidate, handler] : prefix)
    {
        if (candidate.size() < key.size() && key.compare(0, candidate.size(), candidate) == 0 &&
            (!best || candidate.size() > bestLength))
        {
            best = &handler;
            bestLength = candidate.size();
        }
    }
    // Points into the table, so it is valid only while that table exists and is not changed; null
    // means no route.
    return best;
}

// Statuses without an entry, 405 and the default 0 among them, get OK.
const char* reasonPhrase(int32_t status)
{
    switch (status)
    {
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "OK";
    }
}

void sendAll(int fd, std::string_view bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, a peer that
        // has closed the connection would raise SIGPIPE, which ends the process by default.
        ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0)
            return;
        sent += size_t(result);
    }
}

class EventLoopDispatcher : public Dispatcher
{
public:
    void dispatch(DispatchTask task) override
    {
        // The posted lambda holds only a shared pointer, so copying it does not copy the request,
        // and the task lives until the last copy is gone.
        auto shared = std::make_shared<DispatchTask>(std::move(task));
        Threads::MessageLoop::post([shared] { shared->run(); });
    }

    void stop() override {}
};

class ThreadPoolDispatcher : public Dispatcher
{
public:
    explicit ThreadPoolDispatcher(int32_t count)
    {
        // At least one worker is started, since with none the queue would never be served. The
        // threads start in the constructor body, after all members below are initialised.
        for (int32_t i = 0; i < std::max(count, 1); ++i)
            workers.emplace_back([this] { work(); });
    }

    ~ThreadPoolDispatcher() override { stop(); }

    void dispatch(DispatchTask task) override
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            queue.push_back(std::move(task));
        }
        wake.notify_one();
    }

    // Finishes the queued tasks, then joins the workers. It must be called from outside the pool,
    // because a thread cannot join itself.
    void stop() override
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            stopping = true;
        }
        // The lock is already released here: the workers need it to empty the queue and exit, so
        // joining while holding it would deadlock.
        wake.notify_all();
        for (auto& worker : workers)
            worker.join();
        workers.clear();
    }

private:
    void work()
    {
        for (;;)
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return !queue.empty() || stopping; });
            // The wait ends with an empty queue only when stopping is set. Testing the queue and
            // not the flag is what lets waiting tasks run before shutdown.
            if (queue.empty())
                return;
            DispatchTask task = std::move(queue.front());
            queue.pop_front();
            // Running the task unlocked lets other workers take tasks meanwhile and lets a handler
            // call dispatch() without deadlocking.
            lock.unlock();
            task.run();
        }
    }

    // Guards queue and stopping. The workers vector is touched only by the constructor and stop().
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DispatchTask> queue;
    std::vector<std::thread> workers;
    bool stopping = false;
};
} // namespace

// Adding the same method and path again replaces the earlier handler.
void Server::addRoute(const std::string& method, const std::string& path, Handler handler)
{
    addToTables(routes, prefixRoutes, method, path, std::move(handler));
}

void Server::addGetRoute(const std::string& path, Handler handler)
{
    addRoute("GET", path, std::move(handler));
}

void Server::addStreamingRoute(const std::string& method, const std::string& path, StreamingHandler handler)
{
    addToTables(streamingRoutes, streamingPrefixRoutes, method, path, std::move(handler));
}

Server::Handler Server::buildRouteHandler() const
{
    // Exceptions are turned into responses here: an Error supplies its own, and other standard
    // exceptions become a 500 with their text.
    return [exact = routes, prefix = prefixRoutes](const Request& request) -> Response
    {
        try
        {
            if (const Handler* handler = findRoute(exact, prefix, request))
                return (*handler)(request);
            Response notFound;
            notFound.status = 404;
            notFound.setBody("Not Found", "text/plain");
            return notFound;
        }
        catch (const Error& error)
        {
            return error.response;
        }
        catch (const std::exception& e)
        {
            return internalErrorResponse(e.what());
        }
    };
}

Server::StreamingRouteFinder Server::buildStreamingRouteFinder() const
{
    return [exact = streamingRoutes,
            prefix = streamingPrefixRoutes](const Request& request) -> std::optional<StreamingHandler>
    {
        if (const StreamingHandler* handler = findRoute(exact, prefix, request))
            return *handler;
        return std::nullopt;
    };
}

void DispatchTask::run()
{
    // A task without a handler answers with a default Response, whose status 0 is written as 200.
    Response response = handler ? handler(request) : Response();
    if (respond)
        respond(response);
}

std::unique_ptr<Dispatcher> makeDispatcher(const Server::Options& options)
{
    if (options.dispatchMode == Server::DispatchMode::threadPool)
        return std::make_unique<ThreadPoolDispatcher>(options.threadCount);
    return std::make_unique<EventLoopDispatcher>();
}

std::string formatResponse(const Response& response)
{
    int32_t status = response.status == 0 ? 200 : response.status;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers)
    {
        text += name + ": " + value + "\r\n";
        // The comparison ignores case so that a handler's content-length does not lead to a second
        // length header.
        hasLength = hasLength || Strings::equalsIgnoreCase(name, "Content-Length");
    }
    if (!hasLength)
        text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += response.body;
    return text;
}

void writeResponse(const Response& response, const std::function<void(std::string_view)>& write)
{
    if (response.bodyFile.empty())
    {
        write(formatResponse(response));
        return;
    }
    int fd = ::open(response.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info
    {
    };
    Response head = response;
    head.body.clear();
    // The length has to be set here, because formatResponse would otherwise count the cleared body
    // and announce 0. If the file cannot be opened or measured, 0 is announced.
    head.headers["Content-Length"] = std::to_string(fd >= 0 && ::fstat(fd, &info) == 0 ? info.st_size : 0);
    write(formatResponse(head));
    if (fd < 0)
        return;
    std::string block(fileBlockBytes, '\0');
    for (off_t offset = 0;;)
    {
        // Reads at an explicit offset until nothing is left. A file of 200000 bytes gives three
        // blocks of 65536 and one of 3392, and the fifth read returns 0 and ends the loop.
        ssize_t got = ::pread(fd, block.data(), block.size(), offset);
        if (got <= 0)
            break;
        write(std::string_view(block.data(), size_t(got)));
        offset += got;
    }
    ::close(fd);
}

void writeResponseToFd(int fd, const Response& response)
{
    writeResponse(response, [fd](std::string_view bytes) { sendAll(fd, bytes); });
}

Response internalErrorResponse(const std::string& text)
{
    Response response;
    response.status = 500;
    response.setBody(text, "text/plain");
    return response;
}

} // namespace kesp::HTTP
