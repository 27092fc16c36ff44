// demo/run.sh as `make run` starts it, on a free port with its state in a temporary folder and a stand-in
// hub that reports what it was given: the environment comes up, and the hub's exit or Ctrl+C stops every
// process the run started, keeping the demo state unless DEMO_RESET=1.
#include "kesp/core/files.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Processes whose process group is one the run started: what stopping must leave empty.
std::vector<int> membersOf(const std::vector<int>& groups)
{
    std::vector<int> members;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream rest(kesp::Testing::processRecord(std::stoi(name)));
        char state = 0;
        int parent = 0, group = 0;
        rest >> state >> parent >> group;
        if (state != 'Z' && std::find(groups.begin(), groups.end(), group) != groups.end())
            members.push_back(std::stoi(name));
    }
    return members;
}

// Whether a `sleep` has started in the process group, within a generous budget.
bool sleepRunsIn(int group)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline)
    {
        for (const int pid : membersOf({group}))
        {
            // A member may end between the listing and the read; it then reads as nothing.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool portIsFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A free port whose next three are free too: the identity-provider emulator takes them, and ends when one is
// taken.
int findFreePortRun()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const int port = kesp::HTTP::Testing::findFreePort();
        if (port < 65530 && portIsFree(port + 1) && portIsFree(port + 2) && portIsFree(port + 3))
            return port;
    }
    return kesp::HTTP::Testing::findFreePort();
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
        std::vector<std::string> settings = {"DEMO_HUB=" + hub.string(), "DEMO_RESET=" + reset};
        // The emulator takes long to start; one test with it is enough.
        if (!emulator)
            settings.push_back("DEMO_EMULATOR_DIR=" + (folder.path() / "no-emulator").string());
        return launch(settings);
    }

    // demo/run.sh on a free port with its state in the test's folder and `settings` (NAME=value) added to
    // its environment, led by `wrapper` when given; `prepare` runs once the port is chosen. Its process group
    // is the returned process's id.
    kesp::Testing::ChildProcess launch(const std::vector<std::string>& settings,
                                       const std::vector<std::string>& wrapper = {},
                                       const std::function<void()>& prepare = [] {})
    {
        port = findFreePortRun();
        base = "http://127.0.0.1:" + std::to_string(port);
        prepare();
        // setsid: Ctrl+C reaches the terminal's foreground group, here the run and the hub alone. A process
        // started in the background inherits an ignored SIGINT, which no shell can take back; a terminal's
        // programs have the default, so the run gets that.
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "OSTREL_DEMO_PORT=" + std::to_string(port),
                                         "DEMO_DIR=" + (folder.path() / "demo").string()};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.insert(argv.end(), {"python3", "-c",
                                 "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                                 "os.execvp(sys.argv[1], sys.argv[1:])",
                                 "setsid"});
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.insert(argv.end(), {std::string(DEMO_SOURCE_DIR) + "/run.sh", KESP_BINARY_DIR});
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
            EXPECT_FALSE(kesp::Testing::processRuns(pid)) << pid;
        EXPECT_EQ(membersOf(pids), std::vector<int>{});
        EXPECT_NE(kesp::HTTP::Testing::runCommand("curl -s -o /dev/null " + base + "/").exitCode, 0);
    }

    kesp::Testing::TemporaryFolder folder;
    int port = 0;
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
        // The hub's shell holds a Ctrl+C that comes while it starts its sleep, and the sleep never sees it:
        // the press would be lost until the sleep ends. A terminal's user presses once the hub runs.
        ASSERT_TRUE(sleepRunsIn(group));
        ::kill(-group, SIGINT);
        waitForLine(run, "stopped; logs are in");
        EXPECT_NE(run.wait(), 0);
        expectEverythingStopped();
        EXPECT_EQ(fs::exists(users), std::string(reset) == "0");
    }
}

