// GPU textures: `TextureDescriptor` says what to make, `Texture` holds the image (plus its multisample,
// depth and depth-resolve companions for render targets) and uploads pixels through staging copies.
//
//   kesp::GPU::TextureDescriptor d;
//   d.width = 64; d.height = 64; d.renderTarget = true;
//   kesp::GPU::Texture target(kesp::GPU::Device::shared(), d, nullptr);
//   std::vector<uint8_t> rgba = target.readPixels();   // 64 * 64 * 4 bytes, after the GPU finished
//
// Copies share one image. A refused descriptor gives an invalid texture; operations on it do nothing.
// Used on the drawing thread.
#pragma once

#include "kesp/gpu/device.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::Graphics
{
class Image;
}

namespace kesp::GPU
{
struct ImageNative;

enum class TextureType : uint32_t
{
    Texture2D = 0,
    Cube,
    Texture2DArray,
    CubeArray,
    Texture3D,
};

struct TextureDescriptor
{
    int32_t width = 0;
    int32_t height = 0;
    PixelFormat format = PixelFormat::RGBA8Unorm;
    bool renderTarget = false;
    bool shaderWrite = false;
    bool generateMipmaps = false;
    bool mipmapsOnGpu = false;
    int32_t mipLevels = 0; // 0: one level, or the whole chain with generateMipmaps
    bool depthAttachment = false;
    bool sampleableDepth = false;
    bool stencil = false;
    int32_t sampleCount = 1;
    bool cube = false;
    TextureType type = TextureType::Texture2D;
    int32_t layers = 1;
    int32_t depth = 1;
};

// The validated shape an upload plan reads.
struct TextureShape
{
    TextureType type = TextureType::Texture2D;
    int32_t width = 0, height = 0, depth = 1, layers = 1, levels = 1;
    bool explicitLevels = false;
};

class Texture
{
public:
    struct Native;

    Texture() = default;
    // Creates the texture and, with pixels, uploads level 0 (or every explicit level) tightly packed.
    Texture(Device& device, const TextureDescriptor& descriptor, const void* pixels);
    // An RGBA8Unorm 2-D texture of the image's size and pixels.
    Texture(Device& device, const Graphics::Image& image);

    bool isValid() const;
    int32_t width() const;
    int32_t height() const;
    PixelFormat format() const;
    TextureType textureType() const;
    int32_t depth() const;
    int32_t layerCount() const; // layers, times 6 for the cube types
    int32_t mipLevelCount() const;
    int32_t sampleCount() const;
    bool isRenderTarget() const;
    bool isShaderWritable() const;
    bool isDepth() const;
    bool hasStencil() const;
    bool hasReadableDepth() const;
    int32_t widthAtLevel(int32_t level) const;
    int32_t heightAtLevel(int32_t level) const;
    int32_t layersAtLevel(int32_t level) const;

    // Uploads whole levels; bytesPerRow 0 means tight rows, a negative one does nothing. The copy is
    // submitted at once in its own command buffer, ordered before every later frame.
    void upload(const void* pixels, int64_t bytesPerRow);
    // Writes one rectangle of level 0, slice 0 (rounded to whole pixels); ignored for compressed formats
    // and for types other than Texture2D.
    void uploadRegion(float x, float y, float width, float height, const void* pixels, int64_t bytesPerRow);

    // The tight bytes of one level and slice once the GPU has finished every earlier submission; empty for
    // an invalid texture or an image outside it. For tests, snapshots and read-back.
    std::vector<uint8_t> readPixels(int32_t level = 0, int32_t slice = 0) const;

    // The platform images for passes: colour, multisample colour, depth and depth resolve (null if none).
    const std::shared_ptr<ImageNative>& colourImage() const;
    const std::shared_ptr<ImageNative>& multisampleImage() const;
    const std::shared_ptr<ImageNative>& depthImage() const;
    const std::shared_ptr<ImageNative>& depthResolveImage() const;
    // A 2-D-array view of one level of an array or cube texture (compute passes bind it); 0 otherwise.
    uint64_t arrayLevelView(int32_t level) const;

    const std::shared_ptr<Native>& nativePart() const { return native; }

private:
    std::shared_ptr<Native> native;
};
} // namespace kesp::GPU
