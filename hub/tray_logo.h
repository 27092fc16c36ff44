// The tray's image: the product's logo drawn in opaque black at 180 x 180 pixels, for the tray icon the
// application makes. Message thread.
//
//   kesp::Graphics::TrayIcon tray;
//   tray.setImage(Ostrel::Graphics::makeLogoTrayIcon());   // empty when the logo is missing
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/svg/document.h"

#include <array>
#include <string>

namespace Ostrel::Graphics
{

// The logo ("ostrel-logo.svg" of group OstrelLogo) with every stroke in black, 180 x 180, drawn on the GPU
// device the way components are; an empty image when the logo is missing or does not parse, or without a
// GPU. Blocks until the pixels are read back.
kesp::Graphics::Image makeLogoTrayIcon();

namespace detail
{
// "#rrggbbaa", each channel the integer part of min(1, c) x 255 + 0.5, a negative one 0: black is
// "#000000ff".
std::string colourText(const std::array<float, 4>& rgba);
// Every element with a "stroke" attribute gets this stroke, the root first, then the children in document
// order.
void setStrokes(kesp::SVG::SVGElement& root, const std::string& colour);
} // namespace detail

} // namespace Ostrel::Graphics
