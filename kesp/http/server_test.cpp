/*
 * Drives real Server objects over loopback sockets, with curl, the project's own client and
 * hand-written bytes as peers. The test thread doubles as the message thread, so the server
 * accepts, reads and, outside pool and streaming routes, answers only while a test pumps the loop.
 * Clients that wait for a reply therefore run on threads of their own and hand it back through a
 * future, which the test awaits by pumping; waiting on such a future directly would stall both
 * sides. The fixture registers a common set of routes and starts on a free port, and a background
 * flood of slow connections puts the connection limits under pressure.
 */
#include "kesp/http/client.h"
#include "kesp/http/server.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;
using namespace std::chrono_literals;

namespace
{
// Runs the message thread's loop (this thread) until the future is ready.
template <typename T> T pumpUntilReady(std::future<T>& future, std::chrono::milliseconds limit = 20s)
{
    // Polling with a zero wait keeps the loop turning; a blocking wait here would stop the server
    // that the peer is waiting for.
    if (!kesp::Testing::pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, limit))
        throw std::runtime_error("timed out waiting for the peer");
    // An exception thrown on the client's thread, such as a failed connect, comes out here and
    // fails the test.
    return future.get();
}

// The kernel completes the connect as soon as it queues it for the listener, before the server
// accepts it. That is why tests may call this on the message thread itself while the loop stands
// still.
int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    // Bounds each receive at 15 s, below the 20 s default of pumpUntilReady, so a server that
    // never answers usually shows up as an empty or partial reply rather than as a time-out of the
    // pump.
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The server closes after one answer, so the end of the stream marks the end of the reply. An
// error or a receive time-out ends the loop too and yields what came so far; an empty string thus
// means that no byte of an answer arrived.
std::string readAll(int fd)
{
    std::string reply;
    char buffer[65536];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, size_t(got));
    return reply;
}

// Sends the pieces with a pause between them, then reads until the server closes.
std::future<std::string> rawExchange(int port, std::vector<std::string> pieces,
                                     std::chrono::milliseconds pause = 2ms)
{
    // The async policy is required: a deferred task never reports ready to the zero wait in
    // pumpUntilReady and would not start. The port and pieces are captured by value because the
    // caller's arguments may be gone before the thread is done.
    return std::async(std::launch::async,
                      [port, pieces, pause]
                      {
                          int fd = connectTo(port);
                          for (const auto& piece : pieces)
                          {
                              ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                              // The pause gives the server a chance to read each piece on its own,
                              // though TCP may still join neighbours. It also follows the last
                              // piece, before reading starts.
                              std::this_thread::sleep_for(pause);
                          }
                          std::string reply = readAll(fd);
                          ::close(fd);
                          return reply;
                      });
}

std::future<CommandResult> runAsync(const std::string& command)
{
    return std::async(std::launch::async, [command] { return runCommand(command); });
}

class ServerTest : public ::testing::Test
{
protected:
    // All routes are registered before the start, because the server works from a snapshot taken
    // there. A test that needs other limits passes its own options; port 0 lets the system choose,
    // so runs side by side do not collide.
    void startWith(Server::Options options = {})
    {
        server = std::make_unique<Server>(options);
        server->addGetRoute("/callback",
                            [this](const Request& request)
                            {
                                // Keeps the parsed request for the test to inspect. No lock is
                                // needed: with event loop dispatch the handler runs on the test's
                                // own thread, and the pool test does not call this route.
                                seen = request;
                                Response response;
                                response.setBody(
                                    "code=" + (request.query.count("code") ? request.query.at("code") : ""),
                                    "text/plain");
                                return response;
                            });
        server->addRoute("POST", "/echo",
                         [](const Request& request)
                         {
                             Response response;
                             response.setBody(request.body, "application/octet-stream");
                             return response;
                         });
        // 8 << 20 is 8388608 bytes, chosen to be more than the socket buffers take at once, so the
        // answer has to be continued whenever the client makes room.
        server->addGetRoute("/big",
                            [](const Request&)
                            {
                                Response response;
                                response.setBody(std::string(8 << 20, 'b'), "application/octet-stream");
                                return response;
                            });
        server->addStreamingRoute("POST", "/upload",
                                  [](const Request&, RequestBodyReader& body)
                                  {
                                      // An empty piece marks the end of the body. Replying with
                                      // size and hash keeps the answer short however large the
                                      // upload; the tests compute the same std::hash in the same
                                      // process, so the values are comparable.
                                      std::string all;
                                      for (std::string piece = body.read(65536); !piece.empty();
                                           piece = body.read(65536))
                                          all += piece;
                                      Response response;
                                      response.setBody(std::to_string(all.size()) + " " +
                                                           std::to_string(std::hash<std::string>()(all)),
                                                       "text/plain");
                                      return response;
                                  });
        ASSERT_TRUE(server->start(0));
        port = server->port();
    }

