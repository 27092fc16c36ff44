/*
 * Checks how a window's size, title bar, visibility and stacking follow from its options, first
 * through plain functions and then on live GTK windows. The sizing tests need no display: they
 * feed sizes to the constraint built from the options and compare whole results. The others run on
 * a fixture that points the process at a private X server, create a window, pump the GTK main loop
 * until the server's answers have arrived, and then read the state back through GTK, Xlib or
 * xprop. Headless mode, the default icon and the activation retry timer outlive a single window,
 * so tests that change them put them back or wait for them to run out.
 */
#include "kesp/graphics/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesp::Graphics
{
namespace
{
using Size = Geometry::Point<float>;

// The outer braces build the optional and the inner ones its pair, so the ratio counts as set even
// when a side is 0. The sizing tests rely on that to pass 0 by 9 as a ratio that is present but
// unusable.
WindowOptions withAspect(float width, float height)
{
    WindowOptions options;
    options.aspectRatio = {{width, height}};
    return options;
}

// Runs sizes through the constraint made from the options alone, with no callbacks set. Fractions
// are cut off first, then the ratio derives one side from the other: the dragged side leads, and a
// corner drag follows the width.
TEST(WindowSizing, ConstraintTruncatesThenHoldsTheAspectRatio)
{
    const float huge = 1e12f;
    const WindowOptions plain;
    const WindowOptions twoByOne = withAspect(2, 1);
    const WindowOptions ignored = withAspect(0, 9);
    struct Case
    {
        const char* name;
        // A reference, so the three option objects above must outlive the table.
        const WindowOptions& options;
        Size size;
        ResizeAxis axis;
        Size expected;
    };
    // At 2:1 a width of 501 gives 250.5, which becomes 251, while a height of 300 gives exactly
    // 600. The lower limit of 1 shows up with a ratio: height 0 becomes 1 and width 2, and width 0
    // becomes 1 and height 0.5 rounded up to 1. Without a ratio 0 and negative sizes pass through,
    // as the NaN and saturation rows expect.
    const Case cases[] = {
        {"whole points", plain, {800.7f, 600.2f}, ResizeAxis::Both, {800, 600}},
        {"bottom edge drag", twoByOne, {640, 300}, ResizeAxis::Height, {600, 300}},
        {"right edge drag, half rounds up", twoByOne, {501, 300}, ResizeAxis::Width, {501, 251}},
        {"corner drag follows the width", twoByOne, {501, 100}, ResizeAxis::Both, {501, 251}},
        {"height never below 1", twoByOne, {640, 0}, ResizeAxis::Height, {2, 1}},
        {"width never below 1", twoByOne, {0, 50}, ResizeAxis::Width, {1, 1}},
        {"aspect of 0 by 9 is ignored", ignored, {333.9f, 111.1f}, ResizeAxis::Width, {333, 111}},
        {"NaN counts as 0", plain, {NAN, 20.5f}, ResizeAxis::Both, {0, 20}},
        {"sizes past the int range saturate", plain, {huge, -huge}, ResizeAxis::Both,
         {float(std::numeric_limits<int>::max()), float(std::numeric_limits<int>::min())}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.options.effectiveSizeConstraint()({c.size, c.axis}), c.expected);
    }
}

// Pins the order of the stages: truncate, onWillResize, sizeConstraint, then the aspect ratio. It
// also pins that the constraint keeps the options as they were when it was made.
TEST(WindowSizing, CallbacksSeeWholePointsAndAreCopied)
{
    WindowOptions options = withAspect(1, 1);
    Size seen;
    // Changes the size through its references, so what it leaves behind is the input of the next
    // stage.
    options.onWillResize = [](int& width, int& height) {
        width = std::max(width, 300);
        height += 1;
    };
    options.sizeConstraint = [&seen](const ResizeRequest& request) {
        // Records what arrives here, which tells whether truncation and onWillResize have already
        // been applied.
        seen = request.size;
        return Size{request.size.x, request.size.y * 2};
    };
    // The options are altered only after this call. A constraint that still looked at them would
    // lose the ratio and the minimum width of 300, and the expectations below would fail.
    const auto constraint = options.effectiveSizeConstraint();
    options.aspectRatio.reset();
    options.onWillResize = [](int&, int&) {};
    // 120.9 x 40.9 is cut to 120 x 40, onWillResize makes it 300 x 41, sizeConstraint doubles the
    // height to 82, and the 1:1 ratio led by the height gives 82 x 82.
    EXPECT_EQ(constraint({{120.9f, 40.9f}, ResizeAxis::Height}), (Size{82, 82}));
    EXPECT_EQ(seen, (Size{300, 41}));
    // The same stages reach 300 x 82 again, but now the width leads, so the height becomes 300.
    EXPECT_EQ(constraint({{120.9f, 40.9f}, ResizeAxis::Width}), (Size{300, 300}));
}

// Covers two values derived from the options before a user resizes anything: the starting content
// size and whether full screen is permitted.
TEST(WindowSizing, InitialSizeAndFullScreenPermission)
{
    // The ratio keeps the default width of 640 and replaces the height: 640 * 9 / 16 = 360 instead
    // of 400.
    EXPECT_EQ(initialContentSize(withAspect(16, 9)), (Size{640, 360}));
    EXPECT_EQ(initialContentSize(WindowOptions{}), (Size{640, 400}));
    struct Case
    {
        const char* name;
        std::optional<std::pair<float, float>> aspect;
        // Three states: unset leaves the decision to the aspect ratio, while true or false
        // overrides it.
        std::optional<bool> allowed;
        bool expected;
    };
    // A usable ratio forbids full screen only while nothing explicit is set. 0 by 9 counts as no
    // ratio here too, in line with the size constraint ignoring it.
    const Case cases[] = {
        {"default", {}, {}, true},
        {"aspect ratio forbids", {{16, 9}}, {}, false},
        {"aspect 0 by 9 is no aspect", {{0, 9}}, {}, true},
        {"explicitly forbidden", {}, false, false},
        {"explicitly allowed with an aspect", {{16, 9}}, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.aspectRatio = c.aspect;
        options.fullScreenAllowed = c.allowed;
        EXPECT_EQ(options.allowsFullScreen(), c.expected);
    }
}

// Compares a proposed size with the one at the start of the resize to find the axis that leads.
// The answer matters when a ratio is held, since it picks the side that is kept.
TEST(WindowSizing, ResizeIsClassifiedByWhatChanged)
{
    struct Case
    {
        Size start, proposed;
        ResizeAxis expected;
    };
    // A side counts as changed when it compares unequal. No change at all gives Both, the same
    // answer as a change of both sides. NaN is unequal even to itself, so a height of NaN before
    // and after is still a Height change.
    const Case cases[] = {
        {{100, 100}, {120, 100}, ResizeAxis::Width},  {{100, 100}, {100, 80}, ResizeAxis::Height},
        {{100, 100}, {120, 80}, ResizeAxis::Both},    {{100, 100}, {100, 100}, ResizeAxis::Both},
        {{100, 100}, {NAN, 100}, ResizeAxis::Width},  {{100, NAN}, {100, NAN}, ResizeAxis::Height},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.proposed.x << "," << c.proposed.y);
        EXPECT_EQ(classifyResize(c.start, c.proposed), c.expected);
    }
}

// Looks for the largest allowed size inside given limits by asking the constraint up to two ways:
// led by the full width, then led by the full height.
TEST(WindowSizing, FitWithinPrefersTheWidthThenTheHeight)
{
    const auto twoByOne = withAspect(2, 1).effectiveSizeConstraint();
    struct Case
    {
        const char* name;
        SizeConstraint constraint;
        Size size;
        Size expected;
    };
    // In 1000 x 400 the full width needs a height of 500, which is too tall, so the height leads
    // and gives 800 x 400. In 1000 x 900 the width's 1000 x 500 already fits. The last constraint
    // answers 50 x 700 whatever it is asked, so only its height is cut, to 100.
    const Case cases[] = {
        {"wide screen: width would be too tall, height fits", twoByOne, {1000, 400}, {800, 400}},
        {"tall screen: width fits", twoByOne, {1000, 900}, {1000, 500}},
        {"nothing fits: clipped to the size", [](const ResizeRequest&) { return Size{50, 700}; }, {100, 100},
         {50, 100}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitWithin(c.constraint, c.size), c.expected);
    }
}
} // namespace
} // namespace kesp::Graphics

