/*
 * Decodes video on a background thread into a bounded queue, from which the consumer takes the
 * frame due at a given time. The thread holds the mutex except while it decodes, seeks, frees
 * frames or runs the callback, and it sleeps when the queue is full or the stream has ended.
 * Taking frames, asking for a seek and closing all wake it. Its state is shared by pointer, so a
 * stream can close without waiting for a slow decoder. The playback clock turns elapsed time into
 * a position and asks the stream to seek to 0 when it starts over.
 */
#include "kesp/gpu/video/frame_stream.h"

#include "kesp/core/log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

namespace kesp::Video
{
// Everything the decode thread touches. A closed stream leaves it to a thread still mid-frame, which
// releases it (and the decoder) when that frame is done.
struct FrameStream::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable produced;
    std::unique_ptr<Decoder> decoder;
    size_t capacity = 4;
    // The frame on show. A seek empties the queue but not this, so the old picture stays until a
    // new one is due.
    VideoFrame current;
    std::deque<VideoFrame> queue;
    Counters counters;
    bool stopRequested = false;
    bool ended = false;
    bool decoding = false; // the decode thread is inside the decoder
    // Only the latest target is kept; a new request replaces one not yet taken up.
    double seekTarget = 0;
    bool seekPending = false;
    // Separate from `mutex`, so the callback can be changed without holding up the queue.
    std::mutex frameReadyMutex;
    std::function<void()> frameReady;

    // The caller holds `mutex`. A pending seek may bring more frames, so the stream is not
    // finished then.
    bool finished() const { return ended && !seekPending && queue.empty(); }
};

namespace
{
double timeOf(const VideoFrame& frame)
{
    return frame.isEmpty() ? 0.0 : frame.info().time;
}

// An exception becomes false, which the loop treats like the end of the stream.
bool decodeNext(Decoder& decoder, VideoFrame& frame)
{
    try
    {
        return decoder.nextFrame(frame);
    }
    catch (const std::exception& e)
    {
        kesp::log("kesp: a video decoder failed: ", e.what());
    }
    catch (...)
    {
        kesp::log("kesp: a video decoder failed");
    }
    return false;
}

void seekDecoder(Decoder& decoder, double target)
{
    try
    {
        decoder.seek(target);
    }
    catch (...)
    {
        kesp::log("kesp: a video decoder failed to seek");
    }
}

void runDecodeLoop(const std::shared_ptr<FrameStream::Shared>& shared)
{
    auto& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;)
    {
        if (s.stopRequested)
            return;
        if (s.seekPending)
        {
            // The request is copied and cleared before unlocking, so one that arrives during this
            // seek sets the flag again and is served on the next round.
            const double target = s.seekTarget;
            s.seekPending = false;
            std::deque<VideoFrame> released;
            // Old frames are moved out here and destroyed after the unlock, so freeing them does
            // not block the consumer.
            released.swap(s.queue);
            s.ended = false;
            s.decoding = true;
            lock.unlock();
            released.clear();
            seekDecoder(*s.decoder, target);
            lock.lock();
            s.decoding = false;
            continue;
        }
        if (s.ended || s.queue.size() >= s.capacity)
        {
            // There is no condition on the wait because the loop checks everything again, which
            // also covers spurious wakeups.
            s.wake.wait(lock);
            continue;
        }
        s.decoding = true;
        lock.unlock();
        VideoFrame frame;
        const bool decoded = decodeNext(*s.decoder, frame);
        lock.lock();
        s.decoding = false;
        if (s.stopRequested)
            return;
        // A seek asked for meanwhile makes this frame stale.
        if (s.seekPending)
            continue;
        if (decoded)
        {
            s.queue.push_back(std::move(frame));
            ++s.counters.decoded;
        }
        else
            s.ended = true;
        lock.unlock();
        s.produced.notify_all();
        if (decoded)
        {
            std::function<void()> ready;
            {
                // The callback is copied and then called with no lock held, so it may use the
                // stream's locking methods without a deadlock.
                const std::lock_guard readyLock(s.frameReadyMutex);
                ready = s.frameReady;
            }
            if (ready)
            {
                try
                {
                    ready();
                }
                catch (...)
                {
                    kesp::log("kesp: a video frame callback threw");
                }
            }
        }
        lock.lock();
    }
}
} // namespace

FrameStream::FrameStream() : shared(std::make_shared<Shared>()) {}

FrameStream::~FrameStream()
{
    close();
}

bool FrameStream::open(const FilePath& path, const Options& options)
{
    // The new file is opened before the running stream is touched, so a failure leaves that stream
    // playing.
    auto decoder = Decoder::create();
    if (!decoder || !decoder->open(path))
        return false;
    return start(std::move(decoder), options);
}

bool FrameStream::start(std::unique_ptr<Decoder> decoder, const Options& options)
{
    close();
    if (!decoder)
        return false;
    decoderInfo = decoder->info();
    const int64_t requested = std::max(options.queueCapacity, 1);
    const int64_t pixels = int64_t(std::max(decoderInfo.width, 0)) * int64_t(std::max(decoderInfo.height, 0));
    int64_t capacity = requested;
    // Counts 4 bytes a pixel, the size of BGRA. A budget of 67108864 bytes holds two frames of
    // 3840 x 2160 at 33177600 each, so a request for 4 becomes 2. At least one frame is allowed,
    // and a budget of 0 sets no limit.
    if (pixels != 0 && options.byteBudget != 0)
        capacity = std::max<int64_t>(1, std::min(requested, options.byteBudget / (pixels * 4)));
    queueCapacity = int(capacity);

    {
        const std::lock_guard lock(shared->mutex);
        shared->decoder = std::move(decoder);
        shared->capacity = size_t(capacity);
        // `close` leaves the new state marked as stopped; the thread would return at once if this
        // were not cleared before it starts.
        shared->stopRequested = false;
    }
    try
    {
        // The thread holds its own reference, which keeps the state and decoder alive if the
        // stream is closed meanwhile.
        thread = std::thread([run = shared] {
            try
            {
                runDecodeLoop(run);
            }
            catch (...)
            {
                kesp::log("kesp: the video decode thread stopped on an exception");
            }
        });
    }
    catch (const std::system_error&)
    {
        kesp::log("kesp: no thread for video decoding");
        close();
        return false;
    }
    return true;
}

