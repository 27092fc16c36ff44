// demo/run.sh as `make run` starts it, on a free port with its state in a temporary folder and a stand-in
// hub that reports what it was given: the environment comes up, and the hub's exit or Ctrl+C stops every
// process the run started, keeping the demo state unless DEMO_RESET=1.
#include "kesp/core/files.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::vector<int> readPids(const fs::path& file)
{
    std::vector<int> pids;
    std::ifstream in(file);
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Whether a process of the run is still there (a zombie counts as gone: it runs nothing).
bool running(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// Processes whose process group is one the run started: what stopping must leave empty.
std::vector<int> membersOf(const std::vector<int>& groups)
{
    std::vector<int> members;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto end = text.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream rest(text.substr(end + 2));
        char state = 0;
        int parent = 0, group = 0;
        rest >> state >> parent >> group;
        if (state != 'Z' && std::find(groups.begin(), groups.end(), group) != groups.end())
            members.push_back(std::stoi(name));
    }
    return members;
}

class DemoRun : public ::testing::Test
{
protected:
    // A hub that records the addresses it was given and what the run started, checks that the stage answers,
    // then waits `hubSeconds` before it exits.
    kesp::Testing::ChildProcess start(int hubSeconds, const std::string& reset = "0", bool emulator = true)
    {
        const auto hub = folder.path() / "hub.sh";
        kesp::Files::writeFile(
            hub, "#!/bin/sh\n"
                 "run=$(dirname \"$OSTREL_INSTALLHELPER_SOCKET\")\n"
                 "cp \"$run/pids\" '" + (folder.path() / "pids").string() + "'\n"
                 "curl -s -o /dev/null -w '%{http_code}' \"${OSTREL_MANIFESTS_BASE_URL}hub/stable.json\" > '" +
                     (folder.path() / "status").string() + "'\n"
                 "env > '" + (folder.path() / "env").string() + "'\n"
                 "echo \"hub ready in group $(ps -o pgid= -p $$ | tr -d ' ')\"\n"
                 "sleep " + std::to_string(hubSeconds) + "\n");
        fs::permissions(hub, fs::perms::owner_all);
        const int port = kesp::HTTP::Testing::findFreePort();
        base = "http://127.0.0.1:" + std::to_string(port);
        // setsid: Ctrl+C reaches the terminal's foreground group, here the run and the hub alone. A process
        // started in the background inherits an ignored SIGINT, which no shell can take back; a terminal's
        // programs have the default, so the run gets that.
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "OSTREL_DEMO_PORT=" + std::to_string(port),
                                         "DEMO_DIR=" + (folder.path() / "demo").string(), "DEMO_HUB=" + hub.string(),
                                         "DEMO_RESET=" + reset};
        // The emulator takes long to start; one test with it is enough.
        if (!emulator)
            argv.push_back("DEMO_EMULATOR_DIR=" + (folder.path() / "no-emulator").string());
        argv.insert(argv.end(), {"python3", "-c",
                                 "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                                 "os.execvp(sys.argv[1], sys.argv[1:])",
                                 "setsid", std::string(DEMO_SOURCE_DIR) + "/run.sh", KESP_BINARY_DIR});
        return kesp::Testing::ChildProcess(std::move(argv));
    }

    static std::string waitForLine(kesp::Testing::ChildProcess& run, const std::string& wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto line = run.readLine(240000);
            if (line.empty())
                break;
            seen += line + "\n";
            if (line.find(wanted) != std::string::npos)
                return seen;
        }
        ADD_FAILURE() << "no \"" << wanted << "\" in:\n" << seen;
        return seen;
    }

    void expectEverythingStopped()
    {
        const auto pids = readPids(folder.path() / "pids");
        EXPECT_GE(pids.size(), 2u); // at least the server and the helper daemon
        for (const int pid : pids)
            EXPECT_FALSE(running(pid)) << pid;
        EXPECT_EQ(membersOf(pids), std::vector<int>{});
        EXPECT_NE(kesp::HTTP::Testing::runCommand("curl -s -o /dev/null " + base + "/").exitCode, 0);
    }

    kesp::Testing::TemporaryFolder folder;
    std::string base;
};

TEST_F(DemoRun, TheHubsExitStopsEverythingTheRunStarted)
{
    auto run = start(0);
    const auto output = waitForLine(run, "stopped; logs are in");
    EXPECT_EQ(run.wait(), 0) << output;
    EXPECT_EQ(kesp::Files::readFile(folder.path() / "status"), "200");
    const auto environment = kesp::Files::readFile(folder.path() / "env");
    for (const std::string& expected :
         {"OSTREL_MANIFESTS_BASE_URL=" + base + "/manifests/", "OSTREL_ARTIFACTS_BASE_URL=" + base + "/artifacts",
          "OSTREL_INSTALLER_INDEX_BASE_URL=" + base + "/installer/",
          "OSTREL_ANALYTICS_DATA_PLANE_URL=" + base + "/collector", "OSTREL_API=" + base,
          "HOME=" + (folder.path() / "demo/home").string(), std::string("DISPLAY=:")})
        EXPECT_NE(environment.find(expected), std::string::npos) << expected;
    EXPECT_NE(output.find("screenshot: DISPLAY="), std::string::npos) << output;
    expectEverythingStopped();
}

TEST_F(DemoRun, CtrlCStopsEverythingAndTheStateSurvivesUnlessReset)
{
    const auto users = folder.path() / "demo/state/users.json";
    for (const char* reset : {"0", "1"})
    {
        SCOPED_TRACE(std::string("DEMO_RESET=") + reset);
        fs::create_directories(users.parent_path());
        kesp::Files::writeFile(users, R"({"uid-kept": {"handle": "kept", "email": ""}})");
        auto run = start(120, reset, false);
        // The terminal's Ctrl+C: SIGINT to the foreground group, the run and the hub.
        const auto seen = waitForLine(run, "hub ready in group ");
        const auto at = seen.rfind("hub ready in group ");
        ASSERT_NE(at, std::string::npos);
        const int group = std::atoi(seen.c_str() + at + std::strlen("hub ready in group "));
        ASSERT_GT(group, 1);
        ::kill(-group, SIGINT);
        waitForLine(run, "stopped; logs are in");
        EXPECT_NE(run.wait(), 0);
        expectEverythingStopped();
        EXPECT_EQ(fs::exists(users), std::string(reset) == "0");
    }
}

} // namespace
