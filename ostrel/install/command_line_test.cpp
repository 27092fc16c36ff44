/*
 * Runs the built helper as a child process and compares what it prints and the status it exits
 * with. Plain options run against an empty prefix, unknown ones are left running to show that they
 * serve, and the prompt modes run a signed copy against a fixture with a scripted dialog. One
 * further test reads the binary's dynamic section to keep heavy libraries out of the daemon.
 */
#include "ostrel/install/command_line.h"

#include "kesp/core/processes.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/elevated_testing.h"
#include "ostrel/install/process_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

TEST(HelperCommandLine, OptionsPrintAndExitWithTheirStatus)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string helper = INSTALL_HELPER_PATH;
    struct Case
    {
        std::vector<std::string> arguments;
        std::string output;
        int exitCode;
    };
    // The usage row stops after the name, which makes argc 4, one short. "Applications" fails
    // because root names are compared with their case. The last row parses well and gets as far as
    // the client's check for the daemon's file.
    const Case cases[] = {
        {{"--version"}, "local.ostrel.installhelper\n", 0},
        {{"--install", "applications", "Echo.app"},
         "usage: " + helper + " <applications|vst3|audioUnits|clap> <name> <payload path>\n", 2},
        {{"--install", "Applications", "Echo.app", "/tmp/Echo.app"}, "unknown root 'Applications'\n", 2},
        {{"--install", "applications", "Echo.app", "/tmp/Echo.app"},
         R"({"error":"the Ostrel install helper is not installed","failure":"helperUnavailable","ok":false})"
         "\n",
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.output);
        kesp::Processes::ProcessOptions options;
        options.executable = helper;
        options.arguments = c.arguments;
        // An empty folder as prefix hides a helper that may be installed on the machine running
        // the test.
        options.environment = {{"OSTREL_SYSTEM_PREFIX", folder.path().string()}};
        const auto result = kesp::Processes::runAndCapture(options);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exitCode, c.exitCode);
    }
}

// "--Version" differs from a real option only in case, so this also pins down that options are
// matched exactly.
TEST(HelperCommandLine, AnythingElseServes)
{
    kesp::Testing::TemporaryFolder folder;
    for (const char* argument : {"--Version", "-v"})
    {
        SCOPED_TRACE(argument);
        // Each argument gets its own socket, so the file left by the first killed daemon cannot
        // satisfy the wait for the second.
        const auto socket = folder.path() / (std::string(argument) + ".sock");
        kesp::Processes::ProcessOptions options;
        options.executable = INSTALL_HELPER_PATH;
        options.arguments = {argument};
        options.environment = {{"OSTREL_INSTALLHELPER_SOCKET", socket.string()}};
        options.captureOutput = false;
        kesp::Processes::Process daemon(options);
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(socket); }));
        // Connecting to a Unix socket on Linux takes write permission, so 0666 lets every user's
        // hub reach the daemon. The mask drops the set-id and sticky bits from the comparison.
        EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms(0666));
        // The socket alone would not prove that it serves; the process must also still be running
        // a moment later.
        EXPECT_FALSE(daemon.waitForExit(std::chrono::milliseconds(100)));
        // The serving loop does not end by itself, and SIGKILL cannot be caught or ignored.
        daemon.kill(SIGKILL);
    }
}

TEST(HelperCommandLine, TheDaemonCarriesNoToolkitHttpOrArchiveLibrary)
{
    // "-d" lists the libraries the binary itself names, not those that they load in turn, so the
    // test covers direct dependencies only.
    const auto result = runTool("/usr/bin/readelf", {"-d", INSTALL_HELPER_PATH});
    ASSERT_TRUE(result.ok);
    // Finding a library that must be there shows that the listing is real; on empty output the
    // absence checks below would pass without meaning anything.
    EXPECT_NE(result.output.find("libsodium"), std::string::npos);
    for (const char* library : {"libgtk", "libgdk", "libcurl", "libzip"})
        EXPECT_EQ(result.output.find(library), std::string::npos) << library;
}

class HelperPromptModes : public Testing::ElevatedFixture
{
};

TEST_F(HelperPromptModes, RepairAndInstallPromptPrintTheirOutcome)
{
    using Testing::Dialog;
    // The rows run this signed copy, so the usage text, which prints argv[0], has to name the
    // copy's path.
    const auto helper = signedCopy(INSTALL_HELPER_PATH, "local.ostrel.installhelper");
    const auto payload = signedBundle(stage() / "Echo.clap", team);
    // Nothing can be created beneath an ordinary file, not even by root, so as XDG_RUNTIME_DIR it
    // stands for an unusable folder whoever runs the test.
    write(dir() / "a-file", "");
    const std::string installed = R"({"error":"","failure":"none","ok":true})" "\n";
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        Dialog dialog;
        bool bundled;
        std::string temporary;
        std::string output;
        int exitCode;
    };
    // Order matters twice: "repair again" needs the helper that the row before it installed, and
    // "install" comes last so that its bundle is still there for the check after the loop.
    const Case cases[] = {
        {"repair", {"--repair"}, Dialog::accept, true, "", "before: missing\ninstalled\n", 0},
        {"repair again", {"--repair"}, Dialog::accept, true, "", "before: ready\ninstalled\n", 0},
        {"repair declined", {"--repair"}, Dialog::decline, true, "", "before: missing\ndeclined\n", 2},
        {"no copy", {"--repair"}, Dialog::accept, false, "",
         "before: missing\nfailed: Ostrel's install helper is missing from the app bundle — reinstall Ostrel.\n", 1},
        // The script is held in memory, so a temporary folder that cannot be written is no obstacle.
        {"no temporary folder", {"--repair"}, Dialog::accept, true, (dir() / "a-file").string(),
         "before: missing\ninstalled\n", 0},
        {"install declined", {"--install-prompt", "clap", "Echo.clap", payload.string()}, Dialog::decline, false,
         "", R"({"error":"the password prompt was closed","failure":"declined","ok":false})" "\n", 2},
        {"install refused", {"--install-prompt", "clap", "..", payload.string()}, Dialog::accept, false, "",
         R"({"error":"invalid install name","failure":"rejected","ok":false})" "\n", 1},
        {"install usage", {"--install-prompt", "clap", "Echo.clap"}, Dialog::accept, false, "",
         "usage: " + helper.string() + " <applications|vst3|audioUnits|clap> <name> <payload path>\n", 2},
        {"install", {"--install-prompt", "clap", "Echo.clap", payload.string()}, Dialog::accept, false, "",
         installed, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clearing the prefix makes the other repairs start from "missing"; the one exception
        // keeps it to see "ready".
        if (c.name != std::string("repair again"))
            fs::remove_all(prefix());
        if (c.bundled)
            bundleTheHelper();
        setDialog(c.dialog);
        kesp::Processes::ProcessOptions options;
        options.executable = helper.string();
        options.arguments = c.arguments;
        if (!c.temporary.empty())
            options.environment = {{"XDG_RUNTIME_DIR", c.temporary}};
        const auto result = kesp::Processes::runAndCapture(options);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // The helper writes caught exceptions to standard error and exits with 1, so an empty
        // stream shows that the rows expecting 1 got it from a reported result.
        EXPECT_EQ(result.errorOutput, "");
    }
    // Looks at the installed file itself, since the printed JSON only says that the install went
    // well.
    EXPECT_EQ(read(prefix() / "usr/local/lib/clap/Echo.clap/Contents/version"), "v1");
}

} // namespace
} // namespace ostrel::install
