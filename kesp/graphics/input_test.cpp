/*
 * Checks the GDK mappings and cursor equality with hand-built values, without opening a window.
 * The button, modifier and key code tests run tables of cases through the pure functions. The
 * scroll test depends on call order because the tracker remembers its gesture, and the key test
 * feeds a filled-in GDK event through the whole conversion.
 */
#include "kesp/graphics/input.h"
#include "kesp/graphics/input_linux.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace kesp::Graphics
{
namespace
{
TEST(Input, GdkButtonsAndModifiersMapToTheRecordsFields)
{
    struct ButtonCase
    {
        unsigned gdk;
        int32_t button;
    };
    // Buttons 2 and 3 swap on the way, and everything from 4 up collapses into 3.
    for (const auto& c : {ButtonCase{1, 0}, {3, 1}, {2, 2}, {4, 3}, {8, 3}, {12, 3}})
    {
        // Adds the failing row's input to the failure message, since the expectation line is the
        // same for every row.
        SCOPED_TRACE(c.gdk);
        EXPECT_EQ(mouseButtonFromGdk(c.gdk), c.button);
    }

    struct ModifierCase
    {
        unsigned state;
        ModifierKeys expected;
    };
    // Both Super and Mod4 have to land on control, while lock, Mod2 and held-button bits leave the
    // record empty. The last row checks that several bits combine.
    const ModifierCase cases[] = {
        {0, {}},
        {GDK_SHIFT_MASK, {true, false, false, false}},
        {GDK_CONTROL_MASK, {false, false, false, true}},
        {GDK_SUPER_MASK, {false, true, false, false}},
        {GDK_MOD4_MASK, {false, true, false, false}},
        {GDK_MOD1_MASK, {false, false, true, false}},
        {GDK_LOCK_MASK | GDK_MOD2_MASK | GDK_BUTTON1_MASK, {}},
        {GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK, {true, false, true, true}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(modifiersFromGdkState(c.state), c.expected);
    }
}

TEST(Input, EvdevKeysMapToTheVirtualKeyCodesConsumersTest)
{
    struct Case
    {
        const char* key;
        uint32_t evdev;
        uint16_t keyCode;
    };
    // The A key's code is 0, so a missing key can't be reported as 0. The last two rows miss in
    // different ways: 0 stops at the row for 1 and fails the equality test, while 700 runs past
    // the end.
    const Case cases[] = {
        {"A", 30, 0},        {"S", 31, 1},         {"Z", 44, 6},          {"Q", 16, 12},
        {"1", 2, 18},        {"0", 11, 29},        {"Return", 28, 36},    {"Tab", 15, 48},
        {"Space", 57, 49},   {"Backspace", 14, 51}, {"Escape", 1, 53},    {"Delete", 111, 117},
        {"Left", 105, 123},  {"Right", 106, 124},  {"Down", 108, 125},    {"Up", 103, 126},
        {"Home", 102, 115},  {"End", 107, 119},    {"Page Up", 104, 116}, {"Page Down", 109, 121},
        {"F1", 59, 122},     {"F12", 88, 111},     {"Left Ctrl", 29, 55}, {"Left Super", 125, 59},
        {"Left Alt", 56, 58}, {"Keypad Enter", 96, 76},
        {"unmapped", 0, unknownKeyCode}, {"beyond the table", 700, unknownKeyCode},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(keyCodeFromEvdev(c.evdev), c.keyCode);
    }
}

TEST(Input, SmoothScrollingIsTheWheelGesture)
{
    ScrollPhaseTracker tracker;
    EXPECT_EQ(tracker.next(false), GesturePhase::began);
    EXPECT_EQ(tracker.next(false), GesturePhase::changed);
    EXPECT_EQ(tracker.next(false), GesturePhase::changed);
    EXPECT_EQ(tracker.next(true), GesturePhase::ended);
    // The stop above closed the gesture, so the same tracker starts over with began.
    EXPECT_EQ(tracker.next(false), GesturePhase::began);
    // Scrolling towards the user in GDK is negative y here.
    EXPECT_EQ(scrollDeltaFromGdk(0, 2.5), (Geometry::Point<float>{-0.0f, -2.5f}));

    EXPECT_FLOAT_EQ(magnificationFromStep(0), 1.0f);
    EXPECT_FLOAT_EQ(magnificationFromStep(0.25), 1.25f);
    // The step of -1 would give a scale of exactly 0, and -3 a negative one; both end at the
    // floor.
    EXPECT_FLOAT_EQ(magnificationFromStep(-1), 0.01f);
    EXPECT_FLOAT_EQ(magnificationFromStep(-3), 0.01f);
}

TEST(Input, KeyEventsCarryTextCodeAndModifiers)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.keyval = GDK_KEY_A;
    // GDK carries the X11 keycode, which is the evdev code plus 8.
    event->key.hardware_keycode = 30 + 8;
    event->key.state = GDK_SHIFT_MASK | GDK_CONTROL_MASK;
    event->key.time = 1500;
    const KeyEvent key = makeKeyEvent(&event->key, false);
    EXPECT_EQ(key.characters, "A");
    // Without a display this comes from the lower-case fallback; with one, the keymap's layout has
    // to put "a" on this keycode.
    EXPECT_EQ(key.charactersIgnoringModifiers, "a");
    EXPECT_EQ(key.keyCode, 0);
    EXPECT_EQ(key.isUp, 0);
    EXPECT_EQ(key.modifiers, (ModifierKeys{true, false, false, true}));
    EXPECT_DOUBLE_EQ(key.timestamp, 1.5);

    // The event is reused, so fields not set again, such as the time, keep their values. Its type
    // also remains a key press: the release comes from the isUp argument alone.
    event->key.keyval = GDK_KEY_Left;
    event->key.hardware_keycode = 105 + 8;
    event->key.state = 0;
    const KeyEvent arrow = makeKeyEvent(&event->key, true);
    EXPECT_EQ(arrow.characters, "");
    EXPECT_EQ(arrow.keyCode, 123);
    EXPECT_EQ(arrow.isUp, 1);
    gdk_event_free(event);
}

TEST(Input, ImageCursorsAreEqualOnlyOverTheSameBufferVersion)
{
    // Cursors built from this image take copies of it, which are expected to share its pixel
    // buffer; copiedPixels below gets a buffer of its own with the same bytes.
    const Image pixels(1, 1, {1, 2, 3, 4});
    const MouseCursor arrow;
    const MouseCursor hand(CursorKind::pointingHand);
    const MouseCursor image(pixels, {0, 0}, 2);
    const MouseCursor sameBuffer(pixels, {0, 0}, 2);
    const MouseCursor copiedPixels(Image(1, 1, {1, 2, 3, 4}), {0, 0}, 2);
    const MouseCursor otherHotSpot(pixels, {1, 0}, 2);
    const MouseCursor otherScale(pixels, {0, 0}, 1);

    EXPECT_EQ(arrow, MouseCursor(CursorKind::arrow));
    EXPECT_NE(arrow, hand);
    EXPECT_EQ(image, image);
    // The two cursors have separate image parts, so this goes past the shared-part shortcut and
    // compares buffer, size, hot spot and scale.
    EXPECT_EQ(image, sameBuffer);
    EXPECT_NE(image, copiedPixels);
    EXPECT_NE(image, otherHotSpot);
    EXPECT_NE(image, otherScale);
    // Both have the arrow kind; the image part is what separates them.
    EXPECT_NE(image, arrow);
    EXPECT_EQ(arrow.getScale(), 1.0f);
    EXPECT_EQ(image.getScale(), 2.0f);

}
} // namespace
} // namespace kesp::Graphics
