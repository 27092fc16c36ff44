// scripts/demo-push against a hub's marketing side, and the demo application of the catalogue listing what
// was pushed for it: the whole road of a developer's test push, over real channels.
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/packager/unzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

using kesp::Testing::ChildProcess;

// Runs a program to its end and returns its output lines.
std::vector<std::string> linesOf(std::vector<std::string> argv, int& status)
{
    ChildProcess child(std::move(argv));
    std::vector<std::string> lines;
    for (std::string line = child.readLine(60000); !line.empty(); line = child.readLine(60000))
        lines.push_back(line);
    status = child.wait();
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST(DemoPush, APushReachesTheApplicationItIsFor)
{
    const std::string channel = kesp::Testing::uniqueName("demo-push");
    const std::string onChannel = "OSTREL_HUB_MARKETING_CHANNEL=" + channel;
    int status = 0;
    // Nobody serves the channel yet.
    linesOf({"env", onChannel, DEMO_PUSH_SCRIPT, "test-modal-all-apps"}, status);
    EXPECT_EQ(status, 1);

    ChildProcess hub({"env", onChannel, PUSH_HUB_PATH});
    ASSERT_EQ(hub.readLine(60000), "serving");

    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string hubSays; // empty: the hub hears nothing
    };
    const Case cases[] = {
        {{"test-permabanner-one-app", "velnik"}, 0, "pushed test-permabanner-one-app velnik"},
        {{"test-toast-banner-one-app", "zeltra"}, 0, "pushed test-toast-banner-one-app zeltra"},
        {{"test-modal-all-apps"}, 0, "pushed test-modal-all-apps "},
        {{"a-scenario-of-our-own", "velnik"}, 2, ""},
        {{}, 2, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(joined(c.arguments));
        std::vector<std::string> argv = {"env", onChannel, DEMO_PUSH_SCRIPT};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        linesOf(argv, status);
        EXPECT_EQ(status, c.status);
        if (!c.hubSays.empty())
        {
            EXPECT_EQ(hub.readLine(60000), c.hubSays);
        }
    }

    // Velnik as the catalogue ships it sees its own banner and the modal for every app, not Zeltra's toast.
    kesp::Testing::TemporaryFolder folder;
    Ostrel::Packager::unzip(std::string(DEMO_CONTENT_DIR) + "/artifacts/velnik/1.4.0/linux-x64.zip", folder.path());
    const auto lines = linesOf({"env", onChannel, "OSTREL_HUB_GATE_CHANNEL=" + channel + ".gate", "KESP_HEADLESS=1",
                                (folder.path() / "Velnik.app/Contents/Linux/Velnik").string(), "--report"},
                               status);
    EXPECT_EQ(status, 0);
    const std::string report = joined(lines);
    EXPECT_NE(report.find("app: Velnik 1.4.0 (local.ostrel.velnik)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("surface: no hub\n"), std::string::npos) << report;
    EXPECT_NE(report.find("token: no token"), std::string::npos) << report;
    EXPECT_NE(report.find("test-permabanner-one-app-velnik"), std::string::npos) << report;
    EXPECT_NE(report.find("test-modal-all-apps"), std::string::npos) << report;
    EXPECT_EQ(report.find("zeltra"), std::string::npos) << report;
}

} // namespace
