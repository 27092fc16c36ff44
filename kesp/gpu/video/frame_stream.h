// Plays a video file as a stream of decoded frames: `FrameStream` decodes on its own thread into a short
// queue, the render thread asks for the frame of its playback time, and `PlaybackClock` keeps that time.
//
//   kesp::Video::FrameStream stream;
//   if (!stream.open(path, {4, 512 << 20})) return;       // false: not a video file we can read
//   kesp::Video::PlaybackClock clock{&stream};
//   clock.loop = true;
//   clock.play();
//   // every tick, on the render thread:
//   clock.advance(delta);
//   kesp::Video::VideoFrame frame = stream.frameAt(clock.position);
//
// A stream is driven from one thread (the render thread); its decode thread touches only the queue and
// flags, under the stream's mutex. `close` and the destructor return at once even while the decoder is
// busy: the decode thread then finishes that frame on its own and releases the decoder itself.
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/gpu/video/decoder.h"
#include "kesp/gpu/video/video_frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kesp::Video
{
class FrameStream
{
public:
    struct Options
    {
        int queueCapacity = 4;
        int64_t byteBudget = 0; // bytes the queued frames may take at 4 a pixel; 0: no bound
    };

    struct Counters
    {
        uint64_t decoded = 0; // frames queued
        uint64_t dropped = 0; // frames passed over before they were ever current
        uint64_t missed = 0;  // lookups that found no frame covering their time
    };

    FrameStream();
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    // Opens the file with `Decoder::create` and starts decoding; false with the stream unchanged when the
    // file cannot be opened.
    bool open(const FilePath& path, const Options& options);
    // Closes the stream, then decodes with `decoder` from its current position; false without a decoder.
    bool start(std::unique_ptr<Decoder> decoder, const Options& options);
    // Stops decoding and empties the stream; returns without waiting for a decoder that is mid-frame.
    void close();

    // The decoder's description as the stream started; all zero when closed.
    const Decoder::Info& info() const { return decoderInfo; }
    // The most frames the queue holds: the requested count, bounded by the byte budget, at least 1.
    int capacity() const { return queueCapacity; }

    // The frame of time t: the newest decoded frame at or before t becomes current and is returned.
    VideoFrame frameAt(double t);
    // The stream's lock, for `advanceTo` and `current` (and nothing slow while it is held).
    std::unique_lock<std::mutex> lock();
    // Caller holds `lock()`. Makes current the newest queued frame at or before t; a t before the first
    // queued frame changes nothing.
    void advanceTo(double t);
    // Caller holds `lock()`.
    const VideoFrame& current() const;

    Counters counters() const;
    int queuedFrames() const;
    // The decoder reached its end, no seek is pending and every frame has been taken.
    bool isFinished() const;
    // Asks the decode thread to drop its queue and continue from `seconds`.
    void requestSeek(double seconds);
    // A seek was asked for and the decode thread has not taken it up yet.
    bool isSeekPending() const;
    // Runs on the decode thread after each queued frame.
    void setFrameReady(std::function<void()> callback);

    struct Shared;

private:
    std::shared_ptr<Shared> shared;
    Decoder::Info decoderInfo;
    int queueCapacity = 4;
    std::thread thread;
};

// The playback position of one stream. Used on the render thread; the owner keeps the stream alive.
struct PlaybackClock
{
    FrameStream* stream = nullptr;
    double position = 0; // seconds
    double rate = 1;
    bool playing = false;
    bool loop = false;
    bool ended = false;

    // Moves the position by elapsed x rate while playing; at the end it loops to 0 or stops, ended.
    void advance(double elapsedSeconds);
    // Position 0; the stream seeks back when 0 is behind the position or more than half a second ahead.
    void rewind();
    // Rewinds first after an end.
    void play();
};
} // namespace kesp::Video
