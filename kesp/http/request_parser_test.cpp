/*
 * Exercises the server half of the HTTP code with scripted bytes in place of a socket. Request
 * text goes into RequestParser, while bodies read in pieces go through StreamingBodyDecoder, fed
 * by the Peer helper, whose queue supplies the incoming data and whose string collects what is
 * written back. The later tests turn Response values into wire text, look up routes by method and
 * path, and run queued tasks on a thread pool. Several tests are tables of cases that print the
 * case on failure, so a new edge case is usually one more row.
 */
#include "kesp/http/request_parser.h"
#include "kesp/http/server.h"

#include <gtest/gtest.h>

#include <deque>
#include <unordered_set>

using namespace kesp::HTTP;
using Result = RequestParser::Result;

TEST(RequestParserTest, HeadQueryHeadersAndBody)
{
    RequestParser parser;
    // The value holds a colon of its own and has spaces on both sides, so this head shows that a
    // header splits at its first colon and that the value is trimmed.
    std::string head = "GET /callback?code=a%20b&x HTTP/1.1\r\nHost:  127.0.0.1:80 \r\n\r\n";
    ASSERT_EQ(parser.feed(head.data(), head.size()), Result::complete);
    const Request& request = parser.request();
    EXPECT_EQ(request.method, "GET");
    // The URL keeps its raw percent-coding; decoding happens only in the query map, where a%20b
    // becomes "a b" and the bare x gets an empty value.
    EXPECT_EQ(request.url, "/callback?code=a%20b&x");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"code", "a b"}, {"x", ""}}));
    EXPECT_EQ(request.headers, (Headers{{"Host", "127.0.0.1:80"}}));
    EXPECT_EQ(request.body, "");
}

TEST(RequestParserTest, ContentLengthOnThePlainPath)
{
    struct Case
    {
        std::string length;
        std::string sent;
        Result result;
        std::string body;
    };
    // The plain path reads a length leniently: leading digits count, so 3abc means 3, while
    // letters and negative numbers leave the body empty. With length 5 and abcdefg sent, the body
    // stops at abcde. With only abc sent, the body still reads as empty, because it is not filled
    // until the request is complete.
    const Case cases[] = {
        {"5", "abc", Result::needMore, ""},
        {"5", "abcdefg", Result::complete, "abcde"},
        {"letters", "abc", Result::complete, ""},
        {"3abc", "xyz", Result::complete, "xyz"},
        {"-4", "abc", Result::complete, ""},
        {"99999999999999999999", "", Result::complete, ""}, // beyond 64 bits: read as 0
    };
    for (const auto& c : cases)
    {
        RequestParser parser;
        std::string text = "POST /x HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n" + c.sent;
        EXPECT_EQ(parser.feed(text.data(), text.size()), c.result) << c.length;
        EXPECT_EQ(parser.request().body, c.body) << c.length;
    }

    // The parser keeps state between calls: abc arrives with the head, de in a second feed, and
    // the two together reach the promised five bytes.
    RequestParser split;
    std::string head = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc";
    EXPECT_EQ(split.feed(head.data(), head.size()), Result::needMore);
    EXPECT_EQ(split.feed("de", 2), Result::complete);
    EXPECT_EQ(split.request().body, "abcde");

    RequestParser huge;
    // 3000000000 fits in 64 bits but not in a signed 32-bit integer, so the reported length is
    // capped at 2147483647 instead of wrapping to a negative number.
    std::string clamped = "POST /x HTTP/1.1\r\nContent-Length: 3000000000\r\n\r\n";
    EXPECT_EQ(huge.feed(clamped.data(), clamped.size()), Result::needMore);
    EXPECT_EQ(huge.contentLength(), 2147483647);
}

