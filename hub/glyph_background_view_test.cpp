// The glyph background headless on lavapipe: the field's size for a view, the atlas and its stand-in,
// pointer samples, and what a frame draws.
#include "hub/glyph_background_view.h"

#include "kesp/gpu/gpu_testing.h"
#include "kesp/resources/resources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::hub
{
namespace
{
class GlyphBackground : public kesp::GPU::Testing::GpuTest
{
  protected:
    GlyphBackgroundView view;
};

TEST_F(GlyphBackground, TheFieldIs86RowsHeldToTheViewsAspect)
{
    struct Case
    {
        kesp::Geometry::Rectangle bounds;
        int32_t cols, rows;
    };
    const Case cases[] = {
        {{0, 0, 1720, 860}, 172, 86},
        {{0, 0, 10, 1000}, 1, 86},
        // Sizes that are not positive leave the field as it was.
        {{0, 0, 500, 0}, 1, 86},
        {{0, 0, 0, 500}, 1, 86},
        {{0, 0, 1088, 688}, 136, 86},
    };
    EXPECT_EQ(view.field.cols, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bounds.width << " x " << c.bounds.height);
        view.setBounds(c.bounds);
        EXPECT_EQ(view.field.cols, c.cols);
        EXPECT_EQ(view.field.rows, c.rows);
        EXPECT_EQ(view.field.cells[0].size(), size_t(c.cols * c.rows));
    }
}

TEST_F(GlyphBackground, TheAtlasIsTheLoadersImageOrOneEmptyPixel)
{
    EXPECT_EQ(view.glyphAtlas.width(), 768);
    EXPECT_EQ(view.glyphAtlas.height(), 768);
    const std::string garbage = "\x89PNG not really";
    for (const auto& bytes : {Zu::Span<>(), Zu::Span<>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())})
    {
        const auto texture = Ostrel::glyphAtlasTexture(bytes);
        EXPECT_EQ(texture.width(), 1);
        EXPECT_EQ(texture.height(), 1);
    }
}

TEST_F(GlyphBackground, PointerSamplesOnlyCountOnceInsideAndAfterTheFirst)
{
    using P = kesp::Geometry::Point<float>;
    using F = Ostrel::FieldPoint;
    view.setBounds({0, 0, 200, 100});
    view.update(1.0, 0.016, P{50, 25});
    EXPECT_EQ(view.stroke.pointer, (F{-0.5f, 0.5f}));
    EXPECT_FALSE(view.stroke.moved) << "the first sample only records the position";
    view.update(1.1, 0.016, P{250, 25});
    EXPECT_FALSE(view.stroke.moved) << "outside the view nothing changes";
    EXPECT_EQ(view.stroke.pointer, (F{-0.5f, 0.5f}));
    view.update(1.2, 0.016, P{100, 75});
    EXPECT_TRUE(view.stroke.moved);
    EXPECT_EQ(view.stroke.previous, (F{0, -0.5f}));
    EXPECT_FLOAT_EQ(view.elapsed, 0.2f);
}

// The field draws over opaque black even without an atlas: every glyph is then "on".
TEST_F(GlyphBackground, AFrameIsOpaqueAndTheFieldShowsWithoutAnAtlas)
{
    view.glyphAtlas = Ostrel::glyphAtlasTexture({});
    view.shader.glyphTexture.texture = &view.glyphAtlas;
    view.setBounds({0, 0, 64, 48});
    view.update(0, 0.016, std::nullopt);
    const auto image = view.snapshot(1);
    ASSERT_EQ(image.getWidth(), 64);
    const auto& pixels = image.getPixels();
    int lit = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
    {
        EXPECT_EQ(pixels[i + 3], 255);
        lit += pixels[i + 1] > pixels[i];
    }
    EXPECT_GT(lit, 64 * 48 / 2);
}

} // namespace
} // namespace ostrel::hub
