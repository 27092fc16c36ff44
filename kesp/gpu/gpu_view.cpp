#include "kesp/gpu/gpu_view.h"

#include "kesp/gpu/vulkan_internal.h"

#include <cmath>

namespace kesp::GPU
{
void DisplayLinkGate::apply(bool wanted)
{
    if (running == wanted)
        return;
    running = wanted;
    (wanted ? start : stop)();
}

void DisplayLinkGate::setAnimating(bool a)
{
    animating = a;
    apply(a && visible);
}

void DisplayLinkGate::setVisible(bool v)
{
    visible = v;
    apply(animating && v);
}

void unpremultiplyBgra(const uint8_t* bgra, uint8_t* rgba, size_t pixelCount)
{
    for (size_t i = 0; i < pixelCount; ++i)
    {
        const uint8_t* s = bgra + i * 4;
        uint8_t* d = rgba + i * 4;
        const uint32_t a = s[3];
        if (a == 0)
        {
            d[0] = d[1] = d[2] = d[3] = 0;
            continue;
        }
        auto straight = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
        d[0] = straight(s[2]);
        d[1] = straight(s[1]);
        d[2] = straight(s[0]);
        d[3] = uint8_t(a);
    }
}

GPUView::GPUView()
    : gate([this] { displayLink = std::make_unique<Threads::DisplayLink>([this](Threads::FrameTime t) { onTick(t); },
                                                                         getNativeHandle()); },
           [this] { displayLink.reset(); })
{
}

GPUView::~GPUView()
{
    displayLink.reset();
    observeWindowState(false);
    dropPresenter();
}

void GPUView::setOffscreenPresentation(bool offscreen)
{
    offscreenPresentation = offscreen;
    if (offscreen)
        dropPresenter();
}

void GPUView::render(Frame&) {}
void GPUView::update(Threads::FrameTime) {}
void GPUView::releaseGpuResources() {}

void GPUView::setAnimating(bool animating)
{
    observeWindowState(animating);
    if (animating)
        gate.setVisible(windowVisibility() != WindowVisibility::occluded);
    gate.setAnimating(animating);
}

float GPUView::backingScale() const
{
    if (scaleOverride > 0)
        return scaleOverride;
    if (lastBackingScale > 0)
        return lastBackingScale;
    return nativeBackingScale(getNativeHandle());
}

void GPUView::onTick(Threads::FrameTime time)
{
    const WindowVisibility visibility = windowVisibility();
    if (visibility == WindowVisibility::hidden)
        return;
    if (visibility == WindowVisibility::occluded)
    {
        gate.setVisible(false);
        return;
    }
    update(time);
    inTick = true;
    renderNow();
    inTick = false;
}

void GPUView::beginGeometryUpdate()
{
    const float scale = nativeBackingScale(getNativeHandle());
    const float old = lastBackingScale;
    lastBackingScale = scale;
    if (old > 0 && old != scale)
        onBackingScaleChanged(scale);
    if (gate.isAnimating())
        observeWindowState(true); // the view may sit in another toplevel now
    gate.setVisible(windowVisibility() != WindowVisibility::occluded);
}

void GPUView::endGeometryUpdate()
{
    renderNow();
}

void GPUView::paint(Graphics::Context& context)
{
    if (context.isRenderingToImage())
        return; // renderToImage takes the content from snapshot instead
    gate.setVisible(windowVisibility() != WindowVisibility::occluded);
    if (presentOnScreen())
        return;
    const float scale = backingScale();
    const auto bounds = getLocalBounds();
    const auto width = int32_t(bounds.width * scale), height = int32_t(bounds.height * scale);
    // Rendering here only when no pixels fit: a repaint asked for by a finished frame only paints, so
    // painting never queues another paint.
    if (pixels.empty() || pixelWidth != width || pixelHeight != height || pixelScale != scale)
        renderLatest(false);
    if (!pixels.empty() && pixelWidth == width && pixelHeight == height)
        paintPixels(context, pixels, pixelWidth, pixelHeight, pixelScale);
}

void GPUView::renderNow()
{
    renderLatest(true);
}

void GPUView::renderLatest(bool repaint)
{
    if (presentOnScreen())
        return;
    const float scale = backingScale();
    const auto bounds = getLocalBounds();
    const auto width = int32_t(bounds.width * scale), height = int32_t(bounds.height * scale);
    std::vector<uint8_t> latest;
    if (drawFrame([this](Frame& frame) { render(frame); }, scale, width, height, &latest))
    {
        pixels = std::move(latest);
        pixelWidth = width;
        pixelHeight = height;
        pixelScale = scale;
        if (repaint)
            repaintNative(getNativeHandle());
    }
}

bool GPUView::drawFrame(const std::function<void(Frame&)>& callback, float scale, int32_t width, int32_t height,
                        std::vector<uint8_t>* out)
{
    Device& device = Device::shared();
    if (rendering || width < 1 || height < 1 || width > device.maxTextureSize() || height > device.maxTextureSize())
        return false;
    TextureDescriptor d;
    d.width = width;
    d.height = height;
    d.format = PixelFormat::BGRA8Unorm;
    d.renderTarget = true;
    OffscreenTarget target{Texture(device, d, nullptr), {}, {}};
    if (samples >= 2)
    {
        d.sampleCount = samples;
        target.multisample = Texture(device, d, nullptr);
        if (!target.multisample.isValid())
            return false;
    }
    if (!target.colour.isValid())
        return false;
    rendering = true;
    try
    {
        Frame frame(device, target, scale);
        callback(frame);
    }
    catch (...)
    {
        rendering = false;
        throw;
    }
    rendering = false;
    if (out)
        *out = target.colour.readPixels();
    return true;
}

Graphics::Image GPUView::snapshot(float scale)
{
    const auto bounds = getLocalBounds();
    const auto w = int32_t(std::lround(double(scale) * bounds.width));
    const auto h = int32_t(std::lround(double(scale) * bounds.height));
    std::vector<uint8_t> bgra;
    scaleOverride = scale;
    const bool drawn = drawFrame([this](Frame& frame) { render(frame); }, scale, w, h, &bgra);
    scaleOverride = 0;
    if (!drawn || bgra.size() != size_t(w) * size_t(h) * 4)
        return {};
    Graphics::Image image;
    uint8_t* rgba = image.allocate(w, h);
    if (!rgba)
        return {};
    unpremultiplyBgra(bgra.data(), rgba, size_t(w) * size_t(h));
    return image;
}
} // namespace kesp::GPU
