// The tray residency around a real window on the private X server: closing, quitting and surfacing, the
// menus and the About box.
#include "hub/tray_residency.h"

#include "hub/hub_testing.h"
#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

namespace ostrel
{
namespace
{
using namespace std::chrono_literals;

class TrayResidencyTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { hub::Testing::startDesktop(); }

    void SetUp() override
    {
        ASSERT_TRUE(kesp::Apps::native::isToolkitReady()) << "no X server for the toolkit";
        kesp::Graphics::WindowOptions options;
        options.width = 200;
        options.height = 150;
        // A close has to hide the window and leave it alive: the residency listens for the hiding,
        // and the tests go on using the same window.
        options.hideOnClose = true;
        window = std::make_unique<kesp::Graphics::Window>(options);
        // Mapping is reported through the message loop, so the loop has to turn before the widget
        // counts as mapped.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));
        kesp::Apps::setDockIconVisible(true);
    }

    // The quit handler and the taskbar entry belong to the process and not to the window, so their
    // state would carry over into the next test.
    void TearDown() override
    {
        kesp::Apps::setQuitHandler({});
        kesp::Apps::setDockIconVisible(true);
    }

    GtkWidget* widget() const { return static_cast<GtkWidget*>(window->getNativeHandle()); }

    std::unique_ptr<kesp::Graphics::Window> window;
};

TEST_F(TrayResidencyTest, ClosingPutsTheWindowAwayOnceAndSurfacingBringsItBack)
{
    struct Case
    {
        TrayResidency::Mode mode;
        bool taskbarAfterClose;
    };
    for (const auto& c : {Case{TrayResidency::Mode::tray, false}, Case{TrayResidency::Mode::taskbar, true}})
    {
        SCOPED_TRACE(int(c.mode));
        int putAway = 0;
        // Lives for one turn of the loop, so its destructor has given back the handlers before the
        // next mode is tried.
        TrayResidency residency(*window, c.mode, [&] { ++putAway; });
        residency.surface();
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));
        // The request the window manager's close button sends.
        gtk_window_close(GTK_WINDOW(widget()));
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !window->isVisible(); }));
        // Leaves time for a second report of the same close, which the count of exactly one would
        // then show.
        kesp::Testing::pumpFor(50ms);
        EXPECT_EQ(putAway, 1);
        EXPECT_EQ(kesp::Apps::isDockIconVisible(), c.taskbarAfterClose);

        residency.surface();
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(kesp::Apps::isDockIconVisible());
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));

        residency.putAway();
        EXPECT_FALSE(window->isVisible());
        // One more than after the close: hiding the window from code must not add a report of its
        // own to the one putAway makes.
        EXPECT_EQ(putAway, 2);
        EXPECT_EQ(kesp::Apps::isDockIconVisible(), c.taskbarAfterClose);
    }
    // Dropped residencies leave the window's close alone.
    int putAway = 0;
    // Both residencies are gone, yet the close still has to hide the window, because that comes
    // from hideOnClose and not from them.
    window->setVisible(true);
    gtk_window_close(GTK_WINDOW(widget()));
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(putAway, 0);
}

TEST_F(TrayResidencyTest, QuitPutsTheWindowAwayWhileAResidencyLivesAndQuitsAfterIt)
{
    struct Case
    {
        const char* name;
        bool residencyAlive;
        bool quits;
    };
    for (const auto& c : {Case{"with a residency", true, false}, Case{"after the residency", false, true}})
    {
        SCOPED_TRACE(c.name);
        int putAway = 0;
        bool fallbackRan = false;
        // When the quit ends the loop early, the delayed call is still pending and may run in a
        // later loop, after this turn's locals are gone. It shares ownership of this flag and
        // reads it first, so it then leaves fallbackRan alone.
        auto current = std::make_shared<bool>(true);
        window->setVisible(true);
        // Presenting retries on a timer for a while after the window is mapped; a late retry would show the
        // window again after the put-away.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));
        kesp::Testing::pumpFor(std::chrono::seconds(1));
        auto residency = std::make_unique<TrayResidency>(*window, TrayResidency::Mode::tray, [&] { ++putAway; });
        if (!c.residencyAlive)
            residency.reset();
        kesp::Threads::runRootLoopWith([&] {
            // The application menu's Quit takes this path.
            kesp::Apps::handleTerminateRequest();
            // The way out when the residency refuses the quit, which would otherwise leave the
            // loop running for good. Without a residency the quit has 300 ms to end the loop
            // before this does.
            kesp::Threads::callAfterDelay(300ms, [&fallbackRan, current] {
                if (!*current)
                    return;
                fallbackRan = true;
                kesp::Threads::MessageLoop::requestQuit();
            });
        });
        *current = false;
        // The loop ended through the quit itself exactly when the fallback did not run.
        EXPECT_EQ(!fallbackRan, c.quits);
        EXPECT_EQ(putAway, c.residencyAlive ? 1 : 0);
        // Only the residency's quit handler hides the window; a plain quit leaves it as it was.
        EXPECT_EQ(window->isVisible(), !c.residencyAlive);
    }
}

TEST_F(TrayResidencyTest, MenusOpenTheAboutBoxWithNameVersionAndBuild)
{
    const auto menu = applicationMenu();
    ASSERT_FALSE(menu.items.empty());
    EXPECT_EQ(menu.items.front().title, "About Ostrel");
    EXPECT_EQ(menu.items.back().title, "Quit Ostrel");
    const auto item = aboutMenuItem();
    EXPECT_EQ(item.title, "About Ostrel");
    EXPECT_FALSE(item.keyEquivalent);
    EXPECT_TRUE(item.isEnabled());

    menu.items.front().action();
    GtkAboutDialog* about = nullptr;
    // showAbout hands back no pointer to its dialog, so the test looks for a mapped About box
    // among the process's top-level windows.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                about = GTK_ABOUT_DIALOG(w->data);
        // GTK gives the caller the list but not the widgets in it, so just the list is freed.
        g_list_free(windows);
        return about != nullptr;
    }));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Ostrel");
    // The version itself ends in a short form of the build here, and the full build follows in
    // brackets.
    EXPECT_STREQ(gtk_about_dialog_get_version(about), "2.2.0-9d41a7c (9d41a7c20e58)");
    // The dialog is kept for the life of the process, so it is hidden and not destroyed: showAbout
    // presents the same one again.
    gtk_widget_hide(GTK_WIDGET(about));
}

// Without a build there must be no empty brackets.
TEST(AboutVersion, TheBuildFollowsTheVersionOnlyWhenThereIsOne)
{
    EXPECT_EQ(detail::aboutVersionText("2.2.0", "9d41a7c20e58"), "2.2.0 (9d41a7c20e58)");
    EXPECT_EQ(detail::aboutVersionText("2.2.0", ""), "2.2.0");
}

} // namespace
} // namespace ostrel