#include "kesp/core/log.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/xvfb_display.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fstream>
#include <string>
#include <vector>

namespace kesp::Graphics
{
namespace
{
// Real windows on the shared private X server; GTK then stays up for the rest of the process.
class WindowOnDisplay : public testing::Test
{
  protected:
    // The environment has to be set before the toolkit starts, because GTK picks its display when
    // it is initialised. The final 1 makes setenv replace a value inherited from the caller, so
    // the tests don't open windows on a developer's own desktop. A failed assertion here keeps the
    // test body from running.
    void SetUp() override
    {
        const auto& xvfb = Testing::XvfbDisplay::shared();
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("KESP_HEADLESS", "0", 1);
        ASSERT_TRUE(Apps::native::ensureToolkit());
    }

    // Asks the X server, through a separate client, what it holds for the window, so a property
    // GTK remembers but never sent would not pass. The widget must be realized, since it has no X
    // window id before that.
    static std::string xprop(const Window& window, const std::string& property)
    {
        auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
        const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
        Testing::ChildProcess child({"xprop", "-id", std::to_string(id), property});
        std::string text;
        // An empty line ends the reading, whether it is the end of the output or a blank line
        // within it. The newlines are put back so that text from neighbouring lines can't run
        // together in a search.
        for (std::string line; !(line = child.readLine()).empty();)
            text += line + "\n";
        child.wait();
        return text;
    }
};

// Creates a window with no explicit size and checks what GTK and the X server were told about it,
// then hides and shows it again.
TEST_F(WindowOnDisplay, ShowsWithTitleSizeAndHints)
{
    WindowOptions options;
    options.title = "Hinted";
    options.minimumWidth = 300;
    options.minimumHeight = 200;
    options.aspectRatio = {{16, 9}};
    Window window(options);
    ASSERT_TRUE(window.isVisible());
    auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
    // Mapping happens asynchronously in the main loop. The hints are read only afterwards, when
    // the X window exists.
    ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(widget)), "Hinted");
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(widget), &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);

    const std::string hints = xprop(window, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 300 by 200"), std::string::npos) << hints;
    // 16:9 as X's fixed-point fraction, both bounds equal so the ratio is held.
    EXPECT_NE(hints.find("minimum aspect ratio: 65536/36864"), std::string::npos) << hints;
    // The height term follows from the ratio: 65536 * 9 / 16 = 36864.
    EXPECT_NE(hints.find("maximum aspect ratio: 65536/36864"), std::string::npos) << hints;

    window.setVisible(false);
    EXPECT_FALSE(window.isVisible());
    window.setVisible(true);
    EXPECT_TRUE(window.isVisible());
}

