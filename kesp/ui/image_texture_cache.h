// Hands out the GPU copies of images by content: equal pixels share one texture however many images carry
// them, and a pixel buffer is hashed again only when its revision changes. One per component host; the
// host prunes it once a frame, after the draw lists were recorded. Drawing thread only.
//
//   std::shared_ptr<ImageTexture> texture = host.imageTextures.acquire(image);   // empty: cannot upload
//   g.drawImage(texture, {0, 0, 64, 64}, {10, 10, 32, 32}, {}, {}, 1);
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/ui/image_texture.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace kesp::UI
{
class ImageTextureCache
{
  public:
    // Empty for an image smaller than 1 x 1, too large, with a buffer of the wrong length, or when the
    // texture cannot be made (nothing is cached then, so the next call tries again).
    std::shared_ptr<ImageTexture> acquire(const kesp::Graphics::Image& image);
    // Drops the textures no draw list holds any more, and the memos of buffers that are gone.
    void prune();
    void clear();

    struct BufferMemo
    {
        std::weak_ptr<kesp::Graphics::Image::Buffer> buffer;
        uint64_t revision = 0;
        uint64_t contentHash = 0;
    };

    std::unordered_map<uint64_t, std::shared_ptr<ImageTexture>> byContent;
    std::unordered_map<uintptr_t, BufferMemo> byBuffer; // keyed by the buffer's address, 0 for none
};

// FNV-1a over the width, the height (4 little-endian bytes each) and the pixel bytes.
uint64_t imageContentHash(int32_t width, int32_t height, const uint8_t* pixels, size_t length);
} // namespace kesp::UI
