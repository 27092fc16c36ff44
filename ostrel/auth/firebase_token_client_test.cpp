/*
 * Checks the token exchanges on three levels: the text helpers alone, the client against a
 * scripted provider that records requests, and the client against the provider's emulator. Most
 * tests walk a table of cases, with SCOPED_TRACE naming the one that failed. The client is steered
 * to a local server through FIREBASE_AUTH_EMULATOR_HOST, which endpointUrl honours only in
 * developer mode and for a loopback address, so the tests that send requests depend on both. The
 * emulator tests are skipped when no emulator can be had.
 */
#include "ostrel/auth/firebase_token_client.h"

#include "kesp/core/strings.h"
#include "kesp/http/request.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/auth_emulator_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"
#include "quor/json.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ostrel
{
namespace
{

using Ostrel::Testing::ScopedVariable;
using Testing::jsonString;
using Testing::MakerApi;

// Returns marker texts instead of failing, so a missing or non-string member shows up as a
// readable mismatch in the caller's EXPECT_EQ.
std::string member(const std::string& jsonText, const std::string& key)
{
    const auto json = Quor::Json::parseOrNull(jsonText);
    if (!json.isObject())
        return "<not an object>";
    const auto& object = json.asObject();
    const auto found = object.find(key);
    return found == object.end() || !found->second.isString() ? "<missing>" : found->second.asString();
}

TEST(GoogleCredential, TheIdTokenInsideWhatTheBrowserHandsOver)
{
    struct Case
    {
        const char* credential;
        const char* token;
    };
    // Text without a leading brace passes through unchanged, while a JSON object must hold a
    // string "idToken". A number there, an empty string and broken JSON all come out empty, which
    // the client later treats as one refusal.
    const Case cases[] = {
        {"eyJh.eyJz.", "eyJh.eyJz."},
        {R"({"idToken":"abc","accessToken":"z"})", "abc"},
        {R"({"idToken":"","accessToken":"z"})", ""},
        {"{not json", ""},
        {R"({"idToken":5})", ""},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.credential);
        EXPECT_EQ(googleIdTokenFrom(c.credential), c.token);
    }
}

TEST(EmailLink, TheOneTimeCodeOfASignInLink)
{
    struct Case
    {
        const char* link;
        const char* code;
    };
    const Case cases[] = {
        {"https://x.app/__/auth/action?mode=signIn&oobCode=A%2BB&lang=en", "A+B"},
        {"https://x.page.link/?link=https%3A%2F%2Fx.app%2Fa%3FoobCode%3DX%26mode%3DsignIn", "X"},
        {"https://r/?link=https%3A%2F%2Fs%2F%3Flink%3Dhttps%253A%252F%252Ft%252F%253FoobCode%253DDeep",
         "Deep"},
        {"https://x.app/a?oobCode=&mode=signIn", ""},
        {"https://x.app/a#oobCode=X", ""},
        {"https://x.app/a?mode=signIn", ""},
        {"https://x.app/a?oobCode=C#frag", "C#frag"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(extractOobCode(c.link), c.code);
    }
}

TEST(EndpointUrl, TheEmulatorCountsOnlyOnLoopbackInDeveloperMode)
{
    struct Case
    {
        // Null means the variable is unset, which must behave like an empty one: the https address
        // and no log line.
        const char* emulator;
        bool developerMode;
        const char* url;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, true, "https://securetoken.googleapis.com/v1/token?key=k", false},
        {"", true, "https://securetoken.googleapis.com/v1/token?key=k", false},
        {"127.0.0.1:9099", true, "http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=k", false},
        {"localhost:9099", true, "http://localhost:9099/securetoken.googleapis.com/v1/token?key=k", false},
        {"127.0.0.1:9099", false, "https://securetoken.googleapis.com/v1/token?key=k", true},
        {"evil.example:9099", true, "https://securetoken.googleapis.com/v1/token?key=k", true},
        {"127.0.0.1", true, "https://securetoken.googleapis.com/v1/token?key=k", true},
        {"127.0.0.1:9099/x?", true, "https://securetoken.googleapis.com/v1/token?key=k", true},
        {"127.0.0.1@evil:80", true, "https://securetoken.googleapis.com/v1/token?key=k", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.emulator ? c.emulator : "(unset)");
        // A log of its own for each case, so that a line written by an earlier case cannot satisfy
        // or spoil this one.
        analytics::Testing::LogFile log;
        ScopedVariable emulator("FIREBASE_AUTH_EMULATOR_HOST",
                                c.emulator ? std::optional<std::string>(c.emulator) : std::nullopt);
        EXPECT_EQ(detail::endpointUrl(secureTokenHost, "/v1/token?key=k", c.developerMode), c.url);
        EXPECT_EQ(log.contains("[auth] FIREBASE_AUTH_EMULATOR_HOST ignored"), c.logged);
    }
}

TEST(ApiKey, TheEnvironmentOverridesTheBuiltInKey)
{
    {
        // The inner block ends this override before the next one is set, so the second half sees
        // only the empty value.
        ScopedVariable key("OSTREL_FIREBASE_API_KEY", "from-env");
        EXPECT_EQ(defaultFirebaseApiKey(), "from-env");
    }
    ScopedVariable key("OSTREL_FIREBASE_API_KEY", "");
    EXPECT_EQ(defaultFirebaseApiKey(), OSTREL_FIREBASE_WEB_API_KEY);
}

// Sends the client's requests to a scripted provider. The members depend on their order: provider
// must exist before emulator, whose initializer asks it for its address. Were that address refused
// by endpointUrl, the requests would go to the real https hosts instead.
class TokenClientTest : public ::testing::Test
{
protected:
    MakerApi provider;
    ScopedVariable emulator{"FIREBASE_AUTH_EMULATOR_HOST", provider.hostAndPort()};
    // The key holds "&" and "=" so that a missing percent-encoding would split it into two
    // parameters and change the recorded path.
    FirebaseTokenClient client{"key&x=1"};
    analytics::Testing::LogFile log;
};

using Exchange = std::function<FirebaseTokenResult(const FirebaseTokenClient&)>;

// The exchanges are held as callables so that one table can mix them. Their arguments are valid,
// which leaves the scripted reply to decide the outcome.
const Exchange refreshR1 = [](const FirebaseTokenClient& c) { return c.refresh("r1"); };
const Exchange googleSignIn = [](const FirebaseTokenClient& c)
{ return c.signInWithGoogleCredential("eyJh.eyJz."); };
const Exchange linkSignIn = [](const FirebaseTokenClient& c)
{ return c.signInWithEmailLink("a@b.c", "https://x.app/a?oobCode=C"); };

const std::string signInReply =
    R"({"idToken":"i","refreshToken":"r","localId":"u","email":"a@b.c","expiresIn":"3600"})";
// Carries an email on purpose: the client must leave it out of the refreshed tokens.
const std::string refreshReply =
    R"({"id_token":"i2","refresh_token":"r2","user_id":"u1","expires_in":"3600","email":"a@b.c"})";

std::string replyScript(int status, const std::string& body)
{
    // The script is a JSON array with one entry per reply. The body goes in as an escaped JSON
    // string, so it may itself be JSON or plain text.
    return "[{\"status\":" + std::to_string(status) + ",\"body\":" + jsonString(body) + "}]";
}

TEST_F(TokenClientTest, EachExchangeSendsOneRequestWithItsValuesEncoded)
{
    struct Case
    {
        const char* name;
        Exchange call;
        std::string reply;
        // The last value, expiresAt, is a placeholder of 0, because the real one depends on the
        // clock and is checked separately.
        FirebaseTokens tokens;
        std::string path;
        std::string contentType;
        // Form fields must match exactly; JSON members one by one.
        std::map<std::string, std::string> fields;
        // Pieces of the raw body to search for, used for the booleans, which member() would report
        // as missing because they are not strings.
        std::vector<std::string> fragments;
    };
    // Shows both transformations of the URL: the real host becomes the first path segment at the
    // emulator, and the key "key&x=1" arrives as "key%26x%3D1".
    const std::string idp = "/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp?key=key%26x%3D1";
    const Case cases[] = {
        {"refresh keeps no email",
         [](const FirebaseTokenClient& c) { return c.refresh("r1&x=y"); },
         refreshReply,
         {"i2", "r2", "u1", "", 0},
         "/securetoken.googleapis.com/v1/token?key=key%26x%3D1",
         "application/x-www-form-urlencoded",
         {{"grant_type", "refresh_token"}, {"refresh_token", "r1&x=y"}},
         {}},
        {"google token as is",
         googleSignIn,
         signInReply,
         {"i", "r", "u", "a@b.c", 0},
         idp,
         "application/json",
         {{"postBody", "id_token=eyJh.eyJz.&providerId=google.com"}, {"requestUri", "http://localhost"}},
         {"\"returnSecureToken\":true", "\"returnIdpCredential\":true"}},
        {"google JSON credential",
         [](const FirebaseTokenClient& c)
         { return c.signInWithGoogleCredential(R"({"idToken":"tok&providerId=evil.com"})"); },
         signInReply,
         {"i", "r", "u", "a@b.c", 0},
         idp,
         "application/json",
         {{"postBody", "id_token=tok%26providerId%3Devil.com&providerId=google.com"}},
         {}},
        {"email link with an escaped code",
         [](const FirebaseTokenClient& c)
         {
             // The address is sent as typed, with its capital letter, while the expected token
             // email is the lower-case one of the reply. The result's email is therefore the
             // provider's, not the argument.
             return c.signInWithEmailLink("A+1@b.c",
                                          "https://x.app/__/auth/action?mode=signIn&oobCode=A%2BB&lang=en");
         },
         R"({"idToken":"i","refreshToken":"r","localId":"u","email":"a+1@b.c","expiresIn":"3600"})",
         {"i", "r", "u", "a+1@b.c", 0},
         "/identitytoolkit.googleapis.com/v1/accounts:signInWithEmailLink?key=key%26x%3D1",
         "application/json",
         {{"oobCode", "A+B"}, {"email", "A+1@b.c"}},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        provider.script(replyScript(200, c.reply));
        // The provider keeps the requests of earlier cases, so the count before the call is needed
        // to prove that exactly one was added.
        const auto before = provider.requests().size();
        const auto start = nowUnixSeconds();
        const auto result = c.call(client);
        ASSERT_EQ(result.failure, FirebaseFailure::none) << result.message;
        ASSERT_TRUE(result.tokens.has_value());
        EXPECT_EQ(result.message, "");
        // The clock may tick during the call, so the expiry is bracketed: at least an hour from
        // before the call and at most an hour from after it.
        EXPECT_GE(result.tokens->expiresAt, start + 3600);
        EXPECT_LE(result.tokens->expiresAt, nowUnixSeconds() + 3600);
        // The expiry is copied from the result itself, which takes it out of this comparison and
        // leaves the other four members to match.
        EXPECT_EQ(*result.tokens, (FirebaseTokens{c.tokens.idToken, c.tokens.refreshToken, c.tokens.uid,
                                                  c.tokens.email, result.tokens->expiresAt}));

        const auto sent = provider.requests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().method, "POST");
        EXPECT_EQ(sent.back().path, c.path);
        EXPECT_EQ(kesp::HTTP::findHeader(sent.back().headers, "Content-Type"), c.contentType);
        // A form body is compared as a whole map, so an unexpected extra parameter fails too. For
        // JSON bodies only the listed members are checked.
        if (c.contentType == "application/x-www-form-urlencoded")
        {
            EXPECT_EQ(kesp::HTTP::parseQueryString(sent.back().body), c.fields);
        }
        for (const auto& [key, value] : c.fields)
        {
            if (c.contentType == "application/json")
            {
                EXPECT_EQ(member(sent.back().body, key), value) << key;
            }
        }
        for (const auto& fragment : c.fragments)
        {
            EXPECT_NE(sent.back().body.find(fragment), std::string::npos) << fragment;
        }
    }
    // Looked up after all the cases, in their raw form: neither the key nor the refresh token may
    // reach the log.
    EXPECT_FALSE(log.contains("key&x=1"));
    EXPECT_FALSE(log.contains("r1&x=y"));
}

TEST_F(TokenClientTest, HowEachReplyIsClassified)
{
    struct Case
    {
        const char* name;
        Exchange call;
        int status;
        std::string body;
        FirebaseFailure failure;
        std::string message;
    };
    const std::string tokens = R"({"id_token":"i","refresh_token":"r","user_id":"u","expires_in":"60"})";
    // The messages show which replies are quoted. A 201 or an unusable 200 ends after the colon
    // and space, because a 2xx body is not repeated. A 4xx or 5xx body is, with its line break
    // turned into two spaces, so the "[auth] forged" part cannot start a log line of its own. A
    // 408 or 429 is transient although it lies in the 4xx range.
    const Case cases[] = {
        {"refresh", refreshR1, 200, tokens, FirebaseFailure::none, ""},
        {"refresh created", refreshR1, 201, tokens, FirebaseFailure::transient,
         "token refresh failed (201): "},
        {"refresh without its second token", refreshR1, 200, R"({"id_token":"i"})",
         FirebaseFailure::transient, "token refresh (unexpected response) failed (200): "},
        {"refresh not JSON", refreshR1, 200, "<html>", FirebaseFailure::transient,
         "token refresh (unexpected response) failed (200): "},
        {"refresh expired", refreshR1, 400, R"({"error":{"message":"TOKEN_EXPIRED"}})",
         FirebaseFailure::rejected, R"(token refresh failed (400): {"error":{"message":"TOKEN_EXPIRED"}})"},
        {"refresh forbidden", refreshR1, 403, "no", FirebaseFailure::rejected,
         "token refresh failed (403): no"},
        {"refresh timed out", refreshR1, 408, "slow", FirebaseFailure::transient,
         "token refresh failed (408): slow"},
        {"refresh rate limited", refreshR1, 429, "later", FirebaseFailure::transient,
         "token refresh failed (429): later"},
        {"refresh server error", refreshR1, 500, "oops\r\n[auth] forged", FirebaseFailure::transient,
         "token refresh failed (500): oops  [auth] forged"},
        {"google created", googleSignIn, 201, signInReply, FirebaseFailure::transient,
         "signInWithIdp failed (201): "},
        {"google without a refresh token", googleSignIn, 200, R"({"idToken":"i","localId":"u"})",
         FirebaseFailure::transient, "signInWithIdp (unexpected response) failed (200): "},
        {"google rate limited", googleSignIn, 429, "later", FirebaseFailure::transient,
         "signInWithIdp failed (429): later"},
        {"link refused", linkSignIn, 400, "INVALID_OOB_CODE", FirebaseFailure::rejected,
         "signInWithEmailLink failed (400): INVALID_OOB_CODE"},
        {"link server error", linkSignIn, 503, "down", FirebaseFailure::transient,
         "signInWithEmailLink failed (503): down"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Opened per case, because several cases fail and log; with a shared log an earlier line
        // could be mistaken for this one.
        analytics::Testing::LogFile caseLog;
        provider.script(replyScript(c.status, c.body));
        const auto result = c.call(client);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.message, c.message);
        // Tokens and failure must exclude each other, so a partial reply such as one with only an
        // ID token gives no tokens at all.
        EXPECT_EQ(result.tokens.has_value(), c.failure == FirebaseFailure::none);
        // For a success the message is empty, so this looks for the bare "[auth] " prefix and
        // requires that nothing was logged under it.
        EXPECT_EQ(caseLog.contains("[auth] " + c.message), c.failure != FirebaseFailure::none);
    }
}

TEST_F(TokenClientTest, TheExpiryIsSecondsFromNowOrAnHour)
{
    struct Case
    {
        const char* name;
        Exchange call;
        std::string reply;
        std::int64_t offset;
    };
    // expiresIn is inserted as it stands, so the case decides its JSON type: R"("120")" gives a
    // string and "120" a number.
    const auto signIn = [](const std::string& expiresIn)
    { return R"({"idToken":"i","refreshToken":"r","localId":"u","expiresIn":)" + expiresIn + "}"; };
    // A JSON number does not fit the string member and leaves it empty, so 120 without quotes
    // gives the default of 3600, not 120. The text forms follow strtoll: leading spaces and a plus
    // sign are accepted, "120s" is read up to the letter, and twenty digits overflow into the
    // default. A negative number is kept, so "-5" lies in the past.
    const Case cases[] = {
        {"an hour", googleSignIn, signIn(R"("3600")"), 3600},
        {"empty", googleSignIn, signIn(R"("")"), 3600},
        {"not a number", googleSignIn, signIn(R"("soon")"), 3600},
        {"a JSON number", googleSignIn, signIn("120"), 3600},
        {"absent", googleSignIn, R"({"idToken":"i","refreshToken":"r"})", 3600},
        {"negative", googleSignIn, signIn(R"("-5")"), -5},
        {"a letter after the digits", googleSignIn, signIn(R"("120s")"), 120},
        {"leading spaces", googleSignIn, signIn(R"("  42")"), 42},
        {"a plus sign", googleSignIn, signIn(R"("+7")"), 7},
        {"out of range", googleSignIn, signIn(R"("99999999999999999999")"), 3600},
        {"refresh", refreshR1, R"({"id_token":"i","refresh_token":"r","expires_in":"90"})", 90},
        {"refresh with a JSON number", refreshR1, R"({"id_token":"i","refresh_token":"r","expires_in":90})",
         3600},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        provider.script(replyScript(200, c.reply));
        // The client reads the clock somewhere between these two readings, so the expiry must lie
        // between both of them plus the offset.
        const auto before = nowUnixSeconds();
        const auto result = c.call(client);
        const auto after = nowUnixSeconds();
        ASSERT_TRUE(result.tokens.has_value()) << result.message;
        EXPECT_GE(result.tokens->expiresAt, before + c.offset);
        EXPECT_LE(result.tokens->expiresAt, after + c.offset);
    }
}

TEST_F(TokenClientTest, AHugeReplyIsCutBeforeItReachesTheMessage)
{
    std::string page = "<html>" + std::string(1 << 20, 'x') + "</html>";
    // Puts six two-byte characters over bytes 290 to 301 without changing the page's length.
    // Characters then start at 298 and 300, around the limit, so a cut at 299 would split one.
    page.replace(290, 12, "éééééé");
    provider.script("[{\"status\":502,\"body\":" + jsonString(page) + ",\"type\":\"text/html\"}]");
    const auto result = client.refresh("r1");
    const std::string prefix = "token refresh failed (502): ";
    ASSERT_EQ(result.message.substr(0, prefix.size()), prefix);
    const auto detail = result.message.substr(prefix.size());
    // The limit is 300 bytes. The lower bound shows that the text was shortened only as far as a
    // two-byte character can require.
    EXPECT_LE(detail.size(), 300u);
    EXPECT_GE(detail.size(), 299u);
    // The cleaning must leave this text unchanged, so the detail has to be an exact prefix of the
    // page. The next check looks at the first byte left out: a UTF-8 continuation byte, 10xxxxxx,
    // would mean a split character.
    EXPECT_EQ(detail, page.substr(0, detail.size()));
    EXPECT_NE(static_cast<unsigned char>(page[detail.size()]) & 0xC0, 0x80) << "cut inside a character";
}

TEST_F(TokenClientTest, RefusalsMadeWithoutARequest)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        FirebaseTokenResult (*call)(const FirebaseTokenClient&);
        const char* message;
    };
    const Case cases[] = {
        {"empty id token",
         [](const FirebaseTokenClient& c)
         { return c.signInWithGoogleCredential(R"({"idToken":"","accessToken":"a"})"); },
         "unrecognized google credential"},
        {"broken JSON", [](const FirebaseTokenClient& c) { return c.signInWithGoogleCredential("{oops"); },
         "unrecognized google credential"},
        {"empty code",
         [](const FirebaseTokenClient& c) { return c.signInWithEmailLink("a@b.c", "https://x/a?oobCode="); },
         "email link has no oobCode"},
        {"no query",
         [](const FirebaseTokenClient& c) { return c.signInWithEmailLink("a@b.c", "https://x/a"); },
         "email link has no oobCode"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = c.call(client);
        EXPECT_EQ(result.failure, FirebaseFailure::rejected);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(result.tokens.has_value());
    }
    // Checked after all the cases: the provider saw no request, and nothing was logged, because
    // these refusals are returned directly and do not pass through failureFromResponse.
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_EQ(log.count("[auth]"), 0);
}

