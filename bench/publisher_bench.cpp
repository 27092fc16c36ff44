// Publishing a 1 GB single-file payload into a system folder through the privileged publisher and the real
// daemon, against what a user would do by hand: sha256sum, then cp. The publisher hashes the file, the
// daemon copies it aside, hashes it again and checks its signature. Goal: at most 2.5 times sha256sum + cp.
// Runs as root (the daemon hands the install to root) against a temporary system prefix.
#include "kesp/core/processes.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace
{

// One signed 1 GB payload, a daemon serving a temporary prefix, and a signed publisher program, for the run.
struct Publishing
{
    kesp::Testing::TemporaryFolder folder;
    fs::path payload = folder.path() / "stage" / "Echo.clap";
    fs::path publisher = folder.path() / "bin" / "publish_once";
    std::optional<kesp::Processes::Process> daemon;
    bool ready = false;

    Publishing()
    {
        if (::geteuid() != 0)
            return;
        const auto key = ostrel::install::generateSigningKey();
        const auto publicKey = folder.path() / "team.pub";
        std::ofstream(publicKey) << ostrel::install::publicKeyFileText(ostrel::install::publicKeyOf(key));
        ::setenv("OSTREL_SYSTEM_PREFIX", (folder.path() / "prefix").c_str(), 1);
        ::setenv("OSTREL_INSTALLHELPER_SOCKET", (folder.path() / "helper.sock").c_str(), 1);
        ::setenv("OSTREL_TRUSTED_KEYS", publicKey.c_str(), 1);

        fs::create_directories(payload.parent_path());
        {
            std::ofstream out(payload, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = char(i * 131 + 7);
            for (int i = 0; i < 1024; ++i)
                out.write(block.data(), std::streamsize(block.size()));
        }
        ostrel::install::signFile(payload, key);

        fs::create_directories(publisher.parent_path());
        fs::copy_file(PUBLISH_ONCE_PATH, publisher);
        ostrel::install::signFile(publisher, key, "publisher");
        const auto helper = ostrel::install::helperExecutablePath();
        fs::create_directories(helper.parent_path());
        fs::copy_file(INSTALL_HELPER_PATH, helper);
        ostrel::install::signFile(helper, key, "daemon");
        daemon.emplace(kesp::Processes::ProcessOptions{.executable = helper.string(), .captureOutput = false});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(folder.path() / "helper.sock") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready = fs::exists(folder.path() / "helper.sock");
    }
};

Publishing& publishing()
{
    static Publishing instance;
    return instance;
}

void BM_Publish_PublisherAndDaemon(benchmark::State& state)
{
    auto& fixture = publishing();
    if (!fixture.ready)
    {
        state.SkipWithError("needs root to run the daemon");
        return;
    }
    const auto to = ostrel::install::privilegedRootFolder(ostrel::install::PrivilegedRoot::clap) / "Echo.clap";
    fs::create_directories(to.parent_path());
    for (auto _ : state)
    {
        const auto run = ostrel::install::runTool(fixture.publisher.string(), {fixture.payload.string(), to.string()});
        if (!run.ok)
            state.SkipWithError(("publish failed: " + run.output).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_Publish_PublisherAndDaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Publish_Sha256sumAndCp(benchmark::State& state)
{
    auto& fixture = publishing();
    if (!fixture.ready)
    {
        state.SkipWithError("needs root to run the daemon");
        return;
    }
    const auto to = fixture.folder.path() / "by-hand" / "Echo.clap";
    fs::create_directories(to.parent_path());
    for (auto _ : state)
    {
        if (!ostrel::install::runTool("/usr/bin/sha256sum", {fixture.payload.string()}).ok ||
            !ostrel::install::runTool("/usr/bin/cp", {fixture.payload.string(), to.string()}).ok)
            state.SkipWithError("sha256sum or cp failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_Publish_Sha256sumAndCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
