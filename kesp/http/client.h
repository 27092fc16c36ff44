// The HTTP client every subsystem talks to servers through: a synchronous request for worker threads, an
// asynchronous one whose answer arrives on the message thread, and the download primitive the file
// downloads are built on. Calls never throw: a failed exchange is a Response with `error` set, status 0.
#pragma once

#include "kesp/http/request.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kesp::HTTP
{

using ResponseCallback = std::function<void(const Response&)>;
using Performer = std::function<Response(const Request&)>;

// Applies a multipart body when the request has form fields or file parts, then performs it. Blocks; never
// call it on the message thread.
Response request(const Request& request);

// One data transfer, without multipart encoding. Blocks.
Response performRequest(const Request& request);

// One transfer whose body ends up in `destination`; `resumeOffset` is the size of the part already there.
// A 2xx answer that is not a continuation replaces the destination, a continuation is appended to it, any
// other answer leaves it alone. Blocks.
Response performDownload(const Request& request, const std::string& destination, int64_t resumeOffset);

// Runs `request` on a new worker thread; `callback` (not empty) gets the response on the message thread.
void asyncRequest(const Request& request, const ResponseCallback& callback);
void start(const Request& request, Performer performer, ResponseCallback callback);

// Certificate authorities (a PEM file) trusted in place of the system's; empty restores the system's.
// Tests use it to trust their own loopback server's certificate; verification itself is never turned off.
void setCertificateAuthorityFile(const std::string& pemPath);

// A "Content-Range" value; each number -1 when unknown.
struct ContentRange
{
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;
};

QUOR_RECORD(ContentRange, first, last, total)

enum class ResumeMode : int32_t
{
    restart = 0,
    append = 1,
    mismatch = 2,
};

ContentRange parseContentRange(const std::string& value);

// How an answer to a request for the bytes from `offset` on relates to the part already on disk.
ResumeMode classifyResume(int32_t status, const Headers& headers, int64_t offset);

// The failure texts callers and the download classifier match on; the platform's own failures are mapped
// onto these wordings in one table.
namespace Failure
{
inline constexpr const char* emptyUrl = "URL cannot be empty";
inline constexpr const char* invalidUtf8 = "URL contains invalid UTF-8 characters";
inline constexpr const char* malformedUrl = "Malformed URL format";
inline constexpr const char* unsupportedUrl = "unsupported URL";
inline constexpr const char* insecureUrl =
    "The resource could not be loaded because the App Transport Security "
    "policy requires the use of a secure connection.";
inline constexpr const char* connectTimedOut = "The request timed out";
inline constexpr const char* timedOut = "The request timed out.";
inline constexpr const char* cannotFindHost = "A server with the specified hostname could not be found.";
inline constexpr const char* cannotConnect = "Could not connect to the server.";
inline constexpr const char* connectionLost = "The network connection was lost.";
inline constexpr const char* sslError = "An SSL error has occurred.";
inline constexpr const char* tooManyRedirects = "too many HTTP redirects";
inline constexpr const char* cannotParseResponse = "cannot parse response";
inline constexpr const char* cannotDecode = "cannot decode raw data";
inline constexpr const char* noSpace = "No space left on device";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* openDestination = "Failed to open destination file";
inline constexpr const char* writeDestination = "Failed to write destination file";
inline constexpr const char* readChunk = "Failed to read chunk file";
} // namespace Failure

} // namespace kesp::HTTP
