// The built hub as a user starts it, headless (KESP_HEADLESS=1), against the demo server on a free port:
// one hub per user with a second launch handing over, the quit paths that still report the session, and
// the command-line tool's exit codes.
#include "demo/stage_testing.h"
#include "kesp/core/files.h"
#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace
{

using ostrel::Demo::Testing::Stage;
using ostrel::Demo::Testing::StageOptions;

// The archive of the support component on a stage: the embedded catalogue names it under the build's
// artifacts base, which is not the stage's port.
std::string runtimeArchiveOn(const Stage& stage)
{
    return stage.url("/artifacts/ostrel-runtime/1.0.0/linux-x64.zip");
}

// The start-up pass takes the support component from `archiveUrl` on the stage instead of the local folder.
void downloadRuntimeFrom(const Stage& stage, const std::string& archiveUrl)
{
    kesp::Files::writeFile(stage.path() / "home/Desktop/ostrel-overrides.json",
                           R"({"components": [{"name": "ostrel-runtime", "version": "1.0.0", "archiveUrl": ")" +
                               archiveUrl + R"("}]})");
}

// The control channel the stage's hubs serve.
std::string gateChannelOf(const Stage& stage)
{
    for (const auto& [name, value] : stage.environment())
        if (name == "OSTREL_HUB_GATE_CHANNEL")
            return value;
    return {};
}

// What a program prints until it ends, or until it says nothing for `quietMs`.
std::string outputToEnd(kesp::Testing::ChildProcess& program, int quietMs)
{
    std::string output;
    for (std::string line; !(line = program.readLine(quietMs)).empty();)
        output += line + "\n";
    return output;
}

// A file of /proc may vanish with its process; empty then.
std::string readWhatIsThere(const std::filesystem::path& path)
{
    try
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// What a process made while it ran, seen from outside: a web engine process of its own, or the software
// Vulkan driver loaded into it (a GPU device was being made).
class HeavyWorkWatch
{
  public:
    explicit HeavyWorkWatch(pid_t watched)
        : watcher([this, watched] {
              while (!done)
              {
                  look(watched);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~HeavyWorkWatch() { stop(); }

    void stop()
    {
        done = true;
        if (watcher.joinable())
            watcher.join();
    }

    std::vector<std::string> seen;

  private:
    // The process's start time, from its stat line; empty once it is gone.
    static std::string startOf(pid_t watched)
    {
        const std::string stat = readWhatIsThere("/proc/" + std::to_string(watched) + "/stat");
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
        std::string field;
        // The start time is the 22nd field; the 3rd is the first after the name.
        for (int index = 3; index <= 22 && fields >> field; ++index)
            if (index == 22)
                return field;
        return {};
    }

    void look(pid_t watched)
    {
        // Once the process has gone its number may serve another one.
        const std::string start = startOf(watched);
        if (start.empty() || (!started.empty() && start != started))
        {
            done = true;
            return;
        }
        started = start;
        // Until it runs the program, the child is a copy of this test, with whatever the test loaded.
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(watched) + "/exe", error) ==
            std::filesystem::read_symlink("/proc/self/exe", error))
            return;
        const std::string maps = readWhatIsThere("/proc/" + std::to_string(watched) + "/maps");
        if (maps.find("libvulkan_lvp") != std::string::npos)
            note("the Vulkan driver");
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
        {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = readWhatIsThere(entry.path() / "stat");
            const size_t nameEnd = stat.rfind(')');
            if (nameEnd == std::string::npos || stat.find("WebKit") == std::string::npos)
                continue;
            // "pid (name) state ppid ..."
            const pid_t parent = pid_t(std::atol(stat.c_str() + std::min(stat.size(), nameEnd + 4)));
            if (parent == watched)
                note(stat.substr(0, nameEnd + 1));
        }
    }

    void note(const std::string& what)
    {
        if (std::find(seen.begin(), seen.end(), what) == seen.end())
            seen.push_back(what);
    }

    std::atomic<bool> done{false};
    std::string started;
    std::thread watcher;
};

class HubProcess
{
  public:
    // `extra` are NAME=value entries added to the stage's environment.
    HubProcess(const Stage& stage, const std::vector<std::string>& arguments, std::vector<std::string> extra = {},
               const std::string& program = OSTREL_HUB_PATH)
        : process([&] {
              extra.insert(extra.begin(), "KESP_HEADLESS=1");
              extra.push_back(program);
              extra.insert(extra.end(), arguments.begin(), arguments.end());
              return stage.command(extra);
          }())
    {
    }

    // Reads output until a line holds `fragment`; false when the process ended or 90 s passed without it.
    bool waitFor(const std::string& fragment)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto line = process.readLine(1000);
            if (line.empty())
            {
                if (gone())
                    return false;
                continue;
            }
            lines.push_back(line);
            if (line.find(fragment) != std::string::npos)
                return true;
        }
        return false;
    }

    // Reads the rest of the output and returns the exit status.
    int finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto line = process.readLine(1000);
            if (!line.empty())
                lines.push_back(line);
            else if (gone())
                break;
        }
        for (auto line = process.readLine(200); !line.empty(); line = process.readLine(200))
            lines.push_back(line);
        return process.wait();
    }

    int count(const std::string& fragment) const
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    std::string output() const
    {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }

    kesp::Testing::ChildProcess process;

  private:
    // Exited (a zombie until waited for) or never there.
    bool gone() const
    {
        const auto stat = kesp::Files::readFile("/proc/" + std::to_string(process.pid()) + "/stat");
        const auto end = stat.rfind(')');
        return end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
    }

    std::vector<std::string> lines;
};

