// The hub process, headless (KESP_HEADLESS=1) against the demo server on a free port:
// - a second launch that defers to the serving hub, exec to exit, against `ostrel --version` of the same
//   executable in the same run;
// - quitting (SIGTERM takes the quit path of the tray's "Quit Ostrel") with a collector that accepts and
//   never answers, against the 2000 ms bound of the analytics flush.
#include "demo/stage_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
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

    ostrel::Demo::Testing::Stage stage;
    kesp::Testing::TemporaryFolder runtime;
    std::unique_ptr<kesp::Testing::ChildProcess> hub;
};

Serving& serving()
{
    static Serving instance;
    return instance;
}

void BM_DeferringSecondLaunch(benchmark::State& state)
{
    const auto environment = serving().environment();
    for (auto _ : state)
    {
        const auto run = kesp::Testing::runToEnd({OSTREL_HUB_PATH, "ostrel://session/refresh"}, environment);
        if (run.code != 0)
            state.SkipWithError("the second hub failed");
    }
}
BENCHMARK(BM_DeferringSecondLaunch)->Unit(benchmark::kMillisecond)->Iterations(10);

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

} // namespace
