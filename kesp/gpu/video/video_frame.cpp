/*
 * Reads a frame through its shared payload, giving zeros or null when there is none, and wraps
 * pixel buffers in new payloads.
 */
#include "kesp/gpu/video/video_frame.h"

namespace kesp::Video
{
VideoFrame::Payload::~Payload()
{
    // An empty std::function throws when called, which would end the program inside a destructor.
    if (nativeHandle && release)
        release(nativeHandle);
}

const VideoFrame::Info& VideoFrame::info() const
{
    // Static, so the returned reference outlives the call.
    static const Info none{};
    return payload_ ? payload_->info : none;
}

const uint8_t* VideoFrame::bytes() const
{
    return payload_ && payload_->bytes ? payload_->bytes->data() : nullptr;
}

size_t VideoFrame::byteCount() const
{
    return payload_ && payload_->bytes ? payload_->bytes->size() : 0;
}

VideoFrame makeFrame(const VideoFrame::Info& info, std::vector<uint8_t> bytes)
{
    auto payload = std::make_shared<VideoFrame::Payload>();
    payload->info = info;
    payload->bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return VideoFrame(std::move(payload));
}
} // namespace kesp::Video
