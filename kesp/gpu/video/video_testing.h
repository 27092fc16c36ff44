// Test helpers of the video tests: clips made by the ffmpeg program, ffprobe's view of them, and a
// scripted decoder whose frames and pauses a test controls.
#pragma once

#include "kesp/gpu/video/decoder.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kesp::Video::Testing
{
// Runs ffmpeg with these arguments (split at spaces) and fails the test when it fails.
void ffmpeg(const std::string& arguments);
// ffmpeg -y <encode...> <path>, quietly.
void makeClip(const std::string& path, const std::vector<std::string>& encode);

struct ProbedFrame
{
    double time = 0;
    double duration = 0;
};
struct ProbedStream
{
    int width = 0;
    int height = 0;
    double startTime = 0;
    double duration = 0;
    int rotation = 0; // as ffprobe prints it
};
std::vector<ProbedFrame> probeFrames(const std::string& path);
ProbedStream probeStream(const std::string& path);

// Frames of `size` x `size` pixels at `interval` seconds apart, `count` of them. A test may hold the
// decoder inside `nextFrame` until it releases it. Records seeks. Safe across the two threads.
class ScriptedDecoder : public Decoder
{
public:
    struct Script
    {
        std::mutex mutex;
        std::condition_variable changed;
        int frameCount = 10;
        double interval = 0.1;
        double duration = 1.0;
        int width = 4;
        int height = 4;
        bool holding = false; // nextFrame waits while set
        int inside = 0;       // calls of nextFrame now running
        int next = 0;         // index of the next frame
        std::vector<double> seeks;
        bool destroyed = false;
    };

    explicit ScriptedDecoder(std::shared_ptr<Script> script) : script(std::move(script)) {}
    ~ScriptedDecoder() override;
    bool open(const FilePath&) override { return true; }
    Info info() const override;
    bool nextFrame(VideoFrame& out) override;
    bool seek(double seconds) override;

private:
    std::shared_ptr<Script> script;
};
} // namespace kesp::Video::Testing
