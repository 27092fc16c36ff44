// The demo server as the product's own clients meet it: the packager fetches its manifests and archives,
// the app hub reads its installer index, the session client, the collector backend and the crash upload talk
// to it, and the browser sign-in completes through its page with curl against a real callback server.
#include "demo/stage_testing.h"
#include "kesp/core/files.h"
#include "kesp/http/client.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/messages.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "ostrel/apphub/installer_index.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/auth/native_browser_auth.h"
#include "ostrel/auth/session_client.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/crash/upload.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/embedded_manifest.h"
#include "ostrel/packager/sha256/sha256.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

namespace
{

namespace fs = std::filesystem;
using ostrel::Demo::Testing::Stage;
using ostrel::Demo::Testing::StageOptions;

// Sends one request and hands back the response whatever its status, so a test can expect a 404 or
// 401 as readily as a 200. The method is set after construction, so the verb is the caller's
// choice and does not depend on whether a body was given.
kesp::HTTP::Response send(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {})
{
    kesp::HTTP::Request request(url, body);
    request.method = method;
    for (const auto& [name, value] : headers)
        request.headers[name] = value;
    return kesp::HTTP::request(request);
}

// Reads a string member and gives an empty string when the value is no object, the key is missing
// or the member is of another type. A malformed reply therefore shows up as a failed comparison in
// the test instead of a bad access.
std::string text(const Quor::Json::Value& value, std::string_view key)
{
    const auto* member = value.isObject() ? Quor::Json::find(value.asObject(), key) : nullptr;
    return member && member->isString() ? member->asString() : std::string();
}

TEST(DemoServer, EachRouteAnswersAsItsServiceDoes)
{
    // One stage serves the whole table. No row registers a user, so the rows do not depend on
    // their order.
    Stage stage;
    struct Case
    {
        const char* label;
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        int status;
        std::string bodyHas;
    };
    // In the paths, %2F keeps a slash inside one segment: "..%2F..%2Fcontent.json" decodes to
    // "../../content.json" and must be answered with 404, not with a file. Ranges count both ends,
    // so bytes=0-3 asks for four bytes, and a ZIP archive begins with "PK"; a range that starts
    // past the end gives 416. The nonce %3Cb%3E decodes to "<b>", which the page must refuse,
    // while a valid port comes back inside the form as value="4242".
    const Case cases[] = {
        {"stable manifest", "GET", "/manifests/hub/stable.json", {}, 200, "\"components\""},
        {"beta manifest", "GET", "/manifests/hub/beta.json", {}, 200, "2.3.0-beta.1"},
        {"unknown channel", "GET", "/manifests/hub/nightly.json", {}, 404, ""},
        {"a channel that climbs out", "GET", "/manifests/hub/..%2F..%2Fcontent.json", {}, 404, ""},
        {"installer index", "GET", "/installer/stable/linux/index.json", {}, 200, "\"generation\": 2"},
        {"installer index of another platform", "GET", "/installer/stable/mac/index.json", {}, 404, ""},
        {"an archive", "HEAD", "/artifacts/velnik/1.4.0/linux-x64.zip", {}, 200, ""},
        {"a byte range", "GET", "/artifacts/velnik/1.4.0/linux-x64.zip", {{"Range", "bytes=0-3"}}, 206, "PK"},
        {"a range past the end", "GET", "/artifacts/velnik/1.4.0/linux-x64.zip", {{"Range", "bytes=999999999-"}},
         416, ""},
        {"an archive outside the artifacts", "GET", "/artifacts/..%2Fmanifest.json", {}, 404, ""},
        {"the session without a token", "POST", "/api/auth/session", {}, 401, "Sign in first."},
        {"the sign-in page without its port", "GET", "/desktop-auth?nonce=n", {}, 400, ""},
        {"the sign-in page", "GET", "/desktop-auth?port=4242&callback=get", {}, 200, "value=\"4242\""},
        {"the sign-in page with a nonce that is none", "GET", "/desktop-auth?nonce=%3Cb%3E&port=4242", {}, 400, ""},
        {"the done page", "GET", "/desktop-auth/done", {}, 200, "href=\"ostrel://auth/done\""},
        {"the collector without the write key", "POST", "/collector/v1/track", {}, 401, ""},
        {"anything else", "GET", "/", {}, 404, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The GET and HEAD rows and the two POST rows all go out with no body, so the statuses
        // come from the path, the query and the headers alone.
        const auto reply = send(stage.url(c.path), c.method, "", c.headers);
        // The transport error is printed along with the body, so a failed connection can be told
        // from a wrong answer.
        EXPECT_EQ(reply.status, c.status) << reply.error << reply.body;
        EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
    }
}

TEST(DemoServer, ManifestsNameArchivesOfTheStageThatServesThem)
{
    Stage stage;
    const auto manifest = Ostrel::Packager::fetchManifest(stage.url("/manifests/hub/stable.json"));
    // Stops here on an empty list: the loop below would pass without checking anything, and
    // front() on an empty vector is undefined.
    ASSERT_FALSE(manifest.components.empty());
    // rfind with position 0 can match only at the very start, so a result of 0 means the archive
    // URL begins with this stage's own address. A manifest that pointed at another host or port
    // would fail here.
    for (const auto& component : manifest.components)
        for (const auto& variant : component.variants)
            EXPECT_EQ(variant.archiveUrl.rfind(stage.url("/artifacts/"), 0), 0u) << variant.archiveUrl;

    // The archive downloaded from the stage is the one the manifest's digest names.
    const auto* runtime = &manifest.components.front();
    // The pointer refers into the manifest's own list, so the manifest must stay alive and
    // unchanged while it is used. Without a component of that name the first one is taken, and the
    // digest check still has something to work on.
    for (const auto& component : manifest.components)
        if (component.name == "ostrel-runtime")
            runtime = &component;
    kesp::Testing::TemporaryFolder folder;
    // at(0) throws when the component has no variants, which fails the test instead of reading
    // past the end.
    const auto reply = send(runtime->variants.at(0).archiveUrl);
    // Checked before hashing, since the digest of an error page would only look like a corrupted
    // archive.
    ASSERT_EQ(reply.status, 200);
    kesp::Files::writeFile(folder.path() / "a.zip", reply.body);
    EXPECT_EQ(Ostrel::Packager::sha256File(folder.path() / "a.zip"), runtime->variants.at(0).sha256);
}

TEST(DemoServer, AManualUpdateIsRequiredOnlyWhenAskedFor)
{
    for (const bool asked : {false, true})
    {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        StageOptions options;
        // The options go into the stage's constructor, so the flag has to be set before the stage
        // is built.
        options.manualUpdate = asked;
        Stage stage(options);
        const auto index = send(stage.url("/installer/beta/linux/index.json"));
        ASSERT_EQ(index.status, 200);
        // The same call with generation 2 is made for both stages. With the option off it yields
        // no release; with it on, the release that comes back has generation 3.
        const auto release = ostrel::manualUpdateFor(index.body, 2, {"linux", "x64"});
        // Ends the test on a mismatch, because the code below dereferences the release.
        ASSERT_EQ(release.has_value(), asked);
        // There is no release to download in this round.
        if (!asked)
            continue;
        EXPECT_EQ(release->generation, 3);
        const auto installer = send(release->url);
        ASSERT_EQ(installer.status, 200);
        kesp::Testing::TemporaryFolder folder;
        kesp::Files::writeFile(folder.path() / "installer.zip", installer.body);
        EXPECT_EQ(Ostrel::Packager::sha256File(folder.path() / "installer.zip"), release->sha256);
    }
}

TEST(DemoServer, TheMakersApiRegistersAUserAndThenOpensASession)
{
    Stage stage;
    ostrel::OstrelSessionClient sessions(stage.base());
    // The tokens are made here directly, without a sign-in, so the test needs no emulator option
    // on its stage. Two different users are needed to show that a handle belongs to one of them.
    const std::string first = ostrel::Testing::AuthEmulator::idTokenFor("uid-first", "first@ostrel.example");
    const std::string second = ostrel::Testing::AuthEmulator::idTokenFor("uid-second", "second@ostrel.example");
    const auto bearer = [](const std::string& token)
    { return std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}; };

    // A valid token alone does not open a session: until a handle is registered for the user, the
    // answer is that registration is required.
    EXPECT_EQ(sessions.fetch(first, {}).kind, ostrel::SessionFetchKind::registrationRequired);
    // The handle check answers with a single raw byte, 1 for free and 0 for taken. The expected
    // values are built with a count and a character, because a "\0" literal turned into a string
    // would stop at the zero and come out empty.
    EXPECT_EQ(send(stage.url("/api/auth/check-handle?handle=riff"), "GET", "", bearer(first)).body,
              std::string(1, '\1'));
    const auto registered =
        send(stage.url("/api/auth/register"), "POST", R"({"handle":"riff","machine":{}})", bearer(first));
    EXPECT_EQ(registered.status, 200) << registered.body;

    // The same token that was sent to registration before now opens a session, so the profile is
    // found by the user in the token and no new token is needed.
    const auto session = sessions.fetch(first, {});
    ASSERT_EQ(session.kind, ostrel::SessionFetchKind::authenticated) << session.error;
    EXPECT_EQ(session.handle, "riff");
    // Compared as an optional list, so a session without channels fails here too, and so does one
    // that names them in another order.
    EXPECT_EQ(session.availableChannels, std::optional<std::vector<std::string>>({"stable", "beta"}));

    // The handle is now someone else's for the second user.
    EXPECT_EQ(send(stage.url("/api/auth/check-handle?handle=riff"), "GET", "", bearer(second)).body,
              std::string(1, '\0'));
    // The refused registration must also leave the second user without a profile: the 404 for the
    // consent further down depends on it.
    const auto taken =
        send(stage.url("/api/auth/register"), "POST", R"({"handle":"riff","machine":{}})", bearer(second));
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(text(Quor::Json::parseOrNull(taken.body), "error"), "That handle is taken.");
    // Consent is the account's: one without a profile has none to record.
    EXPECT_EQ(send(stage.url("/api/user/legal/consent"), "POST", R"({"updates":{"policies":true}})", bearer(second)).status,
              404);

    // What the server received is logged, and never the token itself.
    const auto log = kesp::Files::readFile(stage.path() / "log/api.jsonl");
    // Finding the user id proves that the requests were logged at all. Without it, the check that
    // the token is absent would pass on an empty log.
    EXPECT_NE(log.find("uid-first"), std::string::npos);
    EXPECT_EQ(log.find(first), std::string::npos);
}

// A stage whose handle checks answer late, as the run makes one to try the page with: the answer is the
// same, only later, and the log names the handle each check asked about.
TEST(DemoServer, AHandleCheckAnswersAfterTheDelayAskedAndIsLoggedWithItsHandle)
{
    StageOptions options;
    options.checkDelay = 1;
    Stage stage(options);
    const std::map<std::string, std::string> bearer{
        {"Authorization", "Bearer " + ostrel::Testing::AuthEmulator::idTokenFor("uid-late", "late@ostrel.example")}};
    // The steady clock does not jump when the system time is changed. It is read after the token
    // is made, so the measured span covers just the request.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(send(stage.url("/api/auth/check-handle?handle=slow.one"), "GET", "", bearer).body,
              std::string(1, '\1'));
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    // The match is on the log's exact text, including the space after each colon, so a change in
    // how the server formats its JSON would break it.
    EXPECT_NE(kesp::Files::readFile(stage.path() / "log/api.jsonl").find(R"("query": {"handle": "slow.one"})"),
              std::string::npos);
}

