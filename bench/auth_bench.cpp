// Sign-in round trips against curl sending the same request in the same run: a token refresh at the
// identity provider's emulator and a session fetch at the scripted maker's API, each also against a bare
// libcurl handle (curl's own start-up is part of the first figure); the whole sign-in from the browser's
// callback to the Authenticated publication against one curl sending the same two requests back to back;
// the stored session's load through the keyring against `secret-tool lookup` of the same item. Each figure
// is the median of 200 single runs. Asking for the ID token while a valid one is held makes no request: its
// figure is a plain loop, to be read against one refresh round trip.
#include "kesp/core/message_loop.h"
#include "ostrel/auth/auth_api.h"
#include "ostrel/auth/auth_emulator_testing.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/auth/keyring_testing.h"
#include "ostrel/auth/machine_id.h"
#include "ostrel/auth/maker_api_testing.h"
#include "ostrel/auth/session_client.h"
#include "ostrel/auth/token_store.h"
#include "quor/bridge.h"
#include "quor/json.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace
{

using ostrel::Testing::AuthEmulator;
using ostrel::Testing::MakerApi;

// Every figure: the median of 200 runs of one request each, in wall-clock milliseconds.
void singleRuns(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

// Runs a program with its output discarded; its exit status.
int runQuietly(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A POST with a bare libcurl handle, made afresh each time as our client does; its HTTP status.
long libcurlPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers)
{
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return status;
}

// The emulator with one signed-in user, for the whole run.
struct Provider
{
    Provider()
    {
        std::string why;
        emulator = AuthEmulator::shared(why);
        if (!emulator)
            throw std::runtime_error(why);
        ::setenv("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort().c_str(), 1);
        const auto signedIn =
            ostrel::FirebaseTokenClient("bench-key")
                .signInWithGoogleCredential(AuthEmulator::googleIdToken("bench-sub", "bench@example.com"));
        if (!signedIn.tokens)
            throw std::runtime_error("sign-in at the emulator failed: " + signedIn.message);
        refreshToken = signedIn.tokens->refreshToken;
        url = emulator->url("/securetoken.googleapis.com/v1/token?key=bench-key");
        form = "grant_type=refresh_token&refresh_token=" + kesp::HTTP::percentEncode(refreshToken);
    }

    AuthEmulator* emulator = nullptr;
    std::string refreshToken;
    std::string url;
    std::string form;
};

Provider& provider()
{
    static Provider instance;
    return instance;
}

void BM_RefreshAtTheEmulatorOurs(benchmark::State& state)
{
    const ostrel::FirebaseTokenClient client("bench-key");
    const auto& token = provider().refreshToken;
    for (auto _ : state)
        if (!client.refresh(token).tokens)
            state.SkipWithError("refresh failed");
}
BENCHMARK(BM_RefreshAtTheEmulatorOurs)->Apply(singleRuns);

void BM_RefreshAtTheEmulatorCurl(benchmark::State& state)
{
    provider();
    for (auto _ : state)
        if (runQuietly({"curl", "-sSf", "-o", "/dev/null", "-H",
                        "Content-Type: application/x-www-form-urlencoded", "--data-raw", provider().form,
                        provider().url}) != 0)
            state.SkipWithError("curl failed");
}
BENCHMARK(BM_RefreshAtTheEmulatorCurl)->Apply(singleRuns);

void BM_RefreshAtTheEmulatorLibcurl(benchmark::State& state)
{
    provider();
    for (auto _ : state)
        if (libcurlPost(provider().url, provider().form,
                        {"Content-Type: application/x-www-form-urlencoded"}) != 200)
            state.SkipWithError("libcurl failed");
}
BENCHMARK(BM_RefreshAtTheEmulatorLibcurl)->Apply(singleRuns);

// The scripted maker's API answering every session fetch with a coherent account.
struct MakersApi
{
    MakersApi()
    {
        api.script(
            R"([{"status":200,"body":"{\"user\":{\"id\":\"u1\",\"handle\":\"ann\"},\"claimsUpdated\":false}"}])");
        url = api.url("/api/auth/session");
        body = "{\"machine\":" + Quor::toJsonText(ostrel::machineIdResponse()) + "}";
    }

    MakerApi api;
    std::string url;
    std::string body;
};

MakersApi& makersApi()
{
    static MakersApi instance;
    return instance;
}

const std::string benchToken = "bench-id-token";

void BM_SessionFetchOurs(benchmark::State& state)
{
    // The peers start outside the timed runs.
    const ostrel::OstrelSessionClient client(makersApi().api.url());
    for (auto _ : state)
        if (client.fetch(benchToken, {}).kind != ostrel::SessionFetchKind::authenticated)
            state.SkipWithError("session fetch failed");
}
BENCHMARK(BM_SessionFetchOurs)->Apply(singleRuns);

void BM_SessionFetchCurl(benchmark::State& state)
{
    makersApi();
    for (auto _ : state)
        if (runQuietly({"curl", "-sSf", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
                        "Authorization: Bearer " + benchToken, "--data-raw", makersApi().body,
                        makersApi().url}) != 0)
            state.SkipWithError("curl failed");
}
BENCHMARK(BM_SessionFetchCurl)->Apply(singleRuns);

void BM_SessionFetchLibcurl(benchmark::State& state)
{
    makersApi();
    for (auto _ : state)
        if (libcurlPost(makersApi().url, makersApi().body,
                        {"Content-Type: application/json", "Authorization: Bearer " + benchToken}) != 200)
            state.SkipWithError("libcurl failed");
}
BENCHMARK(BM_SessionFetchLibcurl)->Apply(singleRuns);

// The page API with its controller signing in at the emulator against the scripted maker's API; every
// Authenticated publication is counted and wakes the message loop. Kept for the whole run and never torn
// down, so no worker outlives the loop at exit.
struct SignInRoad
{
    SignInRoad()
    {
        provider();
        makersApi();
        ostrel::AuthControllerConfig config;
        config.apiBaseUrl = makersApi().api.url();
        config.firebaseApiKey = "bench-key";
        config.stateFilePath = kesp::FilePath((folder.path() / "hub-auth.json").string());
        config.networkProbe = [] { return true; };
        api.createController(std::move(config),
                             [this](const ostrel::AuthSnapshot& snapshot)
                             {
                                 if (snapshot.status == ostrel::AuthStatus::Authenticated)
                                     ++authenticated;
                                 kesp::Threads::callAsync([] {});
                             });
    }

    // One sign-in from the browser's callback on; false when it did not end Authenticated in time.
    bool signIn(benchmark::State* timed)
    {
        ostrel::NativeBrowserAuth flow("http://127.0.0.1:1", [this](ostrel::AuthResult result)
                                       { api.onAuthResult(std::move(result)); });
        if (flow.start().empty())
            return false;
        kesp::HTTP::Request callback;
        callback.url = "/callback?nonce=" + flow.nonceForTesting() +
                       "&credential=" + kesp::HTTP::percentEncode(credential);
        const int before = authenticated.load();
        if (timed)
            timed->ResumeTiming();
        flow.handleCallback(callback);
        const bool done = kesp::Threads::MessageLoop::runUntil(std::chrono::seconds(30),
                                                               [&] { return authenticated.load() > before; });
        if (timed)
            timed->PauseTiming();
        return done;
    }

    kesp::Testing::TemporaryFolder folder;
    std::atomic<int> authenticated{0};
    ostrel::AuthApi api{[](const std::string&) { return true; }};
    const std::string credential = AuthEmulator::googleIdToken("road-sub", "road@example.com");
    // The provider's exchange of that credential, as a client of its own would send it.
    const std::string exchangeUrl =
        provider().emulator->url("/identitytoolkit.googleapis.com/v1/accounts:signInWithIdp?key=bench-key");
    const std::string exchangeBody = R"({"postBody":"id_token=)" + credential +
                                     R"(&providerId=google.com","requestUri":"http://localhost",)"
                                     R"("returnSecureToken":true,"returnIdpCredential":true})";
};

SignInRoad& signInRoad()
{
    static auto* road = new SignInRoad();
    return *road;
}

void BM_CallbackToAuthenticatedOurs(benchmark::State& state)
{
    auto& road = signInRoad();
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!road.signIn(&state))
            state.SkipWithError("the sign-in did not end Authenticated");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CallbackToAuthenticatedOurs)->Apply(singleRuns);

void BM_CallbackToAuthenticatedCurl(benchmark::State& state)
{
    const auto& road = signInRoad();
    for (auto _ : state)
        if (runQuietly({"curl",
                        "-sSf",
                        "-o",
                        "/dev/null",
                        "-H",
                        "Content-Type: application/json",
                        "--data-raw",
                        road.exchangeBody,
                        road.exchangeUrl,
                        "--next",
                        "-sSf",
                        "-o",
                        "/dev/null",
                        "-H",
                        "Content-Type: application/json",
                        "-H",
                        "Authorization: Bearer " + benchToken,
                        "--data-raw",
                        makersApi().body,
                        makersApi().url}) != 0)
            state.SkipWithError("curl failed");
}
BENCHMARK(BM_CallbackToAuthenticatedCurl)->Apply(singleRuns);

// The same two requests from bare libcurl handles, without curl's start-up.
void BM_CallbackToAuthenticatedLibcurl(benchmark::State& state)
{
    const auto& road = signInRoad();
    for (auto _ : state)
        if (libcurlPost(road.exchangeUrl, road.exchangeBody, {"Content-Type: application/json"}) != 200 ||
            libcurlPost(makersApi().url, makersApi().body,
                        {"Content-Type: application/json", "Authorization: Bearer " + benchToken}) != 200)
            state.SkipWithError("libcurl failed");
}
BENCHMARK(BM_CallbackToAuthenticatedLibcurl)->Apply(singleRuns);

// auth.getIdToken while the held token has more than 300 s left.
void BM_GetIdTokenHeld(benchmark::State& state)
{
    auto& road = signInRoad();
    if (road.authenticated.load() == 0 && !road.signIn(nullptr))
    {
        state.SkipWithError("the sign-in did not end Authenticated");
        return;
    }
    // As the page asks: through the bridge, which answers a held token at once.
    Quor::Bridge bridge;
    bridge.bind(road.api);
    const auto ask = [&bridge]
    {
        Quor::Json::Value reply;
        bridge.dispatchAsync("getIdToken", Quor::Json::Value(),
                             [&reply](const Quor::Json::Value& result, const std::string*) { reply = result; });
        return reply;
    };
    const auto held = Quor::Json::stringify(ask());
    for (auto _ : state)
    {
        auto token = ask();
        benchmark::DoNotOptimize(token);
        if (Quor::Json::stringify(token) != held)
            state.SkipWithError("the token was renewed, or not answered at once");
    }
}
BENCHMARK(BM_GetIdTokenHeld)->UseRealTime();

// A stored session whose refresh token is in the private keyring, for the whole run.
struct KeyringSession
{
    KeyringSession() : store(folder.path() / "hub-auth.json")
    {
        ostrel::StoredSession session;
        session.refreshToken = "bench-refresh-token";
        session.uid = "u1";
        store.save(session);
        if (ostrel::Testing::Keyring::lookup((folder.path() / "hub-auth.json").string()) !=
            session.refreshToken)
            throw std::runtime_error("the keyring did not take the token");
    }

    kesp::Testing::TemporaryFolder folder;
    ostrel::Testing::Keyring::Use bus;
    ostrel::TokenStore store;
};

KeyringSession& keyringSession()
{
    static KeyringSession instance;
    return instance;
}

void BM_TokenStoreLoadThroughTheKeyringOurs(benchmark::State& state)
{
    auto& stored = keyringSession();
    for (auto _ : state)
    {
        const auto session = stored.store.load();
        if (!session || session->refreshToken != "bench-refresh-token")
            state.SkipWithError("load found no token");
    }
}
BENCHMARK(BM_TokenStoreLoadThroughTheKeyringOurs)->Apply(singleRuns);

void BM_TokenStoreLoadThroughTheKeyringSecretTool(benchmark::State& state)
{
    const auto file = (keyringSession().folder.path() / "hub-auth.json").string();
    for (auto _ : state)
        if (runQuietly({"secret-tool", "lookup", "file", file}) != 0)
            state.SkipWithError("secret-tool found nothing");
}
BENCHMARK(BM_TokenStoreLoadThroughTheKeyringSecretTool)->Apply(singleRuns);

} // namespace
