// Playing draw lists into one pass: painter's order between text and composited layers, scissors only
// where a clip cuts a draw, and what a clip state does to the draws after it.
#include "kesp/ui/draw_list_playback.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/layer_renderer.h"
#include "kesp/ui/mask_atlas.h"

#include <gtest/gtest.h>

#include <memory>

namespace kesp::UI
{
namespace
{
constexpr int32_t side = 64;
using Rgb = std::array<int, 3>;

// What one pass of a host holds over a 64 x 64 point target at scale 1.
class PlaybackTest : public GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        atlas.reset(64);
        GPU::TextureDescriptor d;
        d.width = d.height = side;
        d.format = GPU::PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        target = GPU::Texture(device, d, nullptr);
        const std::array<float, 2> size{float(side), float(side)};
        layers.emplace(1, 0, size);
        text.emplace("DejaVu Sans", 20);
        text->viewportSize = size;
        text->beginFrame();
    }

    // Plays in one pass over a black target; then reads the target back (straight RGBA).
    template <typename Fn> std::vector<uint8_t> draw(Fn&& play)
    {
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor clear;
            clear.clearColour = {0, 0, 0, 1};
            auto pass = frame.beginDrawablePass(clear);
            DrawListPlayback playback(&*layers, &*atlas.texture, &*text, 1.0f, &pass,
                                      {0, 0, float(side), float(side)});
            play(playback, pass);
            playback.finish();
            lastBreaks = playback.batchBreaks;
            lastStateChanges = playback.stateChanges;
        }
        const auto bgra = target.readPixels();
        std::vector<uint8_t> rgba(bgra.size());
        GPU::unpremultiplyBgra(bgra.data(), rgba.data(), bgra.size() / 4);
        return rgba;
    }

    static Rgb at(const std::vector<uint8_t>& rgba, int x, int y)
    {
        const size_t i = (size_t(y) * side + size_t(x)) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }

    // A valid layer of the given size whose texture holds one opaque colour.
    std::unique_ptr<Layer> solidLayer(std::array<float, 2> size, std::array<float, 4> colour)
    {
        auto layer = std::make_unique<Layer>();
        layer->size = size;
        EXPECT_TRUE(layer->prepareTexture(1));
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{*layer->texture, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor clear;
            clear.clearColour = colour;
            auto pass = frame.beginDrawablePass(clear);
        }
        layer->valid = true;
        layer->dirty = false;
        return layer;
    }

    static void addLayer(DrawList& list, Layer& layer, std::array<float, 4> destination)
    {
        list.layers.push_back({&layer, destination});
        list.commands.push_back({DrawKind::layer, int32_t(list.layers.size()) - 1, 1});
    }

    MaskAtlas atlas;
    GradientRamps ramps;
    GPU::Texture target;
    std::optional<LayerRenderer> layers;
    std::optional<Text::GlyphRenderer> text;
    int32_t lastBreaks = 0;
    int32_t lastStateChanges = 0;
};

TEST_F(PlaybackTest, TextQueuedBeforeALayerIsDrawnBelowItAndTextAfterItAbove)
{
    const auto red = solidLayer({64, 64}, {1, 0, 0, 1});
    struct Case
    {
        const char* name;
        bool textFirst;
        Rgb expected; // inside a glyph stroke
    };
    const Case cases[] = {{"text, then the layer over it", true, {255, 0, 0}},
                          {"the layer, then text on it", false, {255, 255, 255}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DrawList list;
        Graphics g(list, &ramps, &*text, {0, 0, float(side), float(side)});
        g.setFont({"DejaVu Sans", 40});
        if (!c.textFirst)
            addLayer(list, *red, {0, 0, 64, 64});
        g.setFillColour({1, 1, 1, 1});
        g.drawText("I", 1, {20, 50});
        if (c.textFirst)
            addLayer(list, *red, {0, 0, 64, 64});
        const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {0, 0}); });
        // The stroke of "I" at 40 points runs down from about y 21 to 50, a few points right of the pen.
        ASSERT_FALSE(list.glyphs.empty());
        const int x = int(list.glyphs[0].quadX + list.glyphs[0].quadWidth / 2);
        EXPECT_EQ(at(pixels, x, 40), c.expected);
    }
}

TEST_F(PlaybackTest, DrawsInsideNestedClipsSetNoScissor)
{
    const auto red = solidLayer({20, 20}, {1, 0, 0, 1});
    DrawList outer, inner;
    addLayer(outer, *red, {10, 10, 20, 20});
    addLayer(inner, *red, {10, 10, 20, 20});
    std::array<int32_t, 4> scissor{};
    draw([&](DrawListPlayback& p, GPU::RenderPass& pass) {
        p.play(outer, {0, 0, 100, 100}, {0, 0});
        p.play(inner, {0, 0, 50, 50}, {0, 0});
        scissor = pass.scissor();
    });
    EXPECT_EQ(lastStateChanges, 0);
    EXPECT_EQ(scissor, (std::array<int32_t, 4>{0, 0, side, side}));
}

