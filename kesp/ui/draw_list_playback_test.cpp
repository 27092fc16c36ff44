// Playing draw lists into the real batches of one pass: painter's order with as few batch breaks as the
// order allows, scissors only where a clip cuts a draw, and per-batch clip masks.
#include "kesp/ui/draw_list_playback.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/image_batch.h"
#include "kesp/ui/image_texture_cache.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/layer_renderer.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/mesh_batch.h"
#include "kesp/ui/shape_batch.h"

#include <gtest/gtest.h>

#include <memory>

namespace kesp::UI
{
namespace
{
// Points and pixels coincide because passes run at scale 1, so this is also the row stride at()
// uses to find a pixel.
constexpr int32_t side = 64;
using Rgb = std::array<int, 3>;

// What one pass of a host holds over a 64 x 64 point target at scale 1.
class PlaybackTest : public GPU::Testing::GpuTest
{
  protected:
    // The base SetUp runs first because the target below is made on its device. Test bodies can
    // then rely on a fresh atlas, target, batches and an opened text frame.
    void SetUp() override
    {
        GpuTest::SetUp();
        // The three batches below keep to the address of the atlas's texture, so the atlas is
        // reset before they are built.
        atlas.reset(64);
        GPU::TextureDescriptor d;
        d.width = d.height = side;
        d.format = GPU::PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        target = GPU::Texture(device, d, nullptr);
        const std::array<float, 2> size{float(side), float(side)};
        shapes.emplace(&*atlas.texture, &ramps, 1, 0, size, 1.0f);
        meshes.emplace(&*atlas.texture, &ramps, 1, 0, size);
        images.emplace(&*atlas.texture, 1, 0, size);
        layers.emplace(1, 0, size);
        text.emplace("DejaVu Sans", 20);
        text->viewportSize = size;
        text->beginFrame();
    }

    // Plays in one pass over a black target; then reads the target back (straight RGBA).
    template <typename Fn> std::vector<uint8_t> draw(Fn&& play)
    {
        {
            // The pass and then the frame are destroyed at the closing brace of this inner scope,
            // before readPixels() below looks at the target.
            GPU::Frame frame(device, GPU::OffscreenTarget{target, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor clear;
            // Opaque black is the background, so a pixel that no draw reached reads back as {0, 0,
            // 0}.
            clear.clearColour = {0, 0, 0, 1};
            auto pass = frame.beginDrawablePass(clear);
            for (auto* batch : std::initializer_list<GPU::RenderPass::Participant*>{&*shapes, &*meshes, &*images})
                pass.addParticipant(*batch);
            // The batches live as long as the fixture while the pass is local to this call, so
            // each call points them at its own pass before anything is played.
            shapes->pass = meshes->pass = images->pass = &pass;
            DrawListPlayback playback(&*shapes, &*meshes, &*images, &*layers, &*text, 1.0f, &pass,
                                      {0, 0, float(side), float(side)});
            // The callback runs before finish(), so a test can read the instances still pending
            // and the scissor as its last play() left them.
            play(playback, pass);
            playback.finish();
            // The playback ends with this scope, so its counters are copied out, after finish(),
            // for the test body to check.
            lastBreaks = playback.batchBreaks;
            lastStateChanges = playback.stateChanges;
        }
        // The target holds premultiplied BGRA. The last argument counts pixels, not bytes: 64 x 64
        // x 4 = 16384 bytes make 4096 pixels.
        const auto bgra = target.readPixels();
        std::vector<uint8_t> rgba(bgra.size());
        GPU::unpremultiplyBgra(bgra.data(), rgba.data(), bgra.size() / 4);
        return rgba;
    }

    // Reads one pixel of draw()'s result and drops its alpha. Coordinates are not range-checked,
    // so x and y must lie in 0..63.
    static Rgb at(const std::vector<uint8_t>& rgba, int x, int y)
    {
        // Rows are tightly packed from the top: pixel (20, 20) starts at byte (20 * 64 + 20) * 4 =
        // 5200.
        const size_t i = (size_t(y) * side + size_t(x)) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }

    // A valid layer of the given size whose texture holds one opaque colour.
    std::unique_ptr<Layer> solidLayer(std::array<float, 2> size, std::array<float, 4> colour)
    {
        auto layer = std::make_unique<Layer>();
        layer->size = size;
        // The texture must exist before it is dereferenced as a frame target. EXPECT is used
        // because a gtest ASSERT needs a function returning void.
        EXPECT_TRUE(layer->prepareTexture(1));
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{*layer->texture, {}, {}}, 1.0f);
            GPU::RenderPassDescriptor clear;
            clear.clearColour = colour;
            // Nothing is drawn in this pass; its clear alone fills the texture with the colour.
            auto pass = frame.beginDrawablePass(clear);
        }
        // Set by hand because no host paints this layer; playback leaves out a layer that is not
        // valid.
        layer->valid = true;
        layer->dirty = false;
        return layer;
    }

