#include "kesp/svg/render_to_image.h"

#include "kesp/core/log.h"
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
    component.drawnOnce = true;
    component.setDocument(document);
    component.rebuild();
    component.repaint();
    // The host's own snapshot: an empty image when the GPU failed the frame or gave up waiting for it,
    // where drawing the host into a bitmap would show a failed frame as a transparent one.
    Graphics::Image image = host.snapshot(1);
    if (image.getWidth() != width || image.getHeight() != height) {
        kesp::log("kesp: an SVG document of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels could not be drawn: the GPU did not finish its frame");
        return {};
    }
    return image;
}
} // namespace kesp::SVG
