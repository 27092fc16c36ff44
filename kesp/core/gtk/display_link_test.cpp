/*
 * Tests frame pacing in two ways: the wrappers run against a hand-moved clock with exact
 * expectations, and whole display links run on the real message loop. The loop must be pumped for
 * deliveries to arrive, so those tests wait for a count of frames or run for a fixed time. The
 * window tests need a virtual X display and tell the source of a frame by whether a window's frame
 * clock was in its paint cycle when the callback ran.
 */
#include "kesp/core/gtk/display_link.h"

#include "kesp/core/environment.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kesp::Testing::pumpUntil;
using kesp::Threads::DisplayLink;
using kesp::Threads::FramePacer;
using kesp::Threads::FrameTime;
using kesp::Threads::MessageLoop;

namespace
{

// A clock the test moves by hand, in nanoseconds.
struct ManualClock
{
    // Shared, so clock functions already handed out see later advances.
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000'000);
    DisplayLink::Clock function() const
    {
        return [now = now] { return *now; };
    }
    // Rounded to the nearest nanosecond: 1/60 s becomes 16666667, where plain truncation would
    // give 16666666.
    void advance(double seconds) { *now += static_cast<std::int64_t>(std::llround(seconds * 1e9)); }
};

// Which of count refreshes of a display at hz (with a small alternating jitter) a pacer lets through.
std::string pacedRefreshes(int fps, double hz, int count, double jitter = 0.0005)
{
    ManualClock clock;
    auto pacer = std::make_shared<FramePacer>();
    pacer->setTargetFps(fps);
    std::string pattern;
    bool called = false;
    auto limited = DisplayLink::rateLimited(
        pacer, [&] { called = true; }, clock.function());
    for (int i = 0; i < count; ++i)
    {
        // At 60 Hz and the default jitter the gaps alternate between about 16.2 ms and 17.2 ms, so
        // the limiter is tested with refreshes that come both early and late.
        clock.advance(1.0 / hz + (i % 2 ? jitter : -jitter));
        // Reset before each refresh, so an 'x' stands for a call made by this refresh and not by
        // an earlier one.
        called = false;
        limited();
        pattern += called ? 'x' : '.';
    }
    return pattern;
}

} // namespace

TEST(FramePacer, TargetBelowOneIsUnlimited)
{
    struct Case
    {
        int target;
        int fps;
        double interval;
    };
    // A negative target is stored as 0, not kept as given, so readers of fps see one value for
    // unlimited.
    const Case cases[] = {{0, 0, 0.0}, {-5, 0, 0.0}, {24, 24, 1.0 / 24}, {60, 60, 1.0 / 60}};
    for (const auto& c : cases)
    {
        FramePacer pacer;
        pacer.setTargetFps(c.target);
        EXPECT_EQ(pacer.fps.load(), c.fps) << c.target;
        EXPECT_DOUBLE_EQ(pacer.interval.load(), c.interval) << c.target;
    }
}

