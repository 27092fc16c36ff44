/*
 * Drives the HTTP client against servers started on this machine and compares the error, status,
 * headers and body of what comes back. An answered exchange has an empty error and the server's
 * status, even for 404 or 503, while a failed one has an error text and status 0. The tests on
 * kept connections learn from the server how many connections it accepted or requests it dropped.
 * Those questions go through the same client, so they are traffic themselves: they can ride, leave
 * behind or open a connection, and the expected numbers include that. The order of requests within
 * such a test is therefore part of what it checks.
 */
#include "kesp/http/client.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sys/mount.h>
#include <thread>
#include <vector>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;
using Clock = std::chrono::steady_clock;

namespace
{
// GoogleTest builds a new fixture object for each test, so files written and connections counted
// in one test do not show up in the next.
class ClientTest : public ::testing::Test
{
protected:
    // Must stay above server. Members are built in declaration order and destroyed in reverse, so
    // the folder exists before the server is given its path and outlives the server at teardown.
    kesp::Testing::TemporaryFolder files;
    PythonServer server{files.path()};
};

// Reads the clock again on each call, so two checks in a row measure slightly different spans. The
// steady clock does not jump when the system time is changed.
int64_t millisecondsSince(Clock::time_point start)
{
    // The cast drops the fraction: 449.9 ms counts as 449 and would fail a lower bound of 450.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
} // namespace

TEST_F(ClientTest, HttpErrorStatusIsAnAnswerNotAFailure)
{
    for (int status : {403, 404, 429, 500, 503})
    {
        Response response = request(Request(server.url("/status/" + std::to_string(status))));
        EXPECT_EQ(response.error, "") << status;
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "status " + std::to_string(status));
        EXPECT_EQ(findHeader(response.headers, "x-test"), "yes");
    }
}

TEST_F(ClientTest, RequestsThatFailBeforeAnyTraffic)
{
    struct Case
    {
        std::string url;
        std::string error;
    };
    // The bytes ff and fe never occur in valid UTF-8, and "[::1" is an IPv6 host without its
    // closing bracket.
    const Case cases[] = {
        {"", "URL cannot be empty"},
        {"http://127.0.0.1/\xff\xfe", "URL contains invalid UTF-8 characters"},
        {"http://[::1", "Malformed URL format"},
        {"not a url at all", "Malformed URL format"},
        // Plain http reaches loopback only; these are refused before a name is even looked up.
        {"http://example.com/", Failure::insecureUrl},
        {"http://10.1.2.3/", Failure::insecureUrl},
        {"ftp://127.0.0.1/file", "unsupported URL"},
        {"file:///etc/passwd", "unsupported URL"},
    };
    for (const auto& c : cases)
    {
        Response response = performRequest(Request(c.url));
        EXPECT_EQ(response.error, c.error) << c.url;
        EXPECT_EQ(response.status, 0) << c.url;
    }
}

TEST_F(ClientTest, SendsMethodHeadersAndBody)
{
    // No method is set here; a request built with a body goes out as POST, which the echoed method
    // confirms.
    Request post(server.url("/echo?x=1"), "payload bytes");
    post.headers["Content-Type"] = "text/plain";
    // A header with an empty value must still be sent, not dropped, so the echo has to list it
    // with an empty string.
    post.headers["X-Empty"] = "";
    // A raw CR LF in a value would end this header line and begin another one. The check below
    // wants X-Evil nowhere in the echo, neither as a header of its own nor as text left in this
    // value.
    post.headers["X-Injected"] = "a\r\nX-Evil: 1";
    Response response = request(post);
    ASSERT_EQ(response.error, "");
    EXPECT_NE(response.body.find("\"method\": \"POST\""), std::string::npos) << response.body;
    EXPECT_NE(response.body.find("\"body\": \"payload bytes\""), std::string::npos);
    EXPECT_NE(response.body.find("\"X-Empty\": \"\""), std::string::npos);
    EXPECT_EQ(response.body.find("X-Evil"), std::string::npos);
    // With an Expect header a client asks the server for leave to send the body and may pause
    // until it gets it; the echo must show that none was sent.
    EXPECT_EQ(response.body.find("Expect"), std::string::npos);

    Request put(server.url("/echo"));
    put.method = "PUT";
    // The body comes from the file instead of memory. The echoed Content-Length has to equal the
    // file's 200000 bytes, so the size is known and declared before the body is sent.
    put.bodyFile = files / "upload.bin";
    writeFile(put.bodyFile, makeContent(200000));
    response = request(put);
    ASSERT_EQ(response.error, "");
    EXPECT_NE(response.body.find("\"method\": \"PUT\""), std::string::npos);
    EXPECT_NE(response.body.find("\"Content-Length\": \"200000\""), std::string::npos);
}

