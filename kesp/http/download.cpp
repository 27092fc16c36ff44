#include "kesp/http/download.h"

#include "kesp/core/strings.h"
#include "kesp/http/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kesp::HTTP
{

namespace
{
constexpr int64_t minimumParallelBytes = 1048576;
constexpr int32_t maximumRanges = 8;
constexpr auto progressInterval = std::chrono::milliseconds(25);
// The caller's cancel reaches the chunks faster than the progress sums are published.
constexpr auto cancelInterval = std::chrono::milliseconds(2);
// Joining copies this much between looks at the cancel flag.
constexpr size_t joinSliceBytes = 16 << 20;

void markFinished(const Request& request)
{
    if (request.progress)
        request.progress->finished = true;
}

Response failed(std::string text)
{
    Response response;
    response.error = std::move(text);
    return response;
}

Response resumeStream(const Request& request, const std::string& destination, int64_t offset)
{
    Request ranged = request;
    ranged.headers["Range"] = "bytes=" + std::to_string(offset) + "-";
    requireIdentityEncoding(ranged);
    Response response = performDownload(ranged, destination, offset);
    if (!response.error.empty())
        return response;

    switch (classifyResume(response.status, response.headers, offset))
    {
    case ResumeMode::restart:
        return response;
    case ResumeMode::append:
    {
        ContentRange range = parseContentRange(findHeader(response.headers, "Content-Range"));
        if (range.total == -1 || range.total == fileSizeOrZero(destination))
        {
            response.status = 200;
            return response;
        }
        response.status = 0;
        response.error = "The server sent bytes " + std::to_string(range.first) + "-" +
                         std::to_string(range.last) + " of " + std::to_string(range.total) +
                         "; the download is incomplete";
        return response;
    }
    case ResumeMode::mismatch:
        break;
    }

    ContentRange range = parseContentRange(findHeader(response.headers, "Content-Range"));
    if (response.status == 416 && range.total == offset)
    {
        // The file on disk was already complete.
        if (request.progress)
        {
            request.progress->downloaded = offset;
            request.progress->total = offset;
        }
        response.status = 200;
        response.body.clear();
        return response;
    }
    if (response.status != 206 && response.status != 416)
        return response;
    // The part on disk does not belong to what the server has now: start over.
    if (request.progress)
    {
        request.progress->downloaded = 0;
        request.progress->total = -1;
    }
    return performDownload(request, destination, 0);
}

// The failure of one chunk, or empty when its part file holds exactly its range.
std::string judgeChunk(const Response& response, const RangeChunk& chunk, int64_t total, int64_t cap)
{
    const std::string capText = "The response exceeded " + std::to_string(cap) + " bytes";
    const int64_t length = chunk.last - chunk.first + 1;
    // A server that sends more than the range asked for (typically the whole file) is caught by the cap.
    if (!response.error.empty())
        return (cap == length && response.error == capText) ? std::string(Failure::connectionLost)
                                                            : response.error;
    ContentRange range = parseContentRange(findHeader(response.headers, "Content-Range"));
    bool exact = response.status == 206 && range.first == chunk.first && range.last == chunk.last &&
                 (range.total == -1 || range.total == total) && fileSizeOrZero(chunk.partPath) == length;
    return exact ? std::string() : std::string(Failure::connectionLost);
}

bool cancelRequested(const Request& request)
{
    return request.progress && request.progress->cancel;
}

std::string appendPart(const Request& request, const std::string& partPath, int out)
{
    int in = ::open(partPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Failure::readChunk;
    std::string failure;
    for (;;)
    {
        if (cancelRequested(request))
        {
            failure = Failure::cancelled;
            break;
        }
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, joinSliceBytes, 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            failure = (errno == ENOSPC || errno == EDQUOT) ? Failure::noSpace : Failure::writeDestination;
        if (copied <= 0)
            break;
    }
    ::close(in);
    return failure;
}

// The parts are joined into a temporary beside the destination, which replaces the destination only when
// whole: a full disk or a cancel keeps the previous file. The first part becomes the temporary, so only the
// bytes after the first range are copied.
std::string joinParts(const Request& request, const std::vector<RangeChunk>& chunks,
                      const std::string& destination)
{
    std::string joined = destination + ".kesp-join-XXXXXX";
    int out = ::mkostemp(joined.data(), O_CLOEXEC);
    if (out < 0)
        return Failure::openDestination;
    ::close(out);
    if (::rename(chunks.front().partPath.c_str(), joined.c_str()) != 0)
    {
        ::unlink(joined.c_str());
        return Failure::openDestination;
    }
    // Not O_APPEND: the kernel's copy refuses descriptors opened for appending.
    out = ::open(joined.c_str(), O_WRONLY | O_CLOEXEC);
    std::string failure;
    if (out < 0 || ::lseek(out, 0, SEEK_END) < 0)
        failure = Failure::openDestination;
    for (size_t i = 1; i < chunks.size() && failure.empty(); ++i)
        failure = appendPart(request, chunks[i].partPath, out);
    if (failure.empty() && cancelRequested(request))
        failure = Failure::cancelled;
    if (failure.empty() && ::rename(joined.c_str(), destination.c_str()) != 0)
        failure = Failure::writeDestination;
    if (failure.empty())
    {
        if (::close(out) != 0)
            failure = Failure::writeDestination;
        return failure;
    }
    discardFile(joined, out);
    return failure;
}

// Closes descriptors of unlinked files on one long-lived thread: the last close of a large file frees its
// blocks, which can take a large part of a second.
class Discarder
{
public:
    static Discarder& instance()
    {
        // Never destroyed: the thread may still be closing while the process exits.
        static auto* discarder = new Discarder();
        return *discarder;
    }

    void close(int fd)
    {
        {
            std::lock_guard lock(mutex);
            if (queue.size() < maximumQueued && ensureThread())
            {
                queue.push_back(fd);
                wake.notify_one();
                return;
            }
        }
        ::close(fd);
    }

private:
    static constexpr size_t maximumQueued = 256;

    bool ensureThread()
    {
        if (started)
            return true;
        try
        {
            std::thread([this] { run(); }).detach();
            started = true;
        }
        catch (...)
        {
        }
        return started;
    }

    void run() noexcept
    {
        for (;;)
        {
            int fd = -1;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !queue.empty(); });
                fd = queue.front();
                queue.pop_front();
            }
            ::close(fd);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> queue;
    bool started = false;
};

// What a parallel download shares with its range threads. The threads own it with the call, so a call that
// returns once every range has stopped writing never waits for the threads themselves to end.
struct RangeRun
{
    explicit RangeRun(size_t count) : chunks(count) {}

    std::vector<RangeChunk> chunks;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex: the first failure of a range, and the ranges whose transfer has not returned.
    std::string failure;
    size_t writing = 0;
};

int64_t sumDownloaded(const std::vector<RangeChunk>& chunks)
{
    int64_t sum = 0;
    for (const auto& chunk : chunks)
        sum += chunk.progress.downloaded;
    return sum;
}

void fetchRange(Request part, const std::shared_ptr<RangeRun>& run, size_t index, int64_t total) noexcept
{
    RangeChunk& chunk = run->chunks[index];
    std::string text;
    try
    {
        Response response = downloadStream(part, chunk.partPath);
        text = judgeChunk(response, chunk, total, part.maxResponseBytes);
    }
    catch (const std::exception& error)
    {
        text = error.what();
    }
    catch (...)
    {
        text = "The range transfer failed";
    }
    std::lock_guard lock(run->mutex);
    if (run->failure.empty() && !text.empty())
        run->failure = text;
    run->writing -= 1;
    run->changed.notify_all();
}

// Starts one thread per range. When one cannot start, the ranges already started are cancelled and the
// system's text is returned.
std::string startRanges(const Request& request, const std::shared_ptr<RangeRun>& run, int64_t total)
{
    for (size_t i = 0; i < run->chunks.size(); ++i)
    {
        RangeChunk& chunk = run->chunks[i];
        Request part = request;
        part.parallelism = 1;
        part.resumeDownload = false;
        part.method = "GET";
        part.progress = &chunk.progress;
        const int64_t length = chunk.last - chunk.first + 1;
        part.maxResponseBytes = (request.maxResponseBytes > 0 && request.maxResponseBytes < length)
                                    ? request.maxResponseBytes
                                    : length;
        part.headers["Range"] = "bytes=" + std::to_string(chunk.first) + "-" + std::to_string(chunk.last);
        requireIdentityEncoding(part);
        {
            std::lock_guard lock(run->mutex);
            run->writing += 1;
        }
        try
        {
            std::thread([part = std::move(part), run, i, total]() mutable
                        { fetchRange(std::move(part), run, i, total); })
                .detach();
        }
        catch (const std::system_error& error)
        {
            std::lock_guard lock(run->mutex);
            run->writing -= 1;
            for (auto& started : run->chunks)
                started.progress.cancel = true;
            return error.code().message();
        }
    }
    return {};
}

// Stops every range from writing: once a range's gate is taken after its cancel flag was set, it writes
// nothing more, so the file it was writing can go at once. The range threads end in their own time; a busy
// machine that is slow to run them does not hold the caller.
void stopRanges(RangeRun& run)
{
    for (auto& chunk : run.chunks)
        chunk.progress.cancel = true;
    for (auto& chunk : run.chunks)
    {
        std::lock_guard gate(chunk.progress.gate);
        if (!chunk.progress.file.empty())
            discardFile(std::exchange(chunk.progress.file, {}), -1);
    }
}

// Until every range has stopped writing: passes the caller's cancel on to the ranges and publishes the sum
// of their progress.
void waitForRanges(const Request& request, RangeRun& run)
{
    std::unique_lock lock(run.mutex);
    auto nextPublish = std::chrono::steady_clock::now() + progressInterval;
    while (!run.changed.wait_for(lock, cancelInterval, [&] { return run.writing == 0; }))
    {
        if (!request.progress)
            continue;
        if (request.progress->cancel)
        {
            // A range thread may take the run's lock on its way out; the gates are taken without it.
            lock.unlock();
            stopRanges(run);
            return;
        }
        if (std::chrono::steady_clock::now() >= nextPublish)
        {
            request.progress->downloaded = sumDownloaded(run.chunks);
            nextPublish += progressInterval;
        }
    }
}

} // namespace

void requireIdentityEncoding(Request& request)
{
    if (!hasHeader(request.headers, "Accept-Encoding"))
        request.headers["Accept-Encoding"] = "identity";
}

int64_t fileSizeOrZero(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return int64_t(info.st_size);
}

void removeFiles(const std::vector<std::string>& paths)
{
    for (const auto& path : paths)
        discardFile(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

void discardFile(const std::string& path, int fd)
{
    // With a descriptor still open, removing the name is quick; the blocks go with the last close.
    ::unlink(path.c_str());
    if (fd >= 0)
        Discarder::instance().close(fd);
}

Response downloadToFile(const Request& request, const std::string& destination)
{
    if (request.parallelism < 2)
        return downloadStream(request, destination);
    if (request.resumeDownload && !hasHeader(request.headers, "Range") && fileSizeOrZero(destination) > 0)
        return downloadStream(request, destination);
    Response response = downloadRanges(request, destination);
    markFinished(request);
    return response;
}

Response downloadStream(const Request& request, const std::string& destination)
{
    int64_t offset = fileSizeOrZero(destination);
    Response response;
    if (request.resumeDownload && !hasHeader(request.headers, "Range") && offset > 0)
        response = resumeStream(request, destination, offset);
    else
        response = performDownload(request, destination, 0);
    markFinished(request);
    return response;
}

Response downloadRanges(const Request& request, const std::string& destination)
{
    Request probe = request;
    probe.method = "HEAD";
    probe.parallelism = 1;
    // A data request only reads the record's cancel flag, so the probe can be cancelled like the rest.
    probe.progress = request.progress;
    probe.headers.erase("Range");
    requireIdentityEncoding(probe);
    Response head = performRequest(probe);
    if (cancelRequested(request))
        return failed(Failure::cancelled);
    // The probe and the transfer share one idle budget: a server that let the probe stall would only make
    // the transfer wait a whole idle time again.
    if (head.error == Failure::timedOut)
    {
        markFinished(request);
        return head;
    }

    int64_t total = -1;
    std::string acceptRanges = Strings::toLowerCase(findHeader(head.headers, "Accept-Ranges"));
    if (head.error.empty() && head.status >= 200 && head.status <= 299 &&
        acceptRanges.find("bytes") != std::string::npos)
    {
        std::string length = findHeader(head.headers, "Content-Length");
        char* end = nullptr;
        long long value = std::strtoll(length.c_str(), &end, 10);
        total = end == length.c_str() ? -1 : value;
    }
    if (request.parallelism <= 1 || total < minimumParallelBytes)
        return downloadStream(request, destination);

    const int32_t count = std::min(request.parallelism, maximumRanges);
    const int64_t size = total / count;
    auto run = std::make_shared<RangeRun>(size_t(count));
    std::vector<RangeChunk>& chunks = run->chunks;
    std::vector<std::string> partPaths;
    for (int32_t i = 0; i < count; ++i)
    {
        chunks[size_t(i)].first = i * size;
        chunks[size_t(i)].last = (i == count - 1) ? total - 1 : (i + 1) * size - 1;
        chunks[size_t(i)].partPath = destination + ".part" + std::to_string(i);
        partPaths.push_back(chunks[size_t(i)].partPath);
    }
    if (request.progress)
        request.progress->total = total;

    std::string failure = startRanges(request, run, total);
    waitForRanges(request, *run);
    if (request.progress)
        request.progress->downloaded = sumDownloaded(chunks);
    {
        std::lock_guard lock(run->mutex);
        if (failure.empty())
            failure = run->failure;
    }
    if (failure.empty() && request.progress && request.progress->cancel)
        failure = Failure::cancelled;
    if (failure.empty())
        failure = joinParts(request, chunks, destination);
    removeFiles(partPaths);
    if (!failure.empty())
        return failed(failure);

    Response response;
    response.status = 200;
    response.headers = head.headers;
    return response;
}

} // namespace kesp::HTTP