TEST(FramePacer, LimitsARefreshRateToTheTarget)
{
    struct Case
    {
        const char* name;
        int fps;
        double hz;
        std::string expected;
    };
    // For 20 fps the interval is 50 ms. After the first frame about 16.7 and 33.3 ms have
    // gathered, and even with 8.3 ms of slack both fall short; the third refresh reaches 50 ms and
    // draws. A target above the display's rate cannot add calls, since one refresh makes at most
    // one.
    const Case cases[] = {
        {"unlimited: every refresh", 0, 60, "xxxxxxxxxxxx"},
        {"30 on 60 Hz: every second refresh despite jitter", 30, 60, "x.x.x.x.x.x."},
        {"60 on 60 Hz: every refresh", 60, 60, "xxxxxxxxxxxx"},
        {"more than the display: every refresh", 120, 60, "xxxxxxxxxxxx"},
        {"20 on 60 Hz: every third refresh", 20, 60, "x..x..x..x.."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pacedRefreshes(c.fps, c.hz, 12), c.expected) << c.name;
}

TEST(FramePacer, NoCatchUpFramesAfterAStall)
{
    ManualClock clock;
    auto pacer = std::make_shared<FramePacer>();
    pacer->setTargetFps(30);
    int calls = 0;
    auto limited = DisplayLink::rateLimited(
        pacer, [&] { ++calls; }, clock.function());
    // Brings the pacer into its regular rhythm first, so the stall hits a running schedule and not
    // the special first call.
    for (int i = 0; i < 4; ++i)
    {
        clock.advance(1.0 / 60);
        limited();
    }
    // The stall leaves nearly two seconds of gathered time, of which only half an interval, 16.7
    // ms, is kept.
    clock.advance(2.0);
    calls = 0;
    limited();
    EXPECT_EQ(calls, 1);
    for (int i = 0; i < 10; ++i)
    {
        clock.advance(1.0 / 60);
        limited();
    }
    // One frame right after the stall, then five from the ten refreshes. The kept half interval
    // lets the first of the ten draw, and from there every second one does. Without the cap all
    // ten would draw and the count would be 11.
    EXPECT_EQ(calls, 6) << "after the stall the pacer goes on at 30 fps";
}

TEST(DisplayLink, FrameTimeStartsAtZeroAndClampsTheDelta)
{
    ManualClock clock;
    std::vector<FrameTime> frames;
    auto timed = DisplayLink::timedTick([&](FrameTime frame) { frames.push_back(frame); }, clock.function());
    // Time passes between creating the callable and its first call. The first frame must still
    // report zero, because timing starts with that call.
    clock.advance(5.0);
    timed();
    clock.advance(0.016);
    timed();
    clock.advance(2.0);
    timed();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_DOUBLE_EQ(frames[0].time, 0.0);
    EXPECT_DOUBLE_EQ(frames[0].delta, 0.0);
    EXPECT_NEAR(frames[1].time, 0.016, 1e-9);
    EXPECT_NEAR(frames[1].delta, 0.016, 1e-9);
    // The total includes the full two-second gap, while the delta of the same frame stops at 0.1.
    EXPECT_NEAR(frames[2].time, 2.016, 1e-9);
    EXPECT_DOUBLE_EQ(frames[2].delta, 0.1);
}

TEST(DisplayLink, RefreshesCoalesceIntoOneDeliveryAndNoneAfterDeactivation)
{
    auto state = std::make_shared<DisplayLink::TickState>();
    int calls = 0;
    state->tick = [&] { ++calls; };
    // The first call queues a delivery. The other two find it pending, since the message loop has
    // not run yet.
    DisplayLink::onRefresh(state);
    DisplayLink::onRefresh(state);
    DisplayLink::onRefresh(state);
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    // Runs on after the first call so that a second delivery, if one had been queued, would have
    // time to show up.
    MessageLoop::runFor(20ms);
    EXPECT_EQ(calls, 1);

    // A delivery already queued when the link goes finds it inactive.
    DisplayLink::onRefresh(state);
    // Set after the refresh was queued and before the loop runs, so the flag must be checked at
    // delivery time and not only when queueing.
    state->active = false;
    MessageLoop::runFor(20ms);
    EXPECT_EQ(calls, 1);
}

TEST(DisplayLink, SlowCallbackGetsOneLaterDeliveryForTheRefreshesDuringIt)
{
    auto state = std::make_shared<DisplayLink::TickState>();
    int calls = 0;
    state->tick = [&]
    {
        ++calls;
        // Only the first frame produces refreshes. Otherwise each delivery would cause another and
        // the count would never settle.
        if (calls == 1)
        {
            // Refreshes from the link's thread while this frame is still being drawn.
            std::thread refresher(
                [&]
                {
                    for (int i = 0; i < 5; ++i)
                        DisplayLink::onRefresh(state);
                });
            // Joining inside the tick guarantees that all five refreshes fall within this frame.
            // The first of them queues a delivery and the other four are absorbed by it.
            refresher.join();
        }
    };
    DisplayLink::onRefresh(state);
    ASSERT_TRUE(pumpUntil([&] { return calls >= 2; }));
    MessageLoop::runFor(30ms);
    // One call for the initial refresh and one for the five that came during it.
    EXPECT_EQ(calls, 2);
}

TEST(DisplayLink, WithoutAWindowTicksAtSixtyHertzOnTheMessageThreadUntilDestroyed)
{
    // The callback writes to these locals by reference, so they are declared before the link and
    // outlive it.
    int frames = 0;
    bool offThread = false;
    std::vector<FrameTime> times;
    auto link = std::make_unique<DisplayLink>(
        [&](FrameTime frame)
        {
            offThread |= !kesp::Threads::isMessageThread();
            times.push_back(frame);
            ++frames;
        });
    MessageLoop::runFor(500ms);
    EXPECT_FALSE(offThread);
    // Half a second at 60 Hz is about 30 frames. The lower bound leaves room for a busy machine,
    // and the upper one would catch refreshes delivered twice.
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 32);
    ASSERT_FALSE(times.empty());
    EXPECT_DOUBLE_EQ(times[0].time, 0.0);

    // Changes the rate of a running link, which needs no restart: the limiter reads the interval
    // at each refresh. At 10 fps about five frames fit into the next half second.
    link->pacer->setTargetFps(10);
    frames = 0;
    MessageLoop::runFor(500ms);
    EXPECT_GE(frames, 3);
    EXPECT_LE(frames, 7);

    // Frames are counted from zero after the reset, so even one late delivery would fail the test.
    link.reset();
    frames = 0;
    MessageLoop::runFor(100ms);
    EXPECT_EQ(frames, 0);
}

