#include "ostrel/auth/firebase_token_client.h"

#include "kesp/http/request.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"
#include "quor/json.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel
{
namespace
{

using Ostrel::Testing::ScopedVariable;
using Testing::MakerApi;
using Testing::jsonString;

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
        {"https://r/?link=https%3A%2F%2Fs%2F%3Flink%3Dhttps%253A%252F%252Ft%252F%253FoobCode%253DDeep", "Deep"},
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
        analytics::Testing::LogFile log;
        ScopedVariable emulator("FIREBASE_AUTH_EMULATOR_HOST",
                                c.emulator ? std::optional<std::string>(c.emulator) : std::nullopt);
        EXPECT_EQ(detail::endpointUrl(secureTokenHost, "/v1/token?key=k", c.developerMode), c.url);
        EXPECT_EQ(log.contains("[auth] FIREBASE_AUTH_EMULATOR_HOST ignored"), c.logged);
    }
}

TEST(TokenExpiry, SecondsFromNowOrAnHour)
{
    struct Case
    {
        const char* expiresIn;
        std::int64_t offset;
    };
    const Case cases[] = {{"3600", 3600}, {"", 3600},      {"soon", 3600}, {"-5", -5},
                          {"120s", 120},  {"  42", 42},     {"+7", 7},      {"99999999999999999999", 3600}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expiresIn);
        const auto before = nowUnixSeconds();
        const auto expiry = detail::expiryFrom(c.expiresIn);
        const auto after = nowUnixSeconds();
        EXPECT_GE(expiry, before + c.offset);
        EXPECT_LE(expiry, after + c.offset);
    }
}

TEST(ApiKey, TheEnvironmentOverridesTheBuiltInKey)
{
    {
        ScopedVariable key("OSTREL_FIREBASE_API_KEY", "from-env");
        EXPECT_EQ(defaultFirebaseApiKey(), "from-env");
    }
    ScopedVariable key("OSTREL_FIREBASE_API_KEY", "");
    EXPECT_EQ(defaultFirebaseApiKey(), OSTREL_FIREBASE_WEB_API_KEY);
}

class TokenClientTest : public ::testing::Test
{
protected:
    MakerApi provider;
    ScopedVariable emulator{"FIREBASE_AUTH_EMULATOR_HOST", provider.hostAndPort()};
    FirebaseTokenClient client{"key&x=1"};
    analytics::Testing::LogFile log;
};

TEST_F(TokenClientTest, RefreshSendsOneEncodedTokenAndKeepsNoEmail)
{
    provider.script(R"([{"status":200,"body":"{\"id_token\":\"i2\",\"refresh_token\":\"r2\",\"user_id\":\"u1\",)"
                    R"(\"expires_in\":\"3600\",\"email\":\"a@b.c\"}"}])");
    const auto before = nowUnixSeconds();
    const auto result = client.refresh("r1&x=y");
    ASSERT_EQ(result.failure, FirebaseFailure::none) << result.message;
    ASSERT_TRUE(result.tokens.has_value());
    EXPECT_EQ(result.tokens->idToken, "i2");
    EXPECT_EQ(result.tokens->refreshToken, "r2");
    EXPECT_EQ(result.tokens->uid, "u1");
    EXPECT_EQ(result.tokens->email, "");
    EXPECT_GE(result.tokens->expiresAt, before + 3600);
    EXPECT_EQ(result.message, "");

    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/securetoken.googleapis.com/v1/token?key=key%26x%3D1");
    EXPECT_EQ(kesp::HTTP::findHeader(sent[0].headers, "Content-Type"), "application/x-www-form-urlencoded");
    const auto form = kesp::HTTP::parseQueryString(sent[0].body);
    EXPECT_EQ(form, (std::map<std::string, std::string>{{"grant_type", "refresh_token"}, {"refresh_token", "r1&x=y"}}));
    EXPECT_FALSE(log.contains("key&x=1"));
    EXPECT_FALSE(log.contains("r1&x=y"));
}

TEST_F(TokenClientTest, HowEachReplyIsClassified)
{
    struct Case
    {
        int status;
        const char* body;
        FirebaseFailure failure;
        const char* message;
    };
    const std::string tokens = R"({"id_token":"i","refresh_token":"r","user_id":"u","expires_in":"60"})";
    const Case cases[] = {
        {200, tokens.c_str(), FirebaseFailure::none, ""},
        {201, tokens.c_str(), FirebaseFailure::transient, "token refresh failed (201): "},
        {200, R"({"id_token":"i"})", FirebaseFailure::transient, "token refresh (unexpected response) failed (200): "},
        {200, "<html>", FirebaseFailure::transient, "token refresh (unexpected response) failed (200): "},
        {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", FirebaseFailure::rejected,
         R"(token refresh failed (400): {"error":{"message":"TOKEN_EXPIRED"}})"},
        {403, "no", FirebaseFailure::rejected, "token refresh failed (403): no"},
        {408, "slow", FirebaseFailure::transient, "token refresh failed (408): slow"},
        {429, "later", FirebaseFailure::transient, "token refresh failed (429): later"},
        {500, "oops\r\n[auth] forged", FirebaseFailure::transient, "token refresh failed (500): oops  [auth] forged"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.status);
        provider.script("[{\"status\":" + std::to_string(c.status) + ",\"body\":" + jsonString(c.body) + "}]");
        const auto result = client.refresh("r1");
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.tokens.has_value(), c.failure == FirebaseFailure::none);
        if (c.failure != FirebaseFailure::none)
        {
            EXPECT_TRUE(log.contains("[auth] " + std::string(c.message)));
        }
    }
}