TEST_F(ClientTest, BodyFileMustBeARegularFile)
{
    // A path that does not exist and a directory that does: both give the same message, which ends
    // with the path as the caller wrote it.
    for (const std::string& path : {files / "missing.bin", files.path().string()})
    {
        Request post(server.url("/echo"), "");
        post.bodyFile = path;
        EXPECT_EQ(request(post).error, "Cannot read the body file " + path);
    }
}

// The cap is inclusive, and going over it is a failure of the whole request: the caller gets
// status 0, not a shortened body with the server's status.
TEST_F(ClientTest, ResponseSizeCap)
{
    struct Case
    {
        std::string target;
        int64_t cap;
        bool fails;
    };
    const Case cases[] = {
        {"/bytes?n=100", 10, true},             // declared length over the cap: refused at the head
        {"/bytes?n=11&length=none", 10, true},  // no declared length: stopped once past the cap
        {"/bytes?n=10&length=none", 10, false}, // exactly the cap is fine
        {"/bytes?n=10", 10, false},
    };
    for (const auto& c : cases)
    {
        Request capped(server.url(c.target));
        capped.maxResponseBytes = c.cap;
        Response response = request(capped);
        if (c.fails)
        {
            EXPECT_EQ(response.error, "The response exceeded 10 bytes") << c.target;
            EXPECT_EQ(response.status, 0);
        }
        else
        {
            EXPECT_EQ(response.error, "") << c.target;
            EXPECT_EQ(response.body.size(), 10u);
        }
    }
}

// A redirect not followed is a normal answer, while one that breaks a limit is an error with
// status 0. Each new target must also pass the URL rules, so a loopback server cannot send the
// client on to plain http elsewhere or to ftp.
TEST_F(ClientTest, RedirectsAreCountedAndCanBeRefused)
{
    struct Case
    {
        std::string target;
        bool follow;
        // The number of redirects allowed, not of requests. With 1, /redirect/1 takes one hop and
        // arrives, and /redirect/2 fails on its second. With 0 the first hop already fails. At -1
        // no count of the caller's applies, and a chain of 20 ends with the platform's own message
        // instead.
        int32_t cap;
        int32_t status;
        std::string error;
    };
    const Case cases[] = {
        {"/redirect/1", false, -1, 302, ""},
        {"/redirect/3", true, -1, 200, ""},
        {"/redirect/1", true, 1, 200, ""},
        {"/redirect/2", true, 1, 0, "The request was redirected more than 1 times"},
        {"/redirect/1", true, 0, 0, "The request was redirected more than 0 times"},
        {"/redirect/20", true, -1, 0, "too many HTTP redirects"},
        {"/redirect-to?url=http://example.com/", true, -1, 0, Failure::insecureUrl},
        {"/redirect-to?url=ftp://127.0.0.1/", true, -1, 0, "unsupported URL"},
    };
    for (const auto& c : cases)
    {
        Request redirected(server.url(c.target));
        redirected.followRedirects = c.follow;
        redirected.maxRedirects = c.cap;
        Response response = request(redirected);
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.error, c.error) << c.target;
        if (c.status == 302)
        {
            // Each /redirect/n points to the next lower number, and /redirect/0 is the page that
            // answers "arrived".
            EXPECT_EQ(findHeader(response.headers, "Location"), "/redirect/0");
        }
        if (c.status == 200)
        {
            EXPECT_EQ(response.body, "arrived");
        }
    }
}

