// Time-outs, deadlines and time stamps of the framework. Every bounded wait of the system takes a
// `kesp::Time::Deadline`; crash reports and logs stamp times with `kesp::Time::toIso8601`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kesp::Time
{
// A duration in milliseconds (signed 64-bit): the type of every time-out and delay.
using MS = std::chrono::milliseconds;

// The steady (monotonic) clock's reading in milliseconds.
std::int64_t steadyNowMs();

// A point on the steady clock, in whole milliseconds.
class Deadline
{
public:
    // Now plus the time-out.
    explicit Deadline(MS timeout);

    // True when the steady clock is at or beyond the deadline.
    bool hasPassed() const;
    // The time left, or 0 once passed.
    MS remaining() const;
    std::int64_t atMs() const { return at; }

private:
    std::int64_t at;
};

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of a count of milliseconds since the Unix epoch (proleptic Gregorian).
std::string toIso8601(std::int64_t millisecondsSinceEpoch);
} // namespace kesp::Time

namespace kesp::Threads
{
// Blocks the calling thread for the given milliseconds; returns at once for 0 or less.
void sleep(std::int32_t milliseconds);
} // namespace kesp::Threads
