// The file layer against the system's own tools, in the same run: walkDirectory over a tree of 100,000
// files against `find`, and readFile and MemoryMappedFile over a 1 GB file against `cat > /dev/null`.
// The goal is within 1.5x of each tool; the "ratio" counter says how far we are. The data lives in a
// private temporary folder; KESP_BENCH_FILES and KESP_BENCH_MEGABYTES scale it down on small machines.
#include <benchmark/benchmark.h>

#include "kesp/core/directory_walk.h"
#include "kesp/core/files.h"
#include "kesp/core/memory_mapped_file.h"
#include "kesp/core/processes.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;

long readScale(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

// Made once for the whole run and removed when the program ends.
struct BenchData
{
    BenchData()
    {
        std::string pattern = (fs::temp_directory_path() / "kesp-files-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root = pattern;

        // 100 folders of 1000 files under 10 top-level folders, like an unpacked component tree.
        fileCount = readScale("KESP_BENCH_FILES", 100000);
        const long perFolder = 1000;
        for (long i = 0; i < fileCount; ++i)
        {
            auto folder = root / "tree" / ("top" + std::to_string(i / (perFolder * 10))) /
                          ("mid" + std::to_string((i / perFolder) % 10));
            if (i % perFolder == 0)
                fs::create_directories(folder);
            kesp::Files::writeFile(kesp::FilePath(folder / ("file" + std::to_string(i) + ".dat")), "x");
        }

        bigSize = std::uint64_t(readScale("KESP_BENCH_MEGABYTES", 1024)) << 20;
        std::string chunk(std::size_t(1) << 20, 'q');
        std::FILE* out = std::fopen((root / "big.bin").c_str(), "wb");
        for (std::uint64_t written = 0; written < bigSize; written += chunk.size())
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fclose(out);
    }
    ~BenchData() { fs::remove_all(root); }

    fs::path root;
    long fileCount = 0;
    std::uint64_t bigSize = 0;
};

BenchData& data()
{
    static BenchData instance;
    return instance;
}

double secondsOf(const auto& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double runTool(const std::string& script, const std::string& argument)
{
    return secondsOf(
        [&]
        {
            auto result = kesp::Processes::runAndCapture("/bin/sh", {"-c", script, "sh", argument});
            if (result.exitCode != 0)
                std::abort();
        });
}

// Times `ours` and `tool` alternately, so both see the same cache and machine load.
void compare(benchmark::State& state, const auto& ours, double (*tool)())
{
    double oursTotal = 0, toolTotal = 0;
    for (auto _ : state)
    {
        double seconds = secondsOf(ours);
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        toolTotal += tool();
    }
    state.counters["tool_ms"] = benchmark::Counter(toolTotal * 1000 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(oursTotal / toolTotal);
}

double findTree()
{
    return runTool("find \"$1\" > /dev/null", (data().root / "tree").string());
}

double catBig()
{
    return runTool("cat \"$1\" > /dev/null", (data().root / "big.bin").string());
}

void BM_WalkDirectory_VsFind(benchmark::State& state)
{
    const kesp::FilePath tree((data().root / "tree").string());
    kesp::Files::DirectoryOptions options;
    options.recursive = true;
    compare(
        state,
        [&]
        {
            long entries = 0;
            kesp::Files::walkDirectory(tree, options,
                                       [&](const kesp::Files::DirectoryEntry&)
                                       {
                                           ++entries;
                                           return kesp::Files::Visit::Continue;
                                       });
            if (entries < data().fileCount)
                std::abort();
        },
        findTree);
    state.counters["files"] = benchmark::Counter(double(data().fileCount));
}
BENCHMARK(BM_WalkDirectory_VsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFile_VsCat(benchmark::State& state)
{
    const kesp::FilePath big((data().root / "big.bin").string());
    compare(
        state,
        [&]
        {
            auto bytes = kesp::Files::readFile(big);
            if (bytes.size() != data().bigSize)
                std::abort();
            benchmark::DoNotOptimize(bytes.data());
        },
        catBig);
    state.SetBytesProcessed(std::int64_t(state.iterations() * data().bigSize));
}
BENCHMARK(BM_ReadFile_VsCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MemoryMappedFile_VsCat(benchmark::State& state)
{
    const kesp::FilePath big((data().root / "big.bin").string());
    compare(
        state,
        [&]
        {
            kesp::MemoryMappedFile mapped(big);
            // Every byte is read, as cat reads every byte.
            const auto* words = static_cast<const std::uint64_t*>(mapped.getData());
            std::uint64_t sum = 0;
            for (std::uint64_t i = 0; i < mapped.getSize() / 8; ++i)
                sum += words[i];
            benchmark::DoNotOptimize(sum);
        },
        catBig);
    state.SetBytesProcessed(std::int64_t(state.iterations() * data().bigSize));
}
BENCHMARK(BM_MemoryMappedFile_VsCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
