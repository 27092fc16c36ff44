// The one queue between the code that reports usage and the backends that deliver it. Producers on the
// message thread never wait for the network: a message joins a queue of at most 512 and the whole queue
// leaves as one batch on a worker task named "AnalyticsDispatch", one batch at a time. Nothing is kept on
// disk; what is still queued when the process ends is lost.
//
//     auto& dispatcher = kesp::Singleton::get<Dispatcher>();
//     dispatcher.use(std::move(backends));
//     dispatcher.post(TrackMessage{...});
//     dispatcher.flushThenCall(std::chrono::milliseconds(2000), [] { relaunch(); });
#pragma once

#include "ostrel/analytics/messages.h"
#include "ostrel/core/threads.h"
#include "kesp/core/time.h"
#include "zu/owned_vector.h"
#include "zu/vector.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace ostrel::analytics
{

class Dispatcher
{
public:
    static constexpr std::size_t capacity = 512;
    static constexpr const char* taskName = "AnalyticsDispatch";

    // Starts a batch's worker; Ostrel::Threads::runOnThread unless a test puts in its own.
    using TaskStarter = std::function<void(std::function<void()> work, std::function<void()> done,
                                           Ostrel::Threads::TaskOptions options)>;

    struct Waiter
    {
        std::function<void()> callback;
        // Shared with the waiter's time-out, so the callback runs exactly once.
        std::shared_ptr<bool> fired;
    };

    // The messages of one batch; `abandoned` stops its send loop once a flush has given up on it.
    struct Batch
    {
        Zu::Vector<Message> messages;
        std::atomic<bool> abandoned{false};
    };

    struct State
    {
        // Shared so that a batch in flight keeps the list it started with.
        std::shared_ptr<Zu::OwnedVector<Backend>> backends;
        Zu::Vector<Message> queue;
        Zu::Vector<Waiter> waiters;
        std::shared_future<void> lastBatch;
        bool backendsSet = false;
        bool draining = false;
        std::shared_ptr<Batch> batchInFlight;
        TaskStarter startTask;
    };

    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Message thread, as every member. Replaces the backend list (a batch in flight keeps its own) and
    // starts a batch; an empty list logs "[analytics] no backends — events are dropped" and makes every
    // later message be dropped.
    void use(Zu::OwnedVector<Backend> backends);
    // Queues the message and starts a batch unless one is in flight. Refuses the 513th queued message with
    // "[analytics] queue full at 512 — message dropped".
    void post(Message message);
    // Drops every queued message; the batch in flight goes on.
    void discard();
    // Blocks at most `timeout`: waits for the batch in flight, then sends the queue on a detached thread
    // and waits for that. Gives up with a log line at the deadline, cancels the requests still in flight
    // and waits at most 100 ms more for them.
    void flush(kesp::Time::MS timeout);
    // Returns at once; `callback` (not empty) runs once on the message thread when the queue has drained
    // or `timeout` has passed, whichever is first. With nothing to send it runs before this returns.
    void flushThenCall(kesp::Time::MS timeout, std::function<void()> callback);

    std::size_t queuedCount() const;
    bool isDraining() const;
    // Tests only: how batches start.
    void setTaskStarter(TaskStarter starter);
    // Tests only: a fresh state, as at process start; batches in flight finish on their own.
    void resetForTesting();

private:
    static void drain(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state;
};

namespace detail
{

// Calls every backend for every message of the batch, in order; a throwing send is logged and the loop goes
// on. Stops early once the batch is abandoned. Worker thread.
void sendBatch(Dispatcher::Batch& batch, const Zu::OwnedVector<Backend>& backends);

} // namespace detail

} // namespace ostrel::analytics
