// The loader window's per-frame work, each against a baseline in the same run:
//  - the glyph field's step at 86 x 86 against a loop that only reads the same nine bytes a cell and
//    writes one (no noise, no brush);
//  - a whole loader frame (glow and logo views drawn off screen on lavapipe and read back, the overlay
//    painted with Cairo) against the same frame whose two programs only pass a colour through;
//  - the overlay's letter-spaced caption, painted code point by code point, against one drawText of the
//    whole caption with the same pill.
#include "glyph_field_baselines.h"
#include "kesp/graphics/context.h"
#include "ostrel/shell/loader_overlay.h"
#include "ostrel/shell/loader_views.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstring>

namespace
{
using namespace Ostrel;

Packager::UpdateProgress downloading()
{
    Packager::UpdateProgress p;
    p.phase = "installing";
    Packager::ComponentProgress c;
    c.status = "downloading";
    c.bytesDone = 1 << 20;
    c.bytesTotal = 4 << 20;
    p.components.push_back(c);
    return p;
}

void FieldStep(benchmark::State& state)
{
    GlyphField field;
    field.resizeForView(420, 420);
    float t = 0;
    for (auto _ : state)
    {
        // A moving pointer keeps the brush on, the most work a step does.
        const float x = std::sin(t) * 0.5f;
        field.step(t, 1.0f / 60, {x, 0.1f}, {x - 0.01f, 0.1f});
        t += 1.0f / 60;
        benchmark::DoNotOptimize(field.current());
    }
}
BENCHMARK(FieldStep)->Unit(benchmark::kMicrosecond);

// The same memory traffic as a step: nine reads of the current grid and one write per cell.
void FieldReadWriteOnly(benchmark::State& state)
{
    GlyphField field;
    field.resizeForView(420, 420);
    for (auto _ : state)
    {
        Bench::readWriteOnlyStep(field);
        benchmark::DoNotOptimize(field.current());
    }
}
BENCHMARK(FieldReadWriteOnly)->Unit(benchmark::kMicrosecond);

class PassThroughView : public kesp::GPU::GPUView
{
public:
    PassThroughView()
    {
        shader.build();
        shader.vertexBufferStorage.emplace(kesp::GPU::Device::shared(), kGlyphQuad.data(), int64_t(sizeof kGlyphQuad));
        shader.vertexCount = 6;
        shader.pipeline(sampleCount(), false, 0, 1, kesp::GPU::TargetFormat::BGRA8Unorm);
    }
    void render(kesp::GPU::Frame& frame) override
    {
        auto pass = frame.beginRenderPass({});
        kesp::GPU::ShaderProgram::draw(pass, shader);
    }
    Bench::PassThroughShader shader;
};

void paintOverlay(LoaderOverlayView& overlay, cairo_t* cr)
{
    kesp::Graphics::CairoContext context(cr);
    overlay.paint(context);
}

// One frame as the window draws it: both views updated, drawn off screen and read back, the overlay
// ticked and painted.
template <typename Glow, typename Logo> void drawFrames(benchmark::State& state)
{
    Glow glow;
    Logo logo;
    LoaderOverlayView overlay({"Ostrel", "", {}});
    for (kesp::Graphics::View* view : {static_cast<kesp::Graphics::View*>(&glow), static_cast<kesp::Graphics::View*>(&logo),
                                       static_cast<kesp::Graphics::View*>(&overlay)})
        view->setBounds({0, 0, 420, 420});
    overlay.setProgress(downloading());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 420);
    cairo_t* cr = cairo_create(surface);
    double t = 0;
    for (auto _ : state)
    {
        t += 1.0 / 60;
        glow.update({t, 1.0 / 60});
        logo.update({t, 1.0 / 60});
        glow.renderNow();
        logo.renderNow();
        overlay.tick();
        paintOverlay(overlay, cr);
        benchmark::DoNotOptimize(logo.latestPixels().data());
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void LoaderFrame(benchmark::State& state)
{
    drawFrames<LoaderGlowView, LoaderLogoView>(state);
}
BENCHMARK(LoaderFrame)->Unit(benchmark::kMillisecond);

void LoaderFramePassThrough(benchmark::State& state)
{
    drawFrames<PassThroughView, PassThroughView>(state);
}
BENCHMARK(LoaderFramePassThrough)->Unit(benchmark::kMillisecond);

void OverlayCaptionPerCodePoint(benchmark::State& state)
{
    LoaderOverlayView overlay({"Ostrel", "", {}});
    overlay.setBounds({0, 0, 420, 420});
    overlay.setProgress(downloading());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 420);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state)
        paintOverlay(overlay, cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(OverlayCaptionPerCodePoint)->Unit(benchmark::kMicrosecond);

void OverlayCaptionOneDrawText(benchmark::State& state)
{
    LoaderOverlayView overlay({"Ostrel", "", {}});
    overlay.setBounds({0, 0, 420, 420});
    overlay.setProgress(downloading());
    const std::string caption = overlay.captionText();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 420);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state)
    {
        kesp::Graphics::CairoContext context(cr);
        const float width = kesp::Graphics::getStringWidth(caption, overlay.font);
        context.setColour({0, 0, 0, 0.78f});
        context.fillRoundedRect({210 - width / 2 - 14, 290.2f - 15, width + 28, 24}, 12);
        context.setColour({1, 1, 1, 0.95f});
        context.drawText(caption, {210 - width / 2, 290.2f}, overlay.font);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(OverlayCaptionOneDrawText)->Unit(benchmark::kMicrosecond);
} // namespace
