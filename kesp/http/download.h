// Downloads the body of a request into a file: one stream that can continue a partial file, or several
// byte ranges fetched at once and joined. The packager's download with retries is the caller; progress and
// cancellation travel through the request's DownloadProgress record.
#pragma once

#include "kesp/http/request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kesp::HTTP
{

// One byte range of a parallel download, inclusive at both ends, fetched into its own part file.
struct RangeChunk
{
    int64_t first = 0;
    int64_t last = -1;
    std::string partPath;
    DownloadProgress progress;
};

// Blocks the calling thread. Success is an empty `error`; an HTTP error status is not a failure here, so
// the caller must check `status` before using the file.
Response downloadToFile(const Request& request, const std::string& destination);
Response downloadStream(const Request& request, const std::string& destination);
Response downloadRanges(const Request& request, const std::string& destination);

// Asks for the stored bytes (unless the request chose an encoding) so that offsets and ranges are exact.
void requireIdentityEncoding(Request& request);
int64_t fileSizeOrZero(const std::string& path);
// Each name is gone when this returns; the space of large files is freed on a background thread, so that a
// cancelled transfer returns without waiting for the file system. Failures are ignored.
void removeFiles(const std::vector<std::string>& paths);
// The same for a file whose open descriptor the caller hands over (it is closed; -1 when there is none).
void discardFile(const std::string& path, int fd);

} // namespace kesp::HTTP
