// Frames of a host drawn off screen on lavapipe and compared with the same scene drawn by Cairo, the work
// each frame does (what is re-recorded and re-rendered), and components that render themselves with the GPU
// into their layers.
#include "kesp/gpu/gpu_testing.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/gpu_component.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace kesp::UI
{
namespace
{
using Colour4 = std::array<float, 4>;
using GPUWidgets::Path;

// Fills a path shape of its own.
class ShapeComponent : public Component
{
  public:
    ShapeComponent(Path path, Colour4 colour, int32_t meshMode = 0) : path(std::move(path)), colour(colour)
    {
        shape.owner = this;
        shape.meshMode = meshMode;
        pathShapes.push_back(&shape);
        shape.setPath(this->path, 0);
    }
    void paint(Graphics& g) override
    {
        ++paints;
        g.setFillColour(colour);
        g.drawShape(shape);
    }
    Path path;
    Colour4 colour;
    PathShape shape;
    int paints = 0;
};

Path rect(float x, float y, float w, float h)
{
    Path p;
    p.addRect({x, y, w, h});
    return p;
}

void cairoPath(cairo_t* cr, const Path& path, float dx, float dy)
{
    for (const auto& contour : path.contours)
    {
        for (size_t i = 0; i < contour.points.size(); ++i)
        {
            const auto& p = contour.points[i];
            if (i == 0)
                cairo_move_to(cr, p.x + dx, p.y + dy);
            else
                cairo_line_to(cr, p.x + dx, p.y + dy);
        }
        cairo_close_path(cr);
    }
}

void cairoFill(cairo_t* cr, const Path& path, Colour4 c, float dx, float dy)
{
    cairoPath(cr, path, dx, dy);
    cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3]);
    cairo_fill(cr);
}

// Fills its bounds with an image: stripes, or one colour.
class ImageComponent : public Component
{
  public:
    void paint(Graphics& g) override
    {
        ++paints;
        if (texture)
            g.drawImage(texture, {0, 0, float(texture->size[0]), float(texture->size[1])},
                        {0, 0, bounds.width, bounds.height}, {}, {}, 1);
    }
    std::shared_ptr<ImageTexture> texture;
    int paints = 0;
};

// Draws its one child through a layer it owns; the child is the layer's content.
class LayerOwner : public Component
{
  public:
    explicit LayerOwner(Component& content)
    {
        layer.owner = this;
        layers.push_back(&layer);
        addChild(content);
        layer.content = &content;
        content.layer = &layer;
    }
    ~LayerOwner() override
    {
        if (layer.content)
            layer.content->layer = nullptr;
        layer.content = nullptr;
        layer.owner = nullptr;
        layers.clear();
    }
    Layer layer;
};

// Shows `group` through a layer at half opacity.
class GroupOwner : public LayerOwner
{
  public:
    explicit GroupOwner(Component& group) : LayerOwner(group) { layer.opacity = 0.5f; }
    // The layer covers the group; the host renders layers before it records, so the geometry is set when
    // the group is placed, not while painting.
    void place(const Geometry::Rectangle& r)
    {
        Component& group = *children.front();
        group.setBounds(r);
        layer.origin = {r.x, r.y};
        layer.size = {r.width, r.height};
    }
    void resized() override {}
    void paint(Graphics& g) override { g.drawLayer(layer); }
};

kesp::Graphics::Image solid(Colour4 c)
{
    kesp::Graphics::Image image;
    uint8_t* p = image.allocate(4, 4);
    for (int i = 0; i < 16; ++i)
        for (int ch = 0; ch < 4; ++ch)
            p[i * 4 + ch] = uint8_t(std::lround(c[size_t(ch)] * 255));
    return image;
}

// Two vertical stripes of 10 x 20 pixels.
kesp::Graphics::Image stripes()
{
    kesp::Graphics::Image image;
    uint8_t* p = image.allocate(20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
        {
            uint8_t* px = p + (y * 20 + x) * 4;
            px[0] = x < 10 ? 255 : 0;
            px[1] = 200;
            px[2] = x < 10 ? 0 : 255;
            px[3] = 255;
        }
    return image;
}

void cairoRect(cairo_t* cr, std::array<double, 4> r, Colour4 c)
{
    cairo_rectangle(cr, r[0], r[1], r[2], r[3]);
    cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3]);
    cairo_fill(cr);
}

