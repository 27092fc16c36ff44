/*
 * Exercises the process-wide message loop from its main thread: a test typically posts closures
 * that record events in its locals, runs a root, nested or pumped loop to give them their turn,
 * and then compares the record. The queue and the stop and quit flags outlive a test, so closures
 * that refer to locals have to run before it returns.
 */
#include "kesp/core/message_loop.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
#include "kesp/core/threads.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kesp::Testing::pumpUntil;
using kesp::Threads::MessageLoop;

namespace
{

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

} // namespace

TEST(MessageLoop, PostsFromManyThreadsAllRunOnTheMessageThreadInOrderPerThread)
{
    constexpr int threads = 8;
    constexpr int postsPerThread = 2000;
    std::vector<std::vector<int>> seen(threads);
    // Atomic because it is written just when a closure runs on the wrong thread; `ran` and `seen`
    // need no lock while the closures share the thread that reads them.
    std::atomic<bool> offThread{false};
    int ran = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
    {
        posters.emplace_back(
            [&, t]
            {
                for (int i = 0; i < postsPerThread; ++i)
                {
                    kesp::Threads::callAsync(
                        [&, t, i]
                        {
                            if (!kesp::Threads::isMessageThread())
                                offThread = true;
                            seen[t].push_back(i);
                            ++ran;
                        });
                }
            });
    }
    ASSERT_TRUE(pumpUntil([&] { return ran == threads * postsPerThread; }));
    for (auto& poster : posters)
        poster.join();

    EXPECT_FALSE(offThread);
    for (int t = 0; t < threads; ++t)
    {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(postsPerThread));
        for (int i = 0; i < postsPerThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// Both closures wait in one queue. Dispatch pops a closure before calling it and the source may
// recurse, so the nested loop inside the first reaches the second, then in a later turn the third,
// whose stop makes runFor return true.
TEST(MessageLoop, ClosuresQueuedBehindOneThatNestsRunInsideItsNestedLoop)
{
    std::vector<std::string> order;
    kesp::Threads::callAsync(
        [&]
        {
            order.push_back("outer begins");
            const bool stopped = MessageLoop::runFor(5s);
            order.push_back(stopped ? "outer nested loop stopped" : "outer nested loop timed out");
        });
    kesp::Threads::callAsync(
        [&]
        {
            order.push_back("queued behind");
            kesp::Threads::callAsync(
                [&]
                {
                    order.push_back("posted inside the nested loop");
                    kesp::Threads::stopRootMessageLoop();
                });
        });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order,
              (std::vector<std::string>{"outer begins", "queued behind", "posted inside the nested loop",
                                        "outer nested loop stopped"}));
}

TEST(MessageLoop, RunForZeroReturnsFalseWithoutServicingAnything)
{
    bool ran = false;
    kesp::Threads::callAsync([&] { ran = true; });
    // The deadline is tested before the stop flag, the quit flag and the first turn, so the queued
    // closure stays queued.
    EXPECT_FALSE(MessageLoop::runFor(0ms));
    EXPECT_FALSE(MessageLoop::runFor(-5ms));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(pumpUntil([&] { return ran; }));
}

TEST(MessageLoop, NestedLoopEndsAtItsDeadlineOrEarlierByAStop)
{
    struct Case
    {
        const char* name;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds stopAfter; // 0: nothing stops the loop
        bool expected;
        std::int64_t expectedMs;
    };
    const Case cases[] = {
        {"nothing happens", 300ms, 0ms, false, 300},
        {"a stop arrives", 2000ms, 100ms, true, 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The delayed stop may fire after its case is over; clearing the shared flag keeps it from
        // ending some other loop, and shared ownership keeps the flag valid after the iteration.
        auto alive = std::make_shared<bool>(true);
        const auto start = std::chrono::steady_clock::now();
        if (c.stopAfter > 0ms)
            kesp::Threads::callAfterDelay(c.stopAfter,
                                          [alive]
                                          {
                                              if (*alive)
                                                  kesp::Threads::stopRootMessageLoop();
                                          });
        EXPECT_EQ(MessageLoop::runFor(c.timeout), c.expected);
        const auto took = elapsedMs(start);
        *alive = false;
        // The stopped case has to take 100 to 599 ms, well below its 2000 ms time-out, so a loop
        // that missed the stop cannot pass.
        EXPECT_GE(took, c.expectedMs);
        // Never sleeps past the deadline; the slack only absorbs a busy machine.
        EXPECT_LT(took, c.expectedMs + 500);
    }
}

// One stop flag serves the root and both nested loops, and each loop clears it as it leaves. Three
// stops therefore end three loops from the inside out, each posted so that it runs when the loop
// it is meant for is innermost.
TEST(MessageLoop, EachStopEndsOnlyTheInnermostLoop)
{
    std::vector<std::string> order;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            kesp::Threads::callAsync(
                [&]
                {
                    kesp::Threads::callAsync(
                        [&]
                        {
                            // Posted ahead of runFor instead of called, because runFor clears the
                            // stop flag on entry and would lose an earlier stop.
                            kesp::Threads::callAsync([] { MessageLoop::stop(); });
                            order.push_back(MessageLoop::runFor(5s) ? "inner stopped" : "inner timed out");
                            kesp::Threads::callAsync([] { MessageLoop::stop(); });
                        });
                    order.push_back(MessageLoop::runFor(5s) ? "outer stopped" : "outer timed out");
                    order.push_back(kesp::Threads::isMessageLoopRunning() ? "root still running"
                                                                          : "root gone");
                    kesp::Threads::callAsync([] { MessageLoop::stop(); });
                });
        });
    order.push_back("root ended");
    EXPECT_EQ(order, (std::vector<std::string>{"inner stopped", "outer stopped", "root still running",
                                               "root ended"}));
}