// The events the stage's collector received, as name and properties.
std::vector<std::pair<std::string, Quor::Json::Value>> collected(const Stage& stage)
{
    std::vector<std::pair<std::string, Quor::Json::Value>> events;
    for (const auto& line : stage.logLines("collector"))
    {
        const auto& message = line.asObject().at("message");
        if (message.isObject() && message.asObject().contains("event"))
            events.emplace_back(message.asObject().at("event").asString(),
                                message.asObject().contains("properties") ? message.asObject().at("properties")
                                                                          : Quor::Json::Value());
    }
    return events;
}

int countEvents(const Stage& stage, const std::string& name)
{
    int n = 0;
    for (const auto& [event, properties] : collected(stage))
        n += event == name;
    return n;
}

// Waits up to 90 s until the collector holds exactly `count` events of the name, and a moment more so that
// one too many shows.
bool waitForEvents(const Stage& stage, const std::string& name, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (countEvents(stage, name) < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return countEvents(stage, name) == count;
}

class HubRun : public ::testing::Test
{
  protected:
    void SetUp() override { std::filesystem::create_directories(runtimeFolder.path()); }

    // The support component taken from a local folder: the pass is ready without a download.
    std::string localRuntime() const { return "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtimeFolder.path().string(); }

    kesp::Testing::TemporaryFolder runtimeFolder;
};

TEST_F(HubRun, ASecondLaunchHandsItsLinkOrItsSurfaceToTheServingHubAndLeaves)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* servingLine;
        const char* source;
    };
    const Case cases[] = {
        {{"ostrel://auth/done"}, "[hub] opening a link: ostrel://auth/done", "deepLink"},
        {{}, "[hub] surface requested", "relaunch"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        Stage stage;
        HubProcess serving(stage, {"--headless"}, {localRuntime()});
        ASSERT_TRUE(serving.waitFor("[hub] started (headless)")) << serving.output();

        HubProcess second(stage, c.arguments, {localRuntime()});
        HeavyWorkWatch watch(second.process.pid());
        EXPECT_EQ(second.finish(), 0);
        watch.stop();
        EXPECT_EQ(second.count("[hub] gate channel taken — deferring to the serving hub"), 1) << second.output();
        EXPECT_EQ(second.count("[hub] started"), 0);
        // It hands over before making anything heavy: no page, web engine or GPU device.
        EXPECT_EQ(second.count("[hub] the page is loading"), 0) << second.output();
        EXPECT_EQ(watch.seen, std::vector<std::string>{}) << second.output();
        // The second launch's session is reported whole, in the background once it has left (the serving
        // hub's opening may still be waiting for a sign-in state).
        EXPECT_TRUE(waitForEvents(stage, "app_closed", 1));
        EXPECT_GE(countEvents(stage, "app_opened"), 1);

        ASSERT_TRUE(serving.waitFor(c.servingLine)) << serving.output();
        serving.process.kill(SIGTERM);
        EXPECT_EQ(serving.finish(), 0);
        if (c.arguments.size())
        {
            EXPECT_EQ(serving.count("[hub] surface requested"), 0) << serving.output() << second.output();
        }

        // SIGTERM takes the quit path: the serving hub's session reaches the collector too.
        EXPECT_EQ(countEvents(stage, "app_opened"), 2);
        EXPECT_EQ(countEvents(stage, "app_closed"), 2);
        std::vector<std::string> surfaced;
        for (const auto& [name, properties] : collected(stage))
            if (name == "main_window_opened")
                surfaced.push_back(properties.asObject().at("source").asString() + "/" +
                                   properties.asObject().at("transition").asString());
        EXPECT_EQ(surfaced, std::vector<std::string>{std::string(c.source) + "/opened"});
    }
}

TEST_F(HubRun, ALinkOpenedOnTheDesktopReachesTheServingHubThroughItsEntry)
{
    Stage stage;
    HubProcess serving(stage, {"--headless"}, {localRuntime()});
    ASSERT_TRUE(serving.waitFor("[hub] started (headless)")) << serving.output();

    // As a browser hands the link over: the desktop's handler for the scheme is the entry the hub
    // registered, which starts a second hub with the link.
    kesp::Testing::ChildProcess opener(
        stage.command({"KESP_HEADLESS=1", localRuntime(), "gio", "open", "ostrel://session/refresh"}));
    const auto openerOutput = outputToEnd(opener, 30000);
    EXPECT_EQ(opener.wait(), 0) << openerOutput;
    ASSERT_TRUE(serving.waitFor("[hub] opening a link: ostrel://session/refresh")) << serving.output();

    // The second hub reports its short session and leaves; the serving hub stays hidden.
    EXPECT_TRUE(waitForEvents(stage, "app_closed", 1));
    // The desktop starts the program users start, which hands the link over without loading the hub.
    const auto entry = kesp::Files::readFile(stage.path() / "home/.local/share/applications/local.ostrel.hub.desktop");
    EXPECT_NE(entry.find("Exec=" + std::string(OSTREL_HUB_PATH) + " %u\n"), std::string::npos) << entry;
    serving.process.kill(SIGTERM);
    EXPECT_EQ(serving.finish(), 0);
    EXPECT_EQ(serving.count("[hub] surface requested"), 0) << serving.output();
    EXPECT_EQ(countEvents(stage, "main_window_opened"), 0);
}

// A launch that only hands a link over waits for the hub's answer with none of the libraries the hub itself
// loads mapped: toolkit, web engine, GPU stack, media and network. A link the hub does not take in time is
// given up, and the hub is asked to come forward instead, as a deferring hub does.
TEST_F(HubRun, ALaunchHandingOverLoadsNoneOfTheHubsLibraries)
{
    Stage stage;
    // The test serves the hub's channel itself, and answers only the second request.
    auto server = kesp::IPC::ChannelServer::listen(gateChannelOf(stage));
    HubProcess launch(stage, {"ostrel://auth/done"}, {localRuntime()});
    const auto nextRequest = [&server] {
        auto connection = server->accept(kesp::Time::MS(60000));
        if (!connection)
            throw std::runtime_error("the launch did not connect");
        // A launch that sends nothing fails the test instead of holding it.
        const timeval patience{60, 0};
        ::setsockopt(connection->socket(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request;
        if (!kesp::IPC::readFrame(*connection, request))
            throw std::runtime_error("the launch sent no request");
        return std::make_pair(std::move(connection), Quor::Json::parse(request));
    };

    const auto [first, openUrl] = nextRequest();
    EXPECT_EQ(openUrl.asObject().at("command").asString(), "openUrl");
    EXPECT_EQ(openUrl.asObject().at("payload").asObject().at("url").asString(), "ostrel://auth/done");
    // Waiting for the answer, it has loaded all it ever loads.
    const std::string proc = "/proc/" + std::to_string(launch.process.pid());
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe", error), std::filesystem::path(OSTREL_HUB_PATH));
    const std::string maps = readWhatIsThere(proc + "/maps");
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libgio", "libvulkan", "libEGL",
                                "libavcodec", "libcurl", "libssl", "libsqlite"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;

    const auto [second, surface] = nextRequest();
    EXPECT_EQ(surface.asObject().at("command").asString(), "surface");
    second->sendFrame(R"({"reply":1,"result":{}})", kesp::Time::MS(10000));
    EXPECT_EQ(launch.finish(), 0);
    EXPECT_EQ(launch.count("[hub] gate channel taken — deferring to the serving hub"), 1) << launch.output();
    EXPECT_TRUE(waitForEvents(stage, "app_closed", 1));
}

// With no hub serving, the program users start runs the hub in its own process, with or without a link.
TEST_F(HubRun, ALaunchWithNoHubServingRunsTheHub)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* line;
    };
    const Case cases[] = {
        {{"--headless"}, "[hub] started (headless)"},
        {{"ostrel://auth/done"}, "[hub] opening a link: ostrel://auth/done"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        Stage stage;
        HubProcess hub(stage, c.arguments, {localRuntime()});
        ASSERT_TRUE(hub.waitFor(c.line)) << hub.output();
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(hub.process.pid()) + "/exe", error),
                  std::filesystem::path(OSTREL_HUB_PATH).parent_path() / "ostrel-hub");
        EXPECT_EQ(hub.count("deferring to the serving hub"), 0) << hub.output();
        hub.process.kill(SIGTERM);
        EXPECT_EQ(hub.finish(), 0);
    }
}

