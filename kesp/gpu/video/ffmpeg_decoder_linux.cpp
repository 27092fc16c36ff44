/*
 * Reads a regular file through its own descriptor, lets FFmpeg demux and decode it, and hands out
 * frames converted to NV12 or BGRA. Opening builds a chain of descriptor, I/O context, demuxer and
 * codec, and a failure at one of its steps tears down what exists so far. Reading asks the codec
 * for a frame first and feeds it packets only when it wants more, then converts the result.
 * Seeking repositions the demuxer, empties the codec and leaves a drop time that the read loop
 * uses to skip frames before the target. All of this state sits in one unlocked struct.
 */
#include "kesp/gpu/video/ffmpeg_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace kesp::Video
{
namespace
{
constexpr int readBufferSize = 64 * 1024;

// The opaque pointer is the address of `Native::fd`, so the `Native` must stay where it is while
// the I/O context lives. A short read is passed on as it is; end of file has to be AVERROR_EOF,
// since FFmpeg does not take 0 for it.
int readFromFile(void* opaque, uint8_t* buffer, int size)
{
    const int fd = *static_cast<int*>(opaque);
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, size_t(size));
        if (got > 0)
            return int(got);
        if (got == 0)
            return AVERROR_EOF;
        // A read interrupted by a signal is tried again instead of ending the stream.
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

int64_t seekInFile(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    // FFmpeg asks for the file size through this callback too; that request must not move the file
    // position.
    if (whence == AVSEEK_SIZE)
    {
        struct stat status{};
        return ::fstat(fd, &status) == 0 ? int64_t(status.st_size) : -1;
    }
    // AVSEEK_FORCE is a flag of FFmpeg's own, and lseek would refuse a `whence` that still carries
    // it.
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

bool isRgb(AVPixelFormat format)
{
    // An unknown format has no descriptor and counts as not RGB, which sends it down the NV12 path
    // of `convert`.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// The full-range "J" formats are their plain layouts with the range said separately.
AVPixelFormat withoutRange(AVPixelFormat format)
{
    switch (format)
    {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}
} // namespace

// Pointers stay null until `open` fills them, so `close` can run after any step of it, and more
// than once.
struct FFmpegDecoder::Native
{
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    int streamIndex = -1;
    AVRational timeBase{1, 1};
    // First timestamp of the stream in ticks of `timeBase`. `convert` subtracts it and `seek` adds
    // it, so callers see times that begin at 0.
    int64_t startTime = 0;
    Info info;
    // Draining means the demuxer is exhausted but the codec may still hold frames; finished means
    // those are out too. A seek clears both.
    bool draining = false;
    bool finished = false;
    double dropBefore = -1; // after a seek: frames that end at or before this time are skipped

    ~Native() { close(); }

    void close()
    {
        sws_freeContext(scaler);
        scaler = nullptr;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        // Closing the demuxer leaves a custom I/O context alone, so it is freed here. The buffer
        // is taken from the context because FFmpeg may have replaced the one `open` allocated.
        if (io)
        {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        info = {};
    }

    bool receive(VideoFrame& out);
    VideoFrame convert();
};

FFmpegDecoder::FFmpegDecoder() : native(std::make_unique<Native>()) {}
FFmpegDecoder::~FFmpegDecoder() = default;

bool FFmpegDecoder::open(const FilePath& path)
{
    auto& n = *native;
    // Closing first lets one decoder open several files in turn.
    n.close();
    // Without blocking, so a FIFO cannot hold the caller; only a regular file is read.
    n.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (n.fd < 0)
        return false;
    struct stat status{};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // will be read.
    if (::fstat(n.fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        n.close();
        return false;
    }
    ::fcntl(n.fd, F_SETFL, ::fcntl(n.fd, F_GETFL) & ~O_NONBLOCK);

    auto* buffer = static_cast<uint8_t*>(av_malloc(readBufferSize));
    n.io = buffer ? avio_alloc_context(buffer, readBufferSize, 0, &n.fd, readFromFile, nullptr, seekInFile) : nullptr;
    n.format = avformat_alloc_context();
    if (!n.io || !n.format)
    {
        // The buffer belongs to the I/O context once that exists; before then nothing else would
        // free it.
        if (!n.io)
            av_free(buffer);
        n.close();
        return false;
    }
    n.format->pb = n.io;
    n.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    // These options keep the demuxer from opening other resources: only the file protocol is
    // allowed, and external data references inside a MOV are not followed.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    // Naming the demuxer skips format probing, so a text or playlist file fails here instead of
    // reaching another demuxer.
    const AVInputFormat* mov = av_find_input_format("mov");
    const int opened = avformat_open_input(&n.format, nullptr, mov, &options);
    av_dict_free(&options);
    if (opened < 0 || avformat_find_stream_info(n.format, nullptr) < 0)
    {
        n.close();
        return false;
    }
    const AVCodec* codec = nullptr;
    n.streamIndex = av_find_best_stream(n.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (n.streamIndex < 0 || !codec)
    {
        n.close();
        return false;
    }
    AVStream* stream = n.format->streams[n.streamIndex];
    n.codec = avcodec_alloc_context3(codec);
    n.packet = av_packet_alloc();
    n.frame = av_frame_alloc();
    if (!n.codec || !n.packet || !n.frame || avcodec_parameters_to_context(n.codec, stream->codecpar) < 0)
    {
        n.close();
        return false;
    }
    // Zero lets libavcodec choose the number of threads.
    n.codec->thread_count = 0;
    if (avcodec_open2(n.codec, codec, nullptr) < 0)
    {
        n.close();
        return false;
    }
    // Without this, audio and other packets would be read only for `receive` to throw them away.
    for (int i = 0; i < int(n.format->nb_streams); ++i)
        if (i != n.streamIndex)
            n.format->streams[i]->discard = AVDISCARD_ALL;

    n.timeBase = stream->time_base;
    n.startTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    n.info.width = stream->codecpar->width;
    n.info.height = stream->codecpar->height;
    // The track's duration is in its own ticks, the container's in microseconds: 20480 ticks of
    // 1/10240 s and 2000000 both give 2 s.
    double duration = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        duration = double(stream->duration) * av_q2d(n.timeBase);
    else if (n.format->duration != AV_NOPTS_VALUE && n.format->duration > 0)
        duration = double(n.format->duration) / AV_TIME_BASE;
    n.info.duration = std::isfinite(duration) && duration >= 0 ? duration : 0;
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = stream->r_frame_rate;
    n.info.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    size_t sideSize = 0;
    if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sideSize);
        matrix && sideSize >= 9 * sizeof(int32_t))
    {
        // FFmpeg reports the angle counterclockwise, hence the minus sign. A reported 90 becomes
        // -90 and then 270, and a reported -90 becomes 90. A matrix without a valid angle gives
        // NaN and leaves the rotation at 0.
        const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (std::isfinite(angle))
        {
            int degrees = int(std::lround(angle)) % 360;
            n.info.rotation = degrees < 0 ? degrees + 360 : degrees;
        }
    }
    n.draining = n.finished = false;
    n.dropBefore = -1;
    return true;
}

Decoder::Info FFmpegDecoder::info() const
{
    return native->info;
}

// Converts the decoded `frame` into a new one and returns an empty frame on failure, which
// `receive` reports as false.
VideoFrame FFmpegDecoder::Native::convert()
{
    const auto decoded = AVPixelFormat(frame->format);
    const auto source = withoutRange(decoded);
    const int width = frame->width, height = frame->height;
    VideoFrame::Info out;
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    const int64_t timestamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    // With a start of 1024 and ticks of 1/10240 s, timestamp 8192 becomes 0.7 s.
    out.time = timestamp != AV_NOPTS_VALUE ? double(timestamp - startTime) * av_q2d(timeBase) : 0;
    const int64_t frameDuration = frame->pkt_duration;
    out.duration = frameDuration > 0 ? double(frameDuration) * av_q2d(timeBase)
                                     : (info.frameRate > 0 ? 1.0 / info.frameRate : 0);
    if (!std::isfinite(out.time))
        out.time = 0;

    const bool rgb = isRgb(source);
    const AVPixelFormat target = rgb ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    std::vector<uint8_t> bytes;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    if (rgb)
    {
        out.format = FrameFormat::BGRA;
        out.bytesPerRow = width * 4;
        bytes.resize(size_t(out.bytesPerRow) * size_t(height));
        planes[0] = bytes.data();
        strides[0] = out.bytesPerRow;
    }
    else
    {
        out.format = FrameFormat::NV12;
        // A chroma row holds pairs of bytes, so the row is rounded up to even and both planes
        // share it. For 321 x 241 that is 322 bytes a row, with 241 luma rows and 121 chroma rows.
        out.bytesPerRow = (width + 1) & ~1;
        const size_t lumaBytes = size_t(out.bytesPerRow) * size_t(height);
        bytes.resize(lumaBytes + size_t(out.bytesPerRow) * size_t((height + 1) / 2));
        planes[0] = bytes.data();
        planes[1] = bytes.data() + lumaBytes;
        strides[0] = strides[1] = out.bytesPerRow;
        // A "J" format says full range by itself, even if the frame carries no range tag.
        out.fullRange = frame->color_range == AVCOL_RANGE_JPEG || source != decoded;
        if (frame->colorspace == AVCOL_SPC_BT709)
            out.colourMatrix = 1;
        else if (frame->colorspace == AVCOL_SPC_UNSPECIFIED)
            out.colourMatrix = height >= 720 ? 1 : 0;
        else
            out.colourMatrix = 0;
    }
    // The context is reused while size and formats stay the same and replaced when they change in
    // mid-stream.
    scaler = sws_getCachedContext(scaler, width, height, source, width, height, target, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
    if (!scaler)
        return {};
    if (!rgb)
    {
        // The samples stay as they are: the same range and matrix on both sides, so only the layout changes.
        const int* table = sws_getCoefficients(SWS_CS_DEFAULT);
        const int range = out.fullRange ? 1 : 0;
        sws_setColorspaceDetails(scaler, table, range, table, range, 0, 1 << 16, 1 << 16);
    }
    if (sws_scale(scaler, frame->data, frame->linesize, 0, height, planes, strides) != height)
        return {};
    return makeFrame(out, std::move(bytes));
}

bool FFmpegDecoder::Native::receive(VideoFrame& out)
{
    while (!finished)
    {
        // The codec comes first because one packet may release several frames, or none.
        const int got = avcodec_receive_frame(codec, frame);
        if (got == 0)
        {
            VideoFrame converted = convert();
            av_frame_unref(frame);
            if (converted.isEmpty())
                return false;
            const auto& i = converted.info();
            // After a seek to 0.73, a frame from 0.6 to 0.7 is skipped and the one from 0.7 to 0.8
            // is kept. The small margin absorbs rounding when a frame ends exactly at the target.
            // A frame without a duration is never skipped.
            if (dropBefore >= 0 && i.time + std::max(i.duration, 0.0) <= dropBefore + 1e-9 && i.duration > 0)
                continue;
            dropBefore = -1;
            out = std::move(converted);
            return true;
        }
        if (got == AVERROR_EOF)
        {
            finished = true;
            return false;
        }
        if (got != AVERROR(EAGAIN))
            return false;
        if (draining)
        {
            finished = true;
            return false;
        }
        const int read = av_read_frame(format, packet);
        if (read < 0)
        {
            // An error counts as the end here. The null packet makes the codec give up the frames
            // it was holding back for reordering.
            draining = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (packet->stream_index == streamIndex)
            avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
    }
    return false;
}

bool FFmpegDecoder::nextFrame(VideoFrame& out)
{
    if (!native->codec)
        return false;
    return native->receive(out);
}

bool FFmpegDecoder::seek(double seconds)
{
    auto& n = *native;
    if (!n.codec || !std::isfinite(seconds))
        return false;
    // Not before the start, and within what a timestamp can hold once converted to ticks. Not clamped to
    // the duration the header claims: a header may claim less than the file holds, and a seek past the
    // last frame simply finds none.
    seconds = std::max(seconds, 0.0);
    // Half the integer range less the start keeps `startTime` plus the ticks from overflowing,
    // even for a target of 1e300 seconds.
    const double room = double(std::numeric_limits<int64_t>::max() / 2) - double(std::max<int64_t>(n.startTime, 0));
    const double ticks = std::min(std::floor(seconds / av_q2d(n.timeBase)), room);
    // Written as a negation so that NaN is refused too.
    if (!(ticks >= 0))
        return false;
    const int64_t target = n.startTime + int64_t(ticks);
    if (av_seek_frame(n.format, n.streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    // The flush discards frames from the old position and ends draining, so the codec accepts
    // packets again; the flags below must follow it.
    avcodec_flush_buffers(n.codec);
    n.draining = n.finished = false;
    n.dropBefore = seconds;
    return true;
}

std::unique_ptr<Decoder> Decoder::create()
{
    return std::make_unique<FFmpegDecoder>();
}
} // namespace kesp::Video
