/*
 * Turns an image's pixels into a shared GPU texture in two steps: the buffer's address and
 * revision lead to a content hash, and the hash leads to the texture. The content map holds one
 * reference to each texture and callers share it. Pruning reads that count, so whoever still needs
 * a texture must be holding it by then.
 */
#include "kesp/ui/image_texture_cache.h"

#include <climits>

namespace kesp::UI
{
uint64_t imageContentHash(int32_t width, int32_t height, const uint8_t* pixels, size_t length)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    const auto add = [&hash](uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3ull; };
    for (int32_t value : {width, height})
        for (int i = 0; i < 4; ++i)
            add(uint8_t(uint32_t(value) >> (8 * i)));
    for (size_t i = 0; i < length; ++i)
        add(pixels[i]);
    return hash;
}

std::shared_ptr<ImageTexture> ImageTextureCache::acquire(const kesp::Graphics::Image& image)
{
    // 64-bit, so that 30000 x 30000 x 4 = 3600000000 is seen to exceed INT32_MAX instead of
    // wrapping.
    const int64_t width = image.getWidth(), height = image.getHeight();
    if (width < 1 || height < 1 || width * height * 4 > INT32_MAX)
        return {};
    const std::shared_ptr<kesp::Graphics::Image::Buffer>& buffer = image.getBuffer();
    if (!buffer || int64_t(buffer->bytes.size()) != width * height * 4)
        return {};

    // A new entry's weak pointer locks to null and so differs from the buffer, which forces the
    // first hash.
    BufferMemo& memo = byBuffer[reinterpret_cast<uintptr_t>(buffer.get())];
    // The same address may be a new buffer after the old one died: only a live match counts.
    if (memo.buffer.lock() != buffer || memo.revision != buffer->version)
    {
        memo.buffer = buffer;
        memo.revision = buffer->version;
        memo.contentHash = imageContentHash(int32_t(width), int32_t(height), buffer->bytes.data(), buffer->bytes.size());
    }
    const uint64_t hash = memo.contentHash;
    if (auto found = byContent.find(hash); found != byContent.end())
        return found->second;

    GPU::TextureDescriptor d;
    d.width = int32_t(width);
    d.height = int32_t(height);
    d.format = GPU::PixelFormat::RGBA8Unorm;
    d.generateMipmaps = true;
    d.mipmapsOnGpu = true;
    auto texture = std::make_shared<ImageTexture>();
    texture->texture = GPU::Texture(GPU::Device::shared(), d, buffer->bytes.data());
    if (!texture->texture.isValid())
        return {};
    texture->size = {int32_t(width), int32_t(height)};
    texture->contentHash = hash;
    byContent.emplace(hash, texture);
    return texture;
}

void ImageTextureCache::prune()
{
    // A count of 1 is the map's own reference. Textures go first, because the memo pass looks up
    // which hashes are left.
    std::erase_if(byContent, [](const auto& entry) { return entry.second.use_count() == 1; });
    std::erase_if(byBuffer,
                  [this](const auto& entry)
                  { return entry.second.buffer.expired() || !byContent.contains(entry.second.contentHash); });
}

void ImageTextureCache::clear()
{
    byContent.clear();
    byBuffer.clear();
}
} // namespace kesp::UI
