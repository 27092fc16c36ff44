// The single-result future of the message thread: a cheap copyable handle on a state settled once with a
// value or an error text. RPC calls, command runs and the web bridge hand these out; callers chain with
// then or wait with waitFor, which pumps the message loop. Message thread only: no locks.
#pragma once

#include "kesp/core/message_loop.h"
#include "kesp/core/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kesp::Threads
{

// A failed wait ("Async::waitFor timed out", "Async::waitFor on empty Async") or, where a caller turns
// an error outcome into an exception, the error text.
class AsyncError : public std::runtime_error
{
public:
    explicit AsyncError(const char* text) : std::runtime_error(text) {}
    explicit AsyncError(const std::string& text) : std::runtime_error(text) {}
};

enum class AsyncStatus : std::int32_t
{
    pending = 0,
    value = 1,
    error = 2,
};

namespace detail
{

inline constexpr const char* asyncTimedOut = "Async::waitFor timed out";
inline constexpr const char* asyncEmpty = "Async::waitFor on empty Async";
inline constexpr const char* asyncQuit = "Async::waitFor ended by a quit";

template <typename T> struct AsyncState
{
    std::optional<T> value;
    AsyncStatus status = AsyncStatus::pending;
    std::string error;
    std::vector<std::function<void()>> continuations;
    // Set by a producer that can hand its outcome over sooner to a caller that waits: pumpUntilSettled
    // calls it before each nested loop. The RPC client takes an arriving reply straight from its reader.
    std::function<void()> beforeWait;

    // Both settles are ignored once the state has settled: the first outcome stays.
    void settleWithValue(T result)
    {
        if (status != AsyncStatus::pending)
            return;
        value.emplace(std::move(result));
        status = AsyncStatus::value;
        runContinuations();
    }

    void settleWithError(std::string text)
    {
        if (status != AsyncStatus::pending)
            return;
        error = std::move(text);
        status = AsyncStatus::error;
        runContinuations();
    }

    void runContinuations()
    {
        // Moved out first: a continuation may register more callbacks, which the settled state then
        // serves at once.
        auto waiting = std::move(continuations);
        continuations.clear();
        for (auto& continuation : waiting)
            continuation();
        while (!waiting.empty())
            waiting.pop_back();
    }
};

} // namespace detail

template <typename T> class Async
{
public:
    using State = detail::AsyncState<T>;

    // Empty: no state. Every Async the system hands out has one.
    Async() = default;
    explicit Async(std::shared_ptr<State> shared) : state(std::move(shared)) {}

    // A pending Async and the state its producer keeps to settle it.
    static std::pair<Async, std::shared_ptr<State>> makePending()
    {
        auto shared = std::make_shared<State>();
        return {Async(shared), shared};
    }

    // Settled callbacks run inside then; pending ones when the state settles, in registration order.
    // Either callback may be empty.
    void then(std::function<void(T)> onValue, std::function<void(const std::string&)> onError) const
    {
        auto shared = state;
        if (!shared)
            return;
        if (shared->status != AsyncStatus::pending)
        {
            deliver(*shared, onValue, onError);
            return;
        }
        shared->continuations.push_back([shared, onValue = std::move(onValue), onError = std::move(onError)]
                                        { deliver(*shared, onValue, onError); });
    }

    // Runs nested message loops until the state settles. Throws AsyncError "Async::waitFor on empty
    // Async", "Async::waitFor timed out" when it is still pending at the deadline, or "Async::waitFor
    // ended by a quit" when the application quits first.
    void pumpUntilSettled(Time::MS timeout) const
    {
        if (!state)
            throw AsyncError(detail::asyncEmpty);
        if (state->status != AsyncStatus::pending)
            return;
        // The nested loop checks this state itself rather than being stopped by the settle: a stop would end
        // whichever loop is innermost, which is another wait's when waits nest, and this one would then
        // sleep on to its deadline.
        const auto settled = [shared = state] { return shared->status != AsyncStatus::pending; };
        const Time::Deadline deadline(timeout);
        for (;;)
        {
            if (state->status != AsyncStatus::pending)
                return;
            if (deadline.hasPassed())
                throw AsyncError(detail::asyncTimedOut);
            // A quit makes every nested loop return at once; waiting on would spin without end.
            if (MessageLoop::isQuitRequested())
                throw AsyncError(detail::asyncQuit);
            if (auto hook = state->beforeWait)
            {
                hook();
                if (state->status != AsyncStatus::pending)
                    return;
            }
            MessageLoop::runUntil(deadline.remaining(), settled);
        }
    }

    // Pumps like pumpUntilSettled, then returns the value or throws AsyncError with the error text.
    T waitFor(Time::MS timeout) const
    {
        pumpUntilSettled(timeout);
        if (state->status == AsyncStatus::error)
            throw AsyncError(state->error);
        return *state->value;
    }

    bool isEmpty() const { return !state; }
    AsyncStatus getStatus() const { return state ? state->status : AsyncStatus::pending; }
    bool isSettled() const { return getStatus() != AsyncStatus::pending; }
    // Only after the state settled with a value.
    const T& getValue() const { return *state->value; }
    // Empty unless the state settled with an error.
    const std::string& getError() const { return state->error; }
    const std::shared_ptr<State>& getState() const { return state; }

private:
    static void deliver(const State& settled, const std::function<void(T)>& onValue,
                        const std::function<void(const std::string&)>& onError)
    {
        if (settled.status == AsyncStatus::value)
        {
            if (onValue)
                onValue(*settled.value);
        }
        else if (onError)
            onError(settled.error);
    }

    std::shared_ptr<State> state;
};

} // namespace kesp::Threads
