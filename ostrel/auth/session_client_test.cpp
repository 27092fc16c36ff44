#include "ostrel/auth/session_client.h"

#include "kesp/http/request.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/auth_emulator_testing.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/auth/machine_id.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"
#include "quor/json.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace ostrel
{
namespace
{

using Testing::jsonString;
using Testing::MakerApi;

// A complete answer: an account with an id, two channels, and claims that have not changed, so it
// asks for no retry.
const std::string coherentBody =
    R"({"user":{"id":"u1","handle":"ann","email":"a@b.c"},"availableChannels":["stable","beta"],)"
    R"("claimsUpdated":false})";

// Builds one scripted answer. The body is quoted as a JSON string, so a body that is itself JSON,
// HTML or holds a line break survives inside the script.
std::string reply(int status, const std::string& body)
{
    return "{\"status\":" + std::to_string(status) + ",\"body\":" + jsonString(body) + "}";
}

// GoogleTest builds a new fixture for each test, so neither scripted answers nor recorded requests
// carry over from one test to another.
class SessionClientTest : public ::testing::Test
{
protected:
    MakerApi api;
    analytics::Testing::LogFile log;
};

TEST_F(SessionClientTest, EachAnswerEndsInOneOfFourOutcomes)
{
    // An empty object and a page that is not JSON end with this same text, because both leave no
    // identity to accept.
    const std::string parseFailed =
        "session response parse failed: session response did not contain a coherent analytics identity";
    struct Case
    {
        const char* name;
        int status;
        std::string body;
        SessionFetchKind kind;
        std::string error;
        bool logged;
    };
    // The cases pair a status and body with the result expected. For the 1 MB page the kept text
    // is 300 bytes: "<html>" takes 6 of them, which leaves 294 of the x characters.
    const Case cases[] = {
        {"coherent", 200, coherentBody, SessionFetchKind::authenticated, "", false},
        {"id only", 200, R"({"user":{"id":"u1"}})", SessionFetchKind::authenticated, "", false},
        {"empty object", 200, "{}", SessionFetchKind::failed, parseFailed, true},
        {"not JSON", 200, "<html>", SessionFetchKind::failed, parseFailed, true},
        {"refused token", 401, "nope", SessionFetchKind::rejected, "", false},
        {"no profile", 404, "missing", SessionFetchKind::registrationRequired, "", false},
        {"created", 201, coherentBody, SessionFetchKind::failed,
         "session fetch failed (201): " + coherentBody, true},
        {"server error", 500, "boom\nline", SessionFetchKind::failed, "session fetch failed (500): boom line",
         true},
        {"a 1 MB page", 502, "<html>" + std::string(1 << 20, 'x'), SessionFetchKind::failed,
         "session fetch failed (502): <html>" + std::string(294, 'x'), true},
    };
    OstrelSessionClient client(api.url());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A separate log for each case, so that a line logged by an earlier one cannot satisfy or
        // spoil the checks below.
        analytics::Testing::LogFile caseLog;
        api.script("[" + reply(c.status, c.body) + "]");
        // Starts as true so that both behaviours show: an authenticated answer has to turn it to
        // false, and the other outcomes have to leave it.
        bool claimsUpdated = true;
        const auto result = client.fetchOnce("id-token", claimsUpdated);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.error, c.error);
        // For a case that should log nothing the error is empty, so this looks for the bare
        // "[auth] " prefix and expects not to find it.
        EXPECT_EQ(caseLog.contains("[auth] " + c.error), c.logged);
        if (!c.logged)
        {
            EXPECT_EQ(caseLog.count("[auth]"), 0);
        }
        if (c.kind == SessionFetchKind::authenticated)
        {
            // The "id only" body has no claimsUpdated key at all, and a missing key counts as
            // false.
            EXPECT_FALSE(claimsUpdated);
            EXPECT_EQ(result.user.id, "u1");
            EXPECT_EQ(result.handle, result.user.handle);
            EXPECT_EQ(result.identity.userId, "u1");
            EXPECT_EQ(result.identity.tier, analytics::UserTier::nonMember);
        }
        else
        {
            EXPECT_TRUE(claimsUpdated) << "left untouched";
            // Outcomes other than authenticated must hand back default account data, so nothing
            // from a refused body reaches the caller.
            EXPECT_TRUE(result.user == SessionUser{});
            EXPECT_EQ(result.handle, "");
            EXPECT_FALSE(result.availableChannels.has_value());
            EXPECT_TRUE(result.identity == analytics::Identity{});
        }
    }
}

