/*
 * Exercises the path from manifest text to an installable component: parsing, picking a variant
 * for a machine, deciding the release channel, fetching its manifest and filling in components
 * pinned to other channels. The parsing and variant tests work on values in memory, while the
 * channel tests change environment variables and a settings file below the fixture's install root.
 * Fetching is tried against a local HTTP server, and pinned components get a lambda in place of
 * the network. Log lines are part of the expected behaviour, so some tests capture standard output
 * and compare it whole.
 */
#include "ostrel/core/global_config.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/packager_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

TEST(Manifest, ReadsLenientlyFromDefaults)
{
    // One bad or unknown field must not cost the whole manifest. Here "extra" has no matching
    // member, "displayName" is null, a boolean is given as a number and a size as a string, and
    // each leaves the rest of its record readable.
    const auto manifest = parseManifest(R"({
        "components": [
            {"name": "Ostrel", "kind": "hub", "displayName": "Ostrel", "channel": "stable"},
            {"name": "Synth", "kind": "plugin", "executableName": "Synth.vst3", "installsWith": "Studio",
             "installsInBackground": 1, "extra": true, "displayName": null,
             "variants": [{"version": "1.0", "sizeBytes": 1048576.9}, {"platform": "linux", "arch": "x64",
                           "sizeBytes": "12", "sha256": "ab"}]}
        ]})");
    ASSERT_EQ(manifest.components.size(), 2u);
    EXPECT_EQ(manifest.components[0].kind, "hub");
    EXPECT_TRUE(manifest.components[0].variants.empty());
    const auto& synth = manifest.components[1];
    EXPECT_EQ(synth.executableName, "Synth.vst3");
    EXPECT_EQ(synth.installsWith, "Studio");
    EXPECT_FALSE(synth.installsInBackground); // a number is not a boolean
    EXPECT_EQ(synth.displayName, "");
    ASSERT_EQ(synth.variants.size(), 2u);
    // The first variant names neither platform nor arch, so the struct's own defaults survive the
    // parse.
    EXPECT_EQ(synth.variants[0].platform, "any");
    EXPECT_EQ(synth.variants[0].arch, "any");
    // A fractional size is cut, not rounded: 1048576.9 becomes 1048576. The quoted "12" below is
    // not a number, so that size stays at its default of 0.
    EXPECT_EQ(synth.variants[0].sizeBytes, 1048576);
    EXPECT_EQ(synth.variants[1].sizeBytes, 0);
    EXPECT_EQ(synth.variants[1].sha256, "ab");
}

TEST(Manifest, EmptyTextsAndBrokenText)
{
    // Valid JSON of the wrong shape, such as an array or a number for "components", counts as an
    // empty catalogue just like blank text. Only text that is not JSON at all raises an error, as
    // the second loop shows.
    for (const char* text : {"{}", "", "  \n", "[]", R"({"components": 5})"})
        EXPECT_TRUE(parseManifest(text).components.empty()) << text;
    for (const char* text : {"not json", "{\"components\": [", "<html>502</html>"})
    {
        try
        {
            parseManifest(text);
            ADD_FAILURE() << "no error for " << text;
        }
        catch (const CatalogError& e)
        {
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test; the parser's own wording after it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Manifest JSON parse failed: ", 0), 0u) << e.what();
        }
    }
}

TEST(Variants, HighestScoreWinsAndTiesKeepTheEarlier)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> variants; // platform, arch
        Target target;
        int chosen; // index, -1 for none
    };
    // For mac x64 the exact pair at index 1 beats the earlier any/any, and of two equal mac/x64
    // entries index 0 stays. On win arm64 an x64 build is accepted when it is alone, but a
    // universal one beats it. Empty strings match like "any", while "Any" matches nothing because
    // case counts.
    const std::vector<Case> cases = {
        {{{"any", "any"}, {"mac", "x64"}}, {"mac", "x64"}, 1},
        {{{"mac", "any"}, {"any", "x64"}}, {"mac", "x64"}, 0},
        {{{"mac", "x64"}, {"mac", "x64"}}, {"mac", "x64"}, 0},
        {{{"win", "x64"}}, {"mac", "x64"}, -1},
        {{}, {"mac", "x64"}, -1},
        {{{"win", "x64"}, {"win", "universal"}}, {"win", "arm64"}, 1},
        {{{"win", "x64"}}, {"win", "arm64"}, 0},
        {{{"linux", "arm64"}, {"", ""}}, {"linux", "x64"}, 1},
        {{{"Any", "any"}}, {"linux", "x64"}, -1},
        {{{"any", "x64"}, {"linux", "any"}, {"linux", "x64"}}, currentTarget(), 2},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        ComponentInfo component;
        for (const auto& [platform, arch] : cases[i].variants)
        {
            ComponentVariant variant;
            variant.platform = platform;
            variant.arch = arch;
            component.variants.push_back(variant);
        }
        const auto* chosen = selectVariant(component, cases[i].target);
        // The subtraction gives an index only because selectVariant returns a pointer into the
        // component's own vector; a copy would break it. Null, meaning no variant fits, becomes
        // -1.
        EXPECT_EQ(chosen ? int(chosen - component.variants.data()) : -1, cases[i].chosen) << "case " << i;
    }
    EXPECT_EQ(currentTarget().platform, "linux");
    EXPECT_EQ(currentTarget().arch, "x64");
}

