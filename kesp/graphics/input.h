// The platform-neutral input records the view tree sees (mouse, keys, modifiers) and the mouse cursor.
// The native view fills them from toolkit events; views receive them in their own coordinates.
#pragma once

#include "kesp/core/geometry.h"
#include "kesp/graphics/image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kesp::Graphics
{
struct ModifierKeys
{
    bool shift = false;
    bool control = false;
    bool option = false;
    // The shortcut modifier (Ctrl on this platform).
    bool command = false;

    friend bool operator==(const ModifierKeys&, const ModifierKeys&) = default;
};

namespace MouseEventType
{
enum : int32_t
{
    down = 0,
    up = 1,
    drag = 2,
    move = 3,
    enter = 4,
    exit = 5,
    wheel = 6,
    magnify = 7,
};
}

namespace GesturePhase
{
enum : int32_t
{
    none = 0,
    began = 1,
    changed = 2,
    ended = 3,
    momentum = 4,
    momentumEnded = 5,
};
}

struct MouseEvent
{
    Geometry::Point<float> position;
    Geometry::Point<float> mouseDownPosition;
    Geometry::Point<float> delta;
    Geometry::Point<float> rawDelta;
    int32_t type = MouseEventType::move;
    // 0 left, 1 right, 2 middle, 3 any further button; wheel and magnify events carry 3.
    int32_t button = 0;
    ModifierKeys modifiers;
    int32_t clickCount = 1;
    float pressure = 1.0f;
    // Seconds.
    double timestamp = 0;
    bool hasPreciseDeltas = false;
    int32_t phase = GesturePhase::none;
    float magnification = 1.0f;
    // Lets a component take over a press; this platform never sets it.
    bool interceptable = false;
};

struct KeyEvent
{
    std::string characters;
    std::string charactersIgnoringModifiers;
    // The virtual key code consumers test (48 Tab, 36 Return, 53 Escape, 123 to 126 the arrows, ...).
    uint16_t keyCode = 0;
    // 0 for a press, 1 for a release.
    int32_t isUp = 0;
    ModifierKeys modifiers;
    bool isRepeat = false;
    double timestamp = 0;
};

// A key event with the toolkit's own key code and event, valid only during the call that receives it.
struct PlatformKeyEvent : KeyEvent
{
    uint32_t platformKeyCode = 0;
    const void* platformEvent = nullptr;
};

namespace CursorKind
{
enum : int32_t
{
    arrow = 0,
    iBeam = 1,
    pointingHand = 2,
    resizeLeftRight = 3,
    resizeUpDown = 4,
    crosshair = 5,
};
}

class MouseCursor
{
  public:
    struct ImagePart
    {
        Image image;
        // In image pixels.
        Geometry::Point<float> hotSpot;
        // Image pixels per point.
        float scale = 1;
        // The toolkit cursor made from the image on first use, shared by every copy of the cursor.
        std::shared_ptr<void> platformCursor;
    };

    explicit MouseCursor(int32_t kind = CursorKind::arrow) : kind(kind) {}
    MouseCursor(Image image, Geometry::Point<float> hotSpot, float scale);

    int32_t getKind() const { return kind; }
    bool isImageCursor() const { return imagePart != nullptr; }
    const std::shared_ptr<ImagePart>& getImagePart() const { return imagePart; }
    float getScale() const { return imagePart ? imagePart->scale : 1.0f; }

    // Image cursors are equal only over the same pixel buffer at the same version, never over equal
    // copies of the pixels, so a rebuilt image always replaces the toolkit cursor.
    friend bool operator==(const MouseCursor& a, const MouseCursor& b);

  private:
    int32_t kind = CursorKind::arrow;
    std::shared_ptr<ImagePart> imagePart;
};
} // namespace kesp::Graphics
