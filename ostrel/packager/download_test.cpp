/*
 * Tests the download code from the inside out. The classification, the simulation setting and the
 * idle-time setting are checked against tables of inputs, and the retry loop runs with scripted
 * attempts that need no network. The last tests go through the whole path against a local server
 * or a blocked folder. Expected texts, delays and connection counts are written out in full, so a
 * change to a headline, to the default policy or to the order of the text groups has to be
 * repeated here.
 */
#include "ostrel/packager/download.h"

#include "kesp/core/files.h"
#include "kesp/http/download.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Ostrel::Packager
{
namespace
{

using Kind = DownloadFailureKind;

// Pins the precedence rules as well as the single matches: a status beats a text, and among texts
// the earlier group wins.
TEST(DownloadFailure, ClassifiesStatusesAndTransportTexts)
{
    struct Case
    {
        std::string message;
        int status;
        Kind kind;
    };
    // The rows that combine two signals matter most: 410 with "timed out" must stay notFound, and
    // "cancelled: no space left" must stay cancelled. The empty texts with 400 and 304 mark the
    // border between a server error and unknown.
    const std::vector<Case> cases = {
        {"", 404, Kind::notFound},
        {"timed out", 410, Kind::notFound},
        {"", 401, Kind::accessDenied},
        {"", 403, Kind::accessDenied},
        {"", 408, Kind::serverError},
        {"", 429, Kind::serverError},
        {"", 500, Kind::serverError},
        {"", 599, Kind::serverError},
        {"", 400, Kind::serverError},
        {"", 0, Kind::unknown},
        {"", 304, Kind::unknown},
        {"Download CANCELLED by user", 0, Kind::cancelled},
        {"cancelled: no space left", 0, Kind::cancelled},
        {"No space left on device", 0, Kind::diskFull},
        {"Failed to write destination file", 0, Kind::filesystem},
        {"Failed to read chunk 3", 0, Kind::filesystem},
        {"The Internet connection appears to be offline.", 0, Kind::offline},
        {"Network is unreachable", 0, Kind::offline},
        {"The request timed out.", 0, Kind::timeout},
        {"Connection timeout after 10 s", 0, Kind::timeout},
        {"An SSL error has occurred.", 0, Kind::tlsError},
        {"server certificate verification failed", 0, Kind::tlsError},
        {"The network connection was lost.", 0, Kind::networkTransient},
        {"Connection refused", 0, Kind::networkTransient},
        {"Could not resolve host: x (could not be resolved)", 0, Kind::networkTransient},
        {"Something else entirely", 0, Kind::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyDownloadFailure(c.message, c.status), c.kind) << c.message << " / " << c.status;
}

// Spells out the whole text table a second time, which catches an entry that slipped to another
// index: the table is found by the enum's number, and the compiler would not notice a swap.
TEST(DownloadFailure, EveryKindHasItsNameAndTextsAndSimulationClassifiesBack)
{
    struct Case
    {
        Kind kind;
        const char* name;
        const char* headline;
        const char* hint;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {Kind::offline, "offline", "You appear to be offline", "Reconnect to the internet, then retry.",
         true},
        {Kind::networkTransient, "networkTransient", "The network connection kept dropping",
         "Check your connection and retry \u2014 this is usually temporary.", true},
        {Kind::timeout, "timeout", "The download timed out",
         "Check your connection and retry \u2014 this is usually temporary.", true},
        {Kind::serverError, "serverError", "The download server had a problem",
         "Wait a moment and retry; the server should recover shortly.", true},
        {Kind::notFound, "notFound", "This build is no longer available",
         "Check for updates to get the current build.", false},
        {Kind::accessDenied, "accessDenied", "The download was refused",
         "Sign in again or check your subscription, then retry.", false},
        {Kind::tlsError, "tlsError", "Couldn't establish a secure connection",
         "Check your date/time and any VPN or proxy, then retry.", false},
        {Kind::diskFull, "diskFull", "Your disk is full", "Free up disk space, then retry.", false},
        {Kind::filesystem, "filesystem", "Couldn't save the download", "Close other Ostrel apps and retry.",
         false},
        {Kind::cancelled, "cancelled", "Download cancelled", "Retry when you're ready.", false},
        {Kind::unknown, "unknown", "The download failed", "Retry, or check for updates if it keeps failing.",
         false},
        {Kind::stalled, "stalled", "The download stalled", "The server stopped sending; retry in a moment.",
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toString(c.kind), c.name);
        // A stall is known by the transfer, not by its text: real stalling servers prove that kind below.
        const auto simulated = detail::simulatedFailure(c.kind);
        // From its text alone a stall would classify as unknown, so the way back from the text is
        // checked for the other kinds only.
        if (c.kind != Kind::stalled)
        {
            EXPECT_EQ(classifyDownloadFailure(simulated.error, simulated.status), c.kind);
        }
        // This detail contains none of the texts for an unreachable server, so networkTransient
        // keeps its ordinary headline.
        const DownloadError error(c.kind, "detail");
        EXPECT_EQ(error.headline, c.headline);
        EXPECT_EQ(error.hint, c.hint);
        EXPECT_EQ(std::string(error.what()), std::string(c.headline) + " \u2014 " + c.hint);
        EXPECT_EQ(error.retryable, c.retryable);
        EXPECT_EQ(error.detail, "detail");
    }
    // 12 is the first number after stalled, and -1 lies below the first kind. The name is empty
    // for such a value, while headline and hint fall back to those of unknown.
    EXPECT_EQ(toString(static_cast<Kind>(12)), "");
    EXPECT_EQ(headlineFor(static_cast<Kind>(12)), "The download failed");
    EXPECT_EQ(hintFor(static_cast<Kind>(-1)), "Retry, or check for updates if it keeps failing.");
}

// The texts have the form that fetchManifest produces: the "Manifest fetch failed: " prefix does
// not hinder the classification, and a parse error, which fits no kind, comes back word for word.
TEST(DownloadFailure, UserFacingTextKeepsUnknownMessages)
{
    EXPECT_EQ(
        userFacingFailure("Manifest fetch failed: Operation timed out"),
        "The download timed out \u2014 Check your connection and retry \u2014 this is usually temporary.");
    EXPECT_EQ(userFacingFailure("Manifest JSON parse failed: bad"), "Manifest JSON parse failed: bad");
}

// A refused or unknown server is not a dropping connection: it keeps its kind (and so its retries) but the
// user reads that the server could not be reached, here with the HTTP layer's own texts.
TEST(DownloadFailure, AServerThatCannotBeReachedSaysSo)
{
    // Nothing is expected to listen on this port, so connecting to it is refused.
    const auto closedPort = kesp::HTTP::Testing::findFreePort();
    // Fetches the text that the HTTP layer really reports, so a change of its wording there shows
    // up here. The temporary folder lives only for the call, as just the error is of interest.
    const auto failureOf = [](const std::string& url)
    {
        kesp::HTTP::Request request;
        request.url = url;
        kesp::Testing::TemporaryFolder folder;
        return kesp::HTTP::downloadToFile(request, (folder.path() / "file").string()).error;
    };
    // The last two rows are the counterpart: they have the same kind as the first two, but the
    // server had been reached, so the ordinary headline must stay.
    struct Case
    {
        const char* what;
        std::string detail;
        const char* headline;
    } cases[] = {
        {"refused", failureOf("http://127.0.0.1:" + std::to_string(closedPort) + "/a.zip"), "Couldn't reach the server"},
        {"no such host", "A server with the specified hostname could not be found.", "Couldn't reach the server"},
        {"dropped", "The network connection was lost.", "The network connection kept dropping"},
        {"reset", "Recv failure: Connection reset by peer", "The network connection kept dropping"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.what) + ": " + c.detail);
        const auto kind = classifyDownloadFailure(c.detail, 0);
        EXPECT_EQ(kind, Kind::networkTransient);
        const DownloadError error(kind, c.detail);
        EXPECT_EQ(error.headline, c.headline);
        EXPECT_TRUE(error.retryable);
        // Position 0 means that the text begins with the headline; merely containing it would not
        // be enough.
        EXPECT_EQ(std::string(error.what()).find(c.headline), 0u);
        EXPECT_EQ(userFacingFailure(c.detail).find(c.headline), 0u);
    }
}

// Covers the fallbacks of the setting. "offline:0" and "offline:-3" are enabled yet fail no
// attempt, "Timeout:1" misses its kind because of the capital letter and takes the default, and a
// missing count becomes 2147483647.
TEST(DownloadFailure, SimulationSetting)
{
    struct Case
    {
        std::string setting;
        bool enabled;
        Kind kind;
        long count;
    };
    const std::vector<Case> cases = {
        {"", false, Kind::networkTransient, 0},
        {"timeout:2", true, Kind::timeout, 2},
        {"notFound", true, Kind::notFound, 2147483647},
        {"offline:0", true, Kind::offline, 0},
        {"offline:-3", true, Kind::offline, 0},
        {"nonsense", true, Kind::networkTransient, 2147483647},
        {"Timeout:1", true, Kind::networkTransient, 1},
        {"stalled:1", true, Kind::stalled, 1},
    };
    for (const auto& c : cases)
    {
        const auto s = detail::parseSimulation(c.setting);
        EXPECT_EQ(s.enabled, c.enabled) << c.setting;
        EXPECT_EQ(s.kind, c.kind) << c.setting;
        EXPECT_EQ(s.count, c.count) << c.setting;
    }
}

// Collects what the retry loop passes to its callbacks. There is one delay fewer than there are
// attempts when all of them fail, since nothing is waited for after the last.
struct Recorder
{
    std::vector<int> connections;
    std::vector<int> delays;
};

// Turns the expected exception into a value that can be compared. An exception of another type
// passes through and fails the test by itself.
Kind failureKind(const std::function<void()>& run)
{
    try
    {
        run();
    }
    catch (const DownloadError& e)
    {
        return e.kind;
    }
    // Recorded as a failure of its own, because the unknown returned below could otherwise satisfy
    // a test that expects just that kind.
    ADD_FAILURE() << "no DownloadError";
    return Kind::unknown;
}

TEST(RetryLoop, ServerErrorsRetryWithDoublingDelaysThenFail)
{
    Recorder r;
    try
    {
        runDownloadWithRetry(
            "http://x/a.zip", RetryPolicy{},
            [&](int c)
            {
                r.connections.push_back(c);
                // With an empty error text the loop has to compose the detail from the status and
                // the URL, which is checked below.
                return AttemptResult{500, ""};
            },
            [&](int d) { r.delays.push_back(d); }, {});
        FAIL();
    }
    catch (const DownloadError& e)
    {
        EXPECT_EQ(e.kind, Kind::serverError);
        EXPECT_EQ(e.detail, "HTTP 500 for http://x/a.zip");
        EXPECT_TRUE(e.retryable);
    }
    // Five attempts under the default policy, of which the first two may use six connections.
    EXPECT_EQ(r.connections, (std::vector<int>{6, 6, 1, 1, 1}));
    // The delays double from 500. The limit of 8000 would only be met by a fifth wait, which never
    // comes, as the fifth attempt is the last.
    EXPECT_EQ(r.delays, (std::vector<int>{500, 1000, 2000, 4000}));
}

// The count of attempts tells a retried failure from a final one: 5 means that the policy was used
// up, 1 that the loop stopped at once.
TEST(RetryLoop, OutcomesOfSingleAttempts)
{
    struct Case
    {
        AttemptResult result;
        int attempts; // attempts made before the loop ends
        bool succeeds;
        Kind kind;
    };
    // Status 0 without a text is a success. 400 without a text counts as a server error and so
    // goes through all five attempts, unlike 404.
    const std::vector<Case> cases = {
        {{0, ""}, 1, true, Kind::unknown},
        {{204, ""}, 1, true, Kind::unknown},
        {{404, ""}, 1, false, Kind::notFound},
        {{0, "Operation was Cancelled"}, 1, false, Kind::cancelled},
        {{0, "weird"}, 1, false, Kind::unknown},
        {{400, ""}, 5, false, Kind::serverError},
        {{0, "The network connection was lost."}, 5, false, Kind::networkTransient},
        // The attempt's own kind wins over its text; a stall is not waited through again.
        {{0, "The request timed out.", Kind::stalled}, 1, false, Kind::stalled},
    };
    for (const auto& c : cases)
    {
        int attempts = 0;
        // The comma expression counts the call and then returns the scripted result. The empty
        // back-off makes the loop go on without waiting, so five attempts take no time.
        const auto run = [&]
        { runDownloadWithRetry("u", RetryPolicy{}, [&](int) { return ++attempts, c.result; }, {}, {}); };
        if (c.succeeds)
            EXPECT_NO_THROW(run());
        else
            EXPECT_EQ(failureKind(run), c.kind) << c.result.error << c.result.status;
        EXPECT_EQ(attempts, c.attempts) << c.result.error << c.result.status;
    }
    // With a maximum of 0 the loop must throw without making an attempt, although the attempt
    // given here would succeed.
    int calls = 0;
    EXPECT_EQ(failureKind(
                  [&]
                  {
                      runDownloadWithRetry("u", RetryPolicy{0, 1, 1, 0, 0},
                                           [&](int) { return ++calls, AttemptResult{}; }, {}, {});
                  }),
              Kind::unknown);
    EXPECT_EQ(calls, 0);
}

// The flag is still down at the loop's first check and goes up during the attempt. The 503 would
// normally be retried, but the check after the failure turns it into a cancellation, so there is
// no second attempt.
TEST(RetryLoop, CancelBeforeAndBetweenAttempts)
{
    int attempts = 0;
    bool cancel = false;
    EXPECT_EQ(failureKind(
                  [&]
                  {
                      runDownloadWithRetry(
                          "u", RetryPolicy{},
                          [&](int)
                          {
                              ++attempts;
                              cancel = true;
                              return AttemptResult{503, ""};
                          },
                          {}, [&] { return cancel; });
                  }),
              Kind::cancelled);
    EXPECT_EQ(attempts, 1);
}

// The first half bounds the length of an uncancelled wait, the second shows that a long wait
// reacts to a flag set by another thread.
TEST(RetryLoop, JitteredWaitStaysWithinAQuarterAndStopsSoonAfterCancel)
{
    const auto start = std::chrono::steady_clock::now();
    detail::jitteredWait(200, {});
    const auto waited = std::chrono::steady_clock::now() - start;
    // A quarter of 200 is 50, so the wait is 150 to 250 ms. The lower bound is exact; the upper
    // one leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(600));

    // Atomic because the canceller writes it while the waiting thread reads it.
    std::atomic<bool> cancel = false;
    std::thread canceller(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
    const auto begin = std::chrono::steady_clock::now();
    // Even with the largest negative jitter this would last 6000 ms, so ending within a second can
    // only come from the flag.
    detail::jitteredWait(8000, [&] { return cancel.load(); });
    const auto stopped = std::chrono::steady_clock::now() - begin;
    canceller.join();
    EXPECT_LT(stopped, std::chrono::milliseconds(1000)); // one 50 ms slice, far from the 8 s wait, plus slack
}

TEST(DownloadIdleTime, OnlyAPositiveCountOfMillisecondsShortensItAndOnlyInDeveloperMode)
{
    struct Case
    {
        std::string setting;
        int64_t ms;
    };
    // Besides malformed numbers the rows test the limits: 1 and 60000 are accepted, while 0 and
    // 60001 fall outside and give the default. The 23-digit number does not fit into 64 bits and
    // is refused as an overflow.
    const Case cases[] = {
        {"", 60000},      {"1500", 1500}, {"1", 1},       {"0", 60000},   {"-5", 60000},
        {"12abc", 60000}, {" 20", 60000}, {"+20", 60000}, {"2.5", 60000}, {"99999999999999999999999", 60000},
        {"60000", 60000}, {"60001", 60000}, {"3600000", 60000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("'" + c.setting + "'");
        EXPECT_EQ(detail::parseIdleTime(c.setting).count(), c.ms);
        EXPECT_EQ(detail::idleTimeFor(true, c.setting).count(), c.ms);
        // Every row is repeated with developer mode off, where even a valid 1500 must have no
        // effect.
        EXPECT_EQ(detail::idleTimeFor(false, c.setting).count(), 60000) << "outside developer mode";
    }
}

// Servers that go silent, or that drip a byte now and then so that no silence is ever as long as the idle
// time, end the download as stalled within a few idle windows and say so in the user's words; no partial
// file is left where the archive goes. Every first attempt probes with HEAD, so a silent probe is a row too.
TEST(DownloadIdleTime, ServersThatGoSilentOrDripEndTheDownloadAsStalled)
{
    kesp::Testing::TemporaryFolder folder;
    kesp::HTTP::Testing::PythonServer server(folder.path().string());
    struct Case
    {
        const char* what;
        std::string target;
    };
    const Case cases[] = {
        {"silent after a few bytes", "/stall"},
        {"silent before its head (the probe waits)", "/drip?delay=30000&count=1"},
        {"a byte every 100 ms", "/drip?count=100000&interval=100"},
        {"a byte every 400 ms", "/drip?count=100000&interval=400"},
    };
    // Handed in directly, so the test depends on neither developer mode nor the environment. The
    // slower drip, one byte every 400 ms, stays just under this window.
    const kesp::Time::MS idle(500);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // New for each case, because the watchdog leaves the cancel flag set when it ends.
        kesp::HTTP::DownloadProgress progress;
        // The "cache" folder does not exist at first; the download itself has to create it.
        const auto destination = folder.path() / "cache/a.zip";
        const auto started = std::chrono::steady_clock::now();
        // A download that waits through the drip fails here as cancelled instead of holding the test.
        std::atomic<bool> ended = false;
        std::thread watchdog(
            [&]
            {
                // 600 rounds of 50 ms make about 30 seconds before the watchdog steps in.
                for (int i = 0; i < 600 && !ended; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Also runs after a normal end, when the download is over and the flag no longer
                // matters.
                progress.cancel = true;
            });
        try
        {
            detail::downloadWithIdleTime(server.url(c.target), destination, &progress, idle);
            ADD_FAILURE() << "the download succeeded";
        }
        catch (const DownloadError& error)
        {
            EXPECT_EQ(error.kind, Kind::stalled) << error.detail;
            EXPECT_TRUE(error.retryable);
            EXPECT_EQ(std::string(error.what()),
                      "The download stalled \u2014 The server stopped sending; retry in a moment.");
            // The number in the text is the idle time that was passed in, which shows that it
            // reached the request and that the built-in minute was not used.
            EXPECT_EQ(error.detail, "No byte arrived for 500 ms");
        }
        ended = true;
        // The thread refers to progress and ended, so it has to finish before they go out of scope
        // at the end of the round.
        watchdog.join();
        // Not one attempt per idle window, nor one wait for the probe and another for the body: far below
        // the thirty seconds the silent servers would hold the download, and the drips' endless bodies.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
}

// A destination whose folder cannot be made fails at once, without attempts, and the hint names the place
// to fix instead of blaming other apps.
TEST(DownloadDestination, AFolderThatCannotBeWrittenIsNamedInTheHint)
{
    kesp::Testing::TemporaryFolder folder;
    kesp::HTTP::Testing::PythonServer server(folder.path().string());
    // A plain file takes the place of a parent folder, so "data/cache" cannot be created, whatever
    // rights the user running the test has.
    const auto blocker = folder.path() / "data";
    kesp::Files::writeFile(blocker.string(), "a file where the folder should be");
    try
    {
        // The address belongs to a running server, so the failure cannot be put down to a missing
        // one. The null progress record also shows that a download works without one.
        downloadTo(server.url("/bytes?n=10"), blocker / "cache/a.zip", nullptr);
        FAIL() << "the download succeeded";
    }
    catch (const DownloadError& error)
    {
        EXPECT_EQ(error.kind, Kind::filesystem);
        EXPECT_FALSE(error.retryable);
        EXPECT_EQ(error.headline, "Couldn't save the download");
        // The hint names "data", the nearest part of the path that exists, and not the "cache"
        // folder below it.
        EXPECT_EQ(error.hint, "Ostrel cannot write in " + blocker.string() + "; make it writable, then retry.");
        EXPECT_EQ(std::string(error.what()), error.headline + " \u2014 " + error.hint);
    }
    // The obstacle must survive: the download may not delete or overwrite a file to make room for
    // its folder.
    EXPECT_EQ(kesp::Files::readFile(blocker.string()), "a file where the folder should be");
}

} // namespace
} // namespace Ostrel::Packager