// Closes a window in both modes. With hideOnClose the window reports onHidden, without it onQuit,
// and never both. Either way the native widget survives and can be shown again.
TEST_F(WindowOnDisplay, ClosingHidesAndTellsOnceWithoutDestroyingTheWindow)
{
    struct Case
    {
        bool hideOnClose;
        int hidden, quits;
    };
    for (const auto& c : {Case{true, 1, 0}, Case{false, 0, 1}})
    {
        SCOPED_TRACE(c.hideOnClose);
        // The counters are declared before the window, so they are still alive while the window
        // that holds references to them is being destroyed.
        int quits = 0, hidden = 0;
        WindowOptions options;
        options.hideOnClose = c.hideOnClose;
        options.onQuit = [&] { ++quits; };
        Window window(options);
        window.events.onHidden = [&] { ++hidden; };
        auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
        ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
        // The same request the window manager's close button sends.
        gtk_window_close(GTK_WINDOW(widget));
        ASSERT_TRUE(Testing::pumpUntil([&] { return !window.isVisible(); }));
        // The window is already hidden here. The extra time gives a second, unwanted notification
        // a chance to arrive before the counts are compared.
        Testing::pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(hidden, c.hidden);
        EXPECT_EQ(quits, c.quits);
        // Checks the same widget is still in use, then shows it to prove that it still works.
        EXPECT_EQ(window.getNativeHandle(), widget);
        window.setVisible(true);
        EXPECT_TRUE(window.isVisible());
    }
}

// Places a window explicitly, waits until GTK reports that position, then moves it from outside
// and expects onMoved to deliver the new one.
TEST_F(WindowOnDisplay, ExplicitPositionIsReportedAsMoved)
{
    WindowOptions options;
    options.position = Geometry::Point<float>{100, 50};
    // Small enough to lie within the screen there, which keeps it from being moved onto it.
    options.width = 300;
    options.height = 200;
    std::vector<Geometry::Point<float>> moves;
    Window window(options);
    window.events.onMoved = [&](Geometry::Point<float> at) { moves.push_back(at); };
    auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
    ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
    int x = -1, y = -1;
    ASSERT_TRUE(Testing::pumpUntil([&] {
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        return x == 100 && y == 50;
    }));
    gtk_window_move(GTK_WINDOW(widget), 130, 70);
    // Only the latest report is compared, because the earlier placement may have been reported as
    // well.
    ASSERT_TRUE(Testing::pumpUntil([&] { return !moves.empty() && moves.back() == Geometry::Point<float>{130, 70}; }));
}
} // namespace
} // namespace kesp::Graphics

#include "kesp/core/apps.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"

namespace kesp::Graphics
{
// Declared outside the unnamed namespace on purpose: inside it the name would get internal linkage
// and could not refer to the function the windows use.
bool isActivationRetryRunning();

namespace
{
// Sends a resize that breaks the ratio straight to GTK and waits until the window has corrected
// itself and reported the corrected size.
TEST_F(WindowOnDisplay, ResizesAreHeldToTheConstraintAndReported)
{
    WindowOptions options;
    options.aspectRatio = {{2, 1}};
    std::vector<std::pair<int, int>> reported;
    options.onResized = [&](int& width, int& height) { reported.emplace_back(width, height); };
    Window window(options);
    auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
    ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
    // No window manager runs here, so nothing but the window itself holds the ratio.
    gtk_window_resize(GTK_WINDOW(widget), 500, 500);
    int width = 0, height = 0;
    // The window starts at 640 x 320, so both sides change and the width leads: 500 / 2 = 250. Had
    // the height led, the result would be 1000 x 500. Earlier reports may hold in-between sizes,
    // so only the last one counts.
    ASSERT_TRUE(Testing::pumpUntil([&] {
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        return width == 500 && height == 250 && !reported.empty() && reported.back() == std::pair{500, 250};
    })) << width << "x" << height;
}

// Covers two ends of the style list: a window without decorations, and one whose content runs up
// to the top edge with its buttons drawn over it.
TEST_F(WindowOnDisplay, StylesChooseDecorationsAndTheButtonOverlay)
{
    View content;
    WindowOptions borderless;
    // This replaces the default styles, whereas the full-size case below adds to them. The two
    // cast numbers show that such entries in the list don't bring decorations back.
    borderless.styles = {WindowStyle::Closable, WindowStyle(12), WindowStyle(0)};
    Window plain(borderless);
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(plain.getNativeHandle())));

