/*
 * Drives a Dispatcher through queueing, batching, flushing and worker failures, using recording
 * backends whose sends can be made to block or throw. A test takes a dispatcher from fresh, gives
 * it backends through install, posts messages and pumps until isDraining is false, because the end
 * of a batch is handled on the pumping thread. Holding a send freezes its batch at a known point,
 * so that later posts stay in the queue until the test moves on. Results are read from the
 * backends' recorded sends and from the captured log.
 */
#include "ostrel/analytics/dispatcher.h"

#include "ostrel/analytics/log_testing.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace ostrel::analytics
{
namespace
{

using namespace std::chrono_literals;
using kesp::Testing::pumpFor;
using kesp::Testing::pumpUntil;
using Testing::LogFile;

// Only the event name varies between messages; the tests tell sends apart by it.
Message track(std::string event)
{
    return TrackMessage{std::move(event), Quor::Json::Object{}, Quor::Json::Object{}, "", "", "T"};
}

// Records every send with the thread it ran on; sends of the events made to hang wait until let go, and
// those named in the throw fields throw.
class TestBackend : public Backend
{
public:
    struct Sent
    {
        std::string event;
        std::thread::id thread;
    };

    // Set before the first post.
    std::string throwStandardOn;
    // Throws an int, which a handler for std::exception does not catch. The worker reads both
    // throw fields under the mutex but tests write them without it, hence the rule to set them
    // first.
    std::string throwOtherOn;

    // The send is recorded after the wait and before the throw, so a hanging event is missing from
    // sent while a throwing one is in it.
    void send(const TrackMessage& message) override
    {
        std::unique_lock lock(mutex);
        if (!releasedAll && hangOn.count(message.event))
        {
            ++hanging;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can still call snapshot, letGo or release
            // while this send hangs.
            changed.wait(lock, [&] { return releasedAll || !hangOn.count(message.event); });
            --hanging;
        }
        sent.push_back({message.event, std::this_thread::get_id()});
        changed.notify_all();
        if (message.event == throwStandardOn)
            throw std::runtime_error("boom " + message.event);
        if (message.event == throwOtherOn)
            throw 42;
    }
    void send(const IdentifyMessage&) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({"<identify>", std::this_thread::get_id()});
    }

    // Takes effect only for sends that have not yet passed the check in send, so call it before
    // posting the event.
    void hang(const std::string& event)
    {
        std::lock_guard lock(mutex);
        hangOn.insert(event);
    }
    void letGo(const std::string& event)
    {
        std::lock_guard lock(mutex);
        hangOn.erase(event);
        changed.notify_all();
    }
    // Lasting: send tests releasedAll first, so a later hang no longer blocks anything.
    void release()
    {
        std::lock_guard lock(mutex);
        releasedAll = true;
        changed.notify_all();
    }
    // Once this returns, a worker is inside send and its batch is certainly in flight. It blocks
    // without pumping and has no time-out.
    void waitUntilHanging()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hanging > 0; });
    }
    // The count covers every send recorded since the backend was made, not just those after this
    // call.
    void waitForSends(std::size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return sent.size() >= count; });
    }
    std::vector<Sent> snapshot()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Locks only through snapshot; taking the mutex here as well would deadlock, since it is not
    // recursive.
    std::vector<std::string> events()
    {
        std::vector<std::string> names;
        for (const auto& s : snapshot())
            names.push_back(s.event);
        return names;
    }

private:
    std::mutex mutex;
    // Shared by hanging sends, waitUntilHanging and waitForSends, which wait for different
    // conditions; that is why every change notifies all.
    std::condition_variable changed;
    std::set<std::string> hangOn;
    bool releasedAll = false;
    // Sends blocked right now, not a total; it falls again when they are let go.
    int hanging = 0;
    std::vector<Sent> sent;
};

// The dispatcher takes ownership of its backends; the test keeps a pointer to watch them.
struct Dispatch : ::testing::Test
{
    // Also runs when a failed ASSERT has cut a test short with a send still hanging; without the
    // release that batch could not end.
    ~Dispatch() override
    {
        // The dispatchers own the backends; let every hanging send go while both are alive, and let the
        // batches finish before the dispatchers go.
        for (auto* backend : watched)
            backend->release();
        for (auto& dispatcher : dispatchers)
            pumpUntil([&] { return !dispatcher->isDraining(); });
    }

