#include "kesp/http/download.h"

#include "kesp/core/strings.h"
#include "kesp/http/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kesp::HTTP
{

namespace
{
constexpr int64_t minimumParallelBytes = 1048576;
constexpr int32_t maximumRanges = 8;
constexpr auto progressInterval = std::chrono::milliseconds(25);
// The caller's cancel reaches the chunks faster than the progress sums are published.
constexpr auto cancelInterval = std::chrono::milliseconds(5);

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

std::string appendPart(const std::string& partPath, int out)
{
    int in = ::open(partPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Failure::readChunk;
    std::string failure;
    for (;;)
    {
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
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

// The first part becomes the destination and the others are appended to it, so only the bytes after the
// first range are copied.
std::string joinParts(const std::vector<RangeChunk>& chunks, const std::string& destination)
{
    if (::rename(chunks.front().partPath.c_str(), destination.c_str()) != 0)
        return Failure::openDestination;
    // Not O_APPEND: the kernel's copy refuses descriptors opened for appending.
    int out = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0 || ::lseek(out, 0, SEEK_END) < 0)
    {
        if (out >= 0)
            ::close(out);
        return Failure::openDestination;
    }
    std::string failure;
    for (size_t i = 1; i < chunks.size() && failure.empty(); ++i)
        failure = appendPart(chunks[i].partPath, out);
    if (::close(out) != 0 && failure.empty())
        failure = Failure::writeDestination;
    return failure;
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
        ::unlink(path.c_str());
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
    probe.progress = nullptr;
    probe.headers.erase("Range");
    requireIdentityEncoding(probe);
    Response head = performRequest(probe);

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
    std::vector<RangeChunk> chunks(static_cast<size_t>(count));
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

    std::mutex failureMutex;
    std::string failure;
    std::vector<std::thread> threads;
    for (auto& chunk : chunks)
    {
        threads.emplace_back(
            [&request, &chunk, &failureMutex, &failure, total]
            {
                Request part = request;
                part.parallelism = 1;
                part.resumeDownload = false;
                part.method = "GET";
                part.progress = &chunk.progress;
                int64_t length = chunk.last - chunk.first + 1;
                part.maxResponseBytes = (request.maxResponseBytes > 0 && request.maxResponseBytes < length)
                                            ? request.maxResponseBytes
                                            : length;
                part.headers["Range"] =
                    "bytes=" + std::to_string(chunk.first) + "-" + std::to_string(chunk.last);
                requireIdentityEncoding(part);
                Response response = downloadStream(part, chunk.partPath);
                std::string text = judgeChunk(response, chunk, total, part.maxResponseBytes);
                if (!text.empty())
                {
                    std::lock_guard lock(failureMutex);
                    if (failure.empty())
                        failure = text;
                }
            });
    }

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stop = false;
    auto sumDownloaded = [&chunks]
    {
        int64_t sum = 0;
        for (const auto& chunk : chunks)
            sum += chunk.progress.downloaded;
        return sum;
    };
    std::thread progressThread(
        [&]
        {
            std::unique_lock lock(stopMutex);
            auto nextPublish = std::chrono::steady_clock::now() + progressInterval;
            while (!stopSignal.wait_for(lock, cancelInterval, [&] { return stop; }))
            {
                if (!request.progress)
                    continue;
                if (request.progress->cancel)
                    for (auto& chunk : chunks)
                        chunk.progress.cancel = true;
                if (std::chrono::steady_clock::now() >= nextPublish)
                {
                    request.progress->downloaded = sumDownloaded();
                    nextPublish += progressInterval;
                }
            }
        });

    for (auto& thread : threads)
        thread.join();
    {
        std::lock_guard lock(stopMutex);
        stop = true;
    }
    stopSignal.notify_all();
    progressThread.join();
    if (request.progress)
        request.progress->downloaded = sumDownloaded();

    {
        std::lock_guard lock(failureMutex);
        if (failure.empty() && request.progress && request.progress->cancel)
            failure = Failure::cancelled;
    }
    if (failure.empty())
        failure = joinParts(chunks, destination);
    removeFiles(partPaths);
    if (!failure.empty())
        return failed(failure);

    Response response;
    response.status = 200;
    response.headers = head.headers;
    return response;
}

} // namespace kesp::HTTP
