#include "ostrel/apphub/manifest_feed.h"
#include "ostrel/apphub/installer_index.h"
#include "ostrel/apphub/scripted_peer_testing.h"

#include "kesp/testing/pump.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/packager/packager_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::Testing
{
namespace
{

using Strings = std::vector<std::string>;

TEST(HubManifestUrl, AnEmptyChannelIsStableAndTheEnvironmentComesFirst)
{
    const Ostrel::Packager::Testing::IsolatedHome home;
    const std::string hubs = Ostrel::Packager::manifestsBaseUrl() + "hub/";
    EXPECT_EQ(hubManifestUrl(""), hubs + "stable.json");
    EXPECT_EQ(hubManifestUrl("beta"), hubs + "beta.json");
    EXPECT_EQ(hubChannel("").channel, "stable");
    EXPECT_EQ(hubChannel("").source, Ostrel::Packager::ChannelSource::baked);
    setenv("OSTREL_HUB_CHANNEL", "nightly", 1);
    EXPECT_EQ(hubManifestUrl(""), hubs + "nightly.json");
    EXPECT_EQ(hubChannel("beta").source, Ostrel::Packager::ChannelSource::environment);
    setenv("OSTREL_HUB_MANIFEST_URL", "http://127.0.0.1:9/m.json", 1);
    EXPECT_EQ(hubManifestUrl("beta"), "http://127.0.0.1:9/m.json");
}

// "<name>:<version>" per component of each delivered manifest, "-" for none.
struct Deliveries
{
    RemoteManifestFeed::Callback callback()
    {
        return [this](Ostrel::Packager::Manifest manifest)
        {
            std::string text;
            for (const auto& component : manifest.components)
                text += (text.empty() ? "" : " ") + component.name + ":" +
                        (component.variants.empty() ? "" : component.variants.front().version);
            const std::lock_guard lock(mutex);
            seen.push_back(text.empty() ? "-" : text);
        };
    }
    Strings get()
    {
        const std::lock_guard lock(mutex);
        return seen;
    }
    size_t count() { return get().size(); }

    std::mutex mutex;
    Strings seen;
};

std::string manifest(const std::string& version)
{
    return R"({"components": [{"name": "Ostrel", "kind": "hub", "variants": [{"version": ")" + version +
           R"("}]}]})";
}

constexpr auto hour = std::chrono::hours(1);
constexpr auto now = std::chrono::milliseconds(1);

TEST(RemoteManifestFeed, DeliversTheFirstAndEachChangedManifest)
{
    analytics::Testing::LogFile log;
    // The first empty answer equals the text nothing has been delivered from yet.
    ScriptedPeer peer({answer(200, ""), answer(200, manifest("1")), answer(200, manifest("1")),
                       answer(200, R"({"components": []})"), answer(200, R"({"components": []})"),
                       answer(200, manifest("1"))});
    Deliveries deliveries;
    auto feed = std::make_unique<RemoteManifestFeed>(peer.url(), deliveries.callback(), now, now);
    // Each request comes once the answer before it has been handled.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return peer.requests >= 8; }, std::chrono::seconds(60)));
    // The feed is fetching again at once, from a peer that answers on this thread: it goes elsewhere.
    std::atomic<bool> gone = false;
    std::thread destroyer(
        [&]
        {
            feed.reset();
            gone = true;
        });
    EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return gone.load(); }, std::chrono::seconds(60)));
    destroyer.join();
    EXPECT_EQ(deliveries.get(), (Strings{"Ostrel:1", "-", "Ostrel:1"}));
    EXPECT_EQ(log.count("[hub] channel manifest: 1 components (" + peer.url() + ")"), 2);
    EXPECT_EQ(log.count("[hub] channel manifest: 0 components (" + peer.url() + ")"), 1);
}

