/*
 * Checks the time helpers, the half-open rectangle and the singleton against the behaviour their
 * callers rely on. The deadline and sleep tests measure against the real steady clock, so they put
 * firm lower bounds on waiting and leave slack only where a slow scheduler could add time. The
 * date and rectangle tests walk tables of edge values. The singleton test races eight threads for
 * one instance.
 */
#include "kesp/core/time.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesp/core/geometry.h"
#include "kesp/core/singleton.h"

namespace
{
using namespace std::chrono_literals;
using kesp::Time::Deadline;
using kesp::Time::MS;

TEST(Deadline, ZeroOrNegativeHasPassedAtOnce)
{
    for (MS timeout : {0ms, -5ms})
    {
        Deadline deadline(timeout);
        EXPECT_TRUE(deadline.hasPassed());
        EXPECT_EQ(deadline.remaining(), 0ms);
    }
}

TEST(Deadline, RemainingCountsDownAndPasses)
{
    Deadline far(60s);
    EXPECT_FALSE(far.hasPassed());
    EXPECT_GT(far.remaining(), 59s);
    EXPECT_LE(far.remaining(), 60s);

    Deadline soon(20ms);
    // Once hasPassed() has been true it stays true, because the steady clock cannot run backwards;
    // the later remaining() must therefore be 0.
    while (!soon.hasPassed())
        std::this_thread::yield();
    EXPECT_EQ(soon.remaining(), 0ms);
}

TEST(Deadline, NeverPassesBeforeItsTimeOutHasRun)
{
    // Begun at any point within a millisecond, a one-millisecond deadline passes only after a full one.
    for (int i = 0; i < 300; ++i)
    {
        // Read before the deadline is made, so the measured span covers the whole wait. If the
        // deadline cut the time down, one begun at 10.9 ms would end at 10 + 1 = 11 ms, after only
        // 0.1 ms.
        const auto start = std::chrono::steady_clock::now();
        const Deadline deadline(MS(1));
        while (!deadline.hasPassed())
        {
        }
        ASSERT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1)) << "round " << i;
    }
}

TEST(Sleep, ReturnsAtOnceForZeroOrLessAndWaitsOtherwise)
{
    const auto start = std::chrono::steady_clock::now();
    kesp::Threads::sleep(-5);
    kesp::Threads::sleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    kesp::Threads::sleep(15);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST(Iso8601, UtcDatesAroundLeapDaysAndTheEpoch)
{
    // Counts before the epoch need rounding down, not towards zero: -1 is millisecond 999 of
    // second -1, hence 23:59:59.999 on the day before.
    struct Case
    {
        std::int64_t ms;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {951868800000, "2000-03-01T00:00:00.000Z"},
        // 1900 and 2100 are not leap years: February 28 is followed by March 1.
        {-2203891200001, "1900-02-28T23:59:59.999Z"},
        {-2203891200000, "1900-03-01T00:00:00.000Z"},
        {4107542399999, "2100-02-28T23:59:59.999Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {1709210096789, "2024-02-29T12:34:56.789Z"},
        {-11670998400000, "1600-02-29T00:00:00.000Z"},
        {-62135596800000, "0001-01-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kesp::Time::toIso8601(c.ms), c.want) << c.ms;
}

TEST(Rectangle, ContainsIsHalfOpen)
{
    // The right and bottom edges lie at 10 + 5 = 15 and are outside; the left and top edges at 10
    // are inside.
    const kesp::Geometry::Rectangle rect{10, 10, 5, 5};
    struct Case
    {
        float x, y;
        bool inside;
    } cases[] = {
        {10, 10, true},  {14.9f, 14.9f, true}, {15, 10, false},
        {10, 15, false}, {9.99f, 12, false},   {12, 9.99f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rect.contains({c.x, c.y}), c.inside) << c.x << "," << c.y;
}

struct Counted
{
    Counted() { ++constructions; }
    static inline std::atomic<int> constructions{0};
};

TEST(Singleton, OneInstanceAcrossThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and nothing reallocates.
    std::vector<Counted*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &kesp::Singleton::get<Counted>(); });
    for (auto& thread : threads)
        thread.join();
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(Counted::constructions.load(), 1);
}
} // namespace
