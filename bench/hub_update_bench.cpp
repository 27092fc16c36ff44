// The hub's own update and the installer download. The command-line self-update of a 200 MB hub archive
// from nginx on loopback, from the process's start to its exit: at most 1.2 times curl -o, sha256sum, unzip
// and mv of the same archive. A 500 MB installer downloaded as the installer update does it: within 10 % of
// curl -o from the same server.
#include "archive_tools.h"
#include "kesp/http/request.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/packager/download.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace
{

namespace fs = std::filesystem;

void writeRandom(const fs::path& file, size_t megabytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::ofstream out(file, std::ios::binary);
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < megabytes; ++i)
    {
        for (auto& byte : bytes)
            byte = char(random());
        out << bytes;
    }
}

// "OstrelHub.app" of 200 MB of incompressible bytes zipped, and a 500 MB installer, served by nginx.
struct Served
{
    Served()
    {
        const auto bundle = folder.path() / "tree/OstrelHub.app";
        fs::create_directories(bundle / "Contents/Resources");
        for (int i = 0; i < 20; ++i)
            writeRandom(bundle / ("Contents/Resources/blob" + std::to_string(i)), 10, 11 + i);
        fs::create_directories(served());
        Bench::shell("cd '" + (folder.path() / "tree").string() + "' && zip -q -r '" +
                     (served() / "hub.zip").string() + "' OstrelHub.app");
        hubSha256 = kesp::Testing::sha256sum(served() / "hub.zip");
        writeRandom(served() / "Ostrel-Setup.run", 500, 3);
        nginx = std::make_unique<kesp::HTTP::Testing::NginxServer>(served().string());
    }
    fs::path served() const { return folder.path() / "served"; }

    kesp::Testing::TemporaryFolder folder;
    std::string hubSha256;
    std::unique_ptr<kesp::HTTP::Testing::NginxServer> nginx;
};

Served& served()
{
    static Served files;
    return files;
}

// The running hub is an older "OstrelHub.app" in the folder that stands for the applications folder; the
// channel publishes the served archive. The driver runs as `ostrel shell` runs the pass, in its own home.
void BM_ShellSelfUpdateOf200MB(benchmark::State& state)
{
    auto& files = served();
    const auto root = files.folder.path() / "hub";
    const std::string manifest = (files.folder.path() / "channel.json").string();
    const std::string embedded = (files.folder.path() / "embedded.json").string();
    kesp::HTTP::Testing::writeFile(
        embedded, R"({"components": [{"name": "Ostrel", "kind": "hub", "channel": "stable"}]})");
    kesp::HTTP::Testing::writeFile(
        (files.served() / "channel.json").string(),
        R"({"components": [{"name": "Ostrel", "kind": "hub", "variants": [)"
        R"({"platform": "linux", "arch": "x64", "version": "2.1", "archiveUrl": ")" +
            files.nginx->url("/hub.zip") + R"(", "sha256": ")" + files.hubSha256 + R"("}]}]})");
    const std::string r = root.string();
    const std::string command =
        "env HOME='" + r + "/home' XDG_DATA_HOME='" + r + "/data' XDG_CACHE_HOME='" + r +
        "/cache' XDG_CONFIG_HOME='" + r + "/config' KESP_HEADLESS=1 OSTREL_HUB_MANIFEST_URL='" +
        files.nginx->url("/channel.json") + "' SELF_UPDATE_DRIVER_MANIFEST='" + embedded +
        "' SELF_UPDATE_DRIVER_VERSION=2.0 '" SELF_UPDATE_ONCE_PATH "' ensure 0 '" + r +
        "/apps/OstrelHub.app' > /dev/null";
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root / "apps/OstrelHub.app/Contents");
        state.ResumeTiming();
        Bench::shell(command);
    }
    if (!fs::exists(root / "apps/OstrelHub.app/Contents/Resources/blob19"))
        state.SkipWithError("the hub was not updated");
    fs::remove_all(root);
}
BENCHMARK(BM_ShellSelfUpdateOf200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlSha256sumUnzipMvOf200MB(benchmark::State& state)
{
    auto& files = served();
    Bench::installWithTools(state, files.folder.path() / "tools", files.nginx->url("/hub.zip"),
                            files.hubSha256, "OstrelHub.app");
}
BENCHMARK(BM_CurlSha256sumUnzipMvOf200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The installer update's download: the packager's downloader with the hub's progress record.
void BM_InstallerDownloadOf500MB(benchmark::State& state)
{
    auto& files = served();
    const auto target = files.folder.path() / "installer-updates/Ostrel-Setup.run";
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::remove_all(target.parent_path());
        fs::create_directories(target.parent_path());
        kesp::HTTP::DownloadProgress progress;
        state.ResumeTiming();
        Ostrel::Packager::downloadTo(files.nginx->url("/Ostrel-Setup.run"), target, &progress);
    }
    if (fs::file_size(target) != 500u << 20)
        state.SkipWithError("the installer was not downloaded whole");
    fs::remove_all(target.parent_path());
}
BENCHMARK(BM_InstallerDownloadOf500MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlOf500MB(benchmark::State& state)
{
    auto& files = served();
    const auto target = files.folder.path() / "curl/Ostrel-Setup.run";
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::remove_all(target.parent_path());
        fs::create_directories(target.parent_path());
        state.ResumeTiming();
        Bench::shell("curl -sf -o '" + target.string() + "' '" + files.nginx->url("/Ostrel-Setup.run") + "'");
    }
    fs::remove_all(target.parent_path());
}
BENCHMARK(BM_CurlOf500MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
