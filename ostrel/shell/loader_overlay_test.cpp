/*
 * Drives the overlay by hand and reads back what it would show. Two helpers build snapshots,
 * setProgress() turns them into stage, target and failure text, and calls to tick() stand for the
 * passing of time, so the easing can be checked step by step. Caption, wrapped lines and button
 * rectangles are derived from that state on request, which is why bounds, callbacks and snapshot
 * are set before a test asks for a position or clicks. Tables of cases name the failing row
 * through SCOPED_TRACE. The last test paints whole states with Cairo and compares the pixels with
 * stored images.
 */
#include "ostrel/shell/loader_overlay.h"

#include "kesp/graphics/context.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace Ostrel
{
namespace
{
using Packager::ComponentProgress;
using Packager::UpdateProgress;

// The defaults suit rows where only status and message matter. Every part gets the same name, so
// no expectation can depend on it.
ComponentProgress component(std::string status, int64_t done = 0, int64_t total = -1, std::string message = {})
{
    ComponentProgress c;
    c.name = "part";
    c.status = std::move(status);
    c.bytesDone = done;
    c.bytesTotal = total;
    c.message = std::move(message);
    return c;
}

UpdateProgress progress(std::string phase, std::vector<ComponentProgress> components, std::string message = {})
{
    UpdateProgress p;
    p.phase = std::move(phase);
    // The vector was passed by value, so its elements may be moved out without touching the
    // caller's.
    for (auto& c : components)
        p.components.push_back(std::move(c));
    p.message = std::move(message);
    return p;
}

// Gives each test a new overlay of 420 by 420. The centre at 210 and the wrap width of 420 - 84 =
// 336 used further down follow from this size. Tests that build their own view and read only its
// state leave the bounds unset.
struct OverlayTest : ::testing::Test
{
    LoaderOverlayView overlay{ShellBranding{"Ostrel", "", {}}};
    void SetUp() override { overlay.setBounds({0, 0, 420, 420}); }
};

// The target is a mean over the parts that count, not a ratio of summed bytes. An installed part
// counts as 1 whatever its byte numbers say; up-to-date, unavailable and local parts are left out,
// and with no part left the target is 0. A downloading part also overrides the checking stage of
// the manifest phase.
TEST_F(OverlayTest, SnapshotsBecomeStageTargetAndFailureText)
{
    struct Case
    {
        const char* name;
        UpdateProgress snapshot;
        LoaderStage stage;
        double target;
        bool done, failed;
        std::string errorText;
    };
    // With no usable total a part counts bytes / (bytes + 64 MiB), so 50 bytes add almost nothing
    // and an installed part beside it brings the mean just over 0.5. An extracting part counts a
    // half: with a pending one, (0.5 + 0) / 2 = 0.25. The failure text is the snapshot's message
    // if that is drawable, else the first drawable message of a part that itself failed, else a
    // fixed wording; the pending part's "waits" is therefore passed over.
    const Case cases[] = {
        {"done", progress("done", {component("installed", 10, 10)}), LoaderStage::loading, 1.0, true, false, ""},
        {"checking without a download", progress("fetching-manifest", {component("pending", 0, 100)}),
         LoaderStage::checking, 0.0, false, false, ""},
        {"checking with a download", progress("fetching-manifest", {component("downloading", 1048576, 4194304)}),
         LoaderStage::downloading, 0.25, false, false, ""},
        {"a quarter downloaded", progress("installing", {component("downloading", 1048576, 4194304)}),
         LoaderStage::downloading, 0.25, false, false, ""},
        {"one size unknown", progress("installing", {component("installed", 0, 100), component("downloading", 50, 0)}),
         LoaderStage::downloading, (1 + 50 / (50 + 67108864.0)) / 2, false, false, ""},
        {"only skipped states",
         progress("installing", {component("up-to-date", 5, 10), component("unavailable"), component("local", 1, 1)}),
         LoaderStage::loading, 0.0, false, false, ""},
        {"extracting beside a pending one",
         progress("installing", {component("extracting", 0, 100), component("pending", 0, 300)}),
         LoaderStage::preparing, 0.25, false, false, ""},
        {"a message while not failed is kept", progress("installing", {}, "slow mirror"), LoaderStage::loading, 0.0,
         false, false, "slow mirror"},
        {"failed with a message", progress("failed", {component("failed", 0, -1, "disk full")}, "Network down"),
         LoaderStage::loading, 0.06, false, true, "Network down"},
        {"failed: the first valid detail, an invalid one skipped",
         progress("failed", {component("failed", 0, -1, "bad \xff byte"), component("pending", 0, -1, "waits"),
                             component("failed", 0, -1, "disk full"), component("failed", 0, -1, "later")}),
         LoaderStage::loading, 0.06, false, true, "disk full"},
        {"failed: an invalid message falls back to details",
         progress("failed", {component("failed", 0, -1, "no space")}, "cut \xC3"), LoaderStage::loading, 0.06, false,
         true, "no space"},
        {"failed with nothing usable", progress("failed", {component("up-to-date", 0, -1, "fine")}),
         LoaderStage::loading, 0.06, false, true, "UPDATE FAILED"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new view for each row, because a failure keeps the earlier target: the failed rows can
        // expect 0.06 only from a view that has seen no other snapshot.
        LoaderOverlayView fresh{ShellBranding{"Ostrel", "", {}}};
        fresh.setProgress(c.snapshot);
        EXPECT_EQ(fresh.stage, c.stage);
        EXPECT_FLOAT_EQ(fresh.targetProgress, float(c.target));
        EXPECT_EQ(fresh.done, c.done);
        EXPECT_EQ(fresh.failed, c.failed);
        EXPECT_EQ(fresh.errorText, c.errorText);
        // No tick has run, so the shown value is still the initial 0.06. Only done moves it at
        // once, straight to 1.
        EXPECT_FLOAT_EQ(fresh.displayedProgress, c.done ? 1.0f : 0.06f);
    }
}

// The first tick takes the shown value from 0.06 to 0.06 + 0.19 * 0.12 = 0.0828. The failure must
// leave the target at 0.25, so the second tick goes on climbing; the next snapshot that is not a
// failure clears the flag and sets the target to 3 / 4.
TEST_F(OverlayTest, AFailureFreezesBothValuesAndARetryContinues)
{
    overlay.setProgress(progress("installing", {component("downloading", 1, 4)}));
    overlay.tick();
    const float shown = overlay.displayedProgress;
    overlay.setProgress(progress("failed", {component("failed", 1, 4, "gone")}));
    overlay.tick();
    EXPECT_FLOAT_EQ(overlay.targetProgress, 0.25f);
    EXPECT_GT(overlay.displayedProgress, shown); // the tick still eases towards the frozen target
    overlay.setProgress(progress("installing", {component("downloading", 3, 4)}));
    EXPECT_FALSE(overlay.failed);
    EXPECT_FLOAT_EQ(overlay.targetProgress, 0.75f);
}

TEST(Utf8Test, DrawableTextIsWellFormedSequences)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    // Validity is judged by the lead byte and the number of continuation bytes, not by the decoded
    // value. That is why the overlong three-byte form, the surrogate and the value beyond U+10FFFF
    // pass, while C0, C1 and F5 upwards fail as lead bytes. The cut rows end inside a sequence,
    // which must not read past the text.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC euro", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xE0\x80\x80 overlong three", true},
        {"\xED\xA0\x80 surrogate", true},
        {"\xF4\x90\x80\x80 beyond", true},
        {"\x80 lone continuation", false},
        {"\xC0\xAF overlong two", false},
        {"\xC1\xBF", false},
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"cut \xC3", false},
        {"cut \xE2\x82", false},
        {"\xC3\x28 bad follower", false},
        {"\xF0\x9F\x98 short", false},
    };
    for (const Case& c : cases)
    {
        // PrintToString escapes unprintable bytes, so the rows with broken UTF-8 stay readable in
        // the log.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(isDrawableUtf8(c.text), c.valid);
    }
}

