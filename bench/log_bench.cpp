// Lines per second through kesp::log with its per-line flush to standard output and the log file, from
// one and from eight threads. Standard output goes to /dev/null while the lines are timed, so the
// figures measure the log, not the terminal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "kesp/core/log.h"

namespace
{
namespace fs = std::filesystem;

struct QuietStandardOutput
{
    QuietStandardOutput()
    {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStandardOutput()
    {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    int saved;
};

void BM_LogLine(benchmark::State& state)
{
    static fs::path folder;
    static QuietStandardOutput* quiet = nullptr;
    if (state.thread_index() == 0)
    {
        std::string pattern = (fs::temp_directory_path() / "kesp-log-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        kesp::setLogFile((folder / "hub-native.log").string());
        quiet = new QuietStandardOutput;
    }

    const std::string text = "[bench] a typical line of about sixty characters of text";
    for (auto _ : state)
        kesp::log(text);
    state.SetItemsProcessed(state.iterations());

    if (state.thread_index() == 0)
    {
        delete quiet;
        kesp::setLogFile("");
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();
} // namespace