TEST(Channels, ChannelNames)
{
    // A slash or a single dot is fine inside a name, but a leading slash, two dots in a row,
    // spaces, backslashes, question marks and bytes outside ASCII are refused.
    for (const char* good : {"stable", "beta/2024", "v1.2", "a_b-c", "x"})
        EXPECT_TRUE(isChannelName(good)) << good;
    for (const char* bad : {"", "/stable", "a..b", "..", "a b", "caf\xc3\xa9", "a?b", "a\\b"})
        EXPECT_FALSE(isChannelName(bad)) << bad;
}

class ChannelResolution : public ::testing::Test
{
protected:
    IsolatedHome home;
    fs::path configPath() const { return home.installRoot() / "global-config.json"; }
};

// Each step adds a stronger source and leaves the weaker ones set, so a pass proves precedence and
// not mere presence: baked, then the settings file, then the channel variable, then the manifest
// address.
TEST_F(ChannelResolution, SourcesInOrderOfPrecedence)
{
    EXPECT_EQ(ostrel::globalConfigPath(), configPath());
    auto resolved = resolveChannel("stable");
    EXPECT_EQ(resolved.channel, "stable");
    EXPECT_EQ(resolved.source, ChannelSource::baked);
    EXPECT_TRUE(fs::is_regular_file(configPath())); // created with its defaults by the first read

    ostrel::saveGlobalConfig({"beta"}, configPath());
    resolved = resolveChannel("stable");
    EXPECT_EQ(resolved.channel, "beta");
    EXPECT_EQ(resolved.source, ChannelSource::machine);

    setenv("OSTREL_HUB_CHANNEL", "nightly", 1);
    EXPECT_EQ(resolveChannel("stable").source, ChannelSource::environment);
    // The last 16 characters are exactly the length of "hub/nightly.json", so the host and leading
    // path are not pinned down here.
    EXPECT_EQ(channelManifestUrl("stable").substr(channelManifestUrl("stable").size() - 16),
              "hub/nightly.json");

    setenv("OSTREL_HUB_MANIFEST_URL", "", 1); // empty counts as unset
    EXPECT_EQ(resolveChannel("stable").channel, "nightly");
    setenv("OSTREL_HUB_MANIFEST_URL", "http://127.0.0.1:9/m.json?token=secret", 1);
    EXPECT_EQ(resolveChannel("stable").source, ChannelSource::manifestUrl);
    // Capturing starts only now, so whatever the earlier calls printed stays out of the exact
    // comparison below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(channelManifestUrl("stable"), "http://127.0.0.1:9/m.json?token=secret");
    // The log line never shows the query, where a token may travel.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[channel] http://127.0.0.1:9/m.json (OSTREL_HUB_MANIFEST_URL)\n");
}

TEST_F(ChannelResolution, ChannelsThatAreNotNamesFallBackToTheBakedOne)
{
    // Both stronger sources hold something, yet neither is a valid channel name, so resolution
    // passes over each in turn and ends at the baked channel without raising an error.
    setenv("OSTREL_HUB_CHANNEL", "../../etc/passwd?", 1);
    ostrel::saveGlobalConfig({"a b"}, configPath());
    const auto resolved = resolveChannel("stable");
    EXPECT_EQ(resolved.channel, "stable");
    EXPECT_EQ(resolved.source, ChannelSource::baked);
}

