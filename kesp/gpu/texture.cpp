/*
 * Creates Vulkan images from a descriptor and moves pixels between them and host memory.
 * Construction validates the request, checks it against the device and builds the images in a
 * local record, which becomes `native` only once the required ones exist; until then the getters
 * answer with defaults. Uploads become a list of region writes, packed into one staging buffer and
 * submitted without waiting, while read-back waits for the GPU. Copies and blits here name the
 * GENERAL layout throughout, so no step has to track layouts.
 */
#include "kesp/gpu/texture.h"

#include "kesp/graphics/image.h"
#include "kesp/gpu/upload_plan.h"
#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kesp::GPU
{
// Here `depth` is the depth attachment; the extent of a 3-D texture is `shape.depth`.
struct Texture::Native
{
    // Declared first, so it is released last, after the images below have dropped their
    // references.
    std::shared_ptr<Device::Native> device;
    int32_t width = 0, height = 0;
    PixelFormat format = PixelFormat::RGBA8Unorm;
    TextureShape shape;
    bool mipmapsOnGpu = false, renderTarget = false, shaderWrite = false;
    int32_t sampleCount = 1;
    bool readableDepth = false;
    std::shared_ptr<ImageNative> colour, multisample, depth, depthResolve;
};

namespace
{
// The image getters return references, so an invalid texture needs a lasting null pointer to refer
// to.
const std::shared_ptr<ImageNative> noImage;

int fullChain(int32_t a, int32_t b)
{
    // One level plus one for each halving of the longer side: 256 by 64 gives 1 + 8 = 9, and 5 by
    // 3 gives 1 + 2 = 3. The longer side must be positive, which `validateShape` checks before
    // calling.
    return 1 + int(std::floor(std::log2(double(std::max(a, b)))));
}

bool isCube(TextureType t)
{
    return t == TextureType::Cube || t == TextureType::CubeArray;
}

// Validates the descriptor into a shape; false refuses the texture.
bool validateShape(const TextureDescriptor& d, bool hasPixels, TextureShape& shape)
{
    TextureType type = d.type;
    // The flag is a shorthand that turns the default 2-D type into a cube; any other explicit type
    // contradicts it and is refused.
    if (d.cube)
    {
        if (type != TextureType::Texture2D && type != TextureType::Cube)
            return false;
        type = TextureType::Cube;
    }
    // Values beyond the last enumerator fall back to plain 2-D, so the code below meets known
    // types only.
    if (uint32_t(type) > 4)
        type = TextureType::Texture2D;
    if (d.width <= 0 || d.height <= 0 || d.layers <= 0 || d.depth <= 0)
        return false;
    const bool arrayType = type == TextureType::Texture2DArray || type == TextureType::CubeArray;
    // Layers belong to the array types and depth to volumes; a stray value elsewhere refuses the
    // texture instead of being ignored.
    if ((!arrayType && d.layers != 1) || (type != TextureType::Texture3D && d.depth != 1))
        return false;
    if (isCube(type) && d.width != d.height)
        return false;
    if (d.renderTarget && d.sampleCount > 1)
    {
        if (type != TextureType::Texture2D || d.mipLevels > 1)
            return false;
    }
    else if (type == TextureType::Texture3D)
    {
        if (isCompressed(d.format) || (d.renderTarget && (d.depthAttachment || d.sampleableDepth || d.stencil)))
            return false;
    }
    if (d.mipLevels < 0)
        return false;
    // Starts with one level. A request for generated mipmaps keeps just that one when there are no
    // pixels, or when the format is compressed or integer, or the type is 3-D.
    shape = {type, d.width, d.height, d.depth, d.layers, 1, false};
    if (d.mipLevels > 0)
    {
        if (d.generateMipmaps)
            return false;
        // Picks the longer of width and depth for volumes, so the limit follows the longest of
        // three sides: 16 by 8 by 64 allows `fullChain(8, 64)` = 7 levels.
        const int32_t across = type == TextureType::Texture3D && d.depth >= d.width ? d.depth : d.width;
        if (d.mipLevels > fullChain(d.height, across))
            return false;
        // Explicit levels need a source for their contents: pixels now, or later rendering or
        // shader writes.
        if (!hasPixels && !d.renderTarget && !d.shaderWrite)
            return false;
        shape.levels = d.mipLevels;
        shape.explicitLevels = true;
    }
    else if (d.generateMipmaps && hasPixels && !isCompressed(d.format) && !formatIsInteger(d.format) &&
             type != TextureType::Texture3D)
        shape.levels = fullChain(d.width, d.height);
    return true;
}

VkSampleCountFlagBits sampleBits(int32_t count)
{
    // Vulkan's sample-count bits equal the counts themselves (`VK_SAMPLE_COUNT_4_BIT` is 4), so a
    // cast is enough for the powers of two it defines.
    return VkSampleCountFlagBits(count);
}

// Writes the regions through one staging buffer and one command buffer, submitted without waiting.
void writeRegions(const std::shared_ptr<ImageNative>& image, PixelFormat format, const std::vector<RegionWrite>& writes)
{
    int64_t total = 0;
    // Counts tight rows only, so padding in the caller's rows takes no staging space. Compressed
    // formats count rows of blocks, not of pixels.
    for (const auto& w : writes)
        total += bytesPerRow(format, w.width) * blockRows(format, w.height) * w.depth;
    // An empty list ends here, since Vulkan does not allow a buffer of size 0.
    if (total <= 0)
        return;
    const auto staging = makeBuffer(image->device, total);
    if (!staging)
        return;
    VkCommandBuffer commandBuffer = image->device->beginCommands();
    if (!commandBuffer)
        return;
    std::vector<VkBufferImageCopy> copies;
    int64_t at = 0;
    for (const auto& w : writes)
    {
        const int64_t row = bytesPerRow(format, w.width);
        const int32_t rows = blockRows(format, w.height);
        // Without an image stride, the slices of the source follow one another at `bytesPerRow`
        // times the row count.
        const int64_t sourceImage = w.bytesPerImage > 0 ? w.bytesPerImage : w.bytesPerRow * rows;
        // Repacks row by row. For an RGBA8 region 2 pixels wide with a source stride of 12, `row`
        // is 8: the source advances by 12 bytes a row and the staging buffer by 8.
        for (int32_t z = 0; z < w.depth; ++z)
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(static_cast<uint8_t*>(staging->mapped) + at + (int64_t(z) * rows + y) * row,
                            w.bytes + z * sourceImage + y * w.bytesPerRow, size_t(row));
        // `bufferRowLength` and `bufferImageHeight` stay 0, which tells Vulkan that the data is
        // packed tightly to the extent, as the loop above left it.
        VkBufferImageCopy copy{};
        copy.bufferOffset = VkDeviceSize(at);
        // A Vulkan 3-D image has a single array layer, so a volume's slice is chosen by the z
        // offset and the layer must be 0.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(w.level), image->is3D ? 0u : uint32_t(w.slice),
                                 1};
        copy.imageOffset = {w.x, w.y, w.z};
        copy.imageExtent = {uint32_t(w.width), uint32_t(w.height), uint32_t(w.depth)};
        copies.push_back(copy);
        at += row * rows * w.depth;
    }
    vkCmdCopyBufferToImage(commandBuffer, staging->buffer, image->image, VK_IMAGE_LAYOUT_GENERAL,
                           uint32_t(copies.size()), copies.data());
    // The copy may still be pending when this function returns and drops its own reference, so the
    // submission is handed the staging buffer and the image.
    image->device->submit(commandBuffer, {staging, image}, "upload");
}
} // namespace