TEST_F(ClientTest, AuthorizationStaysWithTheOriginalHost)
{
    const std::string port = std::to_string(server.port());
    for (std::string host : {"127.0.0.1", "localhost"})
    {
        Request authorised(server.url("/redirect-to?url=http://" + host + ":" + port + "/echo"));
        authorised.headers["Authorization"] = "Bearer secret";
        Response response = request(authorised);
        // Stops here unless the redirect arrived; otherwise a missing header could just mean that
        // /echo was never reached.
        ASSERT_EQ(response.status, 200);
        bool sent = response.body.find("Bearer secret") != std::string::npos;
        EXPECT_EQ(sent, host == "127.0.0.1") << host;
    }
}

TEST_F(ClientTest, ConnectTimeoutOnlyWhileNothingHappened)
{
    // A GET has no body to send, so nothing happens on the wire while the server sits on its
    // answer, and the connect timeout keeps running after the connection itself is open.
    Request waiting(server.url("/slow?ms=5000"));
    waiting.connectTimeoutMs = 500;
    auto start = Clock::now();
    Response response = request(waiting);
    EXPECT_EQ(response.error, "The request timed out");
    // The lower bound leaves 50 ms for timer tolerance. The upper one stays below the server's
    // 5000 ms delay, so passing it shows that the timeout ended the request and not the answer.
    EXPECT_GE(millisecondsSince(start), 450);
    EXPECT_LT(millisecondsSince(start), 4000);

    // Once the body went out the check stands down, however slow the answer.
    Request sending(server.url("/slow?ms=1000"), std::string(1000, 'b'));
    sending.connectTimeoutMs = 300;
    response = request(sending);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
}

TEST_F(ClientTest, CancelEndsARunningRequestQuickly)
{
    // Shared with the cancelling thread, which sets the flag while request blocks this one. It has
    // to outlive both the request and that thread.
    DownloadProgress progress;
    Request stalled(server.url("/stall"));
    stalled.progress = &progress;
    Clock::time_point cancelledAt;
    std::thread canceller(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Taken before the flag is set, so the measured delay covers the whole reaction. This
            // thread writes it and the test reads it only after join, so it needs no lock.
            cancelledAt = Clock::now();
            progress.cancel = true;
        });
    Response response = request(stalled);
    // Read before join, so the time the other thread takes to finish is not counted as cancel
    // latency.
    auto ended = Clock::now();
    canceller.join();
    EXPECT_EQ(response.error, "cancelled");
    // The server would stall for 30 s; the latency goal itself is benchmarked.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count(), 2000);
}

// Idle is the longest silence between two bytes, never an average: a slow steady body goes through, a
// stall is cut once the limit has passed without a byte.
TEST_F(ClientTest, IdleTimeoutIsTheLongestSilence)
{
    struct Case
    {
        std::string target;
        int64_t idleTimeoutMs;
        std::string error;
        int64_t atLeastMs;
    };
    // The first row waits 1200 ms for each of 3 bytes, 3600 ms in all, yet no gap reaches the 1500
    // ms limit. The second and third rows show that the wait for the first byte counts as silence
    // too: 1200 ms passes under 1500, and 3000 ms is cut at 800.
    const Case cases[] = {
        // Under one byte a second, steadily: an averaging speed check would cut it.
        {"/drip?count=3&interval=1200", 1500, "", 3600},
        {"/drip?delay=1200&count=1&interval=0", 1500, "", 1200},
        {"/drip?delay=3000&count=1", 800, Failure::timedOut, 800},
        {"/stall", 600, Failure::timedOut, 600},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        Request slow(server.url(c.target));
        slow.idleTimeoutMs = c.idleTimeoutMs;
        auto start = Clock::now();
        Response response = request(slow);
        EXPECT_EQ(response.error, c.error);
        // For a body that gets through, this is the time the server needs to send it. For a cut
        // one it is the limit itself, so a timeout that fires early fails as well.
        EXPECT_GE(millisecondsSince(start), c.atLeastMs);
        if (c.error.empty())
        {
            EXPECT_EQ(response.body.find_first_not_of('d'), std::string::npos) << response.body;
        }
    }
}

