// The timer's platform half: a source on GLib's default main context whose ready time follows a fixed
// schedule in microseconds, so a rate such as 30 keeps its exact interval instead of whole milliseconds.
#include "kesp/core/threads.h"

#include "kesp/core/log.h"

#include <glib.h>

#include <cassert>
#include <new>

namespace kesp::Threads
{

struct Timer::Native
{
    std::function<void()> callback;
    GSource* source = nullptr;
    gint64 interval = 0; // microseconds
    gint64 next = 0;

    ~Native()
    {
        if (source)
        {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
};

namespace
{

struct TimerSource
{
    GSource base;
    // Weak: the Timer owns the native state; a tick that finds it gone does nothing.
    std::weak_ptr<Timer::Native> owner;
};

gboolean dispatchTick(GSource* source, GSourceFunc, gpointer)
{
    auto native = reinterpret_cast<TimerSource*>(source)->owner.lock();
    if (!native)
        return G_SOURCE_REMOVE;
    // Missed ticks (a long closure, a stall) are skipped rather than delivered in a burst.
    const gint64 now = g_get_monotonic_time();
    native->next += native->interval;
    if (native->next <= now)
        native->next = now + native->interval;
    g_source_set_ready_time(source, native->next);
    // The callback may destroy the Timer; the local reference keeps the callback alive until it returns.
    native->callback();
    return G_SOURCE_CONTINUE;
}

void finalizeTimerSource(GSource* source)
{
    reinterpret_cast<TimerSource*>(source)->owner.~weak_ptr();
}

} // namespace

Timer::Timer(std::function<void()> fn, int rate) : callback(std::move(fn))
{
    assert(rate > 0 && "a timer needs a rate of at least one tick per second");
    if (rate <= 0)
    {
        log("Timer: refused a rate of ", rate, " ticks per second");
        return;
    }
    native = std::make_shared<Native>();
    native->callback = callback;
    native->interval = G_USEC_PER_SEC / rate;
    native->next = g_get_monotonic_time() + native->interval;

    static GSourceFuncs funcs = {nullptr, nullptr, &dispatchTick, &finalizeTimerSource, nullptr, nullptr};
    auto* source = g_source_new(&funcs, sizeof(TimerSource));
    new (&reinterpret_cast<TimerSource*>(source)->owner) std::weak_ptr<Native>(native);
    g_source_set_name(source, "kesp timer");
    g_source_set_ready_time(source, native->next);
    g_source_attach(source, g_main_context_default());
    native->source = source;
}

Timer::~Timer() = default;

} // namespace kesp::Threads
