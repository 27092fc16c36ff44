/*
 * Checks the application layer through its public calls: running and stopping the root loop,
 * reopen requests, launch settings, taskbar presence, URL opening and the power-off watch. The
 * handlers, the toolkit, the command line and the power-off flag live for the whole process, so
 * what one test sets stays in place for the next. Tests that need a root loop do their work in a
 * function that runs inside it and compare results once the loop has returned. Where a loop might
 * not stop, a delayed call ends it, so a missed stop becomes a failed expectation and not a hang.
 */
#include "kesp/core/apps.h"
#include "kesp/core/apps_linux.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/processes.h"
#include "kesp/core/threads.h"
#include "kesp/testing/mock_logind.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/stand_in_browser.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kesp::Testing::pumpUntil;
using kesp::Threads::MessageLoop;

TEST(Apps, RunCallsTheFunctionOnTheMessageThreadThenEnds)
{
    bool ran = false;
    bool onMessageThread = false;
    const int result = kesp::Apps::run(
        [&]
        {
            ran = true;
            onMessageThread = kesp::Threads::isMessageThread() && kesp::Threads::isMessageLoopRunning();
        });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onMessageThread);
    // The loop counts as running inside the call and no longer once run has returned, so both
    // sides of the change are checked.
    EXPECT_FALSE(kesp::Threads::isMessageLoopRunning());
}

TEST(Apps, TerminateRequestAsksTheQuitHandlerUnlessTheSystemPowersOff)
{
    // The three states differ in who answers: a refusing and an allowing handler are both asked,
    // while an empty one has nothing to ask and lets the quit go ahead.
    enum class Handler
    {
        refuses,
        allows,
        empty,
    };
    struct Case
    {
        const char* name;
        Handler handler;
        bool powerOff;
        bool expectAsked;
        bool expectStopped;
    };
    // Power-off is never cleared, so its case comes last.
    const Case cases[] = {
        {"the handler refuses", Handler::refuses, false, true, false},
        {"the handler allows", Handler::allows, false, true, true},
        {"an empty handler allows", Handler::empty, false, false, true},
        {"powering off skips a refusing handler", Handler::refuses, true, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool asked = false;
        bool fallbackRan = false;
        // A case that stops at once can leave its delayed call pending, and a later case's loop
        // could then run it. The shared flag outlives the iteration and tells that call to do
        // nothing. Without it, the call would write to a fallbackRan that is gone and quit the
        // wrong loop.
        auto current = std::make_shared<bool>(true);
        kesp::Threads::runRootLoopWith(
            [&]
            {
                if (c.handler == Handler::empty)
                    kesp::Apps::setQuitHandler({});
                else
                    kesp::Apps::setQuitHandler(
                        [&, allow = c.handler == Handler::allows]
                        {
                            asked = true;
                            return allow;
                        });
                if (c.powerOff)
                    kesp::Apps::detail::handlePowerOff();
                else
                    kesp::Apps::handleTerminateRequest();
                // Measures whether the request stopped the loop. In the first case the handler
                // refuses, so the loop runs on until this call sets fallbackRan after 150 ms and
                // quits, which matches expectStopped being false. When the request does stop the
                // loop, run ends first and fallbackRan stays false.
                kesp::Threads::callAfterDelay(150ms,
                                              [&fallbackRan, current]
                                              {
                                                  if (!*current)
                                                      return;
                                                  fallbackRan = true;
                                                  MessageLoop::requestQuit();
                                              });
            });
        *current = false;
        EXPECT_EQ(asked, c.expectAsked);
        EXPECT_EQ(!fallbackRan, c.expectStopped);
    }
    // The flag outlasts the root run that set it.
    EXPECT_TRUE(kesp::Apps::isPoweringOff());
}

TEST(Apps, TerminateSignalsEndTheRootLoopWithoutAskingTheQuitHandler)
{
    // Each signal goes to a separate program, because only the exit code of a whole process shows
    // whether the signal's default action killed it.
    for (int signalNumber : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signalNumber);
        // These are declared before the process object, so they are destroyed after it and the
        // output callback cannot outlive what it captures.
        std::mutex lock;
        std::condition_variable changed;
        std::string output;
        kesp::Processes::ProcessOptions options;
        options.executable = KESP_CORE_TERMINATE_PROGRAM_PATH;
        options.onOutput = [&](std::string_view chunk)
        {
            // Output arrives on another thread and in chunks of no fixed size, so it is collected
            // under the lock and the waits compare the whole text so far.
            std::lock_guard guard(lock);
            output.append(chunk);
            changed.notify_all();
        };
        kesp::Processes::Process program(options);
        ASSERT_TRUE(program.wasStarted());
        {
            std::unique_lock guard(lock);
            // The signal must not be sent before the program reports that it is running: until a
            // root loop has installed its signal sources, SIGTERM and SIGINT keep their default
            // action.
            ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return output == "running\n"; })) << output;
        }
        EXPECT_TRUE(program.kill(signalNumber));
        ASSERT_TRUE(program.waitForExit(30s));
        // Ended through the loop, not by the signal's default action, and the handler was not asked.
        EXPECT_EQ(program.getExitCode(), 0);
        // The last line may reach the reader thread just after the exit is seen.
        std::unique_lock guard(lock);
        // The result of the wait is not needed, since the comparison below fails with the full
        // text if nothing more came.
        changed.wait_for(guard, 30s, [&] { return output != "running\n"; });
        EXPECT_EQ(output, "running\nended\n");
    }
}

