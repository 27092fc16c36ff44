// The drawing context of Component::paint, paintOverChildren and Layer::onPaint. It draws nothing: every
// call appends a record to the component's DrawList, which the host plays into its GPU batches each frame,
// so recording is cheap, repeatable and independent of the GPU. Lives on the stack for one recording.
//
//   void paint(Graphics& g) override {
//       g.setFillColour({0.35f, 0.62f, 0.95f, 1});
//       g.drawShape(outline);                           // a PathShape the component keeps
//       g.saveState();
//       g.clipToRect({0, 0, 40, 20});
//       float width = g.drawText("Save", 4, {8, 14});   // pen on the baseline; returns the advance
//       g.restoreState();
//   }
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::UI
{
class GradientRamps;
class ImageTexture;
class Layer;
class PathShape;

// A gradient fill as vector paint servers describe it.
struct Gradient
{
    int32_t type = 0; // 1 radial (x0, y0 the centre), anything else linear from (x0, y0) to (x1, y1)
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float radius = 0;
    std::array<float, 4> matrix{1, 0, 0, 1}; // a, b, c, d, column-major
    std::array<float, 2> translation{};
    int32_t spreadMode = 0; // 0 pad, 1 reflect, 2 repeat
    std::vector<GradientStop> stops;
};

class Graphics
{
  public:
    // `clip` is the initial clip rectangle in the list's coordinates.
    Graphics(DrawList& list, GradientRamps* gradientRamps, Text::GlyphRenderer* glyphRenderer,
             std::array<float, 4> clip);

    void saveState();
    // Nothing on an empty stack.
    void restoreState();

    void setFillColour(std::array<float, 4> colour) { fillColour = colour; }
    void setSolidFill();
    // Falls back to the solid fill when the ramps have no row for it or the gradient is degenerate.
    void setFillGradient(const Gradient& gradient);
    void setFont(const Text::FontSpec& newFont) { font = newFont; }
    // Intersects the clip with the rectangle (moved by the offset).
    void clipToRect(const Geometry::Rectangle& rect);
    // A clip path in the mask atlas: where it lies in points, its region in texture coordinates and the
    // atlas refill that holds it.
    void setClipMask(std::array<float, 4> rect, std::array<float, 4> region, int32_t refill = 0);
    void clearClipMask() { setClipMask({}, {}); }

    // Nothing unless the shape is ready this frame.
    void drawShape(const PathShape& shape);
    // `source` in texture pixels. Nothing for an empty texture or destination or an opacity of 0 or
    // less; the rounding applies when its size and one radius are positive.
    void drawImage(const std::shared_ptr<ImageTexture>& texture, const Geometry::Rectangle& source,
                   const Geometry::Rectangle& destination, const Geometry::Rectangle& rounding,
                   std::array<float, 4> radii, float opacity);
    // UTF-8 text with its pen on the baseline at `position`; returns the advance width in points. The run
    // is laid out whole, but only its first `drawnGlyphs` glyphs in text order are drawn (all when negative).
    float drawText(const char* text, int32_t length, Geometry::Point<float> position, int32_t drawnGlyphs = -1);
    void drawLayer(Layer& layer);

    struct State
    {
        std::array<float, 4> fillColour{1, 1, 1, 1};
        FillPaint paint;
        Text::FontSpec font;
        std::array<float, 2> offset{};
        std::array<float, 4> clip{};
        ClipMask mask;
    };

    DrawList* list;
    GradientRamps* gradientRamps;
    Text::GlyphRenderer* glyphRenderer;
    std::array<float, 4> fillColour{1, 1, 1, 1};
    FillPaint paint;
    Text::FontSpec font;
    std::array<float, 2> offset{}; // a layer's painting starts at minus the layer's origin
    std::array<float, 4> clip{};
    ClipMask mask;
    std::vector<State> stateStack;
    ClipState lastClipState;

  private:
    void flushState();
    void appendCommand(int32_t kind, int32_t index, bool merge);
};
} // namespace kesp::UI
