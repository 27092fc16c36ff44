// kesp::Strings::format against calling {fmt} directly with the same patterns and values; the wrapper
// (argument conversion, run-time pattern, error guard) should stay within 2x of fmt.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kesp/core/format.h"

namespace
{
// Shared by the three Mixed cases, so the string is built once, outside the timed loops.
const std::string product = "Ostrel Synth";

// Text, int, unsigned and a double with a precision in one pattern; the result is "[install]
// Ostrel Synth 1234567 of 9876543 bytes (12.5%)".
void BM_Wrapper_Mixed(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            kesp::Strings::format("[install] {} {} of {} bytes ({:.1f}%)", product, 1234567, 9876543u, 12.5));
}
BENCHMARK(BM_Wrapper_Mixed);

void BM_Fmt_Mixed(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fmt::format("[install] {} {} of {} bytes ({:.1f}%)", product, 1234567, 9876543u, 12.5));
}
BENCHMARK(BM_Fmt_Mixed);

// fmt::runtime gives up fmt's compile-time check of the pattern. This case therefore stands
// between the other two: what the wrapper costs beyond it comes from the wrapper's own work, not
// from the late pattern.
void BM_Fmt_Mixed_Runtime(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt::format(fmt::runtime("[install] {} {} of {} bytes ({:.1f}%)"), product,
                                             1234567, 9876543u, 12.5));
}
BENCHMARK(BM_Fmt_Mixed_Runtime);

void BM_Wrapper_Integers(benchmark::State& state)
{
    // {:02} pads with zeros to two digits, giving "2024-02-29".
    for (auto _ : state)
        benchmark::DoNotOptimize(kesp::Strings::format("{}-{:02}-{:02}", 2024, 2, 29));
}
BENCHMARK(BM_Wrapper_Integers);

void BM_Fmt_Integers(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt::format("{}-{:02}-{:02}", 2024, 2, 29));
}
BENCHMARK(BM_Fmt_Integers);

void BM_Wrapper_Float(benchmark::State& state)
{
    // Nine significant digits are enough to tell any two floats apart; the nearest float to this
    // literal prints as 3.14159274.
    for (auto _ : state)
        benchmark::DoNotOptimize(kesp::Strings::format("{:.9g}", 3.14159265f));
}
BENCHMARK(BM_Wrapper_Float);

void BM_Fmt_Float(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt::format("{:.9g}", 3.14159265f));
}
BENCHMARK(BM_Fmt_Float);

// Takes the same value as the two Float cases, so its time can be read beside theirs.
void BM_FloatToString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(kesp::Strings::floatToString(3.14159265f));
}
BENCHMARK(BM_FloatToString);
} // namespace
