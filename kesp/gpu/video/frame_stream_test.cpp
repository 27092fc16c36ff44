// Frame streams and playback clocks with a scripted decoder the test can hold mid-frame, and one stream
// over a real clip.
#include "kesp/gpu/video/frame_stream.h"
#include "kesp/gpu/video/video_testing.h"

#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kesp::Video
{
namespace
{
using Testing::ScriptedDecoder;
using Script = ScriptedDecoder::Script;

constexpr auto patience = std::chrono::seconds(60);

// Waits for a condition another thread brings about, checking it between short pauses.
bool waitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool waitOnScript(Script& script, const std::function<bool()>& done)
{
    std::unique_lock lock(script.mutex);
    return script.changed.wait_for(lock, patience, done);
}

void setHolding(Script& script, bool holding)
{
    const std::lock_guard lock(script.mutex);
    script.holding = holding;
    script.changed.notify_all();
}

std::shared_ptr<Script> script(int frames, double duration = 1.0, int size = 4)
{
    auto s = std::make_shared<Script>();
    s->frameCount = frames;
    s->duration = duration;
    s->width = s->height = size;
    return s;
}

TEST(FrameStream, CapacityIsBoundedByTheByteBudget)
{
    struct Case
    {
        int width, height, requested;
        int64_t budget;
        int expected;
    };
    const Case cases[] = {
        {3840, 2160, 4, 1 << 20, 1},          // not even one frame fits: still one
        {3840, 2160, 4, 0, 4},                // no budget
        {1920, 1080, 4, 536870912, 4},        // the hub's values
        {1920, 1080, 4, 20000000, 2},         // 20 MB holds two 8.3 MB frames
        {0, 0, 3, 1 << 20, 3},                // no size: the request
        {16, 16, 0, 0, 1},                    // at least one
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " budget " + std::to_string(c.budget));
        auto s = std::make_shared<Script>();
        s->frameCount = 0;
        s->width = c.width;
        s->height = c.height;
        FrameStream stream;
        ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {c.requested, c.budget}));
        EXPECT_EQ(stream.capacity(), c.expected);
    }
    FrameStream stream;
    EXPECT_FALSE(stream.start(nullptr, {}));
    EXPECT_EQ(stream.capacity(), 4);
}

TEST(FrameStream, AdvancingTakesTheNewestFrameAtOrBeforeTheTime)
{
    auto s = script(10);
    FrameStream stream;
    ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
    ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 4; }));
    {
        auto lock = stream.lock();
        stream.advanceTo(-0.5); // before the first frame: nothing changes
        EXPECT_TRUE(stream.current().isEmpty());
    }
    EXPECT_EQ(stream.queuedFrames(), 4);
    {
        auto lock = stream.lock();
        stream.advanceTo(0.25); // past three frames: the third is current
        EXPECT_DOUBLE_EQ(stream.current().info().time, 0.2);
        EXPECT_EQ(stream.current().bytes()[0], 2);
    }
    EXPECT_EQ(stream.counters().dropped, 2u);
    // Taking frames wakes the decoder, which fills the queue again.
    ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 4; }));
    EXPECT_EQ(stream.counters().decoded, 7u);

    struct Case
    {
        double time;
        double expected;
        uint64_t missed;
    };
    const Case cases[] = {
        {0.25, 0.2, 0},  // still covered by the current frame
        {0.31, 0.3, 0},  // the next one
        {0.2, 0.3, 1},   // earlier than the current frame
        {0.45, 0.4, 1},  // the newest at or before
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.time);
        EXPECT_DOUBLE_EQ(stream.frameAt(c.time).info().time, c.expected);
        EXPECT_EQ(stream.counters().missed, c.missed);
    }
}

