// A component host's wake-ups while shown with nothing animating: the frames it draws and the animation
// ticks it runs during a second of the message loop, once the frame that showed it is done.
#include "kesp/gpu/frame.h"
#include "kesp/testing/pump.h"
#include "kesp/ui/component_host.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{
using namespace kesp;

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

struct Ticking : UI::Component
{
    bool animationFrame(double) override
    {
        ++ticks;
        return false;
    }
    int64_t ticks = 0;
};

void IdleWakeups(benchmark::State& state)
{
    UI::Component root;
    std::vector<std::unique_ptr<Ticking>> components;
    for (int i = 0; i < 1000; ++i)
    {
        components.push_back(std::make_unique<Ticking>());
        root.addChild(*components.back());
        components.back()->setBounds({float(i % 40) * 24, float(i / 40) * 24, 24, 24});
    }
    CountingHost host;
    host.setBounds({0, 0, 960, 600});
    host.setRootComponent(&root);
    host.renderNow();
    // One component animates for a frame and stops: the clock must retire and stay away.
    host.startAnimating(*components.front());
    kesp::Testing::pumpUntil([&] { return !host.hasAnimationClock(); });
    double wakeups = 0;
    for (auto _ : state)
    {
        const int64_t framesBefore = host.frames;
        int64_t ticksBefore = 0;
        for (const auto& c : components)
            ticksBefore += c->ticks;
        kesp::Testing::pumpFor(std::chrono::seconds(1));
        int64_t ticks = 0;
        for (const auto& c : components)
            ticks += c->ticks;
        wakeups += double(host.frames - framesBefore + ticks - ticksBefore);
    }
    state.counters["wakeups/s"] = wakeups / double(state.iterations());
    host.setRootComponent(nullptr);
}
BENCHMARK(IdleWakeups)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace
