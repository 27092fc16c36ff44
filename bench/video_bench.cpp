// A frame stream taking every frame of a 1080p H.264 clip against `ffmpeg -i clip -f null -` decoding the
// same clip, in the same run; both report frames a second.
#include "kesp/core/processes.h"
#include "kesp/gpu/video/frame_stream.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
constexpr int frameCount = 120;
constexpr double frameRate = 30;

// Made once per run with the ffmpeg program, in a private temporary folder removed at exit.
const std::string& clip()
{
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "kesp-video-bench-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            std::abort();
        const std::string file = folder + "/clip1080.mp4";
        const auto made = kesp::Processes::runAndCapture(
            "ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc2=size=1920x1080:rate=30:duration=4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                       "-preset", "veryfast", file});
        if (made.exitCode != 0)
            std::abort();
        std::atexit([] { std::filesystem::remove_all(std::filesystem::path(clip()).parent_path()); });
        return file;
    }();
    return path;
}

void FrameStreamEveryFrame(benchmark::State& state)
{
    const std::string& path = clip();
    int64_t frames = 0;
    for (auto _ : state)
    {
        kesp::Video::FrameStream stream;
        // The render side sleeps until the decode thread queues a frame, as a display link would.
        std::mutex readyMutex;
        std::condition_variable readyChanged;
        uint64_t ready = 0;
        stream.setFrameReady([&] {
            const std::lock_guard lock(readyMutex);
            ++ready;
            readyChanged.notify_one();
        });
        if (!stream.open(path, {4, 536870912}))
        {
            state.SkipWithError("the clip did not open");
            return;
        }
        // Each step takes exactly the next frame: frames are 1/30 s apart, so half way past the next one.
        int taken = 0;
        double last = -1;
        while (taken < frameCount)
        {
            uint64_t seen = 0;
            {
                const std::lock_guard lock(readyMutex);
                seen = ready;
            }
            bool advanced = false;
            {
                auto lock = stream.lock();
                stream.advanceTo(last < 0 ? 0 : last + 1.5 / frameRate);
                const double time = stream.current().info().time;
                if (!stream.current().isEmpty() && time > last)
                {
                    last = time;
                    ++taken;
                    advanced = true;
                }
            }
            if (!advanced)
            {
                if (stream.isFinished())
                    break;
                std::unique_lock lock(readyMutex);
                readyChanged.wait_for(lock, std::chrono::milliseconds(100), [&] { return ready != seen; });
            }
        }
        if (taken != frameCount)
        {
            state.SkipWithError("the stream ended before every frame was taken");
            return;
        }
        frames += taken;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(FrameStreamEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void FfmpegToNull(benchmark::State& state)
{
    const std::string& path = clip();
    int64_t frames = 0;
    for (auto _ : state)
    {
        const auto result =
            kesp::Processes::runAndCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", path, "-f", "null", "-"});
        if (result.exitCode != 0)
        {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        frames += frameCount;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(FfmpegToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
} // namespace