// A reopen request is only posted, and the handler is looked up when the posted call runs. Here
// the request is made while "first" is installed, but nothing runs until the pump, by which time
// "second" has replaced it.
TEST(Apps, ReopenRunsTheHandlerInstalledWhenThePostedCallRuns)
{
    std::string called;
    kesp::Apps::setReopenHandler([&] { called = "first"; });
    kesp::Apps::handleReopenRequest();
    kesp::Apps::setReopenHandler([&] { called = "second"; });
    ASSERT_TRUE(pumpUntil([&] { return !called.empty(); }));
    EXPECT_EQ(called, "second");

    // An empty handler installs one that does nothing.
    kesp::Apps::setReopenHandler({});
    // The getter must return something callable, because calling an empty std::function throws.
    // Replacing the handler also drops the one that captured this test's local string.
    ASSERT_TRUE(static_cast<bool>(kesp::Apps::getReopenHandler()));
    called.clear();
    kesp::Apps::handleReopenRequest();
    // That nothing happens can only be seen by giving the posted call time to run.
    MessageLoop::runFor(20ms);
    EXPECT_TRUE(called.empty());
}

// The value is compared as text, without trimming or number parsing: "01" and "1 " would both read
// as one if parsed, yet neither counts.
TEST(Apps, HeadlessOnlyForExactlyOne)
{
    struct Case
    {
        const char* value;
        bool headless;
    };
    const Case cases[] = {{"1", true},    {"", false},     {"0", false}, {"01", false},
                          {"yes", false}, {"true", false}, {"1 ", false}};
    for (const auto& c : cases)
        EXPECT_EQ(kesp::Apps::detail::isHeadlessValue(c.value), c.headless) << '"' << c.value << '"';
}

// The count decides how many arguments are read, not the first null pointer. With a count of 4,
// the null at index 2 becomes an empty string and "x" after it is still kept.
TEST(Apps, CommandLineKeepsEveryArgumentIncludingTheExecutable)
{
    const char* argv[] = {"/opt/ostrel/ostrel", "--headless", nullptr, "x"};
    kesp::Apps::setCommandLine(4, argv);
    EXPECT_EQ(kesp::Apps::getLaunchEnvironment().arguments,
              (Zu::Vector<std::string>{"/opt/ostrel/ostrel", "--headless", "", "x"}));
    // A second call replaces the stored arguments and does not append to them.
    kesp::Apps::setCommandLine(1, argv);
    EXPECT_EQ(kesp::Apps::getLaunchEnvironment().arguments, (Zu::Vector<std::string>{"/opt/ostrel/ostrel"}));
}

TEST(Apps, TaskbarPresenceReachesTheInstalledToolkitAndIsQuietWithoutOne)
{
    // Without a toolkit (a command-line program) the choice is only kept.
    kesp::Apps::setDockIconVisible(false);
    EXPECT_FALSE(kesp::Apps::isDockIconVisible());

    // The toolkit holds plain function pointers, so the lambda below can capture nothing and needs
    // a static to record into. Clearing it keeps a repeated run of the test independent.
    static std::vector<bool> told;
    told.clear();
    // This takes a copy: getToolkit returns a reference to the installed toolkit, which the next
    // install overwrites.
    const auto previous = kesp::Apps::native::getToolkit();
    kesp::Apps::native::Toolkit recording;
    recording.taskbarPresenceChanged = [](bool visible) { told.push_back(visible); };
    kesp::Apps::native::installToolkit(recording);
    kesp::Apps::setDockIconVisible(true);
    kesp::Apps::setDockIconVisible(false);
    // Ending on true also leaves the process-wide setting at its initial value for later tests.
    kesp::Apps::setDockIconVisible(true);
    kesp::Apps::native::installToolkit(previous);
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(kesp::Apps::isDockIconVisible());
}

// The stand-in browser is this process's default browser for the test's lifetime.
class StandInBrowser : public ::testing::Test
{
protected:
    std::filesystem::path opened() const { return browser.opened(); }

    kesp::Testing::StandInBrowser browser;
};

TEST_F(StandInBrowser, OpenURLHandsValidURLsToTheDefaultHandler)
{
    EXPECT_TRUE(kesp::Apps::openURL("https://example.com/a?b=c&d=%20e"));
    // openURL returns after the launch without waiting for the opened program, so the test polls
    // for the file.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(opened()); }));
    std::string got;
    std::getline(std::ifstream(opened()), got);
    // The query and the percent escape must arrive unchanged, neither decoded nor escaped again.
    EXPECT_EQ(got, "https://example.com/a?b=c&d=%20e");
}

