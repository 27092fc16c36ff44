// The inherited drawing state of the SVG walker, and the rule that applies an element's presentation
// attributes to it. The walker copies its parent's style for every element; nothing here resets a field to
// its root value. Any thread.
//
//   kesp::SVG::Style style = parentStyle;
//   kesp::SVG::applyPresentationAttributes(style, element);   // fill, stroke, fonts, transform, clips...
#pragma once

#include "kesp/svg/values.h"

#include <array>
#include <string>
#include <vector>

namespace kesp::SVG
{
struct ClipReference
{
    std::string id;                    // the clipPath's id
    GPUWidgets::Affine transform;      // the user space at the referencing element
    std::array<float, 2> viewportSize{0, 0}; // what percentages referred to there
    int32_t index = -1;                // the resolved clip record; -1 until resolved
};

struct Style
{
    Colour fillColour{0, 0, 0, 1};
    Colour strokeColour{0, 0, 0, 1};
    bool hasFill = true;
    bool hasStroke = false;
    bool visible = true;
    std::string fillReference;   // a paint server's id, empty for a colour
    std::string strokeReference;
    float opacity = 1;           // group opacity, accumulated by the walker
    float fillOpacity = 1;
    float strokeOpacity = 1;
    bool evenOdd = false;
    float strokeWidth = 1; // user units
    GPUWidgets::LineCap lineCap = GPUWidgets::LineCap::butt;
    GPUWidgets::LineJoin lineJoin = GPUWidgets::LineJoin::miter;
    float miterLimit = 4;
    std::vector<float> dashArray;
    float dashOffset = 0;
    std::string fontFamily = "Helvetica Neue";
    float fontSize = 16; // user units
    bool bold = false;
    bool italic = false;
    GPUWidgets::Affine transform;      // user space to component coordinates
    std::array<float, 2> viewportSize{0, 0}; // what percentages refer to
    std::vector<ClipReference> clips;  // outermost first
};

// Reads the element's presentation attributes (style declarations first, except `transform`, read from
// the attributes only) into the style. Unreadable values leave their field as it was.
void applyPresentationAttributes(Style& style, const SVGElement& element);
} // namespace kesp::SVG