TEST_F(OverlayTest, TheCaptionClimbsByTwelvePercentOfTheGapPerTick)
{
    EXPECT_EQ(overlay.captionText(), "OSTREL IS LOADING \xC2\xB7 6%");
    overlay.setProgress(progress("installing", {component("downloading", 1048576, 4194304)}));
    // Each step adds 12% of what is left: 0.06 + 0.19 * 0.12 = 0.0828, then 0.0828 + 0.1672 * 0.12
    // = 0.102864, then 0.102864 + 0.147136 * 0.12 = 0.12052, which the caption rounds to 12%.
    const float expected[] = {0.0828f, 0.102864f, 0.12052f};
    for (float value : expected)
    {
        overlay.tick();
        EXPECT_NEAR(overlay.displayedProgress, value, 1e-5f);
    }
    EXPECT_EQ(overlay.captionText(), "DOWNLOADING OSTREL \xC2\xB7 12%");
    // The gap shrinks by 0.88 per tick, so after 200 ticks only float rounding separates the shown
    // value from the target.
    for (int i = 0; i < 200; ++i)
        overlay.tick();
    EXPECT_NEAR(overlay.displayedProgress, 0.25f, 1e-4f);
}

TEST_F(OverlayTest, ALargeDropIsTakenAtOnceAndASmallOneEased)
{
    struct Case
    {
        int64_t newDone; // of 100
        float afterOneTick;
    };
    // The limit lies between a drop of 0.04 and one of 0.06. From 0.5 to 0.44 the shown value
    // jumps in one tick; from 0.5 to 0.46 it eases to 0.4952.
    const Case cases[] = {{44, 0.44f}, {46, 0.5f + (0.46f - 0.5f) * 0.12f}, {20, 0.2f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.newDone);
        LoaderOverlayView fresh{ShellBranding{"Ostrel", "", {}}};
        fresh.setProgress(progress("installing", {component("downloading", 50, 100)}));
        // Enough ticks to settle at 0.5, so that the drop is measured from a known shown value and
        // not from somewhere on the climb.
        for (int i = 0; i < 300; ++i)
            fresh.tick();
        ASSERT_NEAR(fresh.displayedProgress, 0.5f, 1e-5f);
        fresh.setProgress(progress("installing", {component("downloading", c.newDone, 100)}));
        fresh.tick();
        EXPECT_NEAR(fresh.displayedProgress, c.afterOneTick, 1e-5f);
    }
}