// A second run keeps the user signed in: the identity-provider emulator's accounts, and with them the kept
// session's refresh token, survive the run unless DEMO_RESET=1 clears them.
TEST_F(DemoRun, TheEmulatorsAccountsSurviveARunUnlessReset)
{
    const auto token = folder.path() / "refresh-token";
    const auto status = folder.path() / "refresh-status";
    const auto hub = folder.path() / "hub.sh";
    kesp::Files::writeFile(
        hub, "#!/bin/sh\napi=\"http://$FIREBASE_AUTH_EMULATOR_HOST\"\nkey=\"$OSTREL_FIREBASE_API_KEY\"\n"
             "if [ ! -s '" + token.string() + "' ]; then\n"
             "  curl -sf -X POST \"$api/identitytoolkit.googleapis.com/v1/accounts:signUp?key=$key\" "
             "-H 'content-type: application/json' "
             "-d '{\"email\": \"kept@example.com\", \"password\": \"secret12\", \"returnSecureToken\": true}' | "
             "python3 -c 'import json, sys; print(json.load(sys.stdin)[\"refreshToken\"])' > '" + token.string() + "'\n"
             "else\n"
             "  curl -s -o /dev/null -w '%{http_code}' -X POST \"$api/securetoken.googleapis.com/v1/token?key=$key\" "
             "-d \"grant_type=refresh_token&refresh_token=$(cat '" + token.string() + "')\" > '" + status.string() + "'\n"
             "fi\n");
    fs::permissions(hub, fs::perms::owner_all);
    struct Case
    {
        const char* reset;
        const char* want;
    } cases[] = {{"0", ""}, {"0", "200"}, {"1", "400"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("DEMO_RESET=") + c.reset + " wants " + c.want);
        fs::remove(status);
        auto run = launch({"DEMO_HUB=" + hub.string(), std::string("DEMO_RESET=") + c.reset});
        const auto output = waitForLine(run, "stopped; logs are in");
        EXPECT_EQ(run.wait(), 0) << output;
        ASSERT_FALSE(kesp::Files::readFile(token).empty()) << output;
        EXPECT_EQ(fs::exists(status) ? kesp::Files::readFile(status) : "", c.want);
    }
}

// The demo home opens web links (the sign-in page) in the demo's own browser entry: a profile in the demo
// folder, and Chromium's sandbox off only for root, where Chromium will not start with it.
TEST_F(DemoRun, WebLinksOpenInTheDemosBrowserWithAProfileOfItsOwn)
{
    const auto recorded = folder.path() / "browser-arguments";
    const auto browser = folder.path() / "browser.sh";
    kesp::Files::writeFile(browser, "#!/bin/sh\necho 'the browser says' && echo 'the browser complains' >&2\n"
                                    "printf '%s\\n' \"$@\" > '" + recorded.string() + ".new'\nmv '" +
                                        recorded.string() + ".new' '" + recorded.string() + "'\n");
    const auto hub = folder.path() / "hub.sh";
    kesp::Files::writeFile(hub, "#!/bin/sh\ngio open 'http://127.0.0.1:9/sign-in?state=s1'\n"
                                "for i in $(seq 100); do [ -f '" + recorded.string() + "' ] && exit 0; sleep 0.1; done\n"
                                "exit 1\n");
    for (const auto& program : {browser, hub})
        fs::permissions(program, fs::perms::owner_all);
    auto run = launch({"DEMO_HUB=" + hub.string(), "DEMO_BROWSER=" + browser.string(),
                       "DEMO_EMULATOR_DIR=" + (folder.path() / "no-emulator").string()});
    const auto output = waitForLine(run, "stopped; logs are in");
    EXPECT_EQ(run.wait(), 0) << output;
    const auto arguments = kesp::Files::readFile(recorded);
    EXPECT_NE(arguments.find("--user-data-dir=" + (folder.path() / "demo/browser-profile").string() + "\n"),
              std::string::npos) << arguments;
    EXPECT_NE(arguments.find("http://127.0.0.1:9/sign-in?state=s1\n"), std::string::npos) << arguments;
    EXPECT_EQ(arguments.find("--no-sandbox") != std::string::npos, ::geteuid() == 0) << arguments;
    // What the browser prints is in its log, not among the hub's lines.
    EXPECT_EQ(output.find("the browser"), std::string::npos) << output;
    EXPECT_EQ(kesp::Files::readFile(folder.path() / "demo/log/browser.log"),
              "the browser says\nthe browser complains\n");

    // Another user keeps Chromium's sandbox.
    if (::geteuid() == 0)
    {
        const std::string profile = "/tmp/ostrel-demo-browser-" + std::to_string(::getpid());
        // A copy the other user can read: the checkout may sit in a folder closed to others.
        const kesp::Testing::CopyForAnyUser script(fs::path(DEMO_SOURCE_DIR) / "browser.sh");
        const auto asNobody = kesp::HTTP::Testing::runCommand(
            "setpriv --reuid=65534 --regid=65534 --clear-groups " + script.path() + " " + profile +
            " /bin/echo http://127.0.0.1:9/");
        EXPECT_EQ(asNobody.exitCode, 0) << asNobody.output;
        EXPECT_NE(asNobody.output.find("--user-data-dir=" + profile), std::string::npos)
            << asNobody.output;
        EXPECT_EQ(asNobody.output.find("--no-sandbox"), std::string::npos) << asNobody.output;
        fs::remove_all(profile);
    }
}

