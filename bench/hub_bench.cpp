// The hub process, headless (KESP_HEADLESS=1) against the demo server on a free port:
// - a second launch that hands a link to the serving hub, exec to exit, against the same launch of the hub
//   program itself (what every launch ran before the launcher), against `ostrel --version` (which runs the
//   hub program) and against socat sending the serving hub the same bytes (recorded from a launch
//   by a socat standing in the hub's socket), in the same run; the session report the hub program sends in
//   the background after a hand-over is waited for between iterations, untimed (counter report_ms);
// - quitting (SIGTERM takes the quit path of the tray's "Quit Ostrel") with a collector that accepts and
//   never answers, against the 2000 ms bound of the analytics flush;
// - a cold start with the window, exec to the page's first read of the sign-in state, against the least
//   WebKitGTK program that shows the same page (testing/page_only.cpp), on one Xvfb display and session bus;
// - demo/run.sh on a built tree (what `make run` runs once its dependency and build checks pass), command to
//   the page's first read, against the hub's cold start above (the identity-provider emulator, when npm
//   installed it, adds its start to both; the run here goes without it).
#include "demo/stage_testing.h"
#include "kesp/http/testing/peers.h"
#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Serving
{
    Serving()
    {
        std::filesystem::create_directories(runtime.path());
        hub = std::make_unique<kesp::Testing::ChildProcess>(stage.command(
            {"KESP_HEADLESS=1", "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtime.path().string(), OSTREL_HUB_PATH,
             "--headless"}));
        waitFor(*hub, "[hub] started");
    }

    static void waitFor(kesp::Testing::ChildProcess& process, const std::string& fragment)
    {
        for (int i = 0; i < 2000; ++i)
            if (process.readLine(60000).find(fragment) != std::string::npos)
                return;
        throw std::runtime_error("the hub did not start");
    }

    // NAME=value entries of the stage, with the support component local and no display.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> entries = {"KESP_HEADLESS=1",
                                            "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtime.path().string(),
                                            "PATH=" + std::string(std::getenv("PATH"))};
        for (const auto& [name, value] : stage.environment())
            entries.push_back(name + "=" + value);
        return entries;
    }

    // The serving hub's socket, where a launch of this environment finds it.
    std::string socketPath() const
    {
        for (const auto& [name, value] : stage.environment())
            if (name == "OSTREL_HUB_GATE_CHANNEL")
                return kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(value), false);
        return {};
    }

    ostrel::Demo::Testing::Stage stage;
    kesp::Testing::TemporaryFolder runtime;
    std::unique_ptr<kesp::Testing::ChildProcess> hub;
};

Serving& serving()
{
    static Serving instance;
    return instance;
}

int collectedSessions()
{
    int count = 0;
    for (const auto& line : serving().stage.logLines("collector"))
        if (line.isObject() && line.asObject().contains("message") && line.asObject().at("message").isObject() &&
            line.asObject().at("message").asObject().contains("event") &&
            line.asObject().at("message").asObject().at("event") == Quor::Json::Value("app_closed"))
            ++count;
    return count;
}

