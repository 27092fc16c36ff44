/*
 * Runs ffmpeg and ffprobe as child processes and turns ffprobe's text into numbers, and implements
 * a decoder that makes its frames from a script. The test and the decoder share that script under
 * its mutex: each side changes it and notifies `changed`, which the other can wait on. A failed
 * tool run marks the test as failed but does not stop it, so the probes still parse whatever was
 * printed.
 */
#include "kesp/gpu/video/video_testing.h"

#include "kesp/core/processes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kesp::Video::Testing
{
namespace
{
std::string runTool(const std::string& program, const std::vector<std::string>& arguments)
{
    const auto result = Processes::runAndCapture(program, arguments);
    EXPECT_EQ(result.exitCode, 0) << program << " failed: " << result.errorOutput << result.output;
    return result.output;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    // Empty parts are dropped, so doubled spaces add no empty argument and a blank field shifts
    // the later ones left.
    while (std::getline(in, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

double number(const std::string& text)
{
    try
    {
        // Text that does not start with a number, such as ffprobe's "N/A", makes stod throw and
        // counts as 0.
        return std::stod(text);
    }
    catch (...)
    {
        return 0;
    }
}
} // namespace

void ffmpeg(const std::string& arguments)
{
    auto list = split(arguments, ' ');
    list.insert(list.begin(), {"-y", "-hide_banner", "-loglevel", "error"});
    runTool("ffmpeg", list);
}

void makeClip(const std::string& path, const std::vector<std::string>& encode)
{
    std::vector<std::string> list{"-y", "-hide_banner", "-loglevel", "error"};
    list.insert(list.end(), encode.begin(), encode.end());
    list.push_back(path);
    runTool("ffmpeg", list);
}

std::vector<ProbedFrame> probeFrames(const std::string& path)
{
    std::vector<ProbedFrame> frames;
    const std::string out = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "frame=best_effort_timestamp_time,pkt_duration_time", "-of",
                                                "csv=p=0", path});
    for (const auto& line : split(out, '\n'))
    {
        const auto fields = split(line, ',');
        // A line "0.040000,0.040000" gives one frame; a line with a single value is skipped.
        if (fields.size() >= 2)
            frames.push_back({number(fields[0]), number(fields[1])});
    }
    return frames;
}

ProbedStream probeStream(const std::string& path)
{
    ProbedStream stream;
    const std::string out = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=width,height,start_time,duration:stream_side_data=rotation",
                                                "-of", "default=nw=1", path});
    for (const auto& line : split(out, '\n'))
    {
        const auto equals = line.find('=');
        // Lines without a key and value are passed over; a key that never appears leaves its field
        // at zero.
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "width")
            stream.width = int(number(value));
        else if (key == "height")
            stream.height = int(number(value));
        else if (key == "start_time")
            stream.startTime = number(value);
        else if (key == "duration")
            stream.duration = number(value);
        else if (key == "rotation")
            stream.rotation = int(number(value));
    }
    return stream;
}

ScriptedDecoder::~ScriptedDecoder()
{
    // The lock is released before the `script` member goes, so the mutex is still alive when it is
    // unlocked.
    const std::lock_guard lock(script->mutex);
    script->destroyed = true;
    script->changed.notify_all();
}

Decoder::Info ScriptedDecoder::info() const
{
    const std::lock_guard lock(script->mutex);
    return {script->width, script->height, script->duration, 1.0 / script->interval, 0};
}

bool ScriptedDecoder::nextFrame(VideoFrame& out)
{
    std::unique_lock lock(script->mutex);
    ++script->inside;
    script->changed.notify_all();
    // Waiting gives up the mutex, so a test can see `inside` at 1 and clear `holding` meanwhile.
    script->changed.wait(lock, [&] { return !script->holding; });
    --script->inside;
    script->changed.notify_all();
    // `next` stays put at the end, so further calls also return false until a seek moves it back.
    if (script->next >= script->frameCount)
        return false;
    VideoFrame::Info info;
    info.width = uint32_t(script->width);
    info.height = uint32_t(script->height);
    info.time = script->next * script->interval;
    info.duration = script->interval;
    info.bytesPerRow = script->width * 4;
    // Every byte holds the frame's index, modulo 256, so a test can tell frames apart by their
    // pixels.
    out = makeFrame(info, std::vector<uint8_t>(size_t(script->width * script->height * 4), uint8_t(script->next)));
    ++script->next;
    return true;
}

bool ScriptedDecoder::seek(double seconds)
{
    const std::lock_guard lock(script->mutex);
    script->seeks.push_back(seconds);
    // Rounds to the nearest frame: 0.3 / 0.1 comes out just under 3 and would otherwise truncate
    // to 2.
    script->next = int(seconds / script->interval + 0.5);
    script->changed.notify_all();
    return true;
}
} // namespace kesp::Video::Testing