// The run with the build's hub, as `make run` starts it on a machine without a display: the run's own Xvfb and
// openbox, and a session bus of its own. Screenshots land in the build tree's demo/screenshots.
class DemoRunWithHub : public DemoRun
{
protected:
    struct Seen
    {
        std::string output;
        bool loader = false;
        bool found = false;
    };

    // The build's hub and install daemon, signed as a release is with the key the catalogue is signed with
    // (a test build signs nothing), so that the daemon serves the hub and both trust the catalogue.
    void SetUp() override
    {
        // The sanitizer build's hub, instrumented and with all its debug information, is past what the
        // install daemon hashes of a peer, so the daemon would rightly refuse it.
        // The program users start runs the hub program beside it, which is the daemon's peer.
        const auto hubProgram = fs::path(DEMO_HUB_PATH).parent_path() / "ostrel-hub";
        if (fs::file_size(hubProgram) > ostrel::install::PeerCheckLimits{}.programBytes)
            GTEST_SKIP() << hubProgram << " is too large for the install daemon's peer check";
        fs::remove(screenshotFile("loader"));
        fs::create_directories(signedPrograms);
        std::string command = std::string("'") + DEMO_SIGN_TOOL + "' '" + DEMO_SIGNING_KEY + "'";
        for (const fs::path& program : {fs::path(DEMO_HUB_PATH), hubProgram, fs::path(DEMO_HELPER_PATH)})
        {
            fs::copy_file(program, signedPrograms / program.filename());
            command += " '" + (signedPrograms / program.filename()).string() + "'";
        }
        ASSERT_EQ(kesp::HTTP::Testing::runCommand(command).exitCode, 0);
    }

    kesp::Testing::ChildProcess startHub()
    {
        // The hub's own catalogue names the support component's archive under the build's demo port; the
        // run's address settings move it to this run's. Downloads slow enough that the loader shows for
        // seconds, long enough to draw.
        return launch({"DEMO_EMULATOR_DIR=" + (folder.path() / "no-emulator").string(), "DEMO_THROTTLE=262144",
                       "DEMO_HUB=" + (signedPrograms / "ostrel").string(),
                       "DEMO_HELPER=" + (signedPrograms / fs::path(DEMO_HELPER_PATH).filename()).string(),
                       std::string("OSTREL_TRUSTED_KEYS=") + DEMO_PUBLIC_KEY_FILE,
                       "OSTREL_HUB_GATE_CHANNEL=" + gateChannel, "OSTREL_HUB_MARKETING_CHANNEL=" + marketingChannel},
                      {"dbus-run-session", "--"});
    }

    // The display the run started, as it printed it.
    void readDisplay(kesp::Testing::ChildProcess& run)
    {
        const auto seen = readUntil(run, "screenshot: DISPLAY=");
        const auto at = seen.output.rfind("DISPLAY=");
        if (at != std::string::npos)
            display = seen.output.substr(at + 8, seen.output.find(' ', at) - at - 8);
        const auto authority = seen.output.rfind("XAUTHORITY=");
        if (authority != std::string::npos)
            xauthority = seen.output.substr(authority + 11, seen.output.find(' ', authority) - authority - 11);
    }