    // A filled rectangle as the recorder stores analytic shapes.
    static void rectangle(DrawList& list, std::array<float, 4> rect, std::array<float, 4> colour)
    {
        ShapeRecord r;
        r.kind = ShapeKind::roundedRect;
        r.rect = rect;
        r.colour = colour;
        // Pushed before the command is written, so the record's index is size - 1. Adjacent
        // rectangles extend one command: two in a row give {shapes, 0, 2}, but with an image
        // between them the second gets its own {shapes, 1, 1}.
        list.shapes.push_back(r);
        if (!list.commands.empty() && list.commands.back().kind == DrawKind::shapes)
            ++list.commands.back().count;
        else
            list.commands.push_back({DrawKind::shapes, int32_t(list.shapes.size()) - 1, 1});
    }

    std::shared_ptr<ImageTexture> greenImage()
    {
        kesp::Graphics::Image image;
        uint8_t* p = image.allocate(4, 4);
        for (int i = 0; i < 16; ++i)
        {
            // Byte 1 is green in both RGBA and BGRA order and byte 3 is alpha, so the test image
            // does not depend on which of the two is meant.
            p[i * 4 + 1] = 255;
            p[i * 4 + 3] = 255;
        }
        return imageCache.acquire(image);
    }

    // A rectangle as a mesh draw of two hard-edged triangles, recorded at `offset`.
    static void meshRectangle(DrawList& list, std::array<float, 4> r, std::array<float, 4> colour,
                              std::array<float, 2> offset = {})
    {
        MeshDraw mesh;
        const float x0 = r[0], y0 = r[1], x1 = r[0] + r[2], y1 = r[1] + r[3];
        // Both triangles share the diagonal from (x0, y0) to (x1, y1), so together they cover the
        // rectangle without a gap.
        mesh.vertices = {{x0, y0, 1}, {x1, y0, 1}, {x1, y1, 1}, {x0, y0, 1}, {x1, y1, 1}, {x0, y1, 1}};
        mesh.offset = offset;
        // The vertices stay where they were given while the destination includes the offset. For
        // {10, 0, 30, 40} at offset (10, 0) the vertices span x 10..40 and the destination is {20,
        // 0, 30, 40}.
        mesh.destination = {r[0] + offset[0], r[1] + offset[1], r[2], r[3]};
        mesh.colour = colour;
        list.meshes.push_back(std::move(mesh));
        list.commands.push_back({DrawKind::mesh, int32_t(list.meshes.size()) - 1, 1});
    }

    // Records the layer's address, not a copy, so the layer must outlive the playing of the list.
    // Each call adds a command of its own, unlike rectangle().
    static void addLayer(DrawList& list, Layer& layer, std::array<float, 4> destination)
    {
        list.layers.push_back({&layer, destination});
        list.commands.push_back({DrawKind::layer, int32_t(list.layers.size()) - 1, 1});
    }