// Empty when every pixel with a uniform 3 x 3 neighbourhood in the reference matches within 1/255 and every
// other one within 16/255.
std::optional<std::string> compare(const kesp::Graphics::Image& ours, cairo_surface_t* reference)
{
    cairo_surface_flush(reference);
    const int w = cairo_image_surface_get_width(reference), h = cairo_image_surface_get_height(reference);
    if (ours.getWidth() != w || ours.getHeight() != h)
        return "size differs";
    const uint8_t* ref = cairo_image_surface_get_data(reference);
    const int stride = cairo_image_surface_get_stride(reference);
    const auto& px = ours.getPixels();
    // Cairo's opaque pixels are B, G, R, A in memory.
    const auto refAt = [&](int x, int y, int ch) { return int(ref[y * stride + x * 4 + (2 - ch)]); };
    int bad = 0;
    std::ostringstream first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch)
            {
                bool uniform = true;
                for (int dy = -1; dy <= 1 && uniform; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                    {
                        const int nx = std::clamp(x + dx, 0, w - 1), ny = std::clamp(y + dy, 0, h - 1);
                        if (refAt(nx, ny, ch) != refAt(x, y, ch))
                        {
                            uniform = false;
                            break;
                        }
                    }
                const int diff = std::abs(int(px[size_t(y * w + x) * 4 + size_t(ch)]) - refAt(x, y, ch));
                if (diff > (uniform ? 1 : 16))
                {
                    if (bad++ == 0)
                        first << "(" << x << ", " << y << ") channel " << ch << ": ours "
                              << int(px[size_t(y * w + x) * 4 + size_t(ch)]) << ", Cairo " << refAt(x, y, ch);
                }
            }
    if (bad == 0)
        return std::nullopt;
    return std::to_string(bad) + " values differ, first " + first.str();
}

// A 200 x 150 scene: a small rounded shape (a coverage mask), a large triangle (a mesh), a striped image, a
// group of a square shape and a square image overlapping at half opacity through a layer, a shape reaching
// out of its parent and cut there, and an image reaching out of an unclipped parent, drawn whole.
class DrawingTest : public GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        root.addChild(small);
        root.addChild(triangle);
        root.addChild(picture);
        root.addChild(groupOwner);
        root.addChild(frame);
        root.addChild(openFrame);
        frame.addChild(clipped);
        openFrame.addChild(unclipped);
        small.setBounds({10, 10, 40, 30});
        triangle.setBounds({0, 0, 200, 150});
        picture.setBounds({10, 110, 20, 20});
        groupOwner.setBounds({0, 0, 200, 150});
        groupOwner.place({60, 70, 60, 50});
        group.addChild(groupA);
        group.addChild(groupB);
        groupA.setBounds({0, 0, 40, 40});
        groupB.setBounds({20, 10, 40, 40});
        frame.setBounds({150, 100, 30, 30});
        clipped.setBounds({20, 0, 30, 10});
        openFrame.unclipped = true;
        openFrame.setBounds({150, 40, 30, 30});
        unclipped.setBounds({20, 15, 30, 10});
        host.setBounds({0, 0, 200, 150});
        host.setRootComponent(&root);
        picture.texture = host.imageTextures.acquire(stripes());
        groupB.texture = host.imageTextures.acquire(solid(green));
        unclipped.texture = host.imageTextures.acquire(solid(purple));
    }
    void TearDown() override
    {
        host.setRootComponent(nullptr);
        GpuTest::TearDown();
    }

    cairo_surface_t* reference(float scale)
    {
        const int w = int(std::lround(200 * scale)), h = int(std::lround(150 * scale));
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        cairo_set_source_rgb(cr, 0.11, 0.12, 0.15);
        cairo_paint(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairoFill(cr, small.path, small.colour, 10, 10);
        cairoFill(cr, triangle.path, triangle.colour, 0, 0);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
        {
            cairo_t* ic = cairo_create(image);
            cairoRect(ic, {0, 0, 10, 20}, {1, 200.0f / 255, 0, 1});
            cairoRect(ic, {10, 0, 10, 20}, {0, 200.0f / 255, 1, 1});
            cairo_destroy(ic);
        }
        cairo_save(cr);
        cairo_rectangle(cr, 10, 110, 20, 20);
        cairo_clip(cr);
        cairo_set_source_surface(cr, image, 10, 110);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(image);
        cairo_push_group(cr);
        cairoRect(cr, {60, 70, 40, 40}, yellow);
        cairoRect(cr, {80, 80, 40, 40}, green);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, 0.5);
        cairoRect(cr, {170, 100, 10, 10}, white); // the rest is outside the frame
        cairoRect(cr, {170, 55, 30, 10}, purple);
        cairo_destroy(cr);
        return surface;
    }

    static constexpr Colour4 yellow{1, 0.8f, 0, 1}, green{0, 0.8f, 0.4f, 1}, white{1, 1, 1, 1},
                             purple{0.6f, 0.1f, 0.7f, 1};
    Component root;
    ShapeComponent small{[] {
                             Path p;
                             p.addRoundedRect({0, 0, 40, 30}, 8);
                             return p;
                         }(),
                         {0.9f, 0.2f, 0.2f, 1}};
    ShapeComponent triangle{[] {
                                Path p;
                                p.moveTo({100, 10});
                                p.lineTo({190, 60});
                                p.lineTo({120, 140});
                                p.currentContour().closed = true;
                                return p;
                            }(),
                            {0.2f, 0.3f, 0.9f, 0.8f}, 2};
    ImageComponent picture;
    ShapeComponent groupA{rect(0, 0, 40, 40), yellow};
    ImageComponent groupB;
    Component group;
    GroupOwner groupOwner{group};
    Component frame, openFrame;
    ShapeComponent clipped{rect(0, 0, 30, 10), white};
    ImageComponent unclipped;
    ComponentHost host;
};

