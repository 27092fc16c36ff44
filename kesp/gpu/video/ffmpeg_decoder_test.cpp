// The decoder against the ffmpeg and ffprobe programs on clips they make at test time: the planes, times,
// durations and rotations they report are the truth.
#include "kesp/gpu/video/ffmpeg_decoder.h"
#include "kesp/gpu/video/video_testing.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <future>

namespace kesp::Video
{
namespace
{
using namespace Testing;

// The limit of 1000 frames ends the test even if a decoder never reports its end.
std::vector<VideoFrame> decodeAll(Decoder& decoder)
{
    std::vector<VideoFrame> frames;
    VideoFrame frame;
    while (frames.size() < 1000 && decoder.nextFrame(frame))
        frames.push_back(frame);
    return frames;
}

// Compares one frame's planes with ffmpeg's raw frame of the same layout, row by row.
void expectPlanesEqual(const VideoFrame& frame, const std::string& raw, size_t index, int tolerance)
{
    const auto& info = frame.info();
    const size_t width = info.width, height = info.height;
    const bool nv12 = info.format == FrameFormat::NV12;
    const size_t lumaRow = nv12 ? width : width * 4;
    // Raw NV12 from ffmpeg is tight: at width 321 a luma row has 321 bytes but a chroma row 322.
    // The decoder uses 322 for both, so the two sides need separate offsets.
    const size_t chromaRow = nv12 ? (width + 1) / 2 * 2 : 0;
    const size_t chromaRows = nv12 ? (height + 1) / 2 : 0;
    const size_t frameBytes = lumaRow * height + chromaRow * chromaRows;
    // Stops before the comparison could read past the end of the raw data.
    ASSERT_GE(raw.size(), (index + 1) * frameBytes);
    const auto* expected = reinterpret_cast<const uint8_t*>(raw.data()) + index * frameBytes;
    ASSERT_GE(size_t(info.bytesPerRow), nv12 ? chromaRow : lumaRow);
    // Only the largest difference is kept, so a bad frame gives one message instead of one for
    // each byte.
    int worst = 0;
    for (size_t row = 0; row < height + chromaRows; ++row)
    {
        const bool chroma = row >= height;
        const size_t length = chroma ? chromaRow : lumaRow;
        // Our chroma plane follows the luma plane at the same stride, so the row number simply
        // runs on past the height.
        const uint8_t* ours = frame.bytes() + row * size_t(info.bytesPerRow);
        const uint8_t* theirs = expected + (chroma ? lumaRow * height + (row - height) * chromaRow : row * lumaRow);
        for (size_t i = 0; i < length; ++i)
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    }
    EXPECT_LE(worst, tolerance) << "frame " << index;
}

// Each case encodes a clip, has ffmpeg unpack it to raw frames of the expected layout, and
// compares metadata, timing and bytes with what the decoder gives.
TEST(FFmpegDecoder, PlanesTimesAndColoursMatchFfmpeg)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> encode;
        std::string rawArguments; // how ffmpeg gives the same layout, range kept
        FrameFormat format;
        // 1 for BT.709 and 0 otherwise; compared for NV12 frames only.
        int colourMatrix;
        bool fullRange;
        // Largest difference allowed for a byte. Only the 10-bit case needs 1, because narrowing
        // to 8 bits can round differently.
        int tolerance;
    };
    // Six small frames, enough to include some that come out only when the codec is drained.
    const std::string source = "testsrc2=size=64x48:rate=10:duration=0.6";
    // Together the cases reach both matrices, both ranges, odd dimensions, narrowing from 10 bits
    // and the BGRA path.
    const Case cases[] = {
        {"BT.709 video range",
         {"-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "tv", "-c:v",
          "libx264", "-g", "4"},
         "-pix_fmt nv12", FrameFormat::NV12, 1, false, 0},
        {"BT.601 video range",
         {"-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_range", "tv",
          "-c:v", "libx264"},
         "-pix_fmt nv12", FrameFormat::NV12, 0, false, 0},
        {"321 x 241 Motion JPEG in full range",
         {"-f", "lavfi", "-i", source, "-vf", "scale=321:241", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p"},
         "-vf scale=in_range=pc:out_range=pc -pix_fmt nv12", FrameFormat::NV12, 0, true, 0},
        {"10-bit",
         {"-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p10le", "-colorspace", "bt709", "-c:v", "libx264"},
         "-pix_fmt nv12", FrameFormat::NV12, 1, false, 1},
        {"PNG in MOV", {"-f", "lavfi", "-i", source, "-c:v", "png", "-pix_fmt", "rgba"}, "-pix_fmt bgra",
         FrameFormat::BGRA, 0, false, 0},
    };
    kesp::Testing::TemporaryFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share these two file names, so a clip is made, unpacked and probed before the
        // decoder opens it.
        const std::string clip = folder / "clip.mov";
        makeClip(clip, c.encode);
        const std::string raw = folder / "frames.raw";
        ffmpeg("-i " + clip + " " + c.rawArguments + " -f rawvideo " + raw);
        const std::string expected = Files::readFile(raw);
        const auto probed = probeFrames(clip);
        const auto stream = probeStream(clip);

        FFmpegDecoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        const auto info = decoder.info();
        EXPECT_EQ(info.width, stream.width);
        EXPECT_EQ(info.height, stream.height);
        EXPECT_NEAR(info.duration, stream.duration, 1e-6);
        EXPECT_NEAR(info.frameRate, 10, 1e-9);
        EXPECT_EQ(info.rotation, 0);
        const auto frames = decodeAll(decoder);
        // Must hold before the loop indexes `probed`; it also catches frames lost at the end of
        // the stream.
        ASSERT_EQ(frames.size(), probed.size());
        for (size_t i = 0; i < frames.size(); ++i)
        {
            const auto& f = frames[i].info();
            EXPECT_EQ(f.format, c.format);
            EXPECT_EQ(int(f.width), stream.width);
            EXPECT_EQ(int(f.height), stream.height);
            EXPECT_EQ(f.bytesPerRow % 2, 0);
            if (c.format == FrameFormat::NV12)
            {
                EXPECT_EQ(f.colourMatrix, c.colourMatrix);
                EXPECT_EQ(f.fullRange, c.fullRange);
                // For 321 x 241 this is 322 * (241 + 121) = 116564 bytes.
                EXPECT_EQ(frames[i].byteCount(), size_t(f.bytesPerRow) * (f.height + (f.height + 1) / 2));
            }
            // ffprobe gives times as stored in the stream, while the decoder counts from the
            // stream's start.
            EXPECT_NEAR(f.time, probed[i].time - stream.startTime, 1e-6) << "frame " << i;
            EXPECT_NEAR(f.duration, probed[i].duration, 1e-6) << "frame " << i;
            expectPlanesEqual(frames[i], expected, i, c.tolerance);
        }
    }
}

