// A component host of 1,000 components, each filling a small rounded rectangle, on lavapipe: processor time
// and heap allocations of the host's frame when nothing changed and when one component changed per frame,
// against Cairo redrawing the same scene into an image surface in the same run; and the wake-ups of a
// shown host with nothing animating.
#include "kesp/gpu/frame.h"
#include "kesp/testing/pump.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/path_shape.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

// Allocations through operator new on the measuring thread, so the GPU driver's threads do not count.
namespace
{
thread_local bool counting = false;
thread_local int64_t allocations = 0;

void* allocate(std::size_t size)
{
    if (counting)
        ++allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
using namespace kesp;

constexpr double pi = 3.14159265358979323846;
constexpr int componentCount = 1000;
constexpr int columns = 40;
constexpr float cell = 24;
constexpr float width = columns * cell, height = (componentCount / columns) * cell;

// Processor time of the calling thread, in seconds.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double tileRed(int i)
{
    return double(i % 7) / 7;
}
double tileBlue(int i)
{
    return double(i % 5) / 5;
}

struct Tile : UI::Component
{
    explicit Tile(int index) : index(index)
    {
        shape.owner = this;
        pathShapes.push_back(&shape);
        GPUWidgets::Path path;
        path.addRoundedRect({2, 2, cell - 4, cell - 4}, 4);
        shape.setPath(path, 0);
    }
    void paint(UI::Graphics& g) override
    {
        g.setFillColour({float(tileRed(index)), 0.5f, float(tileBlue(index)), 1});
        g.drawShape(shape);
    }
    int index;
    UI::PathShape shape;
};

// Counts the frames it draws.
struct CountingHost : UI::ComponentHost
{
    void render(GPU::Frame& frame) override
    {
        ++frames;
        ComponentHost::render(frame);
    }
    int64_t frames = 0;
};

struct Scene
{
    Scene()
    {
        for (int i = 0; i < componentCount; ++i)
        {
            tiles.push_back(std::make_unique<Tile>(i));
            root.addChild(*tiles.back());
            tiles.back()->setBounds({float(i % columns) * cell, float(i / columns) * cell, cell, cell});
        }
        host.setBounds({0, 0, width, height});
        host.setRootComponent(&root);
        GPU::TextureDescriptor d;
        d.width = int32_t(width);
        d.height = int32_t(height);
        d.format = GPU::PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        target = GPU::Texture(GPU::Device::shared(), d, nullptr);
    }
    ~Scene() { host.setRootComponent(nullptr); }

    // One frame off screen. Answers the processor time of the host's render (the frame's submission and
    // the GPU's work are not the host's) and counts its allocations; `wall` gets the whole frame's time.
    double frame(int64_t& allocated, double& wall)
    {
        const auto start = std::chrono::steady_clock::now();
        double cpu = 0;
        {
            GPU::Frame frame(GPU::Device::shared(), GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            allocations = 0;
            counting = true;
            const double before = threadSeconds();
            host.render(frame);
            cpu = threadSeconds() - before;
            counting = false;
            allocated = allocations;
        }
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return cpu;
    }

    UI::Component root;
    std::vector<std::unique_ptr<Tile>> tiles;
    CountingHost host;
    GPU::Texture target;
};

void HostFrame(benchmark::State& state)
{
    Scene scene;
    const bool oneChanged = state.range(0) == 1;
    int64_t allocated = 0;
    double wall = 0;
    // The first frames record, rasterise and build the programs; the next ones warm the upload rings.
    for (int i = 0; i < 3; ++i)
        scene.frame(allocated, wall);
    int64_t totalAllocations = 0;
    double totalWall = 0;
    int next = 0;
    for (auto _ : state)
    {
        if (oneChanged)
            scene.tiles[size_t(next++ % componentCount)]->repaint();
        state.SetIterationTime(scene.frame(allocated, wall));
        totalAllocations += allocated;
        totalWall += wall;
    }
    const double n = double(state.iterations());
    state.counters["allocations/frame"] = double(totalAllocations) / n;
    state.counters["wholeFrameWall_us"] = totalWall / n * 1e6;
    state.counters["recorded/frame"] = scene.host.statistics.componentsRecorded;
}
BENCHMARK(HostFrame)->Arg(0)->Arg(1)->ArgNames({"oneChanged"})->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same tiles filled by Cairo into an image surface of the same size, timed the same way.
void CairoRedraw(benchmark::State& state)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
    for (auto _ : state)
    {
        const double before = threadSeconds();
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0.11, 0.12, 0.15);
        cairo_paint(cr);
        for (int i = 0; i < componentCount; ++i)
        {
            const double x = (i % columns) * cell + 2, y = (i / columns) * cell + 2, s = cell - 4, r = 4;
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + s - r, y + r, r, -pi / 2, 0);
            cairo_arc(cr, x + s - r, y + s - r, r, 0, pi / 2);
            cairo_arc(cr, x + r, y + s - r, r, pi / 2, pi);
            cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
            cairo_close_path(cr);
            cairo_set_source_rgb(cr, tileRed(i), 0.5, tileBlue(i));
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        state.SetIterationTime(threadSeconds() - before);
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(CairoRedraw)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A shown host with nothing animating: frames drawn and animation ticks during a second of the message
// loop, once the frame that showed it is done and the one component that animated has stopped.
void IdleWakeups(benchmark::State& state)
{
    Scene scene;
    struct Ticking : UI::Component
    {
        bool animationFrame(double) override
        {
            ++ticks;
            return false;
        }
        int64_t ticks = 0;
    } probe;
    scene.root.addChild(probe);
    scene.host.renderNow();
    scene.host.startAnimating(probe);
    kesp::Testing::pumpUntil([&] { return !scene.host.hasAnimationClock(); });
    double wakeups = 0;
    for (auto _ : state)
    {
        const int64_t framesBefore = scene.host.frames, ticksBefore = probe.ticks;
        kesp::Testing::pumpFor(std::chrono::seconds(1));
        wakeups += double(scene.host.frames - framesBefore + probe.ticks - ticksBefore);
    }
    state.counters["wakeups/s"] = wakeups / double(state.iterations());
    scene.root.removeChild(&probe);
}
BENCHMARK(IdleWakeups)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace
