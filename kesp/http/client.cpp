/*
 * Runs HTTP requests either on the calling thread or on a new worker thread, and interprets the
 * range headers that resumed downloads depend on. An asynchronous request is entered in a shared
 * registry before its worker starts. The worker runs the performer, turns a standard exception
 * into an error response and posts the result through Threads::callAsync. That posted step joins
 * the worker, runs the callback and only then removes the entry.
 */
#include "kesp/http/client.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kesp::HTTP
{

namespace
{
// A whole signed decimal number; -1 for an empty part, "*" or anything that is not a number.
int64_t readRangeNumber(std::string_view text)
{
    std::string part = Strings::trim(text);
    if (part.empty() || part == "*")
        return -1;
    // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(part.c_str(), &end, 10);
    // The end check rejects trailing text: "12x" stops at the x and gives -1, not 12.
    if (errno != 0 || end != part.c_str() + part.size())
        return -1;
    return value;
}
// One asynchronous request; kept alive by the registry until its answer has been delivered.
struct InFlight
{
    DownloadProgress progress;
    ResponseCallback callback;
    std::mutex mutex;
    std::thread thread;

    ~InFlight()
    {
        // Destroying a joinable std::thread terminates the process.
        if (thread.joinable())
            thread.detach();
    }
};

struct Registry
{
    std::mutex mutex;
    std::vector<std::shared_ptr<InFlight>> entries;
};

// Never destroyed: worker threads may still reach it while the process exits.
Registry& registry()
{
    static auto* instance = new Registry();
    return *instance;
}
} // namespace

void asyncRequest(const Request& request, const ResponseCallback& callback)
{
    start(
        request, [](const Request& r) { return HTTP::request(r); }, callback);
}

void start(const Request& request, Performer performer, ResponseCallback callback)
{
    auto entry = std::make_shared<InFlight>();
    entry->callback = std::move(callback);
    {
        std::lock_guard lock(registry().mutex);
        registry().entries.push_back(entry);
    }
    std::lock_guard lock(entry->mutex);
    entry->thread = std::thread(
        [request = Request(request), performer = std::move(performer), entry]() mutable
        {
            Response response;
            try
            {
                // Replaces any progress pointer the caller set; the captured entry keeps the
                // target alive while the performer runs.
                request.progress = &entry->progress;
                response = performer(request);
            }
            catch (const std::exception& e)
            {
                response = Response();
                response.error = e.what();
            }
            Threads::callAsync(
                [entry, response = std::move(response)]
                {
                    {
                        // Taking the lock waits until the starter has stored the thread.
                        std::lock_guard lock(entry->mutex);
                        if (entry->thread.joinable())
                            entry->thread.join();
                    }
                    // Called with neither mutex held, so the callback may itself start another
                    // request, which locks the registry.
                    entry->callback(response);
                    std::lock_guard lock(registry().mutex);
                    auto& entries = registry().entries;
                    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
                });
        });
}

Response request(const Request& original)
{
    if (original.formFields.empty() && original.fileParts.empty())
        return performRequest(original);
    // The multipart body is built on a copy because the caller's request is const; a failure there
    // returns before anything is sent.
    Request copy = original;
    if (std::string failure = applyMultipartBody(copy); !failure.empty())
    {
        Response response;
        response.error = failure;
        return response;
    }
    return performRequest(copy);
}

ContentRange parseContentRange(const std::string& value)
{
    ContentRange range;
    std::string trimmed = Strings::trim(value);
    if (trimmed.rfind("bytes ", 0) != 0)
        return range;
    std::string rest = Strings::trim(std::string_view(trimmed).substr(6));
    std::string_view text = rest;
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return range;
    range.total = readRangeNumber(text.substr(slash + 1));
    std::string_view span = text.substr(0, slash);
    size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return range;
    range.first = readRangeNumber(span.substr(0, dash));
    range.last = readRangeNumber(span.substr(dash + 1));
    return range;
}

ResumeMode classifyResume(int32_t status, const Headers& headers, int64_t offset)
{
    if (offset < 1)
        return ResumeMode::restart;
    if (status != 206)
        return (status >= 200 && status <= 299) ? ResumeMode::restart : ResumeMode::mismatch;
    // The offset is at least 1 here, so an unreadable range (-1) cannot match. With offset 500,
    // "bytes 500-999/1000" appends, while "bytes 0-999/1000" is a mismatch.
    return parseContentRange(findHeader(headers, "Content-Range")).first == offset ? ResumeMode::append
                                                                                   : ResumeMode::mismatch;
}

} // namespace kesp::HTTP
