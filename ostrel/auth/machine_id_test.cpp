/*
 * Checks the machine record in two ways: as JSON with nothing filled in, and as filled on the
 * machine running the test, against what the system itself reports.
 */
#include "ostrel/auth/machine_id.h"

#include "kesp/core/files.h"
#include "ostrel/analytics/context.h"

#include "quor/json.h"
#include "quor/json_reflector.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel
{
namespace
{

// The expected text has its keys in alphabetical order, not in the order of the record's fields.
TEST(MachineId, WritesAllNineKeysEvenWhenEmpty)
{
    const auto json = Quor::toJson(MachineIdResponse{});
    ASSERT_TRUE(json.isObject());
    EXPECT_EQ(Quor::Json::stringify(json),
              R"({"computerName":"","description":"","id":"","localHostname":"","macAddress":"",)"
              R"("machineModel":"","osVersion":"","serialNumber":"","uuid":""})");
}

TEST(MachineId, DescribesThisMachineWithoutItsRawId)
{
    const auto response = machineIdResponse();
    EXPECT_EQ(response.id, response.uuid);
    EXPECT_EQ(response.description, response.computerName);
    EXPECT_EQ(response, machineIdResponse());
    EXPECT_EQ(response.id, analytics::anonymousId());

    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(response.localHostname, host);
    // Only the major version is compared: "24.04" gives "24", and the search text leaves its
    // closing quote off so that the rest of the version may follow.
    const auto osRelease = kesp::Files::readFile("/etc/os-release");
    const auto major = response.osVersion.substr(0, response.osVersion.find('.'));
    ASSERT_FALSE(major.empty());
    EXPECT_NE(osRelease.find("VERSION_ID=\"" + major), std::string::npos) << response.osVersion;

    auto machineId = kesp::Files::readFile("/etc/machine-id");
    // The trailing newline has to go, or the comparison below would differ for that reason alone.
    while (!machineId.empty() && machineId.back() == '\n')
        machineId.pop_back();
    if (!machineId.empty())
    {
        // Upper-case 8-4-4-4-12, derived for this application alone.
        ASSERT_EQ(response.id.size(), 36u);
        EXPECT_EQ(response.id[8], '-');
        std::string bare;
        // Brings the id to the form of the file, lower case without dashes, so that a raw id
        // merely reformatted would be caught.
        for (char c : response.id)
            if (c != '-')
                bare += char(std::tolower(c));
        EXPECT_NE(bare, machineId);
    }
}

} // namespace
} // namespace ostrel