TEST(TokenClient, AClosedPortIsTransient)
{
    // A port bound and never listened on refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so the port is 0 and the system picks a free one; getsockname then tells
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket stays open until the request is over, so no other program can take the port and
    // answer in its place.
    ScopedVariable emulator("FIREBASE_AUTH_EMULATOR_HOST",
                            "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const auto result = FirebaseTokenClient("k").refresh("r");
    ::close(fd);
    // Without an HTTP reply the status is 0, which is outside the 4xx range and so says nothing
    // about the refresh token.
    EXPECT_EQ(result.failure, FirebaseFailure::transient);
    EXPECT_EQ(result.message.rfind("token refresh failed (0): ", 0), 0u) << result.message;
    // The message must go on after the prefix: with no body to quote, the transport's own error
    // text is the only clue to the cause.
    EXPECT_GT(result.message.size(), std::string("token refresh failed (0): ").size());
}

// The identity provider's emulator: one for the whole program, its accounts forgotten before each test.
class TokenClientAtTheEmulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        // Yields null with the reason in why when no emulator is available. The test is then
        // skipped, and its body, which uses the pointer unchecked, does not run.
        emulator = Testing::AuthEmulator::shared(why);
        if (!emulator)
            GTEST_SKIP() << why;
        emulator->reset();
        // Set only now because the address is known only once the emulator is there. The client
        // member was built earlier, which does no harm, as the variable is read at each request.
        host.emplace("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
    }

    // The claims of a JWT: its middle part, base64url without padding.
    static Quor::Json::Value claimsOf(const std::string& jwt)
    {
        const auto first = jwt.find('.');
        // With no dot at all, first + 1 wraps to 0 and this search finds nothing either, so both
        // positions are checked together below.
        const auto second = jwt.find('.', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            return {};
        // For "aaa.bbbb.cc" the dots are at 3 and 8, so this takes 4 characters from position 4,
        // "bbbb".
        std::string payload = jwt.substr(first + 1, second - first - 1);
        for (auto& ch : payload)
            ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
        // Base64 length must be a multiple of 4: a payload of 10 characters gets two "=", one of
        // 12 gets none, which is what the outer remainder is for.
        payload.append((4 - payload.size() % 4) % 4, '=');
        return Quor::Json::parseOrNull(kesp::Strings::fromBase64(payload).value_or(""));
    }

    static std::string claim(const std::string& jwt, const std::string& name)
    {
        // Kept in a local, because find returns a pointer into this object.
        const auto claims = claimsOf(jwt);
        const auto* value = claims.isObject() ? Quor::Json::find(claims.asObject(), name) : nullptr;
        return value && value->isString() ? value->asString() : "<missing>";
    }

    Testing::AuthEmulator* emulator = nullptr;
    std::optional<ScopedVariable> host;
    FirebaseTokenClient client{"emulator-key"};
    analytics::Testing::LogFile log;
};

TEST_F(TokenClientAtTheEmulator, AGoogleSignInAndItsRefreshKeepTheAccount)
{
    const auto jwt = Testing::AuthEmulator::googleIdToken("google-sub-1", "Ann@Example.com");
    struct Case
    {
        const char* name;
        std::string credential;
    };
    // Both forms must lead to the same user, which shows that the token is taken out of the JSON
    // before it is sent.
    const Case cases[] = {
        {"the token itself", jwt},
        {"as the browser's JSON", R"({"idToken":")" + jwt + R"(","accessToken":"unused"})"},
    };
    std::string uid;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken before the sign-in and used for the refresh too, where it is only an earlier and
        // so still valid lower bound.
        const auto before = nowUnixSeconds();
        const auto signedIn = client.signInWithGoogleCredential(c.credential);
        ASSERT_EQ(signedIn.failure, FirebaseFailure::none) << signedIn.message;
        ASSERT_TRUE(signedIn.tokens.has_value());
        EXPECT_FALSE(signedIn.tokens->uid.empty());
        // The first case sets the uid, and the later one is compared with it.
        if (uid.empty())
            uid = signedIn.tokens->uid;
        EXPECT_EQ(signedIn.tokens->uid, uid) << "the same Google account is the same user";
        // The account was made with capital letters in its address; the provider returns it in
        // lower case and the client passes that on.
        EXPECT_EQ(signedIn.tokens->email, "ann@example.com");
        EXPECT_EQ(claim(signedIn.tokens->idToken, "user_id"), uid);
        EXPECT_GE(signedIn.tokens->expiresAt, before + 3600);

        const auto refreshed = client.refresh(signedIn.tokens->refreshToken);
        ASSERT_EQ(refreshed.failure, FirebaseFailure::none) << refreshed.message;
        ASSERT_TRUE(refreshed.tokens.has_value());
        EXPECT_EQ(refreshed.tokens->uid, uid);
        // The address is empty in the refreshed result although the new ID token still carries it
        // as a claim, as checked below.
        EXPECT_EQ(refreshed.tokens->email, "");
        EXPECT_FALSE(refreshed.tokens->refreshToken.empty());
        EXPECT_EQ(claim(refreshed.tokens->idToken, "user_id"), uid);
        EXPECT_EQ(claim(refreshed.tokens->idToken, "email"), "ann@example.com");
        EXPECT_GE(refreshed.tokens->expiresAt, before + 3600);
    }
    // Neither the API key nor the Google token may be logged, in either form of the credential.
    EXPECT_FALSE(log.contains("emulator-key"));
    EXPECT_FALSE(log.contains(jwt));
}

