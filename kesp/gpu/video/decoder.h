// The platform video decoder behind a frame stream: it opens a file and reads its frames one by one in
// presentation order. `Decoder::create` gives FFmpeg's (ffmpeg_decoder.h). A decoder is used by one thread
// at a time: the thread that opens it, then the stream's decode thread.
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/gpu/video/video_frame.h"

#include <memory>

namespace kesp::Video
{
class Decoder
{
public:
    struct Info
    {
        int width = 0;
        int height = 0;
        double duration = 0;  // seconds; 0 when unknown
        double frameRate = 0; // nominal; 0 when the track gives none
        int rotation = 0;     // 0 to 359 degrees, clockwise, to show the frames upright
    };

    static std::unique_ptr<Decoder> create();

    virtual ~Decoder() = default;
    // Opens the file and prepares to read from time 0; false when it cannot.
    virtual bool open(const FilePath& path) = 0;
    virtual Info info() const = 0;
    // The next frame into `out`; false at the end of the stream or on failure.
    virtual bool nextFrame(VideoFrame& out) = 0;
    // Continues reading from the frame showing at `seconds`.
    virtual bool seek(double seconds) = 0;
};
} // namespace kesp::Video