// Until the collector holds more than `before` ended sessions, or a minute passed.
void waitForSessionReport(int before)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (collectedSessions() <= before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Exec to exit of the launch; then, untimed, the session report the hub sends in the background once the
// launch has left, so that one iteration's report does not load the next. Its time after the launch's exit
// is the counter report_ms.
void BM_DeferringSecondLaunch(benchmark::State& state)
{
    const auto environment = serving().environment();
    double reportSeconds = 0;
    for (auto _ : state)
    {
        const int before = collectedSessions();
        const auto run = kesp::Testing::runToEnd({OSTREL_HUB_PATH, "ostrel://session/refresh"}, environment);
        if (run.code != 0)
            state.SkipWithError("the second hub failed");
        state.PauseTiming();
        const auto exited = Clock::now();
        waitForSessionReport(before);
        reportSeconds += std::chrono::duration<double>(Clock::now() - exited).count();
        state.ResumeTiming();
    }
    state.counters["report_ms"] = benchmark::Counter(reportSeconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DeferringSecondLaunch)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same hand-over made by the hub program itself, as every launch made it before the launcher: it loads
// all of the hub's libraries first, and reports its session before it exits.
void BM_DeferringSecondLaunchOfTheHubProgram(benchmark::State& state)
{
    const auto environment = serving().environment();
    const std::string hubProgram = (std::filesystem::path(OSTREL_HUB_PATH).parent_path() / "ostrel-hub").string();
    for (auto _ : state)
    {
        const auto run = kesp::Testing::runToEnd({hubProgram, "ostrel://session/refresh"}, environment);
        if (run.code != 0)
            state.SkipWithError("the second hub failed");
    }
}
BENCHMARK(BM_DeferringSecondLaunchOfTheHubProgram)->Unit(benchmark::kMillisecond)->Iterations(10);

// What a launch handing over the link sends the serving hub, recorded once: socat takes the hub's socket
// path for the launch and passes every connection on to the hub's own socket, moved aside meanwhile.
std::string recordedHandOver(const std::vector<std::string>& environment)
{
    static kesp::Testing::TemporaryFolder folder;
    const std::string file = (folder.path() / "hand-over.bin").string();
    const std::string path = serving().socketPath();
    const std::string aside = path + ".hub";
    std::filesystem::rename(path, aside);
    {
        kesp::Testing::ChildProcess relay({"socat", "-r", file, "UNIX-LISTEN:" + path + ",fork",
                                           "UNIX-CONNECT:" + aside},
                                          kesp::Testing::ChildProcess::Output::discarded,
                                          kesp::Testing::ChildProcess::Output::discarded);
        for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int before = collectedSessions();
        kesp::Testing::runToEnd({OSTREL_HUB_PATH, "ostrel://session/refresh"}, environment);
        waitForSessionReport(before);
        relay.kill(SIGTERM);
        relay.wait();
    }
    std::filesystem::remove(path);
    std::filesystem::rename(aside, path);
    return file;
}

void BM_SocatSendingTheHandOver(benchmark::State& state)
{
    const auto environment = serving().environment();
    const std::string file = recordedHandOver(environment);
    state.counters["bytes"] = double(std::filesystem::file_size(file));
    for (auto _ : state)
    {
        const auto run = kesp::Testing::runToEnd(
            {"/usr/bin/socat", "-u", "OPEN:" + file, "UNIX-CONNECT:" + serving().socketPath()}, environment);
        if (run.code != 0)
            state.SkipWithError("socat failed");
    }
}
BENCHMARK(BM_SocatSendingTheHandOver)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_VersionFlag(benchmark::State& state)
{
    const auto environment = serving().environment();
    for (auto _ : state)
    {
        const auto run = kesp::Testing::runToEnd({OSTREL_HUB_PATH, "--version"}, environment);
        if (run.code != 0)
            state.SkipWithError("--version failed");
    }
}
BENCHMARK(BM_VersionFlag)->Unit(benchmark::kMillisecond)->Iterations(10);

// A collector that takes connections and never answers.
struct SilentCollector
{
    SilentCollector()
        : process({"python3", "-c",
                   "import socket, time\n"
                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(64)\n"
                   "print(s.getsockname()[1], flush=True)\n"
                   "held = []\n"
                   "while True:\n"
                   "    held.append(s.accept()[0])\n"})
    {
        port = std::stoi(process.readLine(60000));
    }
    kesp::Testing::ChildProcess process;
    int port = 0;
};

void BM_QuitWithSilentCollector(benchmark::State& state)
{
    SilentCollector collector;
    ostrel::Demo::Testing::Stage stage;
    kesp::Testing::TemporaryFolder runtime;
    std::filesystem::create_directories(runtime.path());
    const std::string dataPlane = "OSTREL_ANALYTICS_DATA_PLANE_URL=http://127.0.0.1:" + std::to_string(collector.port);
    for (auto _ : state)
    {
        kesp::Testing::ChildProcess hub(stage.command(
            {"KESP_HEADLESS=1", dataPlane, "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtime.path().string(),
             OSTREL_HUB_PATH, "--headless"}));
        Serving::waitFor(hub, "[hub] started");
        const auto start = Clock::now();
        hub.kill(SIGTERM);
        hub.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["flush_bound_ms"] = 2000;
}
BENCHMARK(BM_QuitWithSilentCollector)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

constexpr const char* pageReadLine = "[hub] the page asked for the sign-in state";

// A display, a session bus and a stage shared by the windowed runs; the support component is local.
struct Windowed
{
    Windowed() : stage(withDisplay()), bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"})
    {
        std::filesystem::create_directories(runtime.path());
        busAddress = bus.readLine(60000);
        if (busAddress.empty())
            throw std::runtime_error("dbus-daemon did not start");
    }

    static ostrel::Demo::Testing::StageOptions withDisplay()
    {
        ostrel::Demo::Testing::StageOptions options;
        options.display = true;
        return options;
    }

    std::vector<std::string> command(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                   "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtime.path().string()});
        return stage.command(argv);
    }

    ostrel::Demo::Testing::Stage stage;
    kesp::Testing::ChildProcess bus;
    std::string busAddress;
    kesp::Testing::TemporaryFolder runtime;
};

Windowed& windowed()
{
    static Windowed instance;
    return instance;
}

// Reads lines until one holds `fragment`; false when the output ends or a minute passes without a line.
bool readUntil(kesp::Testing::ChildProcess& process, const std::string& fragment)
{
    for (auto line = process.readLine(60000); !line.empty(); line = process.readLine(60000))
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

void BM_HubColdStartToPageRead(benchmark::State& state)
{
    auto& shared = windowed();
    for (auto _ : state)
    {
        const auto start = Clock::now();
        kesp::Testing::ChildProcess hub(shared.command({OSTREL_HUB_PATH}));
        const bool read = readUntil(hub, pageReadLine);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        hub.kill(SIGTERM);
        hub.wait();
        if (!read)
            state.SkipWithError("the hub's page never asked for the sign-in state");
    }
}
BENCHMARK(BM_HubColdStartToPageRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_PageOnlyToPageRead(benchmark::State& state)
{
    auto& shared = windowed();
    for (auto _ : state)
    {
        const auto start = Clock::now();
        kesp::Testing::ChildProcess page(shared.command({PAGE_ONLY_PATH, OSTREL_WEB_PAGE_DIR, BRIDGE_SHIM_PATH}));
        const bool read = readUntil(page, "auth.getState");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        page.wait();
        if (!read)
            state.SkipWithError("the page never asked for the sign-in state");
    }
}
BENCHMARK(BM_PageOnlyToPageRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_DemoRunToPageRead(benchmark::State& state)
{
    kesp::Testing::TemporaryFolder demo;
    kesp::Testing::TemporaryFolder runtime;
    std::filesystem::create_directories(runtime.path());
    for (auto _ : state)
    {
        const auto start = Clock::now();
        // Its own display, bus and process group, as from a terminal without a desktop.
        kesp::Testing::ChildProcess run(
            {"env", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
             "OSTREL_DEMO_PORT=" + std::to_string(kesp::HTTP::Testing::findFreePort()),
             "DEMO_DIR=" + demo.path().string(), "DEMO_EMULATOR_DIR=" + (demo.path() / "no-emulator").string(),
             "OSTREL_HUB_GATE_CHANNEL=" + kesp::Testing::uniqueName("gate"),
             "OSTREL_HUB_MARKETING_CHANNEL=" + kesp::Testing::uniqueName("marketing"),
             "OSTREL_COMPONENT_OSTREL_RUNTIME_DIR=" + runtime.path().string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
             "setsid", "dbus-run-session", "--", std::string(DEMO_SOURCE_DIR) + "/run.sh", DEMO_BUILD_DIR});
        const bool read = readUntil(run, pageReadLine);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ::kill(-run.pid(), SIGINT);
        readUntil(run, "stopped; logs are in");
        run.wait();
        if (!read)
            state.SkipWithError("the run's page never asked for the sign-in state");
    }
}
BENCHMARK(BM_DemoRunToPageRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