TEST_F(ChannelResolution, SettingsFileReadsLeniently)
{
    struct Case
    {
        const char* text;
        const char* channel;
    };
    const std::vector<Case> cases = {
        {R"({"channel": "beta", "other": 1})", "beta"},
        {R"({"channel": 5})", ""},
        {R"(["beta"])", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        writeFile(configPath(), c.text);
        EXPECT_EQ(ostrel::loadGlobalConfig(configPath()).channel, c.channel) << c.text;
    }
    writeFile(configPath(), R"({"channel": "beta", "other": 1})");
    // Loading and saving again drops the unknown "other" key, since only the channel is carried
    // through. The text is compared byte for byte, including the two-space indent and final
    // newline.
    ostrel::saveGlobalConfig(ostrel::loadGlobalConfig(configPath()), configPath());
    EXPECT_EQ(readFile(configPath()), "{\n  \"channel\": \"beta\"\n}\n");
}

TEST(FetchManifest, StatusesAndBodies)
{
    kesp::Testing::TemporaryFolder dir;
    writeFile(dir.path() / "ok.json", R"({"components": [{"name": "A"}]})");
    writeFile(dir.path() / "empty.json", "");
    writeFile(dir.path() / "broken.json", "{");
    HttpServer server(dir.path());

    EXPECT_EQ(fetchManifest(server.url("ok.json")).components.at(0).name, "A");
    EXPECT_TRUE(fetchManifest(server.url("empty.json")).components.empty());
    // Turns the outcome into text, so that a fetch that wrongly succeeds shows up as "no error" in
    // the failed comparison.
    const auto message = [&](const std::string& url)
    {
        try
        {
            fetchManifest(url);
        }
        catch (const CatalogError& e)
        {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(server.url("missing.json")), "Manifest fetch returned HTTP 404");
    EXPECT_EQ(message(server.url("broken.json")).rfind("Manifest JSON parse failed: ", 0), 0u);
    // Nothing is expected to listen on port 1, so the connection itself fails. That has a
    // different prefix from an HTTP status, which means a server did answer.
    EXPECT_EQ(message("http://127.0.0.1:1/none.json").rfind("Manifest fetch failed: ", 0), 0u);
}

ComponentInfo pinned(const std::string& name, const std::string& kind, const std::string& channel)
{
    ComponentInfo c;
    c.name = name;
    c.kind = kind;
    c.channel = channel;
    return c;
}

TEST(PinnedComponents, TakeVariantsFromTheirChannelFetchedOnce)
{
    Manifest manifest;
    // Plain has no pin and keeps its own variant. Tool is listed on beta and Gone is not. Kit and
    // Old share a channel that cannot be fetched, but only Old is installed.
    manifest.components = {pinned("Plain", "", ""), pinned("Tool", "app", "beta"),
                           pinned("Gone", "app", "beta"), pinned("Kit", "", "dead"),
                           pinned("Old", "app", "dead")};
    ComponentVariant variant;
    variant.version = "2.0";
    manifest.components[0].variants = {variant};

    std::map<std::string, int> fetches;
    InstalledState installed;
    installed.set({"Old", "1.0", "", ""});
    testing::internal::CaptureStdout();
    resolveChannelComponents(manifest, installed,
                             [&](const std::string& channel)
                             {
                                 // Counted before the throw, so failed fetches show up in the
                                 // tally too.
                                 ++fetches[channel];
                                 if (channel == "dead")
                                     throw std::runtime_error("Manifest fetch failed: offline");
                                 Manifest beta;
                                 // The beta entry has no channel of its own, which lets the later
                                 // check tell that only its variants are taken over and the pin to
                                 // "beta" is kept.
                                 beta.components = {pinned("Tool", "app", "")};
                                 ComponentVariant v;
                                 v.version = "3.1";
                                 beta.components[0].variants = {v};
                                 return beta;
                             });
    const auto log = testing::internal::GetCapturedStdout();

    // Comparing the whole map also proves that no fetch was made for Plain's empty channel.
    EXPECT_EQ(fetches, (std::map<std::string, int>{{"beta", 1}, {"dead", 1}}));
    ASSERT_EQ(manifest.components.size(), 4u); // "Old" is installed: left out, untouched
    EXPECT_EQ(manifest.components[0].variants.at(0).version, "2.0");
    EXPECT_EQ(manifest.components[1].variants.at(0).version, "3.1");
    EXPECT_EQ(manifest.components[1].channel, "beta");
    EXPECT_TRUE(manifest.components[2].variants.empty());
    EXPECT_EQ(manifest.components[3].name, "Kit");
    EXPECT_TRUE(manifest.components[3].variants.empty());
    // Only Kit is reported: neither the installed Old nor Gone, whose channel answered without
    // listing it, leaves a line.
    EXPECT_EQ(log, "[channel] Kit unavailable: Manifest fetch failed: offline\n");
}

// Unlike Kit above, a hub that is not installed cannot be passed over, so the failure ends the
// resolution with an error naming the component, its channel and the cause.
TEST(PinnedComponents, UnreachableChannelOfAnUninstalledHubFails)
{
    Manifest manifest;
    manifest.components = {pinned("Ostrel", "hub", "stable")};
    try
    {
        // The return type is spelled out because a body that only throws would be deduced as void
        // and not fit the expected fetch function.
        resolveChannelComponents(manifest, {},
                                 [](const std::string&) -> Manifest { throw std::runtime_error("down"); });
        FAIL();
    }
    catch (const CatalogError& e)
    {
        EXPECT_EQ(std::string(e.what()), "cannot resolve Ostrel from the 'stable' channel: down");
    }
}

} // namespace
} // namespace Ostrel::Packager
