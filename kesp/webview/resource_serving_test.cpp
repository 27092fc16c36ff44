#include "kesp/webview/resource_serving.h"

#include "kesp/core/strings.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <map>

namespace kesp::Graphics
{
namespace
{

TEST(ResourceServing, UrlsNameTheirFiles)
{
    struct Case
    {
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        {"app://local", "index.html"},
        {"app://local/", "index.html"},
        {"app://local/?x=1#top", "index.html"},
        {"app://local/a/b.js#frag", "a/b.js"},
        {"app://local/assets/app.css?v=2", "assets/app.css"},
        {"app://local/a/../b.js", "a/../b.js"},
        {"app://local/a%20b.js", "a%20b.js"},
        {"no-scheme-here", ""},
        {"ap", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(detail::pathForUrl(c.url, "index.html"), c.path);
    }
}

TEST(ResourceServing, FileProviderServesBytesWithTheirTypeAndRefusesMissingFiles)
{
    const std::map<std::string, std::string> files{{"index.html", "<p>hi</p>"}, {"a/b.js", "1;"}};
    std::vector<std::string> asked;
    auto provider = makeResourceProviderFromFiles(
        [&](std::string_view path) -> std::optional<Zu::Span<const uint8_t>>
        {
            asked.emplace_back(path);
            auto found = files.find(std::string(path));
            if (found == files.end())
                return std::nullopt;
            return Zu::Span<const uint8_t>(reinterpret_cast<const uint8_t*>(found->second.data()), found->second.size());
        },
        "index.html");

    auto page = provider("app://local/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "<p>hi</p>");
    auto script = provider("app://local/a/b.js#frag");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mimeType, "application/javascript; charset=utf-8");
    EXPECT_FALSE(provider("app://local/missing.css"));
    EXPECT_FALSE(provider("no-scheme"));
    EXPECT_EQ(asked.back(), "");
    EXPECT_FALSE(makeResourceProviderFromFiles(nullptr, "index.html")("app://local/"));
}

TEST(ResourceServing, MimeTypesFollowTheLowerCasedSuffix)
{
    struct Case
    {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"page.htm", "application/octet-stream"},
        {"a.mjs", "application/javascript; charset=utf-8"},
        {"a.cjs", "application/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.js.map", "application/json; charset=utf-8"},
        {"a.wasm", "application/wasm"},
        {"a.svg", "image/svg+xml"},
        {"a.JPEG", "image/jpeg"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "application/octet-stream"},
        {"a.aiff", "audio/aiff"},
        {"a.m4a", "audio/mp4"},
        {"a.opus", "audio/ogg"},
        {"notes.txt", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mimeTypeForPath(c.path), c.type);
    }
}

std::string header(const RangeReply& reply, const std::string& name)
{
    for (const auto& [key, value] : reply.headers)
        if (key == name)
            return value;
    return "<none>";
}

TEST(ResourceServing, RangeRepliesForATenByteResource)
{
    StreamingResourceResponse ten;
    ten.mimeType = "audio/mpeg";
    ten.totalSize = 10;
    struct Case
    {
        const char* range;
        int status;
        const char* contentRange;
        const char* contentLength;
        uint64_t start;
        uint64_t length;
    };
    const Case cases[] = {
        {"", 200, "<none>", "10", 0, 10},
        {"bytes=0-1", 206, "bytes 0-1/10", "2", 0, 2},
        {"bytes=8-", 206, "bytes 8-9/10", "2", 8, 2},
        {"bytes=-3", 206, "bytes 7-9/10", "3", 7, 3},
        {"bytes=-30", 206, "bytes 0-9/10", "10", 0, 10},
        {"bytes=2-100", 206, "bytes 2-9/10", "8", 2, 8},
        {"bytes=10-", 416, "bytes */10", "<none>", 0, 0},
        {"bytes=5-3", 416, "bytes */10", "<none>", 0, 0},
        {"bytes=-0", 416, "bytes */10", "<none>", 0, 0},
        {"bytes=0-1,4-5", 200, "<none>", "10", 0, 10},
        {"bytes=a-1", 200, "<none>", "10", 0, 10},
        {"bytes=1-b", 200, "<none>", "10", 0, 10},
        {"bytes=-", 200, "<none>", "10", 0, 10},
        {"Bytes=0-1", 200, "<none>", "10", 0, 10},
        {"items=0-1", 200, "<none>", "10", 0, 10},
        // Numbers beyond 64 bits saturate instead of failing.
        {"bytes=99999999999999999999999-", 416, "bytes */10", "<none>", 0, 0},
        {"bytes=3-99999999999999999999999", 206, "bytes 3-9/10", "7", 3, 7},
        {"bytes=-99999999999999999999999", 206, "bytes 0-9/10", "10", 0, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.range);
        const RangeReply reply = makeRangeReply(c.range, ten);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(header(reply, "Content-Range"), c.contentRange);
        EXPECT_EQ(header(reply, "Content-Length"), c.contentLength);
        EXPECT_EQ(reply.start, c.start);
        EXPECT_EQ(reply.length, c.length);
        EXPECT_EQ(reply.hasBody, c.length != 0);
        ASSERT_GE(reply.headers.size(), 3u);
        EXPECT_EQ(reply.headers[0], std::make_pair(std::string("Content-Type"), std::string("audio/mpeg")));
        EXPECT_EQ(reply.headers[1], std::make_pair(std::string("Access-Control-Allow-Origin"), std::string("*")));
        EXPECT_EQ(reply.headers[2], std::make_pair(std::string("Accept-Ranges"), std::string("bytes")));
    }
}

TEST(ResourceServing, AnEmptyResourceHasNoBodyAndNoSatisfiableRange)
{
    StreamingResourceResponse empty;
    empty.mimeType = "audio/mpeg";
    const RangeReply whole = makeRangeReply("", empty);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(header(whole, "Content-Length"), "0");
    EXPECT_FALSE(whole.hasBody);
    const RangeReply range = makeRangeReply("bytes=0-", empty);
    EXPECT_EQ(range.status, 416);
    EXPECT_EQ(header(range, "Content-Range"), "bytes */0");
}

TEST(ResourceServing, AFullReplyKeepsTheProvidersStatus)
{
    StreamingResourceResponse response;
    response.totalSize = 4;
    response.status = 203;
    EXPECT_EQ(makeRangeReply("", response).status, 203);
    EXPECT_EQ(makeRangeReply("bytes=0-0", response).status, 206);
}

// What a client sees from our reply next to what it sees from nginx for the same file and the same `curl -r`.
// Only well-formed single ranges are compared: nginx answers several ranges with a multipart body and refuses
// malformed or overlong numbers, where the web view deliberately serves the whole resource or saturates.
TEST(ResourceServing, RangeRepliesMatchNginxForWellFormedSingleRanges)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder scratch;
    const std::string content = HTTP::Testing::makeContent(1000, 3);
    HTTP::Testing::writeFile((served.path() / "data.bin").string(), content);
    HTTP::Testing::NginxServer nginx(served.path().string());
    StreamingResourceResponse response;
    response.totalSize = content.size();

