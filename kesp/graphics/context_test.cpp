/*
 * Checks drawing without a window: each test paints into a Cairo surface in memory and reads back
 * single pixels, or compares text widths. The pixel helpers rely on rows packed at four bytes per
 * pixel with alpha last. Sample points are chosen so that a wrong radius, a leftover transform or
 * a misplaced baseline changes the expected value. The font tests need an environment where
 * fontconfig substitutes DejaVu Sans for other families.
 */
#include "kesp/graphics/context.h"
#include "kesp/graphics/image.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <functional>

namespace kesp::Graphics
{
namespace
{
// Paints into a fresh transparent surface and returns its pixels.
Image paintInto(int width, int height, const std::function<void(Context&)>& paint)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    {
        // The inner scope ends the context while cr still exists, as its destructor calls
        // cairo_restore on it.
        CairoContext context(cr);
        paint(context);
    }
    cairo_destroy(cr);
    std::string error;
    Image image = imageFromCairoSurface(surface, error);
    cairo_surface_destroy(surface);
    return image;
}

// Pixel (1, 10) of an image 40 wide has its alpha at (10 * 40 + 1) * 4 + 3 = 1607. The caller
// keeps x and y inside the image.
int alphaAt(const Image& image, int x, int y)
{
    return image.getPixels()[(size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4 + 3];
}

TEST(Drawing, RoundedRectRadiusIsClamped)
{
    struct Case
    {
        const char* name;
        float radius;
        int cornerAlpha;   // at (1, 1): inside only without rounding
        int edgeMidAlpha;  // at (1, 10): the middle of the left edge
        int topMidAlpha;   // at (20, 1): the top edge between the corners
    };
    // A 40 x 20 rectangle: a radius past 10 makes a stadium whose ends are half circles.
    const Case cases[] = {
        {"negative is a plain rectangle", -5, 255, 255, 255},
        {"zero is a plain rectangle", 0, 255, 255, 255},
        {"larger than half the shorter side is a stadium", 500, 0, 255, 255},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Image image = paintInto(40, 20, [&](Context& g) {
            g.setColour({1, 1, 1, 1});
            g.fillRoundedRect({0, 0, 40, 20}, c.radius);
        });
        EXPECT_EQ(alphaAt(image, 1, 1), c.cornerAlpha);
        // In the stadium this pixel's farthest corner from the centre (10, 10) is (1, 11), about
        // 9.06 away and so within the radius of 10: full coverage.
        EXPECT_EQ(alphaAt(image, 1, 10), c.edgeMidAlpha);
        EXPECT_EQ(alphaAt(image, 20, 1), c.topMidAlpha);
        // In a stadium, pixel (2, 1) lies wholly outside the half circle of radius 10 around (10, 10).
        EXPECT_EQ(alphaAt(image, 2, 1), c.radius > 0 ? 0 : 255);
    }
}

TEST(Drawing, StateChangesEndWithTheContext)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
    cairo_t* cr = cairo_create(surface);
    {
        CairoContext first(cr);
        first.translate(10, 10);
        first.scale(3, 3);
        first.setLineWidth(7);
        first.setColour({1, 0, 0, 1});
        first.saveState();  // left unbalanced on purpose
        first.rotate(1);
    }
    {
        CairoContext second(cr);
        // Starts with opaque white, the identity transform and Cairo's default line width.
        second.fillRect({0, 0, 2, 2});
        // Read from cr itself, since Context has no getter for it; the first context had set 7.
        EXPECT_EQ(cairo_get_line_width(cr), 2.0);
        double x = 1, y = 1;
        // Had the first context's translation and scale survived, (1, 1) would come out as (13,
        // 13).
        cairo_user_to_device(cr, &x, &y);
        EXPECT_EQ(x, 1.0);
        EXPECT_EQ(y, 1.0);
        second.restoreState();  // one more than it saved: ignored, not popping the caller's state
    }
    cairo_destroy(cr);
    std::string error;
    const Image image = imageFromCairoSurface(surface, error);
    cairo_surface_destroy(surface);
    // A leftover translation would have moved the square off this pixel, and a leftover colour
    // would have made it red.
    EXPECT_EQ(std::vector<uint8_t>(image.getPixels().begin(), image.getPixels().begin() + 4),
              (std::vector<uint8_t>{255, 255, 255, 255}));
    // Outside the 2 x 2 square, but inside the 6 x 6 one that a leftover scale of 3 would give.
    EXPECT_EQ(alphaAt(image, 3, 3), 0);
}

TEST(Drawing, PathsAndLinesReplayTheirOperations)
{
    const Image image = paintInto(10, 10, [](Context& g) {
        g.setColour({0, 0, 1, 1});
        Path triangle;
        triangle.moveTo({0, 0});
        // The outline is left open; Cairo closes it for the fill along the line x + y = 10.
        triangle.lineTo({10, 0});
        triangle.lineTo({0, 10});
        Path copy = triangle;  // copies share the recorded operations
        g.fillPath(copy);
        g.setLineWidth(2);
        g.drawLine({0, 9}, {10, 9});
    });
    EXPECT_EQ(alphaAt(image, 1, 1), 255);
    // Beyond the slanted edge, as 8 + 6 exceeds 10, and above the line, which covers rows 8 and 9.
    EXPECT_EQ(alphaAt(image, 8, 6), 0);
    // Also outside the triangle, so this ink can come only from the line.
    EXPECT_EQ(alphaAt(image, 8, 8), 255);
    // Byte 2 of the first pixel is blue, which also pins the channel order.
    EXPECT_EQ(image.getPixels()[2], 255);
}

TEST(Drawing, EveryFamilyFallsBackToThePinnedFont)
{
    const float dejaVu = getStringWidth("Mw", Font::makeNative(Font("DejaVu Sans", 20)));
    // Without this, three fonts that all measure 0 would pass as equal.
    ASSERT_GT(dejaVu, 0);
    EXPECT_FLOAT_EQ(getStringWidth("Mw", Font::makeNative(Font("No Such Family", 20))), dejaVu);
    EXPECT_FLOAT_EQ(getStringWidth("Mw", Font::makeNative(Font("Helvetica", 20))), dejaVu);
}

TEST(Drawing, TextIsMeasuredAndDrawnOnlyWithANativeFont)
{
    const Font description("DejaVu Sans", 20);
    EXPECT_FALSE(description.hasNative());
    EXPECT_EQ(getStringWidth("Loading", description), 0);
    const Font font = Font::makeNative(description);
    ASSERT_TRUE(font.hasNative());
    EXPECT_EQ(getStringWidth("", font), 0);
    const float one = getStringWidth("M", font);
    EXPECT_GT(one, 5);
    EXPECT_LT(one, 30);
    // Unrounded advances add up, so four letters measure four times one.
    EXPECT_NEAR(getStringWidth("MMMM", font), 4 * one, 1);
    // withName drops the native part, so the font has to go through makeNative again before it can
    // be measured.
    EXPECT_NEAR(getStringWidth("M", Font::makeNative(font.withName("DejaVu Sans").withName("DejaVu Sans"))),
                one, 0.01);
    EXPECT_NEAR(getStringWidth("M", Font::makeNative(Font("DejaVu Sans", 40))), 2 * one, 0.5);

    // Gives the first and last rows with any ink, or -1 for both on an empty image.
    auto inkRows = [](const Image& image) {
        int top = -1, bottom = -1;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (alphaAt(image, x, y) > 0)
                {
                    top = top < 0 ? y : top;
                    bottom = y;
                }
        return std::pair{top, bottom};
    };
    const Image drawn = paintInto(60, 40, [&](Context& g) { g.drawText("HH", {5, 30}, font); });
    const auto [top, bottom] = inkRows(drawn);
    // Capital letters sit on the baseline and rise above it.
    EXPECT_GE(bottom, 28);
    // The baseline is at y = 30, so the last full row above it is 29; a row either side allows for
    // antialiasing.
    EXPECT_LE(bottom, 30);
    EXPECT_LT(top, 20);
    EXPECT_GT(top, 5);
    const Image nothing = paintInto(60, 40, [&](Context& g) { g.drawText("HH", {5, 30}, description); });
    EXPECT_EQ(inkRows(nothing).first, -1);
}
} // namespace
} // namespace kesp::Graphics