    WindowOptions fullSize;
    fullSize.styles.push_back(WindowStyle::FullSizeContentView);
    fullSize.trafficLightPosition = Geometry::Point<float>{20, 14};
    Window main(fullSize);
    main.setContentView(&content);
    auto* widget = static_cast<GtkWidget*>(content.getNativeHandle());
    // The content sits in an overlay with the window buttons above it, right under the empty title bar.
    GtkWidget* host = gtk_widget_get_parent(widget);
    ASSERT_TRUE(GTK_IS_OVERLAY(host));
    EXPECT_EQ(gtk_widget_get_parent(host), static_cast<GtkWidget*>(main.getNativeHandle()));
    EXPECT_NE(gtk_window_get_titlebar(GTK_WINDOW(main.getNativeHandle())), nullptr);
    // Taking the content away must unparent the view's widget without destroying it, because the
    // view is still alive and the next line reads its widget.
    main.setContentView(nullptr);
    EXPECT_EQ(gtk_widget_get_parent(widget), nullptr);
}

// Compares what the title bar displays with the options, by reading GTK's computed style instead
// of the window's own fields. The title property stays set even where the bar doesn't show it.
TEST_F(WindowOnDisplay, TitleBarShowsTheTitleBackgroundAndSeparatorAsAsked)
{
    struct Case
    {
        const char* name;
        bool showTitle, transparent, separator;
        // A bar of the window's own; else the window manager's.
        bool ownBar;
    };
    // Only the plain defaults leave the bar to the window manager. A single deviation, such as a
    // hidden title, already requires a header bar of the window's own.
    const Case cases[] = {
        {"defaults", true, false, true, false},
        {"no title", false, false, true, true},
        {"transparent", true, true, true, true},
        {"no separator", true, false, false, true},
        {"all three", false, true, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.title = "Titled";
        options.showTitle = c.showTitle;
        options.transparentTitleBar = c.transparent;
        options.titleBarSeparator = c.separator;
        Window window(options);
        auto* gtkWindow = GTK_WINDOW(window.getNativeHandle());
        EXPECT_STREQ(gtk_window_get_title(gtkWindow), "Titled") << "the taskbar keeps the title";
        GtkWidget* bar = gtk_window_get_titlebar(gtkWindow);
        ASSERT_EQ(bar != nullptr, c.ownBar);
        // The bar drawn by the window manager is not a GTK widget, so there is nothing further to
        // inspect.
        if (!bar)
            continue;
        ASSERT_TRUE(GTK_IS_HEADER_BAR(bar));
        // A header bar shows its custom title widget in place of its title string, so the label is
        // asked first. A null string counts as no title.
        GtkWidget* custom = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bar));
        const char* shown = custom ? gtk_label_get_text(GTK_LABEL(custom)) : gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
        EXPECT_STREQ(shown ? shown : "", c.showTitle ? "Titled" : "");

        GtkStyleContext* style = gtk_widget_get_style_context(bar);
        GdkRGBA* background = nullptr;
        // The list of properties must end in a null pointer. GTK returns a newly allocated colour,
        // which has to be freed below.
        gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &background, nullptr);
        ASSERT_TRUE(background);
        EXPECT_EQ(background->alpha == 0, c.transparent) << background->alpha;
        gdk_rgba_free(background);
        GtkBorder border{};
        gtk_style_context_get_border(style, gtk_style_context_get_state(style), &border);
        EXPECT_EQ(border.bottom == 0, !c.separator) << border.bottom;
    }

    // Content that reaches the top edge shows the title over it, or nothing.
    for (const bool showTitle : {true, false})
    {
        SCOPED_TRACE(showTitle);
        WindowOptions options;
        options.title = "Floating";
        options.showTitle = showTitle;
        options.styles.push_back(WindowStyle::FullSizeContentView);
        Window window(options);
        // The overlay is there even though no content view was set, so the title label can be
        // looked for right away.
        GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window.getNativeHandle()));
        ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
        int titles = 0;
        // The returned list belongs to the caller, but the widgets in it belong to the overlay, so
        // only the list is freed.
        GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
        for (GList* child = children; child; child = child->next)
            if (GTK_IS_LABEL(child->data) && std::string(gtk_label_get_text(GTK_LABEL(child->data))) == "Floating")
                ++titles;
        g_list_free(children);
        EXPECT_EQ(titles, showTitle ? 1 : 0);
    }
}