void FrameStream::close()
{
    bool busy = false;
    if (thread.joinable())
    {
        {
            const std::lock_guard lock(shared->mutex);
            shared->stopRequested = true;
            // Read under the same lock that sets the stop flag: the thread is either inside the
            // decoder now or will see the flag before entering it again.
            busy = shared->decoding;
        }
        shared->wake.notify_all();
        // A thread inside the decoder may be there for long; it ends by itself once the call returns.
        if (busy)
            thread.detach();
        else
            thread.join();
    }
    // The callback moves to the new state, so it stays set when the stream is closed and started
    // again.
    std::function<void()> ready;
    {
        const std::lock_guard lock(shared->frameReadyMutex);
        ready = shared->frameReady;
    }
    // The state is replaced, not reset, because a detached thread may still be using the old one.
    // Counters and the current frame start afresh too.
    auto fresh = std::make_shared<Shared>();
    fresh->stopRequested = true;
    fresh->frameReady = std::move(ready);
    shared = std::move(fresh);
    decoderInfo = {};
}

// For callers of `advanceTo` and `current`, which do not lock. `frameAt` and the other queries
// lock by themselves and would deadlock while this is held.
std::unique_lock<std::mutex> FrameStream::lock()
{
    return std::unique_lock(shared->mutex);
}

void FrameStream::advanceTo(double t)
{
    auto& s = *shared;
    if (s.queue.empty() || t < timeOf(s.queue.front()))
        return;
    s.current = std::move(s.queue.front());
    s.queue.pop_front();
    while (!s.queue.empty() && timeOf(s.queue.front()) <= t)
    {
        ++s.counters.dropped;
        s.current = std::move(s.queue.front());
        s.queue.pop_front();
    }
    s.wake.notify_all();
}

const VideoFrame& FrameStream::current() const
{
    return shared->current;
}

VideoFrame FrameStream::frameAt(double t)
{
    const std::lock_guard lock(shared->mutex);
    auto& s = *shared;
    advanceTo(t);
    if (!s.finished())
    {
        const auto& info = s.current.info();
        // A frame at 0.2 lasting 0.1 covers times from 0.2 up to but not including 0.3; one
        // without a duration covers everything after its start.
        if (s.current.isEmpty() || t < info.time || (info.duration > 0 && t >= info.time + info.duration))
            ++s.counters.missed;
    }
    return s.current;
}

FrameStream::Counters FrameStream::counters() const
{
    const std::lock_guard lock(shared->mutex);
    return shared->counters;
}

int FrameStream::queuedFrames() const
{
    const std::lock_guard lock(shared->mutex);
    return int(shared->queue.size());
}

bool FrameStream::isFinished() const
{
    const std::lock_guard lock(shared->mutex);
    return shared->finished();
}

// Only posts the request. Until the thread takes it up, frames from the old position can still be
// handed out.
void FrameStream::requestSeek(double seconds)
{
    {
        const std::lock_guard lock(shared->mutex);
        shared->seekTarget = seconds;
        shared->seekPending = true;
        shared->ended = false;
    }
    shared->wake.notify_all();
}

bool FrameStream::isSeekPending() const
{
    const std::lock_guard lock(shared->mutex);
    // Turns false when the thread begins the seek, not when the first new frame is ready.
    return shared->seekPending;
}

void FrameStream::setFrameReady(std::function<void()> callback)
{
    const std::lock_guard lock(shared->frameReadyMutex);
    shared->frameReady = std::move(callback);
}

void PlaybackClock::advance(double elapsedSeconds)
{
    // The negated comparison also turns away NaN.
    if (!(elapsedSeconds > 0) || !playing)
        return;
    const double duration = stream ? stream->info().duration : 0;
    const double old = position;
    const double next = elapsedSeconds * rate + old;
    // A loop restarts at exactly 0 and the overshoot is lost: 9.95 plus 0.1 in a 10 s clip gives
    // 0, not 0.05.
    if (duration > 0 && next >= duration)
    {
        if (!loop)
        {
            position = duration;
            playing = false;
            ended = true;
        }
        else
            rewind();
        return;
    }
    position = next;
    if (duration > 0)
        return;
    // Without a known duration the end shows in the stream.
    if (!stream || !stream->isFinished())
        return;
    if (!loop)
    {
        playing = false;
        ended = true;
    }
    else
        rewind();
}

void PlaybackClock::rewind()
{
    const double previous = position;
    position = 0;
    ended = false;
    // At 0, or up to half a second before it, no seek is requested, which spares the frames
    // already queued.
    if ((previous > 0 || previous < -0.5) && stream)
        stream->requestSeek(0);
}

void PlaybackClock::play()
{
    // Playing after the end starts over; after a pause it goes on from the same position.
    if (ended)
        rewind();
    playing = true;
}
} // namespace kesp::Video
