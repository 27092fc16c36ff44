// The app hub's speed goals. getState, polled every 300 ms on the message thread during a pass, for 50
// installed apps with 4 companion plug-ins each: at most twice a plain loop making the same stat and read
// calls and writing an equal record with Quor, and under 2 ms. A fresh install of a 300 MB app archive
// from nginx on loopback, from the request to "idle": at most 1.2 times curl -o, sha256sum, unzip and mv
// of the same archive.
#include "archive_tools.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/packager/installed.h"
#include "quor/json_reflector.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Ostrel::Packager::ComponentInfo;
using Ostrel::Packager::ComponentVariant;
using Ostrel::Packager::Paths;

// The braces fill ComponentVariant by position, so this list must keep the order of its fields.
// Only version, address and digest differ between callers.
ComponentVariant variant(const std::string& version, const std::string& url, const std::string& sha256)
{
    return {"linux", "x64", version, url, sha256, 1 << 20, "2026-12-01"};
}

// 50 installed apps, each with four companion plug-ins on disk, every marker current.
struct InstalledCatalogue
{
    // Fills the catalogue with 50 × 5 = 250 entries, each app followed by its plug-ins: App7, then
    // App7Fx0 to App7Fx3. Each marker repeats the version, address and digest of its variant, so a
    // change to one needs the same change to the other.
    InstalledCatalogue()
    {
        paths = {folder.path() / "root", folder.path() / "apps", folder.path() / "vst3", "", folder.path() / "clap"};
        for (int a = 0; a < 50; ++a)
        {
            ComponentInfo app;
            app.name = "App" + std::to_string(a);
            app.kind = "app";
            app.variants = {variant("1.0", "http://127.0.0.1:9/a.zip", std::string(64, 'a'))};
            fs::create_directories(paths.appsDir / (app.name + ".app/Contents/Linux"));
            Ostrel::Packager::saveComponentMarker({app.name, "1.0", "http://127.0.0.1:9/a.zip", std::string(64, 'a')},
                                                  paths.markerPathFor(app.name, "app", app.name));
            catalogue.push_back(app);
            for (int p = 0; p < 4; ++p)
            {
                ComponentInfo plugin;
                plugin.name = app.name + "Fx" + std::to_string(p);
                plugin.kind = "plugin";
                plugin.executableName = plugin.name + ".vst3";
                plugin.displayName = plugin.name;
                // The link from plug-in to app; the plain loop finds an app's companions by
                // comparing this with the app's name.
                plugin.installsWith = app.name;
                plugin.variants = {variant("1.0", "http://127.0.0.1:9/p.zip", std::string(64, 'b'))};
                fs::create_directories(paths.pluginDir / plugin.executableName);
                Ostrel::Packager::saveComponentMarker(
                    {plugin.name, "1.0", "http://127.0.0.1:9/p.zip", std::string(64, 'b')},
                    paths.markerPathFor(plugin.name, "plugin", plugin.executableName));
                catalogue.push_back(plugin);
            }
        }
    }

    kesp::Testing::TemporaryFolder folder;
    Paths paths;
    std::vector<ComponentInfo> catalogue;
};

// Built on first use, ahead of the timed loops, and shared, so both benchmarks look at the same
// files.
InstalledCatalogue& installedCatalogue()
{
    static InstalledCatalogue catalogue;
    return catalogue;
}