    // The atlas and ramps are declared ahead of the batches that are given pointers into them, so
    // they are also destroyed after them.
    MaskAtlas atlas;
    GradientRamps ramps;
    ImageTextureCache imageCache;
    GPU::Texture target;
    std::optional<ShapeBatch> shapes;
    std::optional<MeshBatch> meshes;
    std::optional<ImageBatch> images;
    std::optional<LayerRenderer> layers;
    std::optional<Text::GlyphRenderer> text;
    // Both counters describe the latest draw() only and are overwritten by the next.
    int32_t lastBreaks = 0;
    int32_t lastStateChanges = 0;
};

TEST_F(PlaybackTest, DrawsOfDifferentKindsKeepTheirOrder)
{
    // Red below, the green image across its middle, blue above at the right.
    DrawList list;
    rectangle(list, {0, 0, 40, 40}, {1, 0, 0, 1});
    // Records into the same list as rectangle(), so the image's command falls between those of the
    // two shapes.
    Graphics g(list, &ramps, &*text, {0, 0, float(side), float(side)});
    g.drawImage(greenImage(), {0, 0, 4, 4}, {10, 10, 40, 20}, {}, {}, 1);
    rectangle(list, {30, 0, 30, 40}, {0, 0, 1, 1});
    const int32_t drawsBefore = images->drawCount;
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {0, 0}); });
    // The image forces out the red shape and the blue shape forces out the image. The blue shape
    // itself is left to finish(), which adds no break.
    EXPECT_EQ(lastBreaks, 2);
    EXPECT_EQ(images->drawCount - drawsBefore, 1);
    EXPECT_EQ(at(pixels, 5, 5), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(pixels, 20, 20), (Rgb{0, 255, 0}));
    // x 35, y 20 lies in all three rectangles, so it shows whichever was drawn last.
    EXPECT_EQ(at(pixels, 35, 20), (Rgb{0, 0, 255}));
}

TEST_F(PlaybackTest, MeshesKeepTheirPlaceBetweenShapesAndMoveWithTheOrigin)
{
    // Played at origin (4, 2): red shape below, the green mesh (recorded at offset (10, 0)) over its right
    // part, a blue shape over the mesh's lower half.
    DrawList list;
    rectangle(list, {0, 0, 40, 40}, {1, 0, 0, 1});
    meshRectangle(list, {10, 0, 30, 40}, {0, 1, 0, 1}, {10, 0});
    rectangle(list, {0, 30, 60, 10}, {0, 0, 1, 1});
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {4, 2}); });
    EXPECT_EQ(lastBreaks, 2);
    // With the origin added, red spans x 4..44, so this point is under red alone.
    EXPECT_EQ(at(pixels, 10, 10), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(pixels, 22, 10), (Rgb{255, 0, 0})); // the mesh starts at 4 + 10 + 10
    EXPECT_EQ(at(pixels, 26, 10), (Rgb{0, 255, 0}));
    EXPECT_EQ(at(pixels, 52, 10), (Rgb{0, 255, 0}));
    EXPECT_EQ(at(pixels, 56, 10), (Rgb{0, 0, 0})); // and ends at 54
    // Blue covers rows 32 to 42 after the shift by 2, and the red shape and the mesh both reach
    // this point too, so only the right order gives blue.
    EXPECT_EQ(at(pixels, 40, 36), (Rgb{0, 0, 255}));
}

