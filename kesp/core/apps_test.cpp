#include "kesp/core/apps.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/message_loop_testing.h"
#include "kesp/core/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using kesp::Threads::MessageLoop;
using kesp::Threads::testing::pumpUntil;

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
    EXPECT_FALSE(kesp::Threads::isMessageLoopRunning());
}

TEST(Apps, TerminateRequestAsksTheQuitHandlerUnlessTheSystemPowersOff)
{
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
    EXPECT_TRUE(kesp::Apps::isPoweringOff());
}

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
    ASSERT_TRUE(static_cast<bool>(kesp::Apps::getReopenHandler()));
    called.clear();
    kesp::Apps::handleReopenRequest();
    MessageLoop::runFor(20ms);
    EXPECT_TRUE(called.empty());
}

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

TEST(Apps, CommandLineKeepsEveryArgumentIncludingTheExecutable)
{
    const char* argv[] = {"/opt/ostrel/ostrel", "--headless", nullptr, "x"};
    kesp::Apps::setCommandLine(4, argv);
    EXPECT_EQ(kesp::Apps::getLaunchEnvironment().arguments,
              (Zu::Vector<std::string>{"/opt/ostrel/ostrel", "--headless", "", "x"}));
    kesp::Apps::setCommandLine(1, argv);
    EXPECT_EQ(kesp::Apps::getLaunchEnvironment().arguments, (Zu::Vector<std::string>{"/opt/ostrel/ostrel"}));
}

TEST(Apps, DeveloperBuildsAreNotDistributionSigned)
{
    EXPECT_EQ(kesp::Apps::isDistributionSigned(), OSTREL_DISTRIBUTION_BUILD != 0);
}

TEST(Apps, HeadlessDockIconCallsAreQuiet)
{
    kesp::Apps::setDockIconVisible(false);
    EXPECT_FALSE(kesp::Apps::isDockIconVisible());
    kesp::Apps::setDockIconVisible(true);
    EXPECT_TRUE(kesp::Apps::isDockIconVisible());
}

// A stand-in default browser: a desktop entry for http and https whose program writes the URL it got.
class StandInBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kesp-open-url-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "system");

        const auto script = root / "open-url";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (root / "opened.part").string()
                              << "'\nmv '" << (root / "opened.part").string() << "' '" << opened().string()
                              << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(root / "data/applications/kesp-stand-in.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=kesp-stand-in.desktop\n"
               "x-scheme-handler/https=kesp-stand-in.desktop\n";

        kesp::setEnvironmentVariable("XDG_DATA_HOME", (root / "data").string());
        kesp::setEnvironmentVariable("XDG_CONFIG_HOME", (root / "config").string());
        kesp::setEnvironmentVariable("XDG_DATA_DIRS", (root / "system").string());
    }

    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path opened() const { return root / "opened"; }

    std::filesystem::path root;
};

TEST_F(StandInBrowser, OpenURLHandsValidURLsToTheDefaultHandler)
{
    EXPECT_TRUE(kesp::Apps::openURL("https://example.com/a?b=c&d=%20e"));
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(opened()); }));
    std::string got;
    std::getline(std::ifstream(opened()), got);
    EXPECT_EQ(got, "https://example.com/a?b=c&d=%20e");
}

TEST_F(StandInBrowser, OpenURLRefusesWhatIsNotAnOpenableURL)
{
    const char* cases[] = {"", "not a url", "https://example.com/\xff\xfe", "nosuchscheme-kesp://x"};
    for (const char* url : cases)
        EXPECT_FALSE(kesp::Apps::openURL(url)) << url;
    MessageLoop::runFor(50ms);
    EXPECT_FALSE(std::filesystem::exists(opened()));
}
