// The end-to-end fixture: stages side by side on free ports, and the developer-mode variables of the
// stage's environment reaching the code that reads each base.
#include "demo/stage_testing.h"
#include "kesp/http/client.h"
#include "ostrel/analytics/messages.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "ostrel/apphub/installer_index.h"
#include "ostrel/core/environment_testing.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/embedded_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace
{

using ostrel::Demo::Testing::Stage;

std::map<std::string, std::string> asMap(const std::vector<std::pair<std::string, std::string>>& variables)
{
    // Two iterators inside the braces select the map's range constructor, because an iterator
    // cannot convert to a map entry.
    return {variables.begin(), variables.end()};
}

// Uses HEAD so that only the status comes back: an archive is shown to exist without its body
// being transferred.
int statusOf(const std::string& url)
{
    kesp::HTTP::Request request(url);
    request.method = "HEAD";
    return kesp::HTTP::request(request).status;
}

TEST(DemoStage, TwoStagesRunSideBySideEachAnsweringItsOwn)
{
    Stage first;
    Stage second;
    EXPECT_NE(first.port(), second.port());
    for (const Stage* stage : {&first, &second})
    {
        SCOPED_TRACE(stage->base());
        const auto manifest = Ostrel::Packager::fetchManifest(stage->url("/manifests/hub/stable.json"));
        // Has to be an ASSERT, since `front()` on an empty vector is undefined; `at(0)` below
        // throws by itself if there are no variants.
        ASSERT_FALSE(manifest.components.empty());
        const auto& url = manifest.components.front().variants.at(0).archiveUrl;
        // `rfind` with position 0 can match only at the start, so 0 means "begins with this
        // stage's base"; an archive URL naming the other stage's port gives `npos`.
        EXPECT_EQ(url.rfind(stage->url("/artifacts/"), 0), 0u) << url;
        EXPECT_EQ(statusOf(url), 200);
    }

    ostrel::analytics::TrackMessage track;
    track.event = "only_the_second";
    ostrel::analytics::RudderStackBackend(DEMO_WRITE_KEY, second.url("/collector")).send(track);
    // Both logs are read straight after `send` without waiting, so the counts rely on the line
    // being written by the time `send` returns.
    EXPECT_EQ(first.logLines("collector").size(), 0u);
    EXPECT_EQ(second.logLines("collector").size(), 1u);

    // Hubs pointed at the two stages share no home, root, socket or channel.
    const auto a = asMap(first.environment());
    const auto b = asMap(second.environment());
    for (const char* name : {"HOME", "OSTREL_SYSTEM_PREFIX", "OSTREL_INSTALLHELPER_SOCKET", "OSTREL_HUB_GATE_CHANNEL",
                             "OSTREL_HUB_MARKETING_CHANNEL", "OSTREL_API"})
    {
        SCOPED_TRACE(name);
        // Checked first because `at` throws on a missing name.
        ASSERT_TRUE(a.count(name) && b.count(name));
        EXPECT_NE(a.at(name), b.at(name));
    }
}

TEST(DemoStage, EachBaseVariableReachesTheCodeThatReadsIt)
{
    Stage stage;
    const auto environment = asMap(stage.environment());
    const std::filesystem::path components = stage.path() / "home/components";
    std::filesystem::create_directories(components / "Ostrel.app");

    struct Case
    {
        const char* variable;
        // Reads the base as the product does and makes the product's request; the URL it asked for.
        std::function<std::string()> request;
    };
    // The lambdas are only stored here. The loop runs each one while its variable is set, so every
    // base must be read inside the lambda. Two capture by reference and need `stage` and
    // `components` alive until then.
    const Case cases[] = {
        {"OSTREL_MANIFESTS_BASE_URL",
         []
         {
             const auto url = Ostrel::Packager::channelManifestUrl("stable");
             EXPECT_FALSE(Ostrel::Packager::fetchManifest(url).components.empty());
             return url;
         }},
        {"OSTREL_ARTIFACTS_BASE_URL",
         []
         {
             const auto url = Ostrel::Packager::supportArchiveUrl(Ostrel::Packager::artifactsBaseUrl(),
                                                                  "ostrel-runtime", "1.0.0", "linux", "x64");
             EXPECT_EQ(statusOf(url), 200);
             return url;
         }},
        {"OSTREL_INSTALLER_INDEX_BASE_URL",
         [&]
         {
             const auto url =
                 ostrel::detail::installerIndexUrlFor(components / "Ostrel.app", std::nullopt, components);
             EXPECT_TRUE(url.has_value());
             // The EXPECT above does not stop the lambda, and dereferencing an empty optional is
             // undefined. The empty string returned then fails the prefix check in the loop too.
             if (!url)
                 return std::string();
             EXPECT_EQ(statusOf(*url), 200);
             return *url;
         }},
        {"OSTREL_ANALYTICS_DATA_PLANE_URL",
         [&]
         {
             ostrel::analytics::RudderStackBackend backend;
             ostrel::analytics::TrackMessage track;
             track.event = "base_moved";
             backend.send(track);
             const auto lines = stage.logLines("collector");
             EXPECT_EQ(lines.size(), 1u);
             // This URL is assembled from the backend's base, not observed; the single collector
             // line is what shows that the request arrived.
             return backend.dataPlaneUrl() + "/v1/track";
         }},
    };
    // Held across the whole loop, so that values inherited from the shell cannot pick a URL in
    // place of the base under test.
    Ostrel::Testing::ScopedVariable noManifestUrl("OSTREL_HUB_MANIFEST_URL", std::nullopt);
    Ostrel::Testing::ScopedVariable noChannel("OSTREL_HUB_CHANNEL", "stable");
    Ostrel::Testing::ScopedVariable noIndexUrl("OSTREL_INSTALLER_INDEX_URL", std::nullopt);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable);
        ASSERT_TRUE(environment.count(c.variable));
        // Lives for one iteration, so each case runs with just its own base moved by this loop.
        Ostrel::Testing::ScopedVariable moved(c.variable, environment.at(c.variable));
        // The slash closes the port number: without it, a base ending in :4000 would also match a
        // URL on port 40001.
        EXPECT_EQ(c.request().rfind(stage.base() + "/", 0), 0u);
    }
}

} // namespace