// The names of the web engine's live processes below the hub ("WebKitWebProces", "WebKitNetworkPr": the
// kernel keeps 15 characters of a name).
std::vector<std::string> webKitProcessesBelow(pid_t root)
{
    std::vector<std::string> names;
    for (int pid : kesp::Testing::processTree(root))
    {
        std::string name = readWhatIsThere("/proc/" + std::to_string(pid) + "/comm");
        if (pid != root && name.starts_with("WebKit"))
            names.push_back(name.substr(0, name.find('\n')));
    }
    return names;
}

// Opened, read for a moment and put away again and again, as a person does over a day: every put-away
// ends the web engine's processes, however many cycles came before, and the next opening shows the page.
TEST_F(HubRun, EveryPutAwayEndsTheWebEngineHoweverManyOpensCameBefore)
{
    StageOptions options;
    options.display = true;
    Stage stage(options);
    std::string display;
    for (const auto& [name, value] : stage.environment())
        if (name == "DISPLAY")
            display = value;
    // A window manager closes the window as the user's title-bar button does.
    kesp::Testing::ChildProcess manager({"env", "DISPLAY=" + display, "openbox", "--sm-disable"},
                                        kesp::Testing::ChildProcess::Output::discarded,
                                        kesp::Testing::ChildProcess::Output::discarded);
    const auto onDisplay = [&display](std::vector<std::string> command) {
        command.insert(command.begin(), {"/usr/bin/env", "DISPLAY=" + display});
        return kesp::Testing::runToEnd(command, {"PATH=" + std::string(std::getenv("PATH"))});
    };
    const std::vector<std::string> shown = {localRuntime(), "KESP_HEADLESS=0", "NO_AT_BRIDGE=1"};
    HubProcess hub(stage, {}, shown);
    for (int cycle = 1; cycle <= 20; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(hub.waitFor("[hub] the page asked for the sign-in state")) << hub.output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string window;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (window.empty() && std::chrono::steady_clock::now() < deadline)
        {
            const auto found = onDisplay({"xdotool", "search", "--onlyvisible", "--pid",
                                          std::to_string(hub.process.pid()), "--name", "^Ostrel$"});
            window = found.out.substr(0, found.out.find('\n'));
            if (window.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(window.empty()) << "no window shown";
        EXPECT_NE(webKitProcessesBelow(hub.process.pid()), std::vector<std::string>{});
        onDisplay({"wmctrl", "-i", "-c", window});
        ASSERT_TRUE(hub.waitFor("[hub] put away")) << hub.output();
        std::vector<std::string> left;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(left = webKitProcessesBelow(hub.process.pid())).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(left, std::vector<std::string>{});
        HubProcess again(stage, {}, shown);
        ASSERT_EQ(again.finish(), 0) << again.output();
        ASSERT_TRUE(hub.waitFor("[hub] surface requested")) << hub.output();
    }
    hub.process.kill(SIGTERM);
    EXPECT_EQ(hub.finish(), 0);
}

TEST_F(HubRun, AnApplicationAboutToReplaceAComponentGetsItsAnswerBeforeTheHubQuits)
{
    Stage stage;
    HubProcess hub(stage, {"--headless"}, {localRuntime()});
    ASSERT_TRUE(hub.waitFor("[hub] started (headless)")) << hub.output();
    // A signed hub quits only for a program of ours, as the build signs them.
    kesp::Testing::ChildProcess caller(stage.command({HUB_UPDATE_CALLER_PATH}));
    ASSERT_EQ(caller.readLine(), "closed");
    EXPECT_EQ(caller.wait(), 0);
    EXPECT_EQ(hub.finish(), 0);
    EXPECT_EQ(hub.count("[hub] exiting for a component update"), 1) << hub.output();
    EXPECT_EQ(countEvents(stage, "app_closed"), 1);
}

// The maker's applications ask for a token as they open; the reply tells one behind the catalogue's build
// that its update is on the way, and starts it.
TEST_F(HubRun, AnApplicationOpeningBehindThePublishedBuildIsToldToUpdate)
{
    Stage stage;
    HubProcess hub(stage, {"--headless"}, {localRuntime()});
    // Once the catalogue is in, the first sweep starts on Velnik, which updates in the background; the stage
    // runs no install helper, so that pass cannot place it in the system folder and nothing follows it.
    ASSERT_TRUE(hub.waitFor("[app-hub] 'velnik' installs in the background on this channel")) << hub.output();
    ASSERT_TRUE(hub.waitFor("[app-hub] install of 'velnik' failed")) << hub.output();
    // A signed hub hands tokens only to a program of ours, as the build signs them.
    kesp::Testing::ChildProcess peer(stage.command(
        {GATE_FRAME_PEER_PATH, kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(gateChannelOf(stage)), false)}));
    ASSERT_EQ(peer.readLine(), "connected");
    std::int64_t id = 0;
    // The reply's update (its keys in order), or "none" when it has none.
    const auto ask = [&](const std::string& component, const std::string& version) {
        const Quor::Json::Object payload{{"appId", Quor::Json::Value("local.ostrel." + component)},
                                         {"appVersion", Quor::Json::Value(version)},
                                         {"component", Quor::Json::Value(component)}};
        peer.writeLine("send " + Quor::Json::stringify(Quor::Json::Object{{"id", Quor::Json::Value(++id)},
                                                                          {"command", Quor::Json::Value("requestAuthToken")},
                                                                          {"payload", payload}}));
        peer.writeLine("recv");
        const auto line = peer.readLine();
        if (!line.starts_with("frame "))
            return "no reply: " + line;
        const auto reply = Quor::Json::parseOrNull(line.substr(6));
        if (!reply.isObject() || !reply.asObject().contains("result"))
            return "not a result: " + line;
        const auto& result = reply.asObject().at("result").asObject();
        return result.contains("update") ? Quor::Json::stringify(result.at("update")) : std::string("none");
    };

    const char* updating = R"({"message":"Updating zeltra to 0.9.0","state":"Booting"})";
    struct Case
    {
        const char* component;
        const char* version;
        const char* update;
    };
    const Case cases[] = {
        {"zeltra", "0.9.0", "none"},
        // Not an application of the catalogue, or no version to compare: nothing to say.
        {"velnik-echo", "1.0.0", "none"},
        {"nosuch", "1.0.0", "none"},
        {"zeltra", "", "none"},
        {"zeltra", "0.8.0", updating},
        // Asked again at once: the same answer, and the update already started is not started twice.
        {"zeltra", "0.8.0", updating},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.component) + " " + c.version);
        EXPECT_EQ(ask(c.component, c.version), c.update);
    }
    EXPECT_TRUE(hub.waitFor("[app-hub] 'zeltra' announced 0.8.0 — updating to the published build")) << hub.output();
    hub.process.kill(SIGTERM);
    EXPECT_EQ(hub.finish(), 0);
    EXPECT_EQ(hub.count("announced"), 1) << hub.output();
}

