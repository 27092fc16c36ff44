/*
 * Keeps listeners and their broadcaster linked in both directions, so that either may go first.
 * New listeners wait in pending until broadcast moves them to active and calls them; removal just
 * nulls a slot, and broadcast drops the nulls. Each registered listener points back at its
 * broadcaster, and moving or destroying the broadcaster updates those pointers.
 */
#include "zu/broadcaster.h"

#include <algorithm>
#include <cassert>

namespace Zu
{
Listener::~Listener()
{
    detach();
}

void Listener::detach()
{
    if (broadcaster != nullptr)
    {
        broadcaster->remove(*this);
        broadcaster = nullptr;
    }
}

Broadcaster::Broadcaster(Broadcaster&& other) noexcept
{
    adopt(other);
}

Broadcaster& Broadcaster::operator=(Broadcaster&& other) noexcept
{
    if (this != &other)
    {
        // Must come before adopt, which overwrites the slots: the old listeners would otherwise
        // still point here without being registered.
        clearBackReferences();
        adopt(other);
    }
    return *this;
}

Broadcaster::~Broadcaster()
{
    assert(!broadcasting && "a broadcaster must not be destroyed from one of its callbacks");
    clearBackReferences();
}

void Broadcaster::adopt(Broadcaster& other)
{
    assert(!other.broadcasting);
    active = std::move(other.active);
    pending = std::move(other.pending);
    // A moved-from vector need not be empty in general; clearing leaves other without
    // registrations, as the listeners now point here.
    other.active.clear();
    other.pending.clear();
    for (auto* slots : {&active, &pending})
        for (Listener* listener : *slots)
            if (listener != nullptr)
                listener->broadcaster = this;
}

void Broadcaster::clearBackReferences()
{
    for (auto* slots : {&active, &pending})
    {
        for (Listener* listener : *slots)
            if (listener != nullptr)
                listener->broadcaster = nullptr;
        slots->clear();
    }
}

void Broadcaster::addListener(Listener& listener)
{
    // Keeps a listener to one slot overall, which lets remove stop at its first match. Adding it
    // again moves it to the end of the order.
    listener.detach();
    listener.broadcaster = this;
    pending.push_back(&listener);
}

OwningPointer<Listener> Broadcaster::subscribe(std::function<void()> callback)
{
    OwningPointer<Listener> listener(new Listener(std::move(callback)));
    addListener(*listener);
    return listener;
}

void Broadcaster::remove(Listener& listener)
{
    auto found = std::find(active.begin(), active.end(), &listener);
    if (found != active.end())
    {
        *found = nullptr;
        return;
    }
    found = std::find(pending.begin(), pending.end(), &listener);
    if (found != pending.end())
        *found = nullptr;
}

void Broadcaster::broadcast()
{
    assert(!broadcasting && "a broadcast must not be started from one of its own callbacks");
    // Merged before the count is taken, so these listeners take part now.
    for (Listener* listener : pending)
        if (listener != nullptr)
            active.push_back(listener);
    pending.clear();

    broadcasting = true;
    // Runs on a thrown exception too: the flag is reset and null slots are erased, though
    // listeners after the throwing one are not called. With slots [A, B] and A removing B, the
    // loop skips index 1 and this leaves [A].
    struct Finish
    {
        Broadcaster& self;
        ~Finish()
        {
            self.broadcasting = false;
            std::erase(self.active, nullptr);
        }
    } finish{*this};

    // Listeners added by callbacks land in pending, so the end fixed here leaves them for the next
    // broadcast; removed ones turn into null slots, checked again at their turn.
    const std::size_t count = active.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        Listener* listener = active[i];
        if (listener != nullptr)
            listener->callback();
    }
}

std::size_t Broadcaster::listenerCount() const
{
    auto live = [](const Vector<Listener*>& slots)
    {
        return static_cast<std::size_t>(
            std::count_if(slots.begin(), slots.end(), [](Listener* l) { return l != nullptr; }));
    };
    return live(active) + live(pending);
}
} // namespace Zu
