/*
 * Reads an SVG logo into a flat list of outlines in viewBox units and draws them with Cairo in a
 * single colour. readStillMark() parses the text, takes the middle of the viewBox as the centre
 * and walks the element tree for paths; paint() later scales those outlines to the view. Since all
 * shapes end up in one coverage mask, their order does not affect the picture.
 */
#include "ostrel/shell/loader_still_mark.h"

#include "kesp/resources/resources.h"
#include "kesp/svg/document.h"
#include "ostrel/shell/loader_mark.h"
#include "ostrel/shell/loader_views.h"

#include <cairo.h>

#include <string>

namespace Ostrel
{
namespace
{
// An absent attribute reads as an empty text, which lets the callers apply SVG's default for it.
std::string attribute(const kesp::SVG::SVGElement& element, const char* name)
{
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? std::string() : found->second;
}

void collectPaths(const kesp::SVG::SVGElement& element, StillMark& mark)
{
    for (const auto& child : element.children)
    {
        // Descends before looking at the tag, so paths inside groups are found too. Nothing is
        // handed down from a group: each path is read from its own attributes.
        collectPaths(child, mark);
        if (child.tag != "path")
            continue;
        StillMark::Shape shape;
        kesp::GPUWidgets::Path path;
        // Points enough for any logo; path data past them is not a logo.
        kesp::SVG::parsePathData(attribute(child, "d"), path, 100000);
        shape.contours = std::move(path.contours);
        const std::string fill = attribute(child, "fill"), stroke = attribute(child, "stroke");
        // A missing fill counts as filled, as in SVG. A missing stroke leaves the width at 0,
        // which paint() takes as not stroked, and a stroke without a width gets SVG's default of
        // 1.
        shape.filled = fill != "none";
        shape.evenOdd = attribute(child, "fill-rule") == "evenodd";
        if (!stroke.empty() && stroke != "none")
            shape.strokeWidth = kesp::SVG::leadingNumber(attribute(child, "stroke-width")).value_or(1);
        const std::string cap = attribute(child, "stroke-linecap");
        shape.cap = cap == "round"    ? kesp::GPUWidgets::LineCap::round
                    : cap == "square" ? kesp::GPUWidgets::LineCap::square
                                      : kesp::GPUWidgets::LineCap::butt;
        mark.shapes.push_back(std::move(shape));
    }
}
} // namespace

std::optional<StillMark> readStillMark(std::string_view svg)
{
    const auto root = kesp::SVG::parse(svg.data(), svg.size());
    if (!root || root->tag != "svg")
        return std::nullopt;
    StillMark mark;
    // The cursor points into the text, so the text outlives it.
    const std::string viewBoxText = attribute(*root, "viewBox");
    kesp::SVG::TextCursor viewBox(viewBoxText);
    // Each declarator is evaluated fully before the next, so the cursor yields x, y, width and
    // height in this order. As arguments of one call the reads would have no fixed order. "0 0 100
    // 40" gives the centre (50, 20).
    const float x = kesp::SVG::readNumber(viewBox), y = kesp::SVG::readNumber(viewBox);
    const float width = kesp::SVG::readNumber(viewBox), height = kesp::SVG::readNumber(viewBox);
    mark.centre = {x + width / 2, y + height / 2};
    collectPaths(*root, mark);
    if (mark.shapes.empty())
        return std::nullopt;
    return mark;
}

std::optional<StillMark> embeddedStillMark()
{
    const auto logo = res_embed::getResource("ostrel-logo.svg", "OstrelLogo");
    return readStillMark(std::string_view(reinterpret_cast<const char*>(logo.data()), size_t(logo.size())));
}

void StillMark::paint(kesp::Graphics::Context& context, float width, float height) const
{
    auto* cairo = dynamic_cast<kesp::Graphics::CairoContext*>(&context);
    if (!cairo || width <= 0 || height <= 0)
        return;
    cairo_t* cr = cairo->nativeContext();
    cairo_save(cr);
    // The height alone sets the scale, so a wide view does not stretch the mark.
    const double unit = double(height) / LoaderMark::unitsPerViewHeight;
    // Cairo applies the last transform to the points first: the design centre moves to the origin,
    // is scaled, and then lands at the mark's place in the view.
    cairo_translate(cr, width / 2.0, height * (1.0 - LoaderMark::centreUp));
    cairo_scale(cr, unit, unit);
    cairo_translate(cr, -centre.x, -centre.y);
    // The shapes' coverage first, added up: where two strokes meet, their edges' partial coverage would
    // otherwise leave a faint seam between them.
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    // ADD sums alpha up to 1: two edges that each cover half a pixel give full coverage, where
    // OVER would give 0.75.
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    for (const auto& shape : shapes)
    {
        cairo_new_path(cr);
        for (const auto& contour : shape.contours)
        {
            if (contour.points.empty())
                continue;
            cairo_move_to(cr, contour.points[0].x, contour.points[0].y);
            for (size_t i = 1; i < contour.points.size(); ++i)
                cairo_line_to(cr, contour.points[i].x, contour.points[i].y);
            if (contour.closed)
                cairo_close_path(cr);
        }
        if (shape.filled)
        {
            cairo_set_fill_rule(cr, shape.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
            // The path is kept, because the stroke below traces the same outline; the next shape
            // starts with a new path.
            cairo_fill_preserve(cr);
        }
        if (shape.strokeWidth > 0)
        {
            cairo_set_line_width(cr, shape.strokeWidth);
            cairo_set_line_cap(cr, shape.cap == kesp::GPUWidgets::LineCap::round    ? CAIRO_LINE_CAP_ROUND
                                   : shape.cap == kesp::GPUWidgets::LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                                                    : CAIRO_LINE_CAP_BUTT);
            cairo_stroke_preserve(cr);
        }
    }
    // The current path is not part of what cairo_save() and cairo_restore() keep, so the last
    // outline would otherwise stay behind in the caller's context.
    cairo_new_path(cr);
    cairo_pattern_t* coverage = cairo_pop_group(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgb(cr, loaderPrimary[0], loaderPrimary[1], loaderPrimary[2]);
    cairo_mask(cr, coverage);
    // Popping the group hands its pattern to this function, which has to release it.
    cairo_pattern_destroy(coverage);
    cairo_restore(cr);
}
} // namespace Ostrel
