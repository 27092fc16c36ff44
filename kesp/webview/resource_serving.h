// Serving the web view's private schemes from memory: the reply records that providers return, the
// provider over a file lookup (the embedded web bundle), MIME types by extension and the byte-range
// replies of streamed resources. The web view registers one scheme handler per provider.
//
//   options.resourceProviders["app"] = makeResourceProviderFromFiles(lookup, "index.html");
//   mimeTypeForPath("assets/app.css");                    // "text/css; charset=utf-8"
//   makeRangeReply("bytes=0-1", tenBytes).status;         // 206
#pragma once

#include "zu/span.h"
#include "zu/vector.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kesp::Graphics
{

// The complete reply for one URL.
struct ResourceResponse
{
    std::string mimeType;
    Zu::Vector<uint8_t> body;
    int status = 200;
};

// Called on the message thread with the request's absolute URL; no value means "not found".
using ResourceProvider = std::function<std::optional<ResourceResponse>(std::string_view url)>;

// The head of a reply whose body is read piecewise.
struct StreamingResourceResponse
{
    std::string mimeType;
    uint64_t totalSize = 0;
    // Called on a worker thread, one call at a time per request: copies bytes from offset into the
    // destination and returns how many. Fewer than the whole announced length (a 0 or a negative count
    // before the end) fails the request, so a short body never looks complete.
    std::function<int(uint64_t offset, Zu::Span<uint8_t> destination)> read;
    int status = 200;
};

using StreamingResourceProvider = std::function<std::optional<StreamingResourceResponse>(std::string_view url)>;

struct RangeReply
{
    int status = 200;
    Zu::Vector<std::pair<std::string, std::string>> headers;
    uint64_t start = 0;
    uint64_t length = 0;
    bool hasBody = false;
};

// Serves files(path) for the URL's path, the entry page for the empty path; no value when files is empty
// or has nothing for the path.
ResourceProvider makeResourceProviderFromFiles(std::function<std::optional<Zu::Span<const uint8_t>>(std::string_view path)> files,
                                               std::string entry);

// By the lower-cased path's suffix; "application/octet-stream" when none is known.
std::string mimeTypeForPath(std::string_view path);

// The reply for a streamed request: 200 with the whole body, 206 with one range of it, or 416. Range
// headers that are malformed, hold several ranges or another unit give the full reply; numbers too long
// for 64 bits saturate (a start is then past the end, an end clamps to the last byte).
RangeReply makeRangeReply(std::string_view rangeHeader, const StreamingResourceResponse& response);

namespace detail
{
// The file a URL of the private scheme names: the text after the authority's "/", without fragment and
// query, taken as it is (no decoding, no dot-segment folding); the entry for the empty path and for a URL
// without a path; empty for a URL without "://".
std::string pathForUrl(std::string_view url, std::string_view entry);
} // namespace detail

} // namespace kesp::Graphics
