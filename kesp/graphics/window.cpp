/*
 * Turns a window's options into the content sizes it may take, and keeps the links between a
 * window and its root view consistent. The size rules are bundled into one function that
 * initialContentSize calls directly and fitWithin takes as an argument, with a resize axis saying
 * which dimension leads. Window and view point at each other without ownership, so both replacing
 * the content and destroying the window clear the view's pointer.
 */
#include "kesp/graphics/window.h"

#include "kesp/core/apps.h"
#include "kesp/graphics/view.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesp::Graphics
{
// The toolkit half, in window_linux.cpp.
void installContentView(Window::Native& native, View* view);

namespace
{
// A NaN size counts as 0 and sizes past the int range saturate, so truncation never overflows.
int toWholePoints(float value)
{
    if (std::isnan(value))
        return 0;
    // Clamped in double because float cannot hold the largest int: it would round up to 2^31,
    // which overflows the cast.
    constexpr auto lowest = double(std::numeric_limits<int>::min());
    constexpr auto highest = double(std::numeric_limits<int>::max());
    return int(std::clamp(double(value), lowest, highest));
}

bool fits(Geometry::Point<float> size, Geometry::Point<float> within)
{
    return size.x <= within.x && size.y <= within.y;
}
} // namespace

SizeConstraint WindowOptions::effectiveSizeConstraint() const
{
    const std::pair<float, float> aspect = aspectRatio.value_or(std::pair<float, float>{0, 0});
    // Captures copies, so the returned function may outlive the options.
    return [willResize = onWillResize, constraint = sizeConstraint, aspect](const ResizeRequest& request) {
        int width = toWholePoints(request.size.x);
        int height = toWholePoints(request.size.y);
        if (willResize)
            willResize(width, height);
        const Geometry::Point<float> proposed{float(width), float(height)};
        const Geometry::Point<float> p = constraint ? constraint({proposed, request.axis}) : proposed;
        if (!(aspect.first > 0 && aspect.second > 0))
            return p;
        // The ratio is applied last and overrides the constraint's other dimension. At 16:9, a
        // width of 800 gives a height of 450; only the Height axis derives the width instead. The
        // leading dimension is at least 1.
        const double ratio = double(aspect.first) / double(aspect.second);
        if (request.axis == ResizeAxis::Height)
        {
            const double h = std::max(1.0, double(p.y));
            return Geometry::Point<float>{float(std::round(ratio * h)), float(h)};
        }
        const double w = std::max(1.0, double(p.x));
        return Geometry::Point<float>{float(w), float(std::round(w / ratio))};
    };
}

bool WindowOptions::allowsFullScreen() const
{
    if (fullScreenAllowed)
        return *fullScreenAllowed;
    // Without an explicit setting, a usable aspect ratio rules out full screen.
    return !(aspectRatio && aspectRatio->first > 0 && aspectRatio->second > 0);
}

bool WindowOptions::hasStyle(WindowStyle style) const
{
    return std::find(styles.begin(), styles.end(), style) != styles.end();
}

Geometry::Point<float> initialContentSize(const WindowOptions& options)
{
    return options.effectiveSizeConstraint()({{float(options.width), float(options.height)}, ResizeAxis::Both});
}

ResizeAxis classifyResize(Geometry::Point<float> start, Geometry::Point<float> proposed)
{
    // Written with != so that NaN counts as a change.
    const bool widthChanged = !(proposed.x == start.x);
    const bool heightChanged = !(proposed.y == start.y);
    if (widthChanged && !heightChanged)
        return ResizeAxis::Width;
    if (heightChanged && !widthChanged)
        return ResizeAxis::Height;
    return ResizeAxis::Both;
}

// At 16:9 in 800 x 400, following the width gives 800 x 450, which is too tall, so following the
// height gives 711 x 400. If neither fits, the first is cropped and may lose its ratio.
Geometry::Point<float> fitWithin(const SizeConstraint& constraint, Geometry::Point<float> size)
{
    const auto byWidth = constraint({size, ResizeAxis::Width});
    if (fits(byWidth, size))
        return byWidth;
    const auto byHeight = constraint({size, ResizeAxis::Height});
    if (fits(byHeight, size))
        return byHeight;
    return {std::min(size.x, byWidth.x), std::min(size.y, byWidth.y)};
}

std::function<void()> WindowOptions::effectiveOnQuit() const
{
    if (onQuit)
        return onQuit;
    if (quitOnClose)
        return [] { Apps::quit(); };
    return [] {};
}

Window::~Window()
{
    // The toolkit window goes first, so no callback of it reaches a half-destroyed window.
    native.reset();
    // The view may have become another window's content since, and that link must survive.
    if (contentView && contentView->window == this)
        contentView->window = nullptr;
}

void Window::setContentView(View* view)
{
    if (contentView && contentView->window == this)
        contentView->window = nullptr;
    contentView = view;
    if (view)
        view->window = this;
    installContentView(*native, view);
}

// Adding a listener twice stores it twice; removal erases both entries.
void Window::addListener(Listener& listener) { listeners.push_back(&listener); }

void Window::removeListener(Listener& listener) { std::erase(listeners, &listener); }
} // namespace kesp::Graphics
