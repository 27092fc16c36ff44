// One SVG document drawn into a bitmap of a given pixel size, transparent where nothing is drawn, through
// the same GPU path components use on screen: a throw-away component under a throw-away host that is
// never shown. Message thread; blocks until the pixels are read back.
//
//   auto logo = kesp::SVG::parse(text.data(), text.size());
//   kesp::Graphics::Image icon = kesp::SVG::renderToImage(*logo, 180, 180);   // empty without a GPU
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/svg/document.h"

namespace kesp::SVG
{
// The empty image for a size that is not positive (the GPU is not touched then), without a GPU device, and
// when the GPU failed the frame or its wait gave up (logged).
// The document is copied; the caller's tree is left as it was.
Graphics::Image renderToImage(const SVGElement& document, int32_t width, int32_t height);
} // namespace kesp::SVG