TEST_F(HubRun, TheSessionLengthCountsTheStartUpPass)
{
    // 20 MB over at most six connections of 1 MB/s each: the support component's download alone takes
    // more than 3 s.
    StageOptions options;
    options.throttle = 1024 * 1024;
    Stage stage(options);
    downloadRuntimeFrom(stage, runtimeArchiveOn(stage));
    HubProcess hub(stage, {"--headless"});
    ASSERT_TRUE(hub.waitFor("[hub] started (headless)")) << hub.output();
    hub.process.kill(SIGTERM);
    EXPECT_EQ(hub.finish(), 0);
    std::int64_t duration = -1;
    for (const auto& [name, properties] : collected(stage))
        if (name == "app_closed")
            duration = properties.asObject().at("session_duration_ms").asInt();
    EXPECT_GE(duration, 3000);
}

TEST_F(HubRun, TheShellCommandExitsWithTheOutcomeOfItsPasses)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool localRuntime;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {{"shell", "--help"}, false, 0, "Usage: "},
        {{"shell", "--ensure", "--check"}, false, 4, ""},
        // Missing support component; the hub's own pass has nothing to do in a build that is not installed.
        {{"SHELL", "--check"}, false, 1, ""},
        {{"shell", "--ensure"}, true, 0, "not the installed Ostrel — skipping self-update"},
        {{"shell", "--ensure", "--timeout", "1"}, false, 3, ""},
    };
    // Slow enough that a one-second pass times out.
    StageOptions options;
    options.throttle = 1024 * 1024;
    Stage stage(options);
    downloadRuntimeFrom(stage, runtimeArchiveOn(stage));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        std::vector<std::string> extra;
        if (c.localRuntime)
            extra.push_back(localRuntime());
        HubProcess run(stage, c.arguments, extra);
        EXPECT_EQ(run.finish(), c.code) << run.output();
        if (*c.line)
        {
            EXPECT_GE(run.count(c.line), 1) << run.output();
        }
        EXPECT_EQ(run.count("[hub] started"), 0);
    }
    EXPECT_EQ(countEvents(stage, "app_opened"), 0);
}

