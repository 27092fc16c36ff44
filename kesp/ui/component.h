// The node of a retained user interface drawn on the GPU. A component has a rectangle in its parent's
// coordinates, records its look into two draw lists only when marked for repaint, and receives mouse, key,
// focus and animation callbacks from the `ComponentHost` that shows its tree. The tree owns nothing: whoever
// creates a component keeps it alive, and the destructor unhooks it from its parent, children, layers,
// shapes and host. Message thread only.
//
//   struct Swatch : Component {
//       void paint(Graphics& g) override { g.setFillColour({1, 0, 0, 1}); g.drawShape(square); }
//       void mouseDown(const MouseEvent& e) override { pressedAt = e.position; }   // own coordinates
//   };
//   Swatch swatch;
//   swatch.interceptsMouseClicks = true;
//   panel.addChild(swatch);
//   swatch.setBounds({10, 10, 80, 24});
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/graphics/input.h"
#include "kesp/ui/draw_list.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesp::UI
{
class ComponentHost;
class Graphics;
class Layer;
class PathShape;
struct DragOperation;

// The view's mouse event as one component sees it: positions in the recipient's own coordinates.
struct MouseEvent
{
    Geometry::Point<float> position;
    Geometry::Point<float> mouseDownPosition;
    Geometry::Point<float> delta;       // movement, or the scroll delta of a wheel event
    Geometry::Point<float> scrollDelta; // the view event's second delta
    float pressure = 1;
    int32_t phase = 0;
    int32_t button = 0;
    int32_t modifiers = 0; // bit 0 shift, 1 control, 2 option, 3 command
    int32_t clickCount = 1;
    Geometry::Point<float> wheelDelta;
    bool hasPreciseDeltas = false;
    float magnification = 1;
    // The press may be taken over by an ancestor (interceptMouse) or claimed (claimMouse).
    bool interceptable = false;
    double timestamp = 0; // seconds
};

class Component
{
  public:
    Component();
    // Releases `sharedState`, unhooks the layer it is drawn into, drops every host reference into its
    // subtree without callbacks, ends a drag it is the source of, orphans its children (they are not
    // destroyed) and leaves its parent.
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    virtual void paint(Graphics&) {}
    // Recorded into `overlayList`, drawn after the children.
    virtual void paintOverChildren(Graphics&) {}
    // After the size changed.
    virtual void resized() {}
    // Local point; true inside the half-open rectangle (0, 0, width, height), false for NaN.
    virtual bool hitTest(Geometry::Point<float> point);
    virtual void mouseEnter(const MouseEvent&) {}
    virtual void mouseExit(const MouseEvent&) {}
    virtual void mouseDown(const MouseEvent&) {}
    virtual void mouseDrag(const MouseEvent&) {}
    virtual void mouseUp(const MouseEvent&) {}
    virtual void mouseMove(const MouseEvent&) {}
    // After mouseUp of a press whose click count was 2.
    virtual void mouseDoubleClick(const MouseEvent&) {}
    virtual bool mouseWheel(const MouseEvent&) { return false; }
    virtual bool mouseMagnify(const MouseEvent&) { return false; }
    // Asked of a candidate that may take over an interceptable press.
    virtual bool interceptMouse(const MouseEvent&) { return false; }
    // Asked of the pressed component during an interceptable drag; true locks the gesture to it.
    virtual bool claimMouse(const MouseEvent&) { return false; }
    // The gesture was taken over by an ancestor: no mouseUp follows.
    virtual void mouseCancelled(const MouseEvent&) {}
    // Seconds since the previous display frame, at most 0.1; false stops the calls.
    virtual bool animationFrame(double /*seconds*/) { return false; }
    // Asked when the component receives focus; the answer becomes the host view's wants-keyboard-focus flag.
    virtual bool wantsKeyboardFocus() { return false; }
    virtual void focusGained() {}
    virtual void focusLost() {}
    virtual bool keyPressed(const kesp::Graphics::KeyEvent&) { return false; }
    virtual bool keyReleased(const kesp::Graphics::KeyEvent&) { return false; }

    // Marks the draw lists for re-recording, the layers up to the root dirty, and asks the host for a frame.
    void repaint();
    // A new size calls resized() and repaint(); a new position only recomposes (layers dirty, a frame).
    void setBounds(const Geometry::Rectangle& bounds);
    // Appends the child (taking it from a previous parent) and repaint-marks this component.
    void addChild(Component& child);
    // Nothing unless `child` is a child of this component.
    void removeChild(Component* child);

    // The deepest visible component under `point` (in `component`'s coordinates) that intercepts clicks.
    static Component* hitTestTree(Component& component, Geometry::Point<float> point);
    // Appends the visible focusable components of the subtree in pre-order.
    void collectFocusable(std::vector<Component*>& out);
    // The subtree's size, invisible components included.
    int32_t countComponents() const;
    // Every component of the subtree must be recorded again.
    void markSubtreeDirty();
    // Every path shape of the subtree must be rasterised again into a new atlas region.
    void markShapesDirty();
    // Marks the layers of this component and its ancestors dirty (a recomposition).
    void markLayersDirty();

    // The host of the tree, found at the root; null outside a hosted tree.
    ComponentHost* host() const;
    Component* root();
    // The sum of the positions of this component and its ancestors below the root.
    Geometry::Point<float> absoluteOrigin() const;
    // True when this component is `ancestor` or lies below it.
    bool isWithin(const Component* ancestor) const;

    std::shared_ptr<void> sharedState;
    Geometry::Rectangle bounds;
    DrawList paintList;
    DrawList overlayList;
    bool needsRepaint = true;
    bool childNeedsRepaint = true;
    std::vector<Component*> children; // paint order, the last on top; not owned
    std::vector<PathShape*> pathShapes; // not owned
    std::vector<Layer*> layers;         // not owned
    Component* parent = nullptr;
    DragOperation* dragOperation = nullptr;
    // The layer this subtree is drawn into (its `content` points back here); null when drawn into the parent.
    Layer* layer = nullptr;
    // Set on the root only, by ComponentHost::setRootComponent.
    ComponentHost* attachedHost = nullptr;
    bool visible = true;
    bool interceptsMouseClicks = false;
    bool unclipped = false;
    bool focusable = false;
    bool mouseOver = false;
    kesp::Graphics::MouseCursor cursor;
};

// A drag within the tree. Created and driven outside the tree; a destroyed source ends it.
struct DragRecord
{
    std::string payload;
    std::array<uint8_t, 8> details{};
    Component* source = nullptr;
    Geometry::Point<float> position;
};

struct DropTargetRecord
{
    std::function<void(const DragRecord&)> callback;
    Component* component = nullptr;
};

struct DragOperation
{
    Component* container = nullptr;
    Component dragImage; // a child of `container` while the operation is active
    DragRecord drag;
    DropTargetRecord* target = nullptr;
    bool active = false;
};
} // namespace kesp::UI
