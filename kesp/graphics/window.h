// A top-level window hosting one root view, created from a WindowOptions record, and the size rules that
// turn the options' callbacks and aspect ratio into one size constraint. Message thread only.
//
//   WindowOptions options;
//   options.aspectRatio = {{16, 9}};
//   initialContentSize(options);   // {640, 360}: the default 640 x 400 held to 16:9
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/graphics/image.h"
#include "kesp/graphics/input.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesp::Graphics
{
class View;

enum class ResizeAxis : int32_t
{
    Width = 0,
    Height = 1,
    Both = 2,
};

struct ResizeRequest
{
    Geometry::Point<float> size;
    ResizeAxis axis = ResizeAxis::Both;
};

using SizeConstraint = std::function<Geometry::Point<float>(const ResizeRequest&)>;

// The window's look and behaviour; a window without Titled has no decorations and still takes the
// keyboard. FullSizeContentView puts the content under the title bar, with the window buttons over it.
enum class WindowStyle : int32_t
{
    Titled = 1,
    Closable = 2,
    Miniaturizable = 3,
    Resizable = 4,
    UnifiedTitleAndToolbar = 5,
    FullScreen = 6,
    FullSizeContentView = 7,
    UtilityWindow = 8,
    DocModalWindow = 9,
    NonactivatingPanel = 10,
    HudWindow = 11,
};

struct WindowOptions
{
    std::function<void()> onQuit;
    bool quitOnClose = true;
    bool hideOnClose = false;
    std::function<void(int& width, int& height)> onResized;
    std::function<void(int& width, int& height)> onWillResize = [](int&, int&) {};
    SizeConstraint sizeConstraint = [](const ResizeRequest& request) { return request.size; };
    int32_t width = 640;
    int32_t height = 400;
    std::string title = "New Window";
    bool showTitle = true;
    bool transparentTitleBar = false;
    bool titleBarSeparator = true;
    // Where the window buttons start, from the window's top-left corner, in points.
    std::optional<Geometry::Point<float>> trafficLightPosition;
    // Red, green, blue, alpha, 0 to 1, sRGB.
    std::optional<std::array<float, 4>> backgroundColour;
    bool transparent = false;
    // Applied when either is above 0.
    int32_t minimumWidth = 0;
    int32_t minimumHeight = 0;
    std::optional<std::pair<float, float>> aspectRatio;
    std::optional<bool> fullScreenAllowed;
    bool floating = false;
    bool visibleOnAllSpaces = false;
    bool showWithoutActivating = false;
    bool ignoresMouseEvents = false;
    // Top-left corner in top-down screen coordinates; absent means centred.
    std::optional<Geometry::Point<float>> position;
    // The icon of the application's windows; an empty image keeps the default.
    std::function<Image()> applicationIcon = [] { return Image{}; };
    std::function<Image()> altTabIcon = [] { return Image{}; };
    std::optional<float> cornerRadius;
    std::vector<WindowStyle> styles{WindowStyle::Titled, WindowStyle::Closable, WindowStyle::Miniaturizable,
                                    WindowStyle::Resizable};

    // onQuit when set; else quitting the application when quitOnClose; else nothing.
    std::function<void()> effectiveOnQuit() const;

    // A copy of the callbacks and aspect ratio combined into one constraint; later changes to the
    // options do not reach it. Sizes are truncated to whole points first.
    SizeConstraint effectiveSizeConstraint() const;
    bool allowsFullScreen() const;
    bool hasStyle(WindowStyle style) const;
};

Geometry::Point<float> initialContentSize(const WindowOptions& options);
// The icon of every window of the process that has none of its own (the taskbar's and the window
// switcher's); an empty image clears it. Message thread; nothing happens headless.
void setDefaultWindowIcon(const Image& icon);

// The process's icon is on its way (drawn after its first window opens): a window made meanwhile gives no
// hint that the program has none.
void expectDefaultWindowIcon();
// The hint that a process has no icon is given once a process; the tests give it again.
void resetNoIconHintForTesting();

// Which dimension drives a change from start to proposed; a NaN component counts as changed.
ResizeAxis classifyResize(Geometry::Point<float> start, Geometry::Point<float> proposed);
// The largest constrained size that fits within size (for zoom and full screen).
Geometry::Point<float> fitWithin(const SizeConstraint& constraint, Geometry::Point<float> size);

struct WindowEvents
{
    std::function<void(bool active)> onActivationChanged = [](bool) {};
    // The close button hid a window that hides on close.
    std::function<void()> onHidden = [] {};
    // Top-left corner in top-down screen coordinates.
    std::function<void(Geometry::Point<float>)> onMoved = [](Geometry::Point<float>) {};
};

// Without a display (or with KESP_HEADLESS=1) a window is a plain record that is never shown.
class Window
{
  public:
    struct Native;

    // Told about input before the view tree dispatches it, and about activation.
    class Listener
    {
      public:
        virtual ~Listener() = default;
        virtual void keyEvent(const KeyEvent&) {}
        virtual void mouseEvent(const MouseEvent&) {}
        virtual void activeChanged(bool) {}
    };

    // Creates the toolkit window and, unless headless, shows it before returning.
    explicit Window(WindowOptions options = {});
    // Closes the toolkit window without calling any callback. Clears its content view's link to it, so either may be destroyed first.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The view becomes the root of the window's tree; the previous content view is unlinked.
    void setContentView(View* view);
    View* getContentView() const { return contentView; }
    const WindowOptions& getOptions() const { return options; }

    // Present the window, or show or hide it; nothing happens headless.
    void toFront();
    void setVisible(bool visible);
    bool isVisible() const;
    // The GtkWindow*, null headless.
    void* getNativeHandle() const;

    WindowEvents events;

    // Listeners are not owned and are told in registration order.
    void addListener(Listener& listener);
    void removeListener(Listener& listener);
    const std::vector<Listener*>& getListeners() const { return listeners; }

  private:
    friend class View;

    std::vector<Listener*> listeners;
    bool active = false;
    WindowOptions options;
    View* contentView = nullptr;
    std::shared_ptr<Native> native;
};
} // namespace kesp::Graphics
