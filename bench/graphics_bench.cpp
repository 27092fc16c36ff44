// Decoding into an Image against bare gdk-pixbuf, and rendering a loader-like view tree into an Image
// against the same drawing made straight in Cairo, in the same run.
#include "kesp/graphics/context.h"
#include "kesp/graphics/image.h"
#include "kesp/graphics/view.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace kesp::Graphics;

// A 512 x 512 picture with gradients and alpha, encoded by gdk-pixbuf itself.
std::vector<uint8_t> encoded(const char* type)
{
    // TRUE asks for an alpha channel: with 8 bits per sample a pixel takes 4 bytes, which the x *
    // 4 below relies on.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 512, 512);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Rows may be padded, so a row is found by the stride rather than by 512 * 4.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
        {
            guchar* p = pixels + y * stride + x * 4;
            // Each channel stays within a byte: 511 / 2 = 255 here, and for blue (511 * 511) >> 10
            // = 255.
            p[0] = guchar(x / 2);
            p[1] = guchar(y / 2);
            p[2] = guchar((x * y) >> 10);
            // Runs from 1 to 255 and never wraps; a wave is about 126 pixels long, so roughly four
            // cross each row.
            p[3] = guchar(128 + 127 * std::sin(x * 0.05));
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    // JPEG has no alpha channel, so only the PNG bytes carry the transparency. The buffer is
    // allocated by the library, hence the copy and the g_free.
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// The first call encodes both pictures, whichever is asked for. The decoding benchmarks call it
// before their loops, which keeps the encoding out of the times, and the references stay valid for
// the whole run.
const std::vector<uint8_t>& file(bool png)
{
    static const auto pngBytes = encoded("png");
    static const auto jpegBytes = encoded("jpeg");
    return png ? pngBytes : jpegBytes;
}

void DecodeIntoImage(benchmark::State& state)
{
    // Argument 0 picks the PNG and 1 the JPEG, matching the reported names jpeg:0 and jpeg:1.
    const auto& bytes = file(state.range(0) == 0);
    for (auto _ : state)
    {
        std::string error;
        benchmark::DoNotOptimize(Image::decode(bytes.data(), int(bytes.size()), &error));
    }
}
BENCHMARK(DecodeIntoImage)->Arg(0)->Arg(1)->ArgNames({"jpeg"});

void DecodeWithGdkPixbuf(benchmark::State& state)
{
    const auto& bytes = file(state.range(0) == 0);
    for (auto _ : state)
    {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
        // Closing tells the loader that no more bytes follow and completes the decoding, so it
        // comes before the pixbuf is fetched. The loader owns that pixbuf, and the unref below
        // releases both.
        gdk_pixbuf_loader_close(loader, nullptr);
        benchmark::DoNotOptimize(gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);
    }
}
BENCHMARK(DecodeWithGdkPixbuf)->Arg(0)->Arg(1)->ArgNames({"jpeg"});

// The loader window: a dark panel, a progress bar and two rounded buttons with captions.
void paintPanel(Context& g, float width, float height)
{
    // The paint functions draw from (0, 0) and take only a size. Placing them is the caller's
    // part: the view tree does it with bounds, the Cairo case with translate, so both run the same
    // drawing code.
    g.setColour({0.08f, 0.08f, 0.1f, 1});
    g.fillRoundedRect({0, 0, width, height}, 12);
}

void paintButton(Context& g, const Font& font, const std::string& caption, float width, float height)
{
    g.setColour({0.25f, 0.3f, 0.9f, 1});
    // A radius of half the height rounds the ends into half circles: 18 for a button 36 high.
    g.fillRoundedRect({0, 0, width, height}, height / 2);
    g.setColour({1, 1, 1, 1});
    // The space the caption leaves is split equally left and right; its y lies at 70% of the
    // height, 25.2 for a button 36 high.
    g.drawText(caption, {(width - getStringWidth(caption, font)) / 2, height * 0.7f}, font);
}

void paintProgress(Context& g, float width, float height)
{
    g.setColour({0.2f, 0.2f, 0.25f, 1});
    g.fillRoundedRect({0, 0, width, height}, height / 2);
    g.setColour({0.3f, 0.8f, 0.5f, 1});
    // Progress is fixed at 60%, so a bar 340 wide is filled up to 204.
    g.fillRoundedRect({0, 0, width * 0.6f, height}, height / 2);
}

// Made on first use and then kept, so both rendering cases draw and measure captions with the same
// font object.
const Font& captionFont()
{
    static const Font font = Font::makeNative(Font("DejaVu Sans", 13));
    return font;
}

struct Panel : View
{
    void paint(Context& g) override { paintPanel(g, getBounds().width, getBounds().height); }
};
struct Progress : View
{
    void paint(Context& g) override { paintProgress(g, getBounds().width, getBounds().height); }
};
struct Button : View
{
    explicit Button(std::string caption) : caption(std::move(caption)) {}
    void paint(Context& g) override
    {
        paintButton(g, captionFont(), caption, getBounds().width, getBounds().height);
    }
    std::string caption;
};

// The tree is put together once before the loop; an iteration covers only rendering it. Sizes and
// positions here must match those in RenderStraightInCairo, or the two cases no longer draw the
// same picture.
void RenderViewTree(benchmark::State& state)
{
    Panel panel;
    panel.setBounds({0, 0, 420, 260});
    Progress progress;
    progress.setBounds({40, 120, 340, 10});
    Button retry("Retry"), quit("Quit");
    retry.setBounds({60, 180, 130, 36});
    quit.setBounds({230, 180, 130, 36});
    panel.addChildView(progress);
    panel.addChildView(retry);
    panel.addChildView(quit);
    for (auto _ : state)
        benchmark::DoNotOptimize(panel.renderToImage(2));
}
BENCHMARK(RenderViewTree);

void RenderStraightInCairo(benchmark::State& state)
{
    struct Placed
    {
        float x, y, width, height;
    };
    for (auto _ : state)
    {
        // The 420 x 260 panel at scale 2, the scale the view tree is rendered at.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 840, 520);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, 2, 2);
        {
            // The inner scope ends g before the cairo_t it draws through is destroyed.
            CairoContext g(cr);
            paintPanel(g, 420, 260);
            // Translations add up: (40, 120) for the bar, then (60, 180) for Retry and (230, 180)
            // for Quit, the same origins as the bounds in RenderViewTree.
            g.translate(40, 120);
            paintProgress(g, 340, 10);
            g.translate(20, 60);
            paintButton(g, captionFont(), "Retry", 130, 36);
            g.translate(170, 0);
            paintButton(g, captionFont(), "Quit", 130, 36);
        }
        cairo_destroy(cr);
        // Cairo requires a flush before the surface's memory is read directly. The copy below can
        // take 840 * 520 * 4 bytes in one piece because an ARGB32 row is exactly four bytes per
        // pixel, without padding.
        cairo_surface_flush(surface);
        // The caller's pixels: Cairo's own premultiplied buffer copied out once.
        std::vector<uint8_t> copy(cairo_image_surface_get_data(surface),
                                  cairo_image_surface_get_data(surface) + 840 * 520 * 4);
        benchmark::DoNotOptimize(copy.data());
        cairo_surface_destroy(surface);
    }
}
BENCHMARK(RenderStraightInCairo);
} // namespace
