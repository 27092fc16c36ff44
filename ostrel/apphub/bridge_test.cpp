/*
 * Drives the app hub's commands through a Quor bridge, by command name and JSON payload, and
 * compares the JSON text or error that comes back. The fixture binds one hub, living in an
 * isolated home, to a bridge, and its command() helper turns the bridge's callback into a plain
 * value. The tests then look at the same hub directly, through its state, hooks or settings file,
 * to see what a command did behind its reply.
 */
#include "ostrel/analytics/log_testing.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/core/global_config.h"
#include "ostrel/packager/packager_testing.h"
#include "quor/bridge.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::Testing
{
namespace
{

using Json = Quor::Json::Value;

// The page's aggregate as far as the app hub goes, its rows declared as the aggregate declares them, so
// the app hub's member functions meet the real command table and its payload decoding.
struct PageApi
{
    AppHubApi* appHub = nullptr;
};
void reflectApi(Quor::ApiReflector& r, PageApi& page)
{
    // The scope name becomes the prefix of the command names, so getState is reached as
    // "appHub.getState".
    r.pushScope(page.appHub, "appHub");
    r.command<&AppHubApi::getState>();
    r.command<&AppHubApi::installProduct>();
    r.command<&AppHubApi::openProduct>();
    r.command<&AppHubApi::checkForUpdates>();
    r.command<&AppHubApi::refreshCatalog>();
    r.command<&AppHubApi::runInstallerUpdate>();
    r.command<&AppHubApi::getChannel>();
    r.command<&AppHubApi::setChannel>();
    r.popScope();
}

// A failed command still has the result "null", so only `error` tells a refusal from a command
// that simply returns nothing.
struct Reply
{
    std::string result;
    std::optional<std::string> error;
};

class AppHubBridgeTest : public ::testing::Test
{
protected:
    AppHubBridgeTest()
    {
        page.appHub = &hub;
        bridge.bind(page);
    }

    Reply command(const std::string& name, const Json& payload)
    {
        // The callback fills this local by reference, so the tests depend on the bridge answering
        // before dispatchAsync() returns. An answer given later would write to a local that no
        // longer exists.
        Reply reply;
        bridge.dispatchAsync(name, payload,
                             [&](const Json& result, const std::string* error)
                             {
                                 reply.result = Quor::Json::stringify(result, 0);
                                 if (error)
                                     reply.error = *error;
                             });
        return reply;
    }

    static Json parse(const std::string& text) { return Quor::Json::parse(text); }

    // Members are built in this order and destroyed in reverse: the home exists before the hub
    // that takes its paths, and the bridge goes before the page and hub it is bound to.
    Ostrel::Packager::Testing::IsolatedHome home;
    analytics::Testing::LogFile log;
    AppHubApi hub{{home.installRoot(), home.dir.path() / "apps", "", "", ""}};
    PageApi page;
    Quor::Bridge bridge;
};

TEST_F(AppHubBridgeTest, GetStateIgnoresItsPayload)
{
    const auto expected = command("appHub.getState", parse("{}"));
    EXPECT_FALSE(expected.error);
    // The whole text is compared, so a field added to the state or renamed in it fails here.
    EXPECT_EQ(expected.result,
              R"({"hubUpdate":"idle","manualUpdate":{"error":"","headline":"","phase":"idle",)"
              R"("required":false},"operation":{"error":"","errorHint":"","errorKind":"unknown",)"
              R"("phase":"idle","productId":"","retryable":false},"products":[]})");
    for (const char* payload : {"null", R"("state")", "[1]"})
    {
        SCOPED_TRACE(payload);
        const auto reply = command("appHub.getState", parse(payload));
        EXPECT_FALSE(reply.error);
        EXPECT_EQ(reply.result, expected.result);
    }
}

TEST_F(AppHubBridgeTest, AnUnreadableProductRequestIsAnEmptyId)
{
    for (const char* payload : {"null", "{}", R"({"id": 7})"})
    {
        SCOPED_TRACE(payload);
        // The log is shared by the three rounds, so each takes its own starting count and must add
        // exactly one line. An id of the wrong type, 7, ends up as the same empty id as a missing
        // one.
        const size_t lines = log.count("[app-hub] unknown product ''");
        const auto reply = command("appHub.installProduct", parse(payload));
        // The command itself succeeds with null; the failure shows only in the hub's operation
        // state.
        EXPECT_EQ(reply.result, "null");
        EXPECT_FALSE(reply.error);
        const auto operation = hub.getState().operation;
        EXPECT_EQ(operation.productId, "");
        EXPECT_EQ(operation.phase, "failed");
        EXPECT_EQ(operation.error, "This app isn't in the catalog");
        EXPECT_EQ(log.count("[app-hub] unknown product ''"), int(lines) + 1);
    }
}

TEST_F(AppHubBridgeTest, CommandsWithoutAResultAnswerNullAtOnce)
{
    int checks = 0;
    hub.onCheckForUpdates = [&] { ++checks; };
    struct Case
    {
        const char* name;
        // A running total, so the order of the rows matters: the first two commands each ask for a
        // check, giving 1 and 2, and the last two leave it at 2.
        int checks;
    };
    const Case cases[] = {
        {"appHub.checkForUpdates", 1},
        {"appHub.refreshCatalog", 2},
        {"appHub.runInstallerUpdate", 2},
        {"appHub.openProduct", 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto reply = command(c.name, parse(R"({"id": "Nothing"})"));
        EXPECT_EQ(reply.result, "null");
        EXPECT_FALSE(reply.error);
        EXPECT_EQ(checks, c.checks);
    }
    // The hook only counts, so nothing moves the phase on from checking.
    EXPECT_EQ(hub.getState().hubUpdate, HubUpdatePhase::checking);
    EXPECT_EQ(hub.getState().manualUpdate.phase, "idle");
}

TEST_F(AppHubBridgeTest, GetChannelHasExactlyItsThreeKeysAndARefusedSwitchIsAnError)
{
    const auto channel = command("appHub.getChannel", parse(R"("anything")"));
    EXPECT_FALSE(channel.error);
    EXPECT_EQ(channel.result, R"({"channel":"stable","options":["stable","beta"],"source":"baked"})");

    int switched = 0;
    hub.onChannelChanged = [&] { ++switched; };
    for (const char* payload : {R"({"channel": "nightly"})", R"({"channel": 3})", "null"})
    {
        SCOPED_TRACE(payload);
        const auto refused = command("appHub.setChannel", parse(payload));
        EXPECT_EQ(refused.result, "null");
        // Comparing with a std::string compares the text, not the pointers. The number 3 and null
        // both decode to an empty name, which the message then quotes as ''.
        const std::string name = payload == std::string(R"({"channel": "nightly"})") ? "nightly" : "";
        EXPECT_EQ(refused.error, "Channel '" + name + "' is not available to this account.");
    }
    EXPECT_EQ(switched, 0);
    EXPECT_EQ(loadGlobalConfig(globalConfigPath()).channel, "");

    // The unknown key "extra" is ignored. Once stored, the channel's source changes from "baked"
    // to "machine".
    const auto accepted = command("appHub.setChannel", parse(R"({"channel": "beta", "extra": true})"));
    EXPECT_EQ(accepted.result, "null");
    EXPECT_FALSE(accepted.error);
    EXPECT_EQ(switched, 1);
    EXPECT_EQ(command("appHub.getChannel", Json()).result,
              R"({"channel":"beta","options":["stable","beta"],"source":"machine"})");
}

} // namespace
} // namespace ostrel::Testing
