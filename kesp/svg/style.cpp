/*
 * Lays one element's properties over a style already copied from its parent. Absent properties
 * leave the inherited value alone, which is how inheritance works here. The transform is composed
 * before the clip reference is recorded, because the reference stores the user space in which the
 * clip path is to be placed.
 */
#include "kesp/svg/style.h"

#include "kesp/core/strings.h"

#include <cmath>

namespace kesp::SVG
{
namespace
{
// Both an empty and an unreadable value keep the inherited number.
void readNumberInto(const std::string& value, float& field)
{
    if (!value.empty())
        field = leadingNumber(value).value_or(field);
}

bool isFamilyTrim(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'';
}
} // namespace

void applyPresentationAttributes(Style& style, const SVGElement& element)
{
    const StyleDeclarations property(element);
    applyPaint(property["fill"], style.fillColour, style.fillReference, style.hasFill);
    applyPaint(property["stroke"], style.strokeColour, style.strokeReference, style.hasStroke);

    if (const std::string& width = property["stroke-width"]; !width.empty()) {
        if (isPercentage(width)) {
            const auto [w, h] = style.viewportSize;
            // A percentage refers to the viewport's root mean square side: for 300 by 400 that is
            // about 353.6, so 10% gives a width of about 35.4.
            style.strokeWidth = leadingNumber(width).value_or(0) * 0.01f * std::sqrt((w * w + h * h) / 2);
        } else {
            readNumberInto(width, style.strokeWidth);
        }
    }
    readNumberInto(property["stroke-miterlimit"], style.miterLimit);
    readNumberInto(property["stroke-dashoffset"], style.dashOffset);
    readNumberInto(property["fill-opacity"], style.fillOpacity);
    readNumberInto(property["stroke-opacity"], style.strokeOpacity);
    readNumberInto(property["font-size"], style.fontSize);

    // "none" stores an empty list, which also cancels a dash pattern inherited from the parent.
    if (const std::string& dashes = property["stroke-dasharray"]; !dashes.empty())
        style.dashArray = Strings::toLowerCase(dashes) == "none" ? std::vector<float>() : parseNumberList(dashes);
    if (const std::string& rule = property["fill-rule"]; !rule.empty())
        style.evenOdd = rule == "evenodd";
    if (const std::string& cap = property["stroke-linecap"]; !cap.empty())
        style.lineCap = cap == "round" ? GPUWidgets::LineCap::round
                        : cap == "square" ? GPUWidgets::LineCap::square
                                          : GPUWidgets::LineCap::butt;
    if (const std::string& join = property["stroke-linejoin"]; !join.empty())
        style.lineJoin = join == "round" ? GPUWidgets::LineJoin::round
                         : join == "bevel" ? GPUWidgets::LineJoin::bevel
                                           : GPUWidgets::LineJoin::miter;
    if (const std::string& family = property["font-family"]; !family.empty()) {
        // Without a comma, find gives npos and the whole value is taken. Of '"Open Sans", Arial'
        // only Open Sans is left after trimming spaces and quotes.
        std::string_view first = std::string_view(family).substr(0, family.find(','));
        while (!first.empty() && isFamilyTrim(first.front()))
            first.remove_prefix(1);
        while (!first.empty() && isFamilyTrim(first.back()))
            first.remove_suffix(1);
        style.fontFamily = std::string(first);
    }
    if (const std::string& weight = property["font-weight"]; !weight.empty()) {
        // Numeric weights are bold from 600 up, so 500 is not. Words other than bold and bolder,
        // such as normal, clear an inherited bold.
        if (weight[0] >= '0' && weight[0] <= '9')
            style.bold = leadingNumber(weight).value_or(0) >= 600;
        else
            style.bold = weight == "bold" || weight == "bolder";
    }
    if (const std::string& fontStyle = property["font-style"]; !fontStyle.empty())
        style.italic = fontStyle == "italic" || fontStyle == "oblique";
    // "inherit" keeps the parent's state; values other than "visible" hide the element, though a
    // child can turn itself visible again.
    if (const std::string& visibility = property["visibility"]; !visibility.empty() && visibility != "inherit")
        style.visible = visibility == "visible";

    // The element's own transform goes on the inner side, so it acts on points before the parent's
    // does.
    if (const auto transform = element.attributes.find("transform");
        transform != element.attributes.end() && !transform->second.empty())
        style.transform = multiply(style.transform, parseTransform(transform->second));
    // The index stays -1 because a clip in bounding box units can be resolved only once the box of
    // the clipped item is known.
    if (std::string id = urlReference(property["clip-path"]); !id.empty())
        style.clips.push_back({std::move(id), style.transform, style.viewportSize, -1});
}
} // namespace kesp::SVG
