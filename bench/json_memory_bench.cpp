// The peak heap use of parsing a 40 MB array of 10 million numbers, Quor against nlohmann-json. Kept apart
// from the speed benchmarks because it counts every allocation, which would slow them.
#include "quor/json.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Every allocation through operator new is counted, so a parse's peak heap use can be read off. Both
// Quor and nlohmann-json allocate through it.
namespace
{
std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

void* countedAllocation(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    const std::int64_t now = heapInUse += std::int64_t(malloc_usable_size(p));
    std::int64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    {
    }
    return p;
}

void countedRelease(void* p) noexcept
{
    if (!p)
        return;
    heapInUse -= std::int64_t(malloc_usable_size(p));
    std::free(p);
}
} // namespace

void* operator new(std::size_t size)
{
    return countedAllocation(size);
}
void* operator new[](std::size_t size)
{
    return countedAllocation(size);
}
void operator delete(void* p) noexcept
{
    countedRelease(p);
}
void operator delete[](void* p) noexcept
{
    countedRelease(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    countedRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    countedRelease(p);
}

namespace
{

// "[n,n,...]" with 10 million integers of one to three digits: about 40 MB.
const std::string& numbersText()
{
    static const std::string text = []
    {
        std::string out = "[";
        for (int i = 0; i < 10'000'000; ++i)
        {
            if (i)
                out += ',';
            out += std::to_string((std::uint64_t(i) * 7919u) % 1000u);
        }
        out += ']';
        return out;
    }();
    return text;
}

// The heap in use at the worst moment of one parse, above what was in use before it, the parsed value
// included: "peakMB".
template <class Parse> void measurePeak(benchmark::State& state, Parse parse)
{
    const std::string& text = numbersText();
    std::int64_t worst = 0;
    for (auto _ : state)
    {
        const std::int64_t before = heapInUse.load();
        heapPeak.store(before);
        {
            auto value = parse(text);
            benchmark::DoNotOptimize(value);
            worst = std::max(worst, heapPeak.load() - before);
        }
    }
    state.counters["peakMB"] = double(worst) / 1e6;
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

void numbersPeakQuor(benchmark::State& state)
{
    measurePeak(state, [](const std::string& text) { return Quor::Json::parse(text); });
}

void numbersPeakNlohmann(benchmark::State& state)
{
    measurePeak(state, [](const std::string& text) { return nlohmann::json::parse(text); });
}

} // namespace

BENCHMARK(numbersPeakQuor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(numbersPeakNlohmann)->Unit(benchmark::kMillisecond)->Iterations(3);
