// Shared by the benchmarks that time the hub's installs of a zipped bundle against what a user would do by
// hand with the system's tools: curl -o, sha256sum, unzip and mv.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Bench
{

inline void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Each iteration empties `root`, then downloads the archive at `url`, checks its digest, unzips it and
// moves its `bundle` into root/"apps".
inline void installWithTools(benchmark::State& state, const std::filesystem::path& root,
                             const std::string& url, const std::string& sha256, const std::string& bundle)
{
    const std::string r = root.string();
    for (auto _ : state)
    {
        state.PauseTiming();
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "apps");
        state.ResumeTiming();
        shell("curl -sf -o '" + r + "/archive.zip' '" + url + "' && test \"$(sha256sum '" + r +
              "/archive.zip' | cut -d' ' -f1)\" = " + sha256 + " && unzip -q '" + r + "/archive.zip' -d '" +
              r + "/staging' && mv '" + r + "/staging/" + bundle + "' '" + r + "/apps/" + bundle + "'");
    }
    std::filesystem::remove_all(root);
}

} // namespace Bench