    // Reads the run's output until a line holds `wanted`, watching the screen for the loader meanwhile (its
    // screenshot is the last one taken while it showed). A failure unless `patience` is given.
    Seen readUntil(kesp::Testing::ChildProcess& run, const std::string& wanted,
                   std::optional<std::chrono::seconds> patience = std::nullopt)
    {
        Seen seen;
        const auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::minutes(4));
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (!display.empty() && loaderShows())
            {
                seen.loader = true;
                keepTheFullestScreenshot("loader");
            }
            const auto line = run.readLine(250);
            if (line.empty())
                continue;
            seen.output += line + "\n";
            if (line.find(wanted) != std::string::npos)
            {
                seen.found = true;
                return seen;
            }
        }
        if (!patience)
            ADD_FAILURE() << "no \"" << wanted << "\" in:\n" << seen.output;
        return seen;
    }

    std::string onDisplay(const std::string& command) const
    {
        return kesp::HTTP::Testing::runCommand("DISPLAY=" + display + " XAUTHORITY=" + xauthority + " " + command +
                                               " 2>/dev/null")
            .output;
    }

    // The loader: a window of the hub's name, 420 pixels square.
    bool loaderShows() const
    {
        std::istringstream tree(onDisplay("xwininfo -root -tree"));
        for (std::string line; std::getline(tree, line);)
            if (line.find("\"Ostrel\"") != std::string::npos && line.find(" 420x420+") != std::string::npos)
                return true;
        return false;
    }

    struct Window
    {
        std::string id;
        int width = 0;
        int height = 0;
    };

    // The hub's main window: the one of its name at least 900 pixels wide; an empty id when there is none.
    Window hubWindow() const
    {
        std::istringstream ids(onDisplay("xdotool search --onlyvisible --name '^Ostrel$'"));
        for (std::string id; std::getline(ids, id);)
        {
            const auto geometry = onDisplay("xdotool getwindowgeometry --shell " + id);
            const auto value = [&](const std::string& name) {
                const auto at = geometry.find(name + "=");
                return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + name.size() + 1);
            };
            if (value("WIDTH") >= 900)
                return {id, value("WIDTH"), value("HEIGHT")};
        }
        return {};
    }

    // Clicks at a point of the hub's main window, given as a fraction of its width and height.
    void clickInHubWindow(double x, double y) const
    {
        const auto window = hubWindow();
        if (window.id.empty())
            ADD_FAILURE() << "no main window to click";
        else
            onDisplay("xdotool mousemove --window " + window.id + " " + std::to_string(int(window.width * x)) + " " +
                      std::to_string(int(window.height * y)) + " click 1");
    }

    // What `import` makes of a box of the hub's main window, in its own pixels: the mean colour with
    // `format`, a digest of the pixels with none. Empty when there is no window.
    std::string boxOfHubWindow(int x, int y, int width, int height, const std::string& format = "") const
    {
        const auto window = hubWindow();
        if (window.id.empty())
            return "";
        const auto box = "import -window " + window.id + " -crop " + std::to_string(width) + "x" +
                         std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
        return format.empty() ? onDisplay(box + " rgb:- | sha256sum")
                              : onDisplay(box + " -resize '1x1!' -format '" + format + "' info:");
    }

    // The mean colour of a box of the hub's main window, in its own pixels; zeros when there is none.
    std::array<int, 3> meanColourInHubWindow(int x, int y, int width, int height) const
    {
        std::istringstream mean(
            boxOfHubWindow(x, y, width, height, "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]"));
        std::array<int, 3> colour{};
        mean >> colour[0] >> colour[1] >> colour[2];
        return colour;
    }

    // The pointer sweeping to and fro over the empty right side of the hub's main window until the returned
    // process ends: the background's field follows it, so the view draws frame after frame.
    kesp::Testing::ChildProcess strokeTheBackground() const
    {
        const auto window = hubWindow();
        EXPECT_FALSE(window.id.empty());
        const auto at = [&](double x, double y) {
            return " mousemove --window " + window.id + " " + std::to_string(int(window.width * x)) + " " +
                   std::to_string(int(window.height * y)) + " sleep 0.03";
        };
        return kesp::Testing::ChildProcess({"env", "DISPLAY=" + display, "XAUTHORITY=" + xauthority, "sh", "-c",
                                            "while :; do xdotool" + at(0.7, 0.4) + at(0.95, 0.6) + at(0.75, 0.9) +
                                                at(0.9, 0.35) + "; done"},
                                           kesp::Testing::ChildProcess::Output::discarded,
                                           kesp::Testing::ChildProcess::Output::discarded);
    }

    static fs::path screenshotFile(const std::string& name)
    {
        const auto folder = fs::path(KESP_BINARY_DIR) / "demo/screenshots";
        fs::create_directories(folder);
        return folder / (name + ".png");
    }

    void screenshot(const std::string& name) const
    {
        EXPECT_EQ(kesp::HTTP::Testing::runCommand("XAUTHORITY=" + xauthority + " import -display " + display +
                                                  " -window root " +
                                                  screenshotFile(name).string())
                      .exitCode,
                  0);
    }

    // Of the screenshots taken under one name, the one that compresses least: the loader fades in and out.
    void keepTheFullestScreenshot(const std::string& name) const
    {
        screenshot(name + "-next");
        std::error_code error;
        if (fs::file_size(screenshotFile(name + "-next"), error) > fs::file_size(screenshotFile(name), error) ||
            !fs::exists(screenshotFile(name)))
            fs::rename(screenshotFile(name + "-next"), screenshotFile(name));
        else
            fs::remove(screenshotFile(name + "-next"));
    }

    // Ctrl+C, as the terminal sends it to the run's group.
    void interrupt(kesp::Testing::ChildProcess& run)
    {
        ::kill(-run.pid(), SIGINT);
        EXPECT_TRUE(readUntil(run, "stopped; logs are in").found);
        run.wait();
        display.clear();
    }

    int downloadsOf(const std::string& fragment) const
    {
        std::ifstream in(folder.path() / "demo/log/downloads.jsonl");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(fragment) != std::string::npos;
        return count;
    }

    // The run with its own session, as `make run` starts it with none: a session bus, the keyring and the
    // panel's tray are the run's. The identity-provider emulator signs in; the browser is a stand-in that walks
    // the sign-in page with curl as a user who picks the demo Google user.
    kesp::Testing::ChildProcess startHubInTheRunsSession()
    {
        const auto browser = folder.path() / "browser.sh";
        // The hub hands over a private page that forwards to the sign-in address; the landed address is kept.
        kesp::Files::writeFile(browser, R"SH(#!/bin/sh
for url; do :; done
page="${url#file://}"
[ -f "$page" ] && url=$(sed -n 's/.*href="\([^"]*\)".*/\1/p' "$page" | head -n1 | sed 's/&amp;/\&/g')
case "$url" in *"/desktop-auth?"*) ;; *) exit 0 ;; esac
port=$(printf '%s' "$url" | sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p')
here="$(dirname "$0")"
curl -s -g -L -c "$here/cookies" -b "$here/cookies" -o /dev/null "$url"
curl -s -g -L -b "$here/cookies" -o /dev/null -w '%{url_effective}\n' --data "port=$port&method=google" \
    "${url%%/desktop-auth*}/desktop-auth" >"$here/landed"
)SH");
        fs::permissions(browser, fs::perms::owner_all);
        return launch({"DEMO_HUB=" + (signedPrograms / "ostrel").string(),
                       "DEMO_HELPER=" + (signedPrograms / fs::path(DEMO_HELPER_PATH).filename()).string(),
                       "DEMO_BROWSER=" + browser.string(), "DEMO_CHECK_DELAY=1.5",
                       std::string("OSTREL_TRUSTED_KEYS=") + DEMO_PUBLIC_KEY_FILE,
                       "OSTREL_HUB_GATE_CHANNEL=" + gateChannel, "OSTREL_HUB_MARKETING_CHANNEL=" + marketingChannel},
                      {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"});
    }

    // A command on the run's own session bus.
    std::string onRunsBus(const std::string& command) const
    {
        // secret-tool prints the attributes on its error output.
        return kesp::HTTP::Testing::runCommand("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                               (folder.path() / "demo/run/bus").string() + " " + command + " 2>&1")
            .output;
    }

    const fs::path signedPrograms = folder.path() / "signed";
    const std::string gateChannel = kesp::Testing::uniqueName("gate");
    const std::string marketingChannel = kesp::Testing::uniqueName("marketing");
    std::string display;
    std::string xauthority;
};

TEST_F(DemoRunWithHub, AFirstRunInstallsTheSupportAndAProductThatGetsItsAnswerTheSecondStartsWithoutTheLoader)
{
    const char* products[] = {"fendra", "harnet", "jorvi", "velnik", "zeltra"};
    {
        auto run = startHub();
        readDisplay(run);
        // The display is the user's alone: its authority file is theirs, and without it nobody gets in.
        ASSERT_FALSE(xauthority.empty());
        EXPECT_EQ(fs::status(xauthority).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(kesp::HTTP::Testing::runCommand("DISPLAY=" + display + " XAUTHORITY=/nonexistent xwininfo -root 2>&1")
                      .exitCode,
                  0);
        const auto started = readUntil(run, "[hub] started");
        EXPECT_EQ(started.output.find("[hub] started (headless)"), std::string::npos);
        EXPECT_TRUE(started.loader) << started.output;
        // The loader is the hub's first window and already shows the logo as its icon.
        EXPECT_EQ(started.output.find("This app has no icon"), std::string::npos) << started.output;
        EXPECT_GE(downloadsOf("ostrel-runtime"), 1);
        const auto page = readUntil(run, "[hub] the page shows 5 products: ");
        for (const char* product : products)
            EXPECT_NE(page.output.find(product), std::string::npos) << product;

        // Fendra and Velnik install by themselves on this channel. Harnet's card is the second of the first row
        // in name order, its button at the card's right. The page may draw its cards a while after it read
        // them, so an unanswered click is repeated; a click during the install is ignored.
        const double harnetX = 669.0 / 1098, harnetY = 165.0 / 698;
        bool installed = false;
        for (int attempt = 0; attempt < 6 && !installed; ++attempt)
        {
            clickInHubWindow(harnetX, harnetY);
            installed = readUntil(run, "[app-hub] installed 'harnet'", std::chrono::seconds(20)).found;
        }
        ASSERT_TRUE(installed);
        std::vector<fs::path> apps;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "demo/root"))
            if (entry.path().filename() == "Harnet" && entry.path().parent_path().filename() == "Linux")
                apps.push_back(entry.path());
        ASSERT_EQ(apps.size(), 1u);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        screenshot("catalogue");

        bool shown = false;
        for (int attempt = 0; attempt < 6 && !shown; ++attempt)
        {
            clickInHubWindow(harnetX, harnetY);
            for (int i = 0; i < 60 && !shown; ++i)
            {
                shown = !onDisplay("xdotool search --onlyvisible --name '^Harnet$'").empty();
                if (!shown)
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
        EXPECT_TRUE(shown);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        screenshot("installed");
        // The installed program asks the hub over the control channel, as the opened one did.
        const auto report = kesp::HTTP::Testing::runCommand(
            "OSTREL_HUB_GATE_CHANNEL=" + gateChannel + " OSTREL_HUB_MARKETING_CHANNEL=" + marketingChannel + " '" +
            apps[0].string() + "' --report");
        EXPECT_EQ(report.exitCode, 0);
        EXPECT_NE(report.output.find("app: Harnet "), std::string::npos) << report.output;
        EXPECT_NE(report.output.find("surface: the hub came forward"), std::string::npos) << report.output;
        EXPECT_NE(report.output.find("token: "), std::string::npos) << report.output;
        EXPECT_EQ(report.output.find("token: no token ("), std::string::npos) << report.output;
        interrupt(run);
    }

    const int downloads = downloadsOf("ostrel-runtime");
    auto run = startHub();
    readDisplay(run);
    const auto started = readUntil(run, "[hub] started");
    EXPECT_FALSE(started.loader) << started.output;
    EXPECT_TRUE(readUntil(run, "[hub] the page shows 5 products: ").found);
    EXPECT_EQ(downloadsOf("ostrel-runtime"), downloads);
    interrupt(run);
}

// A newcomer's first sign-in in the run's own session: the hub's item is in the panel's tray, the browser's
// sign-in comes back, the handle typed at 20 ms a key while the background moves and its check answers late
// arrives whole and soon and is the one registered, the session is kept in the run's keyring, and accepting
// the terms is recorded.
TEST_F(DemoRunWithHub, AFirstSignInInTheRunsOwnSessionKeepsEveryKeyOfTheHandleAndTheSessionInTheKeyring)
{
    if (!fs::exists(fs::path(OSTREL_AUTH_EMULATOR_DIR) / "node_modules/.bin/firebase"))
        GTEST_SKIP() << "the identity-provider emulator is not installed";
    auto run = startHubInTheRunsSession();
    readDisplay(run);
    const auto shown = readUntil(run, "[hub] the page shows 5 products: ");
    EXPECT_EQ(shown.output.find("No session bus"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("keyring unavailable"), std::string::npos) << shown.output;

    // The tray host on the run's bus knows the hub's item.
    std::string items;
    for (int i = 0; i < 240 && items.find("kesp_tray") == std::string::npos; ++i)
    {
        items = onRunsBus("dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher "
                          "/StatusNotifierWatcher org.freedesktop.DBus.Properties.Get "
                          "string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems");
        if (items.find("kesp_tray") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(items.find("kesp_tray"), std::string::npos) << items;

    // The Account tab, then its Sign in button; the page may take a while to draw, so the clicks repeat until
    // the flow starts.
    bool waiting = false;
    for (int attempt = 0; attempt < 6 && !waiting; ++attempt)
    {
        clickInHubWindow(314.0 / 1098, 27.0 / 698);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        clickInHubWindow(82.0 / 1098, 164.0 / 698);
        waiting = readUntil(run, "[native-browser-auth] listening for the browser", std::chrono::seconds(20)).found;
    }
    ASSERT_TRUE(waiting);
    const auto signedIn = readUntil(run, "[auth] RegistrationRequired");
    ASSERT_TRUE(signedIn.found);
    EXPECT_EQ(kesp::Files::readFile(folder.path() / "landed"), base + "/desktop-auth/done\n");

    // The handle, typed at 20 ms a key while the pointer strokes the background, so that the view draws
    // frame after frame, and while a check answers late: the pause in the middle lets a check start, and the
    // rest is typed before it answers. Every key arrives, and soon: the check of the whole handle follows the
    // last key within a sane time. Enter once it has answered.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clickInHubWindow(174.0 / 1098, 184.0 / 698);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string handle = "newcomer4-abcdefghijkl";
    {
        auto stroking = strokeTheBackground();
        const auto still = boxOfHubWindow(760, 300, 300, 300);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_NE(boxOfHubWindow(760, 300, 300, 300), still) << "the background did not move";
        onDisplay("xdotool type --delay 20 newcom");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        onDisplay("xdotool type --delay 20 er4-abcdefghijkl");
        const auto typed = std::chrono::steady_clock::now();
        const auto checked = [&](const std::string& value) {
            std::ifstream in(folder.path() / "demo/log/api.jsonl");
            for (std::string line; std::getline(in, line);)
                if (line.find("/api/auth/check-handle") != std::string::npos &&
                    line.find("\"query\": {\"handle\": \"" + value + "\"}") != std::string::npos)
                    return true;
            return false;
        };
        while (!checked(handle) && std::chrono::steady_clock::now() < typed + std::chrono::minutes(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count();
        ASSERT_TRUE(checked(handle)) << kesp::Files::readFile(folder.path() / "demo/log/api.jsonl");
        // The first part's check started in the pause, before the rest was typed.
        EXPECT_TRUE(checked("newcom"));
        // A check answers in 1.5 s and starts a quarter of a second after the last key; keys held back by
        // the background's frames came seconds later still.
        std::cout << "the whole handle's check answered " << after << " s after the last key\n";
        EXPECT_LT(after, 20.0);
        screenshot("handle-typed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    onDisplay("xdotool key Return");
    ASSERT_TRUE(readUntil(run, "[auth] Authenticated").found);
    const auto users = kesp::Files::readFile(folder.path() / "demo/state/users.json");
    EXPECT_NE(users.find("\"handle\": \"" + handle + "\""), std::string::npos) << users;

    // The session is in the run's keyring, under the file the hub keeps beside it.
    const auto kept = onRunsBus("secret-tool search --all xdg:schema local.ostrel.hub.session");
    EXPECT_NE(kept.find("attribute.file = " + (folder.path() / "demo/home/.local/share/Ostrel/hub-auth.json").string()),
              std::string::npos) << kept;
    EXPECT_NE(kept.find("secret = "), std::string::npos) << kept;

    // Accept: the demo server records the terms, which the next session answer carries.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screenshot("consent-prompt");
    clickInHubWindow(83.0 / 1098, 318.0 / 698);
    for (int i = 0; i < 120 && kesp::Files::readFile(folder.path() / "demo/state/users.json")
                                       .find("acceptedPoliciesVersion") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_NE(kesp::Files::readFile(folder.path() / "demo/state/users.json").find("acceptedPoliciesVersion"),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screenshot("consent-accepted");
    interrupt(run);

    // The next run takes the session back from the keyring, and the Account tab shows the consent switches,
    // the usage-data one checked, where the prompt's Accept was.
    auto again = startHubInTheRunsSession();
    readDisplay(again);
    ASSERT_TRUE(readUntil(again, "[auth] Authenticated").found);
    bool switches = false;
    for (int attempt = 0; attempt < 20 && !switches; ++attempt)
    {
        clickInHubWindow(314.0 / 1098, 27.0 / 698);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto box = meanColourInHubWindow(48, 274, 12, 12);
        switches = box[2] > 180 && box[2] - box[0] > 80;
    }
    screenshot("consent-after-restart");
    EXPECT_TRUE(switches);
    interrupt(again);
}

} // namespace
