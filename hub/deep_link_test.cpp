/*
 * Drives the process-wide link intake and the desktop registration of its scheme, each behind its
 * own fixture. The intake tests feed in links and watch what an installed handler receives:
 * waiting links are handed over inside installUrlHandler, while a link delivered to a handler
 * already in place needs a turn of the message loop. The registration tests point HOME and the XDG
 * folders at a temporary folder, write the entry with registerUrlScheme, then let the system's
 * tools validate, look up and open it. A small script stands for the hub and records its
 * arguments.
 */
#include "hub/deep_link.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::deeplink
{
namespace
{

namespace fs = std::filesystem;
using kesp::Testing::pumpUntil;

// The intake is process-wide: every test starts and ends without a handler and with nothing queued.
class LinkIntake : public ::testing::Test
{
protected:
    LinkIntake() { installUrlHandler({}); }
    // The recorder captures this fixture, so it has to be uninstalled here, before `handled` is
    // destroyed.
    ~LinkIntake() override { installUrlHandler({}); }

    std::function<void(std::string)> recorder()
    {
        return [this](std::string url) { handled.push_back(std::move(url)); };
    }

    std::vector<std::string> handled;
};

TEST_F(LinkIntake, LinksBeforeTheHandlerArriveInOrderWhenItIsInstalled)
{
    detail::deliverUrl("ostrel://auth/done");
    // An empty link is not queued: the handler later gets two links, not three.
    detail::deliverUrl("");
    detail::deliverUrl("ostrel://session/refresh");
    EXPECT_TRUE(handled.empty());
    installUrlHandler(recorder());
    // Checked without pumping, which pins that the queue is handed over inside installUrlHandler
    // itself.
    EXPECT_EQ(handled, (std::vector<std::string>{"ostrel://auth/done", "ostrel://session/refresh"}));
}

TEST_F(LinkIntake, ALinkAfterInstallationIsHandledOnALaterTurn)
{
    installUrlHandler(recorder());
    detail::deliverUrl("ostrel://auth/done");
    EXPECT_TRUE(handled.empty()) << "handled inside the delivery";
    EXPECT_TRUE(pumpUntil([&] { return handled.size() == 1; }));
    EXPECT_EQ(handled.front(), "ostrel://auth/done");
}

TEST_F(LinkIntake, AnEmptyHandlerDropsWhatIsQueued)
{
    detail::deliverUrl("ostrel://auth/done");
    // Installing an empty handler is what clears the queue; the recorder that follows finds
    // nothing left.
    installUrlHandler({});
    installUrlHandler(recorder());
    // A check right after installation would miss a link that was posted instead of dropped, so
    // the loop gets time to run one.
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(handled.empty());
}

// The state at delivery decides a link's way. The first link is posted because a handler is
// installed, and is lost when that handler goes before its turn; the second finds no handler,
// waits in the queue and survives the pumping until the next installation.
TEST_F(LinkIntake, ALinkWhoseHandlerWentMeanwhileIsDropped)
{
    installUrlHandler(recorder());
    detail::deliverUrl("ostrel://session/refresh");
    installUrlHandler({});
    // Kept apart from `handled`, so the test can tell which of the two handlers received a link.
    std::vector<std::string> late;
    detail::deliverUrl("ostrel://auth/done"); // queued: no handler now
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(handled.empty());
    installUrlHandler([&](std::string url) { late.push_back(url); });
    EXPECT_EQ(late, std::vector<std::string>{"ostrel://auth/done"});
}

TEST_F(LinkIntake, TheQueueHasABound)
{
    // The queue keeps the oldest 64 links and turns later ones away: of n=0 to n=99, n=64 to n=99
    // are lost.
    for (int i = 0; i < 100; ++i)
        detail::deliverUrl("ostrel://auth/done?n=" + std::to_string(i));
    installUrlHandler(recorder());
    ASSERT_EQ(handled.size(), 64u);
    EXPECT_EQ(handled.front(), "ostrel://auth/done?n=0");
    EXPECT_EQ(handled.back(), "ostrel://auth/done?n=63");
}

TEST_F(LinkIntake, OnlyArgumentsOfTheSchemeAreTakenFromTheCommandLine)
{
    struct Case
    {
        std::vector<std::string> argv;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        {{"ostrel"}, {}},
        {{"ostrel", "--headless", "ostrel://auth/done", "https://example.com", "ostrel:session",
          "ostrel://b"},
         {"ostrel://auth/done", "ostrel:session", "ostrel://b"}},
        // The program's own name is no link, and the scheme's case is the system's.
        {{"ostrel://auth/done", "OSTREL://auth/done", "xostrel://a", "ostrel", "ostrel:"}, {"ostrel:"}},
    };
    for (const auto& c : cases)
    {
        // The argument counts 1, 6 and 5 differ, so the count is enough to name the failing case.
        SCOPED_TRACE(c.argv.size());
        handled.clear();
        // The case is const and argv needs writable characters, so the pointers go into this copy,
        // which has to outlive them.
        std::vector<std::string> strings = c.argv;
        std::vector<char*> argv;
        for (auto& s : strings)
            argv.push_back(s.data());
        // Ends the array as main's argv ends; the count passed on leaves this null out.
        argv.push_back(nullptr);
        primeUrlHandling("ostrel", int(strings.size()), argv.data());
        installUrlHandler(recorder());
        EXPECT_EQ(handled, c.links);
        // The next case must prime without a handler, so that its links wait for the installation
        // and can be checked at once.
        installUrlHandler({});
    }
}

// A home of its own for the desktop's tools: entries, the default handlers and the MIME cache.
class SchemeRegistration : public ::testing::Test
{
protected:
    SchemeRegistration()
    {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to empty, so the destructor
            // can unset it again.
            saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        // Only the config folder is made here; the data folder and its applications folder are
        // left for the registration to create.
        fs::create_directories(config());
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    }
    ~SchemeRegistration() override
    {
        // Runs before `home` is destroyed, so the environment no longer names the temporary folder
        // when that goes away.
        for (const auto& [name, value] : saved)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }

    fs::path data() const { return home.path() / "data"; }
    fs::path config() const { return home.path() / "config"; }
    fs::path entry() const { return data() / "applications" / "local.ostrel.hub.desktop"; }
    // Names the same folders as the constructor sets, so the tools started as children look where
    // registerUrlScheme wrote.
    std::vector<std::string> environment() const
    {
        return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + data().string(),
                "XDG_CONFIG_HOME=" + config().string(), "PATH=/usr/bin:/bin"};
    }

    // A program that writes the arguments it was started with, one a line, beside itself, in `folderName`.
    fs::path recordingProgram(const std::string& folderName = "Ostrel \"$HOME\" `x` \\") const
    {
        const auto folder = home.path() / folderName;
        fs::create_directories(folder);
        const auto program = folder / "ostrel";
        // The arguments go to a temporary name first and are then renamed, so a test that waits
        // for the .argv file to exist never reads it half written.
        kesp::Files::writeFile(
            program.string(),
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv.tmp\"\nmv \"$0.argv.tmp\" \"$0.argv\"\n");
        fs::permissions(program, fs::perms(0755));
        return program;
    }

    kesp::Testing::TemporaryFolder home;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Browsers hand links on through xdg-open (Debian's, outside any known desktop) or GIO; both reach the hub
// wherever it lies.
TEST_F(SchemeRegistration, TheEntryIsValidAndOpensLinksOfTheScheme)
{
    // The "&" and "%20" would be changed by a shell or by a second round of percent handling; the
    // link has to arrive byte for byte.
    const std::string link = "ostrel://session/refresh?a=1&b=%20";
    struct Case
    {
        const char* folder;
        const char* opener;
    };
    // The folder names hold what an Exec line or a shell treats specially: spaces, quotes, "$",
    // backquotes, a backslash and "%". In the last one "%u" is part of the path and must not be
    // replaced by the link.
    const Case cases[] = {
        {"plain", "/usr/bin/xdg-open"},
        {"plain", "/usr/bin/gio"},
        {"with two  spaces", "/usr/bin/xdg-open"},
        {"with two  spaces", "/usr/bin/gio"},
        {"100% sure", "/usr/bin/xdg-open"},
        {"100% sure", "/usr/bin/gio"},
        {"Ostrel \"$HOME\" `x` \\ *", "/usr/bin/xdg-open"},
        {"Ostrel \"$HOME\" `x` \\ *", "/usr/bin/gio"},
        {"it's (mine) ~ & #; %u", "/usr/bin/xdg-open"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder) + " by " + c.opener);
        const auto program = recordingProgram(c.folder);
        const auto argv = fs::path(program.string() + ".argv");
        // Each case registers over the entry of the case before, since the entry's file name stays
        // the same.
        ASSERT_TRUE(detail::registerUrlScheme("ostrel", program));

        const auto validation =
            kesp::Testing::runToEnd({"/usr/bin/desktop-file-validate", entry().string()}, environment());
        EXPECT_EQ(validation.code, 0) << validation.out << validation.err;
        EXPECT_EQ(validation.out, "");

        const auto query = kesp::Testing::runToEnd(
            {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/ostrel"}, environment());
        EXPECT_EQ(query.out, "local.ostrel.hub.desktop\n") << query.err;

        auto openerEnvironment = environment();
        // xdg-open looks for a handler of the scheme only where there is a display.
        openerEnvironment.push_back("DISPLAY=:0");
        // gio takes the link after its "open" sub-command, xdg-open takes it directly.
        const auto opened = std::string_view(c.opener).ends_with("gio")
                                ? kesp::Testing::runToEnd({c.opener, "open", link}, openerEnvironment)
                                : kesp::Testing::runToEnd({c.opener, link}, openerEnvironment);
        EXPECT_EQ(opened.code, 0) << opened.out << opened.err << kesp::Files::readFile(entry().string());
        // The opener may return before the program has run, so its exit code alone does not show
        // that the link arrived.
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(argv); }));
        // One line means one argument: a path or link split at a space would leave more lines or
        // other text.
        EXPECT_EQ(kesp::Files::readFile(argv.string()), link + "\n");
        // The next case can use the same folder with the other opener, and a file left here would
        // let it pass without a launch.
        fs::remove(argv);
    }
}

// A program at a plain path is named in the entry as it is, with nothing between it and the link.
TEST_F(SchemeRegistration, APlainPathIsWrittenBare)
{
    const auto program = recordingProgram("plain");
    ASSERT_TRUE(detail::registerUrlScheme("ostrel", program));
    EXPECT_NE(kesp::Files::readFile(entry().string()).find("\nExec=" + program.string() + " %u\n"), std::string::npos)
        << kesp::Files::readFile(entry().string());
}

TEST_F(SchemeRegistration, RegisteringAgainReplacesTheEntry)
{
    // Nothing is created at this path in the test; registering it only has to leave an entry for
    // the second call to replace.
    ASSERT_TRUE(detail::registerUrlScheme("ostrel", "/opt/old/ostrel"));
    const auto program = recordingProgram();
    ASSERT_TRUE(detail::registerUrlScheme("ostrel", program));
    const auto text = kesp::Files::readFile(entry().string());
    EXPECT_EQ(text.find("/opt/old"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/ostrel;\n"), std::string::npos) << text;
}

TEST_F(SchemeRegistration, FailuresAreReportedByTheResult)
{
    // An empty program path is refused before an entry is written.
    EXPECT_FALSE(detail::registerUrlScheme("ostrel", ""));
    EXPECT_FALSE(fs::exists(entry()));

    // The entries' folder cannot be made where a file stands.
    fs::create_directories(data());
    kesp::Files::writeFile((data() / "applications").string(), "not a folder");
    EXPECT_FALSE(detail::registerUrlScheme("ostrel", recordingProgram()));
}

} // namespace
} // namespace ostrel::deeplink