// The page asks for the policies until the session says they were accepted, and its switches show what the
// session says; each answer given stays until the next one for it, in this run and the next.
TEST(DemoServer, TheConsentsAUserGaveComeBackWithTheSession)
{
    Stage stage;
    const std::string token = ostrel::Testing::AuthEmulator::idTokenFor("uid-consent", "consent@ostrel.example");
    const std::map<std::string, std::string> bearer{{"Authorization", "Bearer " + token}};
    // Consent can be recorded only for an account with a profile, so registration comes first and
    // the test stops if it fails.
    ASSERT_EQ(send(stage.url("/api/auth/register"), "POST", R"({"handle":"consenting"})", bearer).status, 200);

    using ostrel::analytics::ConsentState;
    // The fields after the status describe the whole consent state after the body was posted, not
    // just what that body changed.
    struct Case
    {
        const char* body;
        int status;
        bool policiesAccepted;
        ConsentState marketing;
        // The request speaks of opting out while the session speaks of consent, so the sense is
        // reversed: analyticsOptOut true gives denied, and false gives granted.
        ConsentState analytics;
    };
    // The rows build on one another and must keep their order. Marketing starts unspecified, is
    // granted by the third row, stays granted through the opt-out and the malformed bodies, and
    // turns to denied only with the explicit false. Analytics starts as granted without any
    // answer. A body that is an array is refused with 400, while an object whose updates are an
    // array is accepted with 200; neither changes the state.
    const Case cases[] = {
        {R"({"updates":{}})", 200, false, ConsentState::unspecified, ConsentState::granted},
        {R"({"updates":{"policies":true},"uiSurface":"account","uiElement":"policies_prompt"})", 200, true,
         ConsentState::unspecified, ConsentState::granted},
        {R"({"updates":{"marketing":true}})", 200, true, ConsentState::granted, ConsentState::granted},
        {R"({"updates":{"analyticsOptOut":true}})", 200, true, ConsentState::granted, ConsentState::denied},
        // Answers that are not true or false, or no answers at all, change nothing.
        {R"({"updates":{"marketing":null,"policies":"yes","analyticsOptOut":0}})", 200, true, ConsentState::granted,
         ConsentState::denied},
        {R"({"updates":[true]})", 200, true, ConsentState::granted, ConsentState::denied},
        {R"([])", 400, true, ConsentState::granted, ConsentState::denied},
        {R"({"updates":{"marketing":false,"analyticsOptOut":false}})", 200, true, ConsentState::denied,
         ConsentState::granted},
        {R"({"updates":{"policies":false}})", 200, false, ConsentState::denied, ConsentState::granted},
        {R"({"updates":{"policies":true}})", 200, true, ConsentState::denied, ConsentState::granted},
    };
    ostrel::OstrelSessionClient sessions(stage.base());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(send(stage.url("/api/user/legal/consent"), "POST", c.body, bearer).status, c.status);
        // The session is fetched anew after each post, so the expectations see what the server
        // kept and not an echo of the request.
        const auto session = sessions.fetch(token, {});
        ASSERT_EQ(session.kind, ostrel::SessionFetchKind::authenticated) << session.error;
        // Asks only whether there is a version, not which one, so the test survives a new edition
        // of the policies. A missing version counts as not accepted.
        EXPECT_EQ(session.user.acceptedPoliciesVersion.value_or("").empty(), !c.policiesAccepted);
        // The same answer reaches the session in a second place, the identity used for analytics,
        // and the two must agree.
        EXPECT_EQ(session.identity.termsVersion.empty(), !c.policiesAccepted);
        EXPECT_EQ(session.identity.marketing, c.marketing);
        EXPECT_EQ(session.identity.consent, c.analytics);
        EXPECT_EQ(session.handle, "consenting");
    }

    // Choosing another handle keeps the answers.
    ASSERT_EQ(send(stage.url("/api/auth/register"), "POST", R"({"handle":"consenting2"})", bearer).status, 200);
    // The state expected here is the one the last row left behind: policies accepted and marketing
    // denied.
    const auto session = sessions.fetch(token, {});
    EXPECT_EQ(session.handle, "consenting2");
    EXPECT_FALSE(session.user.acceptedPoliciesVersion.value_or("").empty());
    EXPECT_EQ(session.identity.marketing, ConsentState::denied);
}