    // The unique_ptr keeps a returned reference valid when a later call makes the vector grow.
    Dispatcher& fresh()
    {
        dispatchers.push_back(std::make_unique<Dispatcher>());
        return *dispatchers.back();
    }

    // Returns the first new backend; the others are reached through watched, in order of creation.
    // The pointers are taken before the move and used after it, so the move must hand over the
    // objects without relocating them.
    TestBackend& install(Dispatcher& dispatcher, int count = 1)
    {
        Zu::OwnedVector<Backend> backends;
        TestBackend* first = nullptr;
        for (int i = 0; i < count; ++i)
        {
            auto& backend = backends.emplace<TestBackend>();
            watched.push_back(&backend);
            if (first == nullptr)
                first = &backend;
        }
        dispatcher.use(std::move(backends));
        return *first;
    }

    std::vector<TestBackend*> watched;
    std::vector<std::unique_ptr<Dispatcher>> dispatchers;
    // Declared last, so it is destroyed first: it still captures what is logged while the
    // destructor's body drains, but is gone before the dispatchers are.
    LogFile log;
};

// With 513 posts, e0 to e511 are kept and e512 is dropped: a full queue refuses the newest message
// and keeps the oldest.
TEST_F(Dispatch, TheQueueHolds512UntilBackendsArriveThenSendsThemInOneBatch)
{
    auto& dispatcher = fresh();
    for (int i = 0; i < 513; ++i)
        dispatcher.post(track("e" + std::to_string(i)));
    EXPECT_EQ(log.count("[analytics] queue full at 512 — message dropped"), 1);
    EXPECT_EQ(dispatcher.queuedCount(), 512u);

    auto& backend = install(dispatcher);
    // The queue is already empty when use returns, before any pumping: the waiting messages have
    // moved into the batch.
    EXPECT_EQ(dispatcher.queuedCount(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.isDraining(); }));
    const auto sent = backend.snapshot();
    ASSERT_EQ(sent.size(), 512u);
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].event, "e" + std::to_string(i));
        EXPECT_EQ(sent[i].thread, sent[0].thread);
    }
    EXPECT_NE(sent[0].thread, std::this_thread::get_id());
}

TEST_F(Dispatch, AnEmptyBackendListDropsEveryLaterMessageSilently)
{
    auto& dispatcher = fresh();
    dispatcher.use({});
    EXPECT_EQ(log.count("[analytics] no backends — events are dropped"), 1);
    dispatcher.post(track("a"));
    EXPECT_EQ(dispatcher.queuedCount(), 0u);
    // Still the one line from use, so the dropped post logged nothing.
    EXPECT_EQ(log.count("[analytics]"), 1);
}

TEST_F(Dispatch, OneBatchInFlightWhateverArrivesMeanwhileFormsTheNext)
{
    auto& dispatcher = fresh();
    auto& backend = install(dispatcher);
    backend.hang("a");
    dispatcher.post(track("a"));
    backend.waitUntilHanging();
    dispatcher.post(track("b"));
    dispatcher.post(track("c"));
    // "a" left the queue with its batch, so only b and c are counted.
    EXPECT_EQ(dispatcher.queuedCount(), 2u);
    EXPECT_TRUE(dispatcher.isDraining());

    backend.release();
    // Three recorded sends are not enough: the last one is recorded before its batch's completion
    // has run on this thread.
    ASSERT_TRUE(pumpUntil([&] { return backend.snapshot().size() == 3 && !dispatcher.isDraining(); }));
    const auto sent = backend.snapshot();
    EXPECT_EQ(backend.events(), (std::vector<std::string>{"a", "b", "c"}));
    // The thread stands for the batch: a went out in the first, b and c together in the second.
    EXPECT_NE(sent[0].thread, sent[1].thread);
    EXPECT_EQ(sent[1].thread, sent[2].thread);
}

