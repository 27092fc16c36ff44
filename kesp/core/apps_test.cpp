#include "kesp/core/apps.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/message_loop_testing.h"
#include "kesp/core/threads.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

namespace
{

// A child process that dies with the test; its standard output is read through outputFd, or discarded
// when that is null.
pid_t startChild(const std::vector<std::string>& arguments, int* outputFd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(outputFd ? fds[1] : open("/dev/null", O_WRONLY), STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (outputFd)
        *outputFd = fds[0];
    else
        close(fds[0]);
    return pid;
}

// A private bus with logind stood in by python3-dbusmock, made this process's system bus.
class MockLogind : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int busOutput = -1;
        bus = startChild(
            {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"},
            &busOutput);
        ASSERT_GT(bus, 0);
        std::string address;
        char c;
        while (read(busOutput, &c, 1) == 1 && c != '\n')
            address += c;
        close(busOutput);
        ASSERT_FALSE(address.empty());
        kesp::setEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", address);

        mock =
            startChild({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, nullptr);
        ASSERT_GT(mock, 0);

        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        const kesp::Time::Deadline deadline(10s);
        while (!logindAnswers())
        {
            ASSERT_FALSE(deadline.hasPassed()) << "the stand-in logind did not come up";
            std::this_thread::sleep_for(20ms);
        }
    }

    void TearDown() override
    {
        if (connection)
            g_object_unref(connection);
        for (pid_t pid : {mock, bus})
            if (pid > 0)
            {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    }

    GVariant* call(const char* interface, const char* method, GVariant* parameters)
    {
        return g_dbus_connection_call_sync(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           2000, nullptr, nullptr);
    }

    bool logindAnswers()
    {
        GVariant* reply = call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    // The "what" of every inhibitor that logind holds for the application.
    std::vector<std::string> inhibitors()
    {
        std::vector<std::string> found;
        GVariant* reply = call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
        if (!reply)
            return found;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const gchar *what, *who, *why, *mode;
        guint32 uid, pid;
        while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
            found.push_back(std::string(what) + " " + mode);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return found;
    }

    void announcePowerOff()
    {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&arguments, "v", g_variant_new_boolean(TRUE));
        GVariant* reply = call("org.freedesktop.DBus.Mock", "EmitSignal",
                               g_variant_new("(sssav)", "org.freedesktop.login1.Manager",
                                             "PrepareForShutdown", "b", &arguments));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    pid_t bus = -1;
    pid_t mock = -1;
    GDBusConnection* connection = nullptr;
};

} // namespace

TEST_F(MockLogind, PowerOffStopsTheLoopWithoutAskingTheQuitHandlerAndReleasesTheDelay)
{
    bool asked = false;
    bool inhibited = false;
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
            inhibited =
                pumpUntil([&] { return inhibitors() == std::vector<std::string>{"shutdown delay"}; }, 5s);
            announcePowerOff();
        });
    *current = false;
    EXPECT_TRUE(inhibited);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(kesp::Apps::isPoweringOff());
    EXPECT_TRUE(pumpUntil([&] { return inhibitors().empty(); }, 5s))
        << "the delay is released after the loop";
}
