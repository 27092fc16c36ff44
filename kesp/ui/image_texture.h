// A GPU copy of an image's pixels, shared by every draw of the same pixels (the host's image texture cache
// hands them out by content). Draw lists hold them through shared pointers.
#pragma once

#include "kesp/gpu/texture.h"

#include <array>
#include <cstdint>

namespace kesp::UI
{
class ImageTexture
{
  public:
    GPU::Texture texture;
    std::array<int32_t, 2> size{}; // width, height in pixels
    uint64_t contentHash = 0;
};
} // namespace kesp::UI
