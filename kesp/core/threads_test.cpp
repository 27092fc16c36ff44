/*
 * Checks delayed calls, events, timers, the thread handle and the snapshot deadline against the
 * real clock. Where a test needs the message loop, its own thread runs it through pumpUntil or
 * MessageLoop::runFor, so callbacks can write to the test's locals without a lock. Expected orders
 * rest on delays set well apart, and measured times are compared with loose bounds to allow for a
 * busy machine.
 */
#include "kesp/core/threads.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/snapshot_deadline.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kesp::Testing::pumpUntil;
using kesp::Threads::MessageLoop;

TEST(DelayedCalls, RunOnTheMessageThreadInDeadlineOrderAndEqualDeadlinesInOrderAdded)
{
    std::vector<std::string> order;
    bool offThread = false;
    auto record = [&](std::string name)
    {
        // The name is copied because the parameter is gone when the closure runs; the list and the
        // flag are shared by reference.
        return [&, name]
        {
            offThread |= !kesp::Threads::isMessageThread();
            order.push_back(name);
        };
    };
    // The longest delay is added first, so a table that kept the order of adding would fail.
    kesp::Threads::callAfterDelay(900ms, record("900 ms"));
    kesp::Threads::callAfterDelay(30ms, record("30 ms after 900 ms"));
    // Same delay added within one millisecond: same or increasing deadlines, kept in the order added.
    for (const char* name : {"first 60 ms", "second 60 ms", "third 60 ms"})
        kesp::Threads::callAfterDelay(60ms, record(name));
    // Joined at once, so the call is in the table before the loop is pumped.
    std::thread([&] { kesp::Threads::callAfterDelay(200ms, record("200 ms from another thread")); }).join();

    ASSERT_TRUE(pumpUntil([&] { return order.size() == 6; }));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(order, (std::vector<std::string>{"30 ms after 900 ms", "first 60 ms", "second 60 ms",
                                               "third 60 ms", "200 ms from another thread", "900 ms"}));
}

TEST(DelayedCalls, ShortDelaysArePostedAtOnceAndNeverRunInsideTheCaller)
{
    std::vector<std::string> order;
    kesp::Threads::callAsync(
        [&]
        {
            kesp::Threads::callAfterDelay(-5ms, [&] { order.push_back("negative"); });
            kesp::Threads::callAfterDelay(0ms, [&] { order.push_back("zero"); });
            // This one passes through the timer thread, which posts it during the sleep below. By
            // then the negative and zero delays are already queued, so it comes last.
            kesp::Threads::callAfterDelay(1ms, [&] { order.push_back("one millisecond"); });
            // Keep the closure busy past the 1 ms deadline: the delayed call still waits for it to finish.
            std::this_thread::sleep_for(20ms);
            order.push_back("caller finished");
        });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"caller finished", "negative", "zero", "one millisecond"}));
}

