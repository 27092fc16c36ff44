/*
 * Drives the page's sign-in commands through a real bridge and checks the replies, events, log
 * lines, analytics and outgoing requests that result. The shared fixture binds the API under the
 * name "auth" and points both the controller and the identity provider at one scripted local
 * server. Snapshots leave the controller on its worker, are copied and posted to the message
 * thread, and come back as events that the fixture records. Replies from other threads take the
 * same posted road, so the tests can compare the order of replies and states. A derived fixture
 * swaps the provider for an emulator, and one last test goes through the default browser.
 */
#include "ostrel/auth/auth_api.h"

#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/stand_in_browser.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/auth_emulator_testing.h"
#include "ostrel/auth/keyring_testing.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/core/environment_testing.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace ostrel
{
namespace
{

using kesp::Testing::pumpUntil;
using Ostrel::Testing::ScopedVariable;
using Testing::AuthEmulator;
using Testing::jsonString;
using Testing::MakerApi;
using Testing::refreshReply;
using Testing::sessionPath;
using Testing::statusReply;
using Testing::tokenPath;

using Json = Quor::Json::Value;

Json parse(const std::string& text)
{
    return Quor::Json::parseOrNull(text);
}

// The output lists an object's keys alphabetically, whatever order the record declares them in, so
// the expected strings here are written in that order too. A whole reply or request body can then
// be compared as one string.
std::string text(const Json& value)
{
    return Quor::Json::stringify(value);
}

// Where a private forwarding page sends the browser, read as a browser reads its refresh.
std::string forwardedAddress(const std::string& pageUrl)
{
    // An address that is not a file page yields an empty string. A sign-in address handed straight
    // to the opener would therefore show up as an empty entry in `opened` and fail the checks on
    // it.
    if (pageUrl.rfind("file://", 0) != 0)
        return {};
    const auto page = kesp::Files::readFile(kesp::FilePath(kesp::HTTP::percentDecode(pageUrl.substr(7))));
    const std::string refresh = "content=\"0;url=";
    const auto start = page.find(refresh);
    if (start == std::string::npos)
        return {};
    // The address runs from just after the marker to the quote that closes the attribute.
    const auto from = start + refresh.size();
    auto address = page.substr(from, page.find('"', from) - from);
    // The search resumes one character on, just after the "&" written in. So "nonce=x&amp;port=5"
    // becomes "nonce=x&port=5", while "&amp;amp;" becomes "&amp;" and is not decoded a second
    // time.
    for (auto at = address.find("&amp;"); at != std::string::npos; at = address.find("&amp;", at + 1))
        address.replace(at, 5, "&");
    return address;
}

// The reply expected both from an API without a controller and from one whose user has signed out:
// absent channels and user are null, absent texts are empty strings.
const std::string signedOutState =
    R"({"availableChannels":null,"email":"","error":"","handle":"","status":"SignedOut","user":null,"userId":""})";

// The hub's aggregate as far as sign-in goes, so command names come out as the page sees them.
struct PageApi
{
    // Not owned. It must be set before the aggregate is bound or reflected, because reflectApi
    // dereferences it.
    AuthApi* auth = nullptr;
};
void reflectApi(Quor::ApiReflector& r, PageApi& page)
{
    // The second argument is the prefix of the names, which gives "auth.start" and the like.
    r.api(*page.auth, "auth");
}

// Records the declarations, in order.
class DeclarationRecorder : public Quor::ApiReflector
{
public:
    // Commands and events go into one list, so that their order relative to each other is recorded
    // as well.
    void commandImpl(const Quor::Detail::CommandDescriptor& descriptor) override
    {
        names.push_back(descriptor.name);
    }
    void eventImpl(const Quor::Detail::EventDescriptor& descriptor) override
    {
        // The "event " prefix keeps an event apart from a command of the same name.
        names.push_back("event " + descriptor.name);
    }
    std::vector<std::string> names;
};

// An event as the page received it. Name and payload are copied, because the bridge offers them as
// its current event while the subscriber runs.
struct PageEvent
{
    std::string name;
    Json payload;
    // auth.getState asked the moment the event arrived.
    Json stateThen;
};

// The answer to one command. `error` is set when the method threw; a refusal that the API reports
// itself arrives inside `result` with `error` unset.
struct Reply
{
    Json result;
    std::optional<std::string> error;
};

// The page API bound into a bridge as the page sees it, with a controller whose snapshots reach the page as
// the application hands them on: copied, posted to the message thread and raised as auth.stateChanged.
class AuthApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The scripted server plays the identity provider as well, so token requests and the
        // maker's API calls land in one request list and can be counted and ordered together.
        provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", api.hostAndPort());
        restart();
    }

    // Runs before the members are destroyed. A snapshot still queued on the message thread then
    // finds the flag false and leaves the destroyed API alone.
    ~AuthApiTest() override { *alive = false; }

    // A fresh page API (and bridge), as after a restart of the hub; the session file stays.
    void restart(AuthApi::UrlOpener opener = {})
    {
        *alive = false;
        // Taken down from the outside in: the subscription listens to the bridge, and the bridge
        // is bound to a page that points at the AuthApi. The reverse order would leave each of
        // them referring to something already gone.
        subscription.reset();
        bridge.reset();
        auth.reset();
        // A new flag rather than the old one set back to true: lambdas queued for the previous API
        // share the old flag, which must stay false for them.
        alive = std::make_shared<bool>(true);
        pageEvents.clear();
        pages.clear();
        opened.clear();
        // A given opener replaces the recording one altogether, so `pages` and `opened` then stay
        // empty and no curl is started here.
        auth = std::make_unique<AuthApi>(opener ? std::move(opener)
                                                : AuthApi::UrlOpener(
                                                      [this](const std::string& url)
                                                      {
                                                          pages.push_back(url);
                                                          // The page is read at once, inside the opener,
                                                          // because the file lasts no longer than its flow.
                                                          opened.push_back(forwardedAddress(url));
                                                          // With `browse` off the address is recorded but
                                                          // nobody visits it, so the flow stays open until the
                                                          // test ends or replaces it.
                                                          if (browse)
                                                              curls.push_back(browseTo(opened.back()));
                                                          return true;
                                                      }));
        // Set before bind, which reaches the API through this pointer.
        page.auth = auth.get();
        bridge = std::make_unique<Quor::Bridge>();
        bridge->bind(page);
        subscription = bridge->subscribe(
            [this]
            {
                // Braces fill the members in order: the name, a copy of the payload, and a null
                // `stateThen` that the next lines replace for state changes.
                PageEvent event{std::string(bridge->currentEventName), *bridge->currentEventPayload, {}};
                // The question is asked from inside the event. getState answers on the message
                // thread, so the reply is there when `command` looks and no nested pumping takes
                // place that could let a later state in.
                if (event.name == "auth.stateChanged")
                    event.stateThen = command("auth.getState").result;
                pageEvents.push_back(std::move(event));
            });
    }

    static std::unique_ptr<kesp::Testing::ChildProcess> browseTo(const std::string& url)
    {
        // curl follows the redirects and throws the body away. As a child process it leaves the
        // message thread free to go on with the flow while the request is under way.
        return std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"curl", "-sL", "-o", "/dev/null", url},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
    }

    AuthController* createController()
    {
        AuthControllerConfig config;
        config.apiBaseUrl = api.url();
        config.firebaseApiKey = "test-key";
        // The file lies in the fixture's temporary folder, which outlives a restart; that is how a
        // second controller finds the session the first one saved.
        config.stateFilePath = kesp::FilePath(stateFile().string());
        // Reports a network at once, so the outcome does not hang on the connection of the machine
        // that runs the tests.
        config.networkProbe = [] { return true; };
        return auth->createController(std::move(config),
                                      [api = auth.get(), alive = alive](const AuthSnapshot& snapshot)
                                      {
                                          // This callback runs on the controller's worker, while
                                          // events are raised on the message thread. The snapshot
                                          // arrives by reference, so the posted task takes its own
                                          // copy.
                                          kesp::Threads::callAsync(
                                              [api, alive, copy = snapshot]
                                              {
                                                  // The flag is read here on the message thread, the
                                                  // same thread on which restart and the destructor
                                                  // clear it. A task that finds it true can therefore
                                                  // use the raw `api` pointer for as long as it runs.
                                                  if (*alive)
                                                      api->stateChanged.raise(toAuthStateResponse(copy));
                                              });
                                      });
    }

    // Runs a command and waits for its reply. A reply from another thread reaches the message thread as the
    // page's bridge hands it on: posted, after whatever was posted before it.
    Reply command(const std::string& name, const Json& payload = {})
    {
        // Dispatches first and pumps only if needed: a command that replies on the message thread
        // has its answer before startCommand returns, and then no other queued task gets to run in
        // between.
        auto pending = startCommand(name, payload);
        if (!pending->answered)
        {
            EXPECT_TRUE(pumpUntil([&] { return pending->answered; }, std::chrono::minutes(2))) << name;
        }
        return pending->reply;
    }

    // Shared by the caller and the reply callback, so an answer that comes after the caller has
    // given up still has somewhere to be written.
    struct Pending
    {
        Reply reply;
        bool answered = false; // message thread only
    };

    // Starts a command without waiting. `onAnswer` runs on the message thread at the moment the
    // reply is delivered, which lets a test note what had or had not happened by then.
    std::shared_ptr<Pending> startCommand(const std::string& name, const Json& payload = {},
                                          std::function<void()> onAnswer = {})
    {
        auto pending = std::make_shared<Pending>();
        bridge->dispatchAsync(name, payload,
                              [pending, onAnswer](const Json& result, const std::string* error)
                              {
                                  // Result and error are copied here, since the callback holds
                                  // them by reference and by pointer and the answer may be
                                  // delivered later on another thread.
                                  Reply reply{result, error ? std::optional<std::string>(*error) : std::nullopt};
                                  auto answer = [pending, onAnswer, reply = std::move(reply)]
                                  {
                                      // The reply is stored before `onAnswer` is called, so the
                                      // callback can already read it.
                                      pending->reply = reply;
                                      pending->answered = true;
                                      if (onAnswer)
                                          onAnswer();
                                  };
                                  // A reply made on the message thread is delivered on the spot.
                                  // One from a worker is queued, which puts it behind everything
                                  // posted earlier; the tests on order rely on this.
                                  if (kesp::Threads::isMessageThread())
                                      answer();
                                  else
                                      kesp::Threads::callAsync(std::move(answer));
                              });
        return pending;
    }

    // The state changes in order of arrival, as copies, with the other events left out.
    std::vector<PageEvent> statesPublished() const
    {
        std::vector<PageEvent> states;
        for (const auto& event : pageEvents)
            if (event.name == "auth.stateChanged")
                states.push_back(event);
        return states;
    }

    // Reads one member as text for comparing. A string comes out bare and other values as JSON, so
    // false gives "false" and null gives "null". A missing key, or a value that is not an object,
    // gives "<missing>", which keeps it apart from an empty string.
    static std::string member(const Json& object, const std::string& name)
    {
        const auto* value = object.isObject() ? Quor::Json::find(object.asObject(), name) : nullptr;
        return !value ? "<missing>" : value->isString() ? value->asString() : text(*value);
    }

    // Looks at the newest published state alone and succeeds at once if that already matches.
    // After a command that should lead back to the same status, something else has to tell the new
    // state from the old one.
    bool waitForState(const std::string& status)
    {
        return pumpUntil(
            [&]
            {
                const auto states = statesPublished();
                return !states.empty() && member(states.back().payload, "status") == status;
            });
    }

    // Signed in through the page handing over a refresh token, with the fixture as the identity provider.
    void signIn(int tokenLifetimeSeconds = 3600)
    {
        // The provider's answer for the adopted token carries the lifetime asked for; a short one
        // makes the token due for renewal at its next use.
        api.script(tokenPath, "[" + refreshReply("refresh-1", 1, "u1", tokenLifetimeSeconds) + "]");
        api.script(sessionPath, R"([{"fromToken":true,"handle":"ann","availableChannels":["stable"]}])");
        createController();
        // This reply does not mean that the user is signed in. The token is exchanged and the
        // session fetched afterwards, so the state change is what has to be waited for.
        command("auth.adoptSession", parse(R"({"refreshToken":"first"})"));
        // A failed ASSERT leaves this helper only; the test that called it carries on and will
        // usually fail at its own checks.
        ASSERT_TRUE(waitForState("Authenticated"));
    }

    // Copies the recorded analytics events of one name, in the order the recorder holds them.
    std::vector<analytics::Testing::RecordedEvent> eventsNamed(const std::string& name) const
    {
        std::vector<analytics::Testing::RecordedEvent> found;
        for (const auto& event : recorder.events())
            if (event.name == name)
                found.push_back(event);
        return found;
    }

    std::filesystem::path stateFile() const { return folder.path() / "Ostrel" / "hub-auth.json"; }
    std::string keyringItem() const
    {
        // The item is filed under the absolute, normalised path of the state file, so the path
        // must be brought into the same form to find it. Empty means that no item exists.
        return Testing::Keyring::lookup(std::filesystem::absolute(stateFile()).lexically_normal().string());
    }

    // Members are destroyed from the last to the first. The server, the folder and the recorders
    // stand before `auth` and so outlive it and its controller, while the bridge and the
    // subscription stand after it and go first, as in restart.
    MakerApi api;
    kesp::Testing::TemporaryFolder folder;
    Testing::Keyring::Use keyring;
    analytics::Testing::EventRecorder recorder;
    analytics::Testing::LogFile log;
    // Optional so that the emulator fixture can replace it: emplace destroys the old holder before
    // it builds the new one, which then has the last word on the variable.
    std::optional<ScopedVariable> provider;
    bool browse = true;
    // What the browser was given, and the sign-in addresses those pages forward to.
    std::vector<std::string> pages;
    std::vector<std::string> opened;
    // Kept for the length of the test, so that starting the next browser does not destroy the
    // process of an earlier one.
    std::vector<std::unique_ptr<kesp::Testing::ChildProcess>> curls;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<AuthApi> auth;
    PageApi page;
    std::unique_ptr<Quor::Bridge> bridge;
    Zu::OwningPointer<Zu::Listener> subscription;
    std::vector<PageEvent> pageEvents;
};

