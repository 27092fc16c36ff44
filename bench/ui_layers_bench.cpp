// One 1920 x 1080 frame of 10,000 rounded rectangles, outlines and lines and 1,000 image draws, drawn off
// screen on lavapipe by the shape and image batches, against Cairo drawing the same shapes and images into
// an image surface, in the same run; and the same frame with 1,000 of its fills painted with gradients over
// 100 distinct stop lists. The GPU side waits for each frame to finish. "allocs/frame" counts the C++ heap
// allocations of a whole steady frame, runtime included; "batch allocs/frame" those made while the batches
// take the frame's shapes and images and draw them.
#include "kesp/gpu/frame.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/image_batch.h"
#include "kesp/ui/image_texture_cache.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/shape_batch.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

namespace
{
// Counts calls on every thread, so whatever other threads allocate through operator new during a
// frame is included.
std::atomic<int64_t> allocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Stands in for the global operator new. The library's default array and nothrow forms call this
// one, so they are counted too; direct calls to malloc and over-aligned new are not.
void* operator new(std::size_t size)
{
    // Relaxed order is enough: only the number matters, and no other data is published through it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may answer null, which would pass for a failure here, so an empty request asks for
    // one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
using namespace kesp;

constexpr int width = 1920, height = 1080;
// The divisions below rely on these: 10000 / 1000 makes every tenth shape a gradient one, and 100
// lists are as many as stopList() can tell apart by two decimal digits.
constexpr int shapeCount = 10000, imageCount = 1000, gradientCount = 1000, stopLists = 100;
constexpr int imageKinds = 4, imageSide = 32;

struct Shape
{
    int kind; // 0 filled rounded rectangle, 1 outline, 2 line
    // x, y, width and height; for a line the last two are the offset from its start to its end.
    std::array<float, 4> rect;
    std::array<float, 4> colour;
    float radius;
};

// The same list on each call, so both renderers draw one scene. Of every five shapes three are
// filled, one is an outline and one a line. The moduli keep all of them inside the target: x is at
// most 1859 and w at most 59. Shape 53 is an outline at (101, 663), 17 by 29, with radius 2.
std::vector<Shape> shapes()
{
    std::vector<Shape> out;
    for (int i = 0; i < shapeCount; ++i)
    {
        const float x = float((i * 37) % (width - 60)), y = float((i * 91) % (height - 40));
        const float w = 12 + float(i % 48), h = 8 + float(i % 32);
        const std::array<float, 4> colour{float(i % 7) / 6, float(i % 5) / 4, float(i % 3) / 2, 0.8f};
        out.push_back({i % 5 < 3 ? 0 : i % 5 == 3 ? 1 : 2, {x, y, w, h}, colour, float(i % 4) * 2});
    }
    return out;
}

// Writes the pixels as one packed run of four bytes each. The first byte wraps at 256 (k = 0, i =
// 100 gives 300, stored as 44), the second grows by 8 a row up to 248, and the third sets the
// pictures apart. Alpha is full, so premultiplying would change nothing.
Graphics::Image picture(int k)
{
    Graphics::Image image;
    uint8_t* p = image.allocate(imageSide, imageSide);
    for (int i = 0; i < imageSide * imageSide; ++i)
    {
        p[i * 4] = uint8_t(i * (k + 3));
        p[i * 4 + 1] = uint8_t(i / imageSide * 8);
        p[i * 4 + 2] = uint8_t(k * 60);
        p[i * 4 + 3] = 255;
    }
    return image;
}

std::array<float, 4> imageRect(int i)
{
    return {float((i * 53) % (width - 48)), float((i * 29) % (height - 48)), 48, 48};
}

// The units digit of k sets the first stop's red and the tens digit the middle stop's green, so k
// from 0 to 99 gives 100 different lists: 37 gives 7/9 and 3/9. The last number of each stop is
// its position.
std::vector<UI::GradientStop> stopList(int k)
{
    return {{float(k % 10) / 9, 0.2f, 0.6f, 1, 0}, {0.9f, float(k / 10) / 9, 0.1f, 1, 0.5f}, {0.1f, 0.3f, 0.9f, 1, 1}};
}

void batchFrame(benchmark::State& state, bool gradients)
{
    auto& device = GPU::Device::shared();
    GPU::TextureDescriptor d;
    d.width = width;
    d.height = height;
    d.format = GPU::PixelFormat::BGRA8Unorm;
    d.renderTarget = true;
    GPU::Texture target(device, d, nullptr);
    UI::MaskAtlas atlas;
    // Done before the batches are built, because they are handed a pointer to the atlas's texture.
    atlas.reset(64);
    UI::GradientRamps ramps;
    std::vector<UI::FillPaint> paints(static_cast<size_t>(stopLists));
    for (int k = 0; k < stopLists; ++k)
    {
        UI::FillPaint& p = paints[size_t(k)];
        // Kind alternates while the spread mode cycles through three values, so any six lists in a
        // row cover every pairing; k = 7 has kind 2 and mode 1.
        p.kind = k % 2 ? 2 : 1;
        p.inverse = {1 / 40.0f, 0, 0, 1 / 40.0f, 0, 0};
        p.spreadMode = k % 3;
        p.rampRow = ramps.rowCoordinate(stopList(k));
    }
    UI::ImageTextureCache cache;
    std::vector<std::shared_ptr<UI::ImageTexture>> textures;
    for (int k = 0; k < imageKinds; ++k)
        textures.push_back(cache.acquire(picture(k)));
    // Built once, outside the measured frames. The integer division gives draws 0 to 249 picture
    // 0, 250 to 499 picture 1, and so on.
    std::vector<UI::ImageDraw> draws;
    // Runs of one picture, as tiles and icons come: one draw per run.
    for (int i = 0; i < imageCount; ++i)
        draws.push_back({textures[size_t(i * imageKinds / imageCount)], imageRect(i), {0, 0, 1, 1}, 1, {}, {}});
    const std::vector<Shape> list = shapes();
    UI::ShapeBatch shapeBatch(&*atlas.texture, &ramps, 1, 0, {float(width), float(height)}, 1);
    UI::ImageBatch imageBatch(&*atlas.texture, 1, 0, {float(width), float(height)});
    const UI::FillPaint solid;

    int64_t batchAllocations = 0;
    // The batch count is read before the pass and the frame go out of scope, so what their
    // destructors allocate shows only in the whole-frame count.
    auto frame = [&] {
        GPU::Frame f(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
        auto pass = f.beginRenderPass({});
        const int64_t before = allocations.load();
        // The pass is a local of this call, so both batches must be pointed at the new one every
        // frame before anything is added to them.
        shapeBatch.pass = imageBatch.pass = &pass;
        pass.addParticipant(shapeBatch);
        pass.addParticipant(imageBatch);
        for (int i = 0; i < shapeCount; ++i)
        {
            const Shape& s = list[size_t(i)];
            // Multiples of ten are always filled rectangles, since i % 5 is 0. Shape 1230 is
            // gradient 123 and takes paint 23; each list serves ten shapes.
            const UI::FillPaint& paint = gradients && i % (shapeCount / gradientCount) == 0
                                             ? paints[size_t(i / (shapeCount / gradientCount) % stopLists)]
                                             : solid;
            if (s.kind == 2)
                shapeBatch.addLine(s.colour, paint, {s.rect[0], s.rect[1]}, {s.rect[0] + s.rect[2], s.rect[1] + s.rect[3]},
                                   2);
            else
                shapeBatch.addRoundedRect(s.rect, s.colour, paint, s.radius, s.kind == 1 ? 1.5f : 0);
        }
        // Shapes are drawn before the first image is added, which puts the images on top, as in
        // the Cairo frame.
        shapeBatch.drawPending();
        for (const UI::ImageDraw& draw : draws)
            imageBatch.addImage(draw, {});
        imageBatch.drawPending();
        batchAllocations += allocations.load() - before;
    };
    // Builds programs and pipelines, and grows each of the three upload arenas twice: a ring settles on
    // one chunk big enough for a whole frame once every arena has seen a frame after its first.
    constexpr int warmUpFrames = 6;
    for (int i = 0; i < warmUpFrames; ++i)
        frame();
    // Drops what the warm-up frames added. The image batch's drawCount is not reset, so its
    // average below divides by the warm-up frames as well.
    batchAllocations = 0;
    int64_t allocated = 0;
    for (auto _ : state)
    {
        const int64_t before = allocations.load();
        frame();
        allocated += allocations.load() - before;
    }
    state.counters["allocs/frame"] = double(allocated) / double(state.iterations());
    state.counters["batch allocs/frame"] = double(batchAllocations) / double(state.iterations());
    state.counters["image draws/frame"] = double(imageBatch.drawCount) / double(state.iterations() + warmUpFrames);
}

void BatchesFrame(benchmark::State& state)
{
    batchFrame(state, false);
}
// Wall time is used because waiting for the GPU side costs this thread no processor time.
BENCHMARK(BatchesFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BatchesFrameWithGradients(benchmark::State& state)
{
    batchFrame(state, true);
}
BENCHMARK(BatchesFrameWithGradients)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Only adds to the path; the caller fills or strokes. The arcs run clockwise from the top right
// corner, and cairo_arc joins each to the last with a straight edge. A radius of zero or less
// takes the plain rectangle.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    const double pi = std::numbers::pi;
    if (r <= 0)
    {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void CairoFrame(benchmark::State& state)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    std::vector<cairo_surface_t*> pictures;
    for (int k = 0; k < imageKinds; ++k)
        pictures.push_back(Graphics::cairoSurfaceFromImage(picture(k)));
    const std::vector<Shape> list = shapes();
    for (auto _ : state)
    {
        cairo_t* cr = cairo_create(surface);
        // The surface is reused, so each frame first wipes it to transparent. OVER must then be
        // restored, or the shapes would erase instead of paint.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        for (const Shape& s : list)
        {
            cairo_set_source_rgba(cr, s.colour[0], s.colour[1], s.colour[2], s.colour[3]);
            if (s.kind == 2)
            {
                cairo_set_line_width(cr, 2);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                cairo_move_to(cr, s.rect[0], s.rect[1]);
                cairo_line_to(cr, s.rect[0] + s.rect[2], s.rect[1] + s.rect[3]);
                cairo_stroke(cr);
            }
            else if (s.kind == 1)
            {
                // An inside outline: the rectangle inset by half the width, stroked.
                cairo_set_line_width(cr, 1.5);
                // The stroke reaches 0.75 to either side, so its outer edge lands on the rectangle
                // and a radius of 2 becomes 1.25 at the centre line. A radius of 0 is clamped and
                // stays square.
                roundedRect(cr, s.rect[0] + 0.75, s.rect[1] + 0.75, s.rect[2] - 1.5, s.rect[3] - 1.5,
                            std::max(0.0, s.radius - 0.75));
                cairo_stroke(cr);
            }
            else
            {
                roundedRect(cr, s.rect[0], s.rect[1], s.rect[2], s.rect[3], s.radius);
                cairo_fill(cr);
            }
        }
        for (int i = 0; i < imageCount; ++i)
        {
            const auto r = imageRect(i);
            // Keeps this image's clip and transform from carrying over to the next one.
            cairo_save(cr);
            cairo_rectangle(cr, r[0], r[1], r[2], r[3]);
            cairo_clip(cr);
            cairo_translate(cr, r[0], r[1]);
            // Stretches the 32 pixel picture by 1.5 to fill 48. The clip was set before the
            // transform, in surface coordinates, and bounds the paint below.
            cairo_scale(cr, r[2] / imageSide, r[3] / imageSide);
            cairo_set_source_surface(cr, pictures[size_t(i * imageKinds / imageCount)], 0, 0);
            // The filter belongs to the source pattern, so it has to be set again after each new
            // source.
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    for (cairo_surface_t* p : pictures)
        cairo_surface_destroy(p);
    cairo_surface_destroy(surface);
}
BENCHMARK(CairoFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
} // namespace