// The hint is for a program without an icon, once a process: a window's own icon or the process's default
// one keeps it quiet, and so does a second window without one.
TEST_F(WindowOnDisplay, AProcessWithoutAnIconSaysSoOnceUnlessHeadless)
{
    // A case describes the state of the process before its windows are made, how many are made,
    // and whether the hint is expected. At most one hint is expected, even for three windows.
    struct Case
    {
        const char* name;
        bool headless;
        bool icon;
        bool defaultIcon;
        int windows;
        bool said;
        // The program said its icon was on its way.
        bool expected = false;
    };
    const Case cases[] = {
        {"no icon", false, false, false, 1, true},
        {"no icon, three windows", false, false, false, 3, true},
        {"an icon", false, true, false, 2, false},
        {"the default icon", false, false, true, 2, false},
        {"headless", true, false, false, 1, false},
        {"an icon on its way", false, false, false, 2, false, true},
    };
    // Two by two pixels at four bytes each make the 16 bytes.
    const Image icon(2, 2, std::vector<uint8_t>(16, 200));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        if (c.icon)
            options.applicationIcon = [icon] { return icon; };
        // Set in every round, with an empty image where the case has no default, so nothing
        // carries over from the round before.
        setDefaultWindowIcon(c.defaultIcon ? icon : Image{});
        auto& environment = Apps::getLaunchEnvironment();
        // This is a reference to the process-wide environment, and the old value is put back
        // below. Only non-fatal expectations lie between, so a failed one can't skip the restore.
        const bool was = std::exchange(environment.headless, c.headless);
        resetNoIconHintForTesting();
        if (c.expected)
            expectDefaultWindowIcon();
        // Every window made so far without an icon said so; the repeats of one line a minute are limited.
        detail::setRepeatClockForTesting(nullptr);
        // The capture covers just the creation of the windows. It has to be ended before the next
        // round can start another.
        testing::internal::CaptureStdout();
        for (int i = 0; i < c.windows; ++i)
        {
            Window window(options);
            // GTK answers here with the window's own icon only, so the default-icon case still
            // expects null.
            EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(window.getNativeHandle())) != nullptr, c.icon);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        environment.headless = was;
        setDefaultWindowIcon(Image{});
        int hints = 0;
        // Searching on from one past each match counts repeats too. A plain check for presence
        // would miss a hint printed twice.
        for (auto at = out.find("This app has no icon"); at != std::string::npos;
             at = out.find("This app has no icon", at + 1))
            ++hints;
        EXPECT_EQ(hints, c.said ? 1 : 0) << out;
        if (c.defaultIcon)
        {
            GList* defaults = gtk_window_get_default_icon_list();
            EXPECT_EQ(defaults, nullptr) << "an empty image clears the default";
            g_list_free(defaults);
        }
    }
}

// With headless on, neither presenting nor showing may have an effect. The window must not even be
// realized, which means no X window was created for it.
TEST_F(WindowOnDisplay, HeadlessWindowIsNeverShown)
{
    auto& environment = Apps::getLaunchEnvironment();
    // The inner scope destroys the window while headless is still set, before the flag is restored
    // for the tests that follow.
    const bool was = std::exchange(environment.headless, true);
    {
        Window window;
        window.toFront();
        window.setVisible(true);
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(gtk_widget_get_realized(static_cast<GtkWidget*>(window.getNativeHandle())));
    }
    environment.headless = was;
}

// Presents two windows in turn and waits for the retries to end without either gaining focus, then
// repeats it with a widget that is destroyed while a retry is pending.
TEST_F(WindowOnDisplay, PresentingRetriesOnOneTimerThatStopsByItself)
{
    Window first;
    Window second;
    first.toFront();
    second.toFront();
    first.toFront();
    // Without a window manager nothing may give either window the focus; the retries then run out.
    ASSERT_TRUE(Testing::pumpUntil([] { return !isActivationRetryRunning(); }));
    auto* widget = static_cast<GtkWidget*>(second.getNativeHandle());
    second.toFront();
    // A destroyed window ends the retries at their next tick instead of being touched.
    gtk_widget_destroy(widget);
    ASSERT_TRUE(Testing::pumpUntil([] { return !isActivationRetryRunning(); }));
}

