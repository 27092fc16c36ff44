// The decoder of this platform: FFmpeg's MOV/MP4 demuxer and its codecs, frames converted by libswscale
// to NV12 (YUV streams, range and matrix kept) or BGRA (RGB streams).
//
//   auto decoder = kesp::Video::Decoder::create();     // an FFmpegDecoder
//   if (decoder->open("/path/clip.mp4")) { kesp::Video::VideoFrame frame; decoder->nextFrame(frame); }
//
// It opens regular files only and reads them through its own file reader, so no name or file content
// reaches a network protocol, a playlist or a concat list. One thread at a time.
#pragma once

#include "kesp/gpu/video/decoder.h"

#include <memory>

namespace kesp::Video
{
class FFmpegDecoder : public Decoder
{
public:
    FFmpegDecoder();
    ~FFmpegDecoder() override;

    bool open(const FilePath& path) override;
    Info info() const override;
    bool nextFrame(VideoFrame& out) override;
    // Goes to the keyframe at or before `seconds` and drops the frames that end before it.
    bool seek(double seconds) override;

private:
    struct Native;
    std::unique_ptr<Native> native;
};
} // namespace kesp::Video