// Each platform failure reaches the caller in the wording the download classifier knows.
TEST_F(ClientTest, TransportFailuresUseThePlatformWording)
{
    struct Case
    {
        std::string name;
        std::string url;
        int64_t idleTimeoutMs;
        std::string error;
        // The default lets rows that do not test the total limit leave it out; zero sets no such
        // limit.
        int64_t totalTimeoutMs = 0;
    };
    // A label longer than 63 bytes cannot be put into a DNS query, so the lookup fails without traffic.
    const std::string unresolvable = "https://" + std::string(64, 'a') + ".test/";
    // In the slow row the idle limit is 0, so only the total limit of 700 ms can end the 5000 ms
    // wait. The last row breaks off a 5000-byte file at 1000, which must be reported as a lost
    // connection, not as a shorter body.
    const Case cases[] = {
        {"unresolvable", unresolvable, 0, Failure::cannotFindHost},
        {"closed port", "http://127.0.0.1:" + std::to_string(findFreePort()) + "/", 0,
         Failure::cannotConnect},
        {"stalling server", server.url("/stall"), 1000, Failure::timedOut},
        {"slow whole answer", server.url("/slow?ms=5000"), 0, Failure::timedOut, 700},
        {"lying length", server.url("/lying-length"), 0, Failure::connectionLost},
        {"cut mid-body", server.url("/file/cut.bin?cut=1000"), 0, Failure::connectionLost},
    };
    // The table above only names this file in a URL, so it is enough that it exists before the
    // first request is made.
    writeFile(files / "cut.bin", makeContent(5000));
    for (const auto& c : cases)
    {
        Request failing(c.url);
        failing.idleTimeoutMs = c.idleTimeoutMs;
        failing.totalTimeoutMs = c.totalTimeoutMs;
        Response response = request(failing);
        EXPECT_EQ(response.error, c.error) << c.name;
        EXPECT_EQ(response.status, c.error.empty() ? 200 : 0) << c.name;
    }
}

// The same server and file are asked for before and after the authority file is set, so that
// setting alone decides between sslError and an answer.
TEST(ClientTls, VerifiesTheServerCertificate)
{
    kesp::Testing::TemporaryFolder files;
    writeFile(files / "hello.txt", "hello over tls");
    NginxServer nginx(files.path());

    Response untrusted = request(Request(nginx.secureUrl("/hello.txt")));
    EXPECT_EQ(untrusted.error, Failure::sslError);

    setCertificateAuthorityFile(nginx.certificate());
    Response trusted = request(Request(nginx.secureUrl("/hello.txt")));
    // The certificate has to match when the host is given as an IP address, not only under the
    // default host name of secureUrl.
    Response byAddress = request(Request(nginx.secureUrl("/hello.txt", "127.0.0.1")));
    // The setting belongs to no single Request and stays in force for later ones, so it is put
    // back right after the last request that needs it.
    setCertificateAuthorityFile("");
    EXPECT_EQ(trusted.error, "");
    EXPECT_EQ(trusted.body, "hello over tls");
    EXPECT_EQ(byAddress.body, "hello over tls");
}