// Launches of an application that keeps one running copy per user, behind the hub's runner: each in the
// stage's home and a runtime folder of the test's own, where the copies' claim and channel live.
class InstanceRun : public HubRun
{
  protected:
    static constexpr const char* surfacedLine = "[instance] OstrelTestInstanceApp is already running — surfaced it";

    InstanceRun()
    {
        std::filesystem::permissions(runtimeDir.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    std::unique_ptr<HubProcess> launch(const Stage& stage, std::vector<std::string> extra = {}) const
    {
        extra.push_back("XDG_RUNTIME_DIR=" + runtimeDir.path().string());
        return std::make_unique<HubProcess>(stage, std::vector<std::string>{}, std::move(extra),
                                            SINGLE_INSTANCE_APP_PATH);
    }

    kesp::Testing::TemporaryFolder runtimeDir;
};

TEST_F(InstanceRun, ASecondLaunchBringsTheRunningCopyForwardAndQuits)
{
    Stage stage;
    auto first = launch(stage, {localRuntime()});
    ASSERT_TRUE(first->waitFor("[test] opened")) << first->output();

    struct Case
    {
        const char* setting;
        bool enforced;
    };
    const Case cases[] = {
        {"OSTREL_SINGLE_INSTANCE=", true},
        {"OSTREL_SINGLE_INSTANCE=yes", true},
        {"OSTREL_SINGLE_INSTANCE=Off", false},
        {"OSTREL_SINGLE_INSTANCE=NO", false},
    };
    int opened = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setting);
        auto second = launch(stage, {localRuntime(), c.setting});
        if (c.enforced)
        {
            EXPECT_EQ(second->finish(), 0);
            EXPECT_EQ(second->count(surfacedLine), 1) << second->output();
            EXPECT_EQ(second->count("[test] opened"), 0) << second->output();
            EXPECT_TRUE(first->waitFor("[test] brought forward")) << first->output();
        }
        else
        {
            // Not enforced: a copy of its own, which claims nothing and asks nobody.
            EXPECT_TRUE(second->waitFor("[test] opened")) << second->output();
            second->process.kill(SIGTERM);
            EXPECT_EQ(second->finish(), 0);
            EXPECT_EQ(second->count("[instance]"), 0) << second->output();
            ++opened;
        }
    }
    first->process.kill(SIGTERM);
    EXPECT_EQ(first->finish(), 0);
    EXPECT_EQ(first->count("[test] brought forward"), 2) << first->output();
    // A launch that handed over started nothing: no session of its own was reported.
    EXPECT_EQ(countEvents(stage, "app_opened"), opened);
}

