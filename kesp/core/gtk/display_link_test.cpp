#include "kesp/core/gtk/display_link.h"

#include "kesp/core/message_loop.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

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
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000'000);
    DisplayLink::Clock function() const
    {
        return [now = now] { return *now; };
    }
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
        clock.advance(1.0 / hz + (i % 2 ? jitter : -jitter));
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
    for (int i = 0; i < 4; ++i)
    {
        clock.advance(1.0 / 60);
        limited();
    }
    clock.advance(2.0);
    calls = 0;
    limited();
    EXPECT_EQ(calls, 1);
    for (int i = 0; i < 10; ++i)
    {
        clock.advance(1.0 / 60);
        limited();
    }
    EXPECT_EQ(calls, 6) << "after the stall the pacer goes on at 30 fps";
}

TEST(DisplayLink, FrameTimeStartsAtZeroAndClampsTheDelta)
{
    ManualClock clock;
    std::vector<FrameTime> frames;
    auto timed = DisplayLink::timedTick([&](FrameTime frame) { frames.push_back(frame); }, clock.function());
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
    EXPECT_NEAR(frames[2].time, 2.016, 1e-9);
    EXPECT_DOUBLE_EQ(frames[2].delta, 0.1);
}

TEST(DisplayLink, RefreshesCoalesceIntoOneDeliveryAndNoneAfterDeactivation)
{
    auto state = std::make_shared<DisplayLink::TickState>();
    int calls = 0;
    state->tick = [&] { ++calls; };
    DisplayLink::onRefresh(state);
    DisplayLink::onRefresh(state);
    DisplayLink::onRefresh(state);
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    MessageLoop::runFor(20ms);
    EXPECT_EQ(calls, 1);

    // A delivery already queued when the link goes finds it inactive.
    DisplayLink::onRefresh(state);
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
        if (calls == 1)
        {
            // Refreshes from the link's thread while this frame is still being drawn.
            std::thread refresher(
                [&]
                {
                    for (int i = 0; i < 5; ++i)
                        DisplayLink::onRefresh(state);
                });
            refresher.join();
        }
    };
    DisplayLink::onRefresh(state);
    ASSERT_TRUE(pumpUntil([&] { return calls >= 2; }));
    MessageLoop::runFor(30ms);
    EXPECT_EQ(calls, 2);
}

TEST(DisplayLink, WithoutAWindowTicksAtSixtyHertzOnTheMessageThreadUntilDestroyed)
{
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
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 32);
    ASSERT_FALSE(times.empty());
    EXPECT_DOUBLE_EQ(times[0].time, 0.0);

    link->pacer->setTargetFps(10);
    frames = 0;
    MessageLoop::runFor(500ms);
    EXPECT_GE(frames, 3);
    EXPECT_LE(frames, 7);

    link.reset();
    frames = 0;
    MessageLoop::runFor(100ms);
    EXPECT_EQ(frames, 0);
}