TEST_F(Dispatch, AThrowingBackendIsLoggedAndTheLoopGoesOn)
{
    auto& dispatcher = fresh();
    auto& first = install(dispatcher, 2);
    auto& second = *watched[1];
    first.throwStandardOn = "a";
    first.throwOtherOn = "b";
    // Holding "a" keeps b and c back for the next batch, so one throw comes in the first batch and
    // the other in the second, with c still to be sent after it.
    first.hang("a");
    dispatcher.post(track("a"));
    first.waitUntilHanging();
    dispatcher.post(track("b"));
    dispatcher.post(track("c"));
    first.release();
    ASSERT_TRUE(pumpUntil([&] { return second.snapshot().size() == 3 && !dispatcher.isDraining(); }));
    EXPECT_EQ(first.events(), (std::vector<std::string>{"a", "b", "c"}));
    // The second backend gets all three, so a throw from the first neither skips the other
    // backends nor ends the batch.
    EXPECT_EQ(second.events(), (std::vector<std::string>{"a", "b", "c"}));
    // The newline in the fragment pins the end of the logged line.
    EXPECT_EQ(log.count("[analytics] backend send threw: boom a\n"), 1) << log.text();
    EXPECT_EQ(log.count("[analytics] backend send threw a non-exception\n"), 1) << log.text();
}

TEST_F(Dispatch, FlushThenCallWithNothingToSendCallsBackAtOnceAndOnlyOnce)
{
    struct Case
    {
        const char* name;
        bool installed;
    };
    for (const Case c : {Case{"before use", false}, Case{"after use", true}})
    {
        SCOPED_TRACE(c.name);
        auto& dispatcher = fresh();
        if (c.installed)
            install(dispatcher);
        int calls = 0;
        dispatcher.flushThenCall(30ms, [&] { ++calls; });
        // Checked before any pumping, so the callback must have run inside flushThenCall itself.
        EXPECT_EQ(calls, 1);
        // Four times the 30 ms time-out, long enough for a timer left running to show up as a
        // second call.
        pumpFor(120ms);
        EXPECT_EQ(calls, 1);
    }
    EXPECT_FALSE(log.contains("[analytics]"));
}

TEST_F(Dispatch, FlushThenCallWaitsForTheQueueToDrain)
{
    auto& dispatcher = fresh();
    auto& backend = install(dispatcher);
    backend.hang("a");
    dispatcher.post(track("a"));
    backend.waitUntilHanging();
    dispatcher.post(track("b"));
    int calls = 0;
    std::size_t sentWhenCalled = 0;
    // Ten seconds is far longer than the drain should take, so the callback is expected from the
    // drain and not from the time-out.
    dispatcher.flushThenCall(10s, [&] {
        ++calls;
        sentWhenCalled = backend.snapshot().size();
    });
    EXPECT_EQ(calls, 0);
    backend.release();
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    // Two sends mean the callback waited for "b", still queued at the call, and not just for the
    // batch in flight.
    EXPECT_EQ(sentWhenCalled, 2u);
    EXPECT_FALSE(log.contains("not done in time"));
}

