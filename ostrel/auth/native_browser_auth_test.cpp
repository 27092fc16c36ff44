/*
 * Runs real flows against curl, with the test's own thread serving the flow's port from its
 * message loop. The fixture gives each flow a clock that moves only when a test changes `now`, and
 * collects what the flow reports in `results`. Results and events arrive through the loop, so a
 * test pumps until one is there, or calls settle() before it claims that none came. Two tests call
 * handleCallback() directly to act before a queued delivery can run.
 */
#include "ostrel/auth/native_browser_auth.h"

#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/event_recorder_testing.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/resource.h>
#include <unistd.h>

namespace ostrel
{
namespace
{

using kesp::Testing::pumpUntil;
using namespace std::chrono_literals;

// Stands in for the web front-end and need not answer: curl reports a redirect without following
// it.
const std::string webBase = "http://127.0.0.1:9/web";

struct CurlReply
{
    int status = 0; // 0: no connection
    std::string contentType;
    std::string location;
    std::string body;
};

// One GET with curl while the message loop serves the flow's port.
CurlReply curlGet(const std::string& url)
{
    // The body goes to a file of its own, so that the one line read from curl's output holds
    // nothing but the three values of `-w`. `-g` keeps curl from treating brackets and braces in
    // the URL as patterns.
    kesp::Testing::TemporaryFolder folder;
    const auto bodyFile = (folder.path() / "body").string();
    kesp::Testing::ChildProcess curl(
        {"curl", "-s", "-g", "-o", bodyFile, "-w", "%{http_code}|%{content_type}|%{redirect_url}\\n", url});
    // Waiting for curl without pumping would hang, because the reply comes from this same thread.
    const auto line = kesp::Testing::pumpLine(curl);
    CurlReply reply;
    // A refusal reads "400|text/plain; charset=utf-8|": the bars are at 3 and 29, which leaves the
    // type between them and an empty location. Without a connection curl prints 000, so the status
    // becomes 0. A line without two bars gives the default reply, also with status 0.
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return reply;
    reply.status = std::stoi(line.substr(0, first));
    reply.contentType = line.substr(first + 1, second - first - 1);
    reply.location = line.substr(second + 1);
    reply.body = kesp::Files::readFile(bodyFile);
    return reply;
}

class BrowserFlowTest : public ::testing::Test
{
protected:
    // Replaces any earlier flow, which is destroyed only after the new one is built; references
    // into the old flow, such as its nonce, end here. The flow asks for the time through `now`, so
    // a test can pass 15 minutes at once.
    NativeBrowserAuth& makeFlow()
    {
        flow = std::make_unique<NativeBrowserAuth>(
            webBase, [this](AuthResult result) { results.push_back(std::move(result)); },
            [this] { return now; });
        address = flow->start();
        return *flow;
    }

    std::string callback(const std::string& query) const
    {
        return "http://127.0.0.1:" + std::to_string(flow->port()) + "/callback?" + query;
    }
    // `rest` is appended as it stands, so it must start with "&" and be percent-encoded already.
    std::string withNonce(const std::string& rest = "") const
    {
        return callback("nonce=" + flow->nonceForTesting() + rest);
    }

    std::vector<std::string> eventNames() const { return recorder.names(); }

    // Runs what is posted so far, so a delivery that was going to happen has happened.
    static void settle()
    {
        // The marker is posted last, so once it has run, the deliveries queued before it have run
        // too.
        bool reached = false;
        kesp::Threads::callAsync([&] { reached = true; });
        ASSERT_TRUE(pumpUntil([&] { return reached; }));
    }

