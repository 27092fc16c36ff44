/*
 * Shows start-up progress in a small see-through window. Each snapshot goes from the window to the
 * root view, which updates the overlay first, because the logo's target and the click-through
 * state are both read back from it. The root view keeps that state itself and applies it on every
 * resize or snapshot for which a native window exists.
 */
#include "ostrel/shell/loader_window.h"

namespace Ostrel
{
LoaderRootView::LoaderRootView(ShellBranding branding) : overlay(std::move(branding))
{
    makeGPUViewTransparent(glowView);
    makeGPUViewTransparent(logoView);
    addChildView(glowView);
    addChildView(logoView);
    addChildView(overlay);
}

LoaderRootView::~LoaderRootView() = default;

void LoaderRootView::setProgress(const Packager::UpdateProgress& progress)
{
    overlay.setProgress(progress);
    logoView.progressTarget = overlay.targetProgress;
    // Clicks are taken after a failure, or while work goes on with a cancel callback set.
    // "installing" gives false with onCancel and true without it; "done" gives true either way.
    clickThrough = !overlay.failed && (overlay.done || !overlay.onCancel);
    adjustWindow();
}

void LoaderRootView::resized()
{
    const auto bounds = getLocalBounds();
    for (View* child : {static_cast<View*>(&glowView), static_cast<View*>(&logoView), static_cast<View*>(&overlay)})
        child->setBounds({0, 0, bounds.width, bounds.height});
    adjustWindow();
}

void LoaderRootView::adjustWindow()
{
    kesp::Graphics::Window* window = getWindow();
    if (!window)
        return;
    // Compared by pointer so that later snapshots and resizes do not pull the window back to the
    // centre.
    if (window != attachedWindow)
    {
        attachedWindow = window;
        disableWindowShadow(*window);
        centerWindowOnScreen(*window);
    }
    setWindowClickThrough(*window, clickThrough);
}

AnimatedLoaderWindow::AnimatedLoaderWindow(LoaderWindowOptions options) : rootView(options.branding)
{
    kesp::Graphics::WindowOptions windowOptions;
    windowOptions.title = options.title;
    windowOptions.width = 420;
    windowOptions.height = 420;
    // No style at all: no title bar, border or window buttons.
    windowOptions.styles = {};
    windowOptions.transparent = true;
    windowOptions.floating = true;
    windowOptions.quitOnClose = false;
    // Copied, because the overlay takes the original by move below; moving it here would leave the
    // overlay without its callback.
    windowOptions.onQuit = options.onCancel;
    hostWindow = std::make_unique<kesp::Graphics::Window>(std::move(windowOptions));
    hostWindow->setContentView(&rootView);
    rootView.setBounds({0, 0, 420, 420});
    rootView.overlay.onCancel = std::move(options.onCancel);
    // Looks onRetry up at the moment of the press, so the owner may set it after construction.
    rootView.overlay.onRetry = [this]
    {
        if (onRetry)
            onRetry();
    };
}

AnimatedLoaderWindow::~AnimatedLoaderWindow()
{
    hostWindow.reset();
}

void AnimatedLoaderWindow::setProgress(const Packager::UpdateProgress& progress)
{
    rootView.setProgress(progress);
}

void AnimatedLoaderWindow::toFront()
{
    hostWindow->toFront();
}

void installLoaderWindow()
{
    setLoaderWindowMaker([](LoaderWindowOptions options) -> std::unique_ptr<LoaderWindow>
                         { return std::make_unique<AnimatedLoaderWindow>(std::move(options)); });
}

void makeGPUViewTransparent(kesp::GPU::GPUView& view)
{
    view.setOffscreenPresentation(true);
}
} // namespace Ostrel
