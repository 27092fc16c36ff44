/*
 * Checks the command-line parser on tables of arguments, then the process-wide application
 * functions against the real message loop, a child shell and a GTK window. The kept command line,
 * the reopen handler and the loop's queue are shared by tests running in one process, so some
 * tests hold their results in shared pointers that late closures can still reach. The window test
 * starts the toolkit itself, after pointing the environment at a virtual display.
 */
#include "ostrel/core/apps.h"

#include "kesp/core/apps.h"
#include "kesp/core/environment.h"
#include "kesp/core/gtk/display_link.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/processes.h"
#include "kesp/core/threads.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;
using Ostrel::Apps::CommandLine;

// Each case lists the arguments and the exact command, options and flags expected from them. A
// lone "--" leaves an empty name after its dashes, hence the flag "" in the last case.
TEST(CommandLine, ParsesCommandOptionsAndFlags)
{
    struct Case
    {
        const char* name;
        Zu::Vector<std::string> arguments;
        std::string command;
        std::map<std::string, std::string> options;
        std::set<std::string> flags;
    };
    const Case cases[] = {
        {"nothing", {}, "", {}, {}},
        {"command, flag, spaced and joined options, extra positional",
         {"shell", "--check", "--timeout", "30", "--channel=beta", "extra"},
         "shell",
         {{"timeout", "30"}, {"channel", "beta"}},
         {"check"}},
        {"a lone flag", {"--headless"}, "", {}, {"headless"}},
        {"flag before an option", {"--a", "--b", "x"}, "", {{"b", "x"}}, {"a"}},
        {"single hyphen is a command", {"-v", "--x=1"}, "-v", {{"x", "1"}}, {}},
        {"single hyphen after a command is ignored", {"cmd", "-v"}, "cmd", {}, {}},
        {"a value after a flag-like option is taken verbatim",
         {"--name", "-", "--empty", ""},
         "",
         {{"name", "-"}, {"empty", ""}},
         {}},
        {"the value keeps further equals signs", {"--query=a=b=c"}, "", {{"query", "a=b=c"}}, {}},
        {"a one-character argument is not an option", {"run", "-", "--"}, "run", {}, {""}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CommandLine parsed(c.arguments);
        EXPECT_EQ(parsed.command, c.command);
        // Copied into containers with the default ordering, because maps with different
        // comparators cannot be compared. The comparison thereby also becomes case-sensitive and
        // checks the stored spelling.
        const std::map<std::string, std::string> options(parsed.options.begin(), parsed.options.end());
        const std::set<std::string> flags(parsed.flags.begin(), parsed.flags.end());
        EXPECT_EQ(options, c.options);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(CommandLine, KeysIgnoreCaseAndKeepTheirFirstSpelling)
{
    // "--Timeout=5" creates the key, "--other" is a flag because dashes follow it, "--timeout 7"
    // replaces the 5 under the first spelling, and "--VERBOSE" is a flag because nothing follows
    // it.
    const CommandLine parsed({"--Timeout=5", "--other", "--timeout", "7", "--VERBOSE"});
    ASSERT_EQ(parsed.options.size(), 1u);
    EXPECT_EQ(parsed.options.begin()->first, "Timeout");
    EXPECT_EQ(parsed.options.begin()->second, "7");
    EXPECT_EQ(parsed.getString("TIMEOUT"), "7");
    EXPECT_EQ(parsed.getString("verbose"), "") << "a flag is not an option";
    EXPECT_TRUE(parsed.getBool("Verbose", false));
}

TEST(CommandLine, GetBoolReadsFlagsThenOptionValuesThenTheDefault)
{
    struct Case
    {
        Zu::Vector<std::string> arguments;
        bool defaultValue;
        bool expected;
    };
    // Text that is not a known "no" word counts as true, as "banana" does against a default of
    // false. An empty value and an absent option both leave the default standing.
    const Case cases[] = {
        {{"--verbose"}, false, true},        {{"--verbose=off"}, true, false},
        {{"--verbose=banana"}, false, true}, {{"--verbose=No"}, true, false},
        {{"--verbose=0"}, true, false},      {{"--verbose=FALSE"}, true, false},
        {{"--verbose="}, true, true},        {{"--other"}, true, true},
        {{"--other"}, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLine(c.arguments).getBool("verbose", c.defaultValue), c.expected)
            << c.arguments[0] << " default " << c.defaultValue;
}

TEST(OstrelApps, KeepsTheArgumentsAfterTheExecutable)
{
    // The null sits in the middle on purpose: argc, not a null entry, decides where the list ends.
    const char* argv[] = {"/usr/bin/ostrel", "shell", nullptr, "--x=1"};
    Ostrel::Apps::setCommandLine(4, argv);
    EXPECT_EQ(Ostrel::Apps::getCommandLineParameters(), (Zu::Vector<std::string>{"shell", "", "--x=1"}));
    // With argc 1 only the executable is left, so this call must also clear what the previous one
    // kept.
    Ostrel::Apps::setCommandLine(1, argv);
    EXPECT_TRUE(Ostrel::Apps::getCommandLineParameters().empty());
}

TEST(OstrelApps, RunReturnsRightAfterTheStartFunctionWhenAskedTo)
{
    bool started = false;
    // Shared: the delayed call outlives this test when its tests run in one process.
    auto laterWorkRan = std::make_shared<bool>(false);
    const auto start = std::chrono::steady_clock::now();
    Ostrel::Apps::run(
        [&]
        {
            started = true;
            // The delay is longer than the 2 s limit checked below, so a run that waited for
            // pending delayed work would fail the test.
            kesp::Threads::callAfterDelay(3s, [laterWorkRan] { *laterWorkRan = true; });
        },
        true);
    EXPECT_TRUE(started);
    EXPECT_FALSE(*laterWorkRan);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// stopWhenStarted is false here, so quit alone has to end the loop. The closure is queued after
// the quit and must not have run by the time run returns.
TEST(OstrelApps, QuitFromTheStartFunctionEndsRun)
{
    // Shared: the closure left in the queue may run in a later loop of this process.
    auto afterQuit = std::make_shared<bool>(false);
    Ostrel::Apps::run(
        [afterQuit]
        {
            Ostrel::Apps::quit();
            kesp::Threads::callAsync([afterQuit] { *afterQuit = true; });
        },
        false);
    EXPECT_FALSE(*afterQuit);
}

TEST(OstrelApps, RequestReopenCallsTheInstalledHandlerOnly)
{
    // Holds only while nothing in this process has installed a handler, since the kept one lasts
    // as long as the process.
    EXPECT_FALSE(Ostrel::Apps::requestReopen());
    int calls = 0;
    Ostrel::Apps::installReopenHandler([&] { ++calls; });
    EXPECT_TRUE(Ostrel::Apps::requestReopen());
    EXPECT_EQ(calls, 1);
    // The framework's reopen path reaches the same handler.
    kesp::Apps::getReopenHandler()();
    EXPECT_EQ(calls, 2);
}

TEST(OstrelApps, ChildrenKnowThisProcessByItsId)
{
    // The shell is a direct child, so its PPID is this process's id; echo adds the newline
    // expected below.
    auto parent = kesp::Processes::runAndCapture("/bin/sh", {"-c", "echo $PPID"});
    EXPECT_EQ(parent.output, std::to_string(Ostrel::Apps::currentProcessId()) + "\n");
}

TEST(OstrelApps, SurfacingWithoutAWindowReturnsFalse)
{
    // False can come from a toolkit that offers no surfacing function or from one that finds no
    // window.
    EXPECT_FALSE(Ostrel::Apps::surfaceMainWindow());
}

TEST(OstrelApps, WindowCallsUnderXvfb)
{
    const auto& xvfb = kesp::Testing::XvfbDisplay::shared();
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // Both variables are set before ensureToolkit, so that the toolkit starts on the virtual
    // display and not in headless mode.
    kesp::setEnvironmentVariable("DISPLAY", xvfb.display());
    kesp::setEnvironmentVariable("KESP_HEADLESS", "0");
    ASSERT_TRUE(kesp::Apps::native::ensureToolkit());

    EXPECT_FALSE(Ostrel::Apps::surfaceMainWindow()) << "no window yet";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_widget_show(window);
    // Hiding the dock icon shows up on this platform as the window's skip-taskbar hint, which must
    // be set and then cleared again.
    kesp::Apps::setDockIconVisible(false);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));
    kesp::Apps::setDockIconVisible(true);
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));

    // Iconified first, so that surfacing has a window to bring back and not one already in front.
    gtk_window_iconify(GTK_WINDOW(window));
    EXPECT_TRUE(Ostrel::Apps::surfaceMainWindow());
    EXPECT_TRUE(gtk_widget_get_visible(window));

    // A display link bound to the shown window follows its frame clock.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return gtk_widget_get_realized(window); }));
    int frames = 0;
    {
        // The inner block ends the link's life while the window still exists, so a halt in the
        // count is due to the link's destruction and not to a missing frame clock.
        kesp::Threads::DisplayLink link([&](kesp::Threads::FrameTime) { ++frames; }, window);
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return frames >= 3; }));
    }
    // Read after the link is gone; any frame delivered during the next 100 ms of looping would
    // raise the count and fail the comparison.
    const int atDestruction = frames;
    kesp::Threads::MessageLoop::runFor(100ms);
    EXPECT_EQ(frames, atDestruction);

    gtk_widget_destroy(window);
}
