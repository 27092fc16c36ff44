/*
 * Checks the reading of an index and the choice of its address with tables of cases, and the watch
 * against a scripted HTTP peer. In the watch tests a Results object collects what the callback
 * reports on the watch's thread while the test pumps until an expected number of requests or
 * results is reached. Environment variables belong to the whole process, so the address test sets
 * or clears them for each row and clears them at its end.
 */
#include "ostrel/apphub/installer_index.h"
#include "ostrel/apphub/scripted_peer_testing.h"

#include "kesp/core/log.h"
#include "kesp/testing/pump.h"
#include "ostrel/core/global_config.h"
#include "ostrel/packager/packager_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::Testing
{
namespace
{

namespace fs = std::filesystem;
using Ostrel::Packager::Target;

std::string describe(const std::optional<InstallerRelease>& release)
{
    if (!release)
        return "none";
    return release->headline + " | " + release->url + " | " + release->sha256 + " | " +
           std::to_string(release->generation);
}

TEST(ManualUpdateFor, ReadsTheReleaseForThisBuildOrNothing)
{
    const std::string digest(64, 'a');
    // The value of "arches" with one entry, shared by the rows that vary only what lies around it.
    const std::string x64 = R"({"x64": {"url": "https://dl/Setup.deb", "sha256": ")" + digest + R"("}})";
    struct Case
    {
        const char* name;
        std::string text;
        // The generation of the running build; a row expects a release only if the index is above
        // it.
        int current;
        Target target;
        std::string expected;
    };
    // The fraction row reads 2.9 as 2, which is not above 2. The last two rows use a current
    // generation of 0: an index that fell back to generation 1 would count as newer there, so
    // "none" must come from the text not being an object.
    const Case cases[] = {
        {"newer generation", R"({"generation": 3, "feature": "Faster", "arches": )" + x64 + "}", 2,
         {"linux", "x64"}, "Faster | https://dl/Setup.deb | " + digest + " | 3"},
        {"no generation reads as 1", R"({"feature": "Faster", "arches": )" + x64 + "}", 1, {"linux", "x64"},
         "none"},
        {"generation 2 behind OstrelHub", R"({"generation": 2, "arches": )" + x64 + "}", 1, {"linux", "x64"},
         "A new version of Ostrel is available! | https://dl/Setup.deb | " + digest + " | 2"},
        {"generation 2 for any other bundle", R"({"generation": 2, "arches": )" + x64 + "}", 2,
         {"linux", "x64"}, "none"},
        {"a fraction is truncated", R"({"generation": 2.9, "arches": )" + x64 + "}", 2, {"linux", "x64"},
         "none"},
        {"only universal on linux", R"({"generation": 3, "arches": {"universal": {"url": "https://dl/u"}}})",
         2, {"linux", "x64"}, "none"},
        {"universal on mac", R"({"generation": 3, "arches": {"universal": {"url": "https://dl/u"}}})", 2,
         {"mac", "arm64"}, "A new version of Ostrel is available! | https://dl/u |  | 3"},
        {"mac ignores x64", R"({"generation": 3, "arches": )" + x64 + "}", 2, {"mac", "x64"}, "none"},
        {"windows falls back to x64", R"({"generation": 3, "feature": 7, "arches": )" + x64 + "}", 2,
         {"win", "arm64"}, "A new version of Ostrel is available! | https://dl/Setup.deb | " + digest + " | 3"},
        {"empty feature", R"({"generation": 3, "feature": "", "arches": {"x64": {"url": "https://dl/s"}}})", 2,
         {"linux", "x64"}, "A new version of Ostrel is available! | https://dl/s |  | 3"},
        {"no sha256", R"({"generation": 3, "feature": "F", "arches": {"x64": {"url": "https://dl/s"}}})", 2,
         {"linux", "x64"}, "F | https://dl/s |  | 3"},
        {"empty url", R"({"generation": 3, "arches": {"x64": {"url": ""}}})", 2, {"linux", "x64"}, "none"},
        {"entry not an object", R"({"generation": 3, "arches": {"x64": "https://dl/s"}})", 2, {"linux", "x64"},
         "none"},
        {"no arches", R"({"generation": 3})", 2, {"linux", "x64"}, "none"},
        {"not JSON", "<html>gateway</html>", 0, {"linux", "x64"}, "none"},
        {"not an object", "[3]", 0, {"linux", "x64"}, "none"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(manualUpdateFor(c.text, c.current, c.target)), c.expected);
    }
}

// Only the path's text counts, so none of these bundles has to exist. The last one shows that the
// comparison heeds upper and lower case.
TEST(InstallerGeneration, OnlyTheOstrelHubStemIsTheFirstGeneration)
{
    EXPECT_EQ(detail::installerGenerationOf("/opt/Ostrel/Applications/OstrelHub.app"), 1);
    EXPECT_EQ(detail::installerGenerationOf("/home/a/OstrelHub"), 1);
    EXPECT_EQ(detail::installerGenerationOf("/opt/Ostrel/Applications/Ostrel.app"), 2);
    EXPECT_EQ(detail::installerGenerationOf("/x/ostrelhub.app"), 2);
}

// No value removes the variable, while an empty string leaves it set to nothing. The address test
// needs both states.
void setOrUnset(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

TEST(InstallerIndexUrl, FollowsTheOverrideTheLocationAndTheChannel)
{
    // The settings file is rewritten for each row below, so the test works in a home folder of its
    // own.
    const Ostrel::Packager::Testing::IsolatedHome home;
    const auto installed = home.dir.path() / "Applications/Ostrel.app";
    const auto components = home.dir.path() / "components";
    fs::create_directories(installed);
    fs::create_directories(components / "Ostrel.app");
    fs::create_directories(home.dir.path() / "build/Ostrel.app");
    // Taken from the code under test, so the rows check what is added to the base and hold
    // whatever base the build has.
    const std::string index = installerIndexBaseUrl();

    enum class Where { installed, components, elsewhere };
    struct Case
    {
        const char* name;
        std::optional<std::string> overrideUrl;
        Where where;
        std::optional<std::string> channelVariable;
        std::string storedChannel;
        std::optional<std::string> expected;
    };
    // Three orders of precedence show here. The override gives an address even to a bundle
    // elsewhere, "beta" in the variable beats the stored "nightly", and an invalid name from
    // either source ends at "stable". "team/qa" shows that a channel may contain a slash.
    const Case cases[] = {
        {"override wins", "http://127.0.0.1:9/i.json", Where::elsewhere, "beta", "", "http://127.0.0.1:9/i.json"},
        {"empty override is unset", "", Where::installed, std::nullopt, "", index + "stable/linux/index.json"},
        {"installed copy", std::nullopt, Where::installed, std::nullopt, "", index + "stable/linux/index.json"},
        {"components copy", std::nullopt, Where::components, std::nullopt, "", index + "stable/linux/index.json"},
        {"development build", std::nullopt, Where::elsewhere, std::nullopt, "", std::nullopt},
        {"channel variable", std::nullopt, Where::installed, "beta", "nightly", index + "beta/linux/index.json"},
        {"empty variable reads the file", std::nullopt, Where::installed, "", "nightly",
         index + "nightly/linux/index.json"},
        {"stored channel", std::nullopt, Where::components, std::nullopt, "team/qa",
         index + "team/qa/linux/index.json"},
        {"invalid variable", std::nullopt, Where::installed, "../../evil", "", index + "stable/linux/index.json"},
        {"invalid stored channel", std::nullopt, Where::installed, std::nullopt, "a?b",
         index + "stable/linux/index.json"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        setOrUnset("OSTREL_INSTALLER_INDEX_URL", c.overrideUrl);
        setOrUnset("OSTREL_HUB_CHANNEL", c.channelVariable);
        // Written for every row, also with an empty channel, so that no row reads the channel
        // stored by the one before.
        saveGlobalConfig({c.storedChannel}, globalConfigPath());
        const fs::path bundle = c.where == Where::installed    ? installed
                                : c.where == Where::components ? components / "Ostrel.app"
                                                               : home.dir.path() / "build/Ostrel.app";
        EXPECT_EQ(detail::installerIndexUrlFor(bundle, installed, components), c.expected);
    }
    // Later tests in this process must not inherit the last row's values.
    unsetenv("OSTREL_INSTALLER_INDEX_URL");
    unsetenv("OSTREL_HUB_CHANNEL");
}

// Collects results across threads: the callback appends on the watch's thread and get() reads on
// the test's, both under the mutex. The callback keeps a pointer to this object, so each test
// declares it before the watch, which is then destroyed first.
struct Results
{
    ManualUpdateWatch::Callback callback()
    {
        return [this](std::optional<InstallerRelease> release)
        {
            const std::lock_guard lock(mutex);
            seen.push_back(describe(release));
        };
    }
    std::vector<std::string> get()
    {
        const std::lock_guard lock(mutex);
        // A copy made under the lock, so a test can compare it while the watch goes on appending.
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Generation 9 is above both values a bundle can have, so the outcome does not depend on the name
// of the test program.
const std::string newer = R"({"generation": 9, "feature": "F", "arches": {"x64": {"url": "https://dl/s"}}})";

// The watches below wait an hour after a success, so each refresh makes exactly one fetch and destroying
// a watch never waits for a fetch the stopped loop no longer serves.
constexpr auto hour = std::chrono::hours(1);

// Six answers make three results. The empty body equals the initial text, the first newer index
// reports a release and its repeat nothing, "{}" reports none, and generation 1 reports none again
// because its text differs, then nothing for its repeat.
TEST(ManualUpdateWatch, CallsBackOncePerChangedIndex)
{
    ScriptedPeer peer({answer(200, ""), answer(200, newer), answer(200, newer), answer(200, "{}"),
                    answer(200, R"({"generation": 1})"), answer(200, R"({"generation": 1})")});
    Results results;
    ManualUpdateWatch watch(peer.url(), results.callback(), hour, hour);
    // Each request is awaited before the next refresh, so every refresh leads to a fetch of its
    // own and the answers are used in the scripted order.
    for (size_t fetched = 1; fetched <= 6; ++fetched)
    {
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return peer.requests == fetched; }, std::chrono::seconds(60)));
        if (fetched < 6)
            watch.refreshNow();
    }
    // The sixth answer has been served; its callback, if any, comes before the watch waits again.
    watch.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return peer.requests == 7; }, std::chrono::seconds(60)));
    EXPECT_EQ(results.get(), (std::vector<std::string>{"F | https://dl/s |  | 9", "none", "none"}));
}

