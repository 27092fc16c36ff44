// Whole drawings compared with reviewed PNGs in testing/golden. KESP_UPDATE_GOLDENS=1 rewrites them from
// the current output (look at every changed file before committing it); a mismatch leaves the drawing
// beside the test for comparison.
#include "kesp/graphics/context.h"
#include "kesp/graphics/image.h"
#include "kesp/graphics/view.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace kesp::Graphics
{
namespace
{
const std::string goldenFolder = KESP_SOURCE_DIR "/kesp/graphics/testing/golden/";

void writePng(const Image& image, const std::string& path)
{
    cairo_surface_t* surface = cairoSurfaceFromImage(image);
    ASSERT_TRUE(surface);
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(surface);
}

// Antialiased edges and glyphs may move by a shade between Cairo and FreeType builds, so a pixel counts as
// different only past a few levels (compared premultiplied, where a faint pixel's colour hardly matters),
// and a few such pixels are allowed; a misplaced, unclipped or miscoloured shape changes far more.
void expectMatchesGolden(const Image& actual, const std::string& name)
{
    ASSERT_TRUE(actual.isValid()) << name;
    const std::string golden = goldenFolder + name + ".png";
    if (const char* update = std::getenv("KESP_UPDATE_GOLDENS"); update && std::string(update) == "1")
    {
        writePng(actual, golden);
        return;
    }
    std::ifstream file(golden, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string error;
    const Image expected = Image::decode(bytes.data(), int(bytes.size()), &error);
    ASSERT_TRUE(expected.isValid()) << golden << ": " << error;
    ASSERT_EQ(actual.getWidth(), expected.getWidth()) << name;
    ASSERT_EQ(actual.getHeight(), expected.getHeight()) << name;
    const auto& a = actual.getPixels();
    const auto& e = expected.getPixels();
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); i += 4)
    {
        bool differs = std::abs(int(a[i + 3]) - int(e[i + 3])) > 8;
        for (size_t c = 0; c < 3 && !differs; ++c)
            differs = std::abs(int(a[i + c]) * a[i + 3] / 255 - int(e[i + c]) * e[i + 3] / 255) > 8;
        differing += differs ? 1 : 0;
    }
    const size_t pixels = a.size() / 4;
    if (differing * 100 > pixels)
    {
        const std::string kept = name + ".actual.png";
        writePng(actual, kept);
        ADD_FAILURE() << name << ": " << differing << " of " << pixels << " pixels differ from " << golden
                      << "; the drawing is in " << kept;
    }
}

struct Painted : View
{
    std::function<void(Context&)> painter;
    void paint(Context& g) override { painter(g); }
};

TEST(Rendering, ViewTreeIsClippedToEachChildAndScaled)
{
    // A dark card with a rounded panel; the middle child paints far past its bounds and is clipped to
    // them; its own child is placed in its coordinates and turned.
    Painted root, middle, inner;
    root.painter = [&](Context& g) {
        g.setColour({0.1f, 0.12f, 0.16f, 1});
        g.fillRect(root.getLocalBounds());
        g.setColour({0.3f, 0.5f, 0.9f, 1});
        g.fillRoundedRect({4, 4, 40, 24}, 6);
    };
    middle.painter = [](Context& g) {
        g.setColour({0.9f, 0.2f, 0.2f, 0.75f});
        g.fillRect({-50, -50, 200, 200});
    };
    inner.painter = [](Context& g) {
        g.translate(4, 4);
        g.rotate(float(M_PI / 4));
        g.setColour({1, 1, 0.3f, 1});
        g.fillRect({-3, -3, 6, 6});
    };
    root.setBounds({0, 0, 48, 32});
    middle.setBounds({20, 10, 22, 16});
    inner.setBounds({12, 4, 8, 8});
    root.addChildView(middle);
    middle.addChildView(inner);
    expectMatchesGolden(root.renderToImage(1), "tree_scale1");
    expectMatchesGolden(root.renderToImage(2), "tree_scale2");
}

TEST(Rendering, StrokesPathsAndTranslucentFills)
{
    Painted view;
    view.setBounds({0, 0, 40, 40});
    view.painter = [](Context& g) {
        g.setColour({0.2f, 0.4f, 1, 1});
        g.setLineWidth(3);
        g.strokeRect({4, 4, 32, 32});
        Path triangle;
        triangle.moveTo({8, 30});
        triangle.lineTo({20, 8});
        triangle.lineTo({32, 30});
        g.setColour({0, 0.8f, 0.3f, 0.5f});
        g.fillPath(triangle);
        g.setColour({1, 1, 1, 1});
        g.setLineWidth(1);
        g.strokePath(triangle);
        g.setColour({1, 0.5f, 0, 1});
        g.setLineWidth(2);
        g.drawLine({0, 39}, {39, 0});
        Path pill;
        pill.addRoundedRect({12, 32, 16, 6}, 3);
        g.fillPath(pill);
    };
    expectMatchesGolden(view.renderToImage(1), "strokes_and_paths");
}

TEST(Rendering, TextSitsOnItsBaselineInTheCurrentColour)
{
    Painted view;
    view.setBounds({0, 0, 72, 24});
    const Font font = Font::makeNative(Font("DejaVu Sans", 14));
    view.painter = [&](Context& g) {
        g.setColour({0, 0, 0, 1});
        g.fillRect({0, 0, 72, 24});
        g.setColour({1, 0.6f, 0.1f, 1});
        g.drawText("Kesp 42", {4, 18}, font);
    };
    expectMatchesGolden(view.renderToImage(1), "text");
}
} // namespace
} // namespace kesp::Graphics
