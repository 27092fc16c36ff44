/*
 * Tests file dragging at two levels. The first tests check URIs, frames and composed pixels by
 * calling the functions directly. The display tests then put a DropTarget view in a real window,
 * start a separate peer process as drag source or target, and move the pointer with xdotool. Each
 * step waits for a line from the peer or a change in the view before the next one is sent, since
 * the two processes and the X server run independently.
 */
#include "kesp/graphics/display_testing.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"
#include "kesp/graphics/window.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kesp::Graphics
{
namespace
{
using Point = Geometry::Point<float>;

// Solid and opaque, so a composed pixel shows directly which picture it came from.
Image filled(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    Image image;
    uint8_t* pixels = image.allocate(width, height);
    for (int i = 0; i < width * height; ++i)
    {
        pixels[i * 4] = r;
        pixels[i * 4 + 1] = g;
        pixels[i * 4 + 2] = b;
        pixels[i * 4 + 3] = 255;
    }
    return image;
}

TEST(FileDraggingItems, PicturesAreCentredOnThePointAndFannedOut)
{
    const Image picture = filled(20, 10, 255, 0, 0);
    struct Case
    {
        const char* name;
        std::vector<std::string> paths;
        Image image;
        float scale;
        std::vector<std::string> uris;
        std::vector<Geometry::Rectangle> frames;
    };
    // All cases use the point (100, 200). In the relative-path case the scale of -1 counts as 1,
    // and "relative/b" and "" yield no URI, so "/y" is the second item, at 90 + 8 and 195 - 8.
    const Case cases[] = {
        {"picture at scale 2 is half its pixels in points", {"/tmp/a.txt", "/tmp/c d.png"}, picture, 2,
         {"file:///tmp/a.txt", "file:///tmp/c%20d.png"},
         {{95, 197.5f, 10, 5}, {103, 189.5f, 10, 5}}},
        {"scale 0 counts as 1", {"/tmp/a.txt"}, picture, 0, {"file:///tmp/a.txt"}, {{90, 195, 20, 10}}},
        {"relative paths are left out and do not move the fan", {"relative/b", "/x", "", "/y"}, picture, -1,
         {"file:///x", "file:///y"}, {{90, 195, 20, 10}, {98, 187, 20, 10}}},
        {"without a picture each file shows a 64-point icon", {"/tmp/a.txt", "/tmp/b.png", "/tmp/c"}, Image{}, 1,
         {"file:///tmp/a.txt", "file:///tmp/b.png", "file:///tmp/c"},
         {{68, 168, 64, 64}, {76, 160, 64, 64}, {84, 152, 64, 64}}},
        {"no paths, no items", {}, picture, 1, {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto items = makeFileDraggingItems(c.paths, c.image, Point{100, 200}, c.scale);
        // Must stop the test on a mismatch, because the loop below indexes uris and frames by
        // item.
        ASSERT_EQ(items.size(), c.uris.size());
        for (size_t i = 0; i < items.size(); ++i)
        {
            EXPECT_EQ(items[i].uri, c.uris[i]);
            EXPECT_EQ(items[i].frame, c.frames[i]);
            // Holds even where no theme icon can be loaded, since a blank picture then takes its
            // place.
            EXPECT_TRUE(items[i].image.isValid());
        }
    }
}

TEST(FileDraggingItems, OneIconHoldsTheFanWithTheFirstOnTop)
{
    // The frames span x 10 to 28 and y 2 to 20, which gives an 18 x 18 icon with its origin at
    // (10, 2). The point (15, 15) therefore lands at (5, 13).
    std::vector<FileDraggingItem> items{
        {"file:///a", filled(4, 4, 255, 0, 0), {10, 10, 10, 10}},
        {"file:///b", filled(4, 4, 0, 0, 255), {18, 2, 10, 10}},
    };
    Point hotSpot;
    const Image icon = composeDragIcon(items, Point{15, 15}, hotSpot);
    ASSERT_EQ(icon.getWidth(), 18);
    ASSERT_EQ(icon.getHeight(), 18);
    EXPECT_EQ(hotSpot, (Point{5, 13}));
    // Relies on the width of 18 asserted above: rows are packed, four bytes to a pixel.
    const auto pixel = [&](int x, int y) {
        const uint8_t* p = icon.getPixels().data() + (size_t(y) * 18 + size_t(x)) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Within the icon the red square covers x 0 to 10 and y 8 to 18, the blue one x 8 to 18 and y
    // 0 to 10. So (17, 0) is blue alone and (0, 0) lies in neither.
    EXPECT_EQ(pixel(9, 9), (std::vector<int>{255, 0, 0, 255}));  // both overlap here: the first wins
    EXPECT_EQ(pixel(17, 0), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_FALSE(composeDragIcon({}, Point{0, 0}, hotSpot).isValid());
}

// A view that takes every file drag and records what it was told.
struct DropTarget : View
{
    int enters = 0;
    // Empty until a drop arrives, which tells "no drop yet" from a drop that carried no paths.
    std::optional<std::vector<std::string>> dropped;
    Point droppedAt;
    // Off by default, so mouse drags over the view start nothing unless a test asks for it.
    bool startDrag = false;
    std::vector<std::string> dragOut;
    bool dragBegun = false;

    bool fileDragEnter(const std::vector<std::string>&, Point) override
    {
        ++enters;
        return true;
    }
    bool fileDragMove(const std::vector<std::string>&, Point) override { return true; }
    void filesDropped(const std::vector<std::string>& paths, Point at) override
    {
        dropped = paths;
        droppedAt = at;
    }
    // Called for successive motions: a begin that fails is tried again on the next one, while
    // dragBegun stops a second drag once one has started.
    void mouseDrag(const MouseEvent& event) override
    {
        if (!startDrag || dragBegun)
            return;
        // The empty image makes each file show an icon instead of a supplied picture.
        dragBegun = beginFileDrag(*this, makeFileDraggingItems(dragOut, {}, event.position, 1), event.position);
    }
};

// Our window on the left of the private screen, a python3 GTK peer window on the right, and real drags
// between them made by xdotool.
class FileDragOnDisplay : public testing::Test
{
  protected:
    static void SetUpTestSuite() { Testing::startToolkitOnPrivateDisplay(); }

    void SetUp() override
    {
        ASSERT_TRUE(Apps::native::isToolkitReady()) << "no X server for the toolkit";
        root.setInterceptsMouseClicks(true);
        root.setAcceptsFileDrops(true);
        window = Testing::showInTestWindow(root);
        ASSERT_TRUE(window);
        // The space in the name makes the tests cover escaping, as the URI holds %20 where the
        // path holds a space.
        file = folder.path() / "a file.txt";
        // The temporary stream closes at the end of this statement, so the contents are written
        // before a test uses the file.
        std::ofstream(file) << "dragged";
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there may be no window. Otherwise the view
        // is detached while both it and the window still exist.
        if (window)
            window->setContentView(nullptr);
    }

    // The peer's window spans (440, 40) to (640, 190) on the screen.
    std::unique_ptr<Testing::ChildProcess> startPeer(const std::string& mode, const std::vector<std::string>& uris)
    {
        std::vector<std::string> command{"/usr/bin/python3", KESP_SOURCE_DIR "/kesp/graphics/testing/drag_peer.py",
                                         mode, "440", "40"};
        command.insert(command.end(), uris.begin(), uris.end());
        auto peer = std::make_unique<Testing::ChildProcess>(command, Testing::ChildProcess::Output::piped,
                                                            Testing::ChildProcess::Output::discarded);
        // Waits until the peer reports itself ready, so that pointer moves do not run ahead of it.
        // An ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(Testing::pumpLine(*peer), "ready");
        return peer;
    }

    void xdotool(const std::vector<std::string>& arguments) { Testing::xdotool(arguments, &root); }

    Testing::TemporaryFolder folder;
    std::filesystem::path file;
    DropTarget root;
    // Declared after root, so the window is destroyed before the view it showed.
    std::unique_ptr<Window> window;
};

TEST_F(FileDragOnDisplay, DroppedFilesArriveAsPathsAndWebLinksAsNone)
{
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    struct Case
    {
        const char* name;
        std::vector<std::string> offered;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"a local file", {uri}, {file.string()}},
        {"a web link", {"https://example.com/page"}, {}},
    };
    // The case table has already copied the URI into a std::string.
    g_free(uri);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both cases share one view, so what the previous drag left must be cleared or the waits
        // below would succeed at once.
        root.dropped.reset();
        root.enters = 0;
        auto peer = startPeer("source", c.offered);
        // Presses inside the peer's window, which makes the peer the source of the drag.
        xdotool({"mousemove", "540", "100", "mousedown", "1"});
        // Past the peer's drag threshold, then over our view, one step at a time so that each motion is
        // seen; the move is repeated until the view is told the drag entered.
        xdotool({"mousemove", "525", "105"});
        ASSERT_EQ(Testing::pumpLine(*peer), "begin");
        bool entered = false;
        for (int attempt = 0; attempt < 10 && !entered; ++attempt)
        {
            // The y coordinate changes with each attempt, because moving the pointer to where it
            // already is would produce no motion.
            xdotool({"mousemove", "AT", "150", std::to_string(100 + attempt)});
            entered = Testing::pumpUntil([&] { return root.enters > 0; }, std::chrono::seconds(3));
        }
        ASSERT_TRUE(entered);
        // Our answer to the drag must reach the server before the release does, or the peer sees the
        // release first and cancels the drag as not accepted.
        gdk_display_sync(gdk_display_get_default());
        xdotool({"mouseup", "1"});
        // For the web link this still waits for a real drop: the optional must be filled, though
        // with an empty list.
        ASSERT_TRUE(Testing::pumpUntil([&] { return root.dropped.has_value(); }));
        EXPECT_EQ(*root.dropped, c.paths);
        // Only x is checked, as y depends on how many attempts were needed.
        EXPECT_NEAR(root.droppedAt.x, 150, 1);
        EXPECT_EQ(Testing::pumpLine(*peer), "end");
    }
}

TEST_F(FileDragOnDisplay, FilesDraggedOutArriveAsUris)
{
    auto peer = startPeer("target", {});
    root.startDrag = true;
    // The relative path has no URI, so the peer should receive the first file alone.
    root.dragOut = {file.string(), "relative/left-out"};
    xdotool({"mousemove", "AT", "150", "100", "mousedown", "1"});
    bool begun = false;
    for (int attempt = 0; attempt < 10 && !begun; ++attempt)
    {
        // Each attempt moves one pixel further, giving mouseDrag another motion to start from
        // until beginFileDrag succeeds.
        xdotool({"mousemove", "AT", std::to_string(160 + attempt), "110"});
        begun = Testing::pumpUntil([&] { return root.dragBegun; }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(begun);
    std::string seen;
    for (int attempt = 0; attempt < 10 && seen != "motion"; ++attempt)
    {
        // Repeated until the peer reports motion, so that the button is not released before the
        // peer knows of the drag.
        xdotool({"mousemove", "540", std::to_string(100 + attempt)});
        seen = Testing::pumpLine(*peer, std::chrono::seconds(3));
    }
    ASSERT_EQ(seen, "motion");
    xdotool({"mouseup", "1"});
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // The match is on the whole line, so a second URI would fail it too.
    EXPECT_EQ(Testing::pumpLine(*peer), std::string("dropped ") + uri);
    g_free(uri);
    // Our own view was never the target.
    EXPECT_FALSE(root.dropped.has_value());
}
} // namespace
} // namespace kesp::Graphics