TEST(ContentRangeTest, ParsesAndClassifies)
{
    struct Case
    {
        std::string value;
        int64_t first, last, total;
    };
    // A field that is absent or unreadable becomes -1, and "*" as the total also gives -1. Space
    // around the value is accepted. Without a slash, or with a unit other than bytes, nothing is
    // used, but in "bytes x-2/3" only first is lost and 2 and 3 are kept, so a caller must check
    // each field it relies on.
    const Case cases[] = {
        {"bytes 400-999/1000", 400, 999, 1000},
        {" bytes 0-0/*\r\n", 0, 0, -1},
        {"bytes */1000", -1, -1, 1000},
        {"bytes 1-2", -1, -1, -1},
        {"items 1-2/3", -1, -1, -1},
        {"bytes x-2/3", -1, 2, 3},
    };
    for (const auto& c : cases)
    {
        ContentRange range = parseContentRange(c.value);
        EXPECT_EQ(range.first, c.first) << c.value;
        EXPECT_EQ(range.last, c.last) << c.value;
        EXPECT_EQ(range.total, c.total) << c.value;
    }

    // The last argument is the number of bytes already held. A 206 may be appended only if its
    // range starts exactly there: 400 fits 400-999, and 300 does not. A 200 carries the whole
    // content, so the held bytes are given up. With nothing held there is nothing to mismatch, and
    // even a 404 gives restart.
    Headers continuing{{"content-range", "bytes 400-999/1000"}};
    EXPECT_EQ(classifyResume(206, continuing, 400), ResumeMode::append);
    EXPECT_EQ(classifyResume(206, continuing, 300), ResumeMode::mismatch);
    EXPECT_EQ(classifyResume(200, {}, 400), ResumeMode::restart);
    EXPECT_EQ(classifyResume(416, {}, 400), ResumeMode::mismatch);
    EXPECT_EQ(classifyResume(404, {}, 400), ResumeMode::mismatch);
    EXPECT_EQ(classifyResume(404, {}, 0), ResumeMode::restart);
}

// This thread is the message thread, and callbacks can run on it only while pumpUntil is pumping.
// That is why collect can append to a plain vector without a lock.
TEST_F(ClientTest, AsyncAnswersArriveOnTheMessageThread)
{
    const auto messageThread = std::this_thread::get_id();
    std::vector<Response> answers;
    bool onMessageThread = true;
    auto collect = [&](const Response& response)
    {
        onMessageThread = onMessageThread && std::this_thread::get_id() == messageThread;
        answers.push_back(response);
    };
    // Even a request refused for its URL reports through the callback, so the caller has one path
    // for success and failure.
    asyncRequest(Request(""), collect);
    asyncRequest(Request(server.url("/status/404")), collect);
    kesp::Testing::pumpUntil([&] { return answers.size() == 2; });
    // The sort and the indexing below need both answers, so the test stops here if the pump gave
    // up early.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(onMessageThread);
    // The two answers may arrive in either order. Sorting by status puts the failed one, with
    // status 0, ahead of the 404.
    std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return a.status < b.status; });
    EXPECT_EQ(answers[0].error, "URL cannot be empty");
    EXPECT_EQ(answers[1].status, 404);
}

namespace
{
// How many connections the server has accepted; asked over the client itself, so the answer also shows that
// the connection it rode carried nothing left over from an earlier exchange.
int connectionsAccepted(const PythonServer& server)
{
    Response response = request(Request(server.url("/connections")));
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.body.find_first_not_of("0123456789"), std::string::npos) << response.body;
    // std::stoi throws on an empty string, so a failed question gives -1, which no real count can
    // equal.
    return response.body.empty() ? -1 : std::stoi(response.body);
}

Response putToEcho(const PythonServer& server, const std::string& bodyFile)
{
    Request put(server.url("/echo"));
    put.method = "PUT";
    put.bodyFile = bodyFile;
    return request(put);
}
} // namespace

// The count runs on from case to case and stays at 1 throughout, so plain requests, downloads,
// followed redirects and work on other threads all draw on the same kept connection.
TEST_F(ClientTest, RequestsToOneServerRideOneConnection)
{
    writeFile(files / "small.bin", makeContent(3000));
    writeFile(files / "upload.bin", makeContent(100000));
    const std::string destination = files / "downloaded.bin";
    auto get = [&](const std::string& target) { return request(Request(server.url(target))); };
    struct Case
    {
        std::string name;
        std::function<Response()> exchange;
        int32_t status;
    };
    const Case cases[] = {
        {"get", [&] { return get("/status/200"); }, 200},
        {"post", [&] { return request(Request(server.url("/echo"), "payload")); }, 200},
        {"body from a file",
         [&] { return putToEcho(server, files / "upload.bin"); },
         200},
        {"error answer", [&] { return get("/status/404"); }, 404},
        {"download", [&] { return performDownload(Request(server.url("/file/small.bin")), destination, 0); },
         200},
        {"redirects followed", [&] { return get("/redirect/2"); }, 200},
        // Analytics batches and asynchronous requests each run on a thread of their own.
        {"on a new thread",
         [&]
         {
             Response response;
             // Joined before returning, so the answer is complete and the connection can be handed
             // on before the next round asks for it.
             std::thread([&] { response = get("/status/200"); }).join();
             return response;
         },
         200},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The second and third rounds show that this kind of exchange gives back a connection fit
        // for its own kind, and the count after them that it suits a plain GET too.
        for (int round = 0; round < 3; ++round)
        {
            Response response = c.exchange();
            EXPECT_EQ(response.error, "");
            EXPECT_EQ(response.status, c.status);
        }
        EXPECT_EQ(connectionsAccepted(server), 1);
    }
    // Three downloads went to this path. Finding 3000 bytes and not 9000 shows that each one
    // replaced the file instead of adding to it.
    EXPECT_EQ(readFile(destination), makeContent(3000));
}