TEST(DemoServer, TheCollectorRecordsTrackAndIdentifyWithTheDemoKey)
{
    Stage stage;
    // This address ends in a slash and the one of the third send does not; both must reach the
    // same collector routes.
    ostrel::analytics::RudderStackBackend backend(DEMO_WRITE_KEY, stage.url("/collector/"));
    ostrel::analytics::TrackMessage track;
    track.event = "demo_opened";
    backend.send(track);
    ostrel::analytics::IdentifyMessage identify;
    identify.userId = "uid-1";
    backend.send(identify);
    // A message with a foreign key is still written to the log, only marked as such, so the count
    // below is three and not two.
    ostrel::analytics::RudderStackBackend("anotherKeyOfTwentySevenChar", stage.url("/collector")).send(track);

    // The log is read straight after the last send without waiting, so the test relies on each
    // send being finished when it returns.
    const auto lines = stage.logLines("collector");
    // The lines are indexed below, so a wrong count ends the test here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text(lines[0], "kind"), "track");
    EXPECT_EQ(text(Quor::Json::find(lines[0].asObject(), "message") ? *Quor::Json::find(lines[0].asObject(), "message")
                                                                      : Quor::Json::Value(),
                   "event"),
              "demo_opened");
    EXPECT_EQ(text(lines[1], "kind"), "identify");
    // The first two lines came from the backend with the demo key and the third from the other
    // one, so the flag must be true for 0 and 1 and false for 2.
    for (size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i);
        const auto* key = Quor::Json::find(lines[i].asObject(), "demoKey");
        // Guards the read below: the member may be missing or of another type.
        ASSERT_TRUE(key && key->isBool());
        EXPECT_EQ(key->asBool(), i < 2);
    }
}

