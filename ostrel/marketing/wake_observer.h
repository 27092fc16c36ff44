// Calls a function every time the machine wakes from sleep, so the hub fetches its marketing messages
// again: logind's PrepareForSleep(false) on the system bus, counted only when logind itself sends it.
//
//     WakeObserver wake([&] { store.fire(FetchTrigger::systemWake); });
//
// Created and destroyed on the message thread, where the callback runs; no callback after destruction.
// Without a system bus it logs one "[marketing] " line and never calls.
#pragma once

#include <functional>

namespace ostrel::marketing
{

class WakeObserver
{
public:
    explicit WakeObserver(std::function<void()> callback);
    ~WakeObserver();
    WakeObserver(const WakeObserver&) = delete;
    WakeObserver& operator=(const WakeObserver&) = delete;

    // Whether logind's wake reaches the callback yet: false while the bus connection is being made, and
    // for good without a bus.
    bool isWatching() const;

private:
    struct Watch;
    // Keeps one address for the observer's life: the bus callbacks refer to it.
    Watch* watch;
};

} // namespace ostrel::marketing