TEST(MessageLoop, StopWithNoLoopRunningIsForgotten)
{
    // With no loop running, stop returns before it sets the flag, so the following wait lasts its
    // full 50 ms.
    MessageLoop::stop();
    EXPECT_FALSE(MessageLoop::runFor(50ms));
}

// The quit flag survives the nested returns because a root loop is running. The inner and the late
// runFor see it on entry, the outer one after the turn that ran the inner, and the root loop
// breaks once the nesting count is back to 0.
TEST(MessageLoop, QuitDuringNestedLoopsUnwindsThemAllAndEndsTheRootLoop)
{
    std::vector<std::string> order;
    const auto start = std::chrono::steady_clock::now();
    kesp::Threads::runRootLoopWith(
        [&]
        {
            kesp::Threads::callAsync(
                [&]
                {
                    kesp::Apps::quit();
                    order.push_back(MessageLoop::runFor(10s) ? "inner ended by the quit" : "inner timed out");
                });
            order.push_back(MessageLoop::runFor(10s) ? "outer ended by the quit" : "outer timed out");
            // A loop started while the quit unwinds returns at once instead of waiting for its time-out.
            order.push_back(MessageLoop::runFor(10s) ? "late loop returned at once" : "late loop timed out");
        });
    order.push_back("root ended");
    EXPECT_EQ(order, (std::vector<std::string>{"inner ended by the quit", "outer ended by the quit",
                                               "late loop returned at once", "root ended"}));
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_FALSE(MessageLoop::isQuitRequested());
    // The quit was consumed with the root loop: a later wait runs to its deadline.
    EXPECT_FALSE(MessageLoop::runFor(20ms));
}

TEST(MessageLoop, QuitWithoutRootLoopEndsTheNestedLoopsOnly)
{
    // Posted so that it arrives while the nested loop runs, as a quit with no loop is ignored.
    // Leaving takes the nesting count from 1 to 0 with no root loop, which clears the request for
    // the next wait.
    kesp::Threads::callAsync([] { kesp::Apps::quit(); });
    EXPECT_TRUE(MessageLoop::runFor(5s));
    EXPECT_FALSE(MessageLoop::isQuitRequested());
    EXPECT_FALSE(MessageLoop::runFor(20ms));
}

// The answer comes from the loop's own state or from the variable. Nested loops never write the
// variable; the root loop sets it to "1" before its first turn and to "0" after its last.
TEST(MessageLoop, ReportsWhetherALoopRunsHereOrInAnotherCopy)
{
    kesp::setEnvironmentVariable("KESP_ROOT_LOOP", "");
    EXPECT_FALSE(kesp::Threads::isMessageLoopRunning());

    bool inNested = false;
    kesp::Threads::runMessageLoopFor(5s,
                                     [&]
                                     {
                                         inNested = kesp::Threads::isMessageLoopRunning();
                                         MessageLoop::stop();
                                     });
    EXPECT_TRUE(inNested);

    bool inRoot = false;
    std::string announced;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            inRoot = kesp::Threads::isMessageLoopRunning();
            announced = kesp::getEnvironmentVariableOrEmpty("KESP_ROOT_LOOP");
            MessageLoop::stop();
        });
    EXPECT_TRUE(inRoot);
    EXPECT_EQ(announced, "1");
    EXPECT_EQ(kesp::getEnvironmentVariableOrEmpty("KESP_ROOT_LOOP"), "0");
    EXPECT_FALSE(kesp::Threads::isMessageLoopRunning());

    // Another copy of the framework in this process announces its loop through the environment.
    kesp::setEnvironmentVariable("KESP_ROOT_LOOP", "1");
    EXPECT_TRUE(kesp::Threads::isMessageLoopRunning());
}

TEST(MessageLoop, OnlyTheMainThreadIsTheMessageThread)
{
    EXPECT_TRUE(kesp::Threads::isMessageThread());
    // Starts as true so that the check fails unless the thread really ran and answered false; the
    // join orders its write before the read.
    bool elsewhere = true;
    std::thread([&] { elsewhere = kesp::Threads::isMessageThread(); }).join();
    EXPECT_FALSE(elsewhere);
}