namespace
{

bool toolkitOnXvfb()
{
    const auto& xvfb = kesp::Testing::XvfbDisplay::shared();
    if (xvfb.display().empty())
        return false;
    // Set before the toolkit is asked for, because GTK picks its display when it initialises.
    kesp::setEnvironmentVariable("DISPLAY", xvfb.display());
    kesp::setEnvironmentVariable("KESP_HEADLESS", "0");
    return kesp::Apps::native::ensureToolkit();
}

// A shown toplevel window whose frame clock the test can watch: inFrame holds from its clock's
// before-paint to its after-paint, so a display link frame seen then was driven by this clock.
class WatchedWindow
{
public:
    explicit WatchedWindow(char name) : name(name), window(gtk_window_new(GTK_WINDOW_TOPLEVEL))
    {
        // Holds a reference of our own, so the pointer stays valid in the destructor even after
        // the window is destroyed.
        g_object_ref_sink(window);
        gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
        child = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(window), child);
        // An unrealized window has no frame clock. Realizing it creates one without mapping the
        // window, so the clock can be watched before the window is shown.
        gtk_widget_realize(window);
        clock = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window)));
        // GTK emits a clock's update signal, which drives the display link, between these two
        // signals. The flag is therefore set whenever a link's frame comes from this clock.
        g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self)
                                                           { static_cast<WatchedWindow*>(self)->inFrame = true; }),
                         this);
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self)
                                                          { static_cast<WatchedWindow*>(self)->inFrame = false; }),
                         this);
    }

    ~WatchedWindow()
    {
        // Both handlers carry this object as their data, so they must go before it does; the clock
        // may live on through references held elsewhere.
        g_signal_handlers_disconnect_by_data(clock, this);
        // Requests for continuous updates are counted by the clock, so the end call is made only
        // if the begin call was.
        if (runningClock)
            gdk_frame_clock_end_updating(clock);
        g_object_unref(clock);
        // Destroying releases the toolkit's hold on the window, and the unref after it gives up
        // ours.
        gtk_widget_destroy(window);
        g_object_unref(window);
    }

    WatchedWindow(const WatchedWindow&) = delete;
    WatchedWindow& operator=(const WatchedWindow&) = delete;

    bool show()
    {
        gtk_widget_show_all(window);
        return pumpUntil([&] { return gtk_widget_get_mapped(window); });
    }

    void hide() { gtk_widget_hide(window); }

    // Keeps this window's clock ticking every frame, as an animating window would.
    void runClock()
    {
        runningClock = true;
        gdk_frame_clock_begin_updating(clock);
    }

    const char name;
    GtkWidget* const window;
    // A widget inside the window, for binding a link to something other than the toplevel.
    GtkWidget* child = nullptr;
    GdkFrameClock* clock = nullptr;
    bool inFrame = false;

private:
    bool runningClock = false;
};

// Records, per display link frame, the name of the window whose clock drove it, or '-' for the timer.
struct FrameSources
{
    explicit FrameSources(std::vector<const WatchedWindow*> watched) : windows(std::move(watched)) {}

    std::string seen;
    std::vector<const WatchedWindow*> windows;

    std::function<void(FrameTime)> callback()
    {
        // Captures this object, so it must outlive the link that holds the callback.
        return [this](FrameTime)
        {
            // Stays '-' when no watched window is in its paint cycle, as for a delivery from the
            // timer.
            char source = '-';
            for (const auto* w : windows)
                if (w->inFrame)
                    source = w->name;
            seen += source;
        };
    }