TEST(DelayedCalls, PendingCallsAreDroppedAtExitWithoutHanging)
{
    // This style runs the test program anew for the child instead of only forking, so the child
    // does not start from a process whose other threads are missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 3 or 4 means that a delayed call ran, 0 that both
    // were dropped. std::exit destroys the table and joins its thread, which must not sit out the
    // 10 minutes.
    EXPECT_EXIT(
        {
            kesp::Threads::callAfterDelay(10min, [] { std::_Exit(3); });
            kesp::Threads::callAfterDelay(5ms, [] { std::_Exit(4); });
            // Let the timer thread post the 5 ms call; with no loop running it never runs.
            std::this_thread::sleep_for(50ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Event, WaitsForASignalWithOrWithoutTimeOutAndDoesNotCountSignals)
{
    kesp::Threads::Event event;
    // A time-out of 0 only looks at the flag and returns.
    EXPECT_FALSE(event.waitFor(0ms));
    EXPECT_FALSE(event.waitFor(20ms));

    event.signal();
    event.signal();
    EXPECT_TRUE(event.waitFor(0ms));
    EXPECT_FALSE(event.waitFor(20ms)) << "two signals satisfy one wait only";

    // The signal comes about 30 ms later, so the wait below normally has to block first.
    std::thread signaller(
        [&]
        {
            std::this_thread::sleep_for(30ms);
            event.signal();
        });
    event.wait();
    signaller.join();

    std::thread lateSignaller(
        [&]
        {
            std::this_thread::sleep_for(30ms);
            event.signal();
        });
    // The 10 s are only an upper limit; the signal should end the wait after about 30 ms.
    EXPECT_TRUE(event.waitFor(10s));
    lateSignaller.join();
}

// At 10 ticks per second the interval is 100 ms, and the bounds below follow from that.
TEST(Timer, TicksOnTheMessageThreadAlsoInNestedLoopsUntilDestroyed)
{
    int ticks = 0;
    bool offThread = false;
    std::vector<std::chrono::steady_clock::time_point> times;
    auto timer = std::make_unique<kesp::Threads::Timer>(
        [&]
        {
            offThread |= !kesp::Threads::isMessageThread();
            times.push_back(std::chrono::steady_clock::now());
            ++ticks;
        },
        10);
    const auto start = std::chrono::steady_clock::now();
    // A nested loop inside a posted closure: the timer keeps ticking there.
    int ticksInNested = -1;
    kesp::Threads::callAsync(
        [&]
        {
            const int before = ticks;
            MessageLoop::runFor(350ms);
            ticksInNested = ticks - before;
        });
    ASSERT_TRUE(pumpUntil([&] { return ticks >= 6 && ticksInNested >= 0; }));
    EXPECT_FALSE(offThread);
    // 350 ms hold about three ticks; asking for two leaves room for a late one.
    EXPECT_GE(ticksInNested, 2);
    // The start is read just after construction, so a punctual first tick can measure slightly
    // under 100 ms.
    const auto firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(times[0] - start).count();
    EXPECT_GE(firstMs, 90) << "the first tick comes one interval after construction";
    // From the first to the sixth tick are five intervals, nominally 500 ms.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(times[5] - times[0]).count();
    EXPECT_GE(span, 450);
    EXPECT_LE(span, 800);

    timer.reset();
    const int atDestruction = ticks;
    // Long enough for two more ticks if the timer were still alive.
    MessageLoop::runFor(250ms);
    EXPECT_EQ(ticks, atDestruction);
}

// The reset destroys the Timer while its callback is still running; the tick's own reference to
// the native state keeps the closure valid until it returns.
TEST(Timer, ATimerMayDestroyItselfFromItsOwnTick)
{
    std::unique_ptr<kesp::Threads::Timer> timer;
    int ticks = 0;
    timer = std::make_unique<kesp::Threads::Timer>(
        [&]
        {
            ++ticks;
            timer.reset();
        },
        100);
    ASSERT_TRUE(pumpUntil([&] { return !timer; }));
    // At 100 ticks per second, 50 ms would bring about five more ticks if the source had survived.
    MessageLoop::runFor(50ms);
    EXPECT_EQ(ticks, 1);
}

TEST(Timer, ARateOfZeroOrBelowIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int rate : {0, -30})
    {
        // With assertions on, the child must die with a message containing "rate". With NDEBUG the
        // block runs in this process instead, and the tick count must stay 0.
        EXPECT_DEBUG_DEATH(
            {
                int ticks = 0;
                kesp::Threads::Timer timer([&] { ++ticks; }, rate);
                MessageLoop::runFor(50ms);
                EXPECT_EQ(ticks, 0);
            },
            "rate");
    }
}

TEST(Thread, StartWaitsForThePreviousRunAndCanBeRestarted)
{
    kesp::Threads::Thread thread;
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(thread.getThreadId(), 0u);

    std::atomic<bool> releaseFirst{false};
    std::atomic<bool> firstEnded{false};
    std::atomic<std::uint64_t> firstId{0};
    // The first run cannot end before releaseFirst is set, about 50 ms from now, so the second
    // start has to wait for it.
    thread.start(
        [&]
        {
            firstId = kesp::Threads::getCurrentThreadId();
            while (!releaseFirst)
                std::this_thread::sleep_for(1ms);
            firstEnded = true;
        });
    EXPECT_TRUE(thread.joinable());

    std::thread releaser(
        [&]
        {
            std::this_thread::sleep_for(50ms);
            releaseFirst = true;
        });
    bool firstEndedBeforeSecond = false;
    // Without the join inside start, this run would most likely read false. The join below makes
    // the plain bool safe to read afterwards.
    thread.start([&] { firstEndedBeforeSecond = firstEnded.load(); });
    thread.join();
    releaser.join();

    EXPECT_TRUE(firstEndedBeforeSecond);
    EXPECT_FALSE(thread.joinable());
    EXPECT_NE(firstId.load(), 0u);
    EXPECT_NE(firstId.load(), kesp::Threads::getCurrentThreadId());
    // The id of the last run stays readable after the join.
    EXPECT_NE(thread.getThreadId(), 0u);
}

TEST(SnapshotDeadline, TheFirstOfResultAndDeadlineReachesTheCallbackOnce)
{
    struct Call
    {
        std::size_t bytes;
        std::string error;
    };
    struct Case
    {
        const char* name;
        std::chrono::milliseconds deadline;
        bool answerFirst;
        std::string expectedError;
        std::size_t expectedBytes;
    };
    // The byte counts show which answer arrived: 3 for the result in time, 0 for the time-out,
    // while the late answer would give 1.
    const Case cases[] = {
        {"the result comes first", 80ms, true, "", 3},
        {"the deadline passes first", 30ms, false, "snapshot timed out", 0},
        {"a deadline of 0 is posted at once", 0ms, false, "snapshot timed out", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Call> calls;
        auto wrapper = kesp::Graphics::detail::withSnapshotDeadline(
            [&](Zu::Vector<unsigned char> bytes, const std::string& error) {
                calls.push_back({bytes.size(), error});
            },
            c.deadline);
        // Taken before the first answer, so the copy must share its answered state with the
        // original.
        auto copy = wrapper;
        if (c.answerFirst)
            wrapper({1, 2, 3}, "");
        else
            ASSERT_TRUE(pumpUntil([&] { return !calls.empty(); }));
        // A late answer, through any copy, and the passing deadline change nothing.
        copy({9}, "late");
        // Runs past the deadline, so a second call from the time-out would be counted here, while
        // the list still exists.
        MessageLoop::runFor(c.deadline + 60ms);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].error, c.expectedError);
        EXPECT_EQ(calls[0].bytes, c.expectedBytes);
    }
}