TEST(DemoServer, ACrashUploadIsStored)
{
    Stage stage;
    kesp::Testing::TemporaryFolder folder;
    kesp::CrashReporting::CrashReport report;
    report.id = "0a1b2c3d-report";
    report.reason = "SIGSEGV";
    report.folder = folder.path();
    report.minidumpPath = folder.path() / "dump.dmp";
    // The content is filler, so the test covers storing the upload and not reading a minidump. The
    // file is written before the request is built from the report that names it.
    kesp::Files::writeFile(folder.path() / "dump.dmp", std::string(4096, 'm'));
    const auto request = ostrel::crash_reporting::buildReportUploadRequest(
        report, {stage.url("/api/crash-reports"), std::string(64, 'a'), "2.2.0"});
    // The same request goes out twice, as when a client retries after losing the reply. The second
    // must also count as finished, or a client would keep sending a report that is already stored.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        const auto reply = ostrel::crash_reporting::sendReportUpload(request);
        EXPECT_TRUE(ostrel::crash_reporting::isUploadFinished(reply)) << reply.status << reply.body;
    }
    // The folder carries the report's id, so the repeated upload lands in the same place as the
    // first.
    const auto stored = stage.path() / "state/crash-reports" / report.id;
    // Iterating over a folder that does not exist would throw, so its presence is asserted first.
    ASSERT_TRUE(fs::is_directory(stored));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(stored))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u); // the report and the compressed minidump, once although sent twice
    const auto lines = stage.logLines("crash-reports");
    // Storage keeps one copy, but the log has a line for each upload received.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text(lines[0], "release"), "2.2.0");
    // The whole line is searched as text, so the test does not fix where in the entry the reason
    // stands.
    EXPECT_NE(Quor::Json::stringify(lines[0]).find("SIGSEGV"), std::string::npos);
}