TEST_F(PlaybackTest, AClipCutsDrawsAndAClipEqualToTheTargetClearsTheScissor)
{
    const auto red = solidLayer({64, 64}, {1, 0, 0, 1});
    const auto blue = solidLayer({64, 32}, {0, 0, 1, 1});
    DrawList list;
    list.commands.push_back({DrawKind::clipState, 0, 1});
    list.clipStates.push_back({{0, 0, 20, 64}, {}});
    addLayer(list, *red, {0, 0, 64, 64});
    DrawList whole;
    addLayer(whole, *blue, {0, 0, 64, 32});
    std::array<int32_t, 4> cut{}, cleared{};
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass& pass) {
        p.play(list, {0, 0, 64, 64}, {0, 0});
        cut = pass.scissor();
        p.play(whole, {0, 0, 64, 64}, {0, 0});
        cleared = pass.scissor();
    });
    EXPECT_EQ(cut, (std::array<int32_t, 4>{0, 0, 20, 64}));
    EXPECT_EQ(cleared, (std::array<int32_t, 4>{0, 0, side, side}));
    EXPECT_EQ(at(pixels, 10, 50), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(pixels, 30, 50), (Rgb{0, 0, 0})); // cut away
    EXPECT_EQ(at(pixels, 30, 10), (Rgb{0, 0, 255}));
}

TEST_F(PlaybackTest, AClipStateIsMovedByTheOriginAndLimitedByTheOuterClip)
{
    const auto red = solidLayer({64, 64}, {1, 0, 0, 1});
    struct Case
    {
        const char* name;
        std::array<float, 4> recorded;
        std::array<float, 4> outer;
        std::array<int32_t, 4> scissor;
    };
    const Case cases[] = {
        {"moved by the origin (4, 6)", {0, 0, 20, 20}, {0, 0, 64, 64}, {4, 6, 20, 20}},
        {"cut by the outer clip", {0, 0, 40, 40}, {0, 0, 30, 64}, {4, 6, 26, 40}},
        {"wholly outside: empty", {50, 0, 10, 10}, {0, 0, 30, 64}, {54, 6, 0, 10}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DrawList list;
        list.commands.push_back({DrawKind::clipState, 0, 1});
        list.clipStates.push_back({c.recorded, {}});
        addLayer(list, *red, {-4, -6, 64, 64});
        std::array<int32_t, 4> scissor{};
        draw([&](DrawListPlayback& p, GPU::RenderPass& pass) {
            p.play(list, c.outer, {4, 6});
            scissor = pass.scissor();
        });
        EXPECT_EQ(scissor, c.scissor);
    }
}

TEST_F(PlaybackTest, AnInvalidOrTransparentLayerDrawsNothingAndChangesNoState)
{
    auto layer = solidLayer({20, 20}, {1, 0, 0, 1});
    struct Case
    {
        const char* name;
        bool valid;
        float opacity;
    };
    const Case cases[] = {{"not valid", false, 1}, {"opacity 0", true, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        layer->valid = c.valid;
        layer->opacity = c.opacity;
        DrawList list;
        list.commands.push_back({DrawKind::clipState, 0, 1});
        list.clipStates.push_back({{0, 0, 30, 30}, {}});
        addLayer(list, *layer, {0, 0, 20, 20});
        const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {0, 0}); });
        EXPECT_EQ(at(pixels, 10, 10), (Rgb{0, 0, 0}));
        EXPECT_EQ(lastBreaks, 0);
    }
}

TEST_F(PlaybackTest, AClipStateWithAZeroSizeMaskTurnsTheMaskOff)
{
    // The mask covers the left half of the target with the atlas's full-coverage corner: a layer under it
    // shows there only; after a state whose mask has no width the whole layer shows again.
    const auto red = solidLayer({64, 64}, {1, 0, 0, 1});
    const auto corner = atlas.emptyRegionUV();
    DrawList masked;
    masked.clipStates.push_back({{0, 0, 64, 64}, {{0, 0, 32, 64}, corner}});
    masked.commands.push_back({DrawKind::clipState, 0, 1});
    addLayer(masked, *red, {0, 0, 64, 64});
    DrawList unmasked;
    unmasked.clipStates.push_back({{0, 0, 64, 64}, {{0, 0, 0, 64}, corner}});
    unmasked.commands.push_back({DrawKind::clipState, 0, 1});
    addLayer(unmasked, *red, {0, 0, 64, 64});
    struct Case
    {
        const char* name;
        const DrawList* list;
        Rgb right;
    };
    const Case cases[] = {{"masked", &masked, {0, 0, 0}}, {"zero-size mask", &unmasked, {255, 0, 0}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClipMask applied;
        const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) {
            p.play(*c.list, {0, 0, 64, 64}, {0, 0});
            applied = p.applied.mask;
        });
        EXPECT_EQ(at(pixels, 10, 10), (Rgb{255, 0, 0}));
        EXPECT_EQ(at(pixels, 50, 10), c.right);
        if (c.list == &unmasked)
        {
            EXPECT_EQ(applied, ClipMask{});
        }
    }
}
} // namespace
} // namespace kesp::UI