// Whether the X server stacks the upper window above the lower one; without a window manager both are
// children of the root window, which lists them bottom first.
bool stackedAbove(const Window& upper, const Window& lower)
{
    GdkWindow* upperSurface = gtk_widget_get_window(static_cast<GtkWidget*>(upper.getNativeHandle()));
    GdkWindow* lowerSurface = gtk_widget_get_window(static_cast<GtkWidget*>(lower.getNativeHandle()));
    // An unrealized widget has no surface and so no place in the stack.
    if (!upperSurface || !lowerSurface)
        return false;
    // The root's children are X window ids, so the query goes to Xlib directly. The leading ::
    // below picks the X type Window over the class of the same name in this namespace.
    Display* display = GDK_WINDOW_XDISPLAY(upperSurface);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return false;
    // -1 means not found. If the lower window is at 3 and the upper at 5, the answer is true. If
    // the lower is missing, 5 > -1 holds but lowerAt >= 0 does not, so a missing window can't pass
    // as being underneath.
    int upperAt = -1, lowerAt = -1;
    for (unsigned i = 0; i < count; ++i)
    {
        if (children[i] == GDK_WINDOW_XID(upperSurface))
            upperAt = int(i);
        if (children[i] == GDK_WINDOW_XID(lowerSurface))
            lowerAt = int(i);
    }
    // Xlib allocates the list, and it may be null when the root has no children.
    if (children)
        XFree(children);
    return upperAt > lowerAt && lowerAt >= 0;
}

TEST_F(WindowOnDisplay, TheWindowAskedForLastStaysInFront)
{
    // Nothing gives either window the focus here, so the first one's retries would still be running when
    // the second is shown, and each would raise the first back over it.
    Window first;
    Window second;
    // Neither window was asked to the front yet, so the order comes from their creation alone. The
    // wait leaves time for a late retry to raise the first window wrongly.
    Testing::pumpFor(std::chrono::milliseconds(1000));
    EXPECT_TRUE(stackedAbove(second, first));
    first.toFront();
    Testing::pumpFor(std::chrono::milliseconds(1000));
    EXPECT_TRUE(stackedAbove(first, second));
    // Lets the timer run out before the windows go, so no retry reaches into the next test.
    ASSERT_TRUE(Testing::pumpUntil([] { return !isActivationRetryRunning(); }));
}

TEST_F(WindowOnDisplay, PresentingRetriesLeaveAWindowHiddenSinceHidden)
{
    Window window;
    window.toFront();
    // The retry must already be pending, without any pumping. Otherwise hiding the window would
    // have nothing to compete with and the test would prove nothing.
    ASSERT_TRUE(isActivationRetryRunning());
    // Put away right after being asked for: a later retry must not show it again.
    window.setVisible(false);
    ASSERT_TRUE(Testing::pumpUntil([] { return !isActivationRetryRunning(); }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(gtk_widget_get_visible(static_cast<GtkWidget*>(window.getNativeHandle())));
}
} // namespace
} // namespace kesp::Graphics