// curl through the sign-in page: GET the page the hub opens, POST its form with the chosen method, and
// follow the redirects to the flow's callback and on to the done page.
class DemoSignIn : public ::testing::Test
{
protected:
    // A stage with the emulator may fail to start, for example where its tools are not installed.
    // The exception then turns into a skip that shows its message; GTEST_SKIP returns from here,
    // so the code below never touches a missing stage, and the test body does not run.
    void SetUp() override
    {
        try
        {
            StageOptions options;
            options.emulator = true;
            stage = std::make_unique<Stage>(options);
        }
        catch (const std::exception& error)
        {
            GTEST_SKIP() << error.what();
        }
        // Passes the stage's emulator address on to this process, where the tests create their
        // token clients. It has to follow the stage, which supplies the value.
        emulatorHost = std::make_unique<Ostrel::Testing::ScopedVariable>(
            "FIREBASE_AUTH_EMULATOR_HOST", environmentValue("FIREBASE_AUTH_EMULATOR_HOST"));
    }

    // Returns the first match among the stage's variables, or an empty string if the name is not
    // there.
    std::string environmentValue(const std::string& name) const
    {
        for (const auto& [key, value] : stage->environment())
            if (key == name)
                return value;
        return {};
    }

    // The result the flow delivered after curl walked the page with the form's fields.
    std::optional<ostrel::AuthResult> signIn(const std::string& fields, std::string& landedOn)
    {
        // Declared before the flow, whose callback writes to it by reference, so it is destroyed
        // after the flow and the reference stays valid.
        std::optional<ostrel::AuthResult> result;
        ostrel::NativeBrowserAuth flow(stage->base(), [&](ostrel::AuthResult r) { result = std::move(r); });
        const std::string address = flow.start();
        EXPECT_EQ(address.rfind(stage->url("/desktop-auth?nonce="), 0), 0u) << address;
        std::smatch match;
        // The second group is the port, which the form has to send back. The match points into the
        // address string, so that string must outlive it. An address of another shape ends the
        // sign-in with no result, which the tests then assert on.
        if (!std::regex_search(address, match, std::regex("nonce=([0-9a-f]+)&port=([0-9]+)")))
            return std::nullopt;

        // The browser keeps the page's cookies between the page and its form, as curl's jar does here. The
        // address it ends on, which its address bar shows, no longer holds the nonce.
        const auto jar = (cookies.path() / "jar").string();
        // The -c option writes the cookie jar and -b reads it, -L follows redirects, and -g stops
        // curl from treating brackets in the address as patterns. The doubled backslash leaves the
        // \n to curl, which prints the newline that ends the line read below.
        kesp::Testing::ChildProcess page({"curl", "-s", "-g", "-L", "-c", jar, "-b", jar, "-o", "/dev/null", "-w",
                                          "%{http_code} %{url_effective}\\n", address});
        // With port 4242, the expected line is 200 followed by the page's address ending in
        // ?port=4242: the nonce is gone from the address while the port remains.
        EXPECT_EQ(kesp::Testing::pumpLine(page), "200 " + stage->url("/desktop-auth?port=" + match[2].str()));
        // Giving --data makes this a POST, and curl sends the text as it stands, so the caller
        // must pass fields that are already URL-encoded.
        kesp::Testing::ChildProcess post({"curl", "-s", "-g", "-L", "-b", jar, "-o", "/dev/null", "-w",
                                          "%{url_effective}\\n", "--data", "port=" + match[2].str() + "&" + fields,
                                          stage->url("/desktop-auth")});
        // The redirects pass through the flow's callback, so the flow has to stay alive until curl
        // has printed where it ended.
        landedOn = kesp::Testing::pumpLine(post, std::chrono::seconds(120));
        // The result may arrive a little after curl has finished, so it is waited for separately.
        // On a timeout the expectation fails and the empty result is returned.
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        return result;
    }

