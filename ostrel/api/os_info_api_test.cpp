/*
 * Checks the machine and version commands through a bound hub, holding their answers against a
 * second source. Shell commands run by oracle give the expected identity, the log file shows that
 * the placeholder commands ran, and currentVersionInfo supplies most of the version record. The
 * identity test therefore depends on the tools and files of the machine it runs on.
 */
#include "ostrel/api/os_info_api.h"
#include "ostrel/api/hub_api_testing.h"

#include "kesp/core/strings.h"
#include "kesp/testing/child_process.h"
#include "ostrel/analytics/log_testing.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel
{
namespace
{

// The first line a shell command prints, as the system's own tools see the machine.
std::string oracle(const std::string& command)
{
    // Error output is discarded, so a complaint about a file that may not be read does not mix
    // with the line being compared.
    kesp::Testing::ChildProcess shell({"sh", "-c", command}, kesp::Testing::ChildProcess::Output::piped,
                                      kesp::Testing::ChildProcess::Output::discarded);
    auto line = shell.readLine();
    shell.wait();
    return kesp::Strings::trim(line);
}

TEST(OperatingSystemInfoApi, MachineIdentityAgreesWithTheSystemsTools)
{
    Testing::BoundHub bound;
    const auto reply = bound.call("os.getMachineId");
    ASSERT_EQ(reply.error, std::nullopt);
    const auto object = Quor::Json::parse(reply.result).asObject();
    const auto value = [&](const char* key) { return object.at(key).asString(); };

    Quor::TypeTree::TypeNode tree;
    // The declared field order is taken from the type description, because JSON text lists its
    // keys sorted.
    Quor::Detail::makeTypeInfo<MachineIdResponse>().build(tree);
    std::vector<std::string> keys;
    for (const auto& field : tree.fields)
        keys.push_back(field.name);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "description", "uuid", "serialNumber", "macAddress", "osVersion",
                                              "computerName", "machineModel", "localHostname"}));
    EXPECT_EQ(object.size(), 9u);

    // The machine id itself never leaves the machine: the uuid is derived from it for this application.
    const auto uuid = oracle("systemd-id128 machine-id --uuid --app-specific=f9f9028ae3d04bf9812872398007011d");
    // Stops here if the tool gave no usable id. The 36 characters are 32 hex digits and 4 hyphens.
    ASSERT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f-]{36}"))) << uuid;
    EXPECT_EQ(kesp::Strings::toLowerCase(value("uuid")), uuid);
    EXPECT_EQ(value("id"), value("uuid"));
    EXPECT_EQ(value("description"), value("computerName"));

    const auto hostname = oracle("hostname");
    EXPECT_EQ(value("localHostname"), hostname);
    const auto pretty = oracle(". /etc/machine-info 2>/dev/null; echo \"$PRETTY_HOSTNAME\"");
    // A pretty host name wins; without one the computer name is the plain host name.
    EXPECT_EQ(value("computerName"), pretty.empty() ? hostname : pretty);
    EXPECT_EQ(value("macAddress"),
              oracle("ip -o link | grep -v link/loopback | grep -o 'link/ether [0-9a-f:]*' | head -n 1 | cut -d' ' -f2"));
    auto versionId = oracle(". /etc/os-release; echo \"$VERSION_ID\"");
    // A version without a dot gets a minor part: "12" is expected as "12.0", while "22.04" stays
    // as it is.
    if (versionId.find('.') == std::string::npos)
        versionId += ".0";
    EXPECT_EQ(value("osVersion"), versionId);
    EXPECT_EQ(value("serialNumber"), oracle("cat /sys/class/dmi/id/product_serial"));
    EXPECT_EQ(value("machineModel"), oracle("cat /sys/class/dmi/id/product_name"));
}

TEST(OperatingSystemInfoApi, LowPowerCommandsArePlaceholdersThatLogEachCall)
{
    Testing::BoundHub bound;
    analytics::Testing::LogFile log;
    const std::string stub = " is stubbed in ostrel_app_shell and is returning temporary placeholder data.";
    for (int call = 1; call <= 2; ++call)
    {
        EXPECT_EQ(bound.call("os.lowPowerModeIsOn", R"({"value": true})").result, R"({"value":false})");
        EXPECT_EQ(bound.call("os.lowPowerModeOpenSettings").result, "null");
        // The count must equal the round's number, so a line logged just once overall, or twice
        // per call, fails by the second round.
        EXPECT_EQ(log.count("[FAKE NATIVE RPC] macLowPowerModeIsOn" + stub), call);
        EXPECT_EQ(log.count("[FAKE NATIVE RPC] macLowPowerModeOpenSettings" + stub), call);
    }
}

TEST(VersionApi, AnswersTheProcesssVersionRecord)
{
    Testing::BoundHub bound;
    const auto first = bound.call("version.getVersionInfo", "null").result;
    // The payload names another build, yet the answer must be the same: the command ignores what
    // it is sent.
    EXPECT_EQ(bound.call("version.getVersionInfo", R"({"build": "other"})").result, first);
    const auto object = Quor::Json::parse(first).asObject();
    EXPECT_EQ(object.at("build").asString(), "9d41a7c20e58");
    EXPECT_EQ(object.at("appName").asString(), currentVersionInfo().appName);
    EXPECT_EQ(object.at("version").asString(), currentVersionInfo().version);
    EXPECT_EQ(object.size(), 3u);
}

} // namespace
} // namespace ostrel