TEST_F(SessionClientTest, AnAuthenticatedAnswerCarriesTheAccount)
{
    api.script("[" + reply(200, coherentBody) + "]");
    bool claimsUpdated = true;
    const auto result = OstrelSessionClient(api.url()).fetchOnce("id-token", claimsUpdated);
    ASSERT_EQ(result.kind, SessionFetchKind::authenticated) << result.error;
    EXPECT_EQ(result.handle, "ann");
    EXPECT_EQ(result.user.email, "a@b.c");
    EXPECT_EQ(result.availableChannels, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(result.identity.email, "a@b.c");
    EXPECT_FALSE(claimsUpdated);

    // The smallest answer that still opens a session. The absent channel list must stay absent
    // rather than become empty, and the missing handle reads as "".
    api.script("[" + reply(200, R"({"user":{"id":"u1"}})") + "]");
    const auto idOnly = OstrelSessionClient(api.url()).fetchOnce("id-token", claimsUpdated);
    EXPECT_EQ(idOnly.handle, "");
    EXPECT_FALSE(idOnly.availableChannels.has_value());
    EXPECT_EQ(idOnly.identity.consent, analytics::ConsentState::granted);
    EXPECT_EQ(idOnly.identity.marketing, analytics::ConsentState::unspecified);
}

TEST_F(SessionClientTest, TheTokenTravelsOnlyInTheAuthorizationHeader)
{
    api.script("[" + reply(200, coherentBody) + "]");
    // The second base ends in a slash, to show that the client joins base and path without tidying
    // them.
    for (const auto& base : {api.url(), api.url("/")})
    {
        SCOPED_TRACE(base);
        bool claimsUpdated = false;
        (void)OstrelSessionClient(base).fetchOnce("secret-id-token", claimsUpdated);
    }
    const auto sent = api.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/auth/session");
    EXPECT_EQ(sent[1].path, "//api/auth/session");
    for (const auto& request : sent)
    {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(kesp::HTTP::findHeader(request.headers, "Authorization"), "Bearer secret-id-token");
        EXPECT_EQ(kesp::HTTP::findHeader(request.headers, "Content-Type"), "application/json");
        // The body and the path are searched for the token itself, so a copy under any key would
        // be noticed.
        EXPECT_EQ(request.body.find("secret-id-token"), std::string::npos);
        EXPECT_EQ(request.path.find("secret-id-token"), std::string::npos);
        const auto body = Quor::Json::parseOrNull(request.body);
        ASSERT_TRUE(body.isObject());
        ASSERT_EQ(body.asObject().size(), 1u);
        MachineIdResponse machine;
        Quor::fromJson(body.asObject().at("machine"), machine);
        EXPECT_EQ(machine, machineIdResponse());
        // Counts the keys in the raw JSON, because the comparison of parsed records above would
        // not reveal an extra one.
        EXPECT_EQ(body.asObject().at("machine").asObject().size(), 9u);
    }
}

TEST_F(SessionClientTest, AChangeOfClaimsIsRetriedWithAFreshToken)
{
    // Coherent and with changed claims, which is the one kind of answer that makes fetch try
    // again.
    const auto claimsChanged = reply(200, R"({"user":{"id":"u1"},"claimsUpdated":true})");
    struct Case
    {
        const char* name;
        std::string script;
        bool callbackAnswers;
        bool emptyCallback;
        std::size_t requests;
        int callbacks;
        // The sum of the waits the case must go through, used as a lower bound on the time taken.
        std::chrono::milliseconds waited;
        SessionFetchKind kind;
    };
    // "always changed" sends token-0 to token-3 with waits of 250, 500 and 1000 ms between them,
    // so 4 requests, 3 callbacks and 1750 ms. "no fresh token" still waits 250 ms, because the
    // callback is asked only after the wait. The incoherent answer also claims changed claims, but
    // it is refused before that flag is read, so no retry follows.
    const Case cases[] = {
        {"always changed", "[" + claimsChanged + "]", true, false, 4, 3, std::chrono::milliseconds(1750),
         SessionFetchKind::authenticated},
        {"no fresh token", "[" + claimsChanged + "]", false, false, 1, 1, std::chrono::milliseconds(250),
         SessionFetchKind::authenticated},
        {"no callback", "[" + claimsChanged + "]", true, true, 1, 0, std::chrono::milliseconds(0),
         SessionFetchKind::authenticated},
        {"settled on the second", "[" + claimsChanged + "," + reply(200, coherentBody) + "]", true, false, 2,
         1, std::chrono::milliseconds(250), SessionFetchKind::authenticated},
        {"incoherent is not retried", "[" + reply(200, R"({"user":{},"claimsUpdated":true})") + "]", true,
         false, 1, 0, std::chrono::milliseconds(0), SessionFetchKind::failed},
        {"rejected is not retried", "[" + reply(401, "") + "]", true, false, 1, 0,
         std::chrono::milliseconds(0), SessionFetchKind::rejected},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The recorded requests pile up over the cases, so each case counts from here.
        const auto before = api.requests().size();
        api.script(c.script);
        int callbacks = 0;
        std::function<std::optional<std::string>()> callback;
        // Otherwise the std::function stays empty, which fetch takes to mean that no retry is
        // possible.
        if (!c.emptyCallback)
            callback = [&]() -> std::optional<std::string>
            {
                ++callbacks;
                if (!c.callbackAnswers)
                    return std::nullopt;
                // Numbered by call, so request i has to carry token-i. A retry that reused the old
                // token would fail the header check below.
                return "token-" + std::to_string(callbacks);
            };
        const auto start = std::chrono::steady_clock::now();
        const auto result = OstrelSessionClient(api.url()).fetch("token-0", callback);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(callbacks, c.callbacks);
        // Only a lower bound, since a busy machine may take longer without anything being wrong.
        EXPECT_GE(took, c.waited);
        const auto sent = api.requests();
        ASSERT_EQ(sent.size() - before, c.requests);
        for (std::size_t i = 0; i < c.requests; ++i)
        {
            EXPECT_EQ(kesp::HTTP::findHeader(sent[before + i].headers, "Authorization"),
                      "Bearer token-" + std::to_string(i));
        }
    }
}

// True while the thread sleeps on a timer, which is where a retry waits; its requests block in a poll
// instead.
bool sleepingOnATimer(pid_t thread)
{
    // Linux names here the kernel function a thread is blocked in. If the file cannot be read, the
    // text stays empty and the answer is false.
    std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
    std::string text;
    std::getline(wchan, text);
    // Searches for a part of the name, as the full one differs between kernels.
    return text.find("nanosleep") != std::string::npos;
}

// A second thread runs the fetch while this one watches for the chosen wait and then sets the
// cancel flag. The counts of callbacks and requests afterwards show that nothing more was started.
TEST_F(SessionClientTest, ACancelDuringARetryWaitEndsTheFetchAtOnce)
{
    // Quitting cancels while the client waits before asking for a fresh token: it must neither wait out
    // the retry nor ask for the token.
    api.script("[" + reply(200, R"({"user":{"id":"u1"},"claimsUpdated":true})") + "]");
    struct Case
    {
        const char* name;
        // How many requests have been answered when the cancel comes. The callback has then run
        // one time fewer, as it is asked only after a wait.
        std::size_t answered;
    } cases[] = {
        {"the first wait, 250 ms", 1},
        {"the second wait, 500 ms", 2},
        {"the last wait, 1000 ms", 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = api.requests().size();
        kesp::HTTP::DownloadProgress cancel;
        // Atomic because this thread reads them while the fetch is running. `returned` and
        // `result` need no such care, as they are read only after the join.
        std::atomic<int> callbacks{0};
        std::atomic<pid_t> fetcher{0};
        std::chrono::steady_clock::time_point returned;
        SessionFetchResult result;
        std::thread fetch(
            [&]
            {
                // Stored before the fetch starts, so that the watcher can look up this thread; 0
                // means it is not running yet.
                fetcher = ::gettid();
                result = OstrelSessionClient(api.url(), &cancel)
                             .fetch("token-0",
                                    [&]() -> std::optional<std::string>
                                    { return "token-" + std::to_string(++callbacks); });
                returned = std::chrono::steady_clock::now();
            });
        // Limits the watching, so a fetch that never reaches its wait fails the test instead of
        // hanging it.
        const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool waiting = false;
        while (!waiting && std::chrono::steady_clock::now() < budget)
        {
            // The second wait, for example, is recognised by 1 callback, 2 requests and a sleeping
            // thread. The counts alone would not do, as the server may have recorded a request
            // whose answer the client is still reading. The check for 0 comes first so that no
            // thread is looked up before its id is known.
            waiting = fetcher.load() != 0 && callbacks.load() == static_cast<int>(c.answered) - 1 &&
                      api.requests().size() - before == c.answered && sleepingOnATimer(fetcher.load());
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Taken before the flag is set, so the measured time covers the whole reaction to it.
        const auto cancelled = std::chrono::steady_clock::now();
        cancel.cancel = true;
        // Joined before the ASSERT below, which returns from the test when it fails: destroying a
        // thread that is still joinable ends the whole program.
        fetch.join();
        ASSERT_TRUE(waiting) << "the fetch never reached its wait";
        EXPECT_EQ(callbacks.load(), static_cast<int>(c.answered) - 1)
            << "a fresh token was asked for after the cancel";
        EXPECT_EQ(api.requests().size() - before, c.answered);
        EXPECT_EQ(result.kind, SessionFetchKind::authenticated) << "the last answer stands";
        // The flag is checked about every 10 ms, so 600 ms is generous, yet shorter than the last
        // wait. The two shorter waits would end within it by themselves, and for them the callback
        // and request counts above are what tell.
        EXPECT_LT(returned - cancelled, std::chrono::milliseconds(600)) << "the wait ran on past the cancel";
    }
}

// Uses a local port where no server is expected, so the request fails without an HTTP status and
// the message reports 0.
TEST(SessionClient, ATransportFailureIsFailed)
{
    analytics::Testing::LogFile log;
    bool claimsUpdated = false;
    const auto result = OstrelSessionClient("http://127.0.0.1:1").fetchOnce("t", claimsUpdated);
    EXPECT_EQ(result.kind, SessionFetchKind::failed);
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(result.error.rfind("session fetch failed (0): ", 0), 0u) << result.error;
    // The reason after the prefix comes from the transport and its wording can vary, so the test
    // asks only that there is one.
    EXPECT_GT(result.error.size(), std::string("session fetch failed (0): ").size());
    EXPECT_TRUE(log.contains("[auth] session fetch failed (0): "));
}

TEST_F(SessionClientTest, ASilentServerEndsAsFailedOnceTheIdleLimitPasses)
{
    // A minute without data ends it, well before the whole request's budget.
    api.script(R"([{"silent":true}])");
    // Starts as true because a failure must leave it alone, which a false could not show.
    bool claimsUpdated = true;
    const auto start = std::chrono::steady_clock::now();
    const auto result = OstrelSessionClient(api.url()).fetchOnce("id-token", claimsUpdated);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.kind, SessionFetchKind::failed);
    EXPECT_EQ(result.error.rfind("session fetch failed (0): ", 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string("session fetch failed (0): ").size());
    EXPECT_TRUE(log.contains("[auth] " + result.error));
    EXPECT_TRUE(claimsUpdated) << "left untouched";
    // The two limits lie on either side of the 60 seconds of silence, with slack for timer and
    // scheduling delays.
    EXPECT_GE(took, std::chrono::seconds(55)) << "it gave up before the server had been silent a minute";
    EXPECT_LT(took, std::chrono::seconds(85)) << "the whole request's budget ended it, not the minute of silence";
    // A silent server must not lead to a second attempt.
    EXPECT_EQ(api.requests().size(), 1u);
}

// Joins the two halves of sign-in: the provider client obtains a token, and the session client
// then spends it on a scripted API that answers from the token.
TEST(SessionClientWithTheProvider, AProviderIdTokenOpensTheSessionOfItsUser)
{
    std::string why;
    auto* emulator = Testing::AuthEmulator::shared(why);
    // Without an emulator the test is skipped with the reason given, not failed.
    if (!emulator)
        GTEST_SKIP() << why;
    emulator->reset();
    // Points the provider client at the emulator for as long as this variable is in scope, so it
    // has to be set before the sign-in below.
    Ostrel::Testing::ScopedVariable host("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
    const auto signedIn =
        FirebaseTokenClient("emulator-key")
            .signInWithGoogleCredential(Testing::AuthEmulator::googleIdToken("s1", "sam@example.com"));
    ASSERT_TRUE(signedIn.tokens.has_value()) << signedIn.message;

    MakerApi api;
    api.script(R"([{"status":200,"fromToken":true}])");
    // The empty callback rules out retries, which fits the single request expected below.
    const auto result = OstrelSessionClient(api.url()).fetch(signedIn.tokens->idToken, {});
    ASSERT_EQ(result.kind, SessionFetchKind::authenticated) << result.error;
    // The id must be the one the provider gave at sign-in, which shows that the token arrived at
    // the API unchanged.
    EXPECT_EQ(result.user.id, signedIn.tokens->uid);
    EXPECT_EQ(result.user.email, "sam@example.com");
    EXPECT_EQ(result.identity.userId, signedIn.tokens->uid);
    const auto sent = api.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kesp::HTTP::findHeader(sent[0].headers, "Authorization"), "Bearer " + signedIn.tokens->idToken);
}

} // namespace
} // namespace ostrel