TEST_F(PlaybackTest, TextIsDrawnAboveLaterShapesUnlessAFlushSeparatesThem)
{
    struct Case
    {
        const char* name;
        bool flush;
        Rgb expected; // at a pixel inside a glyph stroke
    };
    // Queued glyphs wait until something makes them draw. The rectangle alone does not, so it ends
    // up below the text; a flush recorded between them draws the glyphs first.
    const Case cases[] = {{"no flush: text on top", false, {255, 255, 255}},
                          {"flush: the rectangle covers the text", true, {255, 0, 0}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DrawList list;
        Graphics g(list, &ramps, &*text, {0, 0, float(side), float(side)});
        g.setFont({"DejaVu Sans", 40});
        g.setFillColour({1, 1, 1, 1});
        g.drawText("I", 1, {20, 50});
        if (c.flush)
            list.commands.push_back({DrawKind::flush, 0, 1});
        rectangle(list, {0, 0, 64, 64}, {1, 0, 0, 1});
        const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {0, 0}); });
        // The stroke of "I" at 40 points runs down from about y 21 to 50, a few points right of the pen.
        ASSERT_FALSE(list.glyphs.empty());
        // The middle of the glyph's quad, which for an "I" falls on its single stroke whatever the
        // exact side bearings are.
        const int x = int(list.glyphs[0].quadX + list.glyphs[0].quadWidth / 2);
        EXPECT_EQ(at(pixels, x, 40), c.expected);
    }
}

TEST_F(PlaybackTest, ShapesOfTwoListsInsideBothClipsShareOneDraw)
{
    DrawList outer, inner;
    rectangle(outer, {10, 10, 20, 20}, {1, 0, 0, 1});
    rectangle(inner, {10, 10, 20, 20}, {0, 1, 0, 1});
    size_t pending = 0;
    std::array<int32_t, 4> scissor{};
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass& pass) {
        // Neither clip cuts its rectangle, which spans 10..30: this one reaches past the 64 point
        // target and the next ends at 50. The clips differ, yet no scissor is needed.
        p.play(outer, {0, 0, 100, 100}, {0, 0});
        p.play(inner, {0, 0, 50, 50}, {0, 0});
        pending = shapes->instances.size();
        scissor = pass.scissor();
    });
    // Both instances are still waiting, so the second play() did not force the first list's shape
    // out.
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(lastStateChanges, 0);
    EXPECT_EQ(scissor, (std::array<int32_t, 4>{0, 0, side, side}));
    // Instances within one draw keep the order they were added in, so the second list's green
    // covers the red.
    EXPECT_EQ(at(pixels, 20, 20), (Rgb{0, 255, 0}));
}

TEST_F(PlaybackTest, AClipChangeDrawsThePendingShapesFirst)
{
    // The first list's rectangle is pending when the second list's clip cuts its own rectangle: the first
    // must be drawn unscissored before the scissor changes.
    DrawList first, second;
    rectangle(first, {0, 0, 64, 64}, {1, 0, 0, 1});
    rectangle(second, {0, 0, 64, 32}, {0, 0, 1, 1});
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) {
        p.play(first, {0, 0, 64, 64}, {0, 0});
        // The clip ends at x 20 while the rectangle runs to 64, so this draw does need a scissor.
        p.play(second, {0, 0, 20, 64}, {0, 0});
    });
    EXPECT_EQ(lastStateChanges, 1);
    EXPECT_EQ(at(pixels, 10, 10), (Rgb{0, 0, 255}));
    // Here and one row of checks further down, black would mean that the first rectangle was drawn
    // under the second list's 20 point scissor.
    EXPECT_EQ(at(pixels, 40, 10), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(pixels, 40, 50), (Rgb{255, 0, 0}));
}

TEST_F(PlaybackTest, RecordedPositionsAndGradientsMoveWithTheOrigin)
{
    // A horizontal gradient from red to blue across the rectangle's own 0..40 points, played 20 points to
    // the right: its left edge must still be red and its right edge blue.
    DrawList list;
    Graphics g(list, &ramps, &*text, {0, 0, float(side), float(side)});
    Gradient gradient;
    gradient.x1 = 40;
    // Each stop is r, g, b, a and then its offset: opaque red at 0, opaque blue at 1.
    gradient.stops = {{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}};
    g.setFillGradient(gradient);
    ASSERT_NE(g.paint.kind, 0);
    // The plain fill is black, so red or blue in the result can only come from the gradient paint
    // attached to the record afterwards.
    rectangle(list, {0, 0, 40, 20}, {0, 0, 0, 1});
    list.shapes.back().paint = g.paint;
    const auto pixels = draw([&](DrawListPlayback& p, GPU::RenderPass&) { p.play(list, {0, 0, 64, 64}, {20, 30}); });
    // The centre of pixel 21 is 1.5 points into the 40 point gradient, about 4 percent, giving red
    // near 245 and blue near 10; pixel 58 mirrors it. The limits of 230 and 25 leave room for
    // rounding and filtering.
    const Rgb left = at(pixels, 21, 40), right = at(pixels, 58, 40);
    EXPECT_GT(left[0], 230);
    EXPECT_LT(left[2], 25);
    EXPECT_LT(right[0], 25);
    EXPECT_GT(right[2], 230);
    // Would be mostly red if only the vertical part of the origin were applied.
    EXPECT_EQ(at(pixels, 10, 40), (Rgb{0, 0, 0}));
}