    std::string url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    kesp::Testing::TemporaryFolder scratch;
    std::unique_ptr<Server> server;
    int port = 0;
    Request seen;
};
} // namespace

TEST_F(ServerTest, AnswersCurlOnTheCallbackRoute)
{
    startWith();
    EXPECT_GT(port, 0);
    auto curl = runAsync("curl -s -i '" + url("/callback?code=a%20b&state=1") + "'");
    CommandResult result = pumpUntilReady(curl);
    EXPECT_EQ(result.exitCode, 0);
    // The whole reply is compared, so the order of the headers counts as well. The query value is
    // decoded for the handler, %20 becoming a space, which makes the body "code=a b" 8 bytes long,
    // while the recorded url below keeps its escapes.
    EXPECT_EQ(result.output, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
                             "Connection: close\r\n\r\ncode=a b");
    EXPECT_EQ(seen.url, "/callback?code=a%20b&state=1");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
    EXPECT_GT(seen.remotePort, 0);
    // curl sends the name as "Host"; looking it up in lower case must find it all the same.
    EXPECT_EQ(findHeader(seen.headers, "host"), "127.0.0.1:" + std::to_string(port));
}

TEST_F(ServerTest, LifecycleOfStartAndStop)
{
    Server idle;
    EXPECT_EQ(idle.port(), -1);
    // Stopping a server that never started must do no harm: there is no listener, connection or
    // timer to release yet.
    idle.stop();
    startWith();
    // This route comes after the snapshot, so it answers 404 for now. The refused second start
    // must not pick it up either: listen returns before it replaces the handlers.
    server->addGetRoute("/late", [](const Request&) { return Response(); });
    EXPECT_FALSE(server->start(0));
    auto late = rawExchange(port, {"GET /late HTTP/1.1\r\n\r\n"});
    EXPECT_NE(pumpUntilReady(late).find("404 Not Found"), std::string::npos);

    Server second;
    // The first server is still listening on this port, so the bind fails even though address
    // reuse is set, and the port of the second server stays at -1.
    EXPECT_FALSE(second.start(port)); // taken
    EXPECT_EQ(second.port(), -1);

    server->stop();
    EXPECT_EQ(server->port(), -1);
    // A second stop finds the descriptors already at -1 and the connections gone. The start after
    // it shows that stopping is not final.
    server->stop();
    ASSERT_TRUE(server->start(0)); // with the routes added since
    port = server->port();
    auto now = rawExchange(port, {"GET /late HTTP/1.1\r\n\r\n"});
    EXPECT_NE(pumpUntilReady(now).find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, RequestsInPiecesMalformedAndUnrouted)
{
    startWith();
    std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::vector<std::string> bytes;
    // One byte per piece: the 47 bytes of the request take about 94 ms to send, and the parser has
    // to recognise the end of the head and gather the body across many small reads.
    for (char c : request)
        bytes.emplace_back(1, c);
    auto pieces = rawExchange(port, bytes);
    EXPECT_EQ(pumpUntilReady(pieces), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");

    struct Case
    {
        std::string request;
        std::string reply;
    };
    // The 404 cases show that the method counts, that it is compared with its case, and that a
    // plain path does not match longer ones. Only the status line is compared there, so the text
    // of the body is left open.
    const Case cases[] = {
        {"GET /callback\r\n\r\n", ""}, // no version: closed without a word
        {"\r\n\r\n", ""},
        {"POST /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"get /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /callback/extra HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases)
    {
        auto exchange = rawExchange(port, {c.request});
        std::string reply = pumpUntilReady(exchange);
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.request;
        // Against an empty expectation the prefix check above passes for any reply, so silence
        // needs a check of its own.
        if (c.reply.empty())
        {
            EXPECT_EQ(reply, "");
        }
    }
}

TEST_F(ServerTest, CapsOnHeadAndBody)
{
    Server::Options options;
    // 20480 bytes lie between the two requests below, whose queries are 16384 and 24576 bytes
    // long.
    options.maxHeadBytes = 20 * 1024;
    startWith(options);

    // A 16 KiB query fits; a head over the cap does not.
    std::string query(16 * 1024, 'q');
    auto fits = rawExchange(port, {"GET /callback?code=" + query + " HTTP/1.1\r\n\r\n"});
    EXPECT_NE(pumpUntilReady(fits).find("200 OK"), std::string::npos);
    // The blank line that ends a head is left out on purpose: the cap must act on what is
    // buffered, not wait for a complete head. With full reads of 4096 bytes, five make exactly
    // 20480 and still pass, and the sixth goes over.
    auto tooLong = rawExchange(port, {"GET /callback?code=" + std::string(24 * 1024, 'q') + " HTTP/1.1\r\n"});
    EXPECT_EQ(pumpUntilReady(tooLong).substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");

    // 2 MiB against the default body cap of 1 MiB. The server judges by the announced
    // Content-Length once the head is complete, so it answers 413 without collecting the body.
    writeFile(scratch / "big.bin", makeContent(2 << 20));
    auto curl = runAsync("curl -s -o /dev/null -w '%{http_code}' --data-binary @'" + scratch / "big.bin" +
                         "' '" + url("/echo") + "'");
    EXPECT_EQ(pumpUntilReady(curl).output, "413");
    auto fine = runAsync("curl -s --data-binary 'small body' '" + url("/echo") + "'");
    EXPECT_EQ(pumpUntilReady(fine).output, "small body");
}

TEST_F(ServerTest, IdleConnectionsAreClosed)
{
    Server::Options options;
    // The head deadline keeps its default of 10 s, so a close well before that can only come from
    // the idle timer. The bounds below use this: 250 ms leaves a little slack under 300 ms, and 5
    // s is still far from the deadline.
    options.idleTimeoutMs = 300;
    startWith(options);
    auto started = std::chrono::steady_clock::now();
    auto silent = rawExchange(port, {"GET /callback HTTP/1.1\r\n"}); // never finishes its head
    EXPECT_EQ(pumpUntilReady(silent), "");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(ServerTest, AClientThatDoesNotReadBlocksNobody)
{
    startWith();
    // This client is connected and has sent its request before the loop runs, so it is queued
    // ahead of curl. The 5 s limit on curl keeps the stall below the default idle time-out of 10
    // s, after which the unfinished answer would be dropped.
    int stubborn = connectTo(port);
    std::string ask = "GET /big HTTP/1.1\r\n\r\n";
    ::send(stubborn, ask.data(), ask.size(), MSG_NOSIGNAL);
    // The 8 MiB answer cannot all fit into the socket buffers; the message thread must carry on anyway.
    auto other = runAsync("curl -s -m 5 '" + url("/callback?code=7") + "'");
    EXPECT_EQ(pumpUntilReady(other).output, "code=7");
    // And the stubborn client still gets all of its answer once it reads.
    auto reader = std::async(std::launch::async, [stubborn] { return readAll(stubborn); });
    std::string reply = pumpUntilReady(reader);
    ::close(stubborn);
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
    // The 4 skips the blank line between head and body, leaving exactly the 8388608 bytes of the
    // handler's answer.
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, 8u << 20);
}

TEST_F(ServerTest, StreamingRoutesTakeChunkedAndContinuedBodies)
{
    startWith();
    // 3 MiB is three times the default body cap. It must pass anyway, because the streaming route
    // is looked up before the announced length is checked, and the handler reads the body itself.
    std::string content = makeContent(3 << 20, 4);
    writeFile(scratch / "upload.bin", content);
    std::string expected =
        std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>()(content));

    struct Case
    {
        std::string name;
        std::string flags;
    };
    const Case cases[] = {
        {"content-length", ""},
        {"chunked", "-H 'Transfer-Encoding: chunked'"},
        // curl waits a whole second for the interim answer when none comes; the limit shows it came.
        {"100-continue", "-H 'Expect: 100-continue' --expect100-timeout 10"},
    };
    for (const auto& c : cases)
    {
        auto started = std::chrono::steady_clock::now();
        auto curl = runAsync("curl -s -m 8 " + c.flags + " --data-binary @'" + scratch / "upload.bin" +
                             "' '" + url("/upload") + "'");
        CommandResult result = pumpUntilReady(curl);
        EXPECT_EQ(result.output, expected) << c.name;
        // Without the interim answer curl would hold the body back for 10 s, and its own limit of
        // 8 s would end it first, so the output check would fail along with this one.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }

    // The head alone is enough to start the streaming thread, so the bad size line usually arrives
    // while the handler is already reading. "zz" is no hexadecimal number; the reply is 400 with
    // an 18-byte text that the route's handler never produces.
    auto broken =
        rawExchange(port, {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n"});
    std::string reply = pumpUntilReady(broken);
    EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
                     "Connection: close\r\n\r\nInvalid chunk size");
}

TEST_F(ServerTest, OurClientAgainstOurServer)
{
    startWith();
    std::string body = makeContent(300000, 2);
    // The client call blocks until it has its answer, hence the thread. Capturing by reference is
    // fine because the future is declared after the body, and the destructor of an async future
    // waits for its task.
    auto post = std::async(std::launch::async, [&] { return request(Request(url("/echo"), body)); });
    Response response = pumpUntilReady(post);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body);
}

TEST_F(ServerTest, PoolDispatchAnswersAndSurvivesARestart)
{
    Server::Options options;
    options.dispatchMode = Server::DispatchMode::threadPool;
    options.threadCount = 2;
    startWith(options);
    // Stopping ends the pool for good, so the next start has to build a new dispatcher. The second
    // round fails if requests still go to the stopped one.
    for (int round = 0; round < 2; ++round)
    {
        // Reading still happens on the message thread; the handler and the answer run on a pool worker.
        auto curl = runAsync("curl -s -m 5 --data-binary 'round " + std::to_string(round) + "' '" +
                             url("/echo") + "'");
        EXPECT_EQ(pumpUntilReady(curl).output, "round " + std::to_string(round));
        server->stop();
        ASSERT_TRUE(server->start(0));
        // Port 0 may yield a different port after each start, so the old number must not be
        // reused.
        port = server->port();
    }
}

TEST_F(ServerTest, StreamingBodyThatCameWithTheHead)
{
    startWith();
    // Head and body go out in one send, so the server's first read normally takes both. Those five
    // bytes must reach the handler as the initial bytes of its stream; otherwise it would wait on
    // the socket for data that was already read.
    auto exchange = rawExchange(port, {"POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"});
    std::string reply = pumpUntilReady(exchange);
    EXPECT_NE(reply.find("\r\n\r\n5 " + std::to_string(std::hash<std::string>()("hello"))), std::string::npos)
        << reply;
}

TEST_F(ServerTest, LoopbackServerIsNotReachableFromOtherAddresses)
{
    startWith();
    std::string other;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0)
    {
        for (ifaddrs* entry = list; entry && other.empty(); entry = entry->ifa_next)
        {
            // Interfaces without an address come with a null pointer, which has to be ruled out
            // before the family is read.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                        sizeof text);
            // rfind from position 0 is a test for the prefix: any 127.x.x.x address is passed
            // over, and the first other IPv4 address ends the search.
            if (std::string(text).rfind("127.", 0) != 0)
                other = text;
        }
        ::freeifaddrs(list);
    }
    if (other.empty())
        GTEST_SKIP() << "this machine has no address besides loopback";
    // The machine's own address: the connection never leaves the host.
    auto curl = runAsync("curl -s -o /dev/null -w '%{http_code}' -m 5 'http://" + other + ":" +
                         std::to_string(port) + "/callback'");
    // curl prints 000 when it got no HTTP response at all, as with a refused connection.
    EXPECT_EQ(pumpUntilReady(curl).output, "000");
}

namespace
{
// Clients that open connections and then send one byte every `interval`, never finishing their head (or
// send nothing at all). Counts how many are still open; with `reconnect`, each one the server closes is
// opened again at once, as a flood keeps coming. A churning flood stays silent and closes each of its
// connections itself before it is half a second old, opening a new one at once.
class SlowClients
{
public:
    enum class Kind
    {
        // A connection the server closes stays closed, so the count can only fall; the tests that
        // wait for it to drop rely on this.
        trickle,
        trickleAndReconnect,
        silentAndReconnect,
        // Closed by the client at an age of 300 ms, below the server's 500 ms of protection, so
        // the server finds hardly any of them old enough to evict.
        churn,
    };

    SlowClients(int port, int count, std::chrono::milliseconds interval, Kind kind = Kind::trickle)
    {
        for (int i = 0; i < count; ++i)
            fds.push_back(connectTo(port));
        // Both vectors are filled before the thread starts and belong to it from then on, until
        // the destructor has joined it. That is why they need no lock.
        opened.assign(fds.size(), std::chrono::steady_clock::now());
        const bool reconnect = kind != Kind::trickle;
        const bool silent = kind == Kind::silentAndReconnect || kind == Kind::churn;
        const bool churn = kind == Kind::churn;
        thread = std::thread(
            [this, port, interval, reconnect, silent, churn]
            {
                while (!stop)
                {
                    int open = 0;
                    const auto now = std::chrono::steady_clock::now();
                    for (size_t i = 0; i < fds.size(); ++i)
                    {
                        int& fd = fds[i];
                        char byte;
                        // A receive of 0 means the server closed the connection; with nothing to
                        // read it returns -1 and the connection stays. The order matters: a byte
                        // is sent only if no close was seen and the kind is not silent, and the
                        // age counts only for churn.
                        if (fd >= 0 && (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                                        (!silent && ::send(fd, "G", 1, MSG_NOSIGNAL) < 0) ||
                                        (churn && now - opened[i] >= 300ms)))
                        {
                            ::close(fd);
                            fd = -1;
                        }
                        if (fd < 0 && reconnect)
                        {
                            // An exception leaving the thread's function would end the process.
                            // After a failed connect the slot stays at -1 and is tried again in
                            // the next round.
                            try
                            {
                                fd = connectTo(port);
                                // This is the start of the round, slightly before the connect, so
                                // the age is overstated a little and a churning connection is
                                // closed early rather than late.
                                opened[i] = now;
                            }
                            catch (const std::runtime_error&)
                            {
                            }
                        }
                        open += fd >= 0;
                    }
                    // Published once per round from a local count, so a reader never sees a
                    // half-counted round.
                    stillOpen = open;
                    std::this_thread::sleep_for(interval);
                }
            });
    }
    ~SlowClients()
    {
        // The thread must have ended before the descriptors are closed, or a round could still use
        // them. Joining takes at least the rest of its current sleep.
        stop = true;
        thread.join();
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    // -1 until the first round is complete, so that a test waiting for a low count does not take
    // the start for success.
    std::atomic<int> stillOpen{-1};

private:
    std::vector<int> fds;
    std::vector<std::chrono::steady_clock::time_point> opened;
    std::atomic<bool> stop{false};
    std::thread thread;
};
} // namespace

TEST_F(ServerTest, SlowHeadersAreCutAtTheHeadDeadline)
{
    Server::Options options;
    options.headTimeoutMs = 600;
    options.idleTimeoutMs = 10000;
    startWith(options);
    auto started = std::chrono::steady_clock::now();
    // One byte per 50 ms makes about 12 bytes before the deadline of 600 ms, far from the head
    // cap. 100 connections also stay below the default cap of 128, so none is closed to make room
    // and the deadline alone is tested.
    SlowClients slow(port, 100, 50ms);
    // Each byte would restart an idle timer; the head deadline holds regardless.
    auto normal = runAsync("curl -s -m 10 '" + url("/callback?code=5") + "'");
    EXPECT_EQ(pumpUntilReady(normal).output, "code=5");
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return slow.stillOpen == 0; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
    auto after = runAsync("curl -s -m 10 '" + url("/callback?code=6") + "'");
    EXPECT_EQ(pumpUntilReady(after).output, "code=6");
}

TEST_F(ServerTest, AFloodBeyondTheCapNeverLocksOutARealClient)
{
    Server::Options options;
    options.maxConnections = 32;
    startWith(options);
    // One byte per 20 ms is nominally 50 bytes a second, under the 64 that count as steady, so
    // these connections can be evicted once their first half second is over.
    SlowClients flood(port, 200, 20ms);
    // Connections still in the listen queue count as open on this side. Reaching 32 thus means
    // that at least 168 of the 200 were closed by the server.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return flood.stillOpen >= 0 && flood.stillOpen <= 32; },
                                                  10s));
    for (int i = 0; i < 3; ++i)
    {
        auto normal = runAsync("curl -s -m 10 '" + url("/callback?code=" + std::to_string(i)) + "'");
        EXPECT_EQ(pumpUntilReady(normal).output, "code=" + std::to_string(i));
    }
    // Lets the flood's thread run several more rounds, so the count checked next is a recent one.
    kesp::Testing::pumpFor(100ms);
    EXPECT_LE(flood.stillOpen, 32);
}

// A flood that keeps coming, silent or trickling bytes, against a client that connects and sends its
// request a little later: the client is neither locked out nor cut off before it sends.
TEST_F(ServerTest, AClientSendingLateIsServedDuringAFloodThatKeepsComing)
{
    struct Case
    {
        const char* what;
        SlowClients::Kind flood;
        // Both delays are shorter than the 500 ms for which a newly accepted connection is
        // protected, so the client must still be there when it sends.
        std::chrono::milliseconds delay;
    } cases[] = {
        {"silent flood, request after 20 ms", SlowClients::Kind::silentAndReconnect, 20ms},
        {"silent flood, request after 200 ms", SlowClients::Kind::silentAndReconnect, 200ms},
        {"trickling flood, request after 20 ms", SlowClients::Kind::trickleAndReconnect, 20ms},
        {"trickling flood, request after 200 ms", SlowClients::Kind::trickleAndReconnect, 200ms},
    };
    Server::Options options;
    options.maxConnections = 32;
    startWith(options);
    int code = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Twice as many connections as the cap. At 5 ms the trickling kind sends nominally 200
        // bytes a second and counts as steady, so these cases also depend on steady senders
        // keeping at most half the room.
        SlowClients flood(port, 64, 5ms, c.flood);
        kesp::Testing::pumpFor(100ms);
        for (int i = 0; i < 2; ++i)
        {
            const std::string expected = "code=" + std::to_string(++code);
            auto reply = std::async(std::launch::async,
                                    [this, delay = c.delay, expected]
                                    {
                                        int fd = connectTo(port);
                                        std::this_thread::sleep_for(delay);
                                        std::string ask = "GET /callback?" + expected + " HTTP/1.1\r\n\r\n";
                                        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                                        std::string text = readAll(fd);
                                        ::close(fd);
                                        return text;
                                    });
            EXPECT_NE(pumpUntilReady(reply).find(expected), std::string::npos);
        }
    }
}

// A real client is served whatever a flood at the cap does: one that sends its head slowly but steadily, as
// over a poor link, as well as one that sends its request at once, while the flood churns connections that
// never grow half a second old, keeps its connections open trickling a byte now and then, or sends as
// steadily as the slow link.
TEST_F(ServerTest, RealClientsAreServedUnderAFlood)
{
    struct Case
    {
        const char* what;
        SlowClients::Kind flood;
        // One byte per 400 ms is 2.5 bytes a second, far below the steady limit of 64; one per 5
        // ms is about 200, the same as the slow client's 20 bytes per 100 ms.
        std::chrono::milliseconds floodInterval;
        // Between the client's pieces of 20 bytes; zero sends the request whole.
        std::chrono::milliseconds pause;
    } cases[] = {
        {"a slow head under a churning flood", SlowClients::Kind::churn, 5ms, 100ms},
        {"a slow head under a trickling flood", SlowClients::Kind::trickleAndReconnect, 400ms, 100ms},
        {"a quick request under a churning flood", SlowClients::Kind::churn, 5ms, 0ms},
        {"a quick request under a trickling flood", SlowClients::Kind::trickleAndReconnect, 400ms, 0ms},
        // As fast as the slow link: such a flood keeps half the room at most.
        {"a quick request under a flood sending steadily", SlowClients::Kind::trickleAndReconnect, 5ms, 0ms},
    };
    Server::Options options;
    options.maxConnections = 32;
    // Only the rule for making room decides here: a client locked out is not let in by the deadline.
    options.headTimeoutMs = 60000;
    options.idleTimeoutMs = 60000;
    startWith(options);
    int code = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SlowClients flood(port, 64, c.floodInterval, c.flood);
        // The flood fills the cap and its first connections outgrow their first half second.
        kesp::Testing::pumpFor(700ms);
        std::vector<std::string> expected;
        std::vector<std::future<std::string>> replies;
        for (int i = 0; i < 3; ++i)
        {
            expected.push_back("code=" + std::to_string(++code));
            // Some 400 bytes, as a browser's head: two seconds over the slow link.
            const std::string ask = "GET /callback?" + expected.back() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-link\r\nCookie: " +
                                    std::string(320, 'c') + "\r\n\r\n";
            // A request of 403 bytes makes 21 pieces, about 2.1 s, over four times the protected
            // half second, so its pace has to keep it in. By the server's measure that pace
            // settles between roughly 181 bytes a second just before a piece and 221 just after.
            // Without a pause the step is the whole length and gives one piece.
            const size_t step = c.pause.count() ? 20 : ask.size();
            std::vector<std::string> pieces;
            for (size_t at = 0; at < ask.size(); at += step)
                pieces.push_back(ask.substr(at, step));
            replies.push_back(rawExchange(port, pieces, c.pause));
        }
        // The three clients run at the same time and are only collected in turn. The limit of 30 s
        // stays below both 60 s time-outs, so neither can free the room that lets a client in.
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_NE(pumpUntilReady(replies[i], 30s).find(expected[i]), std::string::npos);
    }
}