    // Waits for count frames after position from; true when they came.
    bool waitFor(std::size_t from, std::size_t count)
    {
        return pumpUntil([&] { return seen.size() >= from + count; });
    }

    // The start is limited to the length, since substr throws when it begins past the end.
    std::string since(std::size_t from) const { return seen.substr(std::min(from, seen.size())); }
};

} // namespace

TEST(DisplayLinkUnderXvfb, FollowsItsWindowWhileMappedAndTheTimerWhileNot)
{
    ASSERT_TRUE(toolkitOnXvfb()) << "Xvfb did not start";
    WatchedWindow a('A');
    FrameSources frames({&a});
    // The window is realized and already has a clock here, but it is not mapped, and mapping is
    // what decides the source.
    auto link = std::make_unique<DisplayLink>(frames.callback(), a.window);

    // Not yet shown: the timer drives the frames.
    ASSERT_TRUE(frames.waitFor(0, 3));
    EXPECT_EQ(frames.since(0).find_first_not_of('-'), std::string::npos) << frames.seen;

    struct Step
    {
        const char* name;
        bool shown;
        char source;
    };
    const Step steps[] = {
        {"shown: its frame clock", true, 'A'},
        {"hidden: the timer keeps the frames coming", false, '-'},
        {"shown again: back on its frame clock", true, 'A'},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        if (step.shown)
        {
            ASSERT_TRUE(a.show());
        }
        else
        {
            a.hide();
        }
        // Taken after the window has changed state, so frames from before the switch do not count
        // against the new source.
        const std::size_t from = frames.seen.size();
        ASSERT_TRUE(frames.waitFor(from, 5)) << frames.seen;
        // All frames since the switch must have the same source, so a single stray one from the
        // previous source fails the step.
        EXPECT_EQ(frames.since(from), std::string(frames.seen.size() - from, step.source)) << frames.seen;
    }

    link.reset();
    const std::size_t atDestruction = frames.seen.size();
    // Long enough for about six timer refreshes, had the link still been running.
    MessageLoop::runFor(100ms);
    EXPECT_EQ(frames.seen.size(), atDestruction);
}

TEST(DisplayLinkUnderXvfb, FollowsItsOwnWindowNeverAnother)
{
    ASSERT_TRUE(toolkitOnXvfb()) << "Xvfb did not start";
    struct Case
    {
        const char* name;
        bool boundShown;
        bool bindChild; // a widget inside the window rather than the window itself
        bool bind;
        char source;
    };
    const Case cases[] = {
        {"bound window shown", true, false, true, 'A'},
        {"widget inside the bound window", true, true, true, 'A'},
        {"bound window hidden, the other one running", false, false, true, '-'},
        {"no window, another one running", true, false, false, '-'},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WatchedWindow a('A');
        WatchedWindow b('B');
        ASSERT_TRUE(b.show());
        // Keeps the other window's clock busy through the whole case, so a link that followed the
        // wrong clock would be seen as 'B'.
        b.runClock();
        if (c.boundShown)
        {
            ASSERT_TRUE(a.show());
        }
        FrameSources frames({&a, &b});
        DisplayLink::NativeWindow window = nullptr;
        if (c.bind)
            window = c.bindChild ? a.child : a.window;
        // Declared last and so destroyed first, while the windows and the recorder it uses still
        // exist.
        DisplayLink link(frames.callback(), window);
        ASSERT_TRUE(frames.waitFor(0, 5));
        // Checks from the very first frame: the right source must be chosen at construction, with
        // no frames from another one before it.
        EXPECT_EQ(frames.seen, std::string(frames.seen.size(), c.source));
    }
}

TEST(DisplayLinkUnderXvfb, OutlivesItsWindowOnTheTimer)
{
    ASSERT_TRUE(toolkitOnXvfb()) << "Xvfb did not start";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window); }));
    int frames = 0;
    DisplayLink link([&](FrameTime) { ++frames; }, window);
    // Confirms that frames were already arriving from the mapped window before it is taken away.
    ASSERT_TRUE(pumpUntil([&] { return frames >= 3; }));

    // The link is still bound to the window. Its destroy handler drops the widget and starts the
    // timer, so the link's own destructor later has no dead widget to disconnect from.
    gtk_widget_destroy(window);
    const int atDestroy = frames;
    // Five more frames after the window's end can come only from the timer.
    EXPECT_TRUE(pumpUntil([&] { return frames >= atDestroy + 5; }));
}