TEST(RequestParserTest, HeadShapes)
{
    struct Case
    {
        std::string text;
        Result result;
    };
    // A request line without a version is malformed, as is an empty one, but a bad header line is
    // not: one without a colon or with an empty name still lets the request complete.
    const Case cases[] = {
        {"GET / HTTP/1.1\n\n", Result::needMore}, // only CR LF CR LF ends a head
        {"GET /\r\n\r\n", Result::malformed},
        {"\r\n\r\n", Result::malformed},
        {"GET / HTTP/1.1\r\nno colon here\r\n: empty name\r\n\r\n", Result::complete},
    };
    for (const auto& c : cases)
    {
        RequestParser parser;
        EXPECT_EQ(parser.feed(c.text.data(), c.text.size()), c.result) << c.text;
    }

    RequestParser repeated;
    // Header names are stored as sent, so X-A and x-a are separate keys. Within one spelling the
    // last value wins, which is why 1 is gone and 2 remains.
    std::string text = "GET / HTTP/1.1\r\nX-A: 1\r\nX-A: 2\r\nx-a: 3\r\n\r\n";
    ASSERT_EQ(repeated.feed(text.data(), text.size()), Result::complete);
    EXPECT_EQ(repeated.request().headers, (Headers{{"X-A", "2"}, {"x-a", "3"}}));
    EXPECT_NE(findHeader(repeated.request().headers, "X-A"), "");
}

namespace
{
// Scripted other end of a connection. Each queue entry is what one readMore call delivers, so a
// test decides exactly where the data is split.
struct Peer
{
    std::deque<std::string> incoming;
    std::string written;

    ConnectionStream stream(std::string initial = "")
    {
        ConnectionStream stream;
        stream.initialBytes = std::move(initial);
        // The lambdas capture this, so the Peer must outlive the stream it hands out and anything
        // that stream is moved into.
        stream.readMore = [this]
        {
            // An empty string tells the reader that the peer has no more data to send.
            if (incoming.empty())
                return std::string();
            std::string next = incoming.front();
            incoming.pop_front();
            return next;
        };
        stream.write = [this](std::string_view bytes) { written += bytes; };
        return stream;
    }
};

Request withHeaders(Headers headers)
{
    Request request("/upload");
    request.method = "POST";
    request.headers = std::move(headers);
    return request;
}

// Reads the whole body the way a handler would, or the error's response text.
std::string readBody(RequestBodyReader& reader)
{
    std::string all;
    // An empty piece ends the body. The bar after each piece makes the sizes of the individual
    // reads visible to the tests, not just the joined text.
    for (std::string piece = reader.read(4); !piece.empty(); piece = reader.read(4))
        all += piece + "|";
    return all;
}
} // namespace

TEST(StreamingBodyTest, ChunkedBodiesInPieces)
{
    Peer peer;
    // The splits fall inside chunk data, between the CR and LF after a chunk, and before the line
    // that ends the trailer. The 5 is read without its extension.
    peer.incoming = {"4\r\nab", "cd\r\n5;ext=1\r\nefghi\r", "\n0\r\nTrailer: x\r\n", "\r\n"};
    StreamingBodyDecoder decoder(peer.stream(), withHeaders({{"Transfer-Encoding", "Chunked"}}));
    EXPECT_FALSE(decoder.contentLength().has_value());
    // A read returns what is at hand and does not wait to fill its limit: ab and cd are one chunk
    // that came in two pieces. The limit of 4 cuts efghi into efgh and i.
    EXPECT_EQ(readBody(decoder), "ab|cd|efgh|i|");
    // Reading past the end is allowed and keeps returning an empty piece.
    EXPECT_EQ(decoder.read(4), "");
}

