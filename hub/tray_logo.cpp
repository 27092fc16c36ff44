/*
 * Turns the embedded logo document into a black image: its bytes are parsed into an element tree,
 * the strokes in that tree are overwritten, and the tree is rendered. A missing or unparsable logo
 * gives an empty image, so a caller that needs pixels has to test it first.
 */
#include "hub/tray_logo.h"

#include "kesp/resources/resources.h"
#include "kesp/svg/render_to_image.h"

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
    return kesp::SVG::renderToImage(*root, 180, 180);
}

namespace detail
{
std::string colourText(const std::array<float, 4>& rgba)
{
    int channel[4];
    for (int i = 0; i < 4; ++i)
        channel[i] = rgba[size_t(i)] < 0 ? 0 : int(std::min(1.0f, rgba[size_t(i)]) * 255 + 0.5f);
    // Nine characters and the closing null: the clamp keeps each channel within 0 to 255, so two
    // hex digits hold it.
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
        // Pushed last to first, so that the first child is on top of the stack and is taken next.
        for (auto child = element->children.rbegin(); child != element->children.rend(); ++child)
            pending.push_back(&*child);
    }
}

} // namespace detail

} // namespace Ostrel::Graphics