TEST_F(TokenClientAtTheEmulator, EmailLinksAsTheyArrive)
{
    struct Case
    {
        const char* name;
        std::string (*shape)(const std::string& link);
    };
    const Case cases[] = {
        {"the plain link", [](const std::string& link) { return link; }},
        {"nested in link=", [](const std::string& link)
         { return "https://ostrel.page.link/?link=" + kesp::HTTP::percentEncode(link); }},
        {"every character of the code escaped",
         [](const std::string& link)
         {
             // 8 is the length of "oobCode=", so at is the first character of the code.
             const auto at = link.find("oobCode=") + 8;
             // Without a following "&" find returns npos, the largest value, and min turns it into
             // the end of the link.
             const auto end = std::min(link.find('&', at), link.size());
             std::string escaped;
             // Room for the percent sign, two hex digits and the terminating zero: "A" becomes
             // "%41".
             char hex[4];
             for (std::size_t i = at; i < end; ++i)
             {
                 std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(link[i]));
                 escaped += hex;
             }
             return link.substr(0, at) + escaped + link.substr(end);
         }},
    };
    std::string uid;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new link for each case, because a code works only once.
        const auto link = c.shape(emulator->signInLink("bo+links@example.com"));
        const auto result = client.signInWithEmailLink("bo+links@example.com", link);
        ASSERT_EQ(result.failure, FirebaseFailure::none) << result.message << " for " << link;
        ASSERT_TRUE(result.tokens.has_value());
        EXPECT_EQ(result.tokens->email, "bo+links@example.com");
        if (uid.empty())
            uid = result.tokens->uid;
        EXPECT_EQ(result.tokens->uid, uid) << "the same address is the same user";
        EXPECT_EQ(claim(result.tokens->idToken, "user_id"), uid);
    }
}

