// The display link's platform half. While its window is mapped, frames follow the frame clock of the
// window's toplevel (its refreshes follow the compositor); while the window is unmapped, gone or was
// never given, a timer thread refreshes at a steady 60 Hz. Map and unmap switch between the two.
#include "kesp/core/gtk/display_link.h"

#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"

#include <gtk/gtk.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace kesp::Threads
{

struct DisplayLink::Native
{
    // The tick state's active flag admits timer deliveries: it is set only while the timer drives frames.
    std::shared_ptr<TickState> state;

    // The followed widget until it is destroyed; its signals are ours to disconnect.
    GtkWidget* widget = nullptr;
    gulong mapHandler = 0;
    gulong unmapHandler = 0;
    gulong destroyHandler = 0;

    // While the widget is mapped: its toplevel's frame clock, kept alive by our reference.
    GdkFrameClock* frameClock = nullptr;
    gulong updateHandler = 0;

    // Otherwise: the 60 Hz refresh thread, started on first need and paused while the clock drives frames.
    std::thread refresher;
    std::mutex mutex;
    std::condition_variable wake;
    bool refreshing = false;
    bool stopping = false;

    Native(std::shared_ptr<TickState> tickState, NativeWindow window) : state(std::move(tickState))
    {
        state->active.store(false);
        if (window && Apps::native::isToolkitReady() && GTK_IS_WIDGET(window))
        {
            widget = GTK_WIDGET(window);
            mapHandler = g_signal_connect(widget, "map", G_CALLBACK(&Native::onMap), this);
            unmapHandler = g_signal_connect(widget, "unmap", G_CALLBACK(&Native::onUnmap), this);
            destroyHandler = g_signal_connect(widget, "destroy", G_CALLBACK(&Native::onDestroy), this);
            if (gtk_widget_get_mapped(widget))
            {
                followFrameClock();
                return;
            }
        }
        followTimer();
    }

    ~Native()
    {
        state->active.store(false);
        leaveFrameClock();
        forgetWidget();
        if (refresher.joinable())
        {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake.notify_all();
            refresher.join();
        }
    }

    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    void followFrameClock()
    {
        // A mapped widget is realized, so it has its toplevel's clock; without one the timer goes on.
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
        if (!clock)
        {
            followTimer();
            return;
        }
        if (clock == frameClock)
            return;
        leaveFrameClock();
        pauseTimer();
        frameClock = GDK_FRAME_CLOCK(g_object_ref(clock));
        updateHandler = g_signal_connect(frameClock, "update", G_CALLBACK(&Native::onUpdate), state.get());
        gdk_frame_clock_begin_updating(frameClock);
    }

    void leaveFrameClock()
    {
        if (!frameClock)
            return;
        gdk_frame_clock_end_updating(frameClock);
        g_signal_handler_disconnect(frameClock, updateHandler);
        g_object_unref(frameClock);
        frameClock = nullptr;
        updateHandler = 0;
    }

    void forgetWidget()
    {
        if (!widget)
            return;
        g_signal_handler_disconnect(widget, mapHandler);
        g_signal_handler_disconnect(widget, unmapHandler);
        g_signal_handler_disconnect(widget, destroyHandler);
        widget = nullptr;
    }

    void followTimer()
    {
        leaveFrameClock();
        // Admitted before the thread wakes, so its first refresh is not dropped.
        state->active.store(true);
        {
            std::lock_guard lock(mutex);
            refreshing = true;
        }
        if (refresher.joinable())
            wake.notify_all();
        else
            refresher = std::thread([this] { refreshAt60Hz(); });
    }

    void pauseTimer()
    {
        // A timer delivery still queued finds the flag cleared, so the two sources never both tick.
        state->active.store(false);
        std::lock_guard lock(mutex);
        refreshing = false;
    }

    static void onMap(GtkWidget*, gpointer data)
    {
        static_cast<Native*>(data)->followFrameClock();
    }

    static void onUnmap(GtkWidget*, gpointer data)
    {
        static_cast<Native*>(data)->followTimer();
    }

    static void onDestroy(GtkWidget*, gpointer data)
    {
        auto* native = static_cast<Native*>(data);
        native->forgetWidget();
        native->followTimer();
    }

    static void onUpdate(GdkFrameClock*, gpointer data)
    {
        // Connected only while the clock drives frames, and the native state (so the tick state) lives.
        static_cast<TickState*>(data)->tick();
    }

    void refreshAt60Hz()
    {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
        try
        {
            std::unique_lock lock(mutex);
            for (;;)
            {
                wake.wait(lock, [this] { return stopping || refreshing; });
                if (stopping)
                    return;
                auto next = Clock::now() + period;
                while (!wake.wait_until(lock, next, [this] { return stopping || !refreshing; }))
                {
                    onRefresh(state);
                    next += period;
                    // After a stall the schedule starts afresh instead of firing a burst.
                    if (next < Clock::now())
                        next = Clock::now() + period;
                }
            }
        }
        catch (const std::exception& e)
        {
            log("Display link: the refresh thread stopped: ", e.what());
        }
        catch (...)
        {
            log("Display link: the refresh thread stopped");
        }
    }
};

DisplayLink::DisplayLink(std::function<void(FrameTime)> callback, NativeWindow window)
    : pacer(std::make_shared<FramePacer>()), tick(rateLimited(pacer, timedTick(std::move(callback))))
{
    assert(isMessageThread());
    auto state = std::make_shared<TickState>();
    state->tick = tick;
    native = std::make_shared<Native>(std::move(state), window);
}

DisplayLink::~DisplayLink()
{
    native.reset();
}

} // namespace kesp::Threads