// Twenty-five failures are enough for the first log line and exactly one more. The success after
// them shows that the watch keeps trying.
TEST(ManualUpdateWatch, LogsTheFirstAndEveryTwentiethFailureAndKeepsTheLastResult)
{
    const kesp::Testing::TemporaryFolder folder;
    const auto logPath = folder.path() / "hub.log";
    kesp::setLogFile(logPath.string());
    std::vector<kesp::HTTP::Response> answers(25, answer(500, "busy"));
    answers.push_back(answer(200, newer));
    ScriptedPeer peer(std::move(answers));
    Results results;
    {
        // A failure is retried after a millisecond, which keeps the test short. After the success
        // the watch waits an hour, so the request count below is exact.
        const ManualUpdateWatch watch(peer.url(), results.callback(), hour, std::chrono::milliseconds(1));
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return results.get().size() == 1; }, std::chrono::seconds(60)));
    }
    // The watch has ended with the block above, so its thread writes nothing more by the time the
    // log file is closed and read.
    kesp::setLogFile("");
    EXPECT_EQ(peer.requests, 26u);
    // None of the failures reached the callback; the one result is from the last answer.
    EXPECT_EQ(results.get(), (std::vector<std::string>{"F | https://dl/s |  | 9"}));
    const auto log = Ostrel::Packager::Testing::readFile(logPath);
    const std::string line = "[hub] installer index fetch failed: HTTP 500";
    size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << log;
}

// The first part refreshes during the hour's wait, the second while a fetch is under way.
TEST(ManualUpdateWatch, RefreshFetchesAtOnceDuringAWaitAndAgainAfterAFetch)
{
    ScriptedPeer peer({answer(200, "{}"), answer(200, newer)});
    Results results;
    ManualUpdateWatch watch(peer.url(), results.callback(), hour, hour);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return results.get().size() == 1; }, std::chrono::seconds(60)));
    // Only this call can bring the second result within the time limit, since the watch would
    // otherwise wait an hour.
    watch.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return results.get().size() == 2; }, std::chrono::seconds(60)));

    // A refresh that arrives while the index is being served.
    peer.onRequest = [&](size_t request)
    {
        // Two requests are done by now, so the next refresh makes the third, and the refresh
        // inside it has to lead to a fourth. The fourth asks for nothing, which ends the chain.
        if (request == 3)
            watch.refreshNow();
    };
    watch.refreshNow();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return peer.requests == 4; }, std::chrono::seconds(60)));
    // Leaves time for a fifth request to show up, in case the one refresh during the fetch were
    // served twice.
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.requests, 4u);
}

} // namespace
} // namespace ostrel::Testing