TEST(OverlayCaptionTest, NamesWordingAndPercentages)
{
    struct Case
    {
        const char* name;
        std::string brandName;
        std::string phase;
        const char* status;
        float displayed;
        std::string caption;
    };
    // The percentage comes from the shown value, not from the target, and is clamped to 0 to 100.
    // 0.125 and 0.625 are exact in binary, so 12.5 and 62.5 are true halves; rounding halves to
    // even would give 12 and 62 and fail both rows. Upper-casing touches ASCII letters only, and
    // an empty brand name falls back to OSTREL.
    const Case cases[] = {
        {"hyphen, digits and spaces", "my-app 2 go", "installing", "pending", 0.06f,
         "MY-APP 2 GO IS LOADING \xC2\xB7 6%"},
        {"non-ASCII letters stay", "caf\xC3\xA9 \xC3\xA5r", "installing", "pending", 0.06f,
         "CAF\xC3\xA9 \xC3\xA5R IS LOADING \xC2\xB7 6%"},
        {"empty name", "", "installing", "pending", 0.06f, "OSTREL IS LOADING \xC2\xB7 6%"},
        {"downloading", "Ostrel", "installing", "downloading", 0.42f, "DOWNLOADING OSTREL \xC2\xB7 42%"},
        {"preparing", "Ostrel", "installing", "extracting", 0.9f, "PREPARING OSTREL \xC2\xB7 90%"},
        {"checking", "Ostrel", "fetching-manifest", "pending", 0.3f, "CHECKING FOR UPDATES"},
        {"ready", "Ostrel", "done", "installed", 1, "OSTREL IS READY"},
        {"a half rounds up", "Ostrel", "installing", "pending", 0.125f, "OSTREL IS LOADING \xC2\xB7 13%"},
        {"another half", "Ostrel", "installing", "pending", 0.625f, "OSTREL IS LOADING \xC2\xB7 63%"},
        {"below zero", "Ostrel", "installing", "pending", -0.2f, "OSTREL IS LOADING \xC2\xB7 0%"},
        {"above one", "Ostrel", "installing", "pending", 1.3f, "OSTREL IS LOADING \xC2\xB7 100%"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoaderOverlayView overlay{ShellBranding{c.brandName, "", {}}};
        overlay.setProgress(progress(c.phase, {component(c.status, 1, 2)}));
        // Set after setProgress() so that the row's value is the one the caption reads. The done
        // row keeps the 1 that setProgress() itself stored.
        if (c.phase != "done")
            overlay.displayedProgress = c.displayed;
        EXPECT_EQ(overlay.captionText(), c.caption);
    }
}

TEST_F(OverlayTest, TheEmbeddedMonospaceFaceMeasuresTheText)
{
    // A substitute for the name would be a proportional face, where these differ.
    const float narrow = kesp::Graphics::getStringWidth("i", overlay.font);
    const float wide = kesp::Graphics::getStringWidth("W", overlay.font);
    // Guards the equality below: a font that measures everything as 0 would otherwise count as
    // monospaced.
    ASSERT_GT(narrow, 3.0f);
    EXPECT_FLOAT_EQ(narrow, wide);
    // The spacing is (count - 1) * 1.32, so an empty text comes out at minus one gap. Code that
    // centres or wraps by this width has to live with that.
    EXPECT_FLOAT_EQ(overlay.trackedWidth(""), -1.32f);
    EXPECT_NEAR(overlay.trackedWidth("ABCD"), 4 * wide + 3 * 1.32f, 1e-3f);
    // Code points, not bytes: a two-byte letter is one cell wide.
    EXPECT_NEAR(overlay.trackedWidth("\xC3\x89\xC3\x89"), 2 * wide + 1.32f, 1e-3f);
}

TEST_F(OverlayTest, FailureLinesWrapAtTheOverlayWidthLessEightyFour)
{
    struct Case
    {
        const char* name;
        float width;
        std::string message;
        std::vector<std::string> lines;
    };
    const std::string longWord(60, 'x');
    // The limits are 336, 216 and 36 for the three widths. The 39-character headline fits into
    // 336, while at 216 its first 24 characters fit and adding " ITS" does not. A word wider than
    // the limit is not split: it gets a line of its own, so the 60 letters stay whole with SEE and
    // NOW on either side.
    const Case cases[] = {
        {"two words in mixed case", 420, "disk Full", {"OSTREL COULDN'T DOWNLOAD ITS COMPONENTS", "DISK FULL"}},
        {"doubled spaces stay", 420, "a  b", {"OSTREL COULDN'T DOWNLOAD ITS COMPONENTS", "A  B"}},
        {"a word wider than the line", 420, "see " + longWord + " now",
         {"OSTREL COULDN'T DOWNLOAD ITS COMPONENTS", "SEE", std::string(60, 'X'), "NOW"}},
        {"narrow: a word a line", 120, "disk full",
         {"OSTREL", "COULDN'T", "DOWNLOAD", "ITS", "COMPONENTS", "DISK", "FULL"}},
        {"half width: the headline wraps", 300, "x",
         {"OSTREL COULDN'T DOWNLOAD", "ITS COMPONENTS", "X"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        overlay.setBounds({0, 0, c.width, 420});
        overlay.setProgress(progress("failed", {}, c.message));
        EXPECT_EQ(overlay.failureLines(), c.lines);
        for (const auto& line : overlay.failureLines())
        {
            // A single word may overflow, since words are not broken. A line holding a space could
            // have been wrapped there, so it has to fit.
            const bool oneWord = line.find(' ') == std::string::npos;
            EXPECT_TRUE(oneWord || overlay.trackedWidth(line) <= c.width - 84) << line;
        }
    }
}

TEST_F(OverlayTest, ButtonsSitUnderTheCaptionOrThePanel)
{
    // 0.61 * 420 + 34 = 290.2. The lone CANCEL starts 12 below it, at 302.2, and each button is
    // its tracked text plus 36 wide.
    const float top = 0.61f * 420 + 34;
    const float cancelWidth = overlay.trackedWidth("CANCEL") + 36;
    const float retryWidth = overlay.trackedWidth("RETRY") + 36;
    // The failure layout asks whether onCancel is set: with it RETRY and CANCEL form a pair,
    // without it RETRY is centred alone. onRetry stays unset in this test and does not change the
    // positions.
    overlay.onCancel = [] {};
    auto cancel = overlay.buttonBounds("CANCEL", 0);
    EXPECT_FLOAT_EQ(cancel.x, 210 - cancelWidth / 2);
    EXPECT_FLOAT_EQ(cancel.y, top + 12);
    EXPECT_FLOAT_EQ(cancel.width, cancelWidth);
    EXPECT_FLOAT_EQ(cancel.height, 30);

    overlay.setProgress(progress("failed", {}, "disk full")); // two lines
    // The panel starts 15 above that top and is 17 per line plus 22 high. For two lines this gives
    // 290.2 - 15 + 56 + 12 = 343.2, so a longer message pushes the buttons down.
    const float failedY = top - 15 + (17 * 2 + 22) + 12;
    auto retry = overlay.buttonBounds("RETRY", overlay.failedButtonOffset("RETRY"));
    cancel = overlay.buttonBounds("CANCEL", overlay.failedButtonOffset("CANCEL"));
    EXPECT_FLOAT_EQ(retry.y, failedY);
    EXPECT_FLOAT_EQ(cancel.y, failedY);
    EXPECT_NEAR(retry.x + retry.width + 12, cancel.x, 1e-3f);
    // retry.x is the left margin and 420 - (cancel.x + cancel.width) the right one; they are equal
    // exactly when this sum is 420.
    EXPECT_NEAR(retry.x + cancel.x + cancel.width, 420, 1e-3f); // the pair is centred
    EXPECT_FLOAT_EQ(retry.width, retryWidth);

    overlay.onCancel = nullptr;
    EXPECT_FLOAT_EQ(overlay.failedButtonOffset("RETRY"), 0);
    retry = overlay.buttonBounds("RETRY", 0);
    EXPECT_FLOAT_EQ(retry.x + retry.width / 2, 210);
}

TEST_F(OverlayTest, ClicksReachOnlyTheButtonsOfTheState)
{
    struct Case
    {
        const char* name;
        const char* phase;
        bool withCancel, withRetry;
        const char* target; // the button whose edges are clicked
        int retries, cancels; // expected for a click at its top-left corner
    };
    // A button that is not offered in a state must ignore a click even where it would sit: CANCEL
    // after done, CANCEL without an action, and RETRY without one.
    const Case cases[] = {
        {"loading with CANCEL", "installing", true, true, "CANCEL", 0, 1},
        {"loading without CANCEL", "installing", false, true, "CANCEL", 0, 0},
        {"ready", "done", true, true, "CANCEL", 0, 0},
        {"failed: RETRY", "failed", true, true, "RETRY", 1, 0},
        {"failed: CANCEL", "failed", true, true, "CANCEL", 0, 1},
        {"failed without a retry action", "failed", true, false, "RETRY", 0, 0},
        {"failed without CANCEL: lone RETRY", "failed", false, true, "RETRY", 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoaderOverlayView view{ShellBranding{"Ostrel", "", {}}};
        view.setBounds({0, 0, 420, 420});
        int retries = 0, cancels = 0;
        if (c.withCancel)
            view.onCancel = [&] { ++cancels; };
        if (c.withRetry)
            view.onRetry = [&] { ++retries; };
        view.setProgress(progress(c.phase, {}));
        // The offset depends on onCancel and the position on the failed flag, so both are asked
        // for only after the callbacks and the snapshot are in place.
        const float offset = std::string(c.phase) == "failed" ? view.failedButtonOffset(c.target) : 0;
        const auto button = view.buttonBounds(c.target, offset);
        auto click = [&](float x, float y)
        {
            kesp::Graphics::MouseEvent event;
            event.position = {x, y};
            event.type = kesp::Graphics::MouseEventType::down;
            view.mouseDown(event);
        };
        // The right and bottom edges, and the space above the button, miss.
        click(button.x + button.width, button.y + 5);
        click(button.x + 5, button.y + button.height);
        click(button.x + 5, button.y - 1);
        click(5, 5);
        EXPECT_EQ(retries + cancels, 0);
        // The top-left corner belongs to the button while the right and bottom edges do not, so
        // the rectangle is half-open. The misses come first, so a count of 1 can only stem from
        // this click.
        click(button.x, button.y);
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(cancels, c.cancels);
    }
}

// The overlay painted off screen in each state it shows, against PNGs in testdata/ that were looked at.
// After a deliberate change of the drawing, rewrite them and look at them again:
//   OSTREL_WRITE_OVERLAY_GOLDENS=1 build/ostrel/shell/ostrel_shell_test --gtest_filter='OverlayGoldenTest.*'
TEST(OverlayGoldenTest, EachStatePaintsAsItsGoldenImage)
{
    struct Case
    {
        const char* file;
        UpdateProgress snapshot;
    };
    const Case cases[] = {
        {"overlay-loading.png", progress("installing", {component("downloading", 1048576, 4194304)})},
        {"overlay-failed.png", progress("failed", {component("failed")}, "Disk full while writing part 2")},
        {"overlay-ready.png", progress("done", {component("installed", 10, 10)})},
    };
    const bool write = std::getenv("OSTREL_WRITE_OVERLAY_GOLDENS") != nullptr;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        LoaderOverlayView overlay{ShellBranding{"Ostrel", "", {}}};
        overlay.setBounds({0, 0, 420, 420});
        overlay.onRetry = [] {};
        overlay.onCancel = [] {};
        // No tick() follows, so the loading image shows the initial 6% although the target is
        // already 0.25.
        overlay.setProgress(c.snapshot);
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> painted(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 420), cairo_surface_destroy);
        {
            cairo_t* cr = cairo_create(painted.get());
            {
                // The inner scope ends the wrapper's life before the cairo_t it draws through is
                // destroyed.
                kesp::Graphics::CairoContext context(cr, true);
                overlay.paint(context);
            }
            cairo_destroy(cr);
        }
        // Cairo may hold back drawing; the flush is required before the pixel bytes are read
        // directly.
        cairo_surface_flush(painted.get());
        const std::string path = std::string(OSTREL_SHELL_TEST_DATA) + "/" + c.file;
        // A writing run goes on to load and compare what it has just written, so it passes the
        // comparison by itself. Only looking at the images tells whether they are right.
        if (write)
        {
            ASSERT_EQ(cairo_surface_write_to_png(painted.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
        }
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> golden(
            cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
        // Cairo returns an error surface instead of null for a missing or unreadable file, so the
        // status has to be asked for before the size and the data.
        ASSERT_EQ(cairo_surface_status(golden.get()), CAIRO_STATUS_SUCCESS) << path;
        ASSERT_EQ(cairo_image_surface_get_width(golden.get()), 420);
        ASSERT_EQ(cairo_image_surface_get_height(golden.get()), 420);
        // Anti-aliased edges may move by a shade; a moved, missing or recoloured text or shape may not.
        const int stride = cairo_image_surface_get_stride(painted.get());
        // Rows may be padded, and each surface states its own row length, so neither stride is
        // assumed to be 420 * 4.
        const int goldenStride = cairo_image_surface_get_stride(golden.get());
        const uint8_t* a = cairo_image_surface_get_data(painted.get());
        const uint8_t* b = cairo_image_surface_get_data(golden.get());
        int off = 0, worst = 0, inked = 0;
        for (int y = 0; y < 420; ++y)
            for (int x = 0; x < 420 * 4; ++x)
            {
                const int d = std::abs(int(a[y * stride + x]) - int(b[y * goldenStride + x]));
                worst = std::max(worst, d);
                off += d > 24 ? 1 : 0;
                // In ARGB32 on a little-endian machine the fourth byte of a pixel is its alpha, so
                // this counts the golden image's pixels that are not fully transparent. Two blank
                // images would match perfectly; the minimum of 2000 rules that out.
                inked += (x % 4 == 3 && b[y * goldenStride + x] != 0) ? 1 : 0;
            }
        EXPECT_LE(off, 40) << "channels off by more than 24, worst " << worst;
        EXPECT_GT(inked, 2000) << "the golden image is nearly empty";
    }
}
} // namespace
} // namespace Ostrel
