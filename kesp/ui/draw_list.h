// What a component recorded through `Graphics`: plain records in eight vectors and the commands that play
// them in order. Lists are filled when a component is repainted and played into the GPU batches every frame
// (DrawListPlayback), so an unchanged component costs no recording.
#pragma once

#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/svg/gpuwidgets/path_encoding.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>


namespace kesp::UI
{
class ImageTexture;
class Layer;

namespace DrawKind
{
enum : int32_t
{
    shapes = 0,    // `count` shape records from `first`
    textRun = 1,   // one text run
    mesh = 2,      // one mesh draw
    layer = 3,     // one layer draw
    images = 4,    // `count` image draws from `first`
    clipState = 5, // one clip state
    flush = 6,     // draw everything pending (never recorded, understood by the playback)
};
}

namespace ShapeKind
{
enum : int32_t
{
    roundedRect = 0,
    strokedRect = 1,
    line = 2,
    coverageMask = 3, // a path shape's coverage in the mask atlas
    shadow = 4,
};
}

struct DrawCommand
{
    int32_t kind = 0;
    int32_t first = 0;
    int32_t count = 0;

    friend bool operator==(const DrawCommand&, const DrawCommand&) = default;
};

// How a fill is coloured: solid, or a gradient through the ramps (kind 1 linear, 2 radial).
struct FillPaint
{
    int32_t kind = 0;
    // Point to gradient space: gx = a x + c y + e, gy = b x + d y + f.
    std::array<float, 6> inverse{1, 0, 0, 1, 0, 0};
    int32_t spreadMode = 0; // 0 pad, 1 reflect, 2 repeat
    float rampRow = -1;     // row coordinate in the ramps; negative draws the solid colour
};

// One colour stop of a gradient, colour not premultiplied; offsets run from 0 to 1.
struct GradientStop
{
    float r = 0, g = 0, b = 0, a = 0;
    float offset = 0;

    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

struct ShapeRecord
{
    int32_t kind = ShapeKind::coverageMask;
    std::array<float, 4> rect{};  // x, y, width, height
    std::array<float, 4> line{};  // x0, y0, x1, y1 of a line
    std::array<float, 4> colour{};
    float cornerRadius = 0;
    float strokeWidth = 0; // or the line width
    std::array<float, 2> shadowOffset{};
    float spread = 0;
    float blur = 0;
    int32_t inset = 0;
    std::array<float, 4> coverage{}; // the mask's rectangle in the atlas, texture coordinates
    int32_t refill = 0;              // the mask atlas refill that holds it (coverage masks only)
    FillPaint paint;
};

struct TextRun
{
    int32_t first = 0; // index into `glyphs`
    int32_t count = 0;
    std::array<float, 4> colour{};
};

struct MeshDraw
{
    std::vector<GPUWidgets::MeshVertex> vertices; // triangles, three vertices each
    std::array<float, 2> offset{};                // the recording offset
    std::array<float, 4> destination{};
    std::array<float, 4> colour{};
    FillPaint paint;
};

struct LayerDraw
{
    Layer* layer = nullptr;
    std::array<float, 4> destination{};
};

struct ImageDraw
{
    std::shared_ptr<ImageTexture> texture;
    std::array<float, 4> destination{};
    std::array<float, 4> uv{}; // the source rectangle in texture coordinates: x, y, width, height
    float opacity = 1;
    std::array<float, 4> rounding{}; // all 0 when the image is not rounded
    std::array<float, 4> radii{};    // top-left, top-right, bottom-right, bottom-left
};

// A clip path in the mask atlas: where it lies in points and where in the atlas (texture coordinates).
// All zero is no mask.
struct ClipMask
{
    std::array<float, 4> rect{};
    std::array<float, 4> region{};
    int32_t refill = 0; // the mask atlas refill that holds it

    friend bool operator==(const ClipMask&, const ClipMask&) = default;
};

struct ClipState
{
    std::array<float, 4> clip{}; // scissor rectangle in points
    ClipMask mask;

    friend bool operator==(const ClipState&, const ClipState&) = default;
};

struct DrawList
{
    std::vector<DrawCommand> commands;
    std::vector<ShapeRecord> shapes;
    std::vector<Text::GlyphPlacement> glyphs;
    std::vector<TextRun> textRuns;
    std::vector<MeshDraw> meshes;
    std::vector<LayerDraw> layers;
    std::vector<ImageDraw> images;
    std::vector<ClipState> clipStates;

    DrawList();
    ~DrawList();
    DrawList(DrawList&&) noexcept;
    DrawList& operator=(DrawList&&) noexcept;

    // Empties every vector but keeps their storage, so re-recording an unchanged look does not allocate.
    void clear();
    bool empty() const { return commands.empty(); }
};
} // namespace kesp::UI