namespace kesp::Graphics
{
namespace
{
// The shared X server's screen is 640 x 480 and, without a window manager, all of it is work area.
TEST_F(WindowOnDisplay, WindowOutsideTheScreenIsFittedCentredAndItsMinimumLowered)
{
    struct Case
    {
        const char* name;
        int width, height, minimumWidth, minimumHeight;
        std::optional<std::pair<float, float>> aspect;
        std::optional<Geometry::Point<float>> position;
        int expectedX, expectedY, expectedWidth, expectedHeight;
        const char* expectedMinimum;  // in xprop's words
    };
    // 4000 x 3000 shrinks to 640 wide and 640 * 3 / 4 = 480 high, and the minimum of 1000 x 800
    // drops with it. 1000 x 300 loses only width and is centred at (480 - 300) / 2 = 90. A 300
    // wide window at 500 would end at 800, past 640, so it is centred at 170, 140 and not just
    // pushed back to the edge. One that fits keeps its place.
    const Case cases[] = {
        {"too large both ways, held to 4:3", 4000, 3000, 1000, 800, {{4, 3}}, {}, 0, 0, 640, 480,
         "minimum size: 640 by 480"},
        {"too wide only, minimum already below", 1000, 300, 200, 100, {}, {}, 0, 90, 640, 300,
         "minimum size: 200 by 100"},
        {"fits but placed past the edge", 300, 200, 0, 0, {}, Geometry::Point<float>{500, 400}, 170, 140, 300, 200,
         "minimum size: 0 by 0"},
        {"fits where placed", 300, 200, 0, 0, {}, Geometry::Point<float>{10, 10}, 10, 10, 300, 200,
         "minimum size: 0 by 0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.width = c.width;
        options.height = c.height;
        options.minimumWidth = c.minimumWidth;
        options.minimumHeight = c.minimumHeight;
        options.aspectRatio = c.aspect;
        options.position = c.position;
        Window window(options);
        auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
        ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
        int x = -1, y = -1, width = 0, height = 0;
        // Position and size are polled together, since they may settle in different turns of the
        // main loop.
        ASSERT_TRUE(Testing::pumpUntil([&] {
            gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
            gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
            return x == c.expectedX && y == c.expectedY && width == c.expectedWidth && height == c.expectedHeight;
        })) << x << ", " << y << ", " << width << " x " << height;
        const std::string hints = xprop(window, "WM_NORMAL_HINTS");
        EXPECT_NE(hints.find(c.expectedMinimum), std::string::npos) << hints;
    }
}

// Openbox on the shared server for one test: it maximises and makes windows full screen, ignoring their
// size hints as window managers do there.
class WindowUnderWindowManager : public WindowOnDisplay
{
  protected:
    void SetUp() override
    {
        WindowOnDisplay::SetUp();
        // An assertion failing in the base SetUp returns from that function only, so the failure
        // has to be checked here before a window manager is started.
        if (HasFatalFailure())
            return;
        manager = Testing::startWindowManager();
        ASSERT_TRUE(manager) << "openbox did not start";
    }

    // Windows made afterwards are unmanaged again, as the other tests expect.
    void TearDown() override { manager.reset(); }

    // Held by the fixture and released in TearDown, so it outlives the windows that are local to a
    // test body.
    std::unique_ptr<Testing::ChildProcess> manager;
};

struct Sized : View
{
};

// The window manager makes the window 640 x 480 regardless of its 2:1 ratio, so the ratio has to
// be held by the content inside it. The test follows one window through zoom and full screen and
// back.
TEST_F(WindowUnderWindowManager, ZoomAndFullScreenFitTheContentWithinTheConstraint)
{
    WindowOptions options;
    options.width = 400;
    options.height = 200;
    options.aspectRatio = {{2, 1}};
    // A fixed aspect ratio forbids full screen unless the window allows it.
    options.fullScreenAllowed = true;
    std::vector<std::pair<int, int>> reported;
    options.onResized = [&](int& width, int& height) { reported.emplace_back(width, height); };
    Window window(options);
    Sized content;
    window.setContentView(&content);
    auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
    auto* contentWidget = static_cast<GtkWidget*>(content.getNativeHandle());
    // Openbox may still be starting up: the window is managed once it has told it its frame, and the
    // requests below go to it only after that.
    ASSERT_TRUE(Testing::pumpUntil([&] {
        // The mapped check comes first because xprop needs the X window to exist. xprop prints an
        // equals sign only for a property that is set, so finding one means the frame has been
        // announced.
        return gtk_widget_get_mapped(widget) &&
               xprop(window, "_NET_FRAME_EXTENTS").find(" = ") != std::string::npos;
    }));
    // The steps below need a settled start, or the return to 400 x 200 could not be told from a
    // size that was never reached.
    ASSERT_TRUE(Testing::pumpUntil([&] {
        return content.getBounds() == Geometry::Rectangle{0, 0, 400, 200};
    })) << content.getBounds().width << " x " << content.getBounds().height;

    struct Step
    {
        const char* name;
        void (*act)(GtkWindow*);
        // Where the content sits in the window and its size: the screen is 640 x 480, so 2:1 fits as
        // 640 x 320, at the top when zoomed and centred in full screen.
        int x, y, width, height;
    };
    // The steps run in order on the same window, each from the state the last one left. 640 / 2 =
    // 320, and full screen centres that at (480 - 320) / 2 = 80.
    const Step steps[] = {
        {"zoom", gtk_window_maximize, 0, 0, 640, 320},
        {"back from zoom", gtk_window_unmaximize, 0, 0, 400, 200},
        {"full screen", gtk_window_fullscreen, 0, 80, 640, 320},
        {"back from full screen", gtk_window_unfullscreen, 0, 0, 400, 200},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.act(GTK_WINDOW(widget));
        GtkAllocation placed{};
        // Three views of the same size must agree: the widget's allocation inside the window, the
        // last size given to onResized, and the view's own bounds, which start at 0, 0 wherever
        // the view is placed.
        ASSERT_TRUE(Testing::pumpUntil([&] {
            gtk_widget_get_allocation(contentWidget, &placed);
            return placed.x == step.x && placed.y == step.y && placed.width == step.width &&
                   placed.height == step.height && !reported.empty() &&
                   reported.back() == std::pair{step.width, step.height} &&
                   content.getBounds() == Geometry::Rectangle{0, 0, float(step.width), float(step.height)};
        })) << placed.x << ", " << placed.y << ", " << placed.width << " x " << placed.height;
    }
}
// The window manager grants full screen to whoever asks, so a window that forbids it has to leave
// again by itself. One that is visible on all desktops stays, even when full screen is forbidden.
TEST_F(WindowUnderWindowManager, AWindowThatMayNotFillTheScreenLeavesFullScreen)
{
    struct Case
    {
        const char* name;
        std::optional<bool> allowed;
        bool onAllDesktops;
        bool staysFullScreen;
    };
    const Case cases[] = {
        {"fixed aspect ratio", std::nullopt, false, false},
        {"forbidden outright", false, false, false},
        {"forbidden but on every desktop", false, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.width = 400;
        options.height = 200;
        options.aspectRatio = {{2, 1}};
        options.fullScreenAllowed = c.allowed;
        options.visibleOnAllSpaces = c.onAllDesktops;
        Window window(options);
        auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
        ASSERT_TRUE(Testing::pumpUntil([&] {
            return gtk_widget_get_mapped(widget) && xprop(window, "_NET_FRAME_EXTENTS").find(" = ") != std::string::npos;
        }));
        // Remembers the transitions, because a window can enter and leave full screen between two
        // polls and the current state alone would not show it. Entering sets fullScreen; a later
        // event without the flag then sets left.
        struct Seen
        {
            bool fullScreen = false;
            bool left = false;
        } seen;
        // Returning FALSE lets the event go on to other handlers. The unary plus turns the lambda
        // into the plain function pointer that the callback macro casts.
        g_signal_connect(widget, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                             auto* s = static_cast<Seen*>(data);
                             const bool now = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                             s->left = s->left || (s->fullScreen && !now);
                             s->fullScreen = s->fullScreen || now;
                             return FALSE;
                         }),
                         &seen);
        gtk_window_fullscreen(GTK_WINDOW(widget));
        const auto state = [&] { return gdk_window_get_state(gtk_widget_get_window(widget)); };
        if (c.staysFullScreen)
        {
            // Staying can't be waited for directly, so the test first sees full screen reached and
            // then allows time for an unwanted exit.
            ASSERT_TRUE(Testing::pumpUntil([&] { return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }));
            Testing::pumpFor(std::chrono::milliseconds(300));
            EXPECT_FALSE(seen.left);
        }
        else
            ASSERT_TRUE(Testing::pumpUntil([&] { return seen.left && !(state() & GDK_WINDOW_STATE_FULLSCREEN); }));
        // The local struct is destroyed before the window, so the handler must be gone before the
        // window's teardown can emit another state event.
        g_signal_handlers_disconnect_by_data(widget, &seen);
    }
}

// A retry that presents the window again would also restore it from its icon. The window is
// therefore iconified soon after being asked to the front, and must still be iconified once the
// retries are over.
TEST_F(WindowOnDisplay, PresentingRetriesLeaveAWindowIconifiedSinceIconified)
{
    // Iconifying is a request that a window manager carries out, so this test starts one for
    // itself. Declared before the window, it is also released after it.
    const auto manager = Testing::startWindowManager();
    Window window;
    window.toFront();
    auto* widget = static_cast<GtkWidget*>(window.getNativeHandle());
    ASSERT_TRUE(Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget); }));
    iconifyWindow(GTK_WINDOW(widget));
    // Asks for the surface anew on every call and treats a missing one as not iconified.
    const auto iconified = [&]
    {
        GdkWindow* surface = gtk_widget_get_window(widget);
        return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    };
    ASSERT_TRUE(Testing::pumpUntil(iconified));
    ASSERT_TRUE(Testing::pumpUntil([] { return !isActivationRetryRunning(); }));
    // Past the last tick a retry could have had.
    Testing::pumpFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(iconified());
}

