// The base of everything visible in a window: a node of a view tree (one parent, ordered children) backed
// by one native view. The root of a window's tree dispatches mouse events (hit testing, capture on press,
// hover tracking); key events bubble from the focused view towards the root. Message thread only.
//
//   class Button : public View {
//       void mouseDown(const MouseEvent& e) override { pressedAt = e.position; }   // own coordinates
//   };
//   root.addChildView(button.setInterceptsMouseClicks(true));
//   button.setBounds({10, 10, 80, 24});
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/graphics/context.h"
#include "kesp/graphics/image.h"
#include "kesp/graphics/input.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesp::Graphics
{
class Window;

struct SafeAreaInsets
{
    float top = 0;
    float left = 0;
    float bottom = 0;
    float right = 0;

    friend bool operator==(const SafeAreaInsets&, const SafeAreaInsets&) = default;
};

class View
{
  public:
    // The native half: a headless record of the frame, or a toolkit widget when the toolkit runs.
    struct Native;

    View();
    // Leaves its parent, detaches its children (they are not destroyed) and releases the native view.
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    virtual void paint(Context&) {}
    virtual Image snapshot(float /*scale*/) { return {}; }
    virtual bool renderToPixelBuffer(void* /*pixelBuffer*/) { return false; }
    virtual bool hasAsyncSnapshot() { return false; }
    // Calls done at once with an empty image; an empty done throws std::bad_function_call.
    virtual void captureAsyncContent(float scale, std::function<void(Image)> done);
    virtual void mouseDown(const MouseEvent&) {}
    virtual void mouseUp(const MouseEvent&) {}
    virtual void mouseDrag(const MouseEvent&) {}
    virtual void mouseMove(const MouseEvent&) {}
    virtual void mouseEnter(const MouseEvent&) {}
    virtual void mouseExit(const MouseEvent&) {}
    virtual void mouseWheel(const MouseEvent&) {}
    virtual void mouseMagnify(const MouseEvent&) {}
    virtual void reservedMouseHook1() {}
    virtual void reservedMouseHook2() {}
    virtual void reservedMouseHook3() {}
    // The base implementations pass the key on to the parent; an override that does not call them
    // handles the key.
    virtual void keyDown(const KeyEvent&) { keyHandled = false; }
    virtual void keyUp(const KeyEvent&) { keyHandled = false; }
    // Returning true accepts the dragged files as a copy.
    virtual bool fileDragEnter(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*position*/)
    {
        return false;
    }
    virtual bool fileDragMove(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*position*/)
    {
        return false;
    }
    virtual void fileDragExit() {}
    virtual void filesDropped(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*position*/) {}
    // Subclasses lay out their children here.
    virtual void resized() {}
    // Around resized and backingScaleChanged.
    virtual void beginGeometryUpdate() {}
    virtual void endGeometryUpdate() {}
    virtual void backingScaleChanged() {}
    virtual void reservedGeometryHook1() {}
    virtual void reservedGeometryHook2() {}
    virtual void reservedGeometryHook3() {}
    virtual void reservedGeometryHook4() {}
    // Position in this view's coordinates; null when neither this view nor a child takes it.
    virtual View* hitTest(Geometry::Point<float> position);
    // The toolkit widget that takes keyboard focus for this view (a GtkWidget*), null headless.
    virtual void* getFocusableNativeHandle();

    // Tree. Children are not owned: their creator keeps them alive.
    void addChildView(View& child);
    void removeChildView(View& child);
    void addNativeSubview(View& other);
    void removeNativeSubview(View& other);
    const std::vector<View*>& getChildren() const { return children; }
    View* getParent() const { return parent; }
    // The window whose content is this view's tree, or null.
    Window* getWindow() const;

    // Bounds in the parent's coordinates, top-left origin, in points.
    Geometry::Rectangle getBounds() const;
    void setBounds(const Geometry::Rectangle& bounds);
    Geometry::Rectangle getLocalBounds() const;
    void repaint();
    // Where the pointer is now, in this view's coordinates, asked of the window system rather than taken
    // from events (so it is known over content that takes the events itself). NaN in both coordinates
    // while the view is in no shown window (always headless).
    Geometry::Point<float> getMousePosition() const;
    // Paints this view and its subtree into an image of round(size * scale) pixels; a scale of 0 or
    // less takes the window's scale, else 1. Empty when either pixel dimension is below 1.
    Image renderToImage(float scale);
    // The toolkit widget (a GtkWidget*), null headless.
    void* getNativeHandle() const;

    View& setInterceptsMouseClicks(bool intercepts);
    View& setWantsKeyboardFocus(bool wants);
    View& setAcceptsFileDrops(bool accepts);
    void setMouseCursor(const MouseCursor& cursor);
    const MouseCursor& getMouseCursor() const { return mouseCursor; }
    void grabKeyboardFocus();
    bool hasKeyboardFocus() const;
    SafeAreaInsets getSafeAreaInsets() const;

    // Called on the root of the tree with positions in its coordinates.
    void dispatchMouseEvent(const MouseEvent& event);
    // Called on the view that has keyboard focus; true when some view handled the key.
    bool dispatchKeyEvent(const KeyEvent& event);

  protected:
    friend class Window;

    Window* window = nullptr;
    std::vector<View*> children;
    View* parent = nullptr;
    View* hoveredView = nullptr;
    View* mouseDownView = nullptr;
    SafeAreaInsets safeAreaInsets;
    bool interceptsMouseClicks = false;
    bool focusOnMouseDown = false;
    bool wantsKeyboardFocus = false;
    bool acceptsFileDrops = false;
    MouseCursor mouseCursor;
    bool keyHandled = false;
    std::shared_ptr<Native> native;

  private:
    void deliver(View& target, const MouseEvent& event, int32_t type);
    void paintSubtree(cairo_t* cr, float scale);
};
} // namespace kesp::Graphics
