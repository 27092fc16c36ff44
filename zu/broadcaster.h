// An event source with no-argument listeners, used on the message thread by the command bridge's
// events, analytics consent, marketing and sign-in. Listeners may be added or removed while a
// broadcast runs: one added takes part from the next broadcast, one removed before its turn is skipped.
#pragma once

#include <functional>

#include "zu/owning_pointer.h"
#include "zu/vector.h"

namespace Zu
{
class Broadcaster;

// One registration on a broadcaster. Destroying it unregisters the callback; it outlives a broadcaster
// destroyed before it without touching it.
class Listener
{
public:
    explicit Listener(std::function<void()> callback = {}) : callback(std::move(callback)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Unregisters from the broadcaster, if any; a running broadcast skips it from now on.
    void detach();
    bool isAttached() const { return broadcaster != nullptr; }

    std::function<void()> callback;

private:
    friend class Broadcaster;
    Broadcaster* broadcaster = nullptr;
};

class Broadcaster
{
public:
    Broadcaster() = default;
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;
    // Moving carries the registrations along; not allowed while broadcasting.
    Broadcaster(Broadcaster&& other) noexcept;
    Broadcaster& operator=(Broadcaster&& other) noexcept;
    virtual ~Broadcaster();

    // Registers a listener owned by the caller; it is called from the next broadcast on.
    void addListener(Listener& listener);

    // Registers a callback; the subscription lasts as long as the returned listener.
    OwningPointer<Listener> subscribe(std::function<void()> callback);

    // Calls the listeners in the order they were added. Not to be started again from one of its own
    // callbacks. A listener with an empty callback throws std::bad_function_call.
    void broadcast();

    // Listeners registered and not removed (active and pending).
    std::size_t listenerCount() const;

private:
    friend class Listener;
    void remove(Listener& listener);
    void clearBackReferences();
    void adopt(Broadcaster& other);

    // A null slot is a listener removed since the slot was filled; slots are only compacted by
    // broadcast so that a running broadcast keeps valid positions.
    Vector<Listener*> active;
    Vector<Listener*> pending;
    bool broadcasting = false;
};
} // namespace Zu
