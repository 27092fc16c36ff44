// Reading a request on the loopback server: the plain parser that collects head and body in memory on the
// message thread, and the streaming body decoder that a streaming route's handler pulls the body through
// on its connection thread (Content-Length or chunked, with the "100 Continue" interim answer).
#pragma once

#include "kesp/http/request.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesp::HTTP
{

class RequestParser
{
public:
    enum class Result : int32_t
    {
        needMore = 0,
        complete = 1,
        malformed = 2,
    };

    RequestParser();

    // Called with every block received on the connection.
    Result feed(const char* data, size_t size);
    bool isHeadComplete() const { return headComplete; }
    // The bytes received after the head; cuts the buffer back to the head. The head must be complete.
    std::string takeBodyPrefix();

    Request& request() { return parsed; }
    size_t bufferedBytes() const { return buffer.size(); }
    // The length of the head including its blank line; 0 until it is complete.
    int32_t headLength() const { return headComplete ? bodyStart : 0; }
    int32_t contentLength() const { return declaredLength; }

private:
    void readContentLength();

    std::string buffer;
    Request parsed;
    int32_t bodyStart = 0;
    int32_t declaredLength = 0;
    bool headComplete = false;
    size_t searchedUpTo = 0;
};

// Stores one "Name: value" line; lines without a colon or with an empty name are ignored.
void parseHeaderLine(std::string_view line, Headers& headers);

[[noreturn]] void throwBadRequest(const std::string& message);

// The connection as a body decoder sees it.
struct ConnectionStream
{
    std::string initialBytes;
    // The next bytes received; empty when the stream ended or failed.
    std::function<std::string()> readMore;
    std::function<void(std::string_view)> write;
};

class RequestBodyReader
{
public:
    virtual ~RequestBodyReader() = default;
    // The declared length (0 without one); no value for a chunked body.
    virtual std::optional<uint64_t> contentLength() = 0;
    // Returns as soon as some body bytes are available; an empty result is the end of the body. Throws
    // Error (400) when the body is malformed or ends early.
    virtual std::string read(size_t maxBytes) = 0;
};

class StreamingBodyDecoder : public RequestBodyReader
{
public:
    StreamingBodyDecoder(ConnectionStream stream, const Request& request);

    std::optional<uint64_t> contentLength() override { return declaredLength; }
    std::string read(size_t maxBytes) override;

private:
    void fill(size_t count);
    std::string take(size_t count);
    std::string readLine();
    std::string readChunked(size_t maxBytes);

    ConnectionStream stream;
    std::string pending;
    std::optional<uint64_t> declaredLength;
    uint64_t remaining = 0;
    bool chunked = false;
    bool expectContinue = false;
    bool finished = false;
};

using StreamingHandler = std::function<Response(const Request&, RequestBodyReader&)>;

// Runs a streaming handler over the connection; every failure of the body or the handler becomes a
// response (Error's own, or 500 with the exception's text).
Response runStreamingHandler(const StreamingHandler& handler, const Request& request,
                             ConnectionStream stream);

} // namespace kesp::HTTP