TEST_F(AuthApiTest, TheBridgeDeclaresElevenCommandsAndTwoEventsInOrder)
{
    // Reflects into a recorder instead of the bridge, because the bridge would not show the order
    // of the declarations.
    DeclarationRecorder recorded;
    reflectApi(recorded, page);
    EXPECT_EQ(recorded.names, (std::vector<std::string>{
                                  "auth.start", "auth.cancel", "auth.flushSessionCookies", "auth.getIdToken",
                                  "auth.getState", "auth.adoptSession", "auth.refreshSession", "auth.signOut",
                                  "auth.checkHandle", "auth.registerAccount", "auth.postConsent",
                                  "event auth.result", "event auth.stateChanged"}));
}

TEST_F(AuthApiTest, WithoutAControllerEverythingAnswersAsSignedOut)
{
    // A page may send null or an empty object for a command without arguments; both must give the
    // same answers, so every check runs once with each.
    for (const auto& payload : {Json(), Json(Quor::Json::Object{})})
    {
        SCOPED_TRACE(text(payload));
        for (const auto* name : {"auth.cancel", "auth.flushSessionCookies", "auth.refreshSession",
                                 "auth.signOut", "auth.adoptSession"})
        {
            SCOPED_TRACE(name);
            const auto reply = command(name, payload);
            EXPECT_FALSE(reply.error);
            EXPECT_TRUE(reply.result.isNull());
        }
        EXPECT_EQ(text(command("auth.getState", payload).result), signedOutState);
        const auto token = command("auth.getIdToken", payload);
        EXPECT_FALSE(token.error);
        EXPECT_EQ(text(token.result), R"({"expiresAtUnixSeconds":0,"token":""})");
        for (const auto* name : {"auth.checkHandle", "auth.registerAccount", "auth.postConsent"})
        {
            SCOPED_TRACE(name);
            EXPECT_EQ(member(command(name, payload).result, "error"), "Not signed in.");
        }
    }
    // One for each of the two payloads: the event is sent on sign-out even when there is no
    // session to end.
    EXPECT_EQ(eventsNamed("signout_initiated").size(), 2u);
    // Without a controller the refusals are made locally; not one of these calls reaches the
    // server.
    EXPECT_EQ(api.requests().size(), 0u);
}