TEST_F(DrawingTest, FramesMatchCairoAtEachScale)
{
    for (float scale : {1.0f, 2.0f})
    {
        SCOPED_TRACE(scale);
        const auto image = host.snapshot(scale);
        cairo_surface_t* expected = reference(scale);
        const auto difference = compare(image, expected);
        cairo_surface_destroy(expected);
        EXPECT_FALSE(difference) << *difference;
        EXPECT_EQ(host.statistics.meshShapes, 1);
        EXPECT_EQ(host.statistics.pathsDropped, 0);
    }
    EXPECT_EQ(groupA.paints, 2);
}

TEST_F(DrawingTest, UnchangedFramesRedoNothingAndAScaleChangeRedoesEverything)
{
    host.snapshot(1);
    EXPECT_EQ(host.statistics.componentsRecorded, host.statistics.components);
    EXPECT_GT(host.statistics.shapesRasterised, 0);
    EXPECT_EQ(host.statistics.layersRendered, 1);

    host.snapshot(1);
    EXPECT_EQ(host.statistics.componentsRecorded, 0);
    EXPECT_EQ(host.statistics.shapesRasterised, 0);
    EXPECT_EQ(host.statistics.layersRendered, 0);

    host.snapshot(2);
    EXPECT_EQ(host.statistics.componentsRecorded, host.statistics.components);
    EXPECT_GT(host.statistics.shapesRasterised, 0);
    EXPECT_EQ(host.statistics.layersRendered, 1);

    // A repaint inside the group re-records that component and re-renders its layer only.
    groupB.repaint();
    host.snapshot(2);
    EXPECT_EQ(host.statistics.componentsRecorded, 1);
    EXPECT_EQ(host.statistics.layersRendered, 1);

    // A repaint outside it leaves the layer alone.
    picture.repaint();
    host.snapshot(2);
    EXPECT_EQ(host.statistics.componentsRecorded, 1);
    EXPECT_EQ(host.statistics.layersRendered, 0);
}