TEST_F(InstanceRun, ACopyStillStartingComesForwardOnceItIsReady)
{
    // The first copy's start-up pass downloads the 20 MB support component slowly (several seconds over six
    // connections of 512 kB/s each), so it has no application yet when the second launch asks.
    StageOptions options;
    options.throttle = 512 * 1024;
    Stage stage(options);
    downloadRuntimeFrom(stage, runtimeArchiveOn(stage));
    auto first = launch(stage);
    ASSERT_TRUE(first->waitFor("[test] runner started")) << first->output();

    auto second = launch(stage, {localRuntime()});
    EXPECT_EQ(second->finish(), 0);
    EXPECT_EQ(second->count(surfacedLine), 1) << second->output();
    EXPECT_EQ(second->count("[test] opened"), 0) << second->output();

    ASSERT_TRUE(first->waitFor("[test] opened")) << first->output();
    EXPECT_TRUE(first->waitFor("[test] brought forward")) << first->output();
    first->process.kill(SIGTERM);
    EXPECT_EQ(first->finish(), 0);
    EXPECT_EQ(first->count("[test] brought forward"), 1) << first->output();
}

// A running copy that accepts the connection but never answers (stopped), as one still busy with its own
// start: the launch gives up asking after its dial time and waits two seconds for the claim.
TEST_F(InstanceRun, ALaunchThatCannotReachTheRunningCopyOpensAllTheSame)
{
    struct Case
    {
        const char* what;
        bool holderLeaves;
    };
    const Case cases[] = {
        {"the busy copy keeps its claim", false},
        {"the busy copy ends while the launch waits", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Stage stage;
        auto first = launch(stage, {localRuntime()});
        ASSERT_TRUE(first->waitFor("[test] opened")) << first->output();
        first->process.kill(SIGSTOP);

        auto second = launch(stage, {localRuntime(), "OSTREL_APP_INSTANCE_DIAL_MS=300"});
        ASSERT_TRUE(second->waitFor("[instance] could not surface OstrelTestInstanceApp: Async::waitFor timed out"))
            << second->output();
        if (c.holderLeaves)
            first->process.kill(SIGKILL);
        ASSERT_TRUE(second->waitFor("[test] opened")) << second->output();
        EXPECT_EQ(second->count("[instance] OstrelTestInstanceApp opened without the claim"), c.holderLeaves ? 0 : 1)
            << second->output();

        if (c.holderLeaves)
        {
            // The claim moved to the second copy: the next launch finds it.
            auto third = launch(stage, {localRuntime()});
            EXPECT_EQ(third->finish(), 0);
            EXPECT_EQ(third->count(surfacedLine), 1) << third->output();
            EXPECT_TRUE(second->waitFor("[test] brought forward")) << second->output();
        }
        first->process.kill(SIGKILL);
        first->finish();
        second->process.kill(SIGTERM);
        EXPECT_EQ(second->finish(), 0);
    }
}

// The hub keeps no instance channel: a second hub defers to the first over its control channel.
TEST_F(InstanceRun, TheHubClaimsNoInstanceChannel)
{
    Stage stage;
    HubProcess hub(stage, {"--headless"}, {localRuntime(), "XDG_RUNTIME_DIR=" + runtimeDir.path().string()});
    ASSERT_TRUE(hub.waitFor("[hub] started (headless)")) << hub.output();
    std::vector<std::string> endpoints;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(runtimeDir.path()))
        endpoints.push_back(entry.path().filename().string());
    hub.process.kill(SIGTERM);
    EXPECT_EQ(hub.finish(), 0);
    const auto named = [&](const std::string& part) {
        return std::count_if(endpoints.begin(), endpoints.end(),
                             [&](const std::string& name) { return name.find(part) != std::string::npos; });
    };
    EXPECT_GE(named("local.ostrel.hub.gate."), 1);
    EXPECT_EQ(named(".instance"), 0);
}

