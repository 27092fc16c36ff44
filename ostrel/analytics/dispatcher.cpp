/*
 * Hands queued messages to the backends in batches without a lock: queue, flags and waiters belong
 * to the message thread, and a worker gets only its batch, the backend list and a promise.
 * Everything turns on drain, which use, post, flushThenCall and the end of a batch call; it starts
 * the next batch or, with nothing to send, runs the waiters. flush goes round that cycle, because
 * it blocks the message thread and waits on the promise instead of the completion callback. The
 * atomic `abandoned` flag is how a flush or a cancelled task stops a worker's loop.
 */
#include "ostrel/analytics/dispatcher.h"

#include "ostrel/analytics/rudderstack_backend.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"

#include <cassert>
#include <exception>
#include <string>
#include <thread>

namespace ostrel::analytics
{

namespace
{

// How long a flush that gave up waits for the cancelled requests to return.
constexpr kesp::Time::MS cancelGrace{100};

// Fulfils the promise when it goes out of scope, so a batch completes on every path.
class PromiseKeeper
{
public:
    explicit PromiseKeeper(std::shared_ptr<std::promise<void>> promise) : promise(std::move(promise)) {}
    ~PromiseKeeper()
    {
        // set_value throws when the promise is already fulfilled, and an exception leaving a
        // destructor would end the process.
        try
        {
            promise->set_value();
        }
        catch (const std::future_error&)
        {
        }
    }
    PromiseKeeper(const PromiseKeeper&) = delete;
    PromiseKeeper& operator=(const PromiseKeeper&) = delete;

private:
    std::shared_ptr<std::promise<void>> promise;
};

bool hasBackend(const Dispatcher::State& state)
{
    return state.backends && state.backends->size() > 0;
}

// Marks the batch before cancelling: in the other order the loop could start another request just
// after the cancellation. The final wait can push a flush past its timeout, so 2000 ms may become
// 2100 ms.
void giveUp(const std::shared_ptr<Dispatcher::Batch>& batch, const std::shared_future<void>& done)
{
    if (batch)
        batch->abandoned = true;
    cancelRequestsInFlight(kesp::Time::MS(0));
    done.wait_for(cancelGrace);
}

} // namespace

Dispatcher::Dispatcher() : state(std::make_shared<State>())
{
}

void Dispatcher::use(Zu::OwnedVector<Backend> backends)
{
    assert(kesp::Threads::isMessageThread());
    state->backends = std::make_shared<Zu::OwnedVector<Backend>>(std::move(backends));
    state->backendsSet = true;
    if (state->backends->size() == 0)
        kesp::log("[analytics] no backends — events are dropped");
    drain(state);
}

void Dispatcher::post(Message message)
{
    assert(kesp::Threads::isMessageThread());
    // Until use has been called, messages are kept so that early events reach the backends later;
    // only a known empty list drops them here.
    if (state->backendsSet && !hasBackend(*state))
        return;
    // Counts only waiting messages. Those of a batch in flight have left the queue, so up to 512
    // more can wait behind it.
    if (state->queue.size() >= capacity)
    {
        kesp::log("[analytics] queue full at ", std::to_string(capacity), " — message dropped");
        return;
    }
    state->queue.push_back(std::move(message));
    drain(state);
}

void Dispatcher::discard()
{
    assert(kesp::Threads::isMessageThread());
    state->queue.clear();
}

void Dispatcher::flush(kesp::Time::MS timeout)
{
    assert(kesp::Threads::isMessageThread());
    // One deadline covers both waits: with 2000 ms and a running batch that takes 1500 ms, the
    // queue gets the remaining 500 ms.
    const kesp::Time::Deadline deadline(timeout);
    if (state->lastBatch.valid() &&
        state->lastBatch.wait_for(deadline.remaining()) != std::future_status::ready)
    {
        kesp::log("[analytics] flush: batch still in flight after ", std::to_string(timeout.count()),
                  "ms — not waiting");
        giveUp(state->batchInFlight, state->lastBatch);
        return;
    }
    if (state->queue.empty() || !hasBackend(*state))
        return;

    auto batch = std::make_shared<Batch>();
    // Sent directly rather than through drain, because `draining` may still be set: the finished
    // batch's callback cannot run while this call blocks the message thread.
    batch->messages = std::move(state->queue);
    state->queue.clear();
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = promise->get_future().share();
    try
    {
        // A plain thread, left to finish on its own: the process may be about to end.
        std::thread([batch, backends = state->backends, promise] {
            PromiseKeeper keeper(promise);
            detail::sendBatch(*batch, *backends);
        }).detach();
    }
    catch (const std::exception& error)
    {
        kesp::log("[analytics] flush could not start: ", error.what());
        // The messages have already left the queue, so they are lost.
        return;
    }
    if (done.wait_for(deadline.remaining()) != std::future_status::ready)
    {
        kesp::log("[analytics] flush still in flight after ", std::to_string(timeout.count()), "ms — not waiting");
        giveUp(batch, done);
    }
}

void Dispatcher::flushThenCall(kesp::Time::MS timeout, std::function<void()> callback)
{
    assert(kesp::Threads::isMessageThread());
    assert(callback);
    // The timer and the waiter share this flag; whichever comes first sets it and the other does
    // nothing. The timer is armed before drain, which may run the callback immediately.
    auto fired = std::make_shared<bool>(false);
    kesp::Threads::callAfterDelay(timeout, [fired, callback] {
        if (*fired)
            return;
        kesp::log("[analytics] flush not done in time — not waiting");
        *fired = true;
        callback();
    });
    state->waiters.push_back({std::move(callback), std::move(fired)});
    drain(state);
}

std::size_t Dispatcher::queuedCount() const
{
    return state->queue.size();
}

bool Dispatcher::isDraining() const
{
    return state->draining;
}

void Dispatcher::setTaskStarter(TaskStarter starter)
{
    state->startTask = std::move(starter);
}

void Dispatcher::resetForTesting()
{
    state = std::make_shared<State>();
}

void Dispatcher::drain(const std::shared_ptr<State>& state)
{
    // Keeps batches one at a time. Messages and waiters added meanwhile are picked up when finish
    // calls drain again.
    if (state->draining)
        return;
    if (!state->queue.empty() && hasBackend(*state))
    {
        // Set before the start, since a starter that runs everything at once would clear it
        // through finish, and setting it afterwards would block later batches for good.
        state->draining = true;
        auto batch = std::make_shared<Batch>();
        batch->messages = std::move(state->queue);
        state->queue.clear();
        auto promise = std::make_shared<std::promise<void>>();
        state->lastBatch = promise->get_future().share();
        state->batchInFlight = batch;

        // A weak reference lets a late completion do nothing once resetForTesting has replaced the
        // state, instead of draining the old queue.
        std::weak_ptr<State> weak = state;
        auto finish = [weak](const std::string& failure) {
            auto alive = weak.lock();
            if (!alive)
                return;
            if (!failure.empty())
                kesp::log("[analytics] dispatch batch failed: ", failure);
            alive->draining = false;
            alive->batchInFlight.reset();
            drain(alive);
        };
        Ostrel::Threads::TaskOptions options;
        options.name = taskName;
        // An empty failure text means success to finish, so an error without text needs a
        // substitute to be logged.
        options.onError = [finish](const std::string& text) { finish(text.empty() ? "unknown error" : text); };
        // A quit must not wait out a collection service that does not answer.
        options.cancel = [batch]
        {
            batch->abandoned = true;
            cancelRequestsInFlight(kesp::Time::MS(0));
        };
        // Holds its own share of the backend list, so use can replace the list during a batch
        // without destroying backends being called.
        auto work = [batch, backends = state->backends, promise] {
            PromiseKeeper keeper(promise);
            detail::sendBatch(*batch, *backends);
        };
        auto done = [finish] { finish({}); };
        try
        {
            if (state->startTask)
                state->startTask(std::move(work), std::move(done), std::move(options));
            else
                Ostrel::Threads::runOnThread(std::move(work), std::move(done), std::move(options));
        }
        catch (const std::exception& error)
        {
            // The batch is lost; later ones must still run, so the dispatcher does not stay draining.
            promise->set_value();
            finish(std::string("cannot start ") + taskName + ": " + error.what());
        }
        return;
    }

    // Taken out of the state first, because a callback may call flushThenCall and change the list
    // during the loop. Waiters also run here when messages are queued but no backend exists, since
    // nothing can be sent.
    auto waiters = std::move(state->waiters);
    state->waiters.clear();
    for (auto& waiter : waiters)
    {
        if (*waiter.fired)
            continue;
        *waiter.fired = true;
        waiter.callback();
    }
}

namespace detail
{

void sendBatch(Dispatcher::Batch& batch, const Zu::OwnedVector<Backend>& backends)
{
    for (const auto& message : batch.messages)
    {
        for (auto* backend : backends)
        {
            // Checked before each send, so a send already under way is not interrupted by the flag
            // alone. Two messages and two backends give four chances to stop.
            if (batch.abandoned)
                return;
            try
            {
                std::visit([backend](const auto& m) { backend->send(m); }, message);
            }
            catch (const std::exception& error)
            {
                kesp::log("[analytics] backend send threw: ", error.what());
            }
            catch (...)
            {
                kesp::log("[analytics] backend send threw a non-exception");
            }
        }
    }
}

} // namespace detail

} // namespace ostrel::analytics
