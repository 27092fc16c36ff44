// The message thread against bare GLib in the same run: post-to-run latency (median and 99th
// percentile, 1 and 8 posting threads) of callAsync against g_idle_add, and the jitter of a Timer at 10
// and 30 Hz against g_timeout_add.
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Each posting thread contributes this many samples, so one thread yields 2,000 latencies and
// eight yield 16,000. Both latency benchmarks derive from it the total that tells them the last
// post has run.
constexpr int postsPerThread = 2000;

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts the caller's samples in place, so their original order is lost. The vector must not be
// empty, since size() - 1 is unsigned and would wrap.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples, const char* unit)
{
    std::sort(samples.begin(), samples.end());
    // The index is truncated, not interpolated: for 2,000 samples the median is element 999 (0.5 *
    // 1999) and the 99th percentile element 1979.
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    state.counters[std::string("median_") + unit] = at(0.5);
    state.counters[std::string("p99_") + unit] = at(0.99);
    state.counters[std::string("max_") + unit] = samples.back();
}

// Posting threads that space their posts a little, so the figure is the latency of one post rather than
// the depth of a flooded queue.
template <typename Post> void postFromThreads(int threads, Post post)
{
    // The threads share one callable by reference. It must therefore accept concurrent calls, and
    // it outlives them only because they are joined below.
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back(
            [&post]
            {
                for (int i = 0; i < postsPerThread; ++i)
                {
                    // The stamp is taken before post is entered, so the latency includes the cost
                    // of posting itself.
                    post(Clock::now());
                    const auto until = Clock::now() + std::chrono::microseconds(20);
                    // Spins because a sleep this short can overshoot by more than its own length.
                    // 2,000 posts thus take at least 40 ms per thread.
                    while (Clock::now() < until)
                    {
                    }
                }
            });
    for (auto& poster : posters)
        poster.join();
}

void BM_PostToRun_CallAsync(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    for (auto _ : state)
    {
        // Cleared every iteration, so the reported percentiles describe the last iteration only.
        latencies.clear();
        latencies.reserve(static_cast<std::size_t>(threads) * postsPerThread);
        const std::size_t total = static_cast<std::size_t>(threads) * postsPerThread;
        // postFromThreads blocks until its threads are joined, so it needs a thread of its own
        // while this one runs the loop.
        std::thread producer(
            [&]
            {
                postFromThreads(threads,
                                [&](Clock::time_point posted)
                                {
                                    kesp::Threads::callAsync(
                                        [&latencies, posted, total]
                                        {
                                            latencies.push_back(microseconds(Clock::now() - posted));
                                            // Ends on the count of callbacks run, not on the
                                            // producer finishing, because posts can still be
                                            // queued at that point.
                                            if (latencies.size() == total)
                                                kesp::Threads::MessageLoop::stop();
                                        });
                                });
            });
        // The 60 seconds are only an upper limit; normally the last callback's stop() ends the
        // run.
        kesp::Threads::MessageLoop::runFor(std::chrono::seconds(60));
        producer.join();
    }
    reportPercentiles(state, latencies, "us");
}

// State for one GLib idle callback, passed through its single pointer argument. The struct is
// heap-allocated per post and freed by runIdlePost; its two pointers borrow locals of the
// benchmark.
struct IdlePost
{
    Clock::time_point posted;
    std::vector<double>* latencies;
    std::size_t total;
    bool* done;
};

gboolean runIdlePost(gpointer data)
{
    // Takes ownership, so the post is freed on return. That is sound only because G_SOURCE_REMOVE
    // prevents a second call with the same pointer.
    std::unique_ptr<IdlePost> post(static_cast<IdlePost*>(data));
    post->latencies->push_back(microseconds(Clock::now() - post->posted));
    if (post->latencies->size() == post->total)
        *post->done = true;
    return G_SOURCE_REMOVE;
}

void BM_PostToRun_GIdleAdd(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    for (auto _ : state)
    {
        latencies.clear();
        const std::size_t total = static_cast<std::size_t>(threads) * postsPerThread;
        latencies.reserve(total);
        bool done = false;
        std::thread producer(
            [&]
            {
                postFromThreads(threads,
                                [&](Clock::time_point posted) {
                                    g_idle_add(&runIdlePost, new IdlePost{posted, &latencies, total, &done});
                                });
            });
        // The idle callbacks run inside this call, on this thread, so done needs no
        // synchronisation. TRUE makes it block until a source is ready instead of spinning.
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        producer.join();
    }
    reportPercentiles(state, latencies, "us");
}

// Deviation of each tick's interval from the nominal one, in microseconds, over two seconds.
void reportJitter(benchmark::State& state, const std::vector<Clock::time_point>& ticks, double nominalUs)
{
    std::vector<double> deviations;
    // N ticks give N - 1 intervals; with no tick or one, nothing is added and the function returns
    // without setting counters.
    for (std::size_t i = 1; i < ticks.size(); ++i)
        deviations.push_back(std::abs(microseconds(ticks[i] - ticks[i - 1]) - nominalUs));
    if (deviations.empty())
        return;
    reportPercentiles(state, deviations, "jitter_us");
    // Counts intervals, not ticks: 20 ticks spanning 1.9 s give 19 / 1.9 = 10 Hz.
    state.counters["rate_hz"] =
        static_cast<double>(ticks.size() - 1) / (microseconds(ticks.back() - ticks.front()) / 1e6);
}

constexpr auto jitterRun = std::chrono::seconds(2);

void BM_TimerJitter_KespTimer(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    std::vector<Clock::time_point> ticks;
    for (auto _ : state)
    {
        ticks.clear();
        // Scoped to the iteration, so the timer is gone before ticks is read.
        kesp::Threads::Timer timer([&] { ticks.push_back(Clock::now()); }, rate);
        kesp::Threads::MessageLoop::runFor(jitterRun);
    }
    reportJitter(state, ticks, 1e6 / rate);
}

gboolean recordTick(gpointer data)
{
    static_cast<std::vector<Clock::time_point>*>(data)->push_back(Clock::now());
    return G_SOURCE_CONTINUE;
}

void BM_TimerJitter_GTimeoutAdd(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    std::vector<Clock::time_point> ticks;
    for (auto _ : state)
    {
        ticks.clear();
        // GLib's timeouts take whole milliseconds: 33 ms is its nearest interval for 30 Hz.
        const guint id = g_timeout_add(1000 / rate, &recordTick, &ticks);
        // The deadline is checked only between blocking iterations, so the run can last up to
        // about one interval longer.
        const auto until = Clock::now() + jitterRun;
        while (Clock::now() < until)
            g_main_context_iteration(nullptr, TRUE);
        // The source holds a pointer to the local vector and would otherwise keep firing in the
        // default context after this function returns.
        g_source_remove(id);
    }
    // Integer division repeats the interval actually requested: 33,000 us at 30 Hz, not 33,333, so
    // rounding is not counted as jitter.
    reportJitter(state, ticks, 1000.0 * (1000 / rate));
}

} // namespace

BENCHMARK(BM_PostToRun_CallAsync)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToRun_GIdleAdd)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);
// One iteration suffices, as each already collects two seconds of ticks.
BENCHMARK(BM_TimerJitter_KespTimer)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerJitter_GTimeoutAdd)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);