TEST(StreamingBodyTest, FailuresBecomeAnswers)
{
    struct Case
    {
        std::string name;
        Headers headers;
        std::deque<std::string> incoming;
        int32_t status;
        std::string body;
    };
    const std::string longLine(9000, '1');
    // Unlike the plain path, the streaming path wants digits only, with outer spaces permitted:
    // 12abc and +5 are refused, but " 6 " is 6. A line of 9000 bytes with no end is too long,
    // whereas 8000 bytes with an end are parsed and then fail because g is not a hex digit.
    // Without any length header the body is empty, whatever the peer has queued.
    const Case cases[] = {
        {"letters as length", {{"Content-Length", "abc"}}, {}, 400, "Invalid Content-Length"},
        {"digits then letters", {{"Content-Length", "12abc"}}, {}, 400, "Invalid Content-Length"},
        {"plus sign", {{"Content-Length", "+5"}}, {}, 400, "Invalid Content-Length"},
        {"negative", {{"Content-Length", "-5"}}, {}, 400, "Invalid Content-Length"},
        {"ends early", {{"Content-Length", "10"}}, {"abc"}, 400, "The request body ended early"},
        {"bad chunk size", {{"Transfer-Encoding", "chunked"}}, {"zz\r\n"}, 400, "Invalid chunk size"},
        {"empty chunk size", {{"Transfer-Encoding", "chunked"}}, {"\r\n"}, 400, "Invalid chunk size"},
        {"no CRLF after data",
         {{"Transfer-Encoding", "chunked"}},
         {"2\r\nabXY"},
         400,
         "Chunk data not followed by CRLF"},
        {"line too long", {{"Transfer-Encoding", "chunked"}}, {longLine}, 400, "Chunk size line too long"},
        {"long but ended line",
         {{"Transfer-Encoding", "chunked"}},
         {std::string(8000, 'g') + "\r\n"},
         400,
         "Invalid chunk size"},
        {"length ok", {{"Content-Length", " 6 "}}, {"abc", "def"}, 200, "abc|def|"},
        {"no length", {}, {"ignored"}, 200, ""},
    };
    for (const auto& c : cases)
    {
        Peer peer;
        peer.incoming = c.incoming;
        // The handler catches nothing, so an error raised inside read() has to pass through it and
        // be turned into the 400 answer by runStreamingHandler.
        Response response = runStreamingHandler(
            [](const Request&, RequestBodyReader& body)
            {
                Response ok;
                ok.status = 200;
                ok.body = readBody(body);
                return ok;
            },
            withHeaders(c.headers), peer.stream());
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }

    // An ordinary exception becomes a 500 with its message as the body. The temporary Peer lives
    // until the end of this full expression, which is long enough because the handler runs inside
    // the call.
    Response thrown = runStreamingHandler([](const Request&, RequestBodyReader&) -> Response
                                          { throw std::runtime_error("disk on fire"); },
                                          withHeaders({}), Peer().stream());
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "disk on fire");
}

