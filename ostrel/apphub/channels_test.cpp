/*
 * Checks which channel the hub follows, which ones it offers and when it agrees to switch, calling
 * the hub directly. The tests set up the sources a channel can come from, which are the embedded
 * manifest, two environment variables and the settings file, and compare the hub's answers. The
 * switching tests also watch the settings text, the log, the recorded events and the
 * onChannelChanged hook, so that a refusal is seen to leave no trace and a switch to reach all
 * four.
 */
#include "kesp/resources/resources.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/core/global_config.h"
#include "ostrel/packager/packager_testing.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Testing
{
namespace
{

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The hub's embedded manifest for the test's lifetime: an Ostrel hub entry pinned to `channel`, or none.
class BakedPin
{
public:
    // An empty `channel` still makes a hub entry, only one that names no channel; the "nothing
    // set" row expects "stable" from it.
    explicit BakedPin(const std::string& channel)
        : text(R"({"components": [{"name": "Ostrel", "kind": "hub", "channel": ")" + channel + R"("}]})")
    {
        // The entry is given a pointer into `text`, which is a member so that the bytes last as
        // long as the pin.
        res_embed::registerEntries({{text.data(), text.size(), "manifest.json", "OstrelManifest"}});
    }
    // Registers the same name and group with size 0. bakedHubPin() takes empty bytes for no
    // manifest and falls back to its defaults.
    ~BakedPin() { res_embed::registerEntries({{text.data(), 0, "manifest.json", "OstrelManifest"}}); }
    // A copy's destructor would blank the entry while the first pin is still in use.
    BakedPin(const BakedPin&) = delete;
    BakedPin& operator=(const BakedPin&) = delete;

private:
    std::string text;
};

// No value removes the variable, while "" sets it to an empty text; the "empty variables are
// unset" row needs that difference. The 1 lets a row replace the value an earlier row left.
void setOrUnset(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

class ChannelTest : public ::testing::Test
{
protected:
    std::string configText() const
    {
        return fs::exists(globalConfigPath()) ? Ostrel::Packager::Testing::readFile(globalConfigPath())
                                              : "<missing>";
    }
    // "kind: text" of the refusal, or "accepted".
    std::string attempt(const std::string& channel)
    {
        // The prefix records which exception type was thrown, so the cases check the type along
        // with the text. An exception of another type escapes and fails the test.
        try
        {
            hub.setChannel({channel});
            return "accepted";
        }
        catch (const std::invalid_argument& error)
        {
            return std::string("invalid_argument: ") + error.what();
        }
        catch (const std::runtime_error& error)
        {
            return std::string("runtime_error: ") + error.what();
        }
    }
    void store(const std::string& channel) const
    {
        fs::create_directories(globalConfigPath().parent_path());
        // ASSERT_TRUE returns from this helper only; after a failed save the calling test is
        // marked failed but runs on.
        ASSERT_TRUE(saveGlobalConfig({channel}, globalConfigPath()));
    }

    Ostrel::Packager::Testing::IsolatedHome home;
    analytics::Testing::EventRecorder recorder;
    analytics::Testing::LogFile log;
    AppHubApi hub{{home.installRoot(), home.dir.path() / "apps", "", "", ""}};
};

TEST_F(ChannelTest, OptionsAreTheAccountsValidChannelsOrTheDefaultsThenTheCurrentOne)
{
    struct Case
    {
        const char* name;
        // No value means the account's channels are unknown, which differs from a known but empty
        // list; both lead to the defaults.
        std::optional<Strings> available;
        std::string current;
        Strings expected;
    };
    // In "only invalid names" all three names are dropped, the empty rest gives way to stable and
    // beta, and the current "nightly" is added at the end. In "current already listed" nothing is
    // added. A URL is not a valid channel name, so it is not added even though it is current.
    const Case cases[] = {
        {"unknown account", std::nullopt, "stable", {"stable", "beta"}},
        {"account list first", Strings{"beta", "team-x"}, "stable", {"beta", "team-x", "stable"}},
        {"current already listed", Strings{"beta", "stable"}, "stable", {"beta", "stable"}},
        {"only invalid names", Strings{"a..b", "/root", ""}, "nightly", {"stable", "beta", "nightly"}},
        {"duplicates stay", Strings{"beta", "beta"}, "beta", {"beta", "beta"}},
        {"an empty list", Strings{}, "beta", {"stable", "beta"}},
        {"a manifest URL is no option", std::nullopt, "http://127.0.0.1:9/hub.json", {"stable", "beta"}},
        {"case matters", Strings{"Beta"}, "beta", {"Beta", "beta"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rows share one hub, so each call must fully replace the list set by the row before.
        hub.setAvailableChannels(c.available);
        EXPECT_EQ(hub.channelOptions(c.current), c.expected);
    }
}

TEST_F(ChannelTest, TheEffectiveChannelComesFromTheFirstSourceThatGivesOne)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> manifestUrl;
        std::optional<std::string> channelVariable;
        std::string stored;
        std::string baked;
        std::string expected;
    };
    // The order is manifest URL, channel variable, settings file, then baked channel. The last row
    // sets the first three at once and the URL wins. In the "settings file" row "nightly" is
    // missing from the options, because only the channel in effect is added to them, not the baked
    // one it overrides.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, "", "",
         R"({"channel":"stable","options":["stable","beta"],"source":"baked"})"},
        {"baked channel", std::nullopt, std::nullopt, "", "nightly",
         R"({"channel":"nightly","options":["stable","beta","nightly"],"source":"baked"})"},
        {"settings file", std::nullopt, std::nullopt, "beta", "nightly",
         R"({"channel":"beta","options":["stable","beta"],"source":"machine"})"},
        {"channel variable", std::nullopt, "team-qa", "beta", "",
         R"({"channel":"team-qa","options":["stable","beta","team-qa"],"source":"environment"})"},
        {"empty variables are unset", "", "", "beta", "",
         R"({"channel":"beta","options":["stable","beta"],"source":"machine"})"},
        {"manifest URL", "http://127.0.0.1:9/hub.json", "team-qa", "beta", "",
         R"({"channel":"http://127.0.0.1:9/hub.json","options":["stable","beta"],"source":"manifestUrl"})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Lives for one round, so each row's pin is withdrawn before the next is registered.
        const BakedPin pin(c.baked);
        setOrUnset("OSTREL_HUB_MANIFEST_URL", c.manifestUrl);
        setOrUnset("OSTREL_HUB_CHANNEL", c.channelVariable);
        // A stored "" counts as no choice, which lets the first two rows fall through to the baked
        // channel.
        store(c.stored);
        EXPECT_EQ(Quor::toJsonText(hub.getChannel()), c.expected);
    }
}

TEST_F(ChannelTest, AMissingSettingsFileIsCreatedAndTheBakedChannelReported)
{
    // The hub is already built here, so its constructor has not made the file; the getChannel()
    // call below does. It writes an empty channel, so the default is not mistaken for a stored
    // choice later.
    ASSERT_FALSE(fs::exists(globalConfigPath()));
    const auto channel = hub.getChannel();
    EXPECT_EQ(channel.channel, "stable");
    EXPECT_EQ(channel.source, Ostrel::Packager::ChannelSource::baked);
    EXPECT_EQ(configText(), "{\n  \"channel\": \"\"\n}\n");
}

TEST_F(ChannelTest, RefusalsComeInOrderAndTouchNothing)
{
    const std::string unavailable = " is not available to this account.";
    const std::string fixed =
        "runtime_error: The channel is set by OSTREL_HUB_CHANNEL or OSTREL_HUB_MANIFEST_URL "
        "for this process. Unset it to choose one here.";
    const std::string updating = "runtime_error: Ostrel is updating. Switch channels once it restarts.";
    struct Case
    {
        const char* name;
        std::optional<std::string> channelVariable;
        std::optional<std::string> manifestUrl;
        HubUpdatePhase phase;
        std::string requested;
        std::string refusal;
    };
    // The checks run in the order unavailable, fixed by the environment, hub updating. The
    // "unavailable before fixed" row meets all three obstacles and gets the first refusal.
    // "team-qa" passes the first check because the variable puts it among the options, and is then
    // refused as fixed. The last row asks for "stable", already in effect, and is still refused,
    // so the update check comes before the shortcut for an unchanged channel.
    const Case cases[] = {
        {"not offered", std::nullopt, std::nullopt, HubUpdatePhase::idle, "nightly",
         "invalid_argument: Channel 'nightly'" + unavailable},
        {"not a channel name", std::nullopt, std::nullopt, HubUpdatePhase::idle, "../beta",
         "invalid_argument: Channel '../beta'" + unavailable},
        {"empty", std::nullopt, std::nullopt, HubUpdatePhase::idle, "",
         "invalid_argument: Channel ''" + unavailable},
        {"unavailable before fixed", "team-qa", std::nullopt, HubUpdatePhase::downloading, "nightly",
         "invalid_argument: Channel 'nightly'" + unavailable},
        {"fixed by the channel variable", "team-qa", std::nullopt, HubUpdatePhase::idle, "beta", fixed},
        {"the variable's own channel", "team-qa", std::nullopt, HubUpdatePhase::idle, "team-qa", fixed},
        {"fixed by the manifest URL", std::nullopt, "http://127.0.0.1:9/hub.json", HubUpdatePhase::restarting,
         "beta", fixed},
        {"hub downloading", std::nullopt, std::nullopt, HubUpdatePhase::downloading, "beta", updating},
        {"hub restarting", std::nullopt, std::nullopt, HubUpdatePhase::restarting, "stable", updating},
    };
    int hooked = 0;
    hub.onChannelChanged = [&] { ++hooked; };
    // Gives the text comparison after the loop a known starting point.
    store("");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        setOrUnset("OSTREL_HUB_CHANNEL", c.channelVariable);
        setOrUnset("OSTREL_HUB_MANIFEST_URL", c.manifestUrl);
        hub.setHubUpdatePhase(c.phase);
        EXPECT_EQ(attempt(c.requested), c.refusal);
    }
    EXPECT_EQ(configText(), "{\n  \"channel\": \"\"\n}\n");
    EXPECT_EQ(hooked, 0);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(log.contains("[app-hub] channel"));
}

TEST_F(ChannelTest, ASwitchIsStoredLoggedSentAndRestartsTheHub)
{
    std::vector<std::string> storedWhenHooked;
    // The restart must find the new channel in place.
    hub.onChannelChanged = [&] { storedWhenHooked.push_back(loadGlobalConfig(globalConfigPath()).channel); };
    // Keys the settings file does not know are not kept.
    Ostrel::Packager::Testing::writeFile(globalConfigPath(), R"({"channel": "", "theme": "dark"})");
    hub.setChannel({"beta"});
    EXPECT_EQ(configText(), "{\n  \"channel\": \"beta\"\n}\n");
    EXPECT_EQ(log.count("[app-hub] channel stable -> beta"), 1);
    EXPECT_EQ(storedWhenHooked, Strings{"beta"});

    // An update that is only being looked for, or that failed, does not hold a switch back.
    hub.setHubUpdatePhase(HubUpdatePhase::checking);
    hub.setChannel({"stable"});
    hub.setHubUpdatePhase(HubUpdatePhase::failed);
    hub.setChannel({"beta"});
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(storedWhenHooked, (Strings{"beta", "stable", "beta"}));

    // The channel in effect: nothing is written, logged, sent or called.
    const auto before = fs::last_write_time(globalConfigPath());
    hub.setChannel({"beta"});
    EXPECT_EQ(fs::last_write_time(globalConfigPath()), before);
    EXPECT_EQ(storedWhenHooked.size(), 3u);
    // The shorter prefix matches every switch line: three real switches, and none for the repeated
    // "beta".
    EXPECT_EQ(log.count("[app-hub] channel "), 3);
    std::vector<std::string> sent;
    for (const auto& event : recorder.events())
        sent.push_back(event.name + " " + Quor::Json::stringify(event.properties, 0));
    EXPECT_EQ(sent, (Strings{R"(hub_channel_changed {"from_channel":"stable","to_channel":"beta"})",
                             R"(hub_channel_changed {"from_channel":"beta","to_channel":"stable"})",
                             R"(hub_channel_changed {"from_channel":"stable","to_channel":"beta"})"}));
}

TEST_F(ChannelTest, AFailedWriteRefusesTheSwitchBeforeAnythingElse)
{
    // A folder where the file should be: the atomic rename fails for root as well.
    fs::create_directories(globalConfigPath());
    int hooked = 0;
    hub.onChannelChanged = [&] { ++hooked; };
    // "beta" passes all the earlier checks, so only the save can fail. The hook, event and log
    // line must therefore come after a successful save.
    EXPECT_EQ(attempt("beta"), "runtime_error: The channel could not be saved.");
    EXPECT_TRUE(fs::is_directory(globalConfigPath()));
    EXPECT_EQ(hooked, 0);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(log.contains("[app-hub] channel"));
}

} // namespace
} // namespace ostrel::Testing
