// The records every HTTP exchange is made of, on both sides of the wire: what the client sends and
// receives, what the loopback server parses and answers, and the progress record a download shares with
// its observer. Also the small text functions around them (header lookup, percent-coding, query strings).
#pragma once

#include "quor/reflector.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesp::HTTP
{

using Headers = std::map<std::string, std::string>;

// Shared between a running transfer (which writes the counts and `finished`) and its observer (which reads
// them and may set `cancel`). Not copyable: transfers only ever hold its address.
struct DownloadProgress
{
    std::atomic<int64_t> downloaded{0};
    std::atomic<int64_t> total{-1};
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    // Held by the transfer whenever it writes its file or moves it into place, and it looks at `cancel`
    // first: whoever set `cancel` and then takes the gate knows that nothing more is written, without
    // waiting for the transfer to end. `file` is the temporary being written (empty when none): the one
    // holding the gate may remove it, and then clears the name.
    std::mutex gate;
    std::string file;
};

struct FilePart
{
    std::string name;
    std::string path;
    std::string contentType = "application/octet-stream";
    std::string fileName;
    std::string data;
    bool inMemory = false;
};

struct Request
{
    Request() = default;
    explicit Request(std::string url);
    Request(std::string url, std::string body);

    // Appends a text field of a multipart/form-data body; the request becomes a POST.
    void addFormField(std::string name, std::string value);
    // Appends an in-memory file part of a multipart/form-data body; the request becomes a POST.
    void addFilePart(std::string name, std::string fileName, std::string data, std::string contentType);

    std::string url;
    std::string method = "GET";
    std::string body;
    std::string bodyFile;
    Headers headers;
    int64_t totalTimeoutMs = 0;
    int64_t connectTimeoutMs = 0;
    int64_t idleTimeoutMs = 0;
    bool followRedirects = true;
    int32_t maxRedirects = -1;
    int32_t cachePolicy = 0;
    bool resumeDownload = false;
    int64_t maxResponseBytes = 0;
    std::vector<std::pair<std::string, std::string>> formFields;
    std::vector<FilePart> fileParts;
    // Server side only: the decoded query parameters and the peer.
    std::map<std::string, std::string> query;
    std::string remoteAddress;
    int32_t remotePort = -1;
    // Not owned; must outlive every call made with this request.
    DownloadProgress* progress = nullptr;
    int32_t parallelism = 1;
};

struct Response
{
    void setBody(std::string text, const std::string& contentType);
    void setHeader(const std::string& name, std::string value);
    void redirect(const std::string& location, int32_t code);

    std::string body;
    std::string bodyFile;
    // Empty when an HTTP exchange took place; then `status` is the server's.
    std::string error;
    Headers headers;
    int32_t status = 0;
};

QUOR_RECORD(FilePart, name, path, contentType, fileName, data, inMemory)
QUOR_RECORD(Response, body, bodyFile, error, headers, status)

// Thrown inside the server to answer with a prepared response (status, the message as a plain-text body).
class Error : public std::runtime_error
{
public:
    Error(int32_t status, const std::string& message);

    int32_t status;
    Response response;
};

// The value of the first header, in key order, whose name equals `name` ignoring ASCII case; empty if none.
std::string findHeader(const Headers& headers, std::string_view name);
bool hasHeader(const Headers& headers, std::string_view name);

std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);
std::map<std::string, std::string> parseQueryString(std::string_view text);
std::string stripQuery(std::string_view target);

// The URL as it may appear in a log line: without its query, which can carry codes and tokens.
std::string urlForLog(std::string_view url);

// Builds the multipart/form-data body and header of a request that has form fields or file parts, in
// place; does nothing to other requests. Returns an error text (and leaves the request unsent-ready) when
// a file part cannot be read or a name carries a line break; empty on success.
std::string applyMultipartBody(Request& request);

// "----kesp" and 16 random lower-case hex digits, fresh on every call.
std::string makeMultipartBoundary();

} // namespace kesp::HTTP
