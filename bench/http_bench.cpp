// Loopback download speed of the HTTP client against the usual command-line tools, and how quickly a
// cancelled download stops. KESP_HTTP_BENCH_MB sets the file size (default 1024 MB).
#include "kesp/http/download.h"
#include "kesp/http/testing/peers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;

namespace
{
// Per-connection rate of the limited location; six connections share no other limit.
constexpr const char* perConnectionRate = "40m";

// The shift turns megabytes into bytes: the default 1024 becomes 1,073,741,824. Text that is not a
// number reads as 0, and anything below 8 is raised to 8. The variable is read again on each call,
// so it must not change during a run.
int64_t fileBytes()
{
    const char* megabytes = std::getenv("KESP_HTTP_BENCH_MB");
    int64_t count = megabytes ? std::atoll(megabytes) : 1024;
    return std::max<int64_t>(count, 8) << 20;
}

// One nginx and one file for the whole run.
struct Peers
{
    Peers()
    {
        std::string block = makeContent(1 << 20, 21);
        std::ofstream out(served / "big.bin", std::ios::binary);
        for (int64_t written = 0; written < fileBytes(); written += int64_t(block.size()))
            out.write(block.data(), std::streamsize(block.size()));
        // Closed before nginx starts, so the buffered end of the file is written out before anyone
        // can ask for it.
        out.close();
        nginx = std::make_unique<NginxServer>(served.path(), perConnectionRate);
    }

    // Members are destroyed in reverse order: nginx goes first, and only then the folder it serves
    // from. Keep it declared last.
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    std::unique_ptr<NginxServer> nginx;
};

// The first call writes the file and starts nginx, which is slow. Benchmarks that work out their
// destination before the loop keep this out of their times; later calls return the same instance.
Peers& peers()
{
    static Peers instance;
    return instance;
}

// Both checks are needed: error covers a transfer that broke, status an answer such as 404 that
// arrived intact. A ranged download must report 200 too, not 206.
void requireSuccess(benchmark::State& state, const Response& response)
{
    if (!response.error.empty() || response.status != 200)
        state.SkipWithError(("download failed: " + response.error).c_str());
}

void BM_SingleStreamOurs(benchmark::State& state)
{
    std::string destination = peers().local / "ours.bin";
    for (auto _ : state)
        requireSuccess(state, downloadToFile(Request(peers().nginx->url("/big.bin")), destination));
    state.SetBytesProcessed(state.iterations() * fileBytes());
}

void BM_SingleStreamCurl(benchmark::State& state)
{
    // Each iteration starts a new curl process, so its start-up counts in the time; the same
    // output file is overwritten.
    std::string destination = peers().local / "curl.bin";
    for (auto _ : state)
        if (runCommand("curl -s -o '" + destination + "' '" + peers().nginx->url("/big.bin") + "'")
                .exitCode != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(state.iterations() * fileBytes());
}

void BM_SixRangesOurs(benchmark::State& state)
{
    std::string destination = peers().local / "ours-ranges.bin";
    for (auto _ : state)
    {
        // This location limits each connection, so the speed shows whether the ranges really run
        // side by side: six connections at 40 MB/s can reach 240 MB/s together, while one would
        // stay at 40.
        Request request(peers().nginx->url("/limited/big.bin"));
        request.parallelism = 6;
        requireSuccess(state, downloadToFile(request, destination));
    }
    state.SetBytesProcessed(state.iterations() * fileBytes());
}

void BM_SixRangesAria2(benchmark::State& state)
{
    // -x 6 allows six connections to the server and -s 6 splits the file among them, matching
    // parallelism = 6 above. The overwrite and renaming options make each iteration download to
    // the same name again, and no time goes into reserving disk space.
    for (auto _ : state)
        if (runCommand("aria2c -q -x 6 -s 6 --allow-overwrite=true --file-allocation=none "
                       "--auto-file-renaming=false "
                       "-d '" +
                       peers().local.path().string() + "' -o aria2.bin '" + peers().nginx->url("/limited/big.bin") +
                       "'")
                .exitCode != 0)
            state.SkipWithError("aria2c failed");
    state.SetBytesProcessed(state.iterations() * fileBytes());
}

// From setting the cancel flag, late in a full-speed transfer (after 80 % of the file), to downloadToFile
// returning, in milliseconds. The partial files are largest then, so removing them is slowest.
void BM_CancelLatency(benchmark::State& state)
{
    const int32_t parallelism = int32_t(state.range(0));
    std::string destination = peers().local / "cancelled.bin";
    const int64_t lateBytes = fileBytes() / 5 * 4;
    double worstMs = 0;
    for (auto _ : state)
    {
        DownloadProgress progress;
        Request request(peers().nginx->url("/big.bin"));
        request.parallelism = parallelism;
        request.progress = &progress;
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller(
            [&]
            {
                // The flag is polled every 200 microseconds, so the cancel comes slightly after
                // the 80% mark. Checking finished ends the wait when the transfer stops before
                // reaching it; otherwise the join below would hang.
                while (progress.downloaded < lateBytes && !progress.finished)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Taken before the flag is set, so the whole reaction of the download falls inside
                // the measured time.
                cancelledAt = std::chrono::steady_clock::now();
                progress.cancel = true;
            });
        Response response = downloadToFile(request, destination);
        auto ended = std::chrono::steady_clock::now();
        // The end time is already taken, so waiting for the thread is not counted. The join must
        // still come before cancelledAt is read, since the other thread writes it.
        canceller.join();
        double ms = std::chrono::duration<double, std::milli>(ended - cancelledAt).count();
        // Google Benchmark expects seconds: 50 ms is passed as 0.05.
        state.SetIterationTime(ms / 1000.0);
        worstMs = std::max(worstMs, ms);
        // A download that completes before it notices the flag has no cancel latency, so it fails
        // the benchmark.
        if (response.error != "cancelled")
            state.SkipWithError(("not cancelled: " + response.error).c_str());
    }
    state.counters["worst_ms"] = worstMs;
}
} // namespace

// Real time is needed because the work happens largely outside the benchmark's thread: curl and
// aria2c are processes of their own, whose CPU time would not be counted. The iterations are fixed
// because each one moves the whole file.
BENCHMARK(BM_SingleStreamOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SingleStreamCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SixRangesOurs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SixRangesAria2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Runs once with a single connection and once with six; the reported time is the one set by
// SetIterationTime, not the length of the transfer.
BENCHMARK(BM_CancelLatency)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