TEST(FrameStream, EndOfStreamIsFinishedOnceEveryFrameIsTaken)
{
    auto s = script(3);
    FrameStream stream;
    std::atomic<int> ready{0};
    stream.setFrameReady([&] { ++ready; });
    ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
    ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 3; }));
    EXPECT_FALSE(stream.isFinished());
    ASSERT_TRUE(waitUntil([&] { return ready == 3; }));
    EXPECT_DOUBLE_EQ(stream.frameAt(0.2).info().time, 0.2);
    ASSERT_TRUE(waitUntil([&] { return stream.isFinished(); }));
    // Past the end of a finished stream nothing counts as missed.
    EXPECT_DOUBLE_EQ(stream.frameAt(5).info().time, 0.2);
    EXPECT_EQ(stream.counters().missed, 0u);
    EXPECT_EQ(stream.counters().decoded, 3u);

    // A seek brings it back.
    stream.requestSeek(0.1);
    ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 2; }));
    EXPECT_FALSE(stream.isFinished());
    EXPECT_DOUBLE_EQ(stream.frameAt(0.1).info().time, 0.1);
}

TEST(FrameStream, SeekDuringADecodeDiscardsThatFrame)
{
    auto s = script(10);
    s->holding = true;
    FrameStream stream;
    ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
    ASSERT_TRUE(waitOnScript(*s, [&] { return s->inside == 1; }));
    stream.requestSeek(0.5);
    setHolding(*s, false); // frame 0 comes out after the seek was asked for
    ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 4; }));
    {
        const std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->seeks, std::vector<double>{0.5});
    }
    // Counted while the queue is full: taking a frame lets the decode thread make the next one.
    EXPECT_EQ(stream.counters().decoded, 4u);
    EXPECT_DOUBLE_EQ(stream.frameAt(0.5).info().time, 0.5);
}

TEST(FrameStream, CloseMidDecodeReturnsAtOnce)
{
    auto s = script(10);
    s->holding = true;
    auto stream = std::make_unique<FrameStream>();
    ASSERT_TRUE(stream->start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
    ASSERT_TRUE(waitOnScript(*s, [&] { return s->inside == 1; }));

    // The decoder is still held when close returns.
    auto closed = std::async(std::launch::async, [&] { stream->close(); });
    ASSERT_EQ(closed.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(stream->queuedFrames(), 0);
    EXPECT_EQ(stream->info().width, 0);
    {
        const std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->inside, 1);
        EXPECT_FALSE(s->destroyed);
    }
    // Released, the old decode thread ends by itself and takes its decoder with it.
    setHolding(*s, false);
    ASSERT_TRUE(waitOnScript(*s, [&] { return s->destroyed; }));

    // The stream starts again, and destroying it mid-decode returns too.
    auto second = script(10);
    second->holding = true;
    ASSERT_TRUE(stream->start(std::make_unique<ScriptedDecoder>(second), {4, 0}));
    ASSERT_TRUE(waitOnScript(*second, [&] { return second->inside == 1; }));
    auto destroyed = std::async(std::launch::async, [&] { stream.reset(); });
    ASSERT_EQ(destroyed.wait_for(patience), std::future_status::ready);
    setHolding(*second, false);
    ASSERT_TRUE(waitOnScript(*second, [&] { return second->destroyed; }));
}

TEST(FrameStream, PlaysEveryFrameOfARealClipInOrder)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string clip = folder / "clip.mp4";
    Testing::makeClip(clip, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264"});
    FrameStream stream;
    EXPECT_FALSE(stream.open(folder / "missing.mp4", {4, 0}));
    ASSERT_TRUE(stream.open(clip, {4, 512 << 20}));
    EXPECT_EQ(stream.info().width, 64);
    EXPECT_NEAR(stream.info().duration, 1.0, 1e-6);
    // Taken one by one, every frame shows in order.
    std::vector<double> times;
    ASSERT_TRUE(waitUntil([&] {
        auto lock = stream.lock();
        stream.advanceTo(times.empty() ? 0.0 : times.back() + 0.041); // frames are 0.04 s apart
        const VideoFrame frame = stream.current();
        if (!frame.isEmpty() && (times.empty() || frame.info().time > times.back()))
            times.push_back(frame.info().time);
        return times.size() == 25;
    }));
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], double(i) / 25, 1e-6);
}