void BM_GetStateWithItsReply(benchmark::State& state)
{
    auto& installed = installedCatalogue();
    ostrel::AppHubApi hub(installed.paths);
    hub.configure(installed.catalogue);
    for (auto _ : state)
    {
        auto text = Quor::toJsonText(hub.getState());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_GetStateWithItsReply)->Unit(benchmark::kMicrosecond);

// The same disk work by hand: a stat of each launch path and of each companion's folder, a read of each
// app's marker, and Quor writing a record of the same shape.
void BM_PlainLoopWithTheSameCalls(benchmark::State& state)
{
    auto& installed = installedCatalogue();
    for (auto _ : state)
    {
        ostrel::HubState record;
        for (const auto& app : installed.catalogue)
        {
            if (app.kind != "app")
                continue;
            // Given to the filesystem calls so that a failed look counts as "not there" instead of
            // throwing.
            std::error_code error;
            ostrel::HubProduct product;
            product.id = app.name;
            if (fs::exists(installed.paths.appLaunchPath(app), error))
            {
                std::ifstream in(installed.paths.markerPathFor(app.name, app.kind, app.name));
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                Ostrel::Packager::ResolvedComponent marker;
                Quor::fromJsonText(text, marker);
                product.version = marker.version;
            }
            // Each app scans the whole catalogue, 50 × 250 = 12,500 passes in all, but the name is
            // compared first, so only its 4 companions reach the disk: 200 folder checks per
            // iteration.
            for (const auto& plugin : installed.catalogue)
                if (plugin.installsWith == app.name &&
                    !fs::is_directory(installed.paths.componentDirFor(plugin.name, plugin.kind, plugin.executableName),
                                      error))
                    product.missingPlugins.push_back(plugin.name);
            record.products.push_back(std::move(product));
        }
        auto text = Quor::toJsonText(record);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PlainLoopWithTheSameCalls)->Unit(benchmark::kMicrosecond);

// A 300 MB bundle of incompressible bytes, stored as zip does by default, served by nginx.
struct LargeArchive
{
    // Each step needs the one before: the tree is written, zipped into "served", hashed, and only
    // then does nginx start on that folder, which holds nothing but the archive.
    LargeArchive()
    {
        const auto bundle = folder.path() / "tree/Big.app";
        fs::create_directories(bundle / "Contents/Linux");
        fs::create_directories(bundle / "Contents/Resources");
        std::ofstream(bundle / "Contents/Linux/Big") << "#!/bin/sh\n";
        fs::permissions(bundle / "Contents/Linux/Big", fs::perms(0755));
        // A fixed seed gives the same blob bytes in every run, so figures from different runs can
        // be compared.
        std::mt19937 random(7);
        // 30 files of 10 << 20 = 10,485,760 bytes make 314,572,800 bytes, with only one file's
        // bytes held in memory at a time.
        for (int i = 0; i < 30; ++i)
        {
            std::string bytes(10 << 20, '\0');
            for (auto& byte : bytes)
                byte = char(random());
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before zip reads it.
            std::ofstream(bundle / ("Contents/Resources/blob" + std::to_string(i)), std::ios::binary) << bytes;
        }
        fs::create_directories(folder.path() / "served");
        // zip runs from inside the tree so that entry names start with Big.app, the name
        // BM_CurlSha256sumUnzipMv later moves into place.
        Bench::shell("cd '" + (folder.path() / "tree").string() + "' && zip -q -r '" +
              (folder.path() / "served/big.zip").string() + "' Big.app");
        sha256 = kesp::Testing::sha256sum(folder.path() / "served/big.zip");
        nginx = std::make_unique<kesp::HTTP::Testing::NginxServer>((folder.path() / "served").string());
    }

    kesp::Testing::TemporaryFolder folder;
    std::string sha256;
    // Declared last and so destroyed first: nginx stops before the folder it serves is removed.
    std::unique_ptr<kesp::HTTP::Testing::NginxServer> nginx;
};

LargeArchive& largeArchive()
{
    static LargeArchive archive;
    return archive;
}

void BM_FreshInstallOf300MB(benchmark::State& state)
{
    auto& archive = largeArchive();
    ComponentInfo app;
    app.name = "Big";
    app.kind = "app";
    app.variants = {variant("1.0", archive.nginx->url("/big.zip"), archive.sha256)};
    const auto root = archive.folder.path() / "hub";
    const Paths paths{root / "root", root / "apps", root / "vst3", "", root / "clap"};
    for (auto _ : state)
    {
        state.PauseTiming();
        // Removing the previous install and making a new hub happen with timing paused, so each
        // iteration starts without installed files and only the install is compared.
        fs::remove_all(root);
        ostrel::AppHubApi hub(paths);
        hub.configure({app});
        state.ResumeTiming();
        hub.installProduct({"Big"});
        // The pump polls getState on this thread and gives up after ten minutes. An operation that
        // stopped in some other phase also ends the pump, so the phase must be "idle" as well for
        // the run to count.
        if (!kesp::Testing::pumpUntil([&] { return !ostrel::isRunningPhase(hub.getState().operation.phase); },
                                      std::chrono::minutes(10)) ||
            hub.getState().operation.phase != "idle")
            state.SkipWithError("the install did not finish");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_FreshInstallOf300MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlSha256sumUnzipMv(benchmark::State& state)
{
    auto& archive = largeArchive();
    // The helper holds the timed loop and empties its own "tools" folder, so it touches neither
    // the hub's files nor the served archive.
    Bench::installWithTools(state, archive.folder.path() / "tools", archive.nginx->url("/big.zip"), archive.sha256,
                            "Big.app");
}
// Real time is needed because the tools run as child processes, whose CPU time is not counted to
// this one.
BENCHMARK(BM_CurlSha256sumUnzipMv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