    // Members are destroyed in reverse order, so the variable goes before the stage whose address
    // it holds.
    std::unique_ptr<Stage> stage;
    std::unique_ptr<Ostrel::Testing::ScopedVariable> emulatorHost;
    // Each test gets its own fixture and so its own folder, and no cookie carries over from
    // another sign-in.
    kesp::Testing::TemporaryFolder cookies;
};

TEST_F(DemoSignIn, TheDemoGoogleUserSignsInAtTheEmulator)
{
    std::string landedOn;
    const auto result = signIn("method=google", landedOn);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->type, "google");
    EXPECT_EQ(landedOn, stage->url("/desktop-auth/done"));
    // Exchanging the credential for tokens shows that what the flow delivered is usable, not
    // merely present.
    const auto tokens = ostrel::FirebaseTokenClient(Stage::apiKey()).signInWithGoogleCredential(result->credential);
    ASSERT_TRUE(tokens.tokens.has_value()) << tokens.message;
    EXPECT_EQ(tokens.tokens->email, "demo.user@ostrel.example");
}

TEST_F(DemoSignIn, AnEmailLinkFromTheEmulatorSignsIn)
{
    std::string landedOn;
    // The %40 is the encoded @, needed because the fields are posted unchanged; the result below
    // holds the decoded address.
    const auto result = signIn("method=email-link&email=linked%40ostrel.example", landedOn);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->type, "email-link");
    EXPECT_EQ(result->email, "linked@ostrel.example");
    EXPECT_EQ(landedOn, stage->url("/desktop-auth/done"));
    // Signing in by link takes the address as well as the link, so the flow must deliver both.
    const auto tokens =
        ostrel::FirebaseTokenClient(Stage::apiKey()).signInWithEmailLink(result->email, result->linkHref);
    ASSERT_TRUE(tokens.tokens.has_value()) << tokens.message;
    EXPECT_EQ(tokens.tokens->email, "linked@ostrel.example");
}

} // namespace