TEST_F(AuthApiTest, OnlyAnHttpOriginOfTheWebFrontEndStartsASignIn)
{
    browse = false;
    struct Case
    {
        const char* name;
        Json payload;
    };
    // The first three rows have no usable string at all. They are expected to give the same
    // refusal record as a bad address, not an error from the bridge.
    const Case cases[] = {
        {"no payload", Json()},
        {"empty", parse("{}")},
        {"a number", parse(R"({"appOrigin":5})")},
        {"javascript:", parse(R"({"appOrigin":"javascript:alert(1)//"})")},
        {"file:", parse(R"({"appOrigin":"file:///etc/passwd"})")},
        {"custom scheme", parse(R"({"appOrigin":"ostrel://signin"})")},
        {"user info", parse(R"({"appOrigin":"https://me:pw@web.example.com"})")},
        {"plain http to a remote host", parse(R"({"appOrigin":"http://web.example.com"})")},
        {"a query", parse(R"({"appOrigin":"https://web.example.com/?next=x"})")},
        {"a fragment", parse(R"({"appOrigin":"https://web.example.com/#x"})")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto reply = command("auth.start", c.payload);
        EXPECT_EQ(text(reply.result), R"({"error":"Invalid sign-in origin","ok":false})");
    }
    // The opener was not called for any row, nothing was counted and no flow wrote to the log, so
    // the refusal comes before a flow begins.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(log.contains("[native-browser-auth]"));
}

TEST(SignInOrigin, WhatAFlowMayUseAsItsWebBase)
{
    // Outside developer mode this origin is the one allowed, so the rows with `developerMode`
    // false turn on matching it, and those with true on the shape of the address alone.
    const std::string api = "https://api.example.com";
    struct Case
    {
        const char* name;
        std::string appOrigin;
        bool developerMode;
        std::optional<std::string> webBase;
    };
    const Case cases[] = {
        {"the API's origin", "https://api.example.com/", false, "https://api.example.com"},
        {"its default port written out", "https://api.example.com:443/app/", false,
         "https://api.example.com:443/app"},
        {"letter case of scheme and host", "HTTPS://API.Example.com", false, "https://api.example.com"},
        {"a foreign origin", "https://evil.example.net", false, std::nullopt},
        {"another port", "https://api.example.com:8443", false, std::nullopt},
        {"a foreign origin in developer mode", "https://web.example.net/", true, "https://web.example.net"},
        {"loopback http in developer mode", "http://127.0.0.1:5173//", true, "http://127.0.0.1:5173"},
        {"localhost http", "http://localhost:3000", true, "http://localhost:3000"},
        {"IPv6 loopback", "http://[::1]:3000", true, "http://[::1]:3000"},
        {"http off loopback", "http://web.example.net", true, std::nullopt},
        {"user info", "https://a@api.example.com", false, std::nullopt},
        {"empty user info", "https://@api.example.com", true, std::nullopt},
        {"no host", "https:///path", true, std::nullopt},
        {"no scheme", "api.example.com", true, std::nullopt},
        {"javascript", "javascript:x", true, std::nullopt},
        {"data", "data:text/html,x", true, std::nullopt},
        {"a port beyond range", "https://api.example.com:70000", true, std::nullopt},
        {"an empty port", "https://api.example.com:", true, std::nullopt},
        {"a space in the path", "https://api.example.com/a b", true, std::nullopt},
        {"a backslash", "https://api.example.com\\@evil.net", true, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::signInOrigin(c.appOrigin, api, c.developerMode), c.webBase);
    }
}

TEST_F(AuthApiTest, ARestartClosesTheOldFlowWhichNeverReportsAndCancelEndsTheNew)
{
    browse = false;
    // Cancelling with no flow open is a quiet no-op and must not log that a port was closed.
    command("auth.cancel");
    EXPECT_FALSE(log.contains("[native-browser-auth]"));

    const auto origin = parse(R"({"appOrigin":")" + api.url() + R"("})");
    EXPECT_EQ(text(command("auth.start", origin).result), R"({"error":"","ok":true})");
    // The second start must succeed while the first flow is still waiting: it replaces that flow
    // and does not refuse.
    EXPECT_EQ(text(command("auth.start", origin).result), R"({"error":"","ok":true})");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(
        log.count(
            "[native-browser-auth] restarting — abandoning the flow in flight; its callback port is now "
            "closed"),
        1);
    // The logged address has its nonce and port left blank, so both starts produce the same line
    // and it is counted twice.
    EXPECT_EQ(log.count("[native-browser-auth] listening for the browser: " + api.url() +
                        "/desktop-auth?nonce=&port="),
              2);
    // The nonce is the 64 characters after "nonce=", which is six characters long. It must not
    // appear in the log, not even for an abandoned flow.
    EXPECT_FALSE(log.contains(opened[0].substr(opened[0].find("nonce=") + 6, 64)));

    // The old address leads nowhere; the new one is answered until cancel.
    const auto callbackOf = [](const std::string& address)
    {
        // Cuts out the digits between "port=" and "&callback". With "port=" at 80 and "&callback"
        // at 90, the text starts at 85 and is 90 - 80 - 5 = 5 characters long.
        const auto port =
            address.substr(address.find("port=") + 5, address.find("&callback") - address.find("port=") - 5);
        // The nonce is deliberately wrong: a listening flow then answers 400 and stays open, which
        // shows that the port is served without ending the sign-in.
        return "http://127.0.0.1:" + port + "/callback?nonce=x";
    };
    // A status of 0 stands for no HTTP answer at all, as when nothing listens on the port.
    const auto status = [](const std::string& url)
    { return kesp::HTTP::request(kesp::HTTP::Request(url)).status; };
    const auto oldCallback = callbackOf(opened[0]);
    const auto newCallback = callbackOf(opened[1]);
    bool done = false;
    int oldStatus = -1;
    int newStatus = -1;
    // The requests block until they are answered, so they run on a thread of their own while this
    // one keeps pumping messages for the flow.
    std::thread client(
        [&]
        {
            oldStatus = status(oldCallback);
            newStatus = status(newCallback);
            done = true;
        });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    client.join();
    // The system may give the new listener the port just released by the old one. The two
    // addresses are then the same and the new flow answers 400; otherwise the old port is closed
    // and gives 0.
    EXPECT_EQ(oldStatus, oldCallback == newCallback ? 400 : 0);
    EXPECT_EQ(newStatus, 400);
    command("auth.cancel");
    EXPECT_EQ(log.count("[native-browser-auth] cancelled — callback port closed"), 1);
    // Asked from the message thread itself, since nothing listens any more and the request fails
    // without anyone's help.
    EXPECT_EQ(status(newCallback), 0);
    // Gives a result that might wrongly have been posted time to arrive; without the wait the
    // check below could pass too early.
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    for (const auto& event : pageEvents)
        EXPECT_NE(event.name, "auth.result");
}

TEST_F(AuthApiTest, TheBrowserIsGivenAPrivatePageThatLastsAsLongAsItsFlow)
{
    browse = false;
    const auto origin = parse(R"({"appOrigin":")" + api.url() + R"("})");
    const auto fileOf = [](const std::string& page)
    { return std::filesystem::path(kesp::HTTP::percentDecode(page.substr(7))); };

    EXPECT_EQ(text(command("auth.start", origin).result), R"({"error":"","ok":true})");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rfind("file://", 0), 0u) << pages[0];
    EXPECT_EQ(opened[0].rfind(api.url() + "/desktop-auth?nonce=", 0), 0u) << opened[0];
    // The page's own address is what gets handed to the browser, so the nonce may stand inside the
    // file but not in its name.
    EXPECT_EQ(pages[0].find(opened[0].substr(opened[0].find("nonce=") + 6, 64)), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(fileOf(pages[0])));

    EXPECT_EQ(text(command("auth.start", origin).result), R"({"error":"","ok":true})");
    ASSERT_EQ(pages.size(), 2u);
    // The whole folder around the first page is gone, not just the file, while the page of the new
    // flow is in place.
    EXPECT_FALSE(std::filesystem::exists(fileOf(pages[0]).parent_path()));
    EXPECT_TRUE(std::filesystem::exists(fileOf(pages[1])));
    command("auth.cancel");
    EXPECT_FALSE(std::filesystem::exists(fileOf(pages[1]).parent_path()));

    // Without a private page there is no sign-in: the address is never handed over another way.
    kesp::Testing::TemporaryFolder runtime;
    // The variable names a folder that was never created, so the private page cannot be written
    // there.
    ScopedVariable nowhere("XDG_RUNTIME_DIR", (runtime.path() / "missing").string());
    EXPECT_EQ(text(command("auth.start", origin).result),
              R"({"error":"Could not prepare the sign-in page","ok":false})");
    // Still the two pages from before: after the failure the opener was not called.
    EXPECT_EQ(pages.size(), 2u);
}

TEST_F(AuthApiTest, ABrowserResultThatIsNoSignInIsLoggedAndReachesThePage)
{
    createController();
    // Hands the result over directly, as a finished flow would, which spares the test the wait for
    // a real timeout.
    auth->onAuthResult({"timeout", "", "", "", "Native browser auth timed out"});
    EXPECT_TRUE(log.contains("[native-browser-auth] timeout: Native browser auth timed out"));
    // No pumping is needed here: the event is raised before onAuthResult returns.
    ASSERT_FALSE(pageEvents.empty());
    EXPECT_EQ(pageEvents.back().name, "auth.result");
    EXPECT_EQ(
        text(pageEvents.back().payload),
        R"({"credential":"","email":"","error":"Native browser auth timed out","linkHref":"","type":"timeout"})");
    // A timeout is not a submitted form, so it must not be counted as a sign-in attempt.
    EXPECT_TRUE(eventsNamed("signin_form_submitted").empty());
}

TEST_F(AuthApiTest, HandleChecksSendTheHandleEncodedAndReadOneByte)
{
    signIn();
    struct Case
    {
        const char* name;
        int status;
        std::string body;
        std::string reply;
    };
    // The body counts as one raw byte and not as text: "0" is the character with code 48, not
    // zero, and so means available, while the byte 0 means taken. A success with any other length
    // is an unexpected answer, even "true" with status 204.
    const Case cases[] = {
        {"the digit 1", 200, "1", R"({"available":true,"error":""})"},
        {"the digit 0 is no zero byte", 200, "0", R"({"available":true,"error":""})"},
        {"a zero byte", 200, std::string(1, '\0'), R"({"available":false,"error":""})"},
        {"empty", 200, "", R"({"available":false,"error":"Unexpected handle-check response."})"},
        {"JSON true", 204, "true", R"({"available":false,"error":"Unexpected handle-check response."})"},
        {"a refusal with an error text", 409, R"({"error":"Handle taken"})",
         R"({"available":false,"error":"Handle taken"})"},
        {"a refusal without one", 500, "<html>",
         R"({"available":false,"error":"Could not check that handle."})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        api.script("/api/auth/check-handle", "[" + statusReply(c.status, c.body) + "]");
        EXPECT_EQ(text(command("auth.checkHandle", parse(R"({"handle":"a b+c"})")).result), c.reply);
        // The space becomes %20 and the plus %2B. A bare plus could be read as a space in a query,
        // and another handle would be checked than the one typed.
        EXPECT_EQ(api.requests().back().path, "/api/auth/check-handle?handle=a%20b%2Bc");
    }
}

// The page's account actions wait on the maker's API away from the message thread: while an answer is held
// back, what was posted before runs (here it lets the answer go), and the reply comes after it. Waiting there
// held every key the user typed meanwhile.
TEST_F(AuthApiTest, AnAccountActionWaitingOnTheMakersApiLeavesTheMessageThreadFree)
{
    // A token with less than the renewal margin left: the first token asked for is renewed at the provider.
    signIn(60);
    // Puts the hold flag in front by dropping the step's opening brace: {"status":200} becomes
    // {"hold":true,"status":200}. The server then keeps the answer back until it is released.
    const auto held = [](const std::string& step) { return R"({"hold":true,)" + step.substr(1); };
    struct Case
    {
        const char* command;
        std::string path;
        const char* payload;
        std::string heldStep;
        // What the path answers once the row is over.
        std::string afterwards;
        // The reply, or only its "token" member when `tokenOnly`.
        std::string reply;
        bool tokenOnly = false;
    };
    // The token row must stay first. signIn left a token about to expire, and this row renews it,
    // so that the later rows find a usable token and make just their own request.
    const Case cases[] = {
        {"auth.getIdToken", tokenPath, "null", held(refreshReply("refresh-2", 2)),
         "[" + refreshReply("refresh-2", 2) + "]", AuthEmulator::idTokenFor("u1", "u1@example.com", 2), true},
        {"auth.checkHandle", "/api/auth/check-handle", R"({"handle":"late"})",
         R"({"hold":true,"status":200,"body":"1"})", "[" + statusReply(200) + "]",
         R"({"available":true,"error":""})"},
        {"auth.registerAccount", "/api/auth/register", R"({"handle":"late"})",
         R"({"hold":true,"status":200,"body":"1"})", "[" + statusReply(200) + "]", R"({"error":"","ok":true})"},
        {"auth.postConsent", "/api/user/legal/consent", R"({"updates":{"policies":true}})",
         R"({"hold":true,"status":200,"body":"1"})", "[" + statusReply(200) + "]", R"({"error":"","ok":true})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        api.script(c.path, "[" + c.heldStep + "]");
        std::vector<std::string> order;
        // Queued before the command starts. If the command kept the message thread waiting, this
        // task could not run and the answer would not be released from here.
        kesp::Threads::callAsync([&] { order.push_back("posted before"); api.release(); });
        // Should the action hold the thread after all, the answer is let go from here so that the test ends.
        std::atomic<bool> done{false};
        // Waits up to 100 times 50 ms, about five seconds, and less once `done` is set. A command
        // that blocks then still gets its answer, and the test fails on the order instead of
        // hanging.
        std::thread fallback([&] {
            for (int i = 0; i < 100 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            api.release();
        });
        const auto pending = startCommand(c.command, parse(c.payload), [&] { order.push_back("reply"); });
        // Both entries are awaited, not just the reply, so that a wrong order shows up in the
        // comparison below.
        EXPECT_TRUE(pumpUntil([&] { return order.size() == 2; }, std::chrono::minutes(2)));
        done = true;
        // The thread uses `done` of this row by reference, so it has to end before the row does.
        fallback.join();
        EXPECT_EQ(order, (std::vector<std::string>{"posted before", "reply"}));
        EXPECT_EQ(c.tokenOnly ? member(pending->reply.result, "token") : text(pending->reply.result), c.reply);
        api.script(c.path, c.afterwards);
        if (!c.tokenOnly)
            continue;
        // The renewed token is held: asked again, it comes at once, without the provider.
        const auto requests = api.requests().size();
        const auto again = startCommand(c.command);
        // Checked without pumping in between: a held token must be answered within the dispatch
        // itself.
        EXPECT_TRUE(again->answered);
        EXPECT_EQ(member(again->reply.result, "token"), c.reply);
        EXPECT_EQ(api.requests().size(), requests);
    }
}

TEST_F(AuthApiTest, AFailedAccountActionSaysWhyInItsReply)
{
    signIn();
    struct Case
    {
        const char* name;
        int status;
        std::string body;
        std::string registerError;
        std::string consentError;
    };
    // An "error" member that is there but is no string, such as an object, gives an empty text and
    // not the fallback. The fallback is used when the member is null or when the body is no JSON
    // object, as with the HTML page and the array.
    const Case cases[] = {
        {"an error text", 409, R"({"error":"Handle taken"})", "Handle taken", "Handle taken"},
        {"an error object", 409, R"({"error":{"code":1}})", "", ""},
        {"a null error", 409, R"({"error":null})", "Registration failed.", "Consent update failed."},
        {"an HTML page", 502, "<html>down</html>", "Registration failed.", "Consent update failed."},
        {"a JSON array", 400, "[1]", "Registration failed.", "Consent update failed."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both endpoints answer the same, so each row shows the two commands differing in nothing
        // but their fallback texts.
        api.script("/api/auth/register", "[" + statusReply(c.status, c.body) + "]");
        api.script("/api/user/legal/consent", "[" + statusReply(c.status, c.body) + "]");
        const auto registered = command("auth.registerAccount", parse(R"({"handle":"ann"})")).result;
        EXPECT_EQ(member(registered, "ok"), "false");
        EXPECT_EQ(member(registered, "error"), c.registerError);
        const auto consented = command("auth.postConsent", parse("{}")).result;
        EXPECT_EQ(member(consented, "ok"), "false");
        EXPECT_EQ(member(consented, "error"), c.consentError);
    }
}

TEST_F(AuthApiTest, ConsentPostsOnlyTheAnswersGivenAndRepliesBeforeTheRefreshedState)
{
    signIn();
    struct Case
    {
        const char* name;
        std::string payload;
        std::string body;
    };
    // A null answer counts as not given and its key is left out, whereas false is an answer and is
    // sent. The two surface texts are written even when empty.
    const Case cases[] = {
        {"policies only", R"({"updates":{"policies":true},"uiSurface":"onboarding"})",
         R"({"uiElement":"","uiSurface":"onboarding","updates":{"policies":true}})"},
        {"a null answer is none",
         R"({"updates":{"marketing":null,"analyticsOptOut":false},"uiElement":"toggle"})",
         R"({"uiElement":"toggle","uiSurface":"","updates":{"analyticsOptOut":false}})"},
        {"no answers", "null", R"({"uiElement":"","uiSurface":"","updates":{}})"},
    };
    int row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each row's refreshed session names its own handle, so that a row waits for its own and never takes
        // an earlier row's late one for it.
        const auto handle = "ann-" + std::to_string(++row);
        api.script(sessionPath, R"([{"fromToken":true,"handle":")" + handle + R"(","availableChannels":["stable"]}])");
        api.script("/api/user/legal/consent", "[" + statusReply(200) + "]");
        // Counts the published states that carry this row's handle, such as "ann-2" for the second
        // row; each comparison adds 0 or 1.
        const auto refreshedStates = [&]
        {
            int count = 0;
            for (const auto& state : statesPublished())
                count += member(state.payload, "handle") == handle;
            return count;
        };
        // The number of requests so far is also the index of the next one: with three already
        // made, the consent is requests[3].
        const auto sessionFetches = api.requests().size();
        int refreshedAtReply = -1;
        // The count is taken inside the reply callback, because by the time the test looks again
        // the refreshed state may already have arrived.
        const auto pending = startCommand("auth.postConsent", parse(c.payload),
                                          [&] { refreshedAtReply = refreshedStates(); });
        ASSERT_TRUE(pumpUntil([&] { return pending->answered; }));
        EXPECT_EQ(text(pending->reply.result), R"({"error":"","ok":true})");
        // The refreshed session comes later, through stateChanged.
        EXPECT_EQ(refreshedAtReply, 0);
        // The refresh it queued may already be under way: the consent is the first new request.
        const auto requests = api.requests();
        // An ASSERT, since the next line would read past the end of the list if no request had
        // been made. The token from signIn lasts an hour, so no renewal comes ahead of the
        // consent.
        ASSERT_GT(requests.size(), sessionFetches);
        const auto& posted = requests[sessionFetches];
        EXPECT_EQ(posted.path, "/api/user/legal/consent");
        EXPECT_EQ(posted.body, c.body);
        EXPECT_EQ(kesp::HTTP::findHeader(posted.headers, "Content-Type"), "application/json");
        // Also lets the row's own refresh finish before the next row changes the script for the
        // session.
        ASSERT_TRUE(pumpUntil([&] { return refreshedStates() == 1; }));
    }
}

TEST_F(AuthApiTest, AThrowingMethodAnswersWithItsMessage)
{
    // The exception starts in the opener and passes out through `start`; the bridge turns it into
    // the error text, and the result stays null.
    restart([](const std::string&) -> bool { throw std::runtime_error("no browser here"); });
    const auto reply = command("auth.start", parse(R"({"appOrigin":")" + api.url() + R"("})"));
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(*reply.error, "no browser here");
    EXPECT_TRUE(reply.result.isNull());
}

TEST(AuthRecords, ThePagesRecordsAsJson)
{
    struct Case
    {
        const char* name;
        std::string written;
        std::string expected;
    };
    // No user id is set here, so the record has a null user and takes its handle from the snapshot
    // itself.
    AuthSnapshot noUser;
    noUser.status = AuthStatus::Offline;
    noUser.handle = "own-handle";
    AuthSnapshot withUser;
    withUser.status = AuthStatus::Authenticated;
    withUser.user.id = "u1";
    // An empty list, which must come out as [] and stay distinct from the null of a snapshot that
    // has no channels.
    withUser.availableChannels = std::vector<std::string>{};
    ConsentRequest consent;
    consent.updates.marketing = false;
    // Unset fields of a user are written as null, while unset consent answers lose their key; the
    // rows hold both rules side by side.
    const Case cases[] = {
        {"a state without a user", Quor::toJsonText(toAuthStateResponse(noUser)),
         R"({"availableChannels":null,"email":"","error":"","handle":"own-handle","status":"Offline","user":null,"userId":""})"},
        {"a user's own handle wins, even empty", Quor::toJsonText(toAuthStateResponse(withUser)),
         R"({"availableChannels":[],"email":"","error":"","handle":"","status":"Authenticated","user":{"acceptedPoliciesVersion":null,"billingMode":null,"createdAt":null,"displayName":null,"doNotCollectAnalytics":null,"email":null,"handle":"","id":"u1","imageData":null,"marketingEmailsOptIn":null,"phoneNumber":null},"userId":"u1"})"},
        {"one consent answer", Quor::toJsonText(consent),
         R"({"uiElement":"","uiSurface":"","updates":{"marketing":false}})"},
        {"no consent answer", Quor::toJsonText(ConsentRequest{}),
         R"({"uiElement":"","uiSurface":"","updates":{}})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

// The whole road against the identity provider's emulator and the scripted maker's API, with curl as the
// browser.
class AuthApiAtTheEmulator : public AuthApiTest
{
protected:
    void SetUp() override
    {
        // The base goes first, since it builds the page API and points the provider at the
        // scripted server; the last line here then moves the provider to the emulator.
        AuthApiTest::SetUp();
        std::string why;
        emulator = AuthEmulator::shared(why);
        // Without an emulator the test is skipped with the reason given. A skip in SetUp also
        // keeps the test body from running.
        if (!emulator)
            GTEST_SKIP() << why;
        // The emulator is shared between tests, so accounts left by an earlier one are cleared
        // first.
        emulator->reset();
        provider.emplace("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
    }

    // Every state the page heard equals what auth.getState said at that moment, and none came twice in a
    // row.
    void expectStatesConsistent() const
    {
        const auto states = statesPublished();
        for (std::size_t i = 0; i < states.size(); ++i)
        {
            // `stateThen` was asked for inside the event, so a difference means that the page was
            // told one state while getState reported another.
            EXPECT_EQ(text(states[i].payload), text(states[i].stateThen));
            if (i > 0)
            {
                EXPECT_NE(text(states[i].payload), text(states[i - 1].payload));
            }
        }
    }

    // The statuses in order of publication, for comparing a whole course of events at once.
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> result;
        for (const auto& state : statesPublished())
            result.push_back(member(state.payload, "status"));
        return result;
    }

    AuthEmulator* emulator = nullptr;
};

TEST_F(AuthApiAtTheEmulator, AGoogleSignInStaysAcrossARestartUntilSignOut)
{
    api.script(sessionPath, R"([{"fromToken":true,"handle":"ann","availableChannels":["stable","beta"]}])");
    api.desktopAuth(R"({"type":"google","credential":")" +
                    AuthEmulator::googleIdToken("google-ann", "ann@example.com") + R"("})");
    // Nothing is saved yet, so the first state is SignedOut. Waiting for it keeps it from mixing
    // with the states of the sign-in that follows.
    createController()->bootstrap();
    ASSERT_TRUE(waitForState("SignedOut"));

    // The origin ends in a slash on purpose: the address opened below must have a single slash
    // before "desktop-auth".
    EXPECT_EQ(text(command("auth.start", parse(R"({"appOrigin":")" + api.url() + R"(/"})")).result),
              R"({"error":"","ok":true})");
    ASSERT_TRUE(waitForState("Authenticated"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(api.url() + "/desktop-auth?nonce=", 0), 0u) << opened[0];
    EXPECT_EQ(statuses(), (std::vector<std::string>{"SignedOut", "Authenticating", "Authenticated"}));
    expectStatesConsistent();
    std::vector<std::string> names;
    for (const auto& event : pageEvents)
        names.push_back(event.name);
    // The browser's result reaches the page after SignedOut and before Authenticating, so the page
    // hears that the browser is done before the credential has been exchanged.
    EXPECT_EQ(names, (std::vector<std::string>{"auth.stateChanged", "auth.result", "auth.stateChanged",
                                               "auth.stateChanged"}));
    EXPECT_EQ(member(pageEvents[1].payload, "type"), "google");

    const auto state = statesPublished().back().payload;
    EXPECT_NE(member(state, "userId"), "");
    EXPECT_EQ(member(state, "handle"), "ann");
    EXPECT_EQ(member(state, "email"), "ann@example.com");
    EXPECT_EQ(member(state, "availableChannels"), R"(["stable","beta"])");
    ASSERT_EQ(eventsNamed("signin_form_submitted").size(), 1u);
    // The event names the form and the method and carries neither the address nor the credential.
    EXPECT_EQ(text(eventsNamed("signin_form_submitted")[0].properties),
              R"({"form_id":"signin","signin_method":"google"})");
    // The session is kept in two places, the state file and the keyring; both must be there now
    // and both must be gone after the sign-out.
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
    EXPECT_NE(keyringItem(), "");

    // A new hub on the same file is signed in without a browser.
    restart();
    auto* controller = createController();
    controller->bootstrap();
    // restart emptied the recorded events, so this can be met only by the new controller's own
    // state.
    ASSERT_TRUE(waitForState("Authenticated"));
    // restart emptied this list as well; still empty, it shows that the saved session was enough.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(member(statesPublished().back().payload, "handle"), "ann");
    EXPECT_EQ(controller->snapshot().identity.auth, analytics::AuthState::signedIn);
    EXPECT_EQ(controller->snapshot().identity.userId, member(state, "userId"));
    EXPECT_FALSE(command("auth.getIdToken").result.asObject().at("token").asString().empty());

    EXPECT_TRUE(command("auth.signOut", Json()).result.isNull());
    ASSERT_TRUE(waitForState("SignedOut"));
    EXPECT_EQ(text(command("auth.getState").result), signedOutState);
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(keyringItem(), "");
    EXPECT_EQ(eventsNamed("signout_initiated").size(), 1u);
    // Covers the second hub's states alone, since those of the first were cleared by the restart.
    expectStatesConsistent();
}

TEST_F(AuthApiAtTheEmulator, AnEmailLinkForANewAccountAsksForRegistrationThenSignsIn)
{
    const std::string email = "eve@example.com";
    const auto link = emulator->signInLink(email);
    // The session gives no handle until the register step below has been served, which is what
    // takes the flow through RegistrationRequired first.
    api.script(sessionPath, R"([{"fromToken":"registered","availableChannels":["stable"]}])");
    api.script("/api/auth/register", R"([{"status":200,"register":true,"body":"{}"}])");
    api.desktopAuth(R"({"type":"email-link","email":)" + jsonString(email) + R"(,"linkHref":)" +
                    jsonString(link) + "}");
    createController()->bootstrap();
    ASSERT_TRUE(waitForState("SignedOut"));

    command("auth.start", parse(R"({"appOrigin":")" + api.url() + R"("})"));
    ASSERT_TRUE(waitForState("RegistrationRequired"));
    const auto waiting = statesPublished().back().payload;
    EXPECT_EQ(member(waiting, "email"), email);
    // The email is known from the link, but there is no account yet, so user id and user stay
    // empty.
    EXPECT_EQ(member(waiting, "userId"), "");
    EXPECT_EQ(member(waiting, "user"), "null");
    // The analytics event may be recorded a little after the state is published, so it is waited
    // for and not read at once.
    ASSERT_TRUE(pumpUntil([&] { return !eventsNamed("email_link_callback_completed").empty(); }));
    EXPECT_EQ(text(eventsNamed("email_link_callback_completed")[0].properties),
              R"({"error_message":null,"result":"redirect_to_signup"})");
    EXPECT_EQ(eventsNamed("email_link_callback_started").size(), 1u);
    EXPECT_EQ(text(eventsNamed("signin_form_submitted")[0].properties),
              R"({"form_id":"signin","signin_method":"email-link"})");

    const auto before = statesPublished().size();
    EXPECT_EQ(text(command("auth.registerAccount", parse(R"({"handle":"eve"})")).result),
              R"({"error":"","ok":true})");
    // The count is unchanged when the reply is in: registration answers first, and the signed-in
    // state follows as an event.
    EXPECT_EQ(statesPublished().size(), before);
    ASSERT_TRUE(waitForState("Authenticated"));
    EXPECT_EQ(member(statesPublished().back().payload, "handle"), "eve");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"SignedOut", "Authenticating", "RegistrationRequired",
                                                    "Authenticated"}));
    expectStatesConsistent();

    for (const auto& request : api.requests())
        if (request.path == "/api/auth/register")
        {
            const auto body = parse(request.body);
            EXPECT_EQ(member(body, "handle"), "eve");
            // The request says more than the page sent: a "machine" member is added on the way,
            // and the header below carries the token as a bearer credential.
            EXPECT_TRUE(body.asObject().count("machine"));
            EXPECT_EQ(kesp::HTTP::findHeader(request.headers, "Authorization").rfind("Bearer ", 0), 0u);
        }
}

// Another user reading every process's command line, as any local account may: each command line it has not
// seen before comes out as one line, the NULs between arguments as spaces, until its input closes.
const char* const commandLineWatcher = R"py(
import os, select, sys
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
print("watching as", os.getuid(), flush=True)
seen = set()
while not select.select([sys.stdin], [], [], 0)[0]:
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/" + name + "/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if line and line not in seen:
            seen.add(line)
            print(line.replace(b"\0", b" ").decode("utf-8", "replace"), flush=True)
print("done", flush=True)
)py";

// The stand-in browser reads the page (given as a file:// address or a path) as a browser does and follows
// its refresh; the address goes to curl on its standard input, never as an argument. A copy of the page is
// kept as "$KEPT_PAGE".
const char* const browserFollowingThePage = R"sh(page=$(printf '%s' "$1" | sed 's|^file://||')
cp "$page" "$KEPT_PAGE"
target=$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "$page" | sed 's/&amp;/\&/g')
printf 'url = "%s"\n' "$target" | curl -sL -o /dev/null -K -
# A browser stays open a while; the watcher sees it.
sleep 3)sh";

// The one road through the user's real default browser, watched by another user the whole time.
TEST_F(AuthApiTest, TheSignInPageOpensInTheDefaultBrowserAndNoCommandLineShowsTheNonce)
{
    const auto keptPage = folder.path() / "page.html";
    ScopedVariable kept("KEPT_PAGE", keptPage.string());
    kesp::Testing::StandInBrowser browser(browserFollowingThePage);
    // Binds the API again, this time with the system's own way of opening an address, so the road
    // through real processes is the one tested.
    restart(kesp::Apps::openURL);
    // The provider variable points at the scripted server, so the exchange of the credential for
    // tokens is answered here without the emulator.
    api.script(
        "/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp",
        "[" +
            statusReply(
                200,
                R"({"idToken":")" + AuthEmulator::idTokenFor("u7", "u7@example.com") +
                    R"(","refreshToken":"r7","localId":"u7","email":"u7@example.com","expiresIn":"3600"})") +
            "]");
    api.script(sessionPath, R"([{"fromToken":true,"handle":"seven"}])");
    api.desktopAuth(R"({"credential":"google-id-token"})");
    createController();
    // Started before the sign-in so that short-lived processes are caught too. As root it gives up
    // its groups, then the group id, then the user id; with the user id gone first it would no
    // longer have the right to change the others.
    kesp::Testing::ChildProcess watcher({"python3", "-c", commandLineWatcher});
    // Waits for the first line, which is printed after the change of user, so the watch is on
    // before the browser is opened.
    const auto watching = watcher.readLine();
    ASSERT_EQ(watching.rfind("watching as ", 0), 0u) << watching;
    // Only root can change to the other user. Anyone else watches under their own id, and the
    // check on the number does not apply.
    if (::geteuid() == 0)
    {
        EXPECT_EQ(watching, "watching as 65534");
    }

    EXPECT_EQ(text(command("auth.start", parse(R"({"appOrigin":")" + api.url() + R"("})")).result),
              R"({"error":"","ok":true})");
    ASSERT_TRUE(waitForState("Authenticated"));
    EXPECT_EQ(member(statesPublished().back().payload, "handle"), "seven");
    ASSERT_TRUE(std::filesystem::exists(browser.opened()));
    const auto given = kesp::Files::readFile(kesp::FilePath(browser.opened().string()));
    // The browser was given the forwarding page and not the sign-in address.
    EXPECT_NE(given.find("/sign-in.html"), std::string::npos) << given;

    // The watcher goes on until it has seen the browser (which stays a few seconds after its last request).
    std::vector<std::string> seen;
    bool sawTheBrowser = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two ways out: the browser's command line has been seen, or 30 seconds are over. Each read
    // has a limit of its own, so the deadline is looked at again even when no new line comes.
    while (!sawTheBrowser && std::chrono::steady_clock::now() < giveUp)
    {
        seen.push_back(watcher.readLine(1000));
        sawTheBrowser = seen.back().find("/sign-in.html") != std::string::npos;
    }
    // The watcher polls its input, and the closed end makes its loop stop and print "done", up to
    // which the remaining lines are collected.
    watcher.closeInput();
    for (auto line = watcher.readLine(); !line.empty() && line != "done"; line = watcher.readLine())
        seen.push_back(line);
    const auto address = forwardedAddress("file://" + keptPage.string());
    const auto nonce = address.substr(address.find("nonce=") + 6, 64);
    // Must hold before the search below: an empty nonce would be found in every line, and a piece
    // of something else would prove nothing.
    ASSERT_EQ(nonce.size(), 64u) << address;
    for (const auto& line : seen)
        EXPECT_EQ(line.find(nonce), std::string::npos) << line;
    // Gathered for the failure message alone: the command lines of the opener and of curl, which
    // show how far the browser got.
    std::string shown;
    for (const auto& line : seen)
        if (line.find("open-url") != std::string::npos || line.find("curl") != std::string::npos)
            shown += line + "\n";
    // Without this the search for the nonce could pass just because the watcher had missed the
    // browser.
    EXPECT_TRUE(sawTheBrowser) << seen.size() << " command lines seen\n" << shown;
}

} // namespace
} // namespace ostrel