TEST_F(DrawingTest, AMaskAtlasRebuildReRecordsEverythingInTheSameFrame)
{
    host.snapshot(1);
    const int32_t generation = host.maskAtlas->generation;
    // A shape too large for the current atlas, placed outside the view, makes the atlas grow while the next
    // frame rasterises: every component recorded with a region of the old atlas is recorded again before
    // that frame is drawn, so the frame still shows every shape.
    ShapeComponent large{rect(0, 0, 150, 120), {1, 1, 0, 1}, 1};
    root.addChild(large);
    large.setBounds({300, 0, 200, 150});
    const auto image = host.snapshot(1);
    EXPECT_NE(host.maskAtlas->generation, generation);
    EXPECT_EQ(host.statistics.componentsRecorded, host.statistics.components);
    cairo_surface_t* expected = reference(1);
    const auto difference = compare(image, expected);
    cairo_surface_destroy(expected);
    EXPECT_FALSE(difference) << *difference;
    root.removeChild(&large);
}

TEST_F(DrawingTest, ComponentsDestroyedBetweenFramesLeaveNothingBehind)
{
    // Destroyed in turn, a frame after each: a shape inside the layered group, the group (the layer's
    // content), the layer's owner, then the root itself. Each frame must draw what is left.
    auto inner = std::make_unique<ShapeComponent>(rect(0, 0, 10, 10), Colour4{1, 0, 0, 1});
    auto content = std::make_unique<Component>();
    auto owner = std::make_unique<GroupOwner>(*content);
    root.addChild(*owner);
    owner->setBounds({0, 0, 200, 150});
    content->addChild(*inner);
    owner->place({10, 10, 50, 50});
    inner->setBounds({5, 5, 10, 10});
    host.snapshot(1);
    EXPECT_EQ(owner->layer.valid, true);

    inner.reset();
    host.snapshot(1);
    content.reset();
    EXPECT_EQ(owner->layer.content, nullptr);
    host.snapshot(1);
    owner.reset();
    const auto image = host.snapshot(1);
    cairo_surface_t* expected = reference(1);
    const auto difference = compare(image, expected);
    cairo_surface_destroy(expected);
    EXPECT_FALSE(difference) << *difference;
}

class DrawingLifetimeTest : public GPU::Testing::GpuTest
{
};

TEST_F(DrawingLifetimeTest, DestroyingTheRootLeavesAFrameOfTheBackground)
{
    ComponentHost host;
    host.setBounds({0, 0, 20, 10});
    auto root = std::make_unique<ShapeComponent>(rect(0, 0, 20, 10), Colour4{1, 0, 0, 1});
    host.setRootComponent(root.get());
    host.snapshot(1);
    root.reset();
    EXPECT_EQ(host.rootComponent(), nullptr);
    const auto image = host.snapshot(1);
    const auto& p = image.getPixels();
    EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{28, 31, 38}));
}

TEST_F(DrawingTest, ReleasedGpuResourcesAreRebuiltForTheNextFrame)
{
    host.snapshot(1);
    host.releaseGpuResources();
    const auto image = host.snapshot(1);
    EXPECT_EQ(host.statistics.componentsRecorded, host.statistics.components);
    EXPECT_EQ(host.statistics.layersRendered, 1);
    cairo_surface_t* expected = reference(1);
    const auto difference = compare(image, expected);
    cairo_surface_destroy(expected);
    EXPECT_FALSE(difference) << *difference;
}

// Clears its layer to a colour; the host composites the layer where its owner draws it.
class ClearingGpuComponent : public GPUComponent
{
  public:
    void renderGPU(GPU::Frame& frame) override
    {
        ++renders;
        seenScale = frame.scale();
        seenSize = frame.size();
        GPU::RenderPassDescriptor clear;
        clear.clearColour = colour;
        auto pass = frame.beginDrawablePass(clear);
    }
    void targetChanged(GPU::Frame&) override { ++targetChanges; }
    std::array<float, 4> colour{0, 1, 0, 1};
    int renders = 0;
    int targetChanges = 0;
    float seenScale = 0;
    std::array<float, 2> seenSize{};
};

class GpuOwner : public LayerOwner
{
  public:
    explicit GpuOwner(ClearingGpuComponent& gpu) : LayerOwner(gpu) { layer.hostedView = &gpu; }
    void paint(Graphics& g) override
    {
        // The host keeps the layer at the component's own size and origin; the owner places it.
        const Component& gpu = *children.front();
        const auto saved = g.offset;
        g.offset = {saved[0] + gpu.bounds.x, saved[1] + gpu.bounds.y};
        g.drawLayer(layer);
        g.offset = saved;
    }
};

