#include "kesp/svg/render_to_image.h"

#include "kesp/gpu/device.h"
#include "kesp/svg/svg_component.h"
#include "kesp/ui/component_host.h"

namespace kesp::SVG
{
Graphics::Image renderToImage(const SVGElement& document, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || !GPU::Device::shared().native())
        return {};
    // The host goes before the component: declared after it.
    SVGComponent component;
    UI::ComponentHost host;
    host.backgroundColour = {0, 0, 0, 0};
    host.repaint();
    host.setBounds({0, 0, float(width), float(height)});
    host.resized();
    host.setRootComponent(&component);
    component.setDocument(document);
    component.rebuild();
    component.repaint();
    return host.renderToImage(1);
}
} // namespace kesp::SVG