// The handle that ran one request runs the next on the same connection; nothing the first one set (method,
// body, headers, redirect policy, where the body goes) may carry over.
TEST_F(ClientTest, ARequestOnAKeptConnectionCarriesNothingOfTheOneBefore)
{
    writeFile(files / "small.bin", makeContent(3000));
    writeFile(files / "upload.bin", makeContent(200));
    const std::string destination = files / "downloaded.bin";
    // Sets nothing but the URL, so a method other than GET, a body or an extra header in its echo
    // must have come from the step before.
    auto echo = [&] { return request(Request(server.url("/echo"))); };
    struct Step
    {
        std::string name;
        std::function<Response()> exchange;
        int32_t status;
        std::vector<std::string> bodyHas;
        std::vector<std::string> bodyLacks;
    };
    // The order matters: a step that sets something is followed by one that would show it. For
    // example, a HEAD setting that stuck would leave the next GET without a body, and a download
    // target that stuck would send the last echo to the file.
    const Step steps[] = {
        {"post with a header, no redirects, a cap",
         [&]
         {
             Request post(server.url("/echo"), "first body");
             post.headers["X-First"] = "yes";
             post.followRedirects = false;
             post.maxResponseBytes = 100000;
             return request(post);
         },
         200, {"\"method\": \"POST\"", "\"body\": \"first body\"", "X-First"}, {}},
        {"get after it", echo, 200, {"\"method\": \"GET\"", "\"body\": \"\""}, {"X-First", "first body"}},
        {"head answered with a redirect not followed",
         [&]
         {
             Request head(server.url("/redirect-to?url=/echo"));
             head.method = "HEAD";
             head.followRedirects = false;
             return request(head);
         },
         302, {}, {}},
        {"get after a head reads its body", echo, 200, {"\"method\": \"GET\""}, {}},
        {"put from a file",
         [&] { return putToEcho(server, files / "upload.bin"); },
         200, {"\"method\": \"PUT\"", "\"Content-Length\": \"200\""}, {}},
        {"get after a put", echo, 200, {"\"method\": \"GET\""}, {"Content-Length"}},
        {"redirects followed again", [&] { return request(Request(server.url("/redirect/1"))); }, 200,
         {"arrived"}, {}},
        {"download", [&] { return performDownload(Request(server.url("/file/small.bin")), destination, 0); },
         200, {}, {}},
        {"get after a download answers in memory", echo, 200, {"\"method\": \"GET\""}, {}},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        Response response = step.exchange();
        // Ends the test at the first failed step, since the later ones only mean something after
        // the exchange they follow.
        ASSERT_EQ(response.error, "");
        EXPECT_EQ(response.status, step.status);
        for (const auto& text : step.bodyHas)
            EXPECT_NE(response.body.find(text), std::string::npos) << response.body;
        for (const auto& text : step.bodyLacks)
            EXPECT_EQ(response.body.find(text), std::string::npos) << response.body;
    }
    // Read after the last echo, so it also shows that the later answer was not written into the
    // downloaded file.
    EXPECT_EQ(readFile(destination), makeContent(3000));
    // One connection for all but the HEAD's, which is never lent on.
    EXPECT_EQ(connectionsAccepted(server), 2);
}

