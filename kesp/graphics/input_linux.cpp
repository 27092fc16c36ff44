/*
 * Translates GDK's button numbers, state bits, keycodes and scroll deltas into the framework's own
 * records. makeKeyEvent combines several of the mappings: state bits become modifiers, the
 * hardware keycode goes through the sorted key table, and key values become UTF-8 text. The scroll
 * tracker alone remembers anything between calls, so one tracker has to see a gesture's events in
 * order. The other mappings depend on their arguments, and makeKeyEvent also on the default
 * display's keymap.
 */
#include "kesp/graphics/input_linux.h"

#include <algorithm>
#include <array>
#include <gdk/gdk.h>
#include <string>
#include <utility>

namespace kesp::Graphics
{
namespace
{
struct KeyMapping
{
    uint16_t evdev;
    uint16_t keyCode;
};

// Evdev codes (linux/input-event-codes.h) to the virtual key codes of the keyboard layout the consumers
// were written against. The physical Ctrl key is the command key, Super the control key.
constexpr KeyMapping keyTable[] = {
    {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},
    {9, 28},    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12},
    {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},
    {25, 35},   {26, 33},   {27, 30},   {28, 36},   {29, 55},   {30, 0},    {31, 1},    {32, 2},
    {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},   {38, 37},   {39, 41},   {40, 39},
    {41, 50},   {42, 56},   {43, 42},   {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},
    {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},   {54, 60},   {55, 67},   {56, 58},
    {57, 49},   {58, 57},   {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},
    {65, 98},   {66, 100},  {67, 101},  {68, 109},  {69, 71},   {71, 89},   {72, 91},   {73, 92},
    {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},   {79, 83},   {80, 84},   {81, 85},
    {82, 82},   {83, 65},   {87, 103},  {88, 111},  {96, 76},   {97, 54},   {98, 75},   {100, 61},
    {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121},
    {110, 114}, {111, 117}, {117, 81},  {125, 59},  {126, 62},  {183, 105}, {184, 107}, {185, 113},
    {186, 106}, {187, 64},
};

// Sorted at compile time because keyCodeFromEvdev searches it by halves, so rows may be added to
// keyTable in any order. Each evdev code should appear once: the sort does not fix which of two
// equal rows comes first.
constexpr auto sortedKeyTable = [] {
    std::array<KeyMapping, std::size(keyTable)> sorted{};
    std::copy(std::begin(keyTable), std::end(keyTable), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.evdev < b.evdev; });
    return sorted;
}();

std::string utf8(gunichar character)
{
    // GDK answers 0 for keys without text, such as the arrows; they give an empty string, not one
    // holding a NUL byte.
    if (character == 0)
        return {};
    char text[8] = {};
    const int length = g_unichar_to_utf8(character, text);
    // g_unichar_to_utf8 writes no terminator, so the returned length bounds the text.
    return std::string(text, size_t(length));
}
} // namespace

int32_t mouseButtonFromGdk(unsigned gdkButton)
{
    switch (gdkButton)
    {
    case 1: return 0;
    case 3: return 1;
    case 2: return 2;
    default: return 3;
    }
}

ModifierKeys modifiersFromGdkState(unsigned state)
{
    // The values are positional and must follow the field order of ModifierKeys: shift, control,
    // option, command. Super can show up as either of two bits, so either one sets control.
    return {(state & GDK_SHIFT_MASK) != 0, (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
            (state & GDK_MOD1_MASK) != 0, (state & GDK_CONTROL_MASK) != 0};
}

uint16_t keyCodeFromEvdev(uint32_t evdevCode)
{
    // The search stops at the first row not below the code, which may belong to another key: 70
    // stops at the row for 71, and the equality test then rejects it. Codes above 187 reach the
    // end, which is tested before the row is read.
    const auto it = std::lower_bound(sortedKeyTable.begin(), sortedKeyTable.end(), evdevCode,
                                     [](const KeyMapping& m, uint32_t code) { return m.evdev < code; });
    return it != sortedKeyTable.end() && it->evdev == evdevCode ? it->keyCode : unknownKeyCode;
}

float magnificationFromStep(double step) { return float(std::max(step + 1.0, 0.01)); }

int32_t ScrollPhaseTracker::next(bool isStop)
{
    if (isStop)
    {
        // Makes the next scroll event begin a new gesture. A stop without an open gesture also
        // answers ended.
        inGesture = false;
        return GesturePhase::ended;
    }
    // exchange returns the old flag while setting it, so the first event sees false and later ones
    // true.
    return std::exchange(inGesture, true) ? GesturePhase::changed : GesturePhase::began;
}

Geometry::Point<float> scrollDeltaFromGdk(double dx, double dy) { return {float(-dx), float(-dy)}; }

KeyEvent makeKeyEvent(const GdkEventKey* event, bool isUp)
{
    KeyEvent key;
    const unsigned state = event->state;
    key.modifiers = modifiersFromGdkState(state);
    key.isUp = isUp ? 1 : 0;
    // GDK counts milliseconds: 1500 becomes 1.5.
    key.timestamp = double(event->time) / 1000.0;
    // A keycode of 38 is evdev 30, the A key. Below 8 the unsigned subtraction would wrap round.
    key.keyCode = event->hardware_keycode >= 8 ? keyCodeFromEvdev(event->hardware_keycode - 8u) : unknownKeyCode;
    key.characters = utf8(gdk_keyval_to_unicode(event->keyval));
    // Without modifiers: the key's level-0 symbol from the keymap, or the lower-case form without one.
    guint plain = gdk_keyval_to_lower(event->keyval);
    if (GdkDisplay* display = gdk_display_get_default())
    {
        guint translated = 0;
        // The modifier state is passed as 0 but the event's group is kept, so the symbol still
        // comes from the active layout. If the lookup fails, plain keeps its lower-case form.
        if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(display), event->hardware_keycode,
                                                GdkModifierType(0), event->group, &translated, nullptr, nullptr,
                                                nullptr))
            plain = translated;
    }
    key.charactersIgnoringModifiers = utf8(gdk_keyval_to_unicode(plain));
    return key;
}
} // namespace kesp::Graphics