TEST(RemoteManifestFeed, ARefreshDeliversTheNextManifestEvenUnchangedAndAcrossFailures)
{
    ScriptedPeer peer({answer(200, manifest("1")), answer(500, "busy"), answer(200, "<html>busy</html>"),
                       answer(200, manifest("1")), answer(200, manifest("1")), answer(200, manifest("1")),
                       answer(200, manifest("2"))});
    Deliveries deliveries;
    RemoteManifestFeed feed(peer.url(), deliveries.callback(), hour, now);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return deliveries.count() == 1; }, std::chrono::seconds(60)));

    // The refresh's fetch fails twice; the manifest that parses next is delivered, unchanged as it is.
    feed.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return deliveries.count() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(peer.requests, 4u);

    // A refresh during the hour's wait fetches at once; one during that fetch fetches again right after it,
    // its delivery already made by the fetch it arrived in.
    peer.onRequest = [&](size_t request)
    {
        if (request == 5)
            feed.refreshNow();
    };
    feed.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return peer.requests == 6; }, std::chrono::seconds(60)));
    // The sixth fetch has been asked but may not have ended: a refresh that still finds it under way is
    // delivered by it, one that finds the hour's wait is delivered by the seventh. Nothing else is delivered.
    feed.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return deliveries.get().back() == "Ostrel:2"; },
                                         std::chrono::seconds(60)));
    EXPECT_EQ(peer.requests, 7u);
    const Strings afterTheWait{"Ostrel:1", "Ostrel:1", "Ostrel:1", "Ostrel:2"};
    const Strings duringTheSixth{"Ostrel:1", "Ostrel:1", "Ostrel:1", "Ostrel:1", "Ostrel:2"};
    EXPECT_TRUE(deliveries.get() == afterTheWait || deliveries.get() == duringTheSixth)
        << testing::PrintToString(deliveries.get());
}

TEST(RemoteManifestFeed, LogsTheFirstAndEveryTwentiethFailureAndDeliversNothingMeanwhile)
{
    analytics::Testing::LogFile log;
    std::vector<kesp::HTTP::Response> script(25, answer(200, "<html>gateway</html>"));
    script.push_back(answer(200, manifest("2")));
    ScriptedPeer peer(std::move(script));
    Deliveries deliveries;
    {
        const RemoteManifestFeed feed(peer.url(), deliveries.callback(), hour, now);
        ASSERT_TRUE(
            kesp::Testing::pumpUntil([&] { return deliveries.count() == 1; }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(peer.requests, 26u);
    EXPECT_EQ(deliveries.get(), Strings{"Ostrel:2"});
    EXPECT_EQ(log.count("[hub] channel manifest fetch failed: Manifest JSON parse failed"), 2) << log.text();
}

// Both fetch loops, the feed and the installer index watch, against a server that drips its answer: the
// owner's destructor ends the fetch at once, and a fetch past its limit fails and is tried again.
TEST(FetchLoops, ADrippingServerHoldsNeitherTheDestructorNorAFetchPastItsLimit)
{
    using Clock = std::chrono::steady_clock;
    struct Loop
    {
        const char* name;
        std::function<std::shared_ptr<void>(const std::string& url, std::chrono::milliseconds limit)> start;
        const char* failureLine;
    };
    const Loop loops[] = {
        {"manifest feed",
         [](const std::string& url, std::chrono::milliseconds limit)
         {
             return std::make_shared<RemoteManifestFeed>(
                 url, [](Ostrel::Packager::Manifest) { ADD_FAILURE() << "a manifest was delivered"; }, hour, now,
                 limit);
         },
         "[hub] channel manifest fetch failed: "},
        {"installer index watch",
         [](const std::string& url, std::chrono::milliseconds limit)
         {
             return std::make_shared<ManualUpdateWatch>(
                 url, [](std::optional<InstallerRelease>) { ADD_FAILURE() << "an index was handed on"; }, hour,
                 now, limit);
         },
         "[hub] installer index fetch failed: "},
    };
    for (const auto& loop : loops)
    {
        SCOPED_TRACE(loop.name);
        analytics::Testing::LogFile log;
        DrippingPeer peer;
        auto running = loop.start(peer.url(), std::chrono::seconds(30));
        ASSERT_TRUE(peer.waitForRequest());
        const auto stopping = Clock::now();
        running.reset();
        EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1));
        EXPECT_FALSE(log.contains(loop.failureLine)) << log.text();

        running = loop.start(peer.url(), std::chrono::milliseconds(300));
        ASSERT_TRUE(peer.waitForRequest());
        ASSERT_TRUE(peer.waitForRequest());
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return log.contains(loop.failureLine); }));
        EXPECT_TRUE(log.contains("timed out")) << log.text();
        running.reset();
    }
}

} // namespace
} // namespace ostrel::Testing
