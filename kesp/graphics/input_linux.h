// How GDK's input becomes the framework's records: buttons, modifiers, key codes, scroll deltas and
// gesture phases. Used by the native view; the pure mappings are separate so they can be checked alone.
#pragma once

#include "kesp/graphics/input.h"

#include <cstdint>

typedef struct _GdkEventKey GdkEventKey;

namespace kesp::Graphics
{
// GDK buttons 1 (left), 3 (right), 2 (middle) and anything from 4 become 0, 1, 2 and 3.
int32_t mouseButtonFromGdk(unsigned gdkButton);
// Ctrl is the shortcut modifier (command), Super is control, Alt is option; other state bits are dropped.
ModifierKeys modifiersFromGdkState(unsigned state);
// The virtual key code consumers test, from a Linux evdev key code (X11's hardware keycode minus 8);
// unknownKeyCode when the key has none.
constexpr uint16_t unknownKeyCode = 0xffff;
uint16_t keyCodeFromEvdev(uint32_t evdevCode);
// Pinch scale steps never reach zero: a relative step of -1 or below gives 0.01.
float magnificationFromStep(double step);

// Smooth scrolling is the wheel: the first event of a gesture begins it, a stop event ends it, and the
// ones between change it. Momentum phases never occur.
class ScrollPhaseTracker
{
  public:
    int32_t next(bool isStop);

  private:
    bool inGesture = false;
};

// Scroll deltas with away from the user as positive y, from GDK's smooth deltas (which point towards
// the user and to the right).
Geometry::Point<float> scrollDeltaFromGdk(double dx, double dy);

KeyEvent makeKeyEvent(const GdkEventKey* event, bool isUp);
} // namespace kesp::Graphics