TEST_F(PlaybackTest, TextQueuedBeforeALayerIsDrawnBelowItAndTextAfterItAbove)
{
    const auto red = solidLayer({64, 64}, {1, 0, 0, 1});
    struct Case
    {
        const char* name;
        bool textFirst;
        Rgb expected; // inside a glyph stroke
    };
    // A layer is composited at once while text waits, so the first case holds only if playing the
    // layer draws the queued glyphs before it.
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
    // Layers are used here because they cannot stay pending: each composite has to settle its clip
    // immediately. Placed at (10, 10), they end at 30, inside both clips.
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
    // The second member is an empty mask, so this state only narrows the rectangle to the left 20
    // points.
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
    // The second layer's clip is the whole target, so the earlier 20 point scissor has to be
    // lifted again before it is composited.
    EXPECT_EQ(cleared, (std::array<int32_t, 4>{0, 0, side, side}));
    EXPECT_EQ(at(pixels, 10, 50), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(pixels, 30, 50), (Rgb{0, 0, 0})); // cut away
    // Lies right of the old scissor, so blue here shows that it was gone when the second layer was
    // drawn.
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
    // The origin moves the recorded clip but not the outer one. In the second case x runs 4..44
    // and is cut at 30, leaving 26. In the third it starts at 50 + 4 = 54, past the outer edge at
    // 30, so the width becomes 0, not negative, and the position stays.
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
        // The origin (4, 6) brings this back to the full target, so every clip in the table cuts
        // the layer and must show up as a scissor.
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
        // The texture stays filled with red in both cases, so a black pixel can only mean that the
        // layer was skipped.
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

TEST_F(PlaybackTest, AnInvalidLayerBetweenShapesBreaksNoBatch)
{
    // Never given a texture or marked valid, so playback has to pass over it without touching the
    // batches.
    Layer layer;
    layer.size = {10, 10};
    DrawList list;
    rectangle(list, {0, 0, 10, 10}, {1, 0, 0, 1});
    addLayer(list, layer, {0, 0, 10, 10});
    rectangle(list, {20, 0, 10, 10}, {1, 0, 0, 1});
    size_t pending = 0;
    draw([&](DrawListPlayback& p, GPU::RenderPass&) {
        p.play(list, {0, 0, 64, 64}, {0, 0});
        pending = shapes->instances.size();
    });
    // The layer's command splits the shapes into two commands, but their instances still gather in
    // one batch.
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(lastBreaks, 0);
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
    // One zero dimension is enough: the height is still 64.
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
            // Copied inside the callback because the playback no longer exists once draw()
            // returns.
            applied = p.applied.mask;
        });
        EXPECT_EQ(at(pixels, 10, 10), (Rgb{255, 0, 0}));
        // x 50 is right of the mask's edge at 32, so it tells the cases apart, while x 10 is
        // covered in both.
        EXPECT_EQ(at(pixels, 50, 10), c.right);
        if (c.list == &unmasked)
        {
            // The recorded height and atlas position are dropped as well: the applied mask equals
            // a default one, not the zero-width one.
            EXPECT_EQ(applied, ClipMask{});
        }
    }
}
} // namespace
} // namespace kesp::UI
