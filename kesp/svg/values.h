// Readers of SVG attribute values and style declarations: colours and paints, transform lists, lengths,
// number lists, preserveAspectRatio, url() references, href targets, and the rectangle test of clip
// geometry. Every reader accepts any text and answers with a default instead of failing. Any thread.
//
//   kesp::SVG::parseColour("#f80").colour;                  // {1, 0.5333, 0, 1}
//   kesp::SVG::parseTransform("translate(10) scale(2)");    // maps (1, 1) to (12, 2)
//   kesp::SVG::urlReference("url('#grad')");                // "grad"
#pragma once

#include "kesp/svg/document.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesp::SVG
{
using Colour = std::array<float, 4>; // r, g, b, a in 0..1 for named and hexadecimal colours

struct ParsedColour
{
    Colour colour{0, 0, 0, 1};
    bool none = false; // the paint is "none"
};

// "none" (any case) or empty; "#rgb", "#rrggbb", "#rrggbbaa"; "rgb(r, g, b)" in 0..255, not clamped; one of
// 24 names (any case). Anything else is opaque black.
ParsedColour parseColour(std::string_view value);

// The fill and stroke rule: a url() sets the reference and the flag and keeps the colour; a colour clears
// the reference; "none" clears the flag and keeps the colour. An empty value changes nothing.
void applyPaint(std::string_view value, Colour& colour, std::string& reference, bool& hasPaint);

// A transform list, the first function outermost; unknown functions are the identity.
GPUWidgets::Affine parseTransform(std::string_view value);
// a × b: b applied first.
GPUWidgets::Affine multiply(const GPUWidgets::Affine& a, const GPUWidgets::Affine& b);

struct AspectRatio
{
    bool align = true;  // false for "none"
    int32_t xAlign = 1; // 0 min, 1 mid, 2 max
    int32_t yAlign = 1;
    bool slice = false; // false for "meet"
    friend bool operator==(const AspectRatio&, const AspectRatio&) = default;
};
AspectRatio parseAspectRatio(std::string_view value);

// Numbers separated by whitespace and commas, up to the first text that is no number.
std::vector<float> parseNumberList(std::string_view value);

enum class LengthAxis
{
    horizontal = 0,
    vertical = 1,
    diagonal = 2,
};

// The element's attribute (not its style) as a length: a percentage of the viewport's width, height or
// normalised diagonal, otherwise the leading number with any unit ignored; the default when absent or
// unreadable.
float lengthAttribute(const SVGElement& element, const std::string& name, std::array<float, 2> viewportSize,
                      LengthAxis axis, float defaultValue);

// The last character that is not whitespace is "%".
bool isPercentage(std::string_view value);

// "name: value; ..." with names and values trimmed; a later name replaces an earlier one.
std::unordered_map<std::string, std::string> parseStyleDeclarations(std::string_view value);

// A property looked up first among the element's style declarations, then among its attributes.
class StyleDeclarations
{
public:
    explicit StyleDeclarations(const SVGElement& element);
    // The value, or "" when neither declares it.
    const std::string& operator[](const std::string& name) const;

private:
    const SVGElement* element;
    std::unordered_map<std::string, std::string> declarations;
};

// The id inside url(...) without quotes and "#"; "" when there is none.
std::string urlReference(std::string_view value);
// The local target of `href` ("#id" gives "id"); "" for external or missing references.
std::string hrefTarget(const SVGElement& element);
bool isObjectBoundingBoxClip(const SVGElement& element);

// The rectangle a single four-sided axis-aligned contour encloses (a closing fifth point allowed), so a
// clip can become a scissor; none for anything else.
std::optional<GPUWidgets::Rectangle> rectangleOfPath(const std::vector<GPUWidgets::Contour>& contours);
} // namespace kesp::SVG