TEST_F(Dispatch, FlushThenCallGivesUpAtItsTimeOutAndNeverCallsTwice)
{
    auto& dispatcher = fresh();
    auto& backend = install(dispatcher);
    backend.hang("a");
    dispatcher.post(track("a"));
    int calls = 0;
    dispatcher.flushThenCall(200ms, [&] { ++calls; });
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(log.count("[analytics] flush not done in time — not waiting"), 1);
    // Ending the batch after the time-out gives the drain its own chance to call back; the count
    // must stay at one.
    backend.release();
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.isDraining(); }));
    pumpFor(50ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(Dispatch, FlushGivesUpOnABatchInFlightAtItsDeadline)
{
    auto& dispatcher = fresh();
    auto& backend = install(dispatcher);
    backend.hang("a");
    dispatcher.post(track("a"));
    backend.waitUntilHanging();
    dispatcher.post(track("b"));
    const auto started = std::chrono::steady_clock::now();
    dispatcher.flush(200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that flush waited out its deadline, the upper one that it did not go
    // on waiting for the held batch.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(log.count("[analytics] flush: batch still in flight after 200ms — not waiting"), 1);
    // No second batch was started: "b" is still queued.
    EXPECT_EQ(dispatcher.queuedCount(), 1u);
}

TEST_F(Dispatch, FlushSendsWhatIsQueuedOnItsOwnThreadAndGivesUpWhenThatHangs)
{
    struct Case
    {
        const char* name;
        bool cHangs;
    };
    for (const Case c : {Case{"delivered", false}, Case{"hanging", true}})
    {
        SCOPED_TRACE(c.name);
        // A log per row, so that one row's lines do not count in the next.
        LogFile ownLog;
        auto& dispatcher = fresh();
        auto& backend = install(dispatcher);
        backend.hang("a");
        if (c.cHangs)
            backend.hang("c");
        dispatcher.post(track("a"));
        backend.waitUntilHanging();
        dispatcher.post(track("b"));
        dispatcher.post(track("c"));
        // The first batch ends on its worker, but its completion cannot run on this thread before the
        // flush: the flush sends b and c itself.
        backend.letGo("a");
        // Waits without pumping. Pumping here could let the completion start a batch with b and c,
        // leaving the flush nothing to send.
        backend.waitForSends(1);
        const auto started = std::chrono::steady_clock::now();
        dispatcher.flush(300ms);
        const auto took = std::chrono::steady_clock::now() - started;
        // Zero even when "c" hangs: flush takes the messages out before sending and does not put
        // them back on giving up.
        EXPECT_EQ(dispatcher.queuedCount(), 0u);
        if (c.cHangs)
        {
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 1000ms);
            EXPECT_EQ(ownLog.count("[analytics] flush still in flight after 300ms — not waiting"), 1);
            EXPECT_EQ(backend.events(), (std::vector<std::string>{"a", "b"}));
            backend.letGo("c");
        }
        else
        {
            EXPECT_EQ(backend.events(), (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_FALSE(ownLog.contains("[analytics]")) << ownLog.text();
        }
        ASSERT_TRUE(pumpUntil([&] { return !dispatcher.isDraining(); }));
    }
}

TEST_F(Dispatch, AFailedWorkerStillCompletesItsBatch)
{
    struct Case
    {
        const char* name;
        Dispatcher::TaskStarter starter;
        const char* line;
    };
    // The first starter runs the whole batch and then fails it; the second throws before running
    // any work, as std::thread's constructor does when no thread can be started.
    const Case cases[] = {
        {"the work throws",
         [](auto work, auto done, auto options) {
             Ostrel::Threads::runOnThread(
                 [work] {
                     work();
                     throw std::runtime_error("worker broke");
                 },
                 done, options);
         },
         "[analytics] dispatch batch failed: worker broke"},
        {"the thread cannot start",
         [](auto, auto, auto) { throw std::system_error(EAGAIN, std::generic_category(), "thread constructor failed"); },
         "[analytics] dispatch batch failed: cannot start AnalyticsDispatch: thread constructor failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogFile ownLog;
        auto& dispatcher = fresh();
        auto& backend = install(dispatcher);
        dispatcher.setTaskStarter(c.starter);
        dispatcher.post(track("lost or sent"));
        ASSERT_TRUE(pumpUntil([&] { return !dispatcher.isDraining(); }));
        EXPECT_TRUE(ownLog.contains(c.line)) << ownLog.text();
        int calls = 0;
        dispatcher.flushThenCall(10s, [&] { ++calls; });
        // An immediate call means the failed batch left nothing queued or in flight; otherwise
        // flushThenCall would still be waiting.
        EXPECT_EQ(calls, 1);

        dispatcher.setTaskStarter({});
        dispatcher.post(track("later"));
        // Looks at the last event and not at the number of sends, because the test leaves open
        // whether the earlier message was delivered.
        ASSERT_TRUE(pumpUntil([&] { return !dispatcher.isDraining() && backend.events().back() == "later"; }));
    }
}

} // namespace
} // namespace ostrel::analytics
