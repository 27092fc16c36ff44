/*
 * Paints through Cairo and lays out text with Pango. A path is a recorded list of operations,
 * replayed into Cairo's current path when it is filled or stroked. A context brackets its work
 * between a cairo_save in its constructor and the matching restore in its destructor, counting the
 * saves made in between. The colour is held twice, as Cairo's source and as a member, and the two
 * are kept in step. Measuring and drawing text share one Pango set-up.
 */
#include "kesp/graphics/context.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <pango/pangocairo.h>
#include <variant>

namespace kesp::Graphics
{
namespace
{
struct MoveTo
{
    Geometry::Point<float> point;
};
struct LineTo
{
    Geometry::Point<float> point;
};
struct RoundedRect
{
    Geometry::Rectangle rect;
    float radius;
};
using PathOperation = std::variant<MoveTo, LineTo, RoundedRect>;

void replayRoundedRect(cairo_t* cr, const RoundedRect& op)
{
    const auto& r = op.rect;
    const double radius = op.radius;
    // Drops the current point; cairo_arc would otherwise join it to the first corner with a
    // straight line.
    cairo_new_sub_path(cr);
    if (radius <= 0)
    {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    const double right = r.x + r.width;
    const double bottom = r.y + r.height;
    // Angles grow clockwise as y points down, and cairo_arc links each corner to the one before
    // with a straight edge. For 40 x 20 at the origin with radius 10 the centres are (30, 10)
    // twice, then (10, 10) twice: two half circles.
    cairo_arc(cr, right - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, bottom - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    // Draws the top edge, from the end of the top left arc back to the start of the top right one.
    cairo_close_path(cr);
}

// Text is laid out without hinted metrics, so widths scale with the font and match on screen and in images.
void configureForText(PangoContext* context)
{
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
}
} // namespace

struct Path::Native
{
    std::vector<PathOperation> operations;
};

struct Font::Native
{
    // Takes ownership of the description and frees it at the end, hence no copying; fonts share it
    // through a shared_ptr.
    explicit Native(PangoFontDescription* description) : description(description) {}
    ~Native() { pango_font_description_free(description); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    PangoFontDescription* description;
};

Path::Path() : native(std::make_shared<Native>()) {}

void Path::moveTo(Geometry::Point<float> point) { native->operations.emplace_back(MoveTo{point}); }

void Path::lineTo(Geometry::Point<float> point) { native->operations.emplace_back(LineTo{point}); }

void Path::addRoundedRect(const Geometry::Rectangle& rect, float radius)
{
    // The outer max keeps the upper bound at 0 for a negative width or height, since std::clamp is
    // undefined when the bounds cross. For 40 x 20 the bound is 10, so 500 becomes 10 and -5
    // becomes 0.
    const float largest = std::max(0.0f, std::min(rect.width, rect.height) / 2);
    native->operations.emplace_back(RoundedRect{rect, std::clamp(radius, 0.0f, largest)});
}

// Adds to whatever path the Cairo context already holds, so callers start with cairo_new_path.
// Points go through the transform in force now, not the one at recording time.
void Path::replay(cairo_t* cr) const
{
    for (const auto& operation : native->operations)
    {
        if (const auto* move = std::get_if<MoveTo>(&operation))
            cairo_move_to(cr, move->point.x, move->point.y);
        else if (const auto* line = std::get_if<LineTo>(&operation))
            cairo_line_to(cr, line->point.x, line->point.y);
        else
            replayRoundedRect(cr, std::get<RoundedRect>(operation));
    }
}

Font Font::makeNative(const Font& description)
{
    Font font(description.name, description.size);
    PangoFontDescription* native = pango_font_description_from_string(description.name.c_str());
    if (!native)
        return font;
    // The name is a family; sizes are in the context's units, which are points.
    pango_font_description_set_family(native, description.name.c_str());
    // Pango counts in 1/1024 units: size 20 is stored as 20480. An absolute size is not scaled by
    // the font map's resolution.
    pango_font_description_set_absolute_size(native, double(description.size) * PANGO_SCALE);
    font.native = std::make_shared<Native>(native);
    return font;
}

float getStringWidth(const std::string& text, const Font& font)
{
    // Also guards the dereference of the native part below.
    if (text.empty() || !font.hasNative())
        return 0;
    // The default font map belongs to Pango and is not released here, unlike the context and
    // layout.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    configureForText(context);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font.getNative()->description);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    g_object_unref(context);
    return float(logical.width) / PANGO_SCALE;
}

CairoContext::CairoContext(cairo_t* cr, bool renderingToImage) : Context(renderingToImage), cr(cr)
{
    // This save is not counted in savedStates; the destructor's last restore pairs with it.
    cairo_save(cr);
    setColour(colour);
}

CairoContext::~CairoContext()
{
    for (; savedStates > 0; --savedStates)
        cairo_restore(cr);
    cairo_restore(cr);
}

void CairoContext::saveState()
{
    cairo_save(cr);
    ++savedStates;
}

void CairoContext::restoreState()
{
    // One more restore would pop the constructor's own save.
    if (savedStates == 0)
        return;
    cairo_restore(cr);
    --savedStates;
    // The colour lives in Cairo's state too, so it follows the restore.
    double r, g, b, a;
    // Succeeds for a solid colour source; with another kind of pattern the member keeps its value.
    if (cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) == CAIRO_STATUS_SUCCESS)
        colour = {float(r), float(g), float(b), float(a)};
}

void CairoContext::translate(float x, float y) { cairo_translate(cr, x, y); }

void CairoContext::scale(float sx, float sy) { cairo_scale(cr, sx, sy); }

void CairoContext::rotate(float radians) { cairo_rotate(cr, radians); }

void CairoContext::setColour(Colour newColour)
{
    colour = newColour;
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
}

void CairoContext::fillRect(const Geometry::Rectangle& rect)
{
    // Cairo's path is not part of the saved state, so leftovers must be cleared before each shape.
    cairo_new_path(cr);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr);
}

void CairoContext::fillRoundedRect(const Geometry::Rectangle& rect, float cornerRadius)
{
    Path path;
    path.addRoundedRect(rect, cornerRadius);
    fillPath(path);
}

void CairoContext::setLineWidth(float width) { cairo_set_line_width(cr, width); }

void CairoContext::strokeRect(const Geometry::Rectangle& rect)
{
    cairo_new_path(cr);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_stroke(cr);
}

void CairoContext::drawLine(Geometry::Point<float> from, Geometry::Point<float> to)
{
    Path path;
    path.moveTo(from);
    path.lineTo(to);
    strokePath(path);
}

void CairoContext::fillPath(const Path& path)
{
    cairo_new_path(cr);
    path.replay(cr);
    // With the winding rule, overlapping shapes traced in the same direction merge instead of
    // cutting a hole.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
}

void CairoContext::strokePath(const Path& path)
{
    cairo_new_path(cr);
    path.replay(cr);
    cairo_stroke(cr);
}

void CairoContext::drawText(const std::string& text, Geometry::Point<float> baseline, const Font& font)
{
    if (text.empty() || !font.hasNative())
        return;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    configureForText(pango_layout_get_context(layout));
    // Brings the layout in line with the current transform and target of cr.
    pango_cairo_update_layout(cr, layout);
    pango_layout_set_font_description(layout, font.getNative()->description);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    // Pango draws from the layout's top left corner, so the start is raised by the distance to the
    // first baseline: with y 30 and an ascent of 18 it is 12.
    const double ascent = double(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    cairo_save(cr);
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
    cairo_new_path(cr);
    cairo_move_to(cr, baseline.x, baseline.y - ascent);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}
} // namespace kesp::Graphics
