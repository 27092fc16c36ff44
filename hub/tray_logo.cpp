#include "hub/tray_logo.h"

#include "kesp/gpu/gpu_view.h"
#include "kesp/resources/resources.h"
#include "kesp/svg/values.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace Ostrel::Graphics
{

kesp::Graphics::Image makeLogoTrayIcon()
{
    const auto bytes = res_embed::getResource("ostrel-logo.svg", "OstrelLogo");
    if (bytes.size() == 0)
        return {};
    auto root = kesp::SVG::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!root)
        return {};
    detail::setStrokes(*root, detail::colourText({0, 0, 0, 1}));
    return detail::renderLogo(*root, 180, 180);
}

namespace detail
{
std::string colourText(const std::array<float, 4>& rgba)
{
    int channel[4];
    for (int i = 0; i < 4; ++i)
        channel[i] = rgba[size_t(i)] < 0 ? 0 : int(std::min(1.0f, rgba[size_t(i)]) * 255 + 0.5f);
    char text[10];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", channel[0], channel[1], channel[2], channel[3]);
    return text;
}

void setStrokes(kesp::SVG::SVGElement& root, const std::string& colour)
{
    // Depth-first with an explicit stack: the reader allows deep documents.
    std::vector<kesp::SVG::SVGElement*> pending{&root};
    while (!pending.empty())
    {
        auto* element = pending.back();
        pending.pop_back();
        if (auto stroke = element->attributes.find("stroke"); stroke != element->attributes.end())
            stroke->second = colour;
        for (auto child = element->children.rbegin(); child != element->children.rend(); ++child)
            pending.push_back(&*child);
    }
}

namespace
{
void setSource(cairo_t* cr, const std::string& paint)
{
    const auto parsed = kesp::SVG::parseColour(paint).colour;
    cairo_set_source_rgba(cr, parsed[0], parsed[1], parsed[2], parsed[3]);
}

void tracePath(cairo_t* cr, const std::string& data)
{
    kesp::GPUWidgets::Path path;
    kesp::SVG::parsePathData(data, path);
    for (const auto& contour : path.contours)
    {
        if (contour.points.empty())
            continue;
        cairo_move_to(cr, contour.points.front().x, contour.points.front().y);
        for (size_t i = 1; i < contour.points.size(); ++i)
            cairo_line_to(cr, contour.points[i].x, contour.points[i].y);
        if (contour.closed)
            cairo_close_path(cr);
    }
}

std::string attribute(const kesp::SVG::SVGElement& element, const std::string& name)
{
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? std::string() : found->second;
}
} // namespace

kesp::Graphics::Image renderLogo(const kesp::SVG::SVGElement& root, int width, int height)
{
    kesp::Graphics::Image image;
    if (width <= 0 || height <= 0)
        return image;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    const auto box = kesp::SVG::parseNumberList(attribute(root, "viewBox"));
    if (box.size() == 4 && box[2] > 0 && box[3] > 0)
    {
        const double scale = std::min(width / box[2], height / box[3]);
        cairo_translate(cr, (width - box[2] * scale) / 2, (height - box[3] * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_translate(cr, -box[0], -box[1]);
    }
    std::vector<const kesp::SVG::SVGElement*> pending{&root};
    while (!pending.empty())
    {
        const auto* element = pending.back();
        pending.pop_back();
        for (auto child = element->children.rbegin(); child != element->children.rend(); ++child)
            pending.push_back(&*child);
        if (element->tag != "path")
            continue;
        const std::string fill = attribute(*element, "fill"), stroke = attribute(*element, "stroke");
        if (fill != "none")
        {
            tracePath(cr, attribute(*element, "d"));
            cairo_set_fill_rule(cr, attribute(*element, "fill-rule") == "evenodd" ? CAIRO_FILL_RULE_EVEN_ODD
                                                                                   : CAIRO_FILL_RULE_WINDING);
            setSource(cr, fill.empty() ? "black" : fill);
            cairo_fill(cr);
        }
        if (!stroke.empty() && stroke != "none")
        {
            tracePath(cr, attribute(*element, "d"));
            const auto strokeWidth = kesp::SVG::leadingNumber(attribute(*element, "stroke-width"));
            cairo_set_line_width(cr, strokeWidth ? *strokeWidth : 1.0);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            setSource(cr, stroke);
            cairo_stroke(cr);
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    // Cairo keeps premultiplied BGRA words; images are straight RGBA.
    uint8_t* out = image.allocate(width, height);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; out && y < height; ++y)
        kesp::GPU::unpremultiplyBgra(data + size_t(y) * size_t(stride), out + size_t(y) * size_t(width) * 4,
                                     size_t(width));
    cairo_surface_destroy(surface);
    return image;
}
} // namespace detail

} // namespace Ostrel::Graphics
