// The display link's platform half: the frame clock of a shown GTK window when there is one (its
// refreshes follow the compositor), otherwise a timer thread at a steady 60 Hz.
#include "kesp/core/gtk/display_link.h"

#include "kesp/core/gtk/toolkit.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kesp::Threads
{
namespace
{

GdkFrameClock* findWindowFrameClock()
{
    if (!Apps::native::isToolkitReady())
        return nullptr;
    GdkFrameClock* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next)
    {
        auto* widget = GTK_WIDGET(item->data);
        if (gtk_widget_get_realized(widget) && gtk_widget_get_visible(widget))
            found = gtk_widget_get_frame_clock(widget);
    }
    g_list_free(windows);
    return found;
}

} // namespace

struct DisplayLink::Native
{
    std::shared_ptr<TickState> state;

    // With a window: its frame clock, kept alive by our reference.
    GdkFrameClock* frameClock = nullptr;
    gulong handler = 0;
    // Without one: the 60 Hz refresh thread.
    std::thread refresher;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    explicit Native(std::shared_ptr<TickState> tickState) : state(std::move(tickState))
    {
        frameClock = findWindowFrameClock();
        if (frameClock)
        {
            g_object_ref(frameClock);
            handler = g_signal_connect(frameClock, "update", G_CALLBACK(&Native::onUpdate), state.get());
            gdk_frame_clock_begin_updating(frameClock);
            return;
        }
        refresher = std::thread([this] { refreshAt60Hz(); });
    }

    ~Native()
    {
        state->active.store(false);
        if (frameClock)
        {
            gdk_frame_clock_end_updating(frameClock);
            g_signal_handler_disconnect(frameClock, handler);
            g_object_unref(frameClock);
        }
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

    static void onUpdate(GdkFrameClock*, gpointer data)
    {
        auto* tickState = static_cast<TickState*>(data);
        // The handler runs on the message thread while the native state (and so the tick state) lives.
        if (tickState->active.load())
            tickState->tick();
    }

    void refreshAt60Hz()
    {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
        auto next = Clock::now() + period;
        std::unique_lock lock(mutex);
        while (!wake.wait_until(lock, next, [this] { return stopping; }))
        {
            onRefresh(state);
            next += period;
            // After a stall the schedule starts afresh instead of firing a burst.
            if (next < Clock::now())
                next = Clock::now() + period;
        }
    }
};

DisplayLink::DisplayLink(std::function<void(FrameTime)> callback)
    : pacer(std::make_shared<FramePacer>()), tick(rateLimited(pacer, timedTick(std::move(callback))))
{
    auto state = std::make_shared<TickState>();
    state->tick = tick;
    native = std::make_shared<Native>(std::move(state));
}

DisplayLink::~DisplayLink()
{
    native.reset();
}

} // namespace kesp::Threads