// Tags copies of one clip with three rotations and expects the opposite of the angle ffprobe
// reports, brought into 0 to 359.
TEST(FFmpegDecoder, RotationIsTheDisplayMatrixTurnedClockwise)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string plain = folder / "plain.mp4";
    makeClip(plain, {"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=10:duration=0.2", "-c:v", "libx264"});
    std::vector<int> seen;
    for (int tag : {90, 180, 270})
    {
        SCOPED_TRACE(tag);
        const std::string clip = folder / ("turned" + std::to_string(tag) + ".mov");
        // Copying the stream changes only the container's matrix, not the pictures.
        ffmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(tag) + " " + clip);
        const int probed = probeStream(clip).rotation;
        FFmpegDecoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        // A probed -90 gives 90, and a probed 90 gives -90, then 270.
        const int expected = ((-probed) % 360 + 360) % 360;
        EXPECT_EQ(decoder.info().rotation, expected);
        // The size stays that of the stored picture; a quarter turn does not swap width and
        // height.
        EXPECT_EQ(decoder.info().width, 32);
        seen.push_back(decoder.info().rotation);
    }
    // Sorted because which tag gives which angle depends on ffmpeg's sign convention; what matters
    // is that all three turns appear.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{90, 180, 270}));
}

// Frames last 0.1 s, so the one showing at 0.73 starts at 0.7. B-frames make the decoding order
// differ from the presentation order, which the seek has to cope with.
TEST(FFmpegDecoder, SeeksLandOnTheFrameShowingAtTheTarget)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string clip = folder / "seek.mp4";
    // Keyframes every five frames, so most targets lie between keyframes.
    makeClip(clip, {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=10:duration=2", "-c:v", "libx264", "-g", "5",
                    "-bf", "2"});
    struct Case
    {
        double target;
        double expected;
    };
    // One decoder serves all targets, forwards and backwards. Targets 0.5 and 0.1 fall exactly
    // where the previous frame ends. The case at 1.99 runs into the end, so the last one shows
    // that a seek revives a finished decoder.
    const Case cases[] = {{0.73, 0.7}, {0.0, 0.0}, {1.25, 1.2}, {0.5, 0.5}, {1.99, 1.9}, {0.1, 0.1}};
    FFmpegDecoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(decoder.seek(c.target));
        VideoFrame frame;
        ASSERT_TRUE(decoder.nextFrame(frame));
        EXPECT_NEAR(frame.info().time, c.expected, 1e-6);
        // Then on frame by frame, up to the end.
        const bool more = decoder.nextFrame(frame);
        // The last frame starts at 1.9 and the one before at 1.8; 1.85 separates them without an
        // exact comparison of doubles.
        EXPECT_EQ(more, c.expected < 1.85);
        if (more)
        {
            // The drop time must apply to the first frame only, so no further frame may be
            // skipped.
            EXPECT_NEAR(frame.info().time, c.expected + 0.1, 1e-6);
        }
    }
}

// `expected` is looked at only when `frame` is true.
struct SeekCase
{
    double target;
    bool frame;      // a frame follows the seek
    double expected; // its time
};

