/*
 * Exercises the thread base class through a small subclass, then task threads, then the posting
 * wrapper. Callbacks reach the test only while it runs the message loop, so the tests pump until
 * an expected event arrives and then inspect what was recorded. What happens at process exit is
 * checked in death-test children, because it takes place in the destructor of a static object.
 * There an exit code of 5 would mean that a done callback ran when it should not have.
 */
#include "ostrel/core/threads.h"

#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kesp::Testing::pumpUntil;

namespace
{

// A worker that counts its loops until asked to exit, waiting on the exit condition between them.
class CountingThread : public Ostrel::Threads::Thread
{
public:
    CountingThread() : Thread("Counting") {}
    // Needed here although the base destructor also stops: by then runs and loops would be gone
    // while run could still be using them.
    ~CountingThread() override { stopThread(0); }

    std::atomic<int> runs{0};
    std::atomic<int> loops{0};

protected:
    void run() override
    {
        ++runs;
        // Held from the flag check until the wait releases it. signalThreadShouldExit sets the
        // flag under the same mutex, so the signal cannot fall between check and wait, which would
        // cost the full 10 s.
        std::unique_lock lock(exitMutex);
        while (!threadShouldExit())
        {
            ++loops;
            exitCondition.wait_for(lock, 10s);
        }
    }
};

} // namespace

TEST(OstrelThread, StopsCooperativelyAndStartsOnceUntilStopped)
{
    CountingThread thread;
    thread.startThread();
    // Ignored because a thread is already held, hence the single run counted below.
    thread.startThread(5);
    const auto start = std::chrono::steady_clock::now();
    // Makes sure the worker has entered its loop; a stop before that would end run without testing
    // the wake-up.
    while (thread.loops == 0)
        std::this_thread::sleep_for(1ms);
    // The worker waits up to 10 s on the condition; the exit signal wakes it at once.
    thread.stopThread(0);
    // Half the worker's wait: a missed wake-up would take about 10 s and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(thread.runs, 1);
    EXPECT_TRUE(thread.threadShouldExit());

    // Allowed again since stopThread joined the first thread; starting also clears the exit flag.
    thread.startThread();
    EXPECT_FALSE(thread.threadShouldExit());
    thread.stopThread(0);
    EXPECT_EQ(thread.runs, 2);
}

TEST(TaskThreads, DoneOrErrorComesBackOnTheMessageThreadBeforeTheThreadIsReaped)
{
    struct Case
    {
        const char* name;
        std::function<void()> work;
        std::string expected;
    };
    const Case cases[] = {
        {"work returns", [] {}, "done"},
        {"work throws", [] { throw std::runtime_error("disk full"); }, "error disk full"},
        {"empty work counts as a failure", nullptr, "error bad_function_call"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        std::atomic<std::uint64_t> workerId{0};
        bool onMessageThread = true;
        Ostrel::Threads::TaskOptions options;
        options.name = "CaseTask";
        options.onError = [&](const std::string& text)
        {
            onMessageThread &= kesp::Threads::isMessageThread();
            events.push_back("error " + text);
        };
        auto work = c.work;
        Ostrel::Threads::runOnThread(
            [&, work]
            {
                workerId = kesp::Threads::getCurrentThreadId();
                // The task itself receives a non-empty lambda, so the empty case is raised here,
                // giving the same exception the task throws for empty work.
                if (!work)
                    throw std::bad_function_call();
                work();
            },
            [&]
            {
                onMessageThread &= kesp::Threads::isMessageThread();
                events.push_back("done");
            },
            options);
        ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
        // Keeps the loop going after the first event, so a second callback would show up in events
        // and the posted reap gets its turn.
        kesp::Threads::MessageLoop::runFor(30ms);
        EXPECT_EQ(events, std::vector<std::string>{c.expected});
        EXPECT_TRUE(onMessageThread);
        EXPECT_NE(workerId.load(), kesp::Threads::getCurrentThreadId());
    }
}

TEST(TaskThreads, ATaskStillRunningAtExitDelaysExitAndItsDoneNeverRuns)
{
    // In this style the child re-executes the test program instead of continuing from a fork,
    // which suits tests that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit destroys the task launcher, which cancels and then waits up to 5 s, ample for 200
    // ms of work. The exit flag is set by then, so done is not posted. std::exit does not unwind
    // the stack, so the worker's reference to started stays valid.
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            Ostrel::Threads::runOnThread(
                [&]
                {
                    started = true;
                    std::this_thread::sleep_for(200ms);
                    // Exit is waiting for this work; the output tells the parent it got here.
                    std::fputs("work finished\n", stderr);
                },
                [] { std::_Exit(5); });
            while (!started)
                std::this_thread::sleep_for(1ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "work finished");
}

TEST(TaskThreads, ExitCancelsATaskStillRunningAndDoesNotWaitForOneThatIgnoresIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        bool honoursCancel;
        const char* output;
    };
    const Case cases[] = {
        {"honours the cancel", true, "work cancelled"},
        // Blocks for good: only the bounded wait lets the process end.
        {"ignores the cancel", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With a cancel callback, exit fulfils the promise and the work returns. Without one the
        // work never returns, so the launcher gives up at its 5 s deadline and releases the task
        // unjoined; that case takes about 5 s.
        EXPECT_EXIT(
            {
                std::atomic<bool> started{false};
                auto cancelled = std::make_shared<std::promise<void>>();
                Ostrel::Threads::TaskOptions options;
                if (c.honoursCancel)
                    options.cancel = [cancelled] { cancelled->set_value(); };
                Ostrel::Threads::runOnThread(
                    [&started, cancelled]
                    {
                        started = true;
                        cancelled->get_future().wait();
                        std::fputs("work cancelled\n", stderr);
                    },
                    [] { std::_Exit(5); }, options);
                while (!started)
                    std::this_thread::sleep_for(1ms);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), c.output);
    }
}

TEST(OnMessageThread, CallsArePostedWithCopiesOfTheirArguments)
{
    std::vector<std::string> got;
    bool onMessageThread = true;
    auto wrapped = Ostrel::Threads::onMessageThread(
        [&](const std::string& text, int number)
        {
            onMessageThread &= kesp::Threads::isMessageThread();
            got.push_back(text + " " + std::to_string(number));
        });
    std::thread worker(
        [&]
        {
            // The wrapper's parameter is a const reference, but the posted tuple stores a decayed
            // std::string. The later assignment and the end of this scope therefore cannot alter
            // what is delivered.
            std::string temporary = "from a worker";
            wrapped(temporary, 1);
            temporary = "changed after the call";
        });
    // Joining before the second call fixes the order of the two posts that the expected list
    // relies on.
    worker.join();
    wrapped("from the message thread", 2);
    EXPECT_TRUE(got.empty()) << "the calls are posted, not made in place";
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"from a worker 1", "from the message thread 2"}));
    EXPECT_TRUE(onMessageThread);

    std::function<void(int)> typed = [&](int n) { got.push_back(std::to_string(n)); };
    // The wrapper is a temporary that is gone before the call is delivered; the posted call shares
    // ownership of the function and keeps it alive.
    Ostrel::Threads::onMessageThread(typed)(3);
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got.back(), "3");
}