class GpuComponentTest : public GPU::Testing::GpuTest
{
};

TEST_F(GpuComponentTest, RendersIntoItsLayerOnlyWhenDirtyAndIsComposited)
{
    Component root;
    ClearingGpuComponent gpu;
    GpuOwner owner(gpu);
    root.addChild(owner);
    owner.setBounds({0, 0, 40, 30});
    gpu.setBounds({10, 5, 20, 10});
    gpu.timingLabel = "gpu";
    ComponentHost host;
    host.setBounds({0, 0, 40, 30});
    host.setRootComponent(&root);

    auto image = host.snapshot(2);
    EXPECT_EQ(gpu.seenScale, 2);
    EXPECT_EQ(gpu.seenSize, (std::array<float, 2>{40, 20}));
    EXPECT_EQ(gpu.targetChanges, 1);
    EXPECT_EQ(gpu.visibilityState, 0);
    const auto pixel = [&](int x, int y) {
        const auto& p = image.getPixels();
        const size_t i = (size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4;
        return std::array<int, 3>{p[i], p[i + 1], p[i + 2]};
    };
    EXPECT_EQ(pixel(40, 20), (std::array<int, 3>{0, 255, 0}));
    EXPECT_NE(pixel(5, 5), (std::array<int, 3>{0, 255, 0}));
    const int renders = gpu.renders;
    host.snapshot(2);
    EXPECT_EQ(gpu.renders, renders); // nothing changed: the layer is reused

    gpu.colour = {0, 0, 1, 1};
    gpu.repaint();
    image = host.snapshot(2);
    EXPECT_EQ(gpu.renders, renders + 1);
    EXPECT_EQ(pixel(40, 20), (std::array<int, 3>{0, 0, 255}));

    owner.setBounds({100, 0, 40, 30}); // outside the view: clipped away
    host.snapshot(2);
    EXPECT_EQ(gpu.visibilityState, 1);
    EXPECT_EQ(gpu.visibleRect, (std::array<float, 4>{}));
    EXPECT_EQ(host.statistics.gpuComponentsClipped, 1);
    EXPECT_EQ(gpu.renders, renders + 1);

    owner.setBounds({0, 0, 40, 30});
    owner.visible = false;
    owner.repaint();
    host.snapshot(2);
    EXPECT_EQ(gpu.visibilityState, 2);
    EXPECT_EQ(host.statistics.gpuComponentsHidden, 1);
    host.setRootComponent(nullptr);
}

// The owner composites its GPU component's layer at half opacity; the component reaches out of a parent
// that cuts it, so only its part inside the parent shows.
TEST_F(GpuComponentTest, ALayerIsCompositedWithItsOpacityAndCutByTheClip)
{
    Component root;
    Component parent;
    ClearingGpuComponent gpu;
    gpu.colour = {1, 0, 0, 1};
    GpuOwner owner(gpu);
    owner.layer.opacity = 0.5f;
    root.addChild(parent);
    parent.addChild(owner);
    parent.setBounds({10, 10, 20, 20});
    owner.setBounds({0, 0, 40, 40});
    gpu.setBounds({0, 0, 40, 40});
    ComponentHost host;
    host.backgroundColour = {0, 0, 1, 1};
    host.setBounds({0, 0, 60, 60});
    host.setRootComponent(&root);
    const auto image = host.snapshot(1);
    const auto pixel = [&](int x, int y) {
        const auto& p = image.getPixels();
        const size_t i = (size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4;
        return std::array<int, 3>{p[i], p[i + 1], p[i + 2]};
    };
    const auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(a[i] - b[i]) > 1)
                return false;
        return true;
    };
    EXPECT_PRED2(near, pixel(20, 20), (std::array<int, 3>{128, 0, 127}));
    EXPECT_PRED2(near, pixel(35, 20), (std::array<int, 3>{0, 0, 255})); // outside the parent
    EXPECT_EQ(gpu.visibleRect, (std::array<float, 4>{0, 0, 20, 20}));
    host.setRootComponent(nullptr);
}
} // namespace
} // namespace kesp::UI