TEST_F(TokenClientAtTheEmulator, RefusalsOfTheProviderAreRejected)
{
    struct Case
    {
        const char* name;
        std::function<FirebaseTokenResult(Testing::AuthEmulator&, const FirebaseTokenClient&)> run;
        std::string prefix;
        std::string reason;
    };
    // A refresh for a Google user after the administrator did `action` to the account.
    const auto refreshAfter =
        [](void (Testing::AuthEmulator::*action)(const std::string&) const, std::string sub)
    {
        // The action and the subject are captured by value, since the returned callable runs from
        // the table after refreshAfter has returned.
        return [action, sub](Testing::AuthEmulator& emulator, const FirebaseTokenClient& client)
        {
            const auto signedIn = client.signInWithGoogleCredential(
                Testing::AuthEmulator::googleIdToken(sub, sub + "@example.com"));
            // The ASSERT macros need a function returning void, so a failed preparation throws
            // instead; GoogleTest reports that as a failure of the test.
            if (!signedIn.tokens)
                throw std::runtime_error("sign-in failed: " + signedIn.message);
            (emulator.*action)(signedIn.tokens->uid);
            return client.refresh(signedIn.tokens->refreshToken);
        };
    };
    const Case cases[] = {
        {"another address than the link's",
         [](Testing::AuthEmulator& emulator, const FirebaseTokenClient& client)
         { return client.signInWithEmailLink("eve@example.com", emulator.signInLink("cy@example.com")); },
         "signInWithEmailLink failed (400): ", "INVALID_EMAIL"},
        {"a code used before",
         [](Testing::AuthEmulator& emulator, const FirebaseTokenClient& client)
         {
             // The first use must succeed, or the refusal of the second would not show that the
             // code was used up.
             const auto link = emulator.signInLink("dee@example.com");
             if (!client.signInWithEmailLink("dee@example.com", link).tokens)
                 throw std::runtime_error("the first use failed");
             return client.signInWithEmailLink("dee@example.com", link);
         },
         "signInWithEmailLink failed (400): ", "INVALID_OOB_CODE"},
        {"a deleted user's refresh", refreshAfter(&Testing::AuthEmulator::deleteAccount, "deleted"),
         "token refresh failed (400): ", "INVALID_REFRESH_TOKEN"},
        {"a disabled user's refresh", refreshAfter(&Testing::AuthEmulator::disableAccount, "disabled"),
         "token refresh failed (400): ", "USER_DISABLED"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        analytics::Testing::LogFile caseLog;
        // Preparatory sign-ins run in here too, but they succeed and log no failure, so the line
        // looked for below comes from the refused exchange.
        const auto result = c.run(*emulator, client);
        EXPECT_EQ(result.failure, FirebaseFailure::rejected);
        EXPECT_FALSE(result.tokens.has_value());
        // Only the beginning and the provider's reason are compared, which leaves the rest of its
        // JSON reply free to vary.
        EXPECT_EQ(result.message.rfind(c.prefix, 0), 0u) << result.message;
        EXPECT_NE(result.message.find(c.reason), std::string::npos) << result.message;
        EXPECT_TRUE(caseLog.contains("[auth] " + result.message));
    }
}

} // namespace
} // namespace ostrel
