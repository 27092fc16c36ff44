// The demo server's archive serving, unthrottled, against `python3 -m http.server` on the same files in the
// same run: a download of the 20 MB support component and of a small application archive, with the HTTP
// client the hub downloads with.
#include "kesp/http/download.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;

namespace
{

const std::string content = DEMO_CONTENT_DIR;
const char* const archives[] = {"/artifacts/ostrel-runtime/1.0.0/linux-x64.zip", "/artifacts/velnik/1.4.0/linux-x64.zip"};

// Both servers for the whole run, on free loopback ports.
struct Peers
{
    Peers()
    {
        demo = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{
            "python3", DEMO_SERVER, "--content", content, "--state", (scratch.path() / "state").string(), "--log",
            (scratch.path() / "log").string(), "--exit-with-stdin"});
        demoPort = readPortLine(*demo);
        plainPort = findFreePort();
        plain = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", content,
                                     std::to_string(plainPort)},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        if (!waitForPort(plainPort, 60000))
            throw std::runtime_error("python3 -m http.server did not start");
    }

    kesp::Testing::TemporaryFolder scratch;
    std::unique_ptr<kesp::Testing::ChildProcess> demo;
    std::unique_ptr<kesp::Testing::ChildProcess> plain;
    int demoPort = 0;
    int plainPort = 0;
};

Peers& peers()
{
    static Peers instance;
    return instance;
}

void download(benchmark::State& state, int port)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + archives[state.range(0)];
    const auto destination = peers().scratch.path() / "download.zip";
    for (auto _ : state)
    {
        const auto response = downloadToFile(Request(url), destination.string());
        if (!response.error.empty() || response.status != 200)
            state.SkipWithError(("download failed: " + response.error).c_str());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(std::filesystem::file_size(destination)));
}

void BM_ArchiveFromDemoServer(benchmark::State& state)
{
    download(state, peers().demoPort);
}

void BM_ArchiveFromPythonHttpServer(benchmark::State& state)
{
    download(state, peers().plainPort);
}

// 0: the 20 MB support component, 1: an application.
BENCHMARK(BM_ArchiveFromDemoServer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveFromPythonHttpServer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
