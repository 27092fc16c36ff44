/*
 * Runs functions on threads of their own, signals between threads, and posts functions to the
 * message loop after a delay. A delayed call goes from callAfterDelay into one table shared by the
 * process, where a timer thread sleeps until the earliest deadline and then hands the function to
 * MessageLoop::post. Delays below 1 ms skip the table and are posted by the caller. The table's
 * mutex guards its entries and its running flag.
 */
#include "kesp/core/threads.h"

#include "kesp/core/message_loop.h"

#include <atomic>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

namespace kesp::Threads
{
namespace
{

// Gives a refused thread one fixed message while keeping the system's error code; the timer thread
// and Thread::start both start through it.
std::thread startSystemThread(std::function<void()> body)
{
    try
    {
        return std::thread(std::move(body));
    }
    catch (const std::system_error& error)
    {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

// The process's delayed calls: one deadline-ordered table served by one timer thread that only posts.
class DelayedCalls
{
public:
    using Clock = std::chrono::steady_clock;

    static DelayedCalls& get()
    {
        // A function-local static: destroyed at exit, which drops the pending calls and joins the thread.
        static DelayedCalls table;
        return table;
    }

    void add(Time::MS delay, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex);
            const auto deadline = Clock::now() + delay;
            // upper_bound: after every entry whose deadline is equal or earlier, so equal deadlines keep
            // the order in which they were added.
            entries.emplace_hint(entries.upper_bound(deadline), deadline, std::move(fn));
            // The first call starts the thread. The lock is still held, so serve cannot read
            // running before it is true; if the start throws, running stays false and the next add
            // tries again.
            if (!running)
            {
                thread = startSystemThread([this] { serve(); });
                running = true;
            }
        }
        // Wakes the thread on every add, since the new deadline may be earlier than the one it
        // sleeps towards.
        wake.notify_all();
    }

    ~DelayedCalls()
    {
        // Takes the pending functions out of the table so that they are destroyed after the join
        // and without the lock, as their captures may run code of their own.
        std::multimap<Clock::time_point, std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            running = false;
            dropped.swap(entries);
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    DelayedCalls() = default;

    void serve()
    {
        std::unique_lock lock(mutex);
        while (running)
        {
            if (entries.empty())
                wake.wait(lock);
            else
                wake.wait_until(lock, entries.begin()->first);
            // A wait can end early, through a new entry or a spurious wake, so the clock decides
            // what is due.
            const auto now = Clock::now();
            if (!running)
                break;
            while (!entries.empty() && entries.begin()->first <= now)
            {
                auto fn = std::move(entries.begin()->second);
                entries.erase(entries.begin());
                // Never post under the lock: a posted function may itself schedule delayed calls.
                lock.unlock();
                MessageLoop::post(std::move(fn));
                lock.lock();
                // The destructor may have run while the lock was released.
                if (!running)
                    return;
            }
        }
    }

    std::multimap<Clock::time_point, std::function<void()>> entries;
    bool running = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
};

} // namespace

struct Thread::Native
{
    std::thread thread;
    std::shared_ptr<std::atomic<std::uint64_t>> id;
};

Thread::Thread() : native(std::make_shared<Native>()) {}

Thread::~Thread()
{
    join();
}

void Thread::start(std::function<void()> fn)
{
    // Assigning to a std::thread that is still joinable would end the process.
    join();
    // A fresh id for each run reads 0 until that run stores its own.
    auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
    native->id = id;
    native->thread = startSystemThread(
        [fn = std::move(fn), id]() mutable
        {
            id->store(getCurrentThreadId());
            fn();
            fn = nullptr;
        });
}

void Thread::join()
{
    if (native->thread.joinable())
        native->thread.join();
}

bool Thread::joinable() const
{
    return native->thread.joinable();
}

std::uint64_t Thread::getThreadId() const
{
    return native->id ? native->id->load() : 0;
}

void Event::signal()
{
    std::lock_guard lock(mutex);
    signalled = true;
    // Notifying under the lock keeps a waiter from returning, and perhaps destroying the event,
    // before notify_one is done.
    condition.notify_one();
}

void Event::wait()
{
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return signalled; });
    signalled = false;
}

bool Event::waitFor(Time::MS timeout)
{
    std::unique_lock lock(mutex);
    // One fixed deadline, so a spurious wake does not restart the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!condition.wait_until(lock, deadline, [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

void callAfterDelay(Time::MS delay, std::function<void()> fn)
{
    if (delay.count() < 1)
    {
        MessageLoop::post(std::move(fn));
        return;
    }
    DelayedCalls::get().add(delay, std::move(fn));
}

std::uint64_t getCurrentThreadId()
{
    return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

} // namespace kesp::Threads