Texture::Texture(Device& device, const TextureDescriptor& d, const void* pixels)
{
    const auto dev = deviceNative(device);
    if (!dev)
        return;
    TextureShape shape;
    if (!validateShape(d, pixels != nullptr, shape))
        return;
    int32_t samples = 1;
    // The sample count matters for render targets only; other textures are created with one sample
    // whatever the descriptor says.
    if (d.renderTarget && d.sampleCount > 1)
    {
        if (!device.supportsTextureSampleCount(d.sampleCount))
            return;
        samples = d.sampleCount;
    }
    if (d.shaderWrite && !device.supportsComputeWrite(d.format))
        return;
    if ((d.renderTarget || d.shaderWrite) && !isRenderable(d.format))
        return;
    if (isCompressed(d.format) && !device.supportsBCTextureCompression())
        return;
    if (shape.type == TextureType::CubeArray && !device.supportsCubeArrays())
        return;
    if (vulkanFormat(d.format) == VK_FORMAT_UNDEFINED)
        return;

    auto n = std::make_shared<Native>();
    n->device = dev;
    n->width = d.width;
    n->height = d.height;
    n->format = d.format;
    n->shape = shape;
    n->renderTarget = d.renderTarget;
    n->shaderWrite = d.shaderWrite;
    // Only a derived chain of two or more levels can be made on the GPU; explicit levels bring
    // their own pixels. When this is set, `upload` writes level 0 and blits the rest.
    n->mipmapsOnGpu = d.mipmapsOnGpu && shape.levels >= 2 && !shape.explicitLevels && uint32_t(d.format) <= 4;
    n->sampleCount = samples;

    ImageCreate c;
    const bool cube = isCube(shape.type);
    // Vulkan stores each cube as six layers, so a cube array of 2 takes 12.
    const int32_t arrayLayers = cube ? 6 * shape.layers : shape.layers;
    c.format = vulkanFormat(d.format);
    c.width = uint32_t(d.width);
    c.height = uint32_t(d.height);
    c.depth = uint32_t(shape.depth);
    c.levels = uint32_t(shape.levels);
    c.layers = uint32_t(arrayLayers);
    switch (shape.type)
    {
    case TextureType::Cube: c.viewType = VK_IMAGE_VIEW_TYPE_CUBE; break;
    case TextureType::CubeArray: c.viewType = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY; break;
    case TextureType::Texture2DArray: c.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY; break;
    case TextureType::Texture3D:
        c.viewType = VK_IMAGE_VIEW_TYPE_3D;
        c.type = VK_IMAGE_TYPE_3D;
        break;
    default: break;
    }
    // Vulkan demands this flag before a cube view can be made of the image.
    if (cube)
        c.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Lets single slices of the volume be viewed as 2-D layers, which rendering into them needs.
    if (shape.type == TextureType::Texture3D && d.renderTarget)
        c.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    c.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    if (d.renderTarget)
        c.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (d.shaderWrite)
        c.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    n->colour = makeImage(dev, c);
    if (!n->colour)
        return;
    if (samples > 1)
    {
        // Passes draw into this image and resolve into `colour`, so it is requested for attachment
        // use only and keeps the default level and layer counts.
        ImageCreate m;
        m.format = c.format;
        m.width = c.width;
        m.height = c.height;
        m.samples = sampleBits(samples);
        m.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        n->multisample = makeImage(dev, m);
        if (!n->multisample)
            return;
    }
    if (d.renderTarget && (d.depthAttachment || d.sampleableDepth || d.stencil))
    {
        // Starting from the colour settings keeps extent, levels and layers equal. Usage is
        // replaced, not extended, because the colour attachment bit does not suit a depth format.
        ImageCreate z = c;
        z.format = d.stencil ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
        z.samples = sampleBits(samples);
        z.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        // Single-sample depth can be sampled directly; multisampled depth gets the separate
        // resolve image below.
        if (d.sampleableDepth && samples == 1)
            z.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        n->depth = makeImage(dev, z);
        if (!n->depth)
            return;
        if (d.sampleableDepth && samples > 1)
        {
            ImageCreate r;
            r.format = z.format;
            r.width = c.width;
            r.height = c.height;
            r.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
            n->depthResolve = makeImage(dev, r);
        }
        // A resolve image that could not be made does not refuse the texture; it only leaves the
        // depth unreadable.
        n->readableDepth = n->depthResolve != nullptr || (samples == 1 && d.sampleableDepth);
    }
    // Must precede the upload, which does nothing while `native` is null.
    native = std::move(n);
    if (pixels)
        upload(pixels, 0);
}

