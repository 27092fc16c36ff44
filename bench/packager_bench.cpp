// The packager's speed goals: SHA-256 of an archive at least as fast as coreutils' sha256sum, unpacking
// a large archive (500 MB in 20,000 files) faster than Info-ZIP's unzip, with bsdtar for comparison,
// and a start-up pass over 50 up-to-date components settling in well under 100 ms.
#include "kesp/testing/pump.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/sha256/sha256.h"
#include "ostrel/packager/shell.h"
#include "ostrel/packager/unzip.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace
{

namespace fs = std::filesystem;

// The folder is kept between runs, which lets the costly inputs below be generated once and
// reused.
fs::path dataFolder()
{
    const fs::path folder = fs::temp_directory_path() / "ostrel-packager-bench";
    fs::create_directories(folder);
    return folder;
}

// Runs the command through the system shell and throws on a nonzero status. Timings of external
// tools therefore include starting the shell and the process.
void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Text-like bytes: they compress about as well as real program files do.
std::string sampleBytes(size_t size, std::mt19937& random)
{
    static const std::string words[] = {"component ", "archive ", "install ", "0x7f3a ",
                                        "\n",         "return ",  "{ }",      "version ",
                                        "plugin ",    "\t",       "staging ", "marker "};
    std::string text;
    // The loop can overshoot by less than one word plus a letter, at most 10 characters here, so
    // 16 spare bytes avoid a reallocation.
    text.reserve(size + 16);
    while (text.size() < size)
    {
        text += words[random() % std::size(words)];
        // A random capital after about one word in four breaks up the repetition, so the text does
        // not compress too well.
        if (random() % 4 == 0)
            text += char('A' + random() % 26);
    }
    text.resize(size);
    return text;
}

const fs::path& hashInput()
{
    // Built on first use and shared by both hashing benchmarks. They call this before their timed
    // loop, so generation is not measured.
    static const fs::path file = []
    {
        const fs::path path = dataFolder() / "hash-input.bin";
        // Comparing the size as well as existence means a file left short by an interrupted run is
        // written again.
        if (!fs::exists(path) || fs::file_size(path) != 512u << 20)
        {
            std::mt19937_64 random(1);
            std::ofstream out(path, std::ios::binary);
            // 65,536 words of 8 bytes make a 512 KiB block, so 1,024 writes give exactly 512 MiB.
            // The fixed seed makes the content repeatable.
            std::vector<uint64_t> block(1 << 16);
            for (size_t written = 0; written < (512u << 20); written += block.size() * 8)
            {
                for (auto& word : block)
                    word = random();
                out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
            }
        }
        return path;
    }();
    return file;
}

const fs::path& largeArchive()
{
    static const fs::path archive = []
    {
        const fs::path path = dataFolder() / "large.zip";
        // Existence alone decides here: after changing the generator below, delete the old archive
        // or it will be reused.
        if (!fs::exists(path))
        {
            const fs::path tree = dataFolder() / "large-tree";
            fs::remove_all(tree);
            std::mt19937 random(2);
            for (int i = 0; i < 20000; ++i)
            {
                // Spreads the files over 200 folders of 100 each. At 25 to 27 KiB apiece they add
                // up to roughly 530 MB unpacked.
                const fs::path file = tree / ("Big.app/Contents/Resources/d" + std::to_string(i % 200)) /
                                      ("file" + std::to_string(i) + ".dat");
                fs::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << sampleBytes(25 * 1024 + random() % 2048, random);
            }
            // Changing into the tree first keeps the entry names relative to it. -y stores
            // symbolic links as links.
            shell("cd '" + tree.string() + "' && zip -q -r -y '" + path.string() + "' .");
            fs::remove_all(tree);
        }
        return path;
    }();
    return archive;
}

void Sha256Ours(benchmark::State& state)
{
    const auto& file = hashInput();
    for (auto _ : state)
        benchmark::DoNotOptimize(Ostrel::Packager::sha256File(file));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(file)));
}
BENCHMARK(Sha256Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void Sha256Sha256sum(benchmark::State& state)
{
    const auto& file = hashInput();
    for (auto _ : state)
        shell("sha256sum '" + file.string() + "' > /dev/null");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(file)));
}
// Wall time is needed because the hashing happens in a child process, whose processor time is not
// counted as this one's.
BENCHMARK(Sha256Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared frame for the three unpackers, so they get the same archive and an empty target folder.
// extract must finish its work before returning.
template <typename Extract> void unpack(benchmark::State& state, Extract extract)
{
    const auto& archive = largeArchive();
    const fs::path out = dataFolder() / "out";
    for (auto _ : state)
    {
        // Deleting the previous 20,000 files is slow and would distort the result, so it is kept
        // out of the timing.
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        extract(archive, out);
    }
    // Counts the compressed archive's size, not the unpacked bytes, so the rate is lower than the
    // write rate to disk.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(archive)));
    fs::remove_all(out);
}

void UnzipOurs(benchmark::State& state)
{
    unpack(state, [](const fs::path& a, const fs::path& o) { Ostrel::Packager::unzip(a, o); });
}
BENCHMARK(UnzipOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void UnzipInfoZip(benchmark::State& state)
{
    // -o overwrites without asking, so the tool cannot stop at a prompt.
    unpack(state, [](const fs::path& a, const fs::path& o)
           { shell("unzip -q -o '" + a.string() + "' -d '" + o.string() + "'"); });
}
BENCHMARK(UnzipInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void UnzipBsdtar(benchmark::State& state)
{
    unpack(state, [](const fs::path& a, const fs::path& o)
           { shell("bsdtar -xf '" + a.string() + "' -C '" + o.string() + "'"); });
}
BENCHMARK(UnzipBsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The start-up pass over 50 installed, up-to-date components, from start() to onAllDone, with the
// manifest already in memory (its round trip is not part of the goal).
void StartupPassFiftyUpToDate(benchmark::State& state)
{
    const fs::path root = dataFolder() / "pass-root";
    // Starts from an empty root, so nothing left by an interrupted run can affect the pass.
    fs::remove_all(root);
    const Ostrel::Packager::Paths paths{root, root / "apps", "", "", ""};
    Ostrel::Packager::Manifest manifest;
    for (int i = 0; i < 50; ++i)
    {
        Ostrel::Packager::ComponentInfo component;
        component.name = "Component" + std::to_string(i);
        // Every fifth component is an app, giving 10 apps and 40 of the empty kind.
        component.kind = i % 5 == 0 ? "app" : "";
        Ostrel::Packager::ComponentVariant variant;
        variant.platform = "linux";
        variant.version = "1.0." + std::to_string(i);
        variant.archiveUrl = "http://127.0.0.1:9/" + component.name + ".zip";
        variant.sha256 = std::string(64, 'a');
        component.variants = {variant};
        const auto folder = paths.componentDirFor(component.name, component.kind, "");
        fs::create_directories(folder / "payload");
        // The marker repeats the version, URL and hash of the manifest's variant. If either side
        // changes alone, the component no longer matches its manifest entry.
        Ostrel::Packager::saveComponentMarker(
            {component.name, variant.version, variant.archiveUrl, variant.sha256},
            paths.markerPathFor(component.name, component.kind, ""));
        manifest.components.push_back(component);
    }

    for (auto _ : state)
    {
        Ostrel::Packager::ShellConfig config;
        // Captures the manifest by reference and returns a copy, so each iteration's shell gets
        // its own. Config and shell construction fall inside the timed region.
        config.manifestProducer = [&manifest] { return manifest; };
        config.paths = paths;
        Ostrel::Packager::Shell shell(std::move(config));
        bool settled = false;
        // Set before start(), so completion cannot be missed however early it comes.
        shell.onAllDone = [&] { settled = true; };
        shell.start();
        kesp::Testing::pumpUntil([&] { return settled; });
        // Guards against timing the wrong work: the pass must have ended as done, and the last
        // component is sampled for its status.
        if (shell.getProgress().phase != "done" ||
            shell.getProgress().components.back().status != "up-to-date")
            state.SkipWithError("the pass did not find everything up to date");
    }
    fs::remove_all(root);
}
BENCHMARK(StartupPassFiftyUpToDate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
