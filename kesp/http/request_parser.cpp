/*
 * Reads HTTP requests from bytes that arrive in blocks of any size, in two ways. The plain parser
 * gathers blocks in one buffer, parses the head once its blank line is there, and then waits for
 * the declared body length. The streaming decoder starts from the bytes already received after the
 * head and pulls more from the connection as its handler asks for them. Its errors are thrown as
 * prepared 400 responses, which the function that runs the handler catches and returns.
 */
#include "kesp/http/request_parser.h"

#include "kesp/core/strings.h"
#include "kesp/http/server.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kesp::HTTP
{

namespace
{
constexpr size_t longestLine = 8192;
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// The whole text must be a number in the signed 64-bit range that is not negative.
std::optional<uint64_t> readWholeNumber(const std::string& text, int base)
{
    // strtoll would skip leading blanks and accept a plus sign, so these are refused up front.
    if (text.empty() || text[0] == '+' || text[0] == ' ' || text[0] == '\t')
        return std::nullopt;
    // strtoll reports overflow only through errno and does not clear it, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0)
        return std::nullopt;
    return uint64_t(value);
}

std::string trimSpacesAndTabs(std::string_view text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}
} // namespace

RequestParser::RequestParser() : parsed(std::string()) {}

RequestParser::Result RequestParser::feed(const char* data, size_t size)
{
    buffer.append(data, size);
    if (!headComplete)
    {
        // Too short to hold the four-byte terminator; `searchedUpTo` stays as it is, so these
        // bytes are searched next time.
        if (buffer.size() < 4)
            return Result::needMore;
        // Only the bytes that could complete a terminator are searched again.
        size_t from = searchedUpTo >= 3 ? searchedUpTo - 3 : 0;
        // The terminator may be split between blocks: after 10 searched bytes the search resumes
        // at 7, since up to three of its bytes may already be there.
        size_t end = buffer.find("\r\n\r\n", from);
        searchedUpTo = buffer.size();
        if (end == std::string::npos)
            return Result::needMore;

        std::string_view head(buffer.data(), end);
        if (head.empty())
            return Result::malformed;
        size_t lineEnd = head.find('\n');
        std::string_view requestLine = head.substr(0, lineEnd);
        if (!requestLine.empty() && requestLine.back() == '\r')
            requestLine.remove_suffix(1);
        size_t firstSpace = requestLine.find(' ');
        size_t secondSpace = firstSpace == std::string_view::npos ? std::string_view::npos
                                                                  : requestLine.find(' ', firstSpace + 1);
        // Two spaces are required, as in "GET /x HTTP/1.1"; the text after the second one is not
        // examined.
        if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos)
            return Result::malformed;
        parsed.method = std::string(requestLine.substr(0, firstSpace));
        parsed.url = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        // The URL keeps its query; `query` is a decoded copy.
        if (size_t question = parsed.url.find('?'); question != std::string::npos)
            parsed.query = parseQueryString(std::string_view(parsed.url).substr(question + 1));

        while (lineEnd != std::string_view::npos)
        {
            size_t next = head.find('\n', lineEnd + 1);
            std::string_view line = head.substr(
                lineEnd + 1, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                break;
            parseHeaderLine(line, parsed.headers);
            lineEnd = next;
        }
        // Skips the four terminator bytes. From here on `headComplete` keeps later blocks from
        // parsing the head again.
        bodyStart = int32_t(end + 4);
        headComplete = true;
        readContentLength();
    }
    // With a body start of 60 and a length of 10, the request is complete at 70 buffered bytes;
    // without a declared length it is complete at once, with an empty body.
    if (int64_t(buffer.size()) - bodyStart < declaredLength)
        return Result::needMore;
    parsed.body = buffer.substr(size_t(bodyStart), size_t(declaredLength));
    return Result::complete;
}

void RequestParser::readContentLength()
{
    std::string value = findHeader(parsed.headers, "Content-Length");
    if (value.empty())
        return;
    errno = 0;
    char* end = nullptr;
    long long length = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE)
        return;
    // Clamped to fit the 32-bit field: -5 becomes 0 and 3000000000 becomes 2147483647.
    declaredLength = length < 1 ? 0 : (length > INT32_MAX ? INT32_MAX : int32_t(length));
}

std::string RequestParser::takeBodyPrefix()
{
    std::string prefix = buffer.substr(size_t(bodyStart));
    buffer.resize(size_t(bodyStart));
    return prefix;
}

void parseHeaderLine(std::string_view line, Headers& headers)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string name = Strings::trim(line.substr(0, colon));
    if (name.empty())
        return;
    // Split at the first colon only, so "Host: localhost:8080" keeps its port in the value.
    headers[name] = Strings::trim(line.substr(colon + 1));
}

void throwBadRequest(const std::string& message)
{
    throw Error(400, message);
}