TEST_F(StandInBrowser, OpenedProgramDoesNotInheritTheRootLoopMarker)
{
    std::string environment;
    // The URL is opened from inside a root run, the situation in which there is a marker to
    // inherit.
    kesp::Threads::runRootLoopWith(
        [&]
        {
            EXPECT_TRUE(kesp::Apps::openURL("https://example.com/marker"));
            if (pumpUntil([&] { return std::filesystem::exists(opened()); }))
                environment = browser.openedEnvironment();
            MessageLoop::requestQuit();
        });
    EXPECT_EQ(environment.find("KESP_ROOT_LOOP="), std::string::npos) << environment;
    // An environment that was never captured would be empty and pass the check above; finding PATH
    // shows that there was something to search.
    EXPECT_NE(environment.find("PATH="), std::string::npos) << environment;
}

TEST_F(StandInBrowser, OpenURLRefusesWhatIsNotAnOpenableURL)
{
    // The cases fail at different steps. The first two are not valid absolute URIs, the third is
    // not valid UTF-8, and the last is well formed but has no program registered for its scheme,
    // so only the launch itself fails.
    const char* cases[] = {"", "not a url", "https://example.com/\xff\xfe", "nosuchscheme-kesp://x"};
    for (const char* url : cases)
        EXPECT_FALSE(kesp::Apps::openURL(url)) << url;
    // Leaves time for a wrongly launched program to write its file.
    MessageLoop::runFor(50ms);
    EXPECT_FALSE(std::filesystem::exists(opened()));
}

// logind stands in on a private system bus for the test's lifetime.
class MockLogind : public ::testing::Test
{
protected:
    std::vector<std::string> inhibitors() { return logind.inhibitors(); }
    void announcePowerOff() { logind.announcePowerOff(); }
    void killBus() { logind.killBus(); }

    kesp::Testing::MockLogind logind;
};

TEST_F(MockLogind, PowerOffStopsTheLoopWithoutAskingTheQuitHandlerAndReleasesTheDelay)
{
    bool asked = false;
    bool inhibited = false;
    // The ten-second call outlives a loop that stops early, and this flag keeps it from quitting a
    // later test's loop.
    auto current = std::make_shared<bool>(true);
    kesp::Threads::runRootLoopWith(
        [&]
        {
            kesp::Apps::setQuitHandler(
                [&]
                {
                    asked = true;
                    return false;
                });
            // Give up after a while rather than hang when the signal is not seen.
            kesp::Threads::callAfterDelay(10s,
                                          [current]
                                          {
                                              if (*current)
                                                  MessageLoop::requestQuit();
                                          });
            // The watch subscribes to the power-off signal before it asks for the inhibitor, on
            // the same connection. Once the inhibitor is seen, an announcement can no longer be
            // missed.
            inhibited =
                pumpUntil([&] { return inhibitors() == std::vector<std::string>{"shutdown delay"}; }, 5s);
            announcePowerOff();
        });
    *current = false;
    EXPECT_TRUE(inhibited);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(kesp::Apps::isPoweringOff());
    // The delay is given up by closing a file descriptor, which the other side notices a little
    // later, so the list is polled.
    EXPECT_TRUE(pumpUntil([&] { return inhibitors().empty(); }, 5s))
        << "the delay is released after the loop";
}

TEST_F(MockLogind, LosingTheSystemBusEndsTheWatchNotTheProcess)
{
    kesp::Testing::TemporaryFolder folder;
    const auto logFile = folder.path() / "hub.log";
    kesp::setLogFile(logFile.string());
    auto logged = [&]
    {
        std::ifstream in(logFile);
        std::string line, text;
        // Keeps only the lines about the closed bus and cuts each one after its " | " separator,
        // so the changing prefix does not enter the comparison.
        while (std::getline(in, line))
            if (line.find("system bus closed") != std::string::npos)
                text += line.substr(line.find(" | ") + 3) + "\n";
        return text;
    };
    bool inhibited = false;
    bool noticed = false;
    bool loopServed = false;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            inhibited =
                pumpUntil([&] { return inhibitors() == std::vector<std::string>{"shutdown delay"}; }, 5s);
            killBus();
            noticed = pumpUntil([&] { return !logged().empty(); }, 10s);
            // A call posted after the loss was noticed must still run, which shows that the
            // process and its loop both survived.
            kesp::Threads::callAsync([&] { loopServed = true; });
            pumpUntil([&] { return loopServed; }, 5s);
            MessageLoop::requestQuit();
        });
    kesp::setLogFile("");
    EXPECT_TRUE(inhibited);
    EXPECT_TRUE(noticed);
    EXPECT_TRUE(loopServed);
    // Comparing the whole text also proves that the loss was logged exactly once.
    EXPECT_EQ(logged(), "Power-off observer: the system bus closed; power-off is no longer watched\n");
}