TEST(StreamingBodyTest, InterimAnswerOnlyWhenTheBodyIsRead)
{
    Peer reading;
    reading.incoming = {"hello"};
    StreamingBodyDecoder decoder(reading.stream(),
                                 withHeaders({{"Content-Length", "5"}, {"expect", "100-Continue"}}));
    // Building the decoder must write nothing, so that a handler can still refuse the request
    // before the client sends its body. The first read triggers the interim answer. Both the
    // header name and its value match regardless of case.
    EXPECT_EQ(reading.written, "");
    EXPECT_EQ(decoder.read(100), "hello");
    EXPECT_EQ(reading.written, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(decoder.read(100), "");
    // The text is 21 characters plus two line ends of two bytes, 25 in all, so an unchanged size
    // shows that the second read did not send it again.
    EXPECT_EQ(reading.written.size(), 25u);

    Peer empty;
    StreamingBodyDecoder nothing(empty.stream(), withHeaders({{"Expect", "100-continue"}}));
    // A request with no length header has a known length of 0, unlike a chunked one, whose length
    // is absent. With nothing to wait for, no interim answer is sent.
    EXPECT_EQ(nothing.contentLength(), 0u);
    EXPECT_EQ(nothing.read(100), "");
    EXPECT_EQ(empty.written, "");
}

TEST(ResponseWriting, FormatsStatusHeadersAndLength)
{
    struct Case
    {
        std::string name;
        Response response;
        std::string text;
    };
    Response bare;
    Response odd;
    odd.status = 405;
    Response redirect;
    redirect.redirect("https://example.com/", 303);
    redirect.setBody("x", "text/plain");
    Response ownLength;
    ownLength.headers["content-length"] = "99";
    ownLength.body = "abc";
    // Headers come out in map order, with Content-Length and Connection appended after them. A
    // length set by the handler is kept in any spelling, even 99 for a three-byte body, and no
    // second one is added. Status 0 is sent as 200, and 405 has no phrase of its own, so it gets
    // OK.
    const Case cases[] = {
        {"status 0", bare, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"405", odd, "HTTP/1.1 405 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"303 sorted headers", redirect,
         "HTTP/1.1 303 See Other\r\nContent-Type: text/plain\r\nLocation: https://example.com/\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\nx"},
        {"own length", ownLength, "HTTP/1.1 200 OK\r\ncontent-length: 99\r\nConnection: close\r\n\r\nabc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatResponse(c.response), c.text) << c.name;

    Response internal = internalErrorResponse("boom");
    EXPECT_EQ(formatResponse(internal), "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                                        "Content-Length: 4\r\nConnection: close\r\n\r\nboom");
}

TEST(ResponseWriting, BodyFileGoesOutInBlocks)
{
    // This must be a writable array, because mkstemp replaces the X characters in place with the
    // name it picked.
    char pattern[] = "/tmp/kesp-http-body-XXXXXX";
    int fd = ::mkstemp(pattern);
    std::string content(200000, 'f');
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);
    Response response;
    response.bodyFile = pattern;
    response.body = "not sent";
    std::vector<size_t> writes;
    std::string all;
    writeResponse(response,
                  [&](std::string_view bytes)
                  {
                      writes.push_back(bytes.size());
                      all += bytes;
                  });
    ::unlink(pattern);
    // One write for the head and four for the file: 200000 is three blocks of 65536 plus 3392. The
    // in-memory body is left out when a file is set.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(std::vector<size_t>(writes.begin() + 1, writes.end()),
              (std::vector<size_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(all.substr(0, writes[0]),
              "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n");
}

TEST(Routing, ExactPrefixAndFailures)
{
    Server server;
    auto answer = [](std::string text)
    {
        return [text](const Request&)
        {
            Response response;
            response.body = text;
            return response;
        };
    };
    server.addGetRoute("/callback", answer("callback"));
    server.addGetRoute("/static/*", answer("static"));
    server.addGetRoute("/a/*", answer("a"));
    server.addGetRoute("/a/b/*", answer("a/b"));
    server.addGetRoute("/throws", [](const Request&) -> Response { throw std::runtime_error("broken"); });
    server.addGetRoute("/refuses", [](const Request&) -> Response { throw Error(414, "URI Too Long"); });
    Server::Handler route = server.buildRouteHandler();

    struct Case
    {
        std::string method, target;
        int32_t status;
        std::string body;
    };
    // Status 0 means that the handler ran and left the default. Methods match by exact case, a
    // prefix route needs at least one character after its slash, and the longest matching prefix
    // wins, so /a/b/c goes to a/b.
    const Case cases[] = {
        {"GET", "/callback?code=1", 0, "callback"},
        {"POST", "/callback", 404, "Not Found"},
        {"get", "/callback", 404, "Not Found"},
        {"GET", "/callback/extra", 404, "Not Found"},
        {"GET", "/static/a/b", 0, "static"},
        {"GET", "/static/", 404, "Not Found"},
        {"GET", "/static", 404, "Not Found"},
        {"GET", "/a/b/c", 0, "a/b"},
        {"GET", "/a/c", 0, "a"},
        {"GET", "/throws", 500, "broken"},
        {"GET", "/refuses", 414, "URI Too Long"},
    };
    for (const auto& c : cases)
    {
        Request request(c.target);
        request.method = c.method;
        Response response = route(request);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    }
    // Plain and streaming routes live in separate tables, so a plain route is not found here.
    EXPECT_FALSE(server.buildStreamingRouteFinder()(Request("/callback")).has_value());
}

TEST(Dispatching, ThreadPoolRunsQueuedTasksBeforeStopping)
{
    Server::Options options;
    options.dispatchMode = Server::DispatchMode::threadPool;
    // A count of 0 is raised to one worker, which is why a single thread id is expected below.
    options.threadCount = 0;
    auto pool = makeDispatcher(options);
    std::mutex mutex;
    std::unordered_set<std::thread::id> threads;
    int answered = 0;
    for (int i = 0; i < 20; ++i)
    {
        DispatchTask task;
        // Both callbacks capture locals by reference, so stop() has to return before those locals
        // go out of scope; the pool itself is declared first and would be destroyed last.
        task.handler = [&](const Request&)
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return Response();
        };
        task.respond = [&](const Response&)
        {
            std::lock_guard lock(mutex);
            ++answered;
        };
        pool->dispatch(std::move(task));
    }
    // stop() lets the worker drain the queue and then joins it, so the count is complete and can
    // be read without the lock.
    pool->stop();
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(threads.size(), 1u);

    DispatchTask late;
    late.respond = [&](const Response&) { ++answered; };
    // A task given to a stopped pool is dropped without calling respond, so the count stays at 20.
    // Calling stop() a second time does nothing.
    pool->dispatch(std::move(late));
    pool->stop();
    EXPECT_EQ(answered, 20);
}
