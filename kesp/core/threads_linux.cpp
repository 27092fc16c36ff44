// The timer's platform half: a timerfd watched by a source on GLib's default main context. The kernel
// keeps the schedule in nanoseconds, so a rate such as 30 keeps its exact interval without drift, and
// the fd wakes the loop on time instead of at the next whole millisecond of a poll time-out.
#include "kesp/core/threads.h"

#include "kesp/core/log.h"

#include <glib.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kesp::Threads
{

struct Timer::Native
{
    std::function<void()> callback;
    GSource* source = nullptr;
    int fd = -1;

    ~Native()
    {
        if (source)
        {
            g_source_destroy(source);
            g_source_unref(source);
        }
        if (fd >= 0)
            close(fd);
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
    // Missed ticks (a long closure, a stall) are counted by the kernel and delivered as one.
    std::uint64_t expirations = 0;
    if (read(native->fd, &expirations, sizeof expirations) != sizeof expirations)
        return G_SOURCE_CONTINUE;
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
    native->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (native->fd < 0)
    {
        log("Timer: no timer descriptor: ", std::strerror(errno));
        return;
    }
    const long intervalNs = 1'000'000'000L / rate;
    itimerspec schedule{};
    schedule.it_interval.tv_sec = intervalNs / 1'000'000'000L;
    schedule.it_interval.tv_nsec = intervalNs % 1'000'000'000L;
    schedule.it_value = schedule.it_interval;
    timerfd_settime(native->fd, 0, &schedule, nullptr);

    static GSourceFuncs funcs = {nullptr, nullptr, &dispatchTick, &finalizeTimerSource, nullptr, nullptr};
    auto* source = g_source_new(&funcs, sizeof(TimerSource));
    new (&reinterpret_cast<TimerSource*>(source)->owner) std::weak_ptr<Native>(native);
    g_source_set_name(source, "kesp timer");
    g_source_add_unix_fd(source, native->fd, G_IO_IN);
    g_source_attach(source, g_main_context_default());
    native->source = source;
}

Timer::~Timer() = default;

} // namespace kesp::Threads