Texture::Texture(Device& device, const Graphics::Image& image)
{
    TextureDescriptor d;
    d.width = image.getWidth();
    d.height = image.getHeight();
    // Pixels are taken from a valid image only; otherwise the texture is made without contents, or
    // refused if a side is not positive.
    const bool hasPixels = image.isValid();
    *this = Texture(device, d, hasPixels ? image.getPixels().data() : nullptr);
}

bool Texture::isValid() const
{
    return native != nullptr;
}
int32_t Texture::width() const
{
    return native ? native->width : 0;
}
int32_t Texture::height() const
{
    return native ? native->height : 0;
}
PixelFormat Texture::format() const
{
    return native ? native->format : PixelFormat::RGBA8Unorm;
}
TextureType Texture::textureType() const
{
    return native ? native->shape.type : TextureType::Texture2D;
}
int32_t Texture::depth() const
{
    return native ? native->shape.depth : 0;
}
int32_t Texture::layerCount() const
{
    return native ? native->shape.layers * (isCube(native->shape.type) ? 6 : 1) : 0;
}
int32_t Texture::mipLevelCount() const
{
    return native ? native->shape.levels : 0;
}
int32_t Texture::sampleCount() const
{
    return native ? native->sampleCount : 0;
}
bool Texture::isRenderTarget() const
{
    return native && native->renderTarget;
}
bool Texture::isShaderWritable() const
{
    return native && native->shaderWrite;
}
bool Texture::isDepth() const
{
    // Tells whether a depth attachment exists; the colour format plays no part.
    return native && native->depth;
}
bool Texture::hasStencil() const
{
    return native && native->depth && native->depth->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}