TEST(HubLoaderCancel, GivingUpOnTheFirstStartQuitsWithoutReportingASession)
{
    struct Case
    {
        const char* name;
        int throttle;
        const char* archive;
    };
    const Case cases[] = {
        // 20 MB at 256 kB/s: still downloading when the loader is cancelled.
        {"while the support component downloads", 256 * 1024, "/artifacts/ostrel-runtime/1.0.0/linux-x64.zip"},
        {"after the pass failed", 0, "/artifacts/ostrel-runtime/1.0.0/missing.zip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StageOptions options;
        options.throttle = c.throttle;
        Stage stage(options);
        downloadRuntimeFrom(stage, stage.url(c.archive));
        kesp::Testing::ChildProcess hub(stage.command({"KESP_HEADLESS=1", HUB_CANCELLING_LOADER_PATH}));
        const auto output = outputToEnd(hub, 60000);
        EXPECT_EQ(hub.wait(), 0) << output;
        EXPECT_NE(output.find("[test] loader cancelled"), std::string::npos) << output;
        EXPECT_EQ(output.find("[hub] started"), std::string::npos) << output;
        EXPECT_TRUE(collected(stage).empty());
    }
}

TEST(HubWithoutManifest, StopsWithTheFatalLineAndExitCodeOne)
{
    Stage stage;
    kesp::Testing::ChildProcess hub(stage.command({"KESP_HEADLESS=1", HUB_WITHOUT_MANIFEST_PATH}));
    const auto output = outputToEnd(hub, 30000);
    EXPECT_EQ(hub.wait(), 1);
    EXPECT_NE(output.find("[Ostrel] Fatal error during startup: no embedded component manifest"), std::string::npos)
        << output;
    EXPECT_EQ(countEvents(stage, "app_opened"), 0);
    EXPECT_EQ(countEvents(stage, "app_closed"), 0);
}

} // namespace
