// A host in a real window on the private X server, driven by xdotool: clicks, drags, Tab and Shift-Tab,
// the wheel, animation on the window's clock and a file dropped by a second X client.
#include "kesp/graphics/display_testing.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/ui_testing.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

namespace kesp::UI
{
namespace
{
using Testing::Log;
using Testing::Probe;

// A probe that also takes file drops. `accepts` is its answer to whether it wants the files, and
// the last drop is kept for the test to compare.
class DropProbe : public Probe, public FileDropTarget
{
  public:
    using Probe::Probe;
    bool wantsFiles(const std::vector<std::string>&) override { return accepts; }
    void filesDropped(const std::vector<std::string>& paths, Geometry::Point<float> point) override
    {
        dropped = paths;
        droppedAt = point;
        note("dropped");
    }
    bool accepts = true;
    std::vector<std::string> dropped;
    Geometry::Point<float> droppedAt;
};

bool contains(const Log& log, const std::string& entry)
{
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// The host fills the 400 x 300 window: `left` (20, 20, 160, 200) holds `button` (20, 20, 60, 40) and the
// drop box `inner` (20, 100, 100, 60); `right` (200, 20, 160, 200) is focusable beside it.
class HostOnDisplay : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { kesp::Testing::startToolkitOnPrivateDisplay(); }

    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, so no test goes on without
        // a display.
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        root.addChild(left);
        left.addChild(button);
        left.addChild(inner);
        root.addChild(right);
        // Bounds are relative to the parent, so `button` at (20, 20) inside `left` at (20, 20)
        // starts at (40, 40) in the window.
        left.setBounds({20, 20, 160, 200});
        button.setBounds({20, 20, 60, 40});
        inner.setBounds({20, 100, 100, 60});
        right.setBounds({200, 20, 160, 200});
        // `left` refuses files while its parent and its child accept them, so the drop test can
        // tell which one was chosen.
        left.accepts = false;
        root.accepts = true;
        // Just these two can take the focus, so Tab and Shift-Tab move between them.
        for (Probe* p : {&button, &right})
        {
            p->focusable = true;
            p->wantsKeys = true;
        }
        host.setRootComponent(&root);
        window = kesp::Testing::showInTestWindow(host);
        ASSERT_TRUE(window);
        // Drops whatever was logged while the window was being shown, so the tests count their own
        // events alone.
        log.clear();
    }

    void TearDown() override
    {
        // The window lets go of the host before the host lets go of the components, while all of
        // them still exist.
        if (window)
            window->setContentView(nullptr);
        host.setRootComponent(nullptr);
    }

    void xdotool(const std::vector<std::string>& arguments) { kesp::Testing::xdotool(arguments, &host); }

    // Declared first because the probes take it when they are constructed. Members are destroyed
    // in reverse, so the window goes first, then the host and the probes, and the log last.
    Log log;
    DropProbe root{"root", log};
    DropProbe left{"left", log};
    Probe button{"button", log};
    DropProbe inner{"inner", log};
    Probe right{"right", log};
    ComponentHost host;
    std::unique_ptr<kesp::Graphics::Window> window;
};

TEST_F(HostOnDisplay, ClicksDragsKeysAndTheWheelReachTheComponents)
{
    // Button sits at (40, 40) to (100, 80) in the window.
    xdotool({"mousemove", "AT", "50", "50", "click", "1"});
    // Input from another process arrives some time later, so each step pumps events until its
    // effect shows.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return contains(log, "button:up"); }));
    EXPECT_EQ(host.focused, &button);
    // Positions are local to the component: 50 - 40 = 10 on both axes.
    EXPECT_EQ(button.lastUp.position, (Geometry::Point<float>{10, 10}));

    log.clear();
    xdotool({"mousemove", "AT", "60", "60", "mousedown", "1"});
    xdotool({"mousemove", "AT", "150", "70"});
    xdotool({"mousemove", "AT", "160", "75", "mouseup", "1"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return contains(log, "button:up"); }));
    EXPECT_TRUE(contains(log, "button:drag"));
    // 160 - 40 = 120 and 75 - 40 = 35. The x lies outside the button's width of 60, since the
    // release is still reported in its coordinates.
    EXPECT_EQ(button.lastUp.position, (Geometry::Point<float>{120, 35})); // the press keeps its component

    // Keys go to the window that has the keyboard focus, so Tab has to wait for it.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return host.hasKeyboardFocus(); }));
    xdotool({"key", "Tab"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return host.focused == &right; }));
    xdotool({"key", "shift+Tab"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return host.focused == &button; }));

    log.clear();
    // X reports wheel steps as buttons; 5 is one step down.
    xdotool({"mousemove", "AT", "60", "60", "click", "5"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return contains(log, "root:wheel"); }));
    EXPECT_TRUE(contains(log, "button:wheel"));
    EXPECT_TRUE(contains(log, "left:wheel"));
}

TEST_F(HostOnDisplay, AnimationRunsWhileShownAndStops)
{
    right.framesLeft = 5;
    host.startAnimating(right);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !host.hasAnimationClock(); }));
    // Exactly five: no frame may arrive after the count has run out.
    EXPECT_EQ(std::count(log.begin(), log.end(), "right:frame"), 5);
}

TEST_F(HostOnDisplay, ADroppedFileReachesTheDeepestAcceptingComponent)
{
    kesp::Testing::TemporaryFolder folder;
    const auto file = folder.path() / "dropped.txt";
    std::ofstream(file) << "dropped";
    // The URI is allocated by GLib. `command` holds its own copy as a string, so it can be freed
    // right after.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::vector<std::string> command{"/usr/bin/python3", KESP_SOURCE_DIR "/kesp/graphics/testing/drag_peer.py",
                                     "source", "440", "40", uri};
    g_free(uri);
    kesp::Testing::ChildProcess peer(command, kesp::Testing::ChildProcess::Output::piped,
                                     kesp::Testing::ChildProcess::Output::discarded);
    // The peer must report that it is ready before the pointer is pressed over it.
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "ready");
    xdotool({"mousemove", "540", "100", "mousedown", "1"});
    // A drag starts when the pointer moves with the button held, so a short move comes before
    // waiting for "begin".
    xdotool({"mousemove", "525", "105"});
    ASSERT_EQ(kesp::Testing::pumpLine(peer), "begin");
    // Over `inner` at (40, 120) to (140, 180) in the window, one step at a time until the host sees it.
    bool entered = false;
    for (int attempt = 0; attempt < 10 && !entered; ++attempt)
    {
        // Each attempt moves one pixel further down, because a pointer that stays put sends no
        // motion. From 140 to 149 it remains inside `inner`.
        xdotool({"mousemove", "AT", "80", std::to_string(140 + attempt)});
        entered = kesp::Testing::pumpUntil([&] { return host.dropTarget == &inner; }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(entered);
    // Waits until the X server has handled the requests sent so far, before the button is
    // released.
    gdk_display_sync(gdk_display_get_default());
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !inner.dropped.empty(); }));
    EXPECT_EQ(inner.dropped, std::vector<std::string>{file.string()});
    // 80 - 40 = 40. The y depends on how many attempts were needed, so it isn't checked.
    EXPECT_NEAR(inner.droppedAt.x, 40, 1);
    EXPECT_TRUE(root.dropped.empty());
    EXPECT_EQ(kesp::Testing::pumpLine(peer), "end");
}
} // namespace
} // namespace kesp::UI
