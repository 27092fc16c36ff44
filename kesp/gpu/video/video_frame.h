// One decoded video frame, handed between the decode thread and the render thread as a shared handle to
// an immutable payload. Frames of this platform carry their pixels as `bytes`: NV12 (luma rows, then
// ceil(height / 2) rows of interleaved Cb and Cr, all at one even `bytesPerRow`) or BGRA.
//
//   kesp::Video::VideoFrame frame = stream.frameAt(clock.position);
//   if (frame.info().format == kesp::Video::FrameFormat::NV12)
//       upload(frame.bytes(), frame.bytes() + frame.info().bytesPerRow * frame.info().height);
//
// Any thread: copies share the payload, which is freed with the last handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kesp::Video
{
enum class FrameFormat : int32_t
{
    BGRA = 0, // one plane, 4 bytes a pixel: B, G, R, A
    NV12 = 1, // a one-byte luma plane, then a half-size plane of Cb, Cr pairs
};

class VideoFrame
{
public:
    struct Info
    {
        uint32_t width = 0;
        uint32_t height = 0;
        double time = 0;     // presentation time, seconds from the stream's start
        double duration = 0; // seconds the frame stays current; 0 or less: none given
        int32_t bytesPerRow = 0;
        FrameFormat format = FrameFormat::BGRA;
        int32_t colourMatrix = 0; // 1 BT.709, anything else BT.601 (NV12 only)
        bool fullRange = false;   // NV12 only
    };

    struct Payload
    {
        Info info;
        void* nativeHandle = nullptr;
        // Runs once, when the payload goes, if there is a native handle.
        std::function<void(void*)> release;
        std::shared_ptr<const std::vector<uint8_t>> bytes;

        Payload() = default;
        Payload(const Payload&) = delete;
        Payload& operator=(const Payload&) = delete;
        ~Payload();
    };

    VideoFrame() = default;
    explicit VideoFrame(std::shared_ptr<const Payload> payload) : payload_(std::move(payload)) {}

    bool isEmpty() const { return payload_ == nullptr; }
    // All zero for an empty frame.
    const Info& info() const;
    // The pixels, or null; for NV12 the chroma rows start bytesPerRow * height bytes in.
    const uint8_t* bytes() const;
    size_t byteCount() const;
    const Payload* payload() const { return payload_.get(); }

private:
    std::shared_ptr<const Payload> payload_;
};

// Makes a frame that owns `bytes`.
VideoFrame makeFrame(const VideoFrame::Info& info, std::vector<uint8_t> bytes);
} // namespace kesp::Video
