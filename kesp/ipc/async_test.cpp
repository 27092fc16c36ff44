/*
 * Tests the single-result future on a real message loop: settling, callback order, waits,
 * time-outs and quits. Most tests take a handle and its shared state from makePending, settle the
 * state directly, from a posted callback or after a delay, and then check what the callbacks or
 * the wait saw. Upper time limits sit well below the wait's own time-out, so a wait that slept on
 * to its deadline would fail the test. The local lists and flags are captured by reference, so the
 * callbacks that write them have to run before the test returns.
 */
#include "kesp/ipc/async.h"

#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kesp::Threads::Async;
using kesp::Threads::AsyncError;
using kesp::Threads::AsyncStatus;

namespace
{

// Gives the text of a failed wait, or an empty string once the state has settled. An error outcome
// also gives an empty string, because pumpUntilSettled throws only when the wait itself fails;
// waitFor is what throws the outcome's text.
std::string waitError(const Async<int>& async, std::chrono::milliseconds timeout)
{
    try
    {
        async.pumpUntilSettled(timeout);
    }
    catch (const AsyncError& error)
    {
        return error.what();
    }
    return "";
}

} // namespace

TEST(Async, ThenServesSettledStatesAtOnceAndPendingOnesInOrderWhenTheySettle)
{
    auto [async, state] = Async<int>::makePending();
    std::vector<std::string> calls;
    async.then([&](int v) { calls.push_back("first " + std::to_string(v)); },
               [&](const std::string&) { calls.push_back("first error"); });
    async.then(
        [&](int v)
        {
            calls.push_back("second " + std::to_string(v));
            // Registered on the now settled state: served inside then.
            async.then([&](int w) { calls.push_back("from inside " + std::to_string(w)); }, {});
        },
        {});
    EXPECT_TRUE(calls.empty());

    state->settleWithValue(7);
    // Both late settles return early because the status is no longer pending, so the 7 stays and
    // no callback runs twice.
    state->settleWithError("too late");
    state->settleWithValue(8);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second 7", "from inside 7"}));
    EXPECT_EQ(async.getStatus(), AsyncStatus::value);
    EXPECT_EQ(async.getValue(), 7);

    calls.clear();
    async.then([&](int v) { calls.push_back("late " + std::to_string(v)); }, {});
    EXPECT_EQ(calls, (std::vector<std::string>{"late 7"}));
}

TEST(Async, OnlyTheMatchingCallbackRunsAndEmptyCallbacksAreSkipped)
{
    struct Case
    {
        const char* name;
        bool settleWithValue;
        bool giveValueCallback;
        // An empty text means that no callback ran, since got starts out empty.
        std::string expected;
    };
    const Case cases[] = {
        {"value with both callbacks", true, true, "value 1"},
        {"value without a value callback", true, false, ""},
        {"error with both callbacks", false, true, "error broken"},
        {"error with only the error callback", false, false, "error broken"},
    };
    // Four cases in two orders make eight runs, each on a fresh state: one order delivers inside
    // then, the other through the stored continuation.
    for (const auto& c : cases)
    {
        for (bool settleFirst : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) +
                         (settleFirst ? ", settled before then" : ", settled after then"));
            auto [async, state] = Async<int>::makePending();
            auto settle = [&, state = state]
            {
                if (c.settleWithValue)
                    state->settleWithValue(1);
                else
                    state->settleWithError("broken");
            };
            std::string got;
            if (settleFirst)
                settle();
            // The nullptr becomes an empty std::function, which deliver tests before calling.
            async.then(c.giveValueCallback
                           ? std::function<void(int)>([&](int v) { got = "value " + std::to_string(v); })
                           : nullptr,
                       [&](const std::string& e) { got = "error " + e; });
            if (!settleFirst)
                settle();
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(Async, WaitingFailsOnEmptyOnTimeOutAndSucceedsWhenSettledByAPost)
{
    EXPECT_EQ(waitError(Async<int>(), 100ms), "Async::waitFor on empty Async");

    auto [pending, state] = Async<int>::makePending();
    bool serviced = false;
    kesp::Threads::callAsync([&] { serviced = true; });
    // The deadline has already passed at the first check, so the wait throws before it enters a
    // nested loop and the posted callback stays queued.
    EXPECT_EQ(waitError(pending, 0ms), "Async::waitFor timed out");
    EXPECT_FALSE(serviced) << "a time-out of 0 does not run the loop";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitError(pending, 80ms), "Async::waitFor timed out");
    // Deadlines count whole milliseconds of the steady clock, so the wait may end up to 1 ms sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 79ms);
    // A time-out leaves the state untouched, so the same handle can be waited on again below.
    EXPECT_EQ(pending.getStatus(), AsyncStatus::pending);

    // A worker hands its outcome to the message thread, which settles the state.
    std::thread worker([state = state]
                       { kesp::Threads::callAsync([state] { state->settleWithValue(42); }); });
    const auto waitStart = std::chrono::steady_clock::now();
    // The wait itself runs the callback that the worker posted, so the state is settled on this
    // thread and needs no lock.
    EXPECT_EQ(pending.waitFor(10s), 42);
    EXPECT_LT(std::chrono::steady_clock::now() - waitStart, 5s);
    worker.join();
}

