// The main window's steady costs, each against a baseline in the same run:
//  - one background frame at 1088 x 688 on lavapipe (field step, render, read-back, paint with Cairo)
//    against the same view whose program only passes a colour through;
//  - the field step at 172 x 86 with a moving pointer, counting allocations, against a loop that only reads
//    the same nine bytes a cell and writes one;
//  - idle in the tray: the memory of the host program and every process it started (WebKit's included)
//    after its window was opened and put away once, and twenty times, against the same host that never
//    opened one: resident, proportional (Pss) and private dirty, the last two being what the system cannot
//    simply drop; and the processor time all of them take over 20 idle seconds;
//  - still in view: the processor time of the host program and every process it started while its window
//    shows and nothing moves, against the same window put away, in the same run;
//  - a hero video's decode, upload and draw per frame of a 960 x 540 loop in the window's background (its
//    field included), and the stream's decoding alone, against `ffmpeg -benchmark -i clip.mp4 -f null -`
//    per frame of the same clip.
#include "glyph_field_baselines.h"
#include "hub/glyph_background_view.h"
#include "kesp/graphics/context.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

// Every allocation of the process (operator new ends in malloc) is counted, so a loop can show that it
// makes none.
namespace
{
std::atomic<int64_t> allocations{0};
}

extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace
{
using namespace ostrel::hub;
using kesp::Testing::ChildProcess;

constexpr float windowWidth = 1088, windowHeight = 688;

// The window's own frame: the view ticked, drawn off screen and read back, then painted as GTK would.
template <typename View> void drawFrames(benchmark::State& state)
{
    View view;
    view.setBounds({0, 0, windowWidth, windowHeight});
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(windowWidth), int(windowHeight));
    cairo_t* cr = cairo_create(surface);
    double t = 0;
    for (auto _ : state)
    {
        t += 1.0 / 60;
        view.update({t, 1.0 / 60});
        view.renderNow();
        kesp::Graphics::CairoContext context(cr);
        view.paint(context);
        benchmark::DoNotOptimize(view.latestPixels().data());
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void BackgroundFrame(benchmark::State& state)
{
    drawFrames<GlyphBackgroundView>(state);
}
BENCHMARK(BackgroundFrame)->Unit(benchmark::kMillisecond);

// The background view as it is (field step, field upload, read-back, paint) with the program swapped.
class PassThroughBackground : public GlyphBackgroundView
{
  public:
    PassThroughBackground() { Ostrel::prepareGlyphQuad(passThrough, sampleCount(), 0); }
    void render(kesp::GPU::Frame& frame) override
    {
        kesp::GPU::RenderPassDescriptor descriptor;
        descriptor.clearColour = {0, 0, 0, 1};
        auto pass = frame.beginRenderPass(descriptor);
        Ostrel::uploadFieldTexture(fieldTexture, field);
        kesp::GPU::ShaderProgram::draw(pass, passThrough);
    }
    Ostrel::Bench::PassThroughShader passThrough;
};

void BackgroundFramePassThrough(benchmark::State& state)
{
    drawFrames<PassThroughBackground>(state);
}
BENCHMARK(BackgroundFramePassThrough)->Unit(benchmark::kMillisecond);

// The window's field: 1720 x 860 and 1088 x 688 both give 86 rows; this is the wider one.
void FieldStep172x86(benchmark::State& state)
{
    Ostrel::GlyphField field;
    field.resizeForView(1720, 860);
    float t = 0;
    const int64_t before = allocations.load();
    for (auto _ : state)
    {
        // A moving pointer keeps the brush on, the most work a step does.
        const float x = std::sin(t) * 0.5f;
        field.step(t, 1.0f / 60, {x, 0.1f}, {x - 0.01f, 0.1f});
        t += 1.0f / 60;
        benchmark::DoNotOptimize(field.current());
    }
    const int64_t made = allocations.load() - before;
    state.counters["cols"] = field.cols;
    state.counters["allocations"] = double(made);
    if (made != 0)
        state.SkipWithError("the field step allocated");
}
BENCHMARK(FieldStep172x86)->Unit(benchmark::kMicrosecond);

// The same memory traffic as a step: nine reads of the current grid and one write per cell.
void FieldReadWriteOnly172x86(benchmark::State& state)
{
    Ostrel::GlyphField field;
    field.resizeForView(1720, 860);
    for (auto _ : state)
    {
        Ostrel::Bench::readWriteOnlyStep(field);
        benchmark::DoNotOptimize(field.current());
    }
}
BENCHMARK(FieldReadWriteOnly172x86)->Unit(benchmark::kMicrosecond);

// ---- Idle in the tray --------------------------------------------------------------------------------

// Resident kilobytes of the tree, or of the process alone.
int64_t residentKilobytes(pid_t root, bool withChildren = true)
{
    int64_t total = 0;
    for (int pid : withChildren ? kesp::Testing::processTree(root) : std::vector<int>{root})
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                total += std::atoll(line.c_str() + 6);
    }
    return total;
}

// What the tree holds that the system cannot simply drop, in kilobytes, read from each process's
// smaps_rollup: the proportional share of its pages (a page mapped by n processes counts 1/n) and its
// private dirty pages, which only this tree holds and which only swapping could take back. Resident size
// counts the engine's library pages, which stay in the page cache anyway; private clean pages are such
// pages too, counted as private whenever no other process on the machine happens to map them.
struct Held
{
    int64_t proportional = 0;
    int64_t privateDirty = 0;
};

Held heldKilobytes(pid_t root)
{
    Held total;
    for (int pid : kesp::Testing::processTree(root))
    {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
        {
            if (line.starts_with("Pss:"))
                total.proportional += std::atoll(line.c_str() + 4);
            else if (line.starts_with("Private_Dirty:"))
                total.privateDirty += std::atoll(line.c_str() + 14);
        }
    }
    return total;
}

// Processor seconds (user and system) the tree's live processes have taken.
double processorSeconds(pid_t root)
{
    double seconds = 0;
    for (int pid : kesp::Testing::processTree(root))
        seconds += kesp::Testing::processorSeconds(pid);
    return seconds;
}

std::string runQuietly(const std::string& command)
{
    return kesp::HTTP::Testing::runCommand(command + " 2>/dev/null").output;
}

// A private X server with openbox, as a desktop session gives the hub.
struct Desktop
{
    Desktop()
    {
        server.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                       ChildProcess::Output::piped, ChildProcess::Output::discarded);
        display = ":" + server->readLine(60000);
        manager.emplace(std::vector<std::string>{"env", "DISPLAY=" + display, "openbox", "--sm-disable"},
                        ChildProcess::Output::discarded, ChildProcess::Output::discarded);
        for (int i = 0; i < 600 && runQuietly("DISPLAY=" + display + " wmctrl -m").find("Openbox") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::optional<ChildProcess> server, manager;
    std::string display;
};

// The first of the host's next lines that starts so, past the log lines it prints on the same output; empty
// when none comes.
std::string readLineStartingWith(ChildProcess& host, const std::string& start, int timeoutMs)
{
    for (int lines = 0; lines < 50; ++lines)
    {
        std::string line = host.readLine(timeoutMs);
        if (line.empty() || line.starts_with(start))
            return line;
    }
    return {};
}

// Whether one of the host's next lines holds `fragment`, before its output pauses for `timeoutMs`.
bool readLineHolding(ChildProcess& host, const std::string& fragment, int timeoutMs)
{
    for (std::string line = host.readLine(timeoutMs); !line.empty(); line = host.readLine(timeoutMs))
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// The host program this build made; HUB_WINDOW_HOST names another build's, to compare the two.
std::string hostPath()
{
    const char* other = std::getenv("HUB_WINDOW_HOST");
    return other && *other ? other : HUB_WINDOW_HOST_PATH;
}

std::unique_ptr<ChildProcess> startHost(const Desktop& desktop, bool withWindow)
{
    std::vector<std::string> command{"env", "-u", "WEBKIT_DISABLE_COMPOSITING_MODE", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                     "DISPLAY=" + desktop.display, "KESP_HEADLESS=0", "NO_AT_BRIDGE=1", hostPath()};
    if (!withWindow)
        command.push_back("--no-window");
    return std::make_unique<ChildProcess>(command);
}

// The window opened and put away `state.range(0)` times before the tray is measured.
void IdleInTray(benchmark::State& state)
{
    const int64_t cycles = state.range(0);
    constexpr auto settle = std::chrono::seconds(5);
    constexpr auto idle = std::chrono::seconds(20);
    Desktop desktop;
    for (auto _ : state)
    {
        // Put away with Ctrl+Q, as the application menu does, then the window dropped as the hub drops it.
        auto host = startHost(desktop, true);
        const std::string shown = readLineStartingWith(*host, "window ", 120000);
        if (!shown.starts_with("window "))
        {
            state.SkipWithError("the host showed no window");
            return;
        }
        std::string window = shown.substr(7);
        for (int64_t cycle = 1; cycle <= cycles; ++cycle)
        {
            // The page's first load settles before the window goes.
            std::this_thread::sleep_for(settle);
            runQuietly("DISPLAY=" + desktop.display + " xdotool windowactivate --sync " + window +
                       " key --clearmodifiers ctrl+q");
            const std::string putAway = readLineStartingWith(*host, "put away", 60000);
            host->writeLine("drop");
            const std::string dropped = readLineStartingWith(*host, "dropped", 60000);
            if (putAway != "put away" || dropped != "dropped")
            {
                state.SkipWithError("the window was not put away and dropped");
                return;
            }
            if (cycle == cycles)
                break;
            host->writeLine("open");
            const std::string again = readLineStartingWith(*host, "window ", 120000);
            if (!again.starts_with("window "))
            {
                state.SkipWithError("the host showed no window again");
                return;
            }
            window = again.substr(7);
        }
        // The engine's teardown and the heap trim after it are done once the host says so.
        if (!readLineHolding(*host, "no web view left", 120000))
        {
            state.SkipWithError("the host never gave the engine's heap back");
            return;
        }
        std::this_thread::sleep_for(settle);
        const int64_t afterDrop = residentKilobytes(host->pid());
        const int64_t hostAfterDrop = residentKilobytes(host->pid(), false);
        const Held heldAfterDrop = heldKilobytes(host->pid());
        const double before = processorSeconds(host->pid());
        std::this_thread::sleep_for(idle);
        const double busy = processorSeconds(host->pid()) - before;
        const int64_t afterIdle = residentKilobytes(host->pid());
        const size_t processes = kesp::Testing::processTree(host->pid()).size();
        host.reset();

        auto never = startHost(desktop, false);
        if (readLineStartingWith(*never, "ready", 120000) != "ready")
        {
            state.SkipWithError("the windowless host did not start");
            return;
        }
        std::this_thread::sleep_for(settle * 2);
        const int64_t windowless = residentKilobytes(never->pid());
        const int64_t hostWindowless = residentKilobytes(never->pid(), false);
        const Held heldWindowless = heldKilobytes(never->pid());
        const size_t windowlessProcesses = kesp::Testing::processTree(never->pid()).size();

        state.counters["put_away_MiB"] = double(afterDrop) / 1024;
        state.counters["put_away_after_idle_MiB"] = double(afterIdle) / 1024;
        state.counters["never_opened_MiB"] = double(windowless) / 1024;
        state.counters["memory_ratio"] = double(afterDrop) / double(windowless);
        state.counters["put_away_pss_MiB"] = double(heldAfterDrop.proportional) / 1024;
        state.counters["never_opened_pss_MiB"] = double(heldWindowless.proportional) / 1024;
        state.counters["pss_ratio"] = double(heldAfterDrop.proportional) / double(heldWindowless.proportional);
        state.counters["put_away_private_dirty_MiB"] = double(heldAfterDrop.privateDirty) / 1024;
        state.counters["never_opened_private_dirty_MiB"] = double(heldWindowless.privateDirty) / 1024;
        state.counters["private_dirty_ratio"] =
            double(heldAfterDrop.privateDirty) / double(heldWindowless.privateDirty);
        state.counters["cycles"] = double(cycles);
        state.counters["put_away_host_only_MiB"] = double(hostAfterDrop) / 1024;
        state.counters["never_opened_host_only_MiB"] = double(hostWindowless) / 1024;
        state.counters["processes_after_drop"] = double(processes);
        state.counters["processes_never_opened"] = double(windowlessProcesses);
        state.counters["idle_cpu_seconds_in_20s"] = busy;
    }
}
BENCHMARK(IdleInTray)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The window shown with the pointer outside it and nothing happening on the page, on lavapipe: the share of
// one core the host's processes take, then the same after the window is put away.
void StillWindow(benchmark::State& state)
{
    constexpr auto settle = std::chrono::seconds(5);
    constexpr auto span = std::chrono::seconds(10);
    Desktop desktop;
    const auto shareOfCore = [](pid_t pid, std::chrono::seconds over) {
        const double before = processorSeconds(pid);
        std::this_thread::sleep_for(over);
        return (processorSeconds(pid) - before) / double(over.count()) * 100;
    };
    for (auto _ : state)
    {
        auto host = startHost(desktop, true);
        const std::string shown = readLineStartingWith(*host, "window ", 120000);
        if (shown.empty())
        {
            state.SkipWithError("the host showed no window");
            return;
        }
        runQuietly("DISPLAY=" + desktop.display + " xdotool mousemove 0 0");
        std::this_thread::sleep_for(settle);
        const double shownShare = shareOfCore(host->pid(), span);
        runQuietly("DISPLAY=" + desktop.display + " xdotool windowactivate --sync " + shown.substr(7) +
                   " key --clearmodifiers ctrl+q");
        if (readLineStartingWith(*host, "put away", 60000) != "put away")
        {
            state.SkipWithError("the window was not put away");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double awayShare = shareOfCore(host->pid(), span);
        state.counters["shown_still_percent_of_core"] = shownShare;
        state.counters["put_away_percent_of_core"] = awayShare;
    }
}
BENCHMARK(StillWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Hero video -------------------------------------------------------------------------------------

constexpr int clipFrames = 120;
// Frames measured from the start of the loop: all before its end, where the stream seeks back to the start.
constexpr int framesMeasured = 100;

const std::string& clipPath()
{
    static kesp::Testing::TemporaryFolder folder;
    static const std::string path = [] {
        const std::string clip = folder / "hero.mp4";
        runQuietly("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=960x540:rate=30:duration=4 "
                   "-pix_fmt yuv420p -colorspace bt709 -c:v libx264 -preset fast " + clip);
        return clip;
    }();
    return path;
}

// Frames of the loop as the window shows them: each tick waits for the decoder's next frame, so the time
// a frame takes is the slower of decoding and uploading-and-drawing, as on screen.
void HeroVideoFrame(benchmark::State& state)
{
    GlyphBackgroundView view;
    view.setBounds({0, 0, windowWidth, windowHeight});
    auto owned = std::make_unique<HeroVideo>();
    HeroVideo& video = *owned;
    if (!video.stream.open(kesp::FilePath(clipPath()), {4, 536870912}))
    {
        state.SkipWithError("the clip did not open");
        return;
    }
    video.opacity = 1;
    video.clock.loop = true;
    video.clock.play();
    view.heroVideos.push_back(std::move(owned));
    double t = 0;
    uint64_t shown = 0;
    for (auto _ : state)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (video.stream.counters().decoded <= shown && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (video.stream.counters().decoded <= shown)
        {
            state.SkipWithError("the decoder stopped");
            return;
        }
        ++shown;
        t += 1.0 / 30;
        view.update({t, 1.0 / 30});
        view.renderNow();
        benchmark::DoNotOptimize(view.latestPixels().data());
    }
    state.counters["missed"] = double(video.stream.counters().missed);
}
BENCHMARK(HeroVideoFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(framesMeasured);

// The stream alone, each frame taken as soon as it is decoded: the decoding part of the frames above.
void HeroVideoDecodeOnly(benchmark::State& state)
{
    kesp::Video::FrameStream stream;
    if (!stream.open(kesp::FilePath(clipPath()), {4, 536870912}))
    {
        state.SkipWithError("the clip did not open");
        return;
    }
    kesp::Video::PlaybackClock clock{&stream};
    clock.loop = true;
    clock.play();
    uint64_t taken = 0;
    for (auto _ : state)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stream.counters().decoded <= taken && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ++taken;
        clock.advance(1.0 / 30);
        auto lock = stream.lock();
        stream.advanceTo(clock.position);
        benchmark::DoNotOptimize(stream.current().bytes());
    }
}
BENCHMARK(HeroVideoDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(framesMeasured);

// ffmpeg's own report of the wall time it took for the whole clip, per frame.
void HeroVideoFfmpegDecode(benchmark::State& state)
{
    const std::string command = "ffmpeg -nostdin -benchmark -i " + clipPath() + " -f null - 2>&1";
    for (auto _ : state)
    {
        const std::string text = kesp::HTTP::Testing::runCommand(command).output;
        const auto at = text.find("rtime=");
        if (at == std::string::npos)
        {
            state.SkipWithError("ffmpeg gave no timing");
            return;
        }
        state.SetIterationTime(std::atof(text.c_str() + at + 6) / clipFrames);
    }
}
BENCHMARK(HeroVideoFfmpegDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
} // namespace