// System V segments the process has attached: Cairo's pools of images on their way to the X server.
int sharedSegmentsAttached()
{
    // Linux lists an attached System V segment in this file under a name that starts with /SYSV.
    // Matching lines add 1 each, so two segments give 2, and a file that can't be opened gives 0.
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("/SYSV") != std::string::npos;
    return count;
}

TEST_F(WindowOnDisplay, TheLastWindowGoneLetsTheSharedImageMemoryGo)
{
    // A window-sized image painted whole, as a GPU view paints its read-back frame.
    struct ImageView : View
    {
        // Cairo uses the pixel buffer in place, without copying it, so the vector has to stay
        // alive while the image is painted. A row takes 400 * 4 = 1600 bytes. The counter tells
        // the test that a paint really happened.
        void paint(Context& context) override
        {
            cairo_t* cr = static_cast<CairoContext&>(context).nativeContext();
            std::vector<uint32_t> pixels(400 * 300, 0xff336699);
            cairo_surface_t* image = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_ARGB32, 400, 300, 400 * 4);
            cairo_set_source_surface(cr, image, 0, 0);
            cairo_paint(cr);
            cairo_surface_destroy(image);
            ++paints;
        }
        int paints = 0;
    };
    // The second round shows that releasing the memory doesn't keep a later window from using
    // shared memory again and giving it back in turn.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "first window" : "a window made again after it");
        {
            // The block ends the window's life before the count is checked, and the view, declared
            // first, outlives the window showing it. Seeing a count above 0 inside the block is
            // what gives the later 0 its meaning.
            ImageView view;
            const auto window = Testing::showInTestWindow(view);
            ASSERT_TRUE(window);
            ASSERT_TRUE(Testing::pumpUntil([&] { return view.paints > 0; }));
            ASSERT_TRUE(Testing::pumpUntil([] { return sharedSegmentsAttached() > 0; }))
                << "the image did not go to the server through shared memory";
        }
        // The count covers the whole process, so it reaches 0 only when no other window holds a
        // segment either. The release may take some turns of the main loop, so it is polled.
        EXPECT_TRUE(Testing::pumpUntil([] { return sharedSegmentsAttached() == 0; }));
    }
}
} // namespace
} // namespace kesp::Graphics