StreamingBodyDecoder::StreamingBodyDecoder(ConnectionStream connection, const Request& request)
    : stream(std::move(connection))
{
    // Body bytes that came in together with the head must be consumed before anything new is read
    // from the connection.
    pending = std::move(stream.initialBytes);
    chunked = Strings::toLowerCase(findHeader(request.headers, "Transfer-Encoding")).find("chunked") !=
              std::string::npos;
    expectContinue = Strings::toLowerCase(findHeader(request.headers, "Expect")) == "100-continue";
    // A chunked body leaves `declaredLength` without a value, and `remaining` at 0 makes the first
    // read start with a chunk size line.
    if (chunked)
        return;
    std::string value = findHeader(request.headers, "Content-Length");
    if (value.empty())
    {
        declaredLength = 0;
        finished = true;
        return;
    }
    std::optional<uint64_t> length = readWholeNumber(trimSpacesAndTabs(value), 10);
    if (!length)
        throwBadRequest("Invalid Content-Length");
    declaredLength = remaining = *length;
    finished = *length == 0;
}

std::string StreamingBodyDecoder::read(size_t maxBytes)
{
    if (maxBytes == 0 || finished)
        return {};
    // Sent once, at the first read that needs body bytes, so a handler that answers without
    // reading never invites the client to send the body.
    if (expectContinue)
    {
        expectContinue = false;
        stream.write(continueLine);
    }
    if (chunked)
        return readChunked(maxBytes);
    fill(1);
    // With 10 bytes pending, a limit of 4 and 6 remaining, this returns 4 and leaves 2 for the
    // next call. Bytes beyond the body stay in `pending`.
    std::string bytes = take(std::min<uint64_t>({pending.size(), maxBytes, remaining}));
    remaining -= bytes.size();
    finished = remaining == 0;
    return bytes;
}

std::string StreamingBodyDecoder::readChunked(size_t maxBytes)
{
    // Zero means that a size line comes next, since the CRLF after the previous chunk has already
    // been consumed. For "5\r\nhello\r\n0\r\n\r\n" and a limit of 3, successive reads give "hel",
    // "lo" and the empty end.
    if (remaining == 0)
    {
        std::string line = readLine();
        // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" is a chunk of
        // 26 bytes.
        std::string size = trimSpacesAndTabs(std::string_view(line).substr(0, line.find(';')));
        // In base 16 strtoll would also accept a sign or a "0x" prefix, so only plain digits go
        // through.
        bool hex = !size.empty() && size.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        std::optional<uint64_t> value = hex ? readWholeNumber(size, 16) : std::nullopt;
        if (!value)
            throwBadRequest("Invalid chunk size");
        remaining = *value;
        if (remaining == 0)
        {
            // Trailer lines after the last chunk are read and discarded up to the blank line.
            while (!readLine().empty())
            {
            }
            finished = true;
            return {};
        }
    }
    fill(1);
    uint64_t before = remaining;
    std::string bytes = take(std::min<uint64_t>({pending.size(), maxBytes, remaining}));
    remaining -= bytes.size();
    if (bytes.size() >= before)
    {
        fill(2);
        if (pending.compare(0, 2, "\r\n") != 0)
            throwBadRequest("Chunk data not followed by CRLF");
        pending.erase(0, 2);
    }
    return bytes;
}

void StreamingBodyDecoder::fill(size_t count)
{
    while (pending.size() < count)
    {
        std::string more = stream.readMore();
        // An empty block is the end of the stream; asking again would loop forever.
        if (more.empty())
            throwBadRequest("The request body ended early");
        pending += more;
    }
}

std::string StreamingBodyDecoder::take(size_t count)
{
    count = std::min(count, pending.size());
    std::string bytes = pending.substr(0, count);
    pending.erase(0, count);
    return bytes;
}

std::string StreamingBodyDecoder::readLine()
{
    for (;;)
    {
        size_t end = pending.find("\r\n");
        if (end != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return line;
        }
        // Checked before more is read, so `pending` cannot grow without limit while no line end
        // arrives.
        if (pending.size() > longestLine)
            throwBadRequest("Chunk size line too long");
        std::string more = stream.readMore();
        if (more.empty())
            throwBadRequest("The request body ended early");
        pending += more;
    }
}

Response runStreamingHandler(const StreamingHandler& handler, const Request& request, ConnectionStream stream)
{
    try
    {
        // Built inside the try because the constructor itself throws on an invalid Content-Length.
        StreamingBodyDecoder decoder(std::move(stream), request);
        return handler(request, decoder);
    }
    catch (const Error& error)
    {
        // This handler must stand before the one for std::exception, from which Error derives;
        // otherwise a 400 would be answered as an internal error.
        return error.response;
    }
    catch (const std::exception& e)
    {
        return internalErrorResponse(e.what());
    }
}

} // namespace kesp::HTTP