// A transfer that stops before its answer was read whole leaves bytes on its connection; the next request
// must not read them as its own answer.
TEST_F(ClientTest, AStoppedTransferClosesItsConnection)
{
    struct Case
    {
        std::string target;
        int64_t maxResponseBytes;
        int64_t idleTimeoutMs;
        int cancelAfterMs;
        std::string error;
    };
    // Each row stops the transfer in its own way: 100000 bytes against a cap of 10, gaps of 1000
    // ms against an idle limit of 300, and a steady drip of about 5 s cancelled after 300 ms.
    const Case cases[] = {
        {"/bytes?n=100000", 10, 0, 0, "The response exceeded 10 bytes"},
        {"/drip?count=5&interval=1000", 0, 300, 0, Failure::timedOut},
        {"/drip?count=100&interval=50", 0, 0, 300, Failure::cancelled},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        // Asking first leaves a healthy connection for the stopped transfer to ride. That transfer
        // must take the connection down with it, so the count at the end of the case needs a new
        // one and reads exactly one more.
        const int before = connectionsAccepted(server);
        DownloadProgress progress;
        Request stopped(server.url(c.target));
        stopped.maxResponseBytes = c.maxResponseBytes;
        stopped.idleTimeoutMs = c.idleTimeoutMs;
        stopped.progress = &progress;
        std::thread canceller;
        if (c.cancelAfterMs > 0)
            canceller = std::thread(
                [&]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
                    progress.cancel = true;
                });
        EXPECT_EQ(request(stopped).error, c.error);
        // Rows without a cancel never start the thread, and joining an empty one would throw. A
        // started one must be joined before it and progress go out of scope.
        if (canceller.joinable())
            canceller.join();
        EXPECT_EQ(connectionsAccepted(server), before + 1);
    }
}

// A server that sends more than its answer leaves bytes on the connection after a whole exchange; the next
// request must not take them for its own answer.
TEST_F(ClientTest, BytesSentPastAnAnswerAreNeverReadAsTheNextAnswer)
{
    struct Case
    {
        std::string target;
        std::string method;
        int32_t status;
    };
    const Case cases[] = {{"/longer-than-declared", "GET", 200},
                          {"/no-content-with-body", "GET", 204},
                          {"/head-with-body", "HEAD", 200}};
    // Asked under another name, so that the question does not ride the connection under test.
    const std::string straysSent = "http://localhost:" + std::to_string(server.port()) + "/strays-sent";
    // The server's total runs across the cases, so this one does too. Connections add up likewise:
    // starting from 1, the first case ends at 3, because the question and the count each open one,
    // and the next two end at 4 and 5.
    int strays = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const int before = connectionsAccepted(server);
        Request asked(server.url(c.target));
        asked.method = c.method;
        EXPECT_EQ(request(asked).status, c.status);
        ++strays;
        // Waits until the server reports the extra bytes as sent. Without this, the next request
        // could go out before them and the test would pass without meeting them.
        ASSERT_TRUE(kesp::Testing::pumpUntil(
            [&] { return request(Request(straysSent)).body == std::to_string(strays); }));
        // The question rode a connection of its own, opened by the first case; this count rides a new one.
        EXPECT_EQ(connectionsAccepted(server), before + (strays == 1 ? 2 : 1));
        const Response next = request(Request(server.url("/status/200")));
        EXPECT_EQ(next.status, 200) << next.error;
        EXPECT_EQ(next.body, "status 200");
    }
}

// Bytes that follow a HEAD's answer may arrive after the connection was checked and lent on.
TEST_F(ClientTest, ALateAnswerToAHeadIsNeverReadAsTheNextAnswer)
{
    // The method decides how the answer is read: a HEAD's answer ends with its headers, so
    // whatever follows on that connection belongs to no request.
    Request head(server.url("/head-then-late-answer"));
    head.method = "HEAD";
    ASSERT_EQ(request(head).status, 200);
    const Response next = request(Request(server.url("/status/201")));
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.status, 201);
    EXPECT_EQ(next.body, "status 201");
}

// The question is a GET, so if the server drops it, the client sends it again and the number still
// arrives. As in connectionsAccepted, -1 stands for an empty body.
int requestsDropped(const PythonServer& server)
{
    Response response = request(Request(server.url("/dropped")));
    EXPECT_EQ(response.error, "");
    return response.body.empty() ? -1 : std::stoi(response.body);
}

// A server may read a request on a kept connection and close it without an answer. A request that changes
// nothing goes again on a new connection; one the server may have acted on arrives once, and its caller
// hears the connection was lost.
TEST_F(ClientTest, OnlyARequestThatChangesNothingIsSentAgainAfterAnUnansweredClose)
{
    writeFile(files / "upload.bin", "from the file");
    struct Case
    {
        std::string method;
        std::string body;
        std::string bodyFile;
        bool sentAgain;
    };
    // The method decides, not the presence of a body: a POST without one and a DELETE are not
    // repeated either, because the server may have acted on them before closing.
    const Case cases[] = {
        {"GET", "", "", true},
        {"POST", "from memory", "", false},
        {"POST", "", files / "upload.bin", false},
        {"POST", "", "", false},
        {"PUT", "from memory", "", false},
        {"PUT", "", files / "upload.bin", false},
        {"DELETE", "", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + " " + (c.bodyFile.empty() ? "'" + c.body + "'" : "file"));
        // Makes the server drop the next request, which is the question on the following line.
        // That question is repeated and reads a number that already includes its own drop, so
        // after a second /drop-next the request under test adds exactly one.
        ASSERT_EQ(request(Request(server.url("/drop-next"))).status, 200);
        const int dropped = requestsDropped(server);
        // The probe above rode the kept connection; drop it again for the request under test.
        ASSERT_EQ(request(Request(server.url("/drop-next"))).status, 200);
        Request asked(server.url("/echo"), c.body);
        // Set after construction because a Request built with a body argument starts as POST,
        // which would be wrong for the GET, PUT and DELETE rows.
        asked.method = c.method;
        asked.bodyFile = c.bodyFile;
        Response response = request(asked);
        // Shows that the request did reach the server and was dropped. Without this, the GET row
        // could succeed simply because it was never dropped.
        EXPECT_EQ(requestsDropped(server), dropped + 1);
        if (c.sentAgain)
        {
            EXPECT_EQ(response.error, "");
            EXPECT_EQ(response.status, 200);
            continue;
        }
        EXPECT_EQ(response.error, Failure::connectionLost);
        EXPECT_EQ(response.status, 0);
    }
}

// A redirect that keeps the method sends the body again: the server answered, so nothing went twice unasked.
TEST_F(ClientTest, AnAnsweredRedirectStillCarriesTheBody)
{
    // Status 307 tells the client to repeat the same method and body at the new address, so the
    // text must turn up in the echo of the second request.
    Request asked(server.url("/redirect-to?code=307&url=/echo"), "kept across");
    asked.method = "POST";
    Response response = request(asked);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("kept across"), std::string::npos) << response.body;
}

// Transfers on several threads at once each hold a connection of their own, and hand it on when done.
TEST_F(ClientTest, ThreadsAtOnceUseNoMoreConnectionsThanThreads)
{
    constexpr int threads = 4;
    // Sized before any thread starts and never resized. Each thread writes only its own element,
    // so no lock is needed, and the checks run on the test's thread after the joins.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 10; ++i)
                {
                    // The text is unique to one thread and round, such as "thread 2 request 7", so
                    // an answer that reached the wrong thread is noticed.
                    const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
                    Response response = request(Request(server.url("/echo"), body));
                    if (response.body.find("\"body\": \"" + body + "\"") == std::string::npos)
                        failures[t] = body + ": " + response.error + " " + response.body;
                }
            });
    for (auto& thread : running)
        thread.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
    // Asked after all threads have ended, so it should find a connection they handed back. It may
    // be fewer than 4 if the transfers did not overlap, but a fifth would mean that one was opened
    // while another lay idle.
    const int accepted = connectionsAccepted(server);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, threads);
}
