// The native half of a view, shared by the view tree and the GTK widget that backs it. Internal to the
// graphics library.
#pragma once

#include "kesp/graphics/view.h"

#include <optional>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace kesp::Graphics
{
// Without a toolkit the native view is a plain record: the tree, dispatch and rendering into images
// work from the frames alone. With one, the record also owns the widget.
struct View::Native
{
    explicit Native(View& owner);
    // Unlinks the widget from the view first, so no callback arriving later reaches it.
    ~Native();
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    void removeFromSuperview();
    void addSubview(Native& child);
    // Stores the frame and places the widget; true when the size changed.
    bool setFrame(const Geometry::Rectangle& newFrame);
    void setNeedsDisplay();

    Geometry::Rectangle frame{0, 0, 100, 100};
    View* cppView = nullptr;
    Native* superview = nullptr;
    std::vector<Native*> subviews;
    bool needsDisplay = false;
    // The KespNativeView (one reference held), null without a toolkit.
    GtkWidget* widget = nullptr;
    // The size the view last laid out for, so the toolkit's layout passes repeat no resize.
    Geometry::Point<float> laidOutSize{-1, -1};
};

// Runs the view's layout hooks when its size differs from the one it last laid out for.
void layOutIfResized(View& view, View::Native& native);

// The toolkit side of the view's settings; each does nothing without a widget.
void applyCursor(View& view);
void setAcceptsDrops(View::Native& native, bool accepts);
// False without a widget.
bool grabNativeFocus(View::Native& native);
// Empty without a widget.
std::optional<bool> nativeHasFocus(const View::Native& native);
// The pointer in the widget's coordinates, asked of the window system; empty without a widget in a shown
// window.
std::optional<Geometry::Point<float>> nativeMousePosition(const View::Native& native);
} // namespace kesp::Graphics
