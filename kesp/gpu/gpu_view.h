// The base of every view drawn on the GPU. Subclasses draw in `render`; the view opens a frame for it
// from display-link ticks (while animating and not occluded), from layout and from `renderNow`, and
// `snapshot` renders one frame off screen into an image (this also works headless, without GTK).
//
//   class Spinner : public GPUView {
//       void update(Threads::FrameTime t) override { angle += t.delta; }
//       void render(Frame& frame) override { auto pass = frame.beginRenderPass({}); ... }
//   };
//   spinner.setAnimating(true);
//   Graphics::Image still = spinner.snapshot(2.0f);
//
// On screen (the default), a view with a window presents its frames through a swapchain on a child X
// window of its own, remade when its size changes; painting draws a frame. Off screen, and wherever no
// surface can be made, frames render into a BGRA8 target of the view's pixel size; the newest pixels are
// kept, and painting draws them with Cairo at the view's scale, rendering first only when none match the
// view's size and scale. Message thread only.
#pragma once

#include "kesp/core/gtk/display_link.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/gpu/frame.h"
#include "kesp/graphics/view.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kesp::GPU
{
enum class WindowVisibility
{
    visible = 0,
    occluded = 1,
    hidden = 2,
};

// Runs the display link exactly while animating and visible.
class DisplayLinkGate
{
public:
    DisplayLinkGate(std::function<void()> start, std::function<void()> stop)
        : start(std::move(start)), stop(std::move(stop))
    {
    }
    void setAnimating(bool animating);
    void setVisible(bool visible);
    bool isRunning() const { return running; }
    bool isAnimating() const { return animating; }

private:
    void apply(bool wanted);
    std::function<void()> start, stop;
    bool animating = false;
    bool visible = true;
    bool running = false;
};

class GPUView : public Graphics::View
{
public:
    GPUView();
    ~GPUView() override;

    void paint(Graphics::Context& context) override;
    // An image of round(size x scale) pixels, straight (not premultiplied) RGBA; empty when a side is
    // below 1 or above the largest texture, or a creation fails.
    Graphics::Image snapshot(float scale) override;
    bool renderToPixelBuffer(void*) override { return false; }
    void beginGeometryUpdate() override;
    void endGeometryUpdate() override;

    virtual void render(Frame& frame);
    // Once per display-link tick, just before the tick's frame is drawn.
    virtual void update(Threads::FrameTime time);
    // Asked after each tick's update: false when the frame would show what the last one showed; the tick
    // then draws nothing and the last frame stays.
    virtual bool needsFrame() { return true; }
    virtual void releaseGpuResources();

    // Never on without a GPU device; while the device is being made, applied once it is.
    void setAnimating(bool animating);
    // At most this many ticks a second; 0 (the default) ticks on every frame of the window's frame clock.
    // Takes effect at once, also on a running display link.
    void setFrameRate(int framesPerSecond);
    int frameRate() const { return targetFrameRate; }
    // Views under other GTK content ask for this (X11 blends no child window into one above it).
    void setOffscreenPresentation(bool offscreen);
    bool presentsOffscreen() const { return offscreenPresentation; }
    // The child window frames are presented to (a GdkWindow*); null off screen, headless, or before the
    // view's first frame on screen.
    void* presentationWindow() const;
    // Frames presented on screen so far.
    int64_t presentedFrameCount() const;
    // Frames drawn so far, on screen and off (snapshots included).
    int64_t drawnFrameCount() const { return drawnFrames; }
    int sampleCount() const { return samples; }
    void setSampleCount(int count) { samples = count; }
    float backingScale() const;
    // Draws one frame now; nothing while a frame is being drawn or the view has no pixels.
    void renderNow();
    // The BGRA pixels (premultiplied) of the newest completed frame, with their width and height.
    const std::vector<uint8_t>& latestPixels() const { return pixels; }
    int32_t latestWidth() const { return pixelWidth; }
    int32_t latestHeight() const { return pixelHeight; }
    WindowVisibility windowVisibility() const;
    bool isDisplayLinkRunning() const { return gate.isRunning(); }

    std::function<void(float)> onBackingScaleChanged = [](float) {};
    std::function<void()> onDeviceRestored = [] {};

private:
    struct Presenter;
    struct OffscreenTargets;
    // True when the request was served on screen: a frame presented, or none till the next tick.
    bool presentOnScreen();
    void dropPresenter();
    // While animating, the toplevel's state changes (iconify, restore) feed the display-link gate.
    void observeWindowState(bool on);
    bool drawFrame(const std::function<void(Frame&)>& callback, float scale, int32_t width, int32_t height,
                   std::vector<uint8_t>* out);
    void onTick(Threads::FrameTime time);
    void renderLatest(bool repaint);

    int samples = 1;
    int targetFrameRate = 0;
    int64_t drawnFrames = 0;
    float scaleOverride = 0;
    float lastBackingScale = 0;
    bool rendering = false;
    bool inTick = false;
    std::chrono::steady_clock::time_point restUntil{};
    bool offscreenPresentation = false;
    std::vector<uint8_t> pixels;
    int32_t pixelWidth = 0, pixelHeight = 0;
    float pixelScale = 0;
    DisplayLinkGate gate;
    std::unique_ptr<Threads::DisplayLink> displayLink;
    std::shared_ptr<Presenter> presenter;
    std::shared_ptr<OffscreenTargets> offscreenTargets; // kept while frames keep their size
    void* observedToplevel = nullptr;
    unsigned long stateHandler = 0;
    bool wantsAnimation = false;
    bool awaitingDevice = false;
    // Last: gone first, so a device that becomes ready later reaches no destroyed view.
    WeakPointerFactory<GPUView> weakThis{this};
};

// The toolkit's scale of a native view (1 headless), and a redraw request for it.
float nativeBackingScale(void* nativeHandle);
void repaintNative(void* nativeHandle);
// Paints premultiplied BGRA pixels over the context's origin at 1 / scale; nothing unless it draws with Cairo.
void paintPixels(Graphics::Context& context, const std::vector<uint8_t>& bgra, int32_t width, int32_t height,
                 float scale);

// Straight RGBA from premultiplied BGRA: c x 255 + a / 2, over a, at most 255; alpha 0 gives zero.
void unpremultiplyBgra(const uint8_t* bgra, uint8_t* rgba, size_t pixelCount);
} // namespace kesp::GPU
