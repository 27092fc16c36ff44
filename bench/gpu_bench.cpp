// The GPU runtime on lavapipe, each case beside the tool a user would pick, in the same run:
// - building a render program's library with shaderc against the glslc program on the same text, and
//   the same build answered from the on-disk cache and from embedded SPIR-V;
// - CPU mip chains of a 4096 x 4096 RGBA8 and RGBA16Unorm image against libswscale's area filter;
// - a 1280 x 800 view presented off screen (its frame read back and painted with Cairo) against rendering
//   the same frame alone.
#include "kesp/gpu/gpu_view.h"
#include "kesp/gpu/shader_library.h"
#include "kesp/gpu/shader_sources.h"
#include "kesp/gpu/testing/precompiled_programs.h"
#include "kesp/gpu/upload_plan.h"
#include "kesp/testing/temporary_folder.h"

#include "kesp/graphics/context.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace kesp::GPU;

// The cache lives in a folder of the run, so no earlier run answers for it.
const kesp::Testing::TemporaryFolder& cacheHome()
{
    static const kesp::Testing::TemporaryFolder folder;
    static const bool set = ::setenv("XDG_CACHE_HOME", folder.path().c_str(), 1) == 0;
    (void)set;
    return folder;
}

// The embedded program, and one of the same shape no embedded library holds.
const ShaderSource& embeddedSource()
{
    static const ShaderSource source = [] {
        Testing::TintedQuad quad;
        return emittedSource(quad);
    }();
    return source;
}

const ShaderSource& compiledSource()
{
    static const ShaderSource source = [] {
        Testing::OtherQuad quad;
        return emittedSource(quad);
    }();
    return source;
}

