// Analytics costs the user can feel: what sendEvent costs the message thread (against building the same
// context object with RapidJSON), how fast 512 queued events drain to a loopback nginx (against a libcurl
// loop posting the same bodies over one reused connection), and how long a quit waits on a hung service.
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/collector_testing.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/context.h"
#include "ostrel/analytics/dispatcher.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "ostrel/core/base64.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/singleton.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/pump.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace ostrel::analytics;
using namespace std::chrono_literals;

namespace
{

// Discards both message kinds, so BM_SendEvent times the building and queueing of an event and no
// delivery.
class NullBackend : public Backend
{
public:
    void send(const TrackMessage&) override {}
    void send(const IdentifyMessage&) override {}
};

// Sorts the caller's samples in place and reads both figures by rank. With 1000 samples the median
// is element 500 and the p99 element 990; with one sample both are element 0. An empty vector has
// no element to read, so no counters are set.
void reportPercentiles(benchmark::State& state, std::vector<double>& nanoseconds)
{
    if (nanoseconds.empty())
        return;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    state.counters["median_ns"] = nanoseconds[nanoseconds.size() / 2];
    state.counters["p99_ns"] = nanoseconds[nanoseconds.size() * 99 / 100];
}

// The one identity behind sendEvent, the RapidJSON baseline and the drained events. The baseline
// repeats its enum values as literals ("signedIn", "paddle", "member", consent true, marketing
// false), so a change here must be made there too, or the two sides build different objects.
Identity member()
{
    Identity identity;
    identity.auth = AuthState::signedIn;
    identity.tier = UserTier::member;
    identity.billing = BillingMode::paddle;
    identity.userId = "u-1234567890";
    identity.email = "someone@example.com";
    identity.consent = ConsentState::granted;
    identity.marketing = ConsentState::denied;
    identity.termsVersion = "2024-06";
    identity.attribution.utmSource = "newsletter";
    identity.attribution.gclid = "Cj0KCQ";
    return identity;
}

void BM_SendEvent(benchmark::State& state)
{
    kesp::Testing::TemporaryFolder folder;
    detail::useConsentFileForTesting(kesp::FilePath(folder / "consent.json"));
    detail::resetForTesting();
    Zu::OwnedVector<Backend> backends;
    backends.emplace<NullBackend>();
    configure(std::move(backends));
    identify(member());
    auto& dispatcher = kesp::Singleton::get<Dispatcher>();
    std::vector<double> times;
    for (auto _ : state)
    {
        // Each call is sampled by itself because percentiles cannot be had from the library's
        // total. The raw tick count is stored as nanoseconds, which relies on steady_clock ticking
        // in nanoseconds.
        const auto started = std::chrono::steady_clock::now();
        sendEvent("application_opened", Quor::Json::Object{{"app_id", "synth"}, {"app_version", "1.2.3"}});
        times.push_back(double((std::chrono::steady_clock::now() - started).count()));
        // Keeps the queue from growing with the iteration count: at 256 events it is emptied. This
        // runs after the sample is taken and with timing paused, so it enters neither the
        // percentiles nor the mean.
        if (dispatcher.queuedCount() >= 256)
        {
            state.PauseTiming();
            dispatcher.discard();
            state.ResumeTiming();
        }
    }
    reportPercentiles(state, times);
    kesp::Testing::pumpUntil([&] { return !dispatcher.isDraining(); });
    detail::resetForTesting();
}
BENCHMARK(BM_SendEvent);

// The same object sendEvent queues: context, properties, ids and time stamp.
void BM_SendEventRapidJsonBaseline(benchmark::State& state)
{
    const auto& context = currentContext();
    const auto identity = member();
    std::vector<double> times;
    for (auto _ : state)
    {
        const auto started = std::chrono::steady_clock::now();
        rapidjson::Document d(rapidjson::kObjectType);
        auto& a = d.GetAllocator();
        // Passing the allocator makes RapidJSON copy the bytes, which is part of the cost compared
        // here; the string literals below are only referenced.
        auto str = [&](const std::string& s) { return rapidjson::Value(s.c_str(), rapidjson::SizeType(s.size()), a); };
        rapidjson::Value c(rapidjson::kObjectType);
        rapidjson::Value app(rapidjson::kObjectType);
        app.AddMember("build", str(context.build), a).AddMember("name", str(context.appName), a);
        app.AddMember("namespace", str(context.appId), a).AddMember("version", str(context.version), a);
        // AddMember moves its value and leaves the source null, so each nested object must be
        // complete before it is added to its parent.
        c.AddMember("app", app, a);
        c.AddMember("app_bundle_name", str(context.bundleName), a);
        c.AddMember("auth", "signedIn", a).AddMember("billing_mode", "paddle", a);
        rapidjson::Value consent(rapidjson::kObjectType);
        consent.AddMember("analytics", true, a).AddMember("marketing", false, a);
        consent.AddMember("terms_version", str(identity.termsVersion), a);
        c.AddMember("consent", consent, a);
        rapidjson::Value attribution(rapidjson::kObjectType);
        attribution.AddMember("gclid", str(identity.attribution.gclid), a);
        attribution.AddMember("utm_source", str(identity.attribution.utmSource), a);
        c.AddMember("attribution", attribution, a);
        rapidjson::Value device(rapidjson::kObjectType);
        device.AddMember("id", str(context.anonymousId), a).AddMember("model", str(context.machineModel), a);
        c.AddMember("device", device, a);
        c.AddMember("is_production", true, a);
        rapidjson::Value library(rapidjson::kObjectType);
        library.AddMember("name", "ostrel_analytics", a).AddMember("version", str(context.version), a);
        c.AddMember("library", library, a);
        if (!context.locale.empty())
            c.AddMember("locale", str(context.locale), a);
        c.AddMember("machine_id", str(context.anonymousId), a);
        rapidjson::Value os(rapidjson::kObjectType);
        os.AddMember("name", str(context.os), a).AddMember("version", str(context.osVersion), a);
        c.AddMember("os", os, a);
        c.AddMember("session_id", str(context.sessionId), a).AddMember("tier", "member", a);
        rapidjson::Value traits(rapidjson::kObjectType);
        traits.AddMember("email", str(identity.email), a);
        c.AddMember("traits", traits, a);
        d.AddMember("context", c, a);
        rapidjson::Value properties(rapidjson::kObjectType);
        properties.AddMember("app_id", "synth", a).AddMember("app_version", "1.2.3", a);
        d.AddMember("properties", properties, a);
        d.AddMember("event", "application_opened", a).AddMember("userId", str(identity.userId), a);
        d.AddMember("anonymousId", str(context.anonymousId), a);
        d.AddMember("timestamp", str(nowTimestamp()), a);
        benchmark::DoNotOptimize(d);
        // The sample ends before d is destroyed, so freeing the document counts in the library's
        // mean but not in the percentiles.
        times.push_back(double((std::chrono::steady_clock::now() - started).count()));
    }
    reportPercentiles(state, times);
}
BENCHMARK(BM_SendEventRapidJsonBaseline);

// nginx answering every POST under /v1/ with 200 and keeping connections alive.
struct Plane
{
    Plane()
    {
        const std::string dir = scratch.path().string();
        port = kesp::HTTP::Testing::findFreePort();
        // With the daemon and master process off, the child started below is the server itself, so
        // ending it ends nginx. The temp paths keep nginx's working files in the scratch folder.
        // keepalive_requests lies far above the 512 posts of one drain, so nginx does not close a
        // reused connection part-way.
        kesp::HTTP::Testing::writeFile(
            dir + "/nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                "/error.log;\nevents { worker_connections 512; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
                "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
                "  scgi_temp_path " + dir + "/scgi;\n  keepalive_requests 100000;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                ";\n    location /v1/ { return 200 '{}'; }\n  }\n}\n");
        process = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf"},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        kesp::HTTP::Testing::waitForPort(port, 10000);
    }
    ~Plane() { process.reset(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Declared before process, so the folder with the configuration and logs is removed only after
    // nginx has been stopped.
    kesp::Testing::TemporaryFolder scratch;
    int port = 0;
    std::unique_ptr<kesp::Testing::ChildProcess> process;
};

// nginx starts at the first call and serves both drain benchmarks until the program exits. Both
// ask for the address before their loops, which keeps the start out of the figures.
Plane& plane()
{
    static Plane instance;
    return instance;
}

TrackMessage benchTrack(int i)
{
    return TrackMessage{"event_" + std::to_string(i), Quor::Json::Object{{"n", i}}, messageContext(member()),
                        "u-1234567890", anonymousId(), nowTimestamp()};
}

void BM_Drain512ToNginx(benchmark::State& state)
{
    const std::string url = plane().url();
    for (auto _ : state)
    {
        state.PauseTiming();
        Dispatcher dispatcher;
        // The events are posted while timing is paused and before a backend is set, so building
        // them is not counted.
        for (int i = 0; i < 512; ++i)
            dispatcher.post(benchTrack(i));
        state.ResumeTiming();
        // Timing covers making the backend, handing it over, the drain itself and the destruction
        // of the dispatcher at the end of the iteration.
        Zu::OwnedVector<Backend> backends;
        backends.emplace<RudderStackBackend>("key", url);
        dispatcher.use(std::move(backends));
        // Ends on the turn that hears the batch is done; a pump in 5 ms slices would add up to 5 ms of
        // waiting to every drain.
        kesp::Threads::MessageLoop::runUntil(60s, [&] { return !dispatcher.isDraining(); });
    }
}
BENCHMARK(BM_Drain512ToNginx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Drain512LibcurlBaseline(benchmark::State& state)
{
    const std::string url = plane().url() + "/v1/track";
    std::vector<std::string> bodies;
    // Serialised once before the loop, so the baseline times posting alone.
    for (int i = 0; i < 512; ++i)
        bodies.push_back(Quor::Json::stringify(toEnvelope(benchTrack(i))));
    const std::string authorization = "Authorization: Basic " + ostrel::toBase64("key:");
    for (auto _ : state)
    {
        // The connection lives in the handle, so the 512 posts can share one, while the next
        // iteration has to open its own.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, authorization.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The callback drops the reply but must report every byte as taken, or libcurl aborts the
        // transfer. The plus sign turns the lambda into the plain function pointer that a variadic
        // call needs.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        for (const auto& body : bodies)
        {
            // libcurl keeps this pointer and does not copy the body, so the string must stay
            // unchanged until curl_easy_perform returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
            if (curl_easy_perform(curl) != CURLE_OK)
                state.SkipWithError("libcurl post failed");
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
}
BENCHMARK(BM_Drain512LibcurlBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// One event is posted to the stalling collector and flush is given 2000 ms, so the figure shows
// how closely the wait keeps to that limit, plus the dispatcher's set-up and destruction.
void BM_FlushAgainstAHungService(benchmark::State& state)
{
    Testing::Collector server("stall");
    for (auto _ : state)
    {
        Dispatcher dispatcher;
        Zu::OwnedVector<Backend> backends;
        backends.emplace<RudderStackBackend>("key", server.url());
        dispatcher.use(std::move(backends));
        dispatcher.post(benchTrack(0));
        dispatcher.flush(2000ms);
    }
}
// A fixed count, because an iteration can last about two seconds and the library would otherwise
// pick the number itself.
BENCHMARK(BM_FlushAgainstAHungService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