class ClockTest : public ::testing::Test
{
protected:
    // A stream whose decoder is held inside its first frame, so every seek request stays pending.
    void startHeld(double duration)
    {
        s = script(100, duration);
        s->holding = true;
        ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
        ASSERT_TRUE(waitOnScript(*s, [&] { return s->inside == 1; }));
    }
    void TearDown() override
    {
        if (s)
            setHolding(*s, false);
        stream.close();
    }

    std::shared_ptr<Script> s;
    FrameStream stream;
};

TEST_F(ClockTest, EndsOrLoopsAtTheDuration)
{
    struct Case
    {
        bool loop;
        double position;
        double elapsed;
        double expectedPosition;
        bool playing, ended, seek;
    };
    const Case cases[] = {
        {true, 9.9, 0.2, 0, true, false, true},     // loops and seeks back
        {false, 9.9, 0.2, 10, false, true, false},  // stops at the end
        {false, 2, 0.5, 2.5, true, false, false},   // plays on
        {true, 2, 0, 2, true, false, false},        // no time passed
        {true, 2, -1, 2, true, false, false},
    };
    startHeld(10);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.loop) + " " + std::to_string(c.position) + " + " + std::to_string(c.elapsed));
        PlaybackClock clock{&stream, c.position, 1, true, c.loop, false};
        clock.advance(c.elapsed);
        EXPECT_DOUBLE_EQ(clock.position, c.expectedPosition);
        EXPECT_EQ(clock.playing, c.playing);
        EXPECT_EQ(clock.ended, c.ended);
        EXPECT_EQ(stream.isSeekPending(), c.seek);
        stream.close(); // clears the pending seek
        setHolding(*s, false);
        startHeld(10);
    }
    PlaybackClock stopped{&stream, 1, 1, false, false, false};
    stopped.advance(1);
    EXPECT_DOUBLE_EQ(stopped.position, 1);
    PlaybackClock fast{&stream, 1, 2, true, false, false};
    fast.advance(1);
    EXPECT_DOUBLE_EQ(fast.position, 3);
}

TEST_F(ClockTest, RewindSeeksOnlyWhenZeroIsBehindOrFarAhead)
{
    struct Case
    {
        double position;
        bool seek;
    };
    const Case cases[] = {{0, false}, {-0.3, false}, {-0.5, false}, {0.4, true}, {-0.6, true}};
    startHeld(10);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.position);
        PlaybackClock clock{&stream, c.position, 1, false, false, true};
        clock.rewind();
        EXPECT_DOUBLE_EQ(clock.position, 0);
        EXPECT_FALSE(clock.ended);
        EXPECT_EQ(stream.isSeekPending(), c.seek);
        stream.close();
        setHolding(*s, false);
        startHeld(10);
    }
    // Playing after the end rewinds first.
    PlaybackClock ended{&stream, 10, 1, false, false, true};
    ended.play();
    EXPECT_TRUE(ended.playing);
    EXPECT_DOUBLE_EQ(ended.position, 0);
    EXPECT_TRUE(stream.isSeekPending());
}

TEST(PlaybackClock, WithoutADurationTheStreamTellsTheEnd)
{
    for (bool loop : {false, true})
    {
        SCOPED_TRACE(loop);
        auto s = script(2, 0);
        FrameStream stream;
        ASSERT_TRUE(stream.start(std::make_unique<ScriptedDecoder>(s), {4, 0}));
        PlaybackClock clock{&stream};
        clock.loop = loop;
        clock.play();
        clock.advance(0.05);
        EXPECT_TRUE(clock.playing);
        ASSERT_TRUE(waitUntil([&] { return stream.queuedFrames() == 2; }));
        stream.frameAt(0.15);
        ASSERT_TRUE(waitUntil([&] { return stream.isFinished(); }));
        clock.advance(0.1);
        EXPECT_EQ(clock.playing, loop);
        EXPECT_EQ(clock.ended, !loop);
        EXPECT_DOUBLE_EQ(clock.position, loop ? 0 : 0.15);
        if (loop)
        {
            ASSERT_TRUE(waitOnScript(*s, [&] { return !s->seeks.empty(); }));
            EXPECT_EQ(s->seeks, std::vector<double>{0});
        }
    }
}
} // namespace
} // namespace kesp::Video
