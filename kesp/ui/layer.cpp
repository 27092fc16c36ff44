/*
 * Keeps a layer's texture fitting its size, and unlinks the layer from its components when it
 * dies. Preparing rounds the size up to whole pixels, keeps the current texture if it still serves
 * and otherwise replaces it. Success says nothing about the content: valid is cleared on failure
 * but not set here.
 */
#include "kesp/ui/layer.h"

#include "kesp/ui/component.h"

#include "kesp/core/log.h"

#include <algorithm>
#include <cmath>

namespace kesp::UI
{
Layer::~Layer()
{
    // Leaves the list before the repaint below, so that the owner no longer reaches this layer
    // through it.
    if (owner)
        std::erase(owner->layers, this);
    if (content)
        content->layer = nullptr;
    content = nullptr;
    if (owner)
        owner->repaint();
    texture.reset();
    onRender = nullptr;
    onPaint = nullptr;
}

bool Layer::prepareTexture(float scale)
{
    // The 0.001 absorbs float noise: 10 points at scale 1.1f come to 11.0000002, which would
    // otherwise round up to 12.
    const double width = std::ceil(double(size[0]) * scale - 0.001);
    const double height = std::ceil(double(size[1]) * scale - 0.001);
    // A size that is not finite is as unusable as an empty one, and must not reach the integer conversion.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1)
        return false;

    const double limit = hostedView ? 8192 : 4096;
    const auto fail = [&](double w, double h) {
        if (!failureLogged)
            log("kesp: a layer of ", int64_t(w), "x", int64_t(h), " pixels could not be given a texture and draws nothing");
        failureLogged = true;
        texture.reset();
        valid = false;
        return false;
    };
    if (width > limit || height > limit)
        return fail(width, height);

    pixelSize = {int32_t(width), int32_t(height)};
    textureScale = scale;

    const bool gpuRendered = isGpuRendered();
    const bool wantDepth = gpuRendered && (wantsDepth || wantsStencil);
    const bool wantStencil = gpuRendered && wantsStencil;
    const int32_t samples = gpuRendered ? sampleCount : 1;
    if (texture)
    {
        // Without a hosted view a larger texture still serves: 150 x 80 pixels fit one of 200 x
        // 100, and LayerRenderer::draw samples only that part.
        const bool sizeFits = hostedView ? texture->width() == pixelSize[0] && texture->height() == pixelSize[1]
                                         : texture->width() >= pixelSize[0] && texture->height() >= pixelSize[1];
        const bool hasDepth = texture->depthImage() != nullptr;
        if (sizeFits && hasDepth == wantDepth && (hasDepth && texture->hasStencil()) == wantStencil &&
            texture->sampleCount() == samples)
            return true;
    }

    texture.reset();
    GPU::TextureDescriptor descriptor;
    descriptor.width = pixelSize[0];
    descriptor.height = pixelSize[1];
    descriptor.format = GPU::PixelFormat::BGRA8Unorm;
    descriptor.renderTarget = true;
    if (gpuRendered)
    {
        descriptor.depthAttachment = wantDepth;
        descriptor.stencil = wantStencil;
        descriptor.sampleCount = sampleCount;
    }
    GPU::Texture made(GPU::Device::shared(), descriptor, nullptr);
    if (!made.isValid())
        return fail(width, height);
    texture = std::move(made);
    // Ends the run of failures, so the next one is logged again.
    failureLogged = false;
    return true;
}
} // namespace kesp::UI
