#include "kesp/gpu/gpu_view.h"

#include "kesp/gpu/frame_internal.h"
#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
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

// The targets and read-back buffer of off-screen frames: made again only when the size or sample count
// changes, so steady frames allocate nothing on the GPU.
struct GPUView::OffscreenTargets
{
    int32_t width = 0, height = 0;
    int samples = 0;
    Texture colour, multisample;
    std::shared_ptr<BufferNative> readBack;
};

GPUView::GPUView()
    : gate(
          [this] {
              displayLink = std::make_unique<Threads::DisplayLink>([this](Threads::FrameTime t) { onTick(t); },
                                                                   getNativeHandle());
              displayLink->pacer->setTargetFps(targetFrameRate);
          },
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
    // The device is still being made: the last wish applies once it is.
    wantsAnimation = animating;
    if (!Device::isReady())
    {
        if (!awaitingDevice)
        {
            awaitingDevice = true;
            Device::whenReady([view = weakThis.getWeakPointer()] {
                if (auto* self = view.get())
                {
                    self->awaitingDevice = false;
                    self->setAnimating(self->wantsAnimation);
                }
            });
        }
        return;
    }
    // Without a device no frame is drawn: ticks would only step animations that nobody sees.
    animating = animating && Device::shared().isValid();
    observeWindowState(animating);
    if (animating)
        gate.setVisible(windowVisibility() != WindowVisibility::occluded);
    gate.setAnimating(animating);
}

void GPUView::setFrameRate(int framesPerSecond)
{
    targetFrameRate = std::max(0, framesPerSecond);
    if (displayLink)
        displayLink->pacer->setTargetFps(targetFrameRate);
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
    // On a software device one frame can hold this thread for tens of milliseconds; drawing on every tick
    // would leave key presses and the page's messages queued behind frame after frame. A view therefore
    // rests for as long as its last tick took, which leaves the thread at least half of its time.
    const auto started = std::chrono::steady_clock::now();
    if (started < restUntil)
        return;
    update(time);
    if (!needsFrame())
        return;
    inTick = true;
    renderNow();
    inTick = false;
    const auto ended = std::chrono::steady_clock::now();
    restUntil = ended + (ended - started);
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
    // On screen the running display link's next tick draws; drawing here as well would give two frames in
    // one frame of the window's clock whenever content above the view repaints.
    if (gate.isRunning() && presentationWindow())
        return;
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
    // Read straight into the kept pixels: a failed frame leaves them as they were.
    if (drawFrame([this](Frame& frame) { render(frame); }, scale, width, height, &pixels))
    {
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
    // Nothing is drawn until the device is made; a paint meanwhile shows what lies below.
    if (!Device::isReady())
        return false;
    Device& device = Device::shared();
    if (rendering || width < 1 || height < 1 || width > device.maxTextureSize() || height > device.maxTextureSize())
        return false;
    auto targets = offscreenTargets;
    if (!targets || targets->width != width || targets->height != height || targets->samples != samples)
    {
        offscreenTargets.reset();
        targets = std::make_shared<OffscreenTargets>();
        TextureDescriptor d;
        d.width = width;
        d.height = height;
        d.format = PixelFormat::BGRA8Unorm;
        d.renderTarget = true;
        targets->colour = Texture(device, d, nullptr);
        if (samples >= 2)
        {
            d.sampleCount = samples;
            targets->multisample = Texture(device, d, nullptr);
            if (!targets->multisample.isValid())
                return false;
        }
        if (!targets->colour.isValid())
            return false;
        targets->readBack = makeBuffer(deviceNative(device), int64_t(width) * height * 4);
        if (!targets->readBack || !targets->readBack->mapped)
            return false;
        targets->width = width;
        targets->height = height;
        targets->samples = samples;
        offscreenTargets = targets;
    }
    rendering = true;
    bool copied = false;
    // A frame whose submission failed or whose wait gave up may have left the pixels half drawn or not
    // at all: what was read back is not the frame.
    const uint32_t failuresBefore = commandBufferFailureCount();
    try
    {
        Frame frame(device, OffscreenTarget{targets->colour, targets->multisample, {}}, scale);
        callback(frame);
        ++drawnFrames;
        // The copy rides in the frame's own submission, which the frame waits for as it ends.
        const auto& native = frame.nativePart();
        if (out && native->commandBuffer)
        {
            VkCommandBuffer cb = native->commandBuffer;
            fullBarrier(cb);
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {uint32_t(width), uint32_t(height), 1};
            const auto& image = targets->colour.colourImage();
            vkCmdCopyImageToBuffer(cb, image->image, VK_IMAGE_LAYOUT_GENERAL, targets->readBack->buffer, 1, &copy);
            native->keep(image);
            native->keep(targets->readBack);
            copied = true;
        }
    }
    catch (...)
    {
        rendering = false;
        throw;
    }
    rendering = false;
    if (commandBufferFailureCount() != failuresBefore)
        return false;
    if (out)
    {
        if (!copied)
            return false;
        const auto* bytes = static_cast<const uint8_t*>(targets->readBack->mapped);
        out->assign(bytes, bytes + size_t(width) * size_t(height) * 4);
    }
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
