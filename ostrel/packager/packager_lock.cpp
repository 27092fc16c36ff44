/*
 * Counts this process's holds on one cross-process named lock, so that several install steps share
 * a single guard while a clean needs the count to be zero. The constructor waits, joins a hold or
 * tries the named lock, depending on the shared state; the last holder's destructor drops the
 * guard. A mutex protects that state, but it is released during a try at the named lock, when a
 * flag keeps other threads off.
 */
#include "ostrel/packager/packager_lock.h"

#include "kesp/core/log.h"
#include "kesp/ipc/named_lock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace Ostrel::Packager
{
namespace
{

constexpr const char* lockName = "ostrel.packager";

struct LockState
{
    std::mutex mutex;
    std::condition_variable changed;
    int holders = 0;
    bool exclusive = false;
    // While set, one thread is in tryNamedLock without the mutex, and it alone may touch `lock`,
    // `unavailable` and `guard`.
    bool acquiring = false;
    bool heldElsewhere = false; // the last try at the named lock found another process holding it
    std::unique_ptr<kesp::IPC::NamedLock> lock;
    bool unavailable = false;
    std::unique_ptr<kesp::IPC::NamedLock::Guard> guard;
};

LockState& state()
{
    static LockState s;
    return s;
}

// One attempt of up to 100 ms at the named lock, made without holding the state's mutex.
bool tryNamedLock(LockState& s)
{
    try
    {
        if (!s.lock && !s.unavailable)
            s.lock = std::make_unique<kesp::IPC::NamedLock>(lockName);
    }
    catch (const std::exception& e)
    {
        // Stays set for the life of the process: later tries succeed at once with an empty
        // `guard`, which leaves only the counting between threads.
        s.unavailable = true;
        kesp::log("[packager] working without the packager lock: ", e.what());
    }
    if (s.unavailable)
        return true;
    try
    {
        auto guard = std::make_unique<kesp::IPC::NamedLock::Guard>(*s.lock, kesp::Time::MS(100));
        if (!guard->isHeld())
            return false;
        s.guard = std::move(guard);
        return true;
    }
    catch (const std::exception& e)
    {
        kesp::log("[packager] cannot take the packager lock: ", e.what());
        return false;
    }
}

} // namespace

PackagerLock::PackagerLock(Use use, kesp::Time::MS timeout, const std::function<bool()>& cancelled,
                           const std::function<void()>& onWaiting)
{
    auto& s = state();
    const bool shared = use == Use::install;
    std::optional<kesp::Time::Deadline> deadline;
    if (timeout.count() >= 0)
        deadline.emplace(timeout);
    const auto givingUp = [&] { return (cancelled && cancelled()) || (deadline && deadline->hasPassed()); };
    bool toldWaiting = false;
    // Called without the state's mutex, since the callback may take its own locks.
    const auto waiting = [&](std::unique_lock<std::mutex>& lock)
    {
        if (toldWaiting || !onWaiting)
            return;
        toldWaiting = true;
        lock.unlock();
        onWaiting();
        lock.lock();
    };

    std::unique_lock lock(s.mutex);
    for (bool first = true;; first = false)
    {
        // The first round never gives up, so even a zero time-out gets one look at the state and,
        // if that is free, one try at the named lock.
        if (!first && givingUp())
            return;
        if (s.exclusive || s.acquiring || (!shared && s.holders > 0))
        {
            // Another thread of this process merely trying the lock is no reason to tell anyone.
            if (s.exclusive || s.holders > 0 || s.heldElsewhere)
                waiting(lock);
            // The bounded wait lets `cancelled` and the deadline be checked again, since neither
            // notifies `changed`; it also covers a notification missed while `waiting` had
            // released the mutex.
            s.changed.wait_for(lock, std::chrono::milliseconds(25));
            continue;
        }
        if (shared && s.holders > 0)
        {
            // With two installs holding, a third only raises the count to 3; the named lock is not
            // tried again.
            ++s.holders;
            held = true;
            return;
        }
        s.acquiring = true;
        lock.unlock();
        const bool got = tryNamedLock(s);
        lock.lock();
        s.acquiring = false;
        s.heldElsewhere = !got;
        s.changed.notify_all();
        if (got)
        {
            s.holders = 1;
            s.exclusive = !shared;
            held = true;
            return;
        }
        if (givingUp())
            return;
        waiting(lock);
    }
}

PackagerLock::~PackagerLock()
{
    if (!held)
        return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The guard goes with the last holder, which may be on another thread than the one that took
    // it.
    if (--s.holders == 0)
    {
        s.exclusive = false;
        s.guard.reset();
    }
    s.changed.notify_all();
}

} // namespace Ostrel::Packager
