#include "kesp/core/time.h"

#include <thread>

#include "kesp/core/format.h"

namespace kesp::Time
{
std::int64_t steadyNowMs()
{
    return std::chrono::duration_cast<MS>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace
{
std::int64_t steadyNowMsRoundedUp()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return (ns + 999'999) / 1'000'000;
}
} // namespace

// A positive time-out counts from the next whole millisecond: counted from the current one, a wait begun
// late in it ended up to a millisecond before its time-out had run.
Deadline::Deadline(MS timeout)
    : at(timeout.count() > 0 ? steadyNowMsRoundedUp() + timeout.count() : steadyNowMs() + timeout.count())
{
}

bool Deadline::hasPassed() const
{
    return steadyNowMs() >= at;
}

MS Deadline::remaining() const
{
    const std::int64_t left = at - steadyNowMsRoundedUp();
    return MS(left > 0 ? left : 0);
}

std::string toIso8601(std::int64_t millisecondsSinceEpoch)
{
    constexpr std::int64_t msPerDay = 86'400'000;
    std::int64_t days = millisecondsSinceEpoch / msPerDay;
    std::int64_t timeOfDay = millisecondsSinceEpoch % msPerDay;
    if (timeOfDay < 0)
    {
        timeOfDay += msPerDay;
        --days;
    }

    // Days to civil date: eras of 146097 days, years starting in March so the leap day comes last.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    return Strings::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day,
                           timeOfDay / 3'600'000, timeOfDay / 60'000 % 60, timeOfDay / 1000 % 60,
                           timeOfDay % 1000);
}
} // namespace kesp::Time

namespace kesp::Threads
{
void sleep(std::int32_t milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
} // namespace kesp::Threads