// Seeks to each target in turn and checks the first frame after it.
void expectSeeksLand(FFmpegDecoder& decoder, const std::vector<SeekCase>& cases)
{
    // The decoder is not reopened between targets, so each seek starts from whatever state the
    // previous case left.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(decoder.seek(c.target));
        VideoFrame frame;
        ASSERT_EQ(decoder.nextFrame(frame), c.frame);
        if (c.frame)
        {
            EXPECT_NEAR(frame.info().time, c.expected, 1e-6);
        }
    }
}

TEST(FFmpegDecoder, SeeksFarOutsideTheStreamLandAtItsEnds)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string clip = folder / "short.mp4";
    makeClip(clip, {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=10:duration=1", "-c:v", "libx264", "-g", "5"});
    FFmpegDecoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    // Huge targets must neither overflow the tick count nor fail, just find no frame; a hugely
    // negative one becomes 0. The seek to 0.5 in between proves that the decoder still works after
    // running off the end.
    expectSeeksLand(decoder, {{1e300, false, 0}, {-1e300, true, 0}, {1e18, false, 0}, {0.5, true, 0.5}, {9e15, false, 0}});
}

// Divides the durations an MP4's movie, track and media headers (version 0) claim by `divisor`, leaving
// the samples as they are: a file whose header claims less than it holds.
std::string withShortenedHeaders(std::string bytes, uint32_t divisor)
{
    // Offsets count from just after the four-letter box type. The track header has its duration 4
    // bytes later than the other two because a track number and a reserved word stand where they
    // have a timescale.
    const std::pair<const char*, size_t> fields[] = {{"mvhd", 16}, {"tkhd", 20}, {"mdhd", 16}};
    for (const auto& [box, offset] : fields)
    {
        const size_t at = bytes.find(box);
        EXPECT_NE(at, std::string::npos) << box;
        // A version other than 0 has wider fields at other offsets, so such a box is left alone,
        // as is one that is cut short.
        if (at == std::string::npos || at + 4 + offset + 4 > bytes.size() || bytes[at + 4] != 0)
            continue;
        uint8_t* field = reinterpret_cast<uint8_t*>(bytes.data() + at + 4 + offset);
        // The field is big-endian: bytes 00 00 07 D0 are 2000, which a divisor of 4 turns into
        // 500, written back as 00 00 01 F4.
        const uint32_t claimed = uint32_t(field[0]) << 24 | uint32_t(field[1]) << 16 | uint32_t(field[2]) << 8 | field[3];
        const uint32_t shortened = claimed / divisor;
        for (int i = 0; i < 4; ++i)
            field[i] = uint8_t(shortened >> (24 - 8 * i));
    }
    return bytes;
}

TEST(FFmpegDecoder, SeeksReachFramesPastTheDurationTheHeaderClaims)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string full = folder / "full.mp4", clip = folder / "claims_less.mp4";
    // An edit list would state a duration of its own, which the header change does not touch, so
    // none is written.
    makeClip(full, {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=10:duration=2", "-c:v", "libx264", "-g", "5",
                    "-use_editlist", "0"});
    Files::writeFile(clip, withShortenedHeaders(Files::readFile(FilePath(full)), 4));
    // Confirms with ffprobe that the change took effect: 2 s divided by 4.
    ASSERT_NEAR(probeStream(clip).duration, 0.5, 0.01);
    FFmpegDecoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    EXPECT_NEAR(decoder.info().duration, 0.5, 0.01);
    // Targets 1.5, 1.93 and 0.75 lie past the claimed 0.5 s but within the real 2 s; 2.5 lies past
    // both.
    expectSeeksLand(decoder, {{1.5, true, 1.5}, {0.3, true, 0.3}, {1.93, true, 1.9}, {0.75, true, 0.7}, {2.5, false, 0}, {1e300, false, 0}});
}

TEST(FFmpegDecoder, OpensRegularMovieFilesOnly)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string clip = folder / "real.mp4";
    makeClip(clip, {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=10:duration=0.3", "-c:v", "libx264"});
    const std::string playlist = folder / "list.m3u8";
    // The playlist and the concat list both name a playable clip, so following either of them
    // could succeed and would show up as a failure here.
    Files::writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + clip + "\n#EXT-X-ENDLIST\n");
    const std::string concatList = folder / "list.txt";
    Files::writeFile(concatList, "ffconcat version 1.0\nfile '" + clip + "'\n");
    const std::string text = folder / "notes.txt";
    Files::writeFile(text, "just some words");
    const std::string fifo = folder / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The URL and the `concat:` string are taken as plain file names that do not exist. The folder
    // can be opened but is not a regular file, and the text is a regular file but no movie.
    const std::string refused[] = {"http://127.0.0.1:9/clip.mp4", "concat:" + clip + "|" + clip, playlist, concatList,
                                   text, fifo, folder / "missing.mp4", folder.path().string()};
    for (const auto& path : refused)
    {
        SCOPED_TRACE(path);
        // A FIFO without a writer would block an open that waits for one; this one must not.
        auto opened = std::async(std::launch::async, [&] { return FFmpegDecoder().open(path); });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(opened.get());
    }
    // The clip itself opens, so the lists above were not refused because of a bad clip.
    EXPECT_TRUE(FFmpegDecoder().open(clip));
}
} // namespace
} // namespace kesp::Video
