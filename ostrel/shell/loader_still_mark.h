// The loader's mark where no GPU draws the animated one: the embedded logo ("ostrel-logo.svg" of group
// OstrelLogo) traced with Cairo in one colour, still, where the animated mark stands. Only the logo's own
// vocabulary is read: its viewBox and, in every path, the geometry, fill, fill rule, stroke width and cap.
// Message thread.
//
//   auto mark = Ostrel::readStillMark(logoText);   // none without an <svg> that holds a path
//   mark->paint(context, 420, 420);                // the mark's centre at (210, 184.8), 0.28 px a unit
#pragma once

#include "kesp/graphics/context.h"
#include "kesp/svg/gpuwidgets/path.h"

#include <optional>
#include <string_view>
#include <vector>

namespace Ostrel
{
struct StillMark
{
    struct Shape
    {
        std::vector<kesp::GPUWidgets::Contour> contours;
        bool filled = false;
        bool evenOdd = false;
        // 0 when the path is not stroked.
        float strokeWidth = 0;
        kesp::GPUWidgets::LineCap cap = kesp::GPUWidgets::LineCap::butt;
    };

    // The design point drawn at the mark's centre: the middle of the viewBox.
    kesp::Geometry::Point<float> centre;
    std::vector<Shape> shapes;

    // In the loader's green over a view of this size; nothing unless the context draws with Cairo.
    void paint(kesp::Graphics::Context& context, float width, float height) const;
};

std::optional<StillMark> readStillMark(std::string_view svg);
// The embedded logo's mark; none when the logo is missing or holds no path.
std::optional<StillMark> embeddedStillMark();
} // namespace Ostrel