// Each build misses the cache (its entry is removed untimed) and writes it again, as a first run does.
void ProgramBuildShaderc(benchmark::State& state)
{
    cacheHome();
    const std::string entry = ShaderLibrary::cachePath(compiledSource().text).toString();
    for (auto _ : state)
    {
        state.PauseTiming();
        std::remove(entry.c_str());
        state.ResumeTiming();
        ShaderLibrary library(Device::shared(), compiledSource());
        if (!library.isValid() || library.fromCache() || library.fromPrecompiled())
            state.SkipWithError("the library was not compiled from source");
    }
}
BENCHMARK(ProgramBuildShaderc)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProgramBuildGlslc(benchmark::State& state)
{
    const auto& folder = cacheHome();
    const std::string input = folder / "quad.glsl", output = folder / "quad.spv";
    std::ofstream(input) << compiledSource().text;
    const std::string stage = " --target-env=vulkan1.2 -O '" + input + "' -o '" + output + "'";
    const std::string vertex = "glslc -fshader-stage=vert -DKESP_VERTEX" + stage;
    const std::string fragment = "glslc -fshader-stage=frag -DKESP_FRAGMENT" + stage;
    for (auto _ : state)
        if (std::system(vertex.c_str()) != 0 || std::system(fragment.c_str()) != 0)
            state.SkipWithError("glslc failed");
}
BENCHMARK(ProgramBuildGlslc)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProgramBuildCacheHit(benchmark::State& state)
{
    cacheHome();
    ShaderLibrary(Device::shared(), compiledSource()); // fills the cache
    for (auto _ : state)
    {
        ShaderLibrary library(Device::shared(), compiledSource());
        if (!library.fromCache())
            state.SkipWithError("the cache did not answer");
    }
}
BENCHMARK(ProgramBuildCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProgramBuildEmbedded(benchmark::State& state)
{
    cacheHome();
    for (auto _ : state)
    {
        ShaderLibrary library(Device::shared(), embeddedSource());
        if (!library.fromPrecompiled())
        {
            state.SkipWithError("no embedded library for the program");
            break;
        }
    }
}
BENCHMARK(ProgramBuildEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int side = 4096;

int levelsOf(int size)
{
    int levels = 1;
    while (size > 1)
    {
        size /= 2;
        ++levels;
    }
    return levels;
}

std::vector<uint8_t> pattern(size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    uint32_t x = 12345;
    for (auto& b : out)
    {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

void MipChainPlan(benchmark::State& state, PixelFormat format, int bytesPerPixel)
{
    const auto pixels = pattern(size_t(side) * side * size_t(bytesPerPixel));
    const TextureShape shape{TextureType::Texture2D, side, side, 1, 1, levelsOf(side), false};
    for (auto _ : state)
    {
        UploadPlan plan = makeUploadPlan(shape, format, pixels.data(), 0);
        if (!plan.ok || int(plan.writes.size()) != shape.levels)
            state.SkipWithError("no chain");
        benchmark::DoNotOptimize(plan.owned.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK_CAPTURE(MipChainPlan, RGBA8, PixelFormat::RGBA8Unorm, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(MipChainPlan, RGBA16Unorm, PixelFormat::RGBA16Unorm, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same chain with swscale's area filter, each level made from the one above; its contexts are made
// before timing, as a program that halves images repeatedly would keep them.
void MipChainSwscale(benchmark::State& state, AVPixelFormat format, int bytesPerPixel)
{
    const auto pixels = pattern(size_t(side) * side * size_t(bytesPerPixel));
    std::vector<SwsContext*> contexts;
    std::vector<std::vector<uint8_t>> levels;
    for (int size = side; size > 1; size /= 2)
    {
        contexts.push_back(sws_getContext(size, size, format, size / 2, size / 2, format, SWS_AREA, nullptr,
                                          nullptr, nullptr));
        if (!contexts.back())
        {
            state.SkipWithError("swscale refused the format");
            return;
        }
    }
    for (auto _ : state)
    {
        levels.clear();
        const uint8_t* source = pixels.data();
        int size = side;
        for (SwsContext* context : contexts)
        {
            levels.emplace_back(size_t(size / 2) * size_t(size / 2) * size_t(bytesPerPixel));
            const int sourceStride = size * bytesPerPixel, targetStride = size / 2 * bytesPerPixel;
            uint8_t* target = levels.back().data();
            sws_scale(context, &source, &sourceStride, 0, size, &target, &targetStride);
            source = target;
            size /= 2;
        }
        benchmark::DoNotOptimize(levels.data());
    }
    for (SwsContext* context : contexts)
        sws_freeContext(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK_CAPTURE(MipChainSwscale, RGBA8, AV_PIX_FMT_RGBA, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(MipChainSwscale, RGBA16Unorm, AV_PIX_FMT_RGBA64LE, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A full-view clear and nothing else, so the figures show what presentation adds to a frame.
class ClearingView : public GPUView
{
public:
    void render(Frame& frame) override
    {
        RenderPassDescriptor d;
        d.clearColour = {0.2f, 0.4f, 0.6f, 0.8f};
        auto pass = frame.beginRenderPass(d);
    }
};

constexpr int viewWidth = 1280, viewHeight = 800;

void OffscreenRenderAlone(benchmark::State& state)
{
    ClearingView view;
    view.setBounds({0, 0, float(viewWidth), float(viewHeight)});
    TextureDescriptor d;
    d.width = viewWidth;
    d.height = viewHeight;
    d.format = PixelFormat::BGRA8Unorm;
    d.renderTarget = true;
    Texture target(Device::shared(), d, nullptr);
    for (auto _ : state)
    {
        Frame frame(Device::shared(), OffscreenTarget{target, {}, {}}, 1.0f);
        view.render(frame);
    }
}
BENCHMARK(OffscreenRenderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The view's own off-screen path: its frame read back, then painted into a window-sized Cairo surface.
void OffscreenPresentation(benchmark::State& state)
{
    ClearingView view;
    view.setOffscreenPresentation(true);
    view.setBounds({0, 0, float(viewWidth), float(viewHeight)});
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, viewWidth, viewHeight);
    cairo_t* cr = cairo_create(surface);
    view.renderNow(); // the first frame makes the targets
    const uint64_t allocationsBefore = Device::shared().memoryAllocationCount();
    for (auto _ : state)
    {
        view.renderNow();
        kesp::Graphics::CairoContext context(cr, false);
        view.paint(context);
    }
    cairo_surface_flush(surface);
    state.counters["allocations"] = double(Device::shared().memoryAllocationCount() - allocationsBefore);
    if (view.latestWidth() != viewWidth || cairo_image_surface_get_data(surface)[3] == 0)
        state.SkipWithError("nothing was presented");
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(OffscreenPresentation)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