TEST_F(ServerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning)
{
    startWith();
    // Waits in the listen queue until the server can accept it.
    int waiting = connectTo(port);
    std::string ask = "GET /callback?code=9 HTTP/1.1\r\n\r\n";
    ::send(waiting, ask.data(), ask.size(), MSG_NOSIGNAL);

    std::vector<int> hoarded;
    // Duplicates standard input until the process has no descriptor left. The failing call is the
    // last one in the loop, so errno still holds its reason when it is checked.
    for (int fd; (fd = ::dup(0)) >= 0;)
        hoarded.push_back(fd);
    ASSERT_TRUE(errno == EMFILE || errno == ENFILE);
    timespec cpuBefore{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    // Meanwhile accept fails at once, the reserve is given up to take the waiting client, and its
    // answer stays in the socket until it is read below. After that the server retries only every
    // 100 ms, some five times in this span.
    kesp::Testing::pumpFor(500ms);
    timespec cpuAfter{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    // Processor time of all threads in milliseconds; time spent asleep in the loop does not count,
    // which is what tells pausing from spinning.
    double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    // A spinning accept loop burns the whole half second.
    EXPECT_LT(cpuMs, 250.0);

    // The reserve descriptor takes the waiting client while none is free: its whole request is answered.
    auto reply = std::async(std::launch::async, [waiting] { return readAll(waiting); });
    EXPECT_NE(pumpUntilReady(reply, 5s).find("code=9"), std::string::npos);
    for (int fd : hoarded)
        ::close(fd);
    ::close(waiting);
}