    analytics::Testing::EventRecorder recorder;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<AuthResult> results;
    // Declared after `now` and `results`, and so destroyed before them: its callbacks use both.
    std::unique_ptr<NativeBrowserAuth> flow;
    std::string address;
};

TEST_F(BrowserFlowTest, TheSignInAddressCarriesANewNonceAndThePort)
{
    makeFlow();
    // The whole address has to match: 64 lower-case hex digits for the nonce, then a decimal port.
    const std::regex shape(
        R"(http://127\.0\.0\.1:9/web/desktop-auth\?nonce=([0-9a-f]{64})&port=(\d+)&callback=get)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(address, parts, shape)) << address;
    EXPECT_EQ(parts[1], flow->nonceForTesting());
    EXPECT_EQ(std::stoi(parts[2]), flow->port());
    // A copy, because the next makeFlow() destroys the string that nonceForTesting() refers to.
    const auto firstNonce = flow->nonceForTesting();
    makeFlow();
    EXPECT_NE(flow->nonceForTesting(), firstNonce);
}

TEST_F(BrowserFlowTest, RefusedCallbacksLeaveTheFlowWaiting)
{
    makeFlow();
    const auto& nonce = flow->nonceForTesting();
    // The same digits in upper case must be refused: the nonce is compared as text, not as a
    // number.
    std::string upper = nonce;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A query of exactly the longest length, made up to it with a parameter of its own.
    const auto padded = [&](std::size_t length)
    {
        // The fixed part is 86 characters, 6 for "nonce=", 64 for the nonce and 16 for the rest,
        // so a length of 16384 adds 16298 times "x". The type is an unknown one on purpose: a
        // query that passes the length check then shows itself by a 400 with "Unknown callback
        // type" instead of the 414.
        std::string query = "nonce=" + nonce + "&type=other&pad=";
        query.append(length - query.size(), 'x');
        return query;
    };
    struct Case
    {
        const char* name;
        std::string query;
        int status;
        std::string body;
        std::vector<std::string> events;
    };
    // The two incomplete e-mail links get the same reply but differ in their events: only a
    // missing e-mail address adds the second one.
    const Case cases[] = {
        {"no nonce", "type=google&credential=c", 400, "Invalid callback", {}},
        {"nonce in upper case", "nonce=" + upper + "&credential=c", 400, "Invalid callback", {}},
        {"google without credential",
         "nonce=" + nonce + "&type=google&credential=",
         400,
         "Invalid callback (google: missing credential)",
         {}},
        {"e-mail link without link",
         "nonce=" + nonce + "&type=email-link&email=a%40b.c",
         400,
         "Invalid callback (email-link: missing fields)",
         {"email_link_callback_started"}},
        {"e-mail link without e-mail",
         "nonce=" + nonce + "&type=email-link&linkHref=https%3A%2F%2Fl",
         400,
         "Invalid callback (email-link: missing fields)",
         {"email_link_callback_started", "email_link_callback_email_required"}},
        {"unknown type", "nonce=" + nonce + "&type=apple&credential=c", 400, "Unknown callback type", {}},
        {"16384 bytes are read", padded(16384), 400, "Unknown callback type", {}},
        {"16385 bytes are too long", padded(16385), 414, "Callback query too long", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // New for each case, so that the names compared below are this case's alone.
        analytics::Testing::EventRecorder caseEvents;
        const auto reply = curlGet(callback(c.query));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, c.body);
        // Lets the events, and any result wrongly posted, arrive before they are checked.
        settle();
        EXPECT_EQ(caseEvents.names(), c.events);
    }
    EXPECT_TRUE(results.empty());
    // Still waiting: a good callback is taken.
    EXPECT_EQ(curlGet(withNonce("&credential=late")).status, 303);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
}

TEST_F(BrowserFlowTest, AValidCallbackRedirectsThenDeliversOnce)
{
    struct Case
    {
        const char* name;
        std::string query;
        AuthResult result;
        std::vector<std::string> events;
    };
    // The values show that a query is decoded exactly once. "%2B" becomes "+" while a bare "+"
    // becomes a space, and "%252B" becomes "%2B", so the escapes inside the sign-in link itself
    // survive.
    const Case cases[] = {
        {"no type means google",
         "&credential=%7B%22idToken%22%3A%22t%2B1%22%7D",
         {"google", R"({"idToken":"t+1"})", "", "", ""},
         {}},
        {"google", "&type=google&credential=a+b", {"google", "a b", "", "", ""}, {}},
        {"e-mail link",
         "&type=email-link&email=ann%40example.com&linkHref=https%3A%2F%2Fx%2F%3FoobCode%3DA%252BB",
         {"email-link", "", "ann@example.com", "https://x/?oobCode=A%2BB", ""},
         {"email_link_callback_started"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        results.clear();
        analytics::Testing::EventRecorder caseEvents;
        makeFlow();
        const auto reply = curlGet(withNonce(c.query));
        EXPECT_EQ(reply.status, 303);
        EXPECT_EQ(reply.location, webBase + "/desktop-auth/done");
        EXPECT_EQ(reply.body, "");
        // The redirect has already been received here; the result follows from the loop.
        ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results.front(), c.result);
        // A second callback lands on the done page and changes nothing.
        const auto again = curlGet(withNonce("&credential=other"));
        EXPECT_EQ(again.status, 303);
        EXPECT_EQ(again.location, webBase + "/desktop-auth/done");
        // Gives a second result the chance to turn up before the count is taken.
        settle();
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(caseEvents.names(), c.events);
    }
}

// Covers the gap in which `finished` is not set yet: both callbacks are accepted and posted, and
// deliver() keeps the first.
TEST_F(BrowserFlowTest, TwoCallbacksBeforeTheFirstDeliveryStillGiveOneResult)
{
    makeFlow();
    // Handlers are called directly, so both run before the posted delivery does.
    kesp::HTTP::Request first;
    first.url = "/callback?nonce=" + flow->nonceForTesting() + "&credential=first";
    kesp::HTTP::Request second;
    second.url = "/callback?nonce=" + flow->nonceForTesting() + "&credential=second";
    EXPECT_EQ(flow->handleCallback(first).status, 303);
    EXPECT_EQ(flow->handleCallback(second).status, 303);
    settle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().credential, "first");
}

TEST_F(BrowserFlowTest, TheFlowTimesOutThenLingersThenClosesItsPort)
{
    makeFlow();
    const auto port = flow->port();
    // 899 of the 900 seconds, one short of the deadline.
    now += NativeBrowserAuth::timeout - 1s;
    settle();
    EXPECT_TRUE(results.empty());
    // Exactly 900 seconds: reaching the deadline is enough, it need not be passed.
    now += 1s;
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results.front(), (AuthResult{"timeout", "", "", "", "Native browser auth timed out"}));

    // While lingering, a late callback lands on the done page without a result.
    EXPECT_EQ(curlGet(withNonce("&credential=late")).status, 303);
    // The linger counts from the delivery, and `now` has not moved since, so this lands exactly on
    // its end.
    now += NativeBrowserAuth::linger;
    // The port closes at the next tick of the real once-a-second timer, so the request is repeated
    // until no connection is made. It carries no nonce, so as long as the port is open it is
    // refused and cannot cause a result.
    ASSERT_TRUE(pumpUntil(
        [&] { return curlGet("http://127.0.0.1:" + std::to_string(port) + "/callback").status == 0; }));
    settle();
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(BrowserFlowTest, DestroyingTheFlowClosesItsPortAndDropsItsResult)
{
    makeFlow();
    const auto port = flow->port();
    kesp::HTTP::Request valid;
    valid.url = "/callback?nonce=" + flow->nonceForTesting() + "&credential=c";
    // The 303 shows that the callback was accepted, so a delivery is queued when the flow is
    // destroyed.
    EXPECT_EQ(flow->handleCallback(valid).status, 303);
    flow.reset();
    settle();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(curlGet("http://127.0.0.1:" + std::to_string(port) + "/callback").status, 0);
}

// While alive, no descriptor can be opened: the lowest free number becomes the limit.
class NoFreeDescriptors
{
public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // open() returns the lowest free number, and the limit is one above the highest number
        // allowed. If it returns 7, then 0 to 6 are in use, and a limit of 7 leaves none to give
        // out.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit limited = saved;
        // Only the soft limit is lowered; with the hard limit unchanged, the destructor may raise
        // it again.
        limited.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

TEST_F(BrowserFlowTest, AFlowThatCannotBindReportsAnErrorUnlessDestroyedFirst)
{
    for (const bool destroyFirst : {false, true})
    {
        SCOPED_TRACE(destroyFirst ? "destroyed first" : "kept");
        results.clear();
        // Built before the descriptors run out, so that start() is the only step to meet the
        // shortage.
        flow = std::make_unique<NativeBrowserAuth>(webBase,
                                                   [this](AuthResult result) { results.push_back(result); });
        {
            // The inner scope restores the limit before the message loop is pumped again.
            NoFreeDescriptors full;
            address = flow->start();
        }
        EXPECT_EQ(address, "");
        // Still empty although start() has failed: the error is only queued, which gives the
        // second round time to destroy the flow first.
        EXPECT_TRUE(results.empty());
        if (destroyFirst)
            flow.reset();
        settle();
        if (destroyFirst)
        {
            EXPECT_TRUE(results.empty());
        }
        else
        {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results.front(),
                      (AuthResult{"error", "", "", "", "Failed to bind native-browser-auth server"}));
        }
    }
}

} // namespace
} // namespace ostrel
