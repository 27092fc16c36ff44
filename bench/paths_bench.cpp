// Vector paths on lavapipe against Cairo, in the same run.
// Coverage: 2,000 glyph-sized outlines plus 20 large curved paths a frame (encode, batch, upload,
// dispatch, wait) against Cairo filling them into an A8 atlas. Goals: at least Cairo's pixels per second,
// and the processor side (encode, batch) under 20 % of the frame ("processorShare").
// Stroking: dash, stroke and coverage of a 10,000-segment polyline against cairo_stroke of the same.
// Goal: at most 1.5x Cairo's time.
#include "kesp/gpu/frame.h"
#include "kesp/svg/gpuwidgets/path_batch.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>

namespace
{
using namespace kesp::GPUWidgets;
namespace GPU = kesp::GPU;
using Clock = std::chrono::steady_clock;

// lavapipe, and a shader cache outside the user's home.
const bool configured = []
{
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    static char cache[] = "/tmp/paths-bench-XXXXXX";
    if (mkdtemp(cache))
        setenv("XDG_CACHE_HOME", cache, 1);
    return true;
}();

constexpr int atlasSize = 2048;

struct Item
{
    Path path;
    EncodedPath encoded;
};

// A glyph-like outline about 16 pixels tall: a bowl with its counter and a stem, drawn with cubics.
Path glyph(std::mt19937& random)
{
    std::uniform_real_distribution<float> jitter(-1, 1);
    Path p(0.05f);
    const float w = 9 + jitter(random), h = 14 + jitter(random);
    p.moveTo({0, h / 2});
    p.cubicTo({0, -1}, {w, -1}, {w, h / 2});
    p.cubicTo({w, h + 1}, {0, h + 1}, {0, h / 2});
    p.moveTo({2.5f, h / 2});
    p.cubicTo({2.5f, h + -2}, {w - 2.5f, h - 2}, {w - 2.5f, h / 2});
    p.cubicTo({w - 2.5f, 2}, {2.5f, 2}, {2.5f, h / 2});
    p.addRect({w - 1.5f, -3, 1.5f, h + 3});
    return p;
}

// A large blob of eight cubic arcs, about 300 pixels across.
Path blob(std::mt19937& random)
{
    std::uniform_real_distribution<float> radius(100, 150);
    Path p(0.05f);
    const Point centre{150, 150};
    Point previous{centre.x + radius(random), centre.y};
    p.moveTo(previous);
    for (int i = 1; i <= 8; ++i)
    {
        const double a = i * std::numbers::pi / 4;
        const float r = i == 8 ? previous.x - centre.x : radius(random);
        const Point next = i == 8
                               ? Point{centre.x + r, centre.y}
                               : Point{float(centre.x + r * std::cos(a)), float(centre.y + r * std::sin(a))};
        p.cubicTo({previous.x + 40, previous.y + 60}, {next.x - 40, next.y - 60}, next);
        previous = next;
    }
    return p;
}

// Shelf-packs the encoded paths into the atlas.
void place(std::vector<Item>& items)
{
    int x = 0, y = 0, shelf = 0;
    for (auto& item : items)
    {
        if (x + item.encoded.pixelWidth > atlasSize)
        {
            x = 0;
            y += shelf;
            shelf = 0;
        }
        item.encoded.atlasOrigin = {x, y};
        x += item.encoded.pixelWidth;
        shelf = std::max(shelf, item.encoded.pixelHeight);
    }
}

std::vector<Item> coverageScene()
{
    std::mt19937 random(11);
    std::vector<Item> items;
    for (int i = 0; i < 2000; ++i)
        items.push_back({glyph(random), {}});
    for (int i = 0; i < 20; ++i)
        items.push_back({blob(random), {}});
    for (auto& item : items)
        (void)item.encoded.encode(item.path.contours, 0);
    place(items);
    return items;
}

int64_t pixelsOf(const std::vector<Item>& items)
{
    int64_t pixels = 0;
    for (const auto& item : items)
        pixels += int64_t(item.encoded.pixelWidth) * item.encoded.pixelHeight;
    return pixels;
}

GPU::Texture makeAtlas()
{
    GPU::TextureDescriptor descriptor;
    descriptor.width = atlasSize;
    descriptor.height = atlasSize;
    descriptor.format = layerTextureFormat();
    descriptor.shaderWrite = true;
    return GPU::Texture(GPU::Device::shared(), descriptor, nullptr);
}

// Encode, batch and rasterise one frame; returns the seconds the processor side took.
double rasteriseFrame(std::vector<Item>& items, PathBatch& batch, GPU::Texture& atlas)
{
    const auto start = Clock::now();
    batch.reset(&atlas);
    for (auto& item : items)
    {
        // The atlas origin stays: encoding leaves it to the caller.
        if (item.encoded.encode(item.path.contours, 0) == EncodeOutcome::encoded && !batch.add(item.encoded))
            std::abort();
    }
    const double processor = std::chrono::duration<double>(Clock::now() - start).count();
    GPU::Frame frame(GPU::Device::shared(), GPU::OffscreenTarget{}, 1.0f);
    auto pass = frame.beginComputePass();
    batch.encodeCoverage(pass);
    return processor;
}

void gpuCoverage(benchmark::State& state)
{
    (void)configured;
    auto items = coverageScene();
    PathBatch batch;
    GPU::Texture atlas = makeAtlas();
    rasteriseFrame(items, batch, atlas); // builds the kernels
    double processor = 0, total = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        processor += rasteriseFrame(items, batch, atlas);
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["pixels/s"] =
        benchmark::Counter(double(pixelsOf(items)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["processorShare"] = processor / total;
}
BENCHMARK(gpuCoverage)->Unit(benchmark::kMillisecond)->UseRealTime();

void addToCairo(cairo_t* cr, const Path& path)
{
    for (const auto& contour : path.contours)
    {
        if (contour.points.empty())
            continue;
        cairo_move_to(cr, contour.points[0].x, contour.points[0].y);
        for (size_t i = 1; i < contour.points.size(); ++i)
            cairo_line_to(cr, contour.points[i].x, contour.points[i].y);
        if (contour.closed)
            cairo_close_path(cr);
    }
}

void cairoCoverage(benchmark::State& state)
{
    const auto items = coverageScene();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, atlasSize, atlasSize);
    for (auto _ : state)
    {
        cairo_t* cr = cairo_create(surface);
        for (const auto& item : items)
        {
            const auto& e = item.encoded;
            cairo_save(cr);
            cairo_rectangle(cr, e.atlasOrigin[0], e.atlasOrigin[1], e.pixelWidth, e.pixelHeight);
            cairo_clip(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            cairo_translate(cr, e.atlasOrigin[0] - e.bounds[0], e.atlasOrigin[1] - e.bounds[1]);
            addToCairo(cr, item.path);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    cairo_surface_destroy(surface);
    state.counters["pixels/s"] =
        benchmark::Counter(double(pixelsOf(items)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(cairoCoverage)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 10,000-segment wave across 2,000 x 1,000 pixels.
Path polyline()
{
    Path p(0.05f);
    p.moveTo({10, 500});
    for (int i = 1; i <= 10000; ++i)
    {
        const float x = 10 + i * 0.198f;
        p.lineTo({x, float(500 + 400 * std::sin(i * 0.05) * std::cos(i * 0.0031))});
    }
    return p;
}

const StrokeStyle strokeStyle{3, LineCap::round, LineJoin::round, 4};
const DashPattern dashes{{12, 6}, 0};

// Dash, stroke and encode on the processor, then rasterise; returns the seconds the processor side took.
double strokeFrame(const Path& line, PathBatch& batch, GPU::Texture& atlas)
{
    const auto start = Clock::now();
    const Path outline = strokePath(dashPath(line, dashes), strokeStyle);
    EncodedPath encoded;
    if (encoded.encode(outline.contours, 0) != EncodeOutcome::encoded)
        std::abort();
    batch.reset(&atlas);
    if (!batch.add(encoded))
        std::abort();
    const double processor = std::chrono::duration<double>(Clock::now() - start).count();
    GPU::Frame frame(GPU::Device::shared(), GPU::OffscreenTarget{}, 1.0f);
    auto pass = frame.beginComputePass();
    batch.encodeCoverage(pass);
    return processor;
}

void gpuStroke(benchmark::State& state)
{
    (void)configured;
    const Path line = polyline();
    PathBatch batch;
    GPU::TextureDescriptor descriptor;
    descriptor.width = 2048;
    descriptor.height = 1024;
    descriptor.format = layerTextureFormat();
    descriptor.shaderWrite = true;
    GPU::Texture atlas(GPU::Device::shared(), descriptor, nullptr);
    // Builds the kernels and grows the working buffers, which a single timed frame would otherwise count:
    // run alone, this benchmark's one iteration was mostly kernel compilation.
    strokeFrame(line, batch, atlas);
    double processor = 0, total = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        processor += strokeFrame(line, batch, atlas);
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["processorShare"] = processor / total;
}
BENCHMARK(gpuStroke)->Unit(benchmark::kMillisecond)->UseRealTime();

void cairoStroke(benchmark::State& state)
{
    const Path line = polyline();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 2048, 1024);
    const double intervals[] = {12, 6};
    for (auto _ : state)
    {
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        addToCairo(cr, line);
        cairo_set_line_width(cr, strokeStyle.width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_dash(cr, intervals, 2, 0);
        cairo_stroke(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(cairoStroke)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