bool Texture::hasReadableDepth() const
{
    return native && native->readableDepth;
}
int32_t Texture::widthAtLevel(int32_t level) const
{
    // Halves with rounding down and never drops below 1: a width of 5 gives 5, 2, 1, 1. The level
    // itself is not checked, so callers pass one within the chain.
    return native ? std::max(1, native->width >> level) : 0;
}
int32_t Texture::heightAtLevel(int32_t level) const
{
    return native ? std::max(1, native->height >> level) : 0;
}
int32_t Texture::layersAtLevel(int32_t level) const
{
    if (!native)
        return 0;
    // Volumes lose slices with each level, while arrays and cubes keep their layer count.
    if (native->shape.type == TextureType::Texture3D)
        return std::max(1, native->shape.depth >> level);
    return layerCount();
}

const std::shared_ptr<ImageNative>& Texture::colourImage() const
{
    // The reference points into the shared record, so it holds only while some copy of the texture
    // keeps that record; copy the pointer to keep the image longer.
    return native ? native->colour : noImage;
}
const std::shared_ptr<ImageNative>& Texture::multisampleImage() const
{
    return native ? native->multisample : noImage;
}
const std::shared_ptr<ImageNative>& Texture::depthImage() const
{
    return native ? native->depth : noImage;
}
const std::shared_ptr<ImageNative>& Texture::depthResolveImage() const
{
    return native ? native->depthResolve : noImage;
}

uint64_t Texture::arrayLevelView(int32_t level) const
{
    if (!native || level < 0 || level >= native->shape.levels)
        return 0;
    const TextureType t = native->shape.type;
    if (t == TextureType::Texture2D || t == TextureType::Texture3D)
        return 0;
    // Cube faces appear as ordinary layers of the view, six for each cube.
    return uint64_t(native->colour->viewOf(VK_IMAGE_VIEW_TYPE_2D_ARRAY, uint32_t(level), 1, 0,
                                           uint32_t(layerCount())));
}

void Texture::upload(const void* pixels, int64_t bytesPerRow)
{
    if (!native || !pixels || bytesPerRow < 0)
        return;
    // Works on a copy of the shape: with GPU mipmaps the plan must cover level 0 alone, but the
    // record keeps the real level count for the blits.
    TextureShape shape = native->shape;
    if (native->mipmapsOnGpu)
        shape.levels = 1;
    const UploadPlan plan = makeUploadPlan(shape, native->format, pixels, bytesPerRow);
    if (!plan.ok)
        return;
    // Submitted before the blits, which read level 0.
    writeRegions(native->colour, native->format, plan.writes);
    if (native->mipmapsOnGpu)
    {
        // Each level is blitted from the one above; the barriers order the reads after the writes.
        const auto& image = native->colour;
        VkCommandBuffer commandBuffer = native->device->beginCommands();
        if (!commandBuffer)
            return;
        // Includes cube faces, so one blit a level covers every layer.
        const uint32_t layers = uint32_t(layerCount());
        for (int32_t level = 1; level < native->shape.levels; ++level)
        {
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(level - 1), 0, layers};
            // The first offset stays 0 and this one is the exclusive far corner. A 64 by 16
            // texture goes from 8 by 2 to 4 by 1 and then 2 by 1. Depth is 1 because volumes never
            // get a derived chain.
            blit.srcOffsets[1] = {widthAtLevel(level - 1), heightAtLevel(level - 1), 1};
            blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(level), 0, layers};
            blit.dstOffsets[1] = {widthAtLevel(level), heightAtLevel(level), 1};
            vkCmdBlitImage(commandBuffer, image->image, VK_IMAGE_LAYOUT_GENERAL, image->image,
                           VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
            fullBarrier(commandBuffer);
        }
        native->device->submit(commandBuffer, {image}, "mipmaps");
    }
}

void Texture::uploadRegion(float x, float y, float width, float height, const void* pixels, int64_t bytesPerRow)
{
    if (!native || bytesPerRow < 0 || !pixels)
        return;
    // Position and size are rounded separately, halves away from zero: x 0.5 with width 1.5
    // becomes 1 and 2, covering pixels 1 and 2.
    const int32_t ix = int32_t(std::lround(x)), iy = int32_t(std::lround(y));
    const int32_t iw = int32_t(std::lround(width)), ih = int32_t(std::lround(height));
    if (iw <= 0 || ih <= 0 || native->shape.type != TextureType::Texture2D || isCompressed(native->format))
        return;
    // Qualified because the parameter `bytesPerRow` hides the function of that name.
    const int64_t tight = GPU::bytesPerRow(native->format, iw);
    const int64_t row = bytesPerRow == 0 ? tight : bytesPerRow;
    // A rectangle that reaches outside is refused, not clipped: 8 pixels at x 60 of a 64-pixel
    // width write nothing. So is a stride shorter than one row.
    if (ix < 0 || iy < 0 || ix + iw > native->width || iy + ih > native->height || row < tight)
        return;
    // Smaller mip levels are not rebuilt here and keep their earlier contents.
    writeRegions(native->colour, native->format,
                 {{0, 0, ix, iy, 0, iw, ih, 1, static_cast<const uint8_t*>(pixels), row, row * ih}});
}

std::vector<uint8_t> Texture::readPixels(int32_t level, int32_t slice) const
{
    // `slice` counts cube faces as layers, and z slices for a volume, whose range shrinks with the
    // level: depth 8 has slices 0 and 1 at level 2.
    if (!native || level < 0 || level >= native->shape.levels || slice < 0 || slice >= layersAtLevel(level))
        return {};
    const auto& image = native->colour;
    const int32_t w = widthAtLevel(level), h = heightAtLevel(level);
    const int64_t row = GPU::bytesPerRow(native->format, w);
    const int32_t rows = blockRows(native->format, h);
    const auto staging = makeBuffer(native->device, row * rows);
    if (!staging)
        return {};
    VkCommandBuffer commandBuffer = native->device->beginCommands();
    if (!commandBuffer)
        return {};
    VkBufferImageCopy copy{};
    const bool is3D = native->shape.type == TextureType::Texture3D;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(level), is3D ? 0u : uint32_t(slice), 1};
    // For a volume the slice moves into the z offset, as its only array layer is 0.
    copy.imageOffset = {0, 0, is3D ? slice : 0};
    copy.imageExtent = {uint32_t(w), uint32_t(h), 1};
    vkCmdCopyImageToBuffer(commandBuffer, image->image, VK_IMAGE_LAYOUT_GENERAL, staging->buffer, 1, &copy);
    const uint64_t serial = native->device->submit(commandBuffer, {staging, image}, "read-back");
    // The staging memory holds the pixels only once the GPU has finished, so a failed submission
    // or wait gives an empty result instead of unfinished bytes.
    if (!serial || !native->device->waitFor(serial))
        return {};
    const auto* bytes = static_cast<const uint8_t*>(staging->mapped);
    // Copied out because the staging buffer's local reference ends with this call.
    return std::vector<uint8_t>(bytes, bytes + row * rows);
}
} // namespace kesp::GPU