    struct Seen
    {
        int status = 0;
        std::string contentRange;
        std::string body;
    };
    const auto fromNginx = [&](const std::string& range)
    {
        const std::string headers = (scratch.path() / "headers").string();
        const std::string body = (scratch.path() / "body").string();
        const auto curl = HTTP::Testing::runCommand("curl -s " + (range.empty() ? std::string() : "-r '" + range + "' ") +
                                                    "-D '" + headers + "' -o '" + body + "' " + nginx.url("/data.bin"));
        EXPECT_EQ(curl.exitCode, 0);
        Seen seen;
        for (const auto& line : Strings::split(HTTP::Testing::readFile(headers), '\n'))
        {
            const std::string trimmed = line.substr(0, line.find('\r'));
            if (trimmed.starts_with("HTTP/"))
                seen.status = std::atoi(trimmed.c_str() + trimmed.find(' ') + 1);
            else if (Strings::toLowerCase(trimmed).starts_with("content-range: "))
                seen.contentRange = trimmed.substr(15);
        }
        seen.body = HTTP::Testing::readFile(body);
        return seen;
    };

    const char* ranges[] = {"", "0-0", "0-1", "999-999", "0-999", "500-", "998-", "-1", "-3", "-1000", "-5000",
                            "2-100000", "1000-", "1500-1600", "5-3", "-0"};
    for (const std::string range : ranges)
    {
        SCOPED_TRACE(range);
        const Seen expected = fromNginx(range);
        const RangeReply reply = makeRangeReply(range.empty() ? range : "bytes=" + range, response);
        EXPECT_EQ(reply.status, expected.status);
        const std::string contentRange = header(reply, "Content-Range");
        EXPECT_EQ(contentRange == "<none>" ? "" : contentRange, expected.contentRange);
        if (reply.status != 416)
        {
            EXPECT_EQ(header(reply, "Content-Length"), std::to_string(expected.body.size()));
            EXPECT_EQ(content.substr(reply.start, reply.length), expected.body);
        }
    }
}

} // namespace
} // namespace kesp::Graphics
