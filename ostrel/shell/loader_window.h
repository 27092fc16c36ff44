// The loader window: a borderless, transparent, floating 420 x 420 window whose root view stacks the
// glow view, the logo view and the overlay. The start-up shell opens it through the maker that
// `installLoaderWindow` registers, hands it progress and brings it to the front.
//
//   Ostrel::installLoaderWindow();     // at start-up, before the shell runs
//   // the shell then calls makeLoaderWindow(options) while components install or after a failure
//
// Message thread only.
#pragma once

#include "kesp/graphics/window.h"
#include "ostrel/shell/loader_link.h"
#include "ostrel/shell/loader_overlay.h"
#include "ostrel/shell/loader_views.h"

#include <memory>

namespace Ostrel
{
class LoaderRootView : public kesp::Graphics::View
{
public:
    explicit LoaderRootView(ShellBranding branding);
    ~LoaderRootView() override;

    // Hands the snapshot to the overlay, the overlay's target to the logo view, then sets click-through:
    // the window takes clicks exactly when there is a button to press.
    void setProgress(const Packager::UpdateProgress& progress);
    void resized() override;

    LoaderGlowView glowView;
    LoaderLogoView logoView;
    LoaderOverlayView overlay;
    kesp::Graphics::Window* attachedWindow = nullptr;
    bool clickThrough = true;

private:
    // Once per hosting window: no shadow, centred; every time: click-through as it stands.
    void adjustWindow();
};

class AnimatedLoaderWindow final : public LoaderWindow
{
public:
    explicit AnimatedLoaderWindow(LoaderWindowOptions options);
    ~AnimatedLoaderWindow() override;

    void setProgress(const Packager::UpdateProgress& progress) override;
    void toFront() override;

    // Declared first so it is destroyed last, after the window that shows it.
    LoaderRootView rootView;
    std::unique_ptr<kesp::Graphics::Window> hostWindow;
};

// Makes the shell's loader windows AnimatedLoaderWindows from now on.
void installLoaderWindow();

// The native half of the window: mouse events pass through exactly when `on`; no shadow; centred on
// the monitor the window is on, else the primary one, over its full geometry (nothing without either);
// GPU views presented through the window's own surface so they blend with what lies above them. All
// do nothing headless.
void setWindowClickThrough(kesp::Graphics::Window& window, bool on);
void disableWindowShadow(kesp::Graphics::Window& window);
void centerWindowOnScreen(kesp::Graphics::Window& window);
void makeGPUViewTransparent(kesp::GPU::GPUView& view);
} // namespace Ostrel