TEST(Async, WaitForTurnsAnErrorOutcomeIntoAnException)
{
    auto [async, state] = Async<int>::makePending();
    kesp::Threads::callAfterDelay(10ms, [state = state]
                                  { state->settleWithError("the RPC channel disconnected"); });
    try
    {
        async.waitFor(10s);
        // Reached only if waitFor returned normally; FAIL also leaves the test function.
        FAIL() << "no exception";
    }
    catch (const AsyncError& error)
    {
        EXPECT_STREQ(error.what(), "the RPC channel disconnected");
    }
}

TEST(Async, ASettleAfterATimedOutWaitRunsTheOtherContinuationsAndStopsNoLoop)
{
    auto [async, state] = Async<int>::makePending();
    int value = 0;
    // This continuation is stored in the state, not in the wait, so it outlives the time-out that
    // follows.
    async.then([&](int v) { value = v; }, {});
    EXPECT_EQ(waitError(async, 20ms), "Async::waitFor timed out");

    // Settling inside a later nested loop must not end that loop early.
    kesp::Threads::callAsync([state = state] { state->settleWithValue(5); });
    // The posted settle runs inside this loop and calls the continuation directly, so value is 5
    // by the time the loop returns.
    EXPECT_FALSE(kesp::Threads::MessageLoop::runFor(60ms));
    EXPECT_EQ(value, 5);
}

TEST(Async, AQuitEndsTheWaitInsteadOfStartingAnotherNestedLoop)
{
    auto [async, state] = Async<int>::makePending();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    kesp::Threads::runRootLoopWith(
        [&]
        {
            // The quit comes before the wait. With the state pending and 10 s left,
            // pumpUntilSettled passes its deadline check, sees the quit and throws without
            // starting a nested loop.
            kesp::Apps::quit();
            error = waitError(async, 10s);
        });
    EXPECT_EQ(error, "Async::waitFor ended by a quit");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Async, NestedWaitsEachReturnAsSoonAsTheirOwnStateSettles)
{
    // The outer state settles while the inner wait runs, the inner one a little later: the settle of the
    // outer state must neither end the inner wait early nor leave the outer wait sleeping to its deadline.
    struct Case
    {
        const char* name;
        std::chrono::milliseconds outerSettles;
        std::chrono::milliseconds innerSettles;
    };
    const Case cases[] = {
        {"outer settles first", 20ms, 80ms},
        {"inner settles first", 80ms, 20ms},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto [outer, outerState] = Async<int>::makePending();
        auto [inner, innerState] = Async<int>::makePending();
        kesp::Threads::callAfterDelay(c.outerSettles, [state = outerState] { state->settleWithValue(1); });
        kesp::Threads::callAfterDelay(c.innerSettles, [state = innerState] { state->settleWithValue(2); });

        int innerValue = 0;
        bool innerSettledOnReturn = false;
        // Posted rather than called, so that it runs inside the loop of the outer wait and the
        // inner wait nests on top of it.
        kesp::Threads::callAsync(
            [&, inner = inner]
            {
                innerValue = inner.waitFor(20s);
                innerSettledOnReturn = inner.isSettled();
            });
        const auto start = std::chrono::steady_clock::now();
        // With the outer state settling at 20 ms and the inner at 80 ms, the outer wait can return
        // only after the inner one has left the stack, at about 80 ms. In the other case the inner
        // wait ends at about 20 ms and the outer loop runs on to 80 ms.
        EXPECT_EQ(outer.waitFor(20s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // The inner wait ran inside the outer one and ended on its own state.
        EXPECT_EQ(innerValue, 2);
        EXPECT_TRUE(innerSettledOnReturn);
    }
}