TEST_F(TokenClientTest, AHugeReplyIsCutBeforeItReachesTheMessage)
{
    std::string page = "<html>" + std::string(1 << 20, 'x') + "</html>";
    page.replace(290, 12, "éééééé");
    provider.script("[{\"status\":502,\"body\":" + jsonString(page) + ",\"type\":\"text/html\"}]");
    const auto result = client.refresh("r1");
    const std::string prefix = "token refresh failed (502): ";
    ASSERT_EQ(result.message.substr(0, prefix.size()), prefix);
    const auto detail = result.message.substr(prefix.size());
    EXPECT_LE(detail.size(), 300u);
    EXPECT_GE(detail.size(), 299u);
    EXPECT_EQ(detail, page.substr(0, detail.size()));
    EXPECT_NE(static_cast<unsigned char>(page[detail.size()]) & 0xC0, 0x80) << "cut inside a character";
}

TEST_F(TokenClientTest, GoogleSignIn)
{
    provider.script(R"([{"status":200,"body":"{\"idToken\":\"i\",\"refreshToken\":\"r\",\"localId\":\"u\",)"
                    R"(\"email\":\"a@b.c\",\"expiresIn\":\"3600\"}"}])");
    struct Case
    {
        const char* credential;
        const char* postBody;
    };
    const Case cases[] = {
        {"eyJh.eyJz.", "id_token=eyJh.eyJz.&providerId=google.com"},
        {R"({"idToken":"tok&providerId=evil.com"})", "id_token=tok%26providerId%3Devil.com&providerId=google.com"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.credential);
        const auto before = provider.requests().size();
        const auto result = client.signInWithGoogleCredential(c.credential);
        ASSERT_TRUE(result.tokens.has_value()) << result.message;
        EXPECT_EQ(*result.tokens, (FirebaseTokens{"i", "r", "u", "a@b.c", result.tokens->expiresAt}));
        const auto sent = provider.requests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().path, "/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp?key=key%26x%3D1");
        EXPECT_EQ(kesp::HTTP::findHeader(sent.back().headers, "Content-Type"), "application/json");
        EXPECT_EQ(member(sent.back().body, "postBody"), c.postBody);
        EXPECT_EQ(member(sent.back().body, "requestUri"), "http://localhost");
        EXPECT_NE(sent.back().body.find("\"returnSecureToken\":true"), std::string::npos);
        EXPECT_NE(sent.back().body.find("\"returnIdpCredential\":true"), std::string::npos);
    }
}

TEST_F(TokenClientTest, RefusalsMadeWithoutARequest)
{
    struct Case
    {
        const char* name;
        FirebaseTokenResult (*call)(const FirebaseTokenClient&);
        const char* message;
    };
    const Case cases[] = {
        {"empty id token", [](const FirebaseTokenClient& c) { return c.signInWithGoogleCredential(R"({"idToken":"","accessToken":"a"})"); },
         "unrecognized google credential"},
        {"broken JSON", [](const FirebaseTokenClient& c) { return c.signInWithGoogleCredential("{oops"); },
         "unrecognized google credential"},
        {"empty code", [](const FirebaseTokenClient& c) { return c.signInWithEmailLink("a@b.c", "https://x/a?oobCode="); },
         "email link has no oobCode"},
        {"no query", [](const FirebaseTokenClient& c) { return c.signInWithEmailLink("a@b.c", "https://x/a"); },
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
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_EQ(log.count("[auth]"), 0);
}

TEST_F(TokenClientTest, EmailLinkSignInSendsTheDecodedCode)
{
    provider.script(R"([{"status":200,"body":"{\"idToken\":\"i\",\"refreshToken\":\"r\",\"localId\":\"u\",)"
                    R"(\"email\":\"a+1@b.c\",\"expiresIn\":\"60\"}"}])");
    const auto result =
        client.signInWithEmailLink("A+1@b.c", "https://x.app/__/auth/action?mode=signIn&oobCode=A%2BB&lang=en");
    ASSERT_TRUE(result.tokens.has_value()) << result.message;
    EXPECT_EQ(result.tokens->email, "a+1@b.c");
    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/identitytoolkit.googleapis.com/v1/accounts:signInWithEmailLink?key=key%26x%3D1");
    EXPECT_EQ(member(sent[0].body, "oobCode"), "A+B");
    EXPECT_EQ(member(sent[0].body, "email"), "A+1@b.c");
}

TEST(TokenClient, AClosedPortIsTransient)
{
    // A port bound and never listened on refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ScopedVariable emulator("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const auto result = FirebaseTokenClient("k").refresh("r");
    ::close(fd);
    EXPECT_EQ(result.failure, FirebaseFailure::transient);
    EXPECT_EQ(result.message.rfind("token refresh failed (0): ", 0), 0u) << result.message;
    EXPECT_GT(result.message.size(), std::string("token refresh failed (0): ").size());
}

} // namespace
} // namespace ostrel
